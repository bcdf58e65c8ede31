// text/digits.hpp: a whole number written in decimal, zero-padded.
//
//   std::string s;
//   text::append_digits(s, 7, 2);      // "07"
//   text::append_digits(s, 2026, 4);   // "072026"
//
// For the hot paths that write dates and times a field at a time, where a
// formatting call per field costs more than the field. Safe from any thread.
#pragma once
#include <cstdint>
#include <string>

namespace text {

// Appends `value` in decimal with at least `width` digits, zeros in front.
void append_digits(std::string& out, std::uint64_t value, int width = 0);

}  // namespace text
