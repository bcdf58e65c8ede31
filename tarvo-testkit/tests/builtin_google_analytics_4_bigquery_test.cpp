// Google Analytics 4's BigQuery export as the kit's BigQuery serves it: the
// service account signs in with its key, each day is one query job over the
// export's day tables with the day as a named query parameter, its results
// are read page by page once the job is done, and the rows are the
// connector's SELECT computed over export rows.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"

namespace {

nlohmann::ordered_json settings(int days) {
  return {
      {"project_id", "kit-analytics"}, {"dataset_id", "analytics_412345678"}, {"start_date", builtin::days_ago(days)}};
}

TEST(BuiltinGa4BigQuery, EachDayIsOneQueryJobReadPageByPage) {
  auto result = support::run_test(builtin::test("google_analytics_4_bigquery", settings(6)));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("google_analytics_4_bigquery", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  const auto& run = result->runs[0];
  EXPECT_EQ(run.rows_by_stream.at("ga4_events"), 7u);
  EXPECT_EQ(run.rows_by_stream.at("ga4_users"), 2u);
  std::size_t queries = 0, pages = 0, polls = 0;
  std::set<std::int64_t> days;
  for (const auto& call : run.calls) {
    if (call.endpoint == std::optional<std::string>("query")) {
      ++queries;
      // The day travels as a parameter: each job names exactly one.
      ASSERT_TRUE(call.range) << call.path;
      EXPECT_EQ(call.range->start, call.range->end);
      days.insert(*call.range->start);
      // The kit's jobs say once that they still run.
      EXPECT_TRUE(call.served.empty());
    }
    if (call.endpoint == std::optional<std::string>("results")) {
      call.page_in ? ++pages : ++polls;
    }
  }
  // Seven days (six back and today) for each of the two streams.
  EXPECT_EQ(queries, 14u);
  EXPECT_EQ(days.size(), 7u);
  EXPECT_EQ(polls, 14u);
  // The day with three events fills one page of three; none needs more.
  EXPECT_EQ(pages, 0u);
  // The key the job was given is in no call of the log, whole or in part.
  const std::string logged = tarvo_testkit::calls::to_json(result->calls).dump();
  EXPECT_EQ(logged.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(logged.find("private_key"), std::string::npos);
}

TEST(BuiltinGa4BigQuery, ADayWithMoreRowsThanAPageIsReadByItsPageToken) {
  auto test = builtin::test("google_analytics_4_bigquery", settings(2));
  test.scenarios = {"busy_day"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("google_analytics_4_bigquery", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  std::vector<std::string> tokens;
  for (const auto& call : result->runs[0].calls) {
    if (call.endpoint == std::optional<std::string>("results") && call.page_in) tokens.push_back(*call.page_in);
  }
  EXPECT_EQ(tokens.size(), 1u);
  // ev_6, ev_7 and the four of the busy day.
  EXPECT_EQ(result->runs[0].rows_by_stream.at("ga4_events"), 6u);
}

// Two events the export holds without an upload bundle (their NULLABLE
// event_bundle_sequence_id NULL) are two rows, each with its own key: the
// key is made of what the event has.
TEST(BuiltinGa4BigQuery, EventsWithoutABundleKeepTheirOwnKeys) {
  auto test = builtin::test("google_analytics_4_bigquery", settings(2));
  test.scenarios = {"unbundled"};
  test.kept_tables = {"ga4_events"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("google_analytics_4_bigquery", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  const auto& run = result->runs[0];
  // ev_6 and ev_7 of the day before, and the two without a bundle.
  EXPECT_EQ(run.rows_by_stream.at("ga4_events"), 4u);
  std::set<std::string> keys, names;
  for (const auto& row : run.kept_rows.at("ga4_events")) {
    ASSERT_TRUE(row["event_id"].is_string()) << row.dump();
    keys.insert(row["event_id"].get<std::string>());
    names.insert(row["event_name"].get<std::string>());
  }
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_TRUE(names.contains("purchase_refund") && names.contains("offline_sale"));
}

}  // namespace
