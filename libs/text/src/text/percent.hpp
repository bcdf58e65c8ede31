// text/percent.hpp: percent-encoding (RFC 3986) of URL parts.
//
//   text::percent_encode("a b/c");                 // "a%20b%2Fc"
//   text::percent_encode("a b/c", "/", true);      // "a+b/c"
//   text::percent_decode("a%2Fb%zz");              // "a/b%zz"
//   text::percent_decode("a+b", Plus::Blank);      // "a b"
//
// Decoding gives bytes, which need not be UTF-8: a caller that wants text
// checks it (text/utf8.hpp). Pure functions, safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace text {

// Keeps the unreserved characters (A-Z a-z 0-9 - . _ ~) and those of
// `also_kept`; writes every other byte as "%XX" (upper-case hex), except a
// space as "+" when `space_as_plus` (the form of query strings).
std::string percent_encode(std::string_view s, std::string_view also_kept = {}, bool space_as_plus = false);

// Whether "+" means a space (form-encoded query strings) or itself.
enum class Plus { Kept, Blank };

// "%XX" becomes its byte; a "%" without two hex digits after it stays as
// written.
std::string percent_decode(std::string_view s, Plus plus = Plus::Kept);

}  // namespace text
