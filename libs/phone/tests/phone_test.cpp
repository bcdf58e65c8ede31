/*
 * Tables of written numbers go through international() and e164(), and each result is compared
 * with the exact E.164 text or with none. Other cases hold the length bound at its edge and check
 * the region list that region() searches. Expected values rest on the numbering metadata of the
 * linked library, so a library update can change them without any change in phone.cpp.
 */
#include "phone/phone.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Reading starts at the first "+" or digit, so "(+44) 7911-123456" is parsed from "+44)". A
// leading "00" is replaced by "+": "000 44 7911 123456" becomes "+0 44 7911 123456", and no
// country code starts with 0.
TEST(PhoneInternational, WritesValidNumbersWithACountryCodeInE164) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"+44 7911 123456", "+447911123456"},
      {"0044 7911 123456", "+447911123456"},
      {"(+44) 7911-123456", "+447911123456"},
      {"+1 (650) 253-0000", "+16502530000"},
      // No country code written: the library is not asked to guess one.
      {"(030) 1234-56", std::nullopt},
      {"07911 123456", std::nullopt},
      {"123456", std::nullopt},
      // Written with a country code but not a number of that country.
      {"+44 12", std::nullopt},
      {"+999 1234567", std::nullopt},
      {"000 44 7911 123456", std::nullopt},
      {"", std::nullopt},
      {"no number", std::nullopt},
      // Full-width, as Japanese and Chinese input writes numbers: the same
      // numbers, as the library and the destinations read them.
      {"\uFF0B\uFF14\uFF14 \uFF12\uFF10 \uFF17\uFF19\uFF14\uFF16 \uFF10\uFF19\uFF16\uFF10", "+442079460960"},
      {"\uFF0B\uFF18\uFF11\u3000\uFF19\uFF10\uFF0D\uFF11\uFF12\uFF13\uFF14\uFF0D\uFF15\uFF16\uFF17\uFF18",
       "+819012345678"},
      {"\uFF10\uFF10\uFF14\uFF14 7911 123456", "+447911123456"},
      {"\uFF10\uFF17\uFF19\uFF11\uFF11 123456", std::nullopt},  // still no country code
  };
  for (const auto& c : cases) EXPECT_EQ(phone::international(c.text), c.want) << c.text;
}

TEST(PhoneInternational, ReadsNoTextLongerThanANumberCanBe) {
  const std::string padded = std::string(300, ' ') + "+44 7911 123456\t" + std::string(300, ' ');
  EXPECT_EQ(phone::international(padded), "+447911123456") << "white space at the ends is no part of it";
  // The number takes 15 bytes, so 235 dashes make exactly 250, the longest text still parsed; one
  // more dash gives none.
  const std::string longest = "+44 7911 123456" + std::string(235, '-');
  EXPECT_EQ(phone::international(longest), "+447911123456");
  EXPECT_EQ(phone::international(longest + "-"), std::nullopt);
  EXPECT_EQ(phone::e164(longest + "-", "GB"), std::nullopt);
  // The length check must come before the parse, or this case would be very slow.
  EXPECT_EQ(phone::international("+" + std::string(30000, '1')), std::nullopt);
}

// The region passes through region() first: " us " becomes "US", while "USA" is refused and falls
// back to "ZZ".
TEST(PhoneE164, ReadsNationalNumbersInTheDefaultRegion) {
  struct Case {
    const char* text;
    const char* region;
    std::optional<std::string> want;
  } cases[] = {
      {"(650) 253-0000", "US", "+16502530000"},
      {"(650) 253-0000", " us ", "+16502530000"},
      {"07911 123456", "GB", "+447911123456"},
      {"0044 7911 123456", "GB", "+447911123456"},
      {"(030) 1234-56", "DE", "+4930123456"},
      // Without a region only a "+" and a country code read.
      {"(650) 253-0000", "", std::nullopt},
      {"(650) 253-0000", "USA", std::nullopt},
      {"+44 7911 123456", "", "+447911123456"},
      {"+44 7911 123456", "US", "+447911123456"},
      {"123456", "US", std::nullopt},
      {" \u00A0", "US", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(phone::e164(c.text, c.region), c.want) << c.text << " in " << c.region;
}

TEST(PhoneRegions, AreTheMetadatasTwoHundredAndFortyFive) {
  const auto& all = phone::regions();
  EXPECT_EQ(all.size(), 245u);
  // region() finds codes by binary search, which needs this order.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.front(), "AC");
  EXPECT_EQ(all.back(), "ZW");
  for (const char* code : {"AC", "TA", "XK", "GB", "US"}) EXPECT_EQ(phone::region(code), code);
  // "ZZ" is refused here although e164() uses it internally as its fallback.
  for (const char* code : {"AQ", "BV", "GS", "HM", "PN", "TF", "UM", "UK", "ZZ", "USA", ""})
    EXPECT_EQ(phone::region(code), std::nullopt) << code;
  EXPECT_EQ(phone::region(" xk "), "XK");
  EXPECT_EQ(phone::region("Us"), "US");
}

}  // namespace
