#include <atomic>
#include <condition_variable>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/http/form.hpp"
#include "ingest/oauth/credentials.hpp"
#include "slog/slog.hpp"
#include "support/exchange_fixture.hpp"
#include "support/memory_token_store.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvo_ingest;
using error::ErrorKind;
using error::IngestError;
using oauth::Credentials;
using oauth::Tokens;
using test_support::Call;
using test_support::MemoryTokenStore;
using test_support::Reply;
using Result = std::expected<void, IngestError>;

// A token endpoint that issues "at-secret-<n>" and, when rotating, a new
// "rt-secret-<n>" each time, refusing every refresh token but the latest.
struct Endpoint {
  test_support::ExchangeFixture x;
  std::mutex mutex;
  std::condition_variable changed;
  bool rotate = false;
  std::string latest = "rt-secret-0";
  int issued = 0;
  std::int64_t lifetime = 3600;
  std::optional<Reply> failure;
  // Answers wait until this many callers have started, when set.
  int hold_until_started = 0;
  int started = 0;

  Endpoint() {
    x.provider.script([this](const Call& c) { return answer(c); });
  }

  Reply answer(const Call& c) {
    std::unique_lock l(mutex);
    changed.wait_for(l, 10s, [&] { return started >= hold_until_started; });
    if (failure) return *failure;
    std::string sent;
    for (auto& [k, v] : http::form_pairs(c.body)) {
      if (k == "refresh_token") sent = v;
    }
    if (rotate && sent != latest) return Reply::json(400, R"({"error":"invalid_grant"})");
    ++issued;
    nlohmann::ordered_json body = {{"access_token", "at-secret-" + std::to_string(issued)}, {"expires_in", lifetime}};
    if (rotate) {
      latest = "rt-secret-" + std::to_string(issued);
      body["refresh_token"] = latest;
    }
    return Reply::json(200, body.dump());
  }

  void fail_with(std::optional<Reply> reply) {
    std::lock_guard l(mutex);
    failure = std::move(reply);
  }
  int count() {
    std::lock_guard l(mutex);
    return issued;
  }

  std::shared_ptr<Credentials> credentials(std::shared_ptr<oauth::TokenStore> store = nullptr,
                                           std::string refresh = "rt-secret-0") {
    return Credentials::refresh_token("Shop", x.client, x.url("/token"), "cid", std::nullopt, std::move(refresh),
                                      oauth::ClientAuth::Body, oauth::TokenField::AccessToken, std::nullopt,
                                      std::move(store));
  }

  Result fresh(Credentials& c, std::optional<std::string> rejected = std::nullopt) {
    return test_support::run(x.runtime, c.fresh(std::move(rejected)));
  }
};

// No captured line holds a token the endpoint issued or a refresh token.
void expect_no_secrets(const slog::Capture& capture) {
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.line.find("at-secret"), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find("rt-secret"), std::string::npos) << r.line;
  }
}

TEST(OauthFresh, RenewsWhenTheMarginIsReached) {
  slog::Capture capture;
  Endpoint e;
  auto c = e.credentials();
  EXPECT_EQ(c->access_token(), "");
  ASSERT_TRUE(e.fresh(*c));  // the empty set expired in 1970
  EXPECT_EQ(c->tokens().access_token, "at-secret-1");
  EXPECT_EQ(c->tokens().refresh_token, "rt-secret-0");
  EXPECT_EQ(capture.count("renewed an access token"), 1u);
  EXPECT_EQ(capture.records().back().line.find("service=refresh_token") != std::string::npos, true);
  struct Step {
    std::chrono::milliseconds advance;
    int issued;
  } steps[] = {
      {3299s, 1},  // 301 s left
      {1s, 2},     // exactly 300 s left: renewed
      {3300s, 3},  // 300 s left of the new set
      {1h, 4},     // expired
  };
  for (const auto& s : steps) {
    e.x.clock->advance(s.advance);
    ASSERT_TRUE(e.fresh(*c));
    EXPECT_EQ(e.count(), s.issued) << s.advance.count();
  }
  expect_no_secrets(capture);
}

