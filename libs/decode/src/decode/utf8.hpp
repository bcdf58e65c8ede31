// decode/utf8.hpp: the UTF-8 checks the readers and the writer share.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace decode {

bool valid_utf8(std::string_view s);
// Appends the code point (below 0x110000, not a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);
// Appends `s`, each invalid byte sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace decode
