#include <gtest/gtest.h>

#include "query/kernels/funnel.hpp"

namespace tarvo_query {
namespace {

using kernels::FunnelEventRow;
using kernels::FunnelSettings;
using result::Value;

constexpr std::int64_t kDayUs = 86'400'000'000;

FunnelSettings two_steps(std::int64_t window) {
  return FunnelSettings{.dataset = "events",
                        .time_field = "t",
                        .time_field_known = true,
                        .time_is_timestamp = false,
                        .step_labels = {"Signup", "Purchase"},
                        .breakdown_field = "country",
                        .window = window};
}

// users of each step, in order.
std::vector<std::int64_t> users(const kernels::Table& t) {
  std::vector<std::int64_t> out;
  for (const auto& r : t.rows) out.push_back(std::get<std::int64_t>(r.find("users")->storage()));
  return out;
}

TEST(FunnelKernel, SevenEventsOfFourPeople) {
  // p1 signs up and buys exactly one day later; p2 buys a microsecond too late;
  // p3 only signs up; p4 only buys (no entry). Times are microseconds.
  std::vector<FunnelEventRow> ev = {
      {1, 0, 0, 1, 0},  {1, 0, kDayUs, 2, 0}, {2, 0, 5, 1, 0}, {2, 0, 5 + kDayUs + 1, 2, 0},
      {3, 0, 10, 1, 0}, {4, 0, 3, 2, 0},      {4, 0, 4, 2, 0},
  };
  auto s = two_steps(kDayUs);
  s.time_is_timestamp = true;
  auto t = kernels::evaluate_funnel_with_breakdowns(s, ev, {});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0], (result::Row{{"step", Value(std::uint64_t{1})},
                                     {"event", Value("Signup")},
                                     {"users", Value(std::uint64_t{3})},
                                     {"conversion_overall", Value(100.0)},
                                     {"conversion_from_previous", Value(100.0)},
                                     {"median_seconds_from_previous", Value(0.0)}}));
  EXPECT_EQ(t->rows[1], (result::Row{{"step", Value(std::uint64_t{2})},
                                     {"event", Value("Purchase")},
                                     {"users", Value(std::uint64_t{1})},
                                     {"conversion_overall", Value(33.33)},
                                     {"conversion_from_previous", Value(33.33)},
                                     {"median_seconds_from_previous", Value(86400.0)}}));
  std::vector<std::string> keys;
  for (const auto& c : t->columns) keys.push_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"step", "event", "users", "conversion_overall", "conversion_from_previous",
                                            "median_seconds_from_previous"}));
  EXPECT_EQ(t->columns[0].dimension_id, "step");
  EXPECT_EQ(t->columns[2].measure_id, "users");
}

TEST(FunnelKernel, MatchingCases) {
  struct Case {
    const char* name;
    std::vector<FunnelEventRow> events;
    bool allow_same_time, total_entries;
    std::vector<std::int64_t> users;
  } cases[] = {
      {"window edge inclusive", {{1, 0, 100, 1, 0}, {1, 0, 1100, 2, 0}}, false, false, {1, 1}},
      {"one past the window", {{1, 0, 100, 1, 0}, {1, 0, 1101, 2, 0}}, false, false, {1, 0}},
      {"same time refused", {{1, 0, 100, 1, 0}, {1, 0, 100, 2, 0}}, false, false, {1, 0}},
      {"same time allowed", {{1, 0, 100, 1, 0}, {1, 0, 100, 2, 0}}, true, false, {1, 1}},
      {"one event never two steps", {{1, 0, 100, 3, 0}}, true, false, {1, 0}},
      {"no entry bit", {{1, 0, 100, 2, 0}, {1, 0, 200, 2, 0}}, false, false, {0, 0}},
      {"first entry only", {{1, 0, 0, 1, 0}, {1, 0, 5000, 1, 0}, {1, 0, 5500, 2, 0}}, false, false, {1, 0}},
      {"total entries takes the best", {{1, 0, 0, 1, 0}, {1, 0, 5000, 1, 0}, {1, 0, 5500, 2, 0}}, false, true, {1, 1}},
      {"held constant splits units", {{1, 7, 0, 1, 0}, {1, 7, 10, 2, 0}, {1, 8, 20, 1, 0}}, false, false, {2, 1}},
      {"window from entry, not previous step",
       {{1, 0, 0, 1, 0}, {1, 0, 600, 2, 0}, {1, 0, 1200, 4, 0}},
       false,
       false,
       {1, 1, 0}},
  };
  for (auto& c : cases) {
    auto s = two_steps(1000);
    if (c.users.size() == 3) s.step_labels.push_back("Repeat");
    s.allow_same_time = c.allow_same_time;
    s.total_entries = c.total_entries;
    auto t = kernels::evaluate_funnel_with_breakdowns(s, c.events, {});
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(users(*t), c.users) << c.name;
  }
}

