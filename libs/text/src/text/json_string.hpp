// text/json_string.hpp: a text written inside a JSON string, as a JSON writer
// escapes it.
//
//   text::json_escaped(R"(say "hi")");                 // R"(say \"hi\")"
//   text::json_escaped("a/b", text::Slash::Escaped);   // R"(a\/b)"
//   text::append_json_escaped(out, name);              // the same, onto `out`
//
// '"' and '\' are escaped, the control characters below U+0020 as "\b",
// "\f", "\n", "\r", "\t" or "\u00xx" (lower-case hex); every other byte is
// kept as it is, so the text should be valid UTF-8 (text/utf8.hpp) for the
// result to be a valid JSON string. No quotes are added. Pure functions,
// safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace text {

// Whether "/" is kept, or written "\/" as some writers do.
enum class Slash { Kept, Escaped };

// Appends the escaped text to `out`, the runs that need no escape in one
// piece each, so that a writer of a large document builds no string of its
// own per value.
void append_json_escaped(std::string& out, std::string_view value, Slash slash = Slash::Kept);

// The escaped text.
std::string json_escaped(std::string_view value, Slash slash = Slash::Kept);

}  // namespace text
