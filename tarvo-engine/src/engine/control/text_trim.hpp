// engine/control/text_trim.hpp: trimming user-given names and texts before they
// are checked and stored.
#pragma once
#include <string>
#include <string_view>

namespace tarvo_engine::control {

// The text without leading and trailing Unicode white space (the
// White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 are never white space.
std::string_view trim_space(std::string_view text);

// ASCII letters A to Z lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace tarvo_engine::control