TEST(OauthFresh, TheMarginIsAtMostHalfTheLifetime) {
  Endpoint e;
  e.lifetime = 120;  // shorter than the 300 s margin
  auto c = e.credentials();
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(e.count(), 1);
  e.x.clock->advance(59s);  // 61 s left
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(e.count(), 1);
  e.x.clock->advance(1s);  // 60 s left: half the lifetime
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(e.count(), 2);
}

boost::asio::awaitable<Result> counted_fresh(Endpoint* e, Credentials* c) {
  {
    std::lock_guard l(e->mutex);
    ++e->started;
  }
  e->changed.notify_all();
  co_return co_await c->fresh(std::nullopt);
}

TEST(OauthFresh, TwentyCallsOnExpiredCredentialsMakeOneRequest) {
  Endpoint e;
  e.hold_until_started = 20;
  auto c = e.credentials();
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(
        boost::asio::co_spawn(rt::executor(e.x.runtime), counted_fresh(&e, c.get()), boost::asio::use_future));
  }
  for (auto& f : calls) EXPECT_TRUE(f.get());
  EXPECT_EQ(e.x.provider.call_count(), 1u);
  EXPECT_EQ(c->access_token(), "at-secret-1");
}

TEST(OauthFresh, ARefusedTokenIsRenewedOnce) {
  Endpoint e;
  auto c = e.credentials();
  ASSERT_TRUE(e.fresh(*c));
  // Far from its expiry, the refused token is still renewed.
  ASSERT_TRUE(e.fresh(*c, "at-secret-1"));
  EXPECT_EQ(e.count(), 2);
  // A caller that used the token before that renewal finds it replaced.
  ASSERT_TRUE(e.fresh(*c, "at-secret-1"));
  EXPECT_EQ(e.count(), 2);
  EXPECT_EQ(c->access_token(), "at-secret-2");
}

TEST(OauthFresh, WhichFailuresAreForgiven) {
  struct Case {
    Reply failure;
    std::chrono::seconds left;  // of the held token when the renewal fails
    bool rejected;
    bool forgiven;
    const char* message;
  } cases[] = {
      {Reply{.status = 429}, 120s, false, true, "Shop is busy. The next sync tries again."},
      {Reply{.status = 500}, 120s, false, true, "Shop's token refresh failed (500): 500 Internal Server Error"},
      {Reply{.status = 200, .body = "<html>"}, 120s, false, true,
       "Shop answered the token refresh without valid JSON."},
      {Reply{.status = 400}, 120s, false, false, "Shop refused the refresh token: 400 Bad Request"},
      {Reply{.status = 500}, 120s, true, false, "Shop's token refresh failed (500): 500 Internal Server Error"},
      {Reply{.status = 500}, 0s, false, false, "Shop's token refresh failed (500): 500 Internal Server Error"},
      {Reply{.status = 429}, -5s, false, false, "Shop is busy. The next sync tries again."},
      // A provider that echoes the token back: the log line hides it.
      {Reply::json(503, R"({"error_description":"at-secret-1 and rt-secret-0 are fine"})"), 120s, false, true,
       "Shop's token refresh failed (503): [redacted] and [redacted] are fine"},
  };
  for (const auto& c : cases) {
    slog::Capture capture;
    Endpoint e;
    auto creds = e.credentials();
    ASSERT_TRUE(e.fresh(*creds));
    const Tokens held = creds->tokens();
    e.x.clock->advance(3600s - c.left);
    e.fail_with(c.failure);
    auto r = e.fresh(*creds, c.rejected ? std::optional<std::string>("at-secret-1") : std::nullopt);
    EXPECT_EQ(r.has_value(), c.forgiven) << c.message;
    EXPECT_EQ(creds->tokens(), held) << c.message;
    if (c.forgiven) {
      ASSERT_EQ(capture.count("token refresh failed; the current token is still valid"), 1u) << c.message;
      const auto warn = capture.records().back();
      EXPECT_EQ(warn.level, slog::Level::Warn);
      EXPECT_EQ(warn.target, "tarvo_ingest::oauth");
      EXPECT_NE(warn.line.find(c.message), std::string::npos) << warn.line;
    } else {
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(capture.count("token refresh failed; the current token is still valid"), 0u);
    }
    expect_no_secrets(capture);
  }
}

