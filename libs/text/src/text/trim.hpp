// text/trim.hpp: white space off both ends of a text.
//
//   text::trim_ascii(" a\r\n");          // "a"
//   text::trim_blanks("\ta \n");         // "a \n"
//   text::trim_unicode("\u00A0a\u3000");  // "a"
//
// Three meanings, because callers need three: the C locale's white space for
// protocol and manifest texts, space and tab alone where a line break must
// stay visible, and Unicode white space for names a person typed or pasted.
// Each returns a view into its argument. Pure functions, safe from any thread.
#pragma once
#include <string_view>

namespace text {

// Space, tab, line feed, vertical tab, form feed, carriage return: what
// std::isspace accepts in the C locale.
bool is_ascii_space(char c);

// Without leading and trailing ASCII white space (is_ascii_space).
std::string_view trim_ascii(std::string_view s);

// Without leading and trailing spaces and tabs only.
std::string_view trim_blanks(std::string_view s);

// Without leading and trailing Unicode white space (the White_Space
// property: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid
// UTF-8 are never white space.
std::string_view trim_unicode(std::string_view s);

}  // namespace text
