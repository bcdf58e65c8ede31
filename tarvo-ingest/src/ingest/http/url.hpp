// ingest/http/url.hpp: the one place where the connector layer parses URLs.
//
//   auto u = http::parse_url("https://API.example.com:8443/v1?a=1");
//   u->host;                          // "api.example.com"
//   auto next = http::resolve_url(*u, "../v2#top");
//   next->text();                     // "https://api.example.com:8443/v2#top"
//
// Parsing goes through libcurl's URL parser, so what is sent is what was
// checked. Every caller goes through these two functions, so the parser can
// be swapped in one place.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarvo_ingest::http {

// An absolute URL in parts; every part is as the parser writes it (scheme
// and host in lower case, IPv6 hosts in brackets, path and query encoded).
struct Url {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;   // empty when the URL has none
  std::string port;   // empty when the URL names none
  std::string path;   // "/" at least for web addresses
  std::string query;  // without "?"; empty when none
  std::string fragment;

  std::string text() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// An absolute URL of any scheme; none when the text is not one.
std::optional<Url> parse_url(std::string_view text);
// `reference` read relative to `base` (an absolute reference stands alone).
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

}  // namespace tarvo_ingest::http
