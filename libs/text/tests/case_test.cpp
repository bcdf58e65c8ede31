#include "text/case.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TextCase, LowersAsciiLettersOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"ABCXYZ@[`{", "abcxyz@[`{"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // "ÉTÉ": only the T
  };
  for (const auto& c : cases) EXPECT_EQ(text::ascii_lower(c.in), c.out) << c.in;
}

TEST(TextCase, ComparesWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool equal, ends;
  } cases[] = {
      {"", "", true, true},
      {"GET", "get", true, true},
      {"get", "gets", false, false},
      {"API.Example.TEST", ".example.test", false, true},
      {"example.test", "Example.test", true, true},
      {"\xC3\xA9", "\xC3\x89", false, false},  // é and É differ outside ASCII
      {"@", "`", false, false},
      {"a", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(text::iends_with(c.a, c.b), c.ends) << c.a << " " << c.b;
  }
}

}  // namespace
