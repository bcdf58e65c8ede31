// text/graphemes.hpp: what a person sees as one character, and the Unicode
// properties that texts of people are read by.
//
//   text::grapheme_count("e\u0301👨‍👩‍👧");                  // 2: extended grapheme clusters (UAX 29)
//   text::for_each_grapheme(s, [](std::string_view g) { ... });  // each cluster in order
//   text::next_code_point(s, pos);                          // U+FFFD for a byte that starts no character
//
// ICU's character break rules. Texts that are not valid UTF-8 are read with
// each bad byte as its own character. Pure functions, safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace text {

std::size_t grapheme_count(std::string_view s);
void for_each_grapheme(std::string_view s, const std::function<void(std::string_view)>& each);

// The code point at `pos`, moving `pos` past it.
std::uint32_t next_code_point(std::string_view s, std::size_t& pos);

bool is_white_space(std::uint32_t cp);  // the White_Space property
bool is_alphabetic(std::uint32_t cp);   // the Alphabetic property
bool is_numeric(std::uint32_t cp);      // a decimal, digit or numeric value

}  // namespace text
