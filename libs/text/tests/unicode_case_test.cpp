#include "text/unicode_case.hpp"

#include <gtest/gtest.h>

TEST(UnicodeLower, LowersEveryScriptAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Weekly ROAS (EU)", "weekly roas (eu)"},
      {"ÄPFEL ÉTÉ", "äpfel été"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"ПРИВЕТ", "привет"},
      {"123 _-!", "123 _-!"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::unicode_lower(c.in), c.out) << c.in;
}
