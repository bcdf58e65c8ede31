// PayPal's search is refreshed about three hours behind: a sync at 01:00
// UTC asks for today's window, which starts after the last refresh, and
// PayPal refuses it as having no data yet. That window reads as empty, the
// sync ends well, and the next sync reads its "+0000" cursor back.
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"

namespace {

using support::ClockFrom;

// A sync of the last 60 days at 01:00 UTC, when PayPal has not refreshed
// today's transactions yet.
auto at_one_in_the_morning() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const auto at = today + std::chrono::hours(1);
  auto test = builtin::test("paypal", {{"environment", "api-m.paypal.com"}, {"start_date", builtin::days_ago(60)}});
  test.now = at;
  test.clock = std::make_shared<ClockFrom>(at);
  return test;
}

TEST(BuiltinPayPal, ASyncAtOneInTheMorningReadsUpToTheLastRefreshAndTheNextResumes) {
  auto test = at_one_in_the_morning();
  test.again_after = "new_payment";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("paypal", *result);
  ASSERT_EQ(result->runs.size(), 2u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"transactions", 3}, {"transaction_items", 3}}));
  // The second sync read its stored "+0000" cursor back and found
  // yesterday's late payment (it has no items).
  EXPECT_EQ(result->runs[1].rows_by_stream, (builtin::Rows{{"transactions", 4}, {"transaction_items", 3}}));
  // Every column of both tables is filled.
  EXPECT_EQ(result->runs[0].empty_columns, (std::map<std::string, std::vector<std::string>>{}));

  // Today's window was asked and refused as not refreshed yet (yesterday
  // 21:59:59 at 01:00); no other call was refused.
  const std::string today_start = builtin::days_ago(0) + "T00:00:00Z";
  for (const auto& run : result->runs) {
    std::size_t refused = 0;
    for (const auto& call : run.calls) {
      if (call.endpoint != std::optional<std::string>("transactions") || call.status == 200) continue;
      ++refused;
      EXPECT_EQ(call.status, 400);
      EXPECT_EQ(builtin::param(call.params, "start_date"), today_start);
    }
    EXPECT_GE(refused, 1u);
  }
}

TEST(BuiltinPayPal, PaymentsInTheCursorsSecondAndInEveryDateFormLandOnce) {
  auto test = builtin::test("paypal", {{"environment", "api-m.paypal.com"}, {"start_date", builtin::days_ago(60)}});
  test.streams = std::vector<std::string>{"transactions"};
  test.again_after = "same_second";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("paypal", *result);
  ASSERT_EQ(result->runs.size(), 2u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"transactions", 3}}));
  // 9KT...5 shares the cursor's second; 9KT...6 and 9KT...7 come with Z and
  // +02:00; 9KT...3 is read again and stays one row.
  EXPECT_EQ(result->runs[1].rows_by_stream, (builtin::Rows{{"transactions", 6}}));
}

// The items come from inside the transactions' answers: a sync asks for
// each window once, not once more for the items.
TEST(BuiltinPayPal, EachWindowIsAskedForOnce) {
  auto test = builtin::test("paypal", {{"environment", "api-m.paypal.com"}, {"start_date", builtin::days_ago(60)}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("paypal", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"transactions", 3}, {"transaction_items", 3}}));
  std::map<std::string, int> asked;
  for (const auto& params : builtin::sent(result->runs[0].calls, "transactions")) {
    ++asked[builtin::param(params, "start_date").value_or("") + " page " +
            builtin::param(params, "page").value_or("1")];
  }
  ASSERT_FALSE(asked.empty());
  for (const auto& [page, times] : asked) EXPECT_EQ(times, 1) << page;
}

// The search holds the last three years ("Transaction Search", start_date):
// a start date before them is read from within them, where the first
// window was refused at every sync.
TEST(BuiltinPayPal, AStartDateBeforeTheThreeYearsTheSearchHoldsIsReadFromWithinThem) {
  auto test = builtin::test("paypal", {{"environment", "api-m.paypal.com"}, {"start_date", builtin::days_ago(2000)}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("paypal", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  std::string first = "9999";
  for (const auto& params : builtin::sent(result->runs[0].calls, "transactions")) {
    first = std::min(first, builtin::param(params, "start_date").value_or(""));
  }
  // Today is the last of the 1,093 days.
  EXPECT_EQ(first.substr(0, 10), builtin::days_ago(1092));
}

// A month of 12,000 payments is more than one search may match: PayPal
// refuses the window as RESULTSET_TOO_LARGE, and the window is asked again
// in halves until each fits, so every payment lands once, and the items
// come from the same answers. The other refusal of status 400, of today's
// window at 01:00 (not refreshed yet), still reads as nothing to read, not
// as a window to split.
TEST(BuiltinPayPal, AWindowOfMoreTransactionsThanOneSearchMatchesIsSplitUntilItFits) {
  auto test = at_one_in_the_morning();
  test.set = "busy_month";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("paypal", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"transactions", 12000}, {"transaction_items", 0}}));
  std::size_t too_large = 0;
  std::size_t today_asked = 0;
  for (const auto& call : result->runs[0].calls) {
    const std::string start = builtin::param(call.params, "start_date").value_or("");
    if (start.starts_with(builtin::days_ago(0))) {
      ++today_asked;
      EXPECT_EQ(call.status, 400) << start;
    } else if (call.status == 400) {
      // A refused window is refused at its first page: each half is asked
      // from its first page on.
      ++too_large;
      EXPECT_EQ(builtin::param(call.params, "page").value_or("1"), "1") << start;
    }
  }
  EXPECT_GE(too_large, 1u);
  EXPECT_EQ(today_asked, 1u);
  // The items are read from the transactions' answers, halves alike: no
  // page that PayPal answered is asked for twice. (A refused window is
  // refused to each stream once, and each halves it.)
  std::map<std::string, int> asked;
  for (const auto& call : result->runs[0].calls) {
    if (call.endpoint != std::optional<std::string>("transactions") || call.status != 200) continue;
    ++asked[builtin::param(call.params, "start_date").value_or("") + " to " +
            builtin::param(call.params, "end_date").value_or("") + " page " +
            builtin::param(call.params, "page").value_or("1")];
  }
  for (const auto& [page, times] : asked) EXPECT_EQ(times, 1) << page;
}

}  // namespace
