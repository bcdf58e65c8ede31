// phone/phone.cpp: E.164 over libphonenumber.
#include "phone/phone.hpp"

#include <algorithm>
#include <set>

#include <phonenumbers/phonenumberutil.h>

#include "text/trim.hpp"

namespace phone {

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

const PhoneNumberUtil& util() { return *PhoneNumberUtil::GetInstance(); }

// No number is written in more than this (the library's own bound on the
// number it reads), and the library takes time that grows with the square
// of a text's length: 27 kB of digits take minutes.
constexpr std::size_t kLongestText = 250;

// The text without Unicode white space at its ends; none when it is too
// long to be one number.
std::optional<std::string_view> readable(std::string_view text) {
  const auto trimmed = text::trim_unicode(text);
  if (trimmed.empty() || trimmed.size() > kLongestText) return std::nullopt;
  return trimmed;
}

// "ZZ" is the library's unknown region: only "+" and a country code read.
std::optional<std::string> valid_e164(std::string_view text, const std::string& region) {
  PhoneNumber number;
  if (util().Parse(std::string(text), region, &number) != PhoneNumberUtil::NO_PARSING_ERROR) return std::nullopt;
  if (!util().IsValidNumber(number)) return std::nullopt;
  std::string out;
  util().Format(number, PhoneNumberUtil::E164, &out);
  return out;
}

// The text with the full-width forms of ASCII (U+FF01 to U+FF5E, "＋８１
// ９０…" as Japanese and Chinese input writes a number) and the ideographic
// space as the ASCII characters they stand for, as the library reads them.
std::string narrow(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (i + 2 < text.size() && b(0) == 0xEF && b(1) == 0xBC && b(2) >= 0x81 && b(2) <= 0xBF) {
      out += static_cast<char>(b(2) - 0x60);
      i += 2;
    } else if (i + 2 < text.size() && b(0) == 0xEF && b(1) == 0xBD && b(2) >= 0x80 && b(2) <= 0x9E) {
      out += static_cast<char>(b(2) - 0x20);
      i += 2;
    } else if (i + 2 < text.size() && b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
      out += ' ';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> international(std::string_view written) {
  const std::string narrowed = narrow(written);
  const auto text = readable(narrowed);
  if (!text) return std::nullopt;
  // The number starts at its first "+" or digit, as the library reads it;
  // brackets and blanks before it say nothing about a country code.
  const auto start = text->find_first_of("+0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  const auto number = text->substr(start);
  if (number.front() == '+') return valid_e164(number, "ZZ");
  // "00" is the international prefix of most of the world; read it as "+"
  // rather than guess a region whose prefix it is.
  if (number.starts_with("00")) return valid_e164(std::string("+").append(number.substr(2)), "ZZ");
  return std::nullopt;
}

std::optional<std::string> e164(std::string_view written, std::string_view region_code) {
  const auto text = readable(written);
  if (!text) return std::nullopt;
  return valid_e164(*text, region(region_code).value_or("ZZ"));
}

std::optional<std::string> region(std::string_view text) {
  const auto trimmed = text::trim_unicode(text);
  if (trimmed.size() != 2) return std::nullopt;
  std::string code(trimmed);
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const auto& all = regions();
  if (!std::binary_search(all.begin(), all.end(), code)) return std::nullopt;
  return code;
}

const std::vector<std::string>& regions() {
  static const std::vector<std::string> all = [] {
    std::set<std::string> set;
    util().GetSupportedRegions(&set);
    return std::vector<std::string>(set.begin(), set.end());
  }();
  return all;
}

}  // namespace phone
