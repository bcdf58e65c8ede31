// phone/phone.hpp: phone numbers in E.164, by the phone-number library's
// numbering metadata.
//
//   phone::international("0044 7911 123456");  // "+447911123456"
//   phone::international("(030) 1234-56");     // none: no country code written
//   phone::e164("030 123456", "DE");           // national numbers read in the region
//   phone::region(" gb ");                     // "GB"
//
// A number becomes E.164 only when the metadata finds it valid; anything else
// gives none, and the caller decides what none means. A text longer than 250
// bytes without the white space at its ends is none: no number is written so
// long, and the library's reading time grows with the square of the length. The metadata is loaded
// once, on first use, and only read afterwards: every function is safe from
// any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

// The E.164 form of a number written with its country code, after a "+" or
// the international prefix "00"; none for a number written without one.
std::optional<std::string> international(std::string_view text);

// The E.164 form of `text`, a national number read in `region` (a code that
// `region` accepts; an empty or unknown one reads only numbers written with
// "+" and their country code).
std::optional<std::string> e164(std::string_view text, std::string_view region);

// The region a text names: trimmed, in any letter case, one of `regions()`.
std::optional<std::string> region(std::string_view text);

// The two-letter codes of the regions the metadata knows, sorted.
const std::vector<std::string>& regions();

}  // namespace phone
