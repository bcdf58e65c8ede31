#include "fuzz/kit.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "testkit/serve/server.hpp"

namespace fuzz::kit {

tarvo_testkit::sheet::Sheet read_sheet(std::string_view text) {
  auto read = tarvo_testkit::sheet::Sheet::read(text);
  if (!read) {
    std::fprintf(stderr, "the target's sheet does not read: %s\n", read.error().c_str());
    std::abort();
  }
  return std::move(*read);
}

rt::http::Request read_request(std::string_view input, std::vector<rt::http::Header> headers) {
  rt::http::Request request;
  auto line_end = input.find('\n');
  std::string_view first = input.substr(0, line_end);
  input = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  auto space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  request.target = space == std::string_view::npos ? "/" : std::string(first.substr(space + 1));
  request.headers = std::move(headers);
  while (!input.empty()) {
    auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  request.body = std::string(input);
  return request;
}

rt::http::Response answer(tarvo_testkit::serve::Shared& shared, const rt::http::Request& request) {
  return tarvo_testkit::serve::route(shared, request, "/__kit/0123456789abcdef", 8080);
}

}  // namespace fuzz::kit
