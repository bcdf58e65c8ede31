// text/case.hpp: ASCII case, for names that protocols and manifests compare
// without regard to case (header names, schemes, hosts, methods).
//
//   text::ascii_lower("Content-Type");            // "content-type"
//   text::iequals("GET", "get");                  // true
//   text::iends_with("API.Example.test", ".example.TEST");  // true
//
// Only the letters A to Z change; every other byte, UTF-8 included, is
// compared and kept as it is. Pure functions, safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace text {

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

// Equal when lowered (ascii_lower).
bool iequals(std::string_view a, std::string_view b);
bool iends_with(std::string_view s, std::string_view suffix);

}  // namespace text
