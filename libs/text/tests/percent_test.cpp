#include "text/percent.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TextPercent, Encodes) {
  struct Case {
    std::string_view in, also_kept;
    bool plus;
    std::string_view out;
  } cases[] = {
      {"", "", false, ""},
      {"aZ09-._~", "", false, "aZ09-._~"},
      {"a b/c?", "", false, "a%20b%2Fc%3F"},
      {"a b/c?", "/", true, "a+b/c%3F"},
      {"it's (x)*!", "-_.!~*'()", false, "it's%20(x)*!"},
      {"\xC3\xA9%", "", false, "%C3%A9%25"},
      {std::string_view("\0+", 2), "", true, "%00%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::percent_encode(c.in, c.also_kept, c.plus), c.out) << c.in;
}

TEST(TextPercent, Decodes) {
  struct Case {
    std::string_view in, kept, blank;
  } cases[] = {
      {"", "", ""},
      {"a%2Fb", "a/b", "a/b"},
      {"%41%4a%4A", "AJJ", "AJJ"},
      {"a+b%2B", "a+b+", "a b+"},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"%zz%4g", "%zz%4g", "%zz%4g"},
      {"%%41", "%A", "%A"},
      {"%FF", "\xFF", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::percent_decode(c.in), c.kept) << c.in;
    EXPECT_EQ(text::percent_decode(c.in, text::Plus::Blank), c.blank) << c.in;
  }
}

}  // namespace
