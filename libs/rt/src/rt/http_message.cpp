#include <algorithm>
#include <cctype>
#include <string_view>

#include "rt/http_server.hpp"
#include "text/case.hpp"

namespace rt::http {

namespace {

// The header is moved into place: a list of headers would be copied, value
// and all, into the vector.
Response with_type(unsigned status, std::string_view type, std::string body) {
  Response r{status, {}, std::move(body)};
  r.headers.push_back(Header{"Content-Type", std::string(type)});
  return r;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response Response::json(unsigned status, std::string body) {
  return with_type(status, "application/json", std::move(body));
}

Response Response::text(unsigned status, std::string body) {
  return with_type(status, "text/plain; charset=utf-8", std::move(body));
}

void StopSource::request_stop() { source_.request_stop(); }

bool StopSource::stop_requested() const { return source_.stop_requested(); }

std::stop_token StopSource::token() const { return source_.get_token(); }

}  // namespace rt::http
