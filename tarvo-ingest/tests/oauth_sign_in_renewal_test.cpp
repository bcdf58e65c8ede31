#include <future>

#include <gtest/gtest.h>

#include "fake_sign_in.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/oauth/sign_in.hpp"
#include "memory_token_store.hpp"
#include "oauth_fixture.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using test_support::RefreshPolicy;

// One source's credentials as a job builds them: from the stored set.
std::shared_ptr<oauth::Credentials> credentials_of(test_support::FakeSignIn& service,
                                                   std::shared_ptr<test_support::MemoryTokenStore> store) {
  auto stored = store->load();
  return oauth::Credentials::create("shop", "Shop", oauth::SignIn(*http::parse_url(service.base_url())),
                                    test_support::exchange_client(service.base_url()), store, stored.value().value());
}

TEST(OauthSignInRenewal, ASyncAndAConnectionCheckRenewingAtOnceBothEndSignedIn) {
  struct Case {
    RefreshPolicy policy;
    const char* error;  // "" when both end signed in
  } cases[] = {
      {RefreshPolicy::Keep, ""},
      {RefreshPolicy::Rotate, ""},
      {RefreshPolicy::Refuse, "Shop no longer accepts this sign-in (Token revoked). Reconnect Shop."},
  };
  int n = 0;
  for (const auto& c : cases) {
    test_support::FakeSignIn service;
    service.set_policy(c.policy);
    std::string refresh = service.grant("shop");
    // The source's record, with a token that has run out.
    auto store = std::make_shared<test_support::MemoryTokenStore>("renewal-source-" + std::to_string(++n));
    store->put(oauth::Tokens{.access_token = "expired-access",
                             .refresh_token = refresh,
                             .token_secret = "old-secret",
                             .expires_at = oauth::Instant{}});
    auto sync = credentials_of(service, store);
    auto check = credentials_of(service, store);
    slog::Capture logs;
    auto renew = [](std::shared_ptr<oauth::Credentials> creds) {
      return test_support::run(test_support::runtime(), creds->fresh(std::nullopt));
    };
    auto a = std::async(std::launch::async, renew, sync);
    auto b = std::async(std::launch::async, renew, check);
    auto sync_done = a.get();
    auto check_done = b.get();
    if (*c.error) {
      ASSERT_FALSE(sync_done);
      ASSERT_FALSE(check_done);
      EXPECT_EQ(sync_done.error().message, c.error);
      EXPECT_EQ(check_done.error().message, c.error);
      EXPECT_TRUE(store->saved().empty());
      continue;
    }
    ASSERT_TRUE(sync_done) << sync_done.error().message;
    ASSERT_TRUE(check_done) << check_done.error().message;
    // Both hold the token the service issued last, which it accepts.
    EXPECT_TRUE(service.current_access("shop", sync->access_token())) << sync->access_token();
    EXPECT_EQ(check->access_token(), sync->access_token());
    EXPECT_EQ(check->tokens(), sync->tokens());
    // One renewal for the source; the other credentials took its set.
    EXPECT_EQ(service.token_requests().size(), 1u);
    ASSERT_EQ(store->saved().size(), 1u);
    EXPECT_EQ(store->saved()[0], sync->tokens());
    if (c.policy == RefreshPolicy::Rotate) {
      EXPECT_NE(sync->tokens().refresh_token, refresh);
    } else {
      EXPECT_EQ(sync->tokens().refresh_token, refresh);  // the answer had none: the sent one stays
    }
    // The renewed secrets are hidden from messages, and no log line holds one.
    auto hidden = sync->secret_values();
    EXPECT_NE(std::find(hidden.begin(), hidden.end(), sync->access_token()), hidden.end());
    EXPECT_NE(std::find(hidden.begin(), hidden.end(), sync->tokens().refresh_token), hidden.end());
    test_support::expect_no_secret(
        logs, {refresh, sync->access_token(), sync->tokens().refresh_token, sync->tokens().token_secret.value_or("")});
  }
}

TEST(OauthSignInRenewal, ARefusedTokenIsRenewedOnceAndTheNextRenewalSendsTheRotatedToken) {
  test_support::FakeSignIn service;
  service.set_policy(RefreshPolicy::Rotate);
  std::string refresh = service.grant("shop");
  auto store = std::make_shared<test_support::MemoryTokenStore>("renewal-rotate-twice");
  store->put(oauth::Tokens{
      .access_token = "a0", .refresh_token = refresh, .token_secret = std::nullopt, .expires_at = oauth::kLatest});
  auto creds = credentials_of(service, store);
  auto refused = [&](std::string token) {
    return test_support::run(test_support::runtime(), creds->fresh(std::move(token)));
  };
  ASSERT_TRUE(refused("a0"));
  std::string first = creds->access_token();
  // A second report of the same refused token finds it replaced already.
  ASSERT_TRUE(refused("a0"));
  EXPECT_EQ(service.token_requests().size(), 1u);
  ASSERT_TRUE(refused(first));
  EXPECT_EQ(service.token_requests().size(), 2u);
  EXPECT_EQ(service.token_requests()[1]["refresh_token"], store->saved().at(0).refresh_token);
  EXPECT_TRUE(service.current_access("shop", creds->access_token()));
}

TEST(OauthSignInRenewal, ATokenThatExpiredBeforeTheRangeOfInstantsIsRenewedAgain) {
  test_support::FakeSignIn service;
  // A lifetime so negative that the expiry is clamped to the earliest instant.
  service.set_expires_in(-99'999'999'999);
  std::string refresh = service.grant("shop");
  auto store = std::make_shared<test_support::MemoryTokenStore>("renewal-long-expired");
  store->put(oauth::Tokens{
      .access_token = "", .refresh_token = refresh, .token_secret = std::nullopt, .expires_at = oauth::Instant{}});
  auto creds = credentials_of(service, store);
  for (int i = 0; i < 2; ++i) {
    auto ok = test_support::run(test_support::runtime(), creds->fresh(std::nullopt));
    ASSERT_TRUE(ok) << ok.error().message;
  }
  EXPECT_EQ(creds->tokens().expires_at, oauth::kEarliest);
  EXPECT_EQ(service.token_requests().size(), 2u);
}

}  // namespace
