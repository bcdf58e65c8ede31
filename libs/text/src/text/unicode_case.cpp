#include "text/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace text {

namespace {

template <class F>
std::string recased(std::string_view s, F&& change) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  change(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  return recased(s, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string unicode_upper(std::string_view s) {
  return recased(s, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string unicode_fold(std::string_view s) {
  return recased(s, [](icu::UnicodeString& u) { u.foldCase(U_FOLD_CASE_DEFAULT); });
}

}  // namespace text
