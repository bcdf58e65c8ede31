// Clusters as a person sees them, and the properties texts are read by.
#include "text/graphemes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Graphemes, CountsClustersNotCodePoints) {
  struct Case {
    const char* text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xCC\x81", 1},                                                                 // e and a combining acute
      {"\r\n", 1},                                                                      // one break, two characters
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},                                          // a flag of two indicators
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // a family
      {"a\xFF"
       "b",
       3},
  };
  for (const auto& c : cases) EXPECT_EQ(text::grapheme_count(c.text), c.count) << c.text;
  std::vector<std::string> parts;
  text::for_each_grapheme("a\r\nb", [&](std::string_view g) { parts.emplace_back(g); });
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "\r\n", "b"}));
}

TEST(Graphemes, ReadsCodePointsAndProperties) {
  std::string s = "\xC3\xA9\xFF";
  std::size_t pos = 0;
  EXPECT_EQ(text::next_code_point(s, pos), 0xE9u);
  EXPECT_EQ(text::next_code_point(s, pos), 0xFFFDu);
  EXPECT_EQ(pos, 3u);
  EXPECT_TRUE(text::is_white_space(0x3000));
  EXPECT_FALSE(text::is_white_space(0x200B));
  EXPECT_TRUE(text::is_alphabetic(0x4E00));
  EXPECT_TRUE(text::is_numeric(0x0663));
  EXPECT_FALSE(text::is_alphabetic('/'));
}

}  // namespace
