#include "text/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TextBase64, EncodesInBothAlphabets) {
  struct Case {
    std::string_view in;
    std::string_view standard;
    std::string_view url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"id:secret", "aWQ6c2VjcmV0", "aWQ6c2VjcmV0"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::base64(c.in), c.standard) << c.in;
    EXPECT_EQ(text::base64url(c.in), c.url) << c.in;
    EXPECT_EQ(text::from_base64(c.standard), std::string(c.in)) << c.in;
  }
}

TEST(TextBase64, RefusesWhatIsNotStrictStandardBase64) {
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "-_-_", "Zm 9v", "Z===", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(text::from_base64(bad)) << bad;
  }
}

}  // namespace
