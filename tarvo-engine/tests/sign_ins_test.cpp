// The engine's browser sign-ins between their finish and the addition that
// uses them: what each read answers, and when an attempt is gone.
#include "engine/sign_in/sign_ins.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using tarvo_engine::sign_in::SignedIn;
using tarvo_engine::sign_in::SignInError;
using tarvo_engine::sign_in::SignInRole;
using tarvo_engine::sign_in::SignIns;

struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1h};
  SignIns::Clock clock() {
    return [this] { return now; };
  }
};

SignedIn finished() {
  SignedIn s;
  s.tokens = {.access_token = "at", .refresh_token = "rt"};
  s.values = std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json{{"account_id", "42"}});
  s.access = {"reports"};
  return s;
}

TEST(SignInAttempts, EachReadAnswersByTheAttemptsConnectorRoleAndState) {
  ManualClock time;
  SignIns sign_ins(time.clock());
  const auto done = sign_ins.record(SignInRole::Source, "ads_hub", finished());
  const auto open = sign_ins.record(SignInRole::Source, "ads_hub", std::nullopt);
  const auto other = sign_ins.record(SignInRole::Destination, "ads_hub", finished());
  struct Case {
    std::string id;
    SignInRole role;
    std::string connector;
    int status;
    std::string error;  // empty: the finished sign-in
  } cases[] = {
      {done, SignInRole::Source, "ads_hub", 0, ""},
      {"nope", SignInRole::Source, "ads_hub", 404, "This sign-in has expired or is unknown. Sign in again."},
      {done, SignInRole::Source, "shop", 409, "This sign-in is for a ads_hub source."},
      {other, SignInRole::Source, "ads_hub", 409, "This sign-in is for a ads_hub destination."},
      {open, SignInRole::Source, "ads_hub", 409, "This sign-in has not finished."},
      // Another connector is told before whether it finished.
      {open, SignInRole::Source, "shop", 409, "This sign-in is for a ads_hub source."},
  };
  for (const auto& c : cases) {
    auto got = sign_ins.signed_in(c.id, c.role, c.connector);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->tokens.access_token, "at");
      EXPECT_EQ((*got->values)["account_id"], "42");
      EXPECT_EQ(got->access, std::vector<std::string>{"reports"});
      continue;
    }
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().status(), c.status) << c.id;
    EXPECT_EQ(got.error().message(), c.error) << c.id;
  }
  // The reads leave every attempt as it was.
  EXPECT_TRUE(sign_ins.signed_in(done, SignInRole::Source, "ads_hub"));
}

TEST(SignInAttempts, ChoicesAreKeptPerAttemptAndAUsedAttemptIsGone) {
  SignIns sign_ins;
  tarvo_engine::sign_in::Choices choices;
  choices["account_id"] = {{.value = "42", .label = "Main"}};
  const auto id = sign_ins.record(SignInRole::Source, "ads_hub", finished(), choices);
  ASSERT_EQ(sign_ins.choices(id).at("account_id").at(0).value, "42");
  EXPECT_TRUE(sign_ins.choices("nope").empty()) << "an unknown attempt has no choices, and no error";
  sign_ins.used(id);
  sign_ins.used(id);  // a second time does nothing
  EXPECT_TRUE(sign_ins.choices(id).empty());
  auto gone = sign_ins.signed_in(id, SignInRole::Source, "ads_hub");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, SignInError::Kind::Unknown);
}

TEST(SignInAttempts, AnAttemptIsDroppedAt900Seconds) {
  ManualClock time;
  SignIns sign_ins(time.clock());
  const auto id = sign_ins.record(SignInRole::Source, "ads_hub", finished());
  time.now += 899'900ms;
  EXPECT_TRUE(sign_ins.signed_in(id, SignInRole::Source, "ads_hub")) << "899.9 s after its start it is there";
  time.now += 100ms;
  auto gone = sign_ins.signed_in(id, SignInRole::Source, "ads_hub");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, SignInError::Kind::Unknown);
  // A newer attempt outlives the older one.
  const auto newer = sign_ins.record(SignInRole::Source, "ads_hub", finished());
  time.now += 899s;
  EXPECT_TRUE(sign_ins.signed_in(newer, SignInRole::Source, "ads_hub"));
}

