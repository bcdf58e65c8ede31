#include <gtest/gtest.h>

#include "ingest/http/url.hpp"
#include "ingest/oauth/cookies.hpp"

namespace {

using namespace tarvo_ingest;

http::Url url(const std::string& text) {
  auto u = http::parse_url(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(http::Url{});
}

std::string after(const std::vector<std::string>& set_cookies, const std::string& from, const std::string& to) {
  http::Headers headers;
  for (const auto& v : set_cookies) headers.emplace_back("Set-Cookie", v);
  oauth::Cookies jar;
  oauth::collect_set_cookies(headers, url(from), jar);
  return oauth::cookie_header(jar, url(to));
}

TEST(OauthCookies, CarriesNameAndValueOnly) {
  EXPECT_EQ(after({"sid=abc; Path=/; HttpOnly", "  lang =  en  "}, "https://id.example/authorize",
                  "https://id.example/login"),
            "sid=abc; lang=en");
  // The later value of a cookie replaces the earlier one in its place.
  EXPECT_EQ(after({"a=1", "b=2", "a=3"}, "https://id.example/x", "https://id.example/y"), "a=3; b=2");
  EXPECT_EQ(after({"novalue", "bad=\x01", "ok=1"}, "https://id.example/x", "https://id.example/y"), "ok=1");
  EXPECT_EQ(after({}, "https://id.example/x", "https://id.example/y"), "");
}

TEST(OauthCookies, KeepTheirHostAndPath) {
  struct Case {
    const char* set_cookie;
    const char* from;
    const char* to;
    const char* header;
  } cases[] = {
      // No Domain: the host itself, never another one.
      {"sid=1", "https://login.example.test/authorize", "https://login.example.test/form", "sid=1"},
      {"sid=1", "https://login.example.test/authorize", "https://other.example.test/form", ""},
      {"sid=1", "https://login.example.test/authorize", "https://sub.login.example.test/form", ""},
      {"sid=1", "https://127.0.0.1:8443/authorize", "https://localhost:8443/login", ""},
      // A Domain the host is in reaches that domain's names.
      {"sid=1; Domain=example.test", "https://login.example.test/a", "https://api.example.test/b", "sid=1"},
      {"sid=1; Domain=.example.test", "https://login.example.test/a", "https://example.test/b", "sid=1"},
      {"sid=1; Domain=example.test", "https://login.example.test/a", "https://badexample.test/b", ""},
      // A Domain the host is not in, or a whole top-level domain, is refused.
      {"sid=1; Domain=elsewhere.test", "https://login.example.test/a", "https://elsewhere.test/b", ""},
      {"sid=1; Domain=test", "https://login.example.test/a", "https://other.test/b", ""},
      // Paths.
      {"sid=1; Path=/auth", "https://id.example/x", "https://id.example/auth/login", "sid=1"},
      {"sid=1; Path=/auth", "https://id.example/x", "https://id.example/authority", ""},
      {"sid=1; Path=/auth", "https://id.example/x", "https://id.example/login", ""},
      {"sid=1", "https://id.example/oauth/authorize", "https://id.example/oauth/login", "sid=1"},
      {"sid=1", "https://id.example/oauth/authorize", "https://id.example/login", ""},
      // Secure cookies never over plain http.
      {"sid=1; Secure", "https://id.example/x", "http://id.example/y", ""},
      {"sid=1; Secure", "https://id.example/x", "https://id.example/y", "sid=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(after({c.set_cookie}, c.from, c.to), c.header) << c.set_cookie << " from " << c.from << " to " << c.to;
  }
}

TEST(OauthCookies, CodeOfARedirectTarget) {
  struct Case {
    const char* target;
    const char* code;  // "" for none
  } cases[] = {
      {"apiaccount://callback?code=abc&state=x", "abc"},
      {"/callback?code=a%2Bb", "a+b"},
      {"?code=q", "q"},
      {"https://app.example/cb?code=&code=second", ""},
      {"https://app.example/cb?state=1", ""},
      {"https://app.example/cb#code=frag", ""},
      {"apiaccount://callback", ""},
  };
  for (const auto& c : cases) {
    auto code = oauth::extract_code_from_url(c.target);
    if (*c.code) {
      EXPECT_EQ(code.value_or("<none>"), c.code) << c.target;
    } else {
      EXPECT_FALSE(code) << c.target << ": " << code.value_or("");
    }
  }
}

}  // namespace
