#include <set>

#include <gtest/gtest.h>

#include "ingest/oauth/attempt.hpp"
#include "ingest/oauth/pkce.hpp"

namespace {

using namespace tarvo_ingest;

oauth::Attempt fresh(const char* service = "google_ads") {
  auto a = oauth::Attempt::create(service);
  EXPECT_TRUE(a);
  return a.value_or(oauth::Attempt{});
}

TEST(OauthAttempt, EachAttemptHasItsOwnStateAndVerifier) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto a = fresh();
    EXPECT_EQ(a.service, "google_ads");
    EXPECT_TRUE(a.access.empty());
    ASSERT_EQ(a.state.size(), 47u);
    EXPECT_TRUE(a.state.starts_with("tl1."));
    EXPECT_EQ(a.verifier.size(), 43u);
    for (const auto* text : {&a.verifier, &a.state}) {
      EXPECT_EQ(text->find_first_of("=+/"), std::string::npos) << *text;
    }
    EXPECT_TRUE(seen.insert(a.state).second);
    EXPECT_TRUE(seen.insert(a.verifier).second);
  }
}

TEST(OauthAttempt, ChallengeIsTheS256OfTheVerifier) {
  // The digest as Python's hashlib and base64 give it.
  oauth::Attempt a{
      .service = "x", .state = "tl1.s", .verifier = "dBjftJeZ4CVP-mJ92K9cmKmKrU7-0nHCHrpKmFCgrfzQ", .access = {}};
  EXPECT_EQ(a.challenge(), "6Yoh33Lj6TXky4qFz3tLkYFgxvV320h7XK-QMy2-BE4");
  EXPECT_EQ(a.challenge(), a.challenge());
}

TEST(OauthAttempt, WithAccessReplacesTheNames) {
  auto a = fresh().with_access({"a", "b"});
  auto b = std::move(a).with_access({"c"});
  EXPECT_EQ(b.access, std::vector<std::string>{"c"});
}

TEST(OauthAttemptCode, ReadsTheReturnOfItsOwnAttemptOnly) {
  oauth::Attempt a{.service = "x", .state = "tl1.abc", .verifier = "v", .access = {}};
  const char* another = "The sign-in came back for another attempt. Start it again.";
  const char* no_code = "The sign-in came back without a code.";
  const char* unreadable = "The sign-in came back with an unreadable link.";
  const char* elsewhere = "The sign-in came back to another address than the one it was started with. Start it again.";
  struct Case {
    const char* url;
    const char* code;   // "" when refused
    const char* error;  // the sentence when refused
    error::ErrorKind kind = error::ErrorKind::Auth;
  } cases[] = {
      {"tarvo://oauth/x?state=tl1.abc&code=c1", "c1", ""},
      {"tarvo://oauth/x?state=tl1.abc&code=a+b%2Fc", "a b/c", ""},
      {"tarvo://oauth/x?state=tl1.abc&code=first&code=second", "first", ""},
      {"tarvo://oauth/x?code=c1&state=tl1.abc#state=other", "c1", ""},
      {"TARVO://OAUTH/x?state=tl1.abc&code=c1", "c1", ""},
      // Only the address the sign-in service sends this attempt back to.
      {"https://evil.example/cb?state=tl1.abc&code=c1", "", elsewhere},
      {"https://oauth/x?state=tl1.abc&code=c1", "", elsewhere},
      {"tarvo://evil.example/x?state=tl1.abc&code=c1", "", elsewhere},
      {"tarvo://oauth/y?state=tl1.abc&code=c1", "", elsewhere},
      {"tarvo://oauth/x/more?state=tl1.abc&code=c1", "", elsewhere},
      {"tarvo://user@oauth/x?state=tl1.abc&code=c1", "", elsewhere},
      {"tarvo://oauth:8443/x?state=tl1.abc&code=c1", "", elsewhere},
      {"not a url", "", unreadable, error::ErrorKind::Config},
      {"?state=tl1.abc&code=c1", "", unreadable, error::ErrorKind::Config},
      {"tarvo://oauth/x?state=tl1.other&error=access_denied", "", another},
      {"tarvo://oauth/x?state=TL1.ABC&code=c1", "", another},
      {"tarvo://oauth/x?code=c1", "", another},
      {"tarvo://oauth/x?code=c1#state=tl1.abc", "", another},
      {"tarvo://oauth/x?state=tl1.abc&error=access_denied&error_description=The+user+said+no", "",
       "The sign-in was not completed: The user said no"},
      {"tarvo://oauth/x?state=tl1.abc&error=access_denied", "", "The sign-in was not completed: access_denied"},
      {"tarvo://oauth/x?state=tl1.abc&error=access_denied&error_description=", "", "The sign-in was not completed: "},
      {"tarvo://oauth/x?state=tl1.abc&error&code=c1", "", "The sign-in was not completed: "},
      {"tarvo://oauth/x?state=tl1.abc&code=", "", no_code},
      {"tarvo://oauth/x?state=tl1.abc", "", no_code},
      // A code whose bytes are no text can't be handed to the exchange.
      {"tarvo://oauth/x?state=tl1.abc&code=%FF%FE", "", unreadable, error::ErrorKind::Config},
      {"tarvo://oauth/x?state=tl1.abc&code=ok%C3", "", unreadable, error::ErrorKind::Config},
      {"tarvo://oauth/x?state=tl1.abc&code=caf%C3%A9", "caf\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    auto code = a.code(c.url);
    if (*c.code) {
      ASSERT_TRUE(code) << c.url << ": " << code.error().message;
      EXPECT_EQ(*code, c.code) << c.url;
    } else {
      ASSERT_FALSE(code) << c.url;
      EXPECT_EQ(code.error().message, c.error) << c.url;
      EXPECT_EQ(code.error().kind, c.kind) << c.url;
      EXPECT_FALSE(code.error().status) << c.url;
    }
  }
}

}  // namespace
