// Axon's Reporting API answers only for days of its request window, the
// last 45 as AppLovin's reporting references give it: a start date
// further back is moved up to the first of them, and a day read again lands
// as one row.
// Its second sync is a row of builtin_ads_accounts_test.cpp.
#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

TEST(BuiltinAxonAds, AStartBeyondTheRequestWindowIsMovedUpToIt) {
  auto test = builtin::test("axon_ads", {{"start_date", builtin::days_ago(120)}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("axon_ads", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"ads", 4}}));
  // Every column is read from the report's texts.
  EXPECT_TRUE(result->runs[0].empty_columns.empty()) << testing::PrintToString(result->runs[0].empty_columns);
  auto reports = builtin::sent(result->runs[0].calls, "report");
  ASSERT_FALSE(reports.empty());
  // The 45 days are today and the 44 before it.
  EXPECT_EQ(builtin::param(reports.front(), "start"), builtin::days_ago(44));
  for (const auto& r : reports) EXPECT_GE(builtin::param(r, "start").value_or(""), builtin::days_ago(44));
  // The sync says why it starts later than asked.
  ASSERT_TRUE(result->events);
  EXPECT_NE(
      result->events->dump().find("Axon Ads keeps the last 45 days, so this sync reads from " + builtin::days_ago(44)),
      std::string::npos)
      << result->events->dump();
}

}  // namespace