TEST(OauthFresh, AForgivenFailureHoldsTheNextAttemptBack) {
  Endpoint e;
  auto c = e.credentials();
  ASSERT_TRUE(e.fresh(*c));
  e.x.clock->advance(3600s - 120s);
  e.fail_with(Reply{.status = 503});
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(e.x.provider.call_count(), 2u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(e.x.provider.call_count(), 2u);
  e.x.clock->advance(oauth::kRetryPause);
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(e.x.provider.call_count(), 3u);
  // Once the held token has expired the pause no longer shields it.
  e.x.clock->advance(90s);
  auto expired = e.fresh(*c);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().status, 503);
  EXPECT_EQ(e.x.provider.call_count(), 4u);
  // The next attempt waits out the pause after that third failure.
  e.fail_with(std::nullopt);
  e.x.clock->advance(4 * oauth::kRetryPause);
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(c->access_token(), "at-secret-2");
}

TEST(OauthFresh, TwentyCallsShareOneFailedRenewalAndTheNextWaitsAGrowingPause) {
  Endpoint e;
  e.hold_until_started = 20;
  e.fail_with(Reply{.status = 503});
  auto c = e.credentials();
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(
        boost::asio::co_spawn(rt::executor(e.x.runtime), counted_fresh(&e, c.get()), boost::asio::use_future));
  }
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Shop's token refresh failed (503): 503 Service Unavailable");
  }
  EXPECT_EQ(e.x.provider.call_count(), 1u);

  // Each failure in a row doubles the pause in which no call asks again;
  // the last failure answers meanwhile.
  struct Step {
    std::chrono::seconds advance;
    std::size_t calls;
  } steps[] = {
      {0s, 1},   {29s, 1}, {1s, 2},  // 30 s after the first failure
      {59s, 2},  {1s, 3},            // 60 s after the second
      {119s, 3}, {1s, 4},            // 120 s after the third
  };
  for (const auto& s : steps) {
    e.x.clock->advance(s.advance);
    auto r = e.fresh(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(e.x.provider.call_count(), s.calls) << s.advance.count();
  }
  // A rejected token waits out the pause too.
  ASSERT_FALSE(e.fresh(*c, "at-old"));
  EXPECT_EQ(e.x.provider.call_count(), 4u);

  // A success forgets the failures: the next pause is the first one again.
  e.fail_with(std::nullopt);
  e.x.clock->advance(240s);
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(e.x.provider.call_count(), 5u);
  e.fail_with(Reply{.status = 503});
  e.x.clock->advance(3600s);
  ASSERT_FALSE(e.fresh(*c));
  EXPECT_EQ(e.x.provider.call_count(), 6u);
  e.x.clock->advance(oauth::kRetryPause - 1s);
  ASSERT_FALSE(e.fresh(*c));
  EXPECT_EQ(e.x.provider.call_count(), 6u);
  e.x.clock->advance(1s);
  ASSERT_FALSE(e.fresh(*c));
  EXPECT_EQ(e.x.provider.call_count(), 7u);
}

TEST(OauthFresh, APauseNeverGrowsPastTheLongest) {
  Endpoint e;
  e.fail_with(Reply{.status = 500});
  auto c = e.credentials();
  for (std::size_t i = 1; i <= 8; ++i) {
    ASSERT_FALSE(e.fresh(*c));
    ASSERT_EQ(e.x.provider.call_count(), i);
    e.x.clock->advance(oauth::kLongestRetryPause);
  }
}

