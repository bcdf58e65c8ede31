#include "text/secrets.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/base64.hpp"
#include "text/percent.hpp"

namespace {

using text::hide_secrets;

// A text that holds the secret only in base64, at every byte offset into a
// longer encoded text: nothing of it may be read back, whatever came before
// and after it.
TEST(TextSecrets, FindsBase64AtEveryAlignment) {
  const std::string secret = "s3cret-Value!";
  const std::vector<std::string> secrets{secret};
  for (std::string before : {"", "a", "ab", "abc", "client-id:", "client-id:x"}) {
    for (std::string after : {"", "z", "zz", ":more"}) {
      const std::string plain = before + secret + after;
      for (bool url_safe : {false, true}) {
        std::string encoded = url_safe ? text::base64url(plain) : text::base64(plain);
        std::string shown = hide_secrets("Basic " + encoded, secrets);
        ASSERT_NE(shown.find(text::kRedacted), std::string::npos) << before << "|" << after << " " << encoded;
        // All but the two or three characters it shares with its neighbours.
        const std::size_t removed = 6 + encoded.size() + text::kRedacted.size() - shown.size();
        EXPECT_GE(removed, secret.size() * 4 / 3 - 2) << shown;
      }
    }
  }
}

TEST(TextSecrets, FindsTheEncodedForms) {
  const std::vector<std::string> secrets{"a/b c+d\"e"};
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"raw a/b c+d\"e end", "raw [redacted] end"},
      {"url a%2Fb%20c%2Bd%22e", "url [redacted]"},
      {"lower a%2fb%20c%2bd%22e", "lower [redacted]"},
      {"path /x?k=a/b%20c%2Bd%22e", "path /x?k=[redacted]"},
      {R"(escaped {"k":"a\u002fb\u0020c\u002bd\u0022e"})", R"(escaped {"k":"[redacted]"})"},
      {R"(ESCAPED {"k":"a\u002Fb\u0020c\u002Bd\u0022e"})", R"(ESCAPED {"k":"[redacted]"})"},
      {R"(html-safe {"k":"a/b c\u002Bd\u0022e"})", R"(html-safe {"k":"[redacted]"})"},
      {"form a%2Fb+c%2Bd%22e", "form [redacted]"},
      {R"(json {"k":"a/b c+d\"e"})", R"(json {"k":"[redacted]"})"},
      {R"(json {"k":"a\/b c+d\"e"})", R"(json {"k":"[redacted]"})"},
      {"b64 " + text::base64("a/b c+d\"e"), "b64 [redacted]"},
      {"b64url " + text::base64url("x:a/b c+d\"e"), "b64url eDp[redacted]"},
      {"q=" + text::percent_encode(text::base64("xy:a/b c+d\"e")), "q=eHk6[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_secrets(c.text, secrets), c.shown) << c.text;
}

TEST(TextSecrets, ShortSecretsStayAndLongerOnesGoFirst) {
  EXPECT_EQ(hide_secrets("abc and abcd", std::vector<std::string>{"abc", "abcd"}), "abc and [redacted]");
  EXPECT_EQ(hide_secrets("tok tok-long", std::vector<std::string>{"tok-", "tok-long"}), "tok [redacted]");
  EXPECT_EQ(hide_secrets("nothing here", std::vector<std::string>{}), "nothing here");
  EXPECT_EQ(hide_secrets("/v1/keys/k-1234/orders", std::vector<std::string>{"k-1234"}, "\u2026"),
            "/v1/keys/\u2026/orders");
  EXPECT_TRUE(text::secret_forms("abc").empty());
}

// Thousands of values against dozens of secrets, as the headers of one
// request are masked: each secret is found in every value that holds it, in
// each form, wherever it stands; a value that holds only the start of one, or
// none, is left as it is; one hider and a one-off call agree.
TEST(TextSecrets, ManyValuesAgainstManySecrets) {
  std::vector<std::string> secrets;
  for (int i = 0; i < 40; ++i) secrets.push_back("tok-" + std::to_string(1000 + i) + "-Zq/x");
  const text::SecretHider hider(secrets);
  std::string joined, joined_shown;
  std::size_t hidden = 0;
  for (int j = 0; j < 4000; ++j) {
    const std::string& s = secrets[j % secrets.size()];
    const std::string n = std::to_string(j);
    std::string value, shown;
    switch (j % 5) {
      case 0:
        value = "v" + n + ";" + s + ";end";
        shown = "v" + n + ";[redacted];end";
        break;
      case 1:
        value = "q=" + text::percent_encode(s) + "&n=" + n;
        shown = "q=[redacted]&n=" + n;
        break;
      case 2:
        value = n + s.substr(0, 8);
        shown = value;
        break;
      case 3:
        value = "plain-" + n;
        shown = value;
        break;
      default:
        value = "Basic " + text::base64(n + ":" + s);
        break;
    }
    const std::string got = hider.hide(value);
    if (j % 5 == 4) {
      ASSERT_NE(got.find(text::kRedacted), std::string::npos) << value;
      EXPECT_GE(value.size() + text::kRedacted.size() - got.size(), s.size() * 4 / 3 - 2) << got;
    } else {
      EXPECT_EQ(got, shown) << value;
    }
    if (got != value) ++hidden;
    joined += value + "\n";
    joined_shown += got + "\n";
  }
  EXPECT_EQ(hidden, 4000u * 3 / 5);
  EXPECT_EQ(hide_secrets(joined, secrets), joined_shown);
}

}  // namespace
