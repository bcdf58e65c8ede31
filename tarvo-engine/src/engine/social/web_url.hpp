// engine/social/web_url.hpp: http and https addresses read as browsers read
// them, for the links of post texts.
//
//   auto u = social::web_url::parse("HTTPS://Bücher.Example:443/a/../b?x=1#top");
//   u->serialize();   // "https://xn--bcher-kva.example/b?x=1#top"
//
// The WHATWG URL reading of the two web schemes only (the scheme must come
// written in lower case, as the link search finds it): slashes and
// backslashes after the scheme, user and password, hosts through IDNA
// (UTS 46) with the IPv4 number forms, default ports dropped, dot segments
// and the percent-encode sets of path, query and fragment. An IPv6 host is
// not read (no link). A link's texts are what browsers and networks show,
// so tagging must keep to that reading, not to libcurl's. Pure functions,
// safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo_engine::social::web_url {

struct WebUrl {
  std::string scheme;                 // "http" or "https"
  std::string userinfo;               // "user" or "user:password", encoded; empty for none
  std::string host;                   // ASCII, lower case; an IPv4 address in dotted form
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::string path;                   // "/" at least
  std::optional<std::string> query;   // without the "?"
  std::optional<std::string> fragment;

  std::string serialize() const;
};

std::optional<WebUrl> parse(std::string_view text);

// The application/x-www-form-urlencoded form of one text: letters, digits
// and "*-._" stay, a space becomes "+", every other byte %XX.
std::string form_encode(std::string_view text);
// Whether the form-decoded name of one of the query's pairs begins with `prefix`.
bool any_key_starts_with(std::string_view query, std::string_view prefix);

}  // namespace tarvo_engine::social::web_url