TEST(OauthFresh, ARefusedSignInStopsAsking) {
  struct Case {
    Reply refusal;
    std::chrono::seconds left;  // of the held token when the renewal is refused
    bool rejected;
    const char* message;
  } cases[] = {
      {Reply::json(400, R"({"error":"invalid_grant"})"), -1s, false, "Shop refused the refresh token: invalid_grant"},
      {Reply::json(400, R"({"error":"invalid_grant"})"), 120s, false, "Shop refused the refresh token: invalid_grant"},
      {Reply{.status = 401}, 120s, true, "Shop refused the refresh token: 401 Unauthorized"},
      {Reply{.status = 403}, -1s, false, "Shop refused the refresh token: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    Endpoint e;
    auto creds = e.credentials();
    ASSERT_TRUE(e.fresh(*creds));
    e.x.clock->advance(3600s - c.left);
    e.fail_with(c.refusal);
    auto rejected = c.rejected ? std::optional<std::string>("at-secret-1") : std::nullopt;
    auto first = e.fresh(*creds, rejected);
    ASSERT_FALSE(first) << c.message;
    EXPECT_EQ(first.error().message, c.message);
    EXPECT_EQ(e.x.provider.call_count(), 2u) << c.message;
    // Neither time nor a provider that would answer again makes it ask.
    e.fail_with(std::nullopt);
    e.x.clock->advance(std::chrono::hours(24));
    for (auto again : {std::optional<std::string>(), std::optional<std::string>("at-secret-1")}) {
      auto later = e.fresh(*creds, again);
      ASSERT_FALSE(later) << c.message;
      EXPECT_EQ(later.error().message, c.message);
      EXPECT_EQ(later.error().kind, ErrorKind::Auth);
    }
    EXPECT_EQ(e.x.provider.call_count(), 2u) << c.message;
  }
}

TEST(OauthFresh, TheWarnLineHidesSecretsInEveryForm) {
  slog::Capture capture;
  Endpoint e;
  auto c = e.credentials(nullptr, "rt-secret/0+a");
  c->source_secrets = {"src-pass/word"};
  ASSERT_TRUE(e.fresh(*c));
  e.x.clock->advance(3600s - 120s);
  // A provider that echoes what it was sent, URL-encoded.
  e.fail_with(Reply::json(
      503, R"({"error_description":"refresh_token=rt-secret%2F0%2Ba&password=src-pass%2Fword&token=at-secret-1"})"));
  ASSERT_TRUE(e.fresh(*c));
  ASSERT_EQ(capture.count("token refresh failed; the current token is still valid"), 1u);
  const std::string line = capture.records().back().line;
  EXPECT_NE(line.find("refresh_token=[redacted]&password=[redacted]&token=[redacted]"), std::string::npos) << line;
  EXPECT_EQ(line.find("src-pass"), std::string::npos) << line;
  expect_no_secrets(capture);
}

// A renewal that went with the refresh token another job stored, and that
// the provider refused quoting it: that token is neither the held one nor
// one of the source's secrets, which the run hides, so the frame hides it.
TEST(OauthFresh, ARefusalQuotingTheStoredRefreshTokenShowsNoneOfIt) {
  slog::Capture capture;
  Endpoint e;
  auto store = std::make_shared<MemoryTokenStore>("quoted-1");
  store->put(Tokens{"at-old", "rt-stored-9", std::nullopt, e.x.now() + 10s});
  for (const int status : {400, 503}) {
    auto c = e.credentials(store, "rt-secret-0");
    e.fail_with(Reply::json(status, R"({"error_description":"refresh token rt-stored-9 was revoked"})"));
    auto got = e.fresh(*c);
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().message.find("rt-stored"), std::string::npos) << got.error().message;
    EXPECT_NE(got.error().message.find("refresh token [redacted] was revoked"), std::string::npos)
        << got.error().message;
  }
  for (const auto& r : capture.records()) EXPECT_EQ(r.line.find("rt-stored"), std::string::npos) << r.line;
}