TEST(SignInAttempts, AStartedAttemptIsFinishedAndKeepsChoicesAndRenewedTokens) {
  SignIns sign_ins;
  auto started = sign_ins.start(SignInRole::Source, "ads_hub", "hub", {"reports"});
  ASSERT_TRUE(started);
  const auto& attempt = started->attempt;
  EXPECT_EQ(attempt.service, "hub");
  EXPECT_TRUE(attempt.state.starts_with("tl1."));
  EXPECT_EQ(attempt.verifier.size(), 43u);
  EXPECT_EQ(attempt.access, std::vector<std::string>{"reports"});
  auto copy = sign_ins.attempt(started->id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->connector, "ads_hub");
  EXPECT_EQ(copy->attempt.state, attempt.state) << "the registry holds the attempt it answered";

  // Choices kept before the finish drop the tokens given with them.
  tarvo_ingest::oauth::Tokens renewed{.access_token = "at2", .refresh_token = "rt2"};
  ASSERT_TRUE(sign_ins.keep_choices(started->id, "account_id", {{.value = "1", .label = "One"}}, renewed));
  ASSERT_TRUE(sign_ins.finish(started->id, finished()));
  EXPECT_EQ(sign_ins.signed_in(started->id, SignInRole::Source, "ads_hub")->tokens.access_token, "at");
  // After it, they replace the sign-in's; a second list of a field replaces the first.
  ASSERT_TRUE(sign_ins.keep_choices(started->id, "account_id", {{.value = "2", .label = "Two"}}, renewed));
  ASSERT_TRUE(sign_ins.keep_choices(started->id, "region", {}, std::nullopt));
  auto done = sign_ins.signed_in(started->id, SignInRole::Source, "ads_hub");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->tokens.access_token, "at2");
  EXPECT_EQ((*done->values)["account_id"], "42") << "values and access stay";
  auto kept = sign_ins.choices(started->id);
  ASSERT_EQ(kept.at("account_id").size(), 1u);
  EXPECT_EQ(kept.at("account_id")[0].value, "2");
  EXPECT_TRUE(kept.contains("region"));

  sign_ins.used(started->id);
  EXPECT_EQ(sign_ins.attempt(started->id).error().kind, SignInError::Kind::Unknown);
  EXPECT_EQ(sign_ins.finish(started->id, finished()).error().kind, SignInError::Kind::Unknown);
  EXPECT_EQ(sign_ins.keep_choices(started->id, "f", {}, std::nullopt).error().kind, SignInError::Kind::Unknown);
}

// A code is exchanged once: while it is, the same code is told the sign-in
// is being finished; once it finished the sign-in, it answers that sign-in;
// a failed exchange gives it back. Another code of the attempt goes ahead.
TEST(SignInAttempts, ACodeIsClaimedForOneExchange) {
  ManualClock time;
  SignIns sign_ins(time.clock());
  auto started = sign_ins.start(SignInRole::Source, "ads_hub", "hub", {});
  ASSERT_TRUE(started);
  const auto& id = started->id;
  auto claim = [&](const std::string& code) { return sign_ins.claim(id, code); };
  ASSERT_TRUE(claim("c1"));
  EXPECT_FALSE(*claim("c2")) << "another code is exchanged too";
  auto busy = claim("c1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().status(), 409);
  EXPECT_EQ(busy.error().message(), "This sign-in is being finished.");
  sign_ins.release(id, "c2");
  EXPECT_FALSE(*claim("c2")) << "a code given back may be claimed again";
  sign_ins.release(id, "c2");

  ASSERT_TRUE(sign_ins.finish(id, finished(), "c1"));
  auto again = claim("c1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again) << "the code that finished it answers the finished sign-in";
  EXPECT_EQ((*again)->tokens.access_token, "at");
  sign_ins.release(id, "c1");
  EXPECT_TRUE(*claim("c1")) << "giving back a finished code changes nothing";
  EXPECT_FALSE(*claim("c3")) << "a new return of the attempt is exchanged";

  sign_ins.used(id);
  EXPECT_EQ(claim("c1").error().kind, SignInError::Kind::Unknown);
}

TEST(SignInAttempts, StartsPastTheCapAreRefusedUntilOneExpires) {
  ManualClock time;
  SignIns sign_ins(time.clock());
  for (std::size_t i = 0; i < tarvo_engine::sign_in::kMaxAttempts; ++i) {
    ASSERT_TRUE(sign_ins.start(SignInRole::Source, "ads_hub", "hub", {})) << i;
    time.now += 1s;
  }
  auto over = sign_ins.start(SignInRole::Source, "ads_hub", "hub", {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status(), 429);
  EXPECT_EQ(over.error().message(), "Too many sign-ins are open. Finish one, or wait 15 minutes, then sign in again.");
  // The oldest expires 900 s after its start, which frees one place.
  time.now += 900s - std::chrono::seconds(tarvo_engine::sign_in::kMaxAttempts);
  EXPECT_TRUE(sign_ins.start(SignInRole::Source, "ads_hub", "hub", {}));
  EXPECT_FALSE(sign_ins.start(SignInRole::Source, "ads_hub", "hub", {}));
}

}  // namespace
