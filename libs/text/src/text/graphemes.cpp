#include "text/graphemes.hpp"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace text {
namespace {

struct BreakCloser {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct TextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

// One character break iterator per thread, opened once: opening one costs
// far more than walking a short text.
UBreakIterator* thread_iterator() {
  thread_local std::unique_ptr<UBreakIterator, BreakCloser> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakCloser> made(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return it.get();
}

// The end of each cluster in turn; false when ICU cannot walk the text.
bool walk(std::string_view s, const std::function<void(std::size_t, std::size_t)>& each) {
  UBreakIterator* it = thread_iterator();
  if (!it) return false;
  UErrorCode status = U_ZERO_ERROR;
  UText local = UTEXT_INITIALIZER;
  std::unique_ptr<UText, TextCloser> ut(utext_openUTF8(&local, s.data(), static_cast<std::int64_t>(s.size()), &status));
  if (U_FAILURE(status)) return false;
  ubrk_setUText(it, ut.get(), &status);
  if (U_FAILURE(status)) return false;
  std::int32_t start = ubrk_first(it);
  for (std::int32_t end = ubrk_next(it); end != UBRK_DONE; end = ubrk_next(it)) {
    each(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
    start = end;
  }
  return true;
}

}  // namespace

std::size_t grapheme_count(std::string_view s) {
  std::size_t n = 0;
  if (!walk(s, [&](std::size_t, std::size_t) { ++n; })) {
    for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  }
  return n;
}

void for_each_grapheme(std::string_view s, const std::function<void(std::string_view)>& each) {
  bool walked = walk(s, [&](std::size_t start, std::size_t end) { each(s.substr(start, end - start)); });
  if (walked) return;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    next_code_point(s, pos);
    each(s.substr(start, pos - start));
  }
}

std::uint32_t next_code_point(std::string_view s, std::size_t& pos) {
  UChar32 c = 0;
  auto i = static_cast<std::int32_t>(pos);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? 0xFFFD : static_cast<std::uint32_t>(c);
}

bool is_white_space(std::uint32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }
bool is_alphabetic(std::uint32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }
bool is_numeric(std::uint32_t cp) {
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace text
