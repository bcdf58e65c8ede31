// text/unicode_case.hpp: Unicode lower-casing, for names a person typed
// (model names, common-table-expression names) where "Ä" and "ä" are one.
//
//   text::unicode_lower("Weekly ROAS");   // "weekly roas"
//   text::unicode_lower("ÄPFEL İ");       // "äpfel i̇"
//
// Full case mapping of the Unicode root locale (ICU), so a letter may lower
// into more than one code point. Bytes that are not valid UTF-8 become
// U+FFFD. Pure function, safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace text {

std::string unicode_lower(std::string_view s);
// Upper-casing by the same rules ("straße" gives "STRASSE").
std::string unicode_upper(std::string_view s);

}  // namespace text
