#include "text/digits.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Digits, WritesDecimalPaddedToTheWidth) {
  struct Case {
    std::uint64_t value;
    int width;
    const char* text;
  } cases[] = {
      {0, 0, "0"},
      {0, 2, "00"},
      {7, 2, "07"},
      {42, 1, "42"},
      {123456, 6, "123456"},
      {999, 9, "000000999"},
      {std::numeric_limits<std::uint64_t>::max(), 25, "0000018446744073709551615"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    text::append_digits(out, c.value, c.width);
    EXPECT_EQ(out, std::string("x") + c.text) << c.value << " " << c.width;
  }
}

}  // namespace
