#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TextUtf8, ChecksRfc3629) {
  struct Case {
    std::string_view in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\x80", false},
      {"a\xE2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
}

TEST(TextUtf8, WritesCodePoints) {
  struct Case {
    std::uint32_t cp;
    std::string_view out;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    text::append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.out)) << c.cp;
  }
}

TEST(TextUtf8, ReplacesInvalidSequences) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"ok", "ok"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // one mark for a cut-short start
      {"\xE2\x82"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte
      {"\xC3\xA9\xC3", "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TextUtf8, ExcerptsCutBetweenCharacters) {
  struct Case {
    std::string_view in;
    std::size_t most;
    std::string_view out;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\u2026"},
      {"a\xF0\x9F\x98\x80"
       "b",
       2, "a\xF0\x9F\x98\x80\u2026"},
      {"abc", 0, "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::excerpt(c.in, c.most), c.out) << testing::PrintToString(c.in);
    // The first characters are the excerpt without its mark.
    std::string_view head = c.out.ends_with("\u2026") ? c.out.substr(0, c.out.size() - 3) : c.out;
    EXPECT_EQ(text::first_chars(c.in, c.most), head) << testing::PrintToString(c.in);
  }
}

}  // namespace
