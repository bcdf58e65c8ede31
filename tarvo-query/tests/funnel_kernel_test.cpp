#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <tuple>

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

TEST(FunnelKernel, SameTimeRowsFollowWhateverTheirOrder) {
  // Same time allowed. Masks carry the bits of later steps too, so an entry
  // may sort after the row of its own instant that matches the next step.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<FunnelEventRow> events;
    std::vector<std::int64_t> users;
  } cases[] = {
      {"signup then purchase", {"signup", "purchase"}, {{1, 0, 100, 1, 0}, {1, 0, 100, 2, 0}}, {1, 1}},
      {"signup, purchase, signup", {"signup", "purchase", "signup"}, {{1, 0, 100, 5, 0}, {1, 0, 100, 2, 0}}, {1, 1, 0}},
      {"purchase, signup, purchase",
       {"purchase", "signup", "purchase"},
       {{1, 0, 100, 5, 0}, {1, 0, 100, 2, 0}},
       {1, 1, 0}},
      {"two alike rows take two steps", {"A", "B"}, {{1, 0, 100, 3, 0}, {1, 0, 100, 3, 0}}, {1, 1}},
      {"then a later instant", {"A", "B", "C"}, {{1, 0, 100, 2, 0}, {1, 0, 100, 1, 0}, {1, 0, 400, 4, 0}}, {1, 1, 1}},
      {"later instant past the window",
       {"A", "B", "C"},
       {{1, 0, 100, 2, 0}, {1, 0, 100, 1, 0}, {1, 0, 1101, 4, 0}},
       {1, 1, 0}},
      // B's first row by mask is the only one with C: B moves to the other row.
      {"a step moves to free a row",
       {"A", "B", "C", "D"},
       {{1, 0, 100, 1, 0}, {1, 0, 100, 6, 0}, {1, 0, 100, 10, 0}, {1, 0, 100, 8, 0}},
       {1, 1, 1, 1}},
      {"three steps of four rows",
       {"A", "B", "C"},
       {{1, 0, 100, 1, 0}, {1, 0, 100, 6, 0}, {1, 0, 100, 2, 0}, {1, 0, 100, 0, 0}},
       {1, 1, 1}},
  };
  for (auto& c : cases) {
    auto s = two_steps(1000);
    s.step_labels = c.steps;
    s.allow_same_time = true;
    for (const bool total_entries : {false, true}) {
      s.total_entries = total_entries;
      auto ev = c.events;
      auto t = kernels::evaluate_funnel_with_breakdowns(s, ev, {});
      ASSERT_TRUE(t) << c.name;
      EXPECT_EQ(users(*t), c.users) << c.name << (total_entries ? ", every entry" : "");
    }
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

// Enough people for the rows to be sorted and counted on several threads,
// their rows shuffled. Person p enters at 7p ms (twice when p % 11 == 0),
// after a step-3 row before the entry when p % 7 == 0; reaches step 2
// (1 + p % 5) s later when p % 3 != 0, and step 3 two seconds after that
// when also p % 4 == 1, or twenty (past the 10 s window) when p % 4 == 0.
// The entry row carries label 1 + p % 2. The people's keys are spread in
// each way a unit's key can be: dense from 0, about zero, at either end of
// the integers, far apart, and one entity split into two units by the
// constant key.
TEST(FunnelKernel, ManyPeopleShuffledInEveryKeyShape) {
  constexpr std::int64_t kPeople = 60'000;
  const auto min = std::numeric_limits<std::int64_t>::min();
  const auto max = std::numeric_limits<std::int64_t>::max();
  struct Shape {
    const char* name;
    std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t)> key;  // entity, constant
  };
  const std::vector<Shape> shapes = {
      {"dense",
       [](std::int64_t p) {
         return std::pair{p, std::int64_t{0}};
       }},
      {"about zero",
       [](std::int64_t p) {
         return std::pair{p - kPeople / 2, std::int64_t{0}};
       }},
      {"lowest",
       [min](std::int64_t p) {
         return std::pair{min + p, std::int64_t{0}};
       }},
      {"highest",
       [max](std::int64_t p) {
         return std::pair{max - p, std::int64_t{0}};
       }},
      {"far apart",
       [](std::int64_t p) {
         return std::pair{p << 40, std::int64_t{0}};
       }},
      {"both ends",
       [min, max](std::int64_t p) {
         return std::pair{p % 2 ? min + p : max - p, std::int64_t{0}};
       }},
      {"constant",
       [](std::int64_t p) {
         return std::pair{p / 2, p % 2 ? std::int64_t{-5} : std::int64_t{9}};
       }},
  };
  std::uint64_t second = 0, third = 0;
  std::vector<std::int64_t> gaps;
  std::vector<FunnelEventRow> rows;
  std::array<std::int64_t, 2> entered{}, second_by_label{}, third_by_label{};
  for (std::int64_t p = 0; p < kPeople; ++p) {
    const std::int64_t at = 7 * p;
    const std::int32_t label = static_cast<std::int32_t>(1 + p % 2);
    rows.push_back({p, 0, at, 1, label});
    if (p % 11 == 0) rows.push_back({p, 0, at, 1, label});
    if (p % 7 == 0) rows.push_back({p, 0, at - 1, 4, 0});
    ++entered[static_cast<std::size_t>(label - 1)];
    if (p % 3 == 0) continue;
    const std::int64_t gap = 1000 * (1 + p % 5);
    rows.push_back({p, 0, at + gap, 2, 0});
    ++second;
    ++second_by_label[static_cast<std::size_t>(label - 1)];
    gaps.push_back(gap);
    if (p % 4 == 1) {
      rows.push_back({p, 0, at + gap + 2000, 4, 0});
      ++third;
      ++third_by_label[static_cast<std::size_t>(label - 1)];
    } else if (p % 4 == 0) {
      rows.push_back({p, 0, at + gap + 20'000, 4, 0});
    }
  }
  std::sort(gaps.begin(), gaps.end());
  const double median_gap =
      (gaps.size() % 2
           ? static_cast<double>(gaps[gaps.size() / 2])
           : (static_cast<double>(gaps[gaps.size() / 2 - 1]) + static_cast<double>(gaps[gaps.size() / 2])) / 2.0) /
      1000.0;
  auto s = two_steps(10'000);
  s.step_labels = {"Visit", "Signup", "Purchase"};
  std::mt19937_64 random(7);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<FunnelEventRow> ev = rows;
    for (auto& r : ev) std::tie(r.entity_key, r.constant_key) = shape.key(r.entity_key);
    std::shuffle(ev.begin(), ev.end(), random);
    auto t = kernels::evaluate_funnel_with_breakdowns(s, ev, {});
    ASSERT_TRUE(t);
    EXPECT_EQ(users(*t), (std::vector<std::int64_t>{kPeople, static_cast<std::int64_t>(second),
                                                    static_cast<std::int64_t>(third)}));
    EXPECT_EQ(*t->rows[1].find("median_seconds_from_previous"), Value(median_gap));
    EXPECT_EQ(*t->rows[2].find("median_seconds_from_previous"), Value(2.0));

    std::shuffle(ev.begin(), ev.end(), random);
    auto by_label = kernels::evaluate_funnel_with_breakdowns(s, ev, {"one", "two"});
    ASSERT_TRUE(by_label);
    ASSERT_EQ(by_label->rows.size(), 6u);
    EXPECT_EQ(users(*by_label), (std::vector<std::int64_t>{entered[0], second_by_label[0], third_by_label[0],
                                                           entered[1], second_by_label[1], third_by_label[1]}));
  }
}

}  // namespace
}  // namespace tarvo_query
