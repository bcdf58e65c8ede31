// OneSignal's device list stops at 80,000 subscriptions, so they are read
// from the app's CSV export: one export is started, its file is asked for
// until it is written, and every subscription in it lands.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"

namespace {

TEST(BuiltinOneSignal, SubscriptionsComeFromTheCsvExport) {
  auto test = builtin::test("onesignal", {{"app_id", "5eb5a37e-b458-11e3-ac11-000c2940e62c"}});
  test.secrets = {{"rest_api_key", "kit-onesignal-rest-key"}};
  test.streams = std::vector<std::string>{"profiles", "user_identities"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("onesignal", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"profiles", 3}, {"user_identities", 3}}));
  EXPECT_TRUE(result->runs[0].empty_columns.empty()) << testing::PrintToString(result->runs[0].empty_columns);
  std::vector<std::string> asked;
  for (const auto& call : result->runs[0].calls) {
    if (call.path.find("/user/identity") != std::string::npos) continue;
    asked.push_back(fmt::format("{} {} {}", call.method, call.path, call.status));
  }
  // The file is not written yet at the first download.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"POST /players/csv_export 200", "GET /csv_exports/1/users_export.csv.gz 404",
                                      "GET /csv_exports/1/users_export.csv.gz 200"}));
  auto started = builtin::sent(result->runs[0].calls, "players");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(builtin::param(started[0], "app_id"), "5eb5a37e-b458-11e3-ac11-000c2940e62c");
}

// A subscription deleted between the export and its identity's fetch is
// left out; the other identities land and the app is not called wrong.
TEST(BuiltinOneSignal, ASubscriptionGoneBeforeItsIdentityIsLeftOut) {
  auto test = builtin::test("onesignal", {{"app_id", "5eb5a37e-b458-11e3-ac11-000c2940e62c"}});
  test.secrets = {{"rest_api_key", "kit-onesignal-rest-key"}};
  test.streams = std::vector<std::string>{"profiles", "user_identities"};
  test.scenarios = {"gone"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("onesignal", *result);
  EXPECT_EQ(result->runs.at(0).rows_by_stream, (builtin::Rows{{"profiles", 3}, {"user_identities", 2}}));
  EXPECT_EQ(builtin::answered_with(result->runs[0], 404), 2u);  // the export's file not yet written, and the one
}

// OneSignal's view endpoints take one request a second per app ("Rate
// limits and error handling": View messages, View user), so the identities,
// read one subscription at a time, are asked for a second apart, where five
// a second were sent and OneSignal refused four of them.
TEST(BuiltinOneSignal, ViewsAreAskedAtOneASecond) {
  auto test = builtin::test("onesignal", {{"app_id", "5eb5a37e-b458-11e3-ac11-000c2940e62c"}});
  test.secrets = {{"rest_api_key", "kit-onesignal-rest-key"}};
  test.streams = std::vector<std::string>{"profiles", "user_identities", "notifications"};
  auto clock = std::static_pointer_cast<support::SkippingClock>(test.clock);
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("onesignal", *result);
  EXPECT_EQ(result->runs.at(0).rows_by_stream,
            (builtin::Rows{{"profiles", 3}, {"user_identities", 3}, {"notifications", 2}}));
  // The waits for a free second (the export's polls wait whole seconds
  // apart): three identities take two of them.
  std::chrono::milliseconds paced{0};
  for (auto slept : clock->slept()) {
    if (slept < std::chrono::seconds(1)) paced += slept;
  }
  EXPECT_GE(paced, std::chrono::milliseconds(1900)) << paced.count();
}

}  // namespace
