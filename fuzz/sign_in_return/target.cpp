// Fuzz target: what comes back to a sign-in from outside: the URL the browser
// returns (Attempt::code), the Set-Cookie values of an authorize page and the
// Cookie header made of them, a redirect target's code, and values read at
// dotted paths of a login answer.
//
// The input's first line is the returned URL; every further line until an
// empty one is a Set-Cookie value; the rest is a login answer's body.
#include "fuzz/target.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/http/url.hpp"
#include "ingest/oauth/attempt.hpp"
#include "ingest/oauth/cookies.hpp"
#include "ingest/oauth/token_login.hpp"

namespace {

std::string_view line(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view out = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return out;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  using namespace tarvo_ingest;
  std::string_view rest = input;
  std::string_view returned = line(rest);
  oauth::Attempt attempt{.service = "shop", .state = "tl1.state", .verifier = "v", .access = {}};
  volatile std::size_t size = 0;
  if (auto code = attempt.code(returned)) size = size + code->size();
  if (auto code = oauth::extract_code_from_url(returned)) size = size + code->size();
  http::Headers headers;
  while (!rest.empty()) {
    std::string_view value = line(rest);
    if (value.empty()) break;
    headers.emplace_back("Set-Cookie", std::string(value));
  }
  auto from = http::parse_url("https://login.example.test/oauth/authorize");
  auto to = http::parse_url(returned);
  oauth::Cookies jar;
  oauth::collect_set_cookies(headers, *from, jar);
  size = size + oauth::cookie_header(jar, *from).size();
  if (to) size = size + oauth::cookie_header(jar, *to).size();
  auto answer = nlohmann::ordered_json::parse(rest, nullptr, false);
  for (std::string_view path : {"", "data.token", ".a..b.", "expires_in"}) {
    if (auto t = oauth::json_path_str(answer, path)) size = size + t->size();
    if (auto n = oauth::json_path_i64(answer, path)) size = size + static_cast<std::size_t>(*n & 1);
  }
  (void)size;
}