TEST(OauthFresh, SavesThroughTheStoreBeforeInstalling) {
  Endpoint e;
  auto store = std::make_shared<MemoryTokenStore>("save-1");
  auto c = e.credentials(store);
  ASSERT_TRUE(e.fresh(*c));
  ASSERT_EQ(store->saved().size(), 1u);
  EXPECT_EQ(store->saved()[0], c->tokens());

  // A failed save: the new set is dropped and the store's error decides.
  store->fail_saves("The Keychain did not answer.");
  e.x.clock->advance(3600s - 120s);
  slog::Capture capture;
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(c->access_token(), "at-secret-1");
  EXPECT_NE(capture.records().back().line.find("The Keychain did not answer."), std::string::npos);
  e.x.clock->advance(3600s);
  auto failed = e.fresh(*c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The Keychain did not answer.");
  EXPECT_EQ(c->access_token(), "at-secret-1");

  // Without a store, renewed sets are installed and never saved.
  auto unsaved = e.credentials();
  ASSERT_TRUE(e.fresh(*unsaved));
  EXPECT_EQ(unsaved->access_token(), "at-secret-4");
  EXPECT_EQ(store->saved().size(), 1u);
}

TEST(OauthFresh, CredentialsOfOneSourceTakeEachOthersRenewals) {
  slog::Capture capture;
  Endpoint e;
  e.rotate = true;
  auto stored = std::make_shared<MemoryTokenStore>("rotating-1");
  auto sync = e.credentials(stored);
  // The connection check's own store object of the same record.
  auto check = e.credentials(stored->view());
  ASSERT_TRUE(e.fresh(*sync));
  EXPECT_EQ(sync->tokens().refresh_token, "rt-secret-1");
  // The connection check started from the old refresh token: it takes the
  // stored set instead of sending a refresh token the provider rotated away.
  ASSERT_TRUE(e.fresh(*check));
  EXPECT_EQ(e.count(), 1);
  EXPECT_EQ(check->tokens(), sync->tokens());

  // Both due at once: one renewal, and both end signed in.
  e.x.clock->advance(3600s);
  e.hold_until_started = e.started + 2;
  auto a = boost::asio::co_spawn(rt::executor(e.x.runtime), counted_fresh(&e, sync.get()), boost::asio::use_future);
  auto b = boost::asio::co_spawn(rt::executor(e.x.runtime), counted_fresh(&e, check.get()), boost::asio::use_future);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(e.count(), 2);
  EXPECT_EQ(sync->access_token(), "at-secret-2");
  EXPECT_EQ(check->access_token(), "at-secret-2");
  EXPECT_EQ(stored->saved().back().refresh_token, "rt-secret-2");
  expect_no_secrets(capture);
}

// Two reads of one pending sign-in each hold the sign-in's set in a store of
// their own, apart from the other's: the second never sends the refresh
// token the first one's renewal spent, which a rotating provider refuses
// (and may take for a stolen one), but takes the set that renewal got.
TEST(OauthFresh, StoresOfOneRecordHeldApartStillTakeEachOthersRenewals) {
  slog::Capture capture;
  Endpoint e;
  e.rotate = true;
  auto first = e.credentials(std::make_shared<MemoryTokenStore>("sign-in-1"));
  auto second = e.credentials(std::make_shared<MemoryTokenStore>("sign-in-1"));
  ASSERT_TRUE(e.fresh(*first));
  EXPECT_EQ(first->tokens().refresh_token, "rt-secret-1");
  // A check of new settings for the record (another client) renews by its
  // own: the other client's set proves nothing of them.
  auto other_client = Credentials::refresh_token("Shop", e.x.client, e.x.url("/token"), "cid-new", std::nullopt,
                                                 "rt-secret-0", oauth::ClientAuth::Body, oauth::TokenField::AccessToken,
                                                 std::nullopt, std::make_shared<MemoryTokenStore>("sign-in-1"));
  auto own = e.fresh(*other_client);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message, "Shop refused the refresh token: invalid_grant");
  auto taken = e.fresh(*second);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(e.count(), 1);
  EXPECT_EQ(second->tokens(), first->tokens());

  // Refused with the token both hold: one renewal, with the newest refresh
  // token, serves both.
  const std::string refused = first->access_token();
  ASSERT_TRUE(e.fresh(*first, refused));
  ASSERT_TRUE(e.fresh(*second, refused));
  EXPECT_EQ(e.count(), 2);
  EXPECT_EQ(second->access_token(), "at-secret-2");
  EXPECT_EQ(second->tokens().refresh_token, "rt-secret-2");

  // The other's set refused in turn: this one renews from its refresh token.
  ASSERT_TRUE(e.fresh(*second, "at-secret-2"));
  EXPECT_EQ(e.count(), 3);
  EXPECT_EQ(second->tokens().refresh_token, "rt-secret-3");
  expect_no_secrets(capture);
}

