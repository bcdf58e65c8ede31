// builtin_scenarios.hpp: a built-in connector's test through the kit's
// scenarios every sign-in provider plays, with what each must come to.
//
//   builtin::expect_busy_waited_out(google_ads(), "ads", 4, std::chrono::seconds(12));
//   builtin::expect_revoked(google_ads(), "Google Ads refused the sign-in (…). Reconnect Google Ads.");
//   builtin::expect_expired_renewed(google_ads(), "ads", 4);
//   auto run = builtin::expect_sync_failed_with(tiktok(id), "hiccup", "ads: TikTok failed …");   // or nothing
//   auto result = builtin::synced_twice("google_ads", google_ads());   // then ASSERT_TRUE(result)
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"

namespace builtin {

// "busy" (or the named scenario): the provider's throttling is waited out,
// at least `wait` on the test's clock, and the one sync ends well with
// `rows` rows of `stream`, after `refusals` refused calls when that is given.
inline void expect_busy_waited_out(tarvo_testkit::ConnectorTest test, const std::string& stream, std::uint64_t rows,
                                   std::chrono::seconds wait, const std::string& scenario = "busy",
                                   std::optional<std::size_t> refusals = std::nullopt) {
  test.scenarios = {scenario};
  auto clock = std::static_pointer_cast<support::SkippingClock>(test.clock);
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  EXPECT_EQ(result->runs[0].rows_by_stream.at(stream), rows);
  EXPECT_TRUE(clock->waited_out(wait)) << clock->total_slept().count();
  if (refusals) {
    auto refused = std::count_if(result->runs[0].calls.begin(), result->runs[0].calls.end(),
                                 [](const auto& call) { return call.status >= 400; });
    EXPECT_EQ(static_cast<std::size_t>(refused), *refusals);
  }
}

// "revoked": the check and the sync end with the connector's sentence.
inline void expect_revoked(tarvo_testkit::ConnectorTest test, const std::string& sentence) {
  test.scenarios = {"revoked"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  expect_refused_with(*result, sentence);
}

// `scenario` on: the one sync ends with `error` (its streams and the
// connector's sentence), every rule of the kit used; gives that sync, or
// nothing when the test could not run it (which fails the test).
inline std::optional<tarvo_testkit::SyncReport> expect_sync_failed_with(tarvo_testkit::ConnectorTest test,
                                                                        const std::string& scenario,
                                                                        const std::string& error) {
  test.scenarios = {scenario};
  auto result = support::run_test(std::move(test));
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  if (!result) return std::nullopt;
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
  EXPECT_EQ(result->runs.size(), 1u);
  if (result->runs.size() != 1) return std::nullopt;
  EXPECT_EQ(result->runs[0].error, error);
  return std::move(result->runs[0]);
}

// "expired": the access token is renewed through the sign-in service once,
// the new set saved, and the refused call made again, so that the one sync
// ends well with `rows` rows of `stream` and every rule of the kit was used.
inline void expect_expired_renewed(tarvo_testkit::ConnectorTest test, const std::string& stream, std::uint64_t rows) {
  test.scenarios = {"expired"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  EXPECT_EQ(result->runs[0].rows_by_stream.at(stream), rows);
  EXPECT_EQ(result->saved_tokens.size(), 1u);
}

// "changed_day", after a first sync: the kit restates a settled day and adds
// a new one, and the test syncs again (or the scenario `again_after` between
// the two syncs). Both syncs are clean; nothing when the test could not run
// or did not sync twice (which fails the test).
inline std::optional<tarvo_testkit::ConnectorTestResult> synced_twice(const std::string& name,
                                                                      tarvo_testkit::ConnectorTest test,
                                                                      const std::string& again_after = "changed_day") {
  test.again_after = again_after;
  auto result = support::run_test(std::move(test));
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  if (!result) return std::nullopt;
  expect_clean(name, *result);
  EXPECT_EQ(result->runs.size(), 2u);
  if (result->runs.size() != 2) return std::nullopt;
  return std::move(*result);
}

}  // namespace builtin
