// decode/utf8.hpp: the UTF-8 checks the readers and the writer share, and
// the excerpt that error sentences quote of a value someone else wrote.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace decode {

bool valid_utf8(std::string_view s);
// Appends the code point (below 0x110000, not a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);
// Appends `s`, each invalid byte sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view s);

// How many characters of a value an error sentence quotes at most.
inline constexpr std::size_t kQuotedCharacters = 200;
// `s` whole when it has at most `most` characters, else its first `most`
// characters followed by "…": a refusal never sends a client's megabyte back
// to it, nor into the log. Cuts between characters (a byte that does not
// continue a sequence starts one), so valid UTF-8 stays valid.
std::string excerpt(std::string_view s, std::size_t most = kQuotedCharacters);

}  // namespace decode
