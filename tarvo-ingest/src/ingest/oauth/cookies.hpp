// ingest/oauth/cookies.hpp: the cookies of one headless sign-in, and the
// authorization code in a redirect target.
//
//   oauth::Cookies jar;
//   oauth::collect_set_cookies(answer.headers, *authorize_url, jar);
//   auto header = oauth::cookie_header(jar, *signin_url);   // "sid=1; lang=en", or "" for another host
//   oauth::extract_code_from_url("/callback?code=a%2Bb");  // "a+b"
//
// A cookie keeps the host (or the Domain it was allowed to name) and the path
// it was set for, so the authorize host's session never travels to another
// host, and a Secure cookie never travels over plain http. A later value of
// the same cookie (name, domain and path) replaces the earlier one in place.
// Pure functions; a jar belongs to one call.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/http/answer.hpp"

namespace tarvo_ingest::http {
struct Url;
}

namespace tarvo_ingest::oauth {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;     // lower case, without a leading dot
  bool host_only = true;  // no Domain attribute: that exact host only
  std::string path;       // "/" at least
  bool secure = false;
};

using Cookies = std::vector<Cookie>;

// Adds the cookies of an answer that came from `from`. Values with bytes
// outside visible ASCII and tab, without "=", or naming a Domain that `from`
// is not in, are skipped. Never fails.
void collect_set_cookies(const http::Headers& headers, const http::Url& from, Cookies& jar);

// The Cookie header for a request to `to`: every cookie that may go there,
// as name=value joined by "; ", in the jar's order; "" when none may.
std::string cookie_header(const Cookies& jar, const http::Url& to);

// The first `code` query value of an absolute or relative redirect target,
// decoded; none when it is absent or empty.
std::optional<std::string> extract_code_from_url(std::string_view target);

}  // namespace tarvo_ingest::oauth