// Credentials of one record held apart take another's renewal only when
// they renew the same way: any setting of the renewal's request or of the
// reading of its answer set otherwise (a check of new settings) renews by
// its own, so the other's set never passes for proof of those settings.
TEST(OauthFresh, OnlyCredentialsThatRenewAlikeTakeEachOthersRenewals) {
  struct Settings {
    std::string token_path = "/token";
    std::string client_id = "cid";
    std::optional<std::string> client_secret = "csec";
    oauth::ClientAuth client_auth = oauth::ClientAuth::Body;
    oauth::TokenField token_field = oauth::TokenField::AccessToken;
    std::optional<std::string> scope;
  };
  struct Case {
    const char* name;
    Settings settings;
    bool takes;
  } cases[] = {
      {"alike", {}, true},
      {"another token address", {.token_path = "/oauth/token"}, false},
      {"another client", {.client_id = "cid-new"}, false},
      {"another client secret", {.client_secret = "csec-new"}, false},
      {"the client in a Basic header", {.client_auth = oauth::ClientAuth::Basic}, false},
      {"the ID token as the access token", {.token_field = oauth::TokenField::IdToken}, false},
      {"a scope", {.scope = "read"}, false},
  };
  Endpoint e;
  e.rotate = true;
  auto made = [&e](const Settings& s) {
    return Credentials::refresh_token("Shop", e.x.client, e.x.url(s.token_path), s.client_id, s.client_secret,
                                      "rt-secret-0", s.client_auth, s.token_field, s.scope,
                                      std::make_shared<MemoryTokenStore>("sign-in-2"));
  };
  auto first = made(Settings{});
  ASSERT_TRUE(e.fresh(*first));
  ASSERT_EQ(first->tokens().refresh_token, "rt-secret-1");
  for (const auto& c : cases) {
    auto other = made(c.settings);
    auto got = e.fresh(*other);
    EXPECT_EQ(e.count(), 1) << c.name;
    if (c.takes) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(other->tokens(), first->tokens()) << c.name;
    } else {
      // Its own renewal sends the refresh token the first one spent.
      EXPECT_FALSE(got) << c.name;
      if (!got) EXPECT_EQ(got.error().message, "Shop refused the refresh token: invalid_grant") << c.name;
      EXPECT_EQ(other->access_token(), "") << c.name;
    }
  }
}

TEST(OauthFresh, ADueStoredSetIsRenewedWithItsNewerRefreshToken) {
  Endpoint e;
  e.rotate = true;
  e.latest = "rt-secret-9";
  auto store = std::make_shared<MemoryTokenStore>("due-1");
  store->put(Tokens{"at-old", "rt-secret-9", std::nullopt, e.x.now() + 10s});
  auto c = e.credentials(store, "rt-secret-0");
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(c->tokens().refresh_token, "rt-secret-1");
  EXPECT_EQ(e.count(), 1);
}

// The source is signed in again while a run's renewal is on its way: the new
// sign-in's set stays stored, and the renewal's serves the run alone.
TEST(OauthFresh, ASetStoredWhileTheRenewalRanIsNotOverwritten) {
  Endpoint e;
  auto store = std::make_shared<MemoryTokenStore>("again-1");
  const Tokens old_set{"at-old", "rt-secret-0", std::nullopt, e.x.now() + 10s};
  const Tokens signed_in_again{"at-new-sign-in", "rt-new-sign-in", std::nullopt, e.x.now() + 1h};
  store->put(old_set);
  e.x.provider.script([&](const Call& c) {
    store->put(signed_in_again);
    return e.answer(c);
  });
  auto c = e.credentials(store, "rt-secret-0");
  ASSERT_TRUE(e.fresh(*c));
  EXPECT_EQ(c->tokens().access_token, "at-secret-1");
  EXPECT_TRUE(store->saved().empty());
  auto kept = store->load();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, signed_in_again);
}