TEST(FunnelKernel, TiedAttemptsKeepTheEarlierGaps) {
  // Two entries both reach step 2, the first after 400 ms and the second after 100 ms.
  std::vector<FunnelEventRow> ev = {{1, 0, 0, 1, 0}, {1, 0, 300, 1, 0}, {1, 0, 400, 2, 0}};
  auto s = two_steps(1000);
  s.total_entries = true;
  auto t = kernels::evaluate_funnel_with_breakdowns(s, ev, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->rows[1].find("median_seconds_from_previous"), Value(0.4));
}

TEST(FunnelKernel, MediansOfEvenCounts) {
  std::vector<FunnelEventRow> ev = {{1, 0, 0, 1, 0}, {1, 0, 2000, 2, 0}, {2, 0, 0, 1, 0}, {2, 0, 3000, 2, 0}};
  auto t = kernels::evaluate_funnel_with_breakdowns(two_steps(10'000), ev, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->rows[0].find("median_seconds_from_previous"), Value(0.0));
  EXPECT_EQ(*t->rows[1].find("median_seconds_from_previous"), Value(2.5));
}

TEST(FunnelKernel, BreakdownByFirstEntryInByteOrder) {
  const std::vector<std::string> labels = {"a", "(none)", "A"};
  std::vector<FunnelEventRow> ev = {
      {1, 0, 0, 1, 1}, {1, 0, 10, 1, 3}, {1, 0, 20, 2, 3},  // first entry says "a"
      {2, 0, 0, 1, 2},                                      // NULL breakdown
      {3, 0, 0, 1, 3},                                      // "A"
      {4, 0, 0, 1, 9},                                      // past the list
  };
  auto t = kernels::evaluate_funnel_with_breakdowns(two_steps(1000), ev, labels);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->columns.size(), 7u);
  EXPECT_EQ(t->columns[0].key, "breakdown");
  EXPECT_EQ(t->columns[0].label, "country");
  std::vector<std::string> seen;
  for (const auto& r : t->rows)
    seen.push_back(*r.find("breakdown")->string() + ":" + result::compact_json(*r.find("users")));
  EXPECT_EQ(seen, (std::vector<std::string>{"(none):2", "(none):0", "A:1", "A:0", "a:1", "a:1"}));
}

TEST(FunnelKernel, EmptyInputAndRefusals) {
  std::vector<FunnelEventRow> none;
  auto t = kernels::evaluate_funnel_with_breakdowns(two_steps(1000), none, {});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(*t->rows[1].find("users"), Value(std::uint64_t{0}));
  EXPECT_TRUE(t->rows[0].find("conversion_overall")->is_null());
  EXPECT_TRUE(t->rows[0].find("conversion_from_previous")->is_null());
  EXPECT_TRUE(t->rows[0].find("median_seconds_from_previous")->is_null());

  auto one = two_steps(1000);
  one.step_labels.pop_back();
  auto r = kernels::evaluate_funnel_with_breakdowns(one, none, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::QueryError::invalid_query("Funnel requires between 2 and 32 steps."));
  auto lost = two_steps(1000);
  lost.time_field_known = false;
  r = kernels::evaluate_funnel_with_breakdowns(lost, none, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::QueryError::missing_field("Dataset \"events\" has no field \"t\"."));
}

TEST(FunnelKernel, SaturatingWindowNearTheLimits) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  std::vector<FunnelEventRow> ev = {{1, 0, max - 10, 1, 0}, {1, 0, max, 2, 0}};
  auto t = kernels::evaluate_funnel_with_breakdowns(two_steps(max), ev, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(users(*t), (std::vector<std::int64_t>{1, 1}));
}

}  // namespace
}  // namespace tarvo_query
