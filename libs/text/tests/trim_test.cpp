#include "text/trim.hpp"

#include <gtest/gtest.h>

namespace {

struct TrimCase {
  std::string_view in;
  std::string_view ascii;
  std::string_view blanks;
  std::string_view unicode;
};

TEST(TextTrim, EachMeaningOfWhiteSpace) {
  const TrimCase cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"a", "a", "a", "a"},
      {" \ta b\t ", "a b", "a b", "a b"},
      {"\r\n\v\fa\r\n\v\f", "a", "\r\n\v\fa\r\n\v\f", "a"},
      {"\t a \r\n", "a", "a \r\n", "a"},
      // No-break, ideographic and em spaces, U+0085 and U+2029.
      {"\xC2\xA0"
       "a\xE3\x80\x80",
       "\xC2\xA0"
       "a\xE3\x80\x80",
       "\xC2\xA0"
       "a\xE3\x80\x80",
       "a"},
      {"\xE2\x80\x83\xC2\x85 a \xE2\x80\xA9", "\xE2\x80\x83\xC2\x85 a \xE2\x80\xA9",
       "\xE2\x80\x83\xC2\x85 a \xE2\x80\xA9", "a"},
      // Not white space: zero-width space U+200B, a lone continuation byte,
      // a broken sequence that would read as U+2000 if unchecked.
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},
      {"\x80 a", "\x80 a", "\x80 a", "\x80 a"},
      {"a \xE2\xC0\x80", "a \xE2\xC0\x80", "a \xE2\xC0\x80", "a \xE2\xC0\x80"},
      {"a\xC2", "a\xC2", "a\xC2", "a\xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim_ascii(c.in), c.ascii) << c.in;
    EXPECT_EQ(text::trim_blanks(c.in), c.blanks) << c.in;
    EXPECT_EQ(text::trim_unicode(c.in), c.unicode) << c.in;
  }
}

TEST(TextTrim, AsciiSpaceIsTheCLocales) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(text::is_ascii_space(static_cast<char>(c)), std::isspace(c) != 0) << c;
  }
}

}  // namespace