TEST(OauthFresh, AnAnswerWithoutRefreshTokenKeepsTheStoredOne) {
  Endpoint e;  // not rotating: answers carry no refresh token
  auto store = std::make_shared<MemoryTokenStore>("keep-1");
  auto c = e.credentials(store, "rt-secret-0");
  ASSERT_TRUE(e.fresh(*c));
  ASSERT_EQ(store->saved().size(), 1u);
  EXPECT_EQ(store->saved()[0].refresh_token, "rt-secret-0");
}

// A clock that aborts the task running on `strand` the first time it is read
// there once armed: the moment the provider's answer has been read and the
// renewal takes the time of the new expiry.
class AbortingClock final : public limits::Clock {
 public:
  AbortingClock(std::shared_ptr<test_support::TestClock> inner,
                boost::asio::strand<boost::asio::any_io_executor> strand)
      : inner_(std::move(inner)), strand_(std::move(strand)) {}
  std::int64_t now_ms() const override {
    if (armed && strand_.running_in_this_thread() && !fired.exchange(true)) {
      abort.emit(boost::asio::cancellation_type::terminal);
    }
    return inner_->now_ms();
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override { return inner_->sleep(duration); }

  std::atomic<bool> armed{false};
  mutable std::atomic<bool> fired{false};
  mutable boost::asio::cancellation_signal abort;

 private:
  std::shared_ptr<test_support::TestClock> inner_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

// The job is aborted right after the provider rotated the refresh token: the
// old one is spent, so the new one is saved all the same, or the source
// could never renew again.
TEST(OauthFresh, AnAbortRightAfterARotationStillSavesTheNewRefreshToken) {
  enum class Kind { RefreshToken, TokenLogin };
  for (Kind kind : {Kind::RefreshToken, Kind::TokenLogin}) {
    SCOPED_TRACE(kind == Kind::RefreshToken ? "refresh_token" : "token_login");
    Endpoint e;
    e.rotate = true;
    auto strand = boost::asio::make_strand(rt::executor(e.x.runtime));
    auto clock = std::make_shared<AbortingClock>(e.x.clock, strand);
    e.x.provider.script([&](const Call& c) {
      clock->armed = true;
      return e.answer(c);
    });
    oauth::ExchangeClient client = e.x.client;
    client.clock = clock;
    auto store = std::make_shared<MemoryTokenStore>("aborted-1");
    std::shared_ptr<Credentials> c;
    if (kind == Kind::RefreshToken) {
      c = Credentials::refresh_token("Shop", client, e.x.url("/token"), "cid", std::nullopt, "rt-secret-0",
                                     oauth::ClientAuth::Body, oauth::TokenField::AccessToken, std::nullopt, store);
    } else {
      c = Credentials::token_login("Shop", client, e.x.url("/login"), oauth::LoginBodyFormat::Form, {}, "access_token",
                                   "refresh_token", "expires_in", e.x.url("/token"),
                                   {{"refresh_token", "{{ refresh_token }}"}}, "rt-secret-0", store);
    }
    auto call =
        boost::asio::co_spawn(strand, c->fresh(std::nullopt),
                              boost::asio::bind_cancellation_slot(clock->abort.slot(), boost::asio::use_future));
    try {
      call.get();
    } catch (const boost::system::system_error&) {
      // Aborted at a later wait: what the renewal kept is what counts.
    }
    EXPECT_TRUE(clock->fired);
    EXPECT_EQ(e.count(), 1);
    ASSERT_EQ(store->saved().size(), 1u);
    EXPECT_EQ(store->saved()[0].refresh_token, "rt-secret-1");
    EXPECT_EQ(store->saved()[0].access_token, "at-secret-1");
  }
}

}  // namespace
