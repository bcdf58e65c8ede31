#include <algorithm>
#include <cctype>

#include "rt/http_server.hpp"
#include "text/case.hpp"

namespace rt::http {

namespace {}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response Response::json(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Response Response::text(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

void StopSource::request_stop() { source_.request_stop(); }

bool StopSource::stop_requested() const { return source_.stop_requested(); }

std::stop_token StopSource::token() const { return source_.get_token(); }

}  // namespace rt::http
