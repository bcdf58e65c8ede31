// decode/excerpt.hpp: how much of a value someone else wrote an error
// sentence quotes.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace decode {

// How many characters of a value an error sentence quotes at most.
inline constexpr std::size_t kQuotedCharacters = 200;

// `s` whole when it has at most `most` characters, else its first `most`
// characters followed by "…" (text::excerpt): a refusal never sends a
// client's megabyte back to it, nor into the log.
inline std::string excerpt(std::string_view s, std::size_t most = kQuotedCharacters) { return text::excerpt(s, most); }

}  // namespace decode
