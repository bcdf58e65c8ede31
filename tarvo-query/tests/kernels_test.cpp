#include <gtest/gtest.h>

#include "query/kernels/attribution.hpp"
#include "query/kernels/cohort.hpp"
#include "query/kernels/post.hpp"
#include "query/kernels/retention.hpp"

namespace tarvo_query {
namespace {

using kernels::AttributionEventRow;
using kernels::RetentionEventRow;
using result::Row;
using result::Value;

constexpr std::int64_t kDayUs = 86'400'000'000;

// One column of a table's rows as compact JSON texts.
std::vector<std::string> column_of(const kernels::Table& t, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& r : t.rows) out.push_back(r.find(key) ? result::compact_json(*r.find(key)) : "<absent>");
  return out;
}

Value num(double d) { return Value(d); }
Value num(std::int64_t i) { return Value(i); }

// --- retention -----------------------------------------------------------------

TEST(RetentionKernel, OnAndOnOrAfter) {
  // Person 1 enters in bucket 0 and returns in periods 2 and 4; person 2 enters in
  // bucket 0 and returns 9 periods later; person 3 enters in bucket 1 and never returns.
  const std::vector<RetentionEventRow> base = {
      {1, 0, 1}, {1, 2, 2}, {1, 4, 2}, {1, 4, 2}, {2, 0, 3}, {2, 9, 2}, {3, 1, 1},
  };
  struct Case {
    bool on_or_after;
    std::vector<std::string> retained;  // cohort 0, periods 0 … 5
  } cases[] = {
      {false, {"2", "0", "1", "0", "1", "0"}},
      {true, {"2", "2", "2", "2", "2", "1"}},
  };
  for (const auto& c : cases) {
    auto rows = base;
    auto t = kernels::evaluate_retention(rows, {"2025-01-06", "2025-01-13"}, 5, c.on_or_after);
    ASSERT_EQ(t.rows.size(), 12u);
    const auto all = column_of(t, "retained_users");
    std::vector<std::string> first(all.begin(), all.begin() + 6);
    EXPECT_EQ(first, c.retained) << c.on_or_after;
    EXPECT_EQ(*t.rows[0].find("retention_pct"), num(100.0));
    EXPECT_EQ(*t.rows[6].find("cohort_date"), Value("2025-01-13"));
    EXPECT_EQ(*t.rows[6].find("cohort_size"), num(std::int64_t{1}));
  }
}

TEST(RetentionKernel, CohortsAndRounding) {
  // Three people in cohort 0, one back in period 1; a cohort event before the range
  // and one past the labels form no cohort, a later in-range one does.
  std::vector<RetentionEventRow> rows = {
      {1, 0, 1}, {1, 1, 2}, {2, 0, 1}, {3, 0, 1}, {4, -1, 1}, {4, 1, 1}, {5, 7, 1}, {6, 0, 3},
  };
  auto t = kernels::evaluate_retention(rows, {"d0", "d1"}, 1, false);
  EXPECT_EQ(column_of(t, "cohort_date"), (std::vector<std::string>{"\"d0\"", "\"d0\"", "\"d1\"", "\"d1\""}));
  EXPECT_EQ(column_of(t, "cohort_size"), (std::vector<std::string>{"4", "4", "1", "1"}));
  EXPECT_EQ(column_of(t, "retention_pct"), (std::vector<std::string>{"100.0", "25.0", "100.0", "0.0"}));
  std::vector<RetentionEventRow> thirds = {{1, 0, 1}, {1, 1, 2}, {2, 0, 1}, {2, 1, 2}, {3, 0, 1}};
  auto t2 = kernels::evaluate_retention(thirds, {"d0"}, 1, false);
  EXPECT_EQ(*t2.rows[1].find("retention_pct"), num(66.67));
  std::vector<RetentionEventRow> third = {{1, 0, 1}, {1, 1, 2}, {2, 0, 1}, {3, 0, 1}};
  EXPECT_EQ(*kernels::evaluate_retention(third, {"d0"}, 1, false).rows[1].find("retention_pct"), num(33.33));
}

TEST(RetentionKernel, EmptyLabelsGiveTheColumnsOnly) {
  std::vector<RetentionEventRow> rows = {{1, 0, 1}};
  auto t = kernels::evaluate_retention(rows, {}, 3, false);
  EXPECT_TRUE(t.rows.empty());
  std::vector<std::string> keys, labels;
  for (const auto& c : t.columns) keys.push_back(c.key), labels.push_back(c.label);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cohort_date", "period", "cohort_size", "retained_users", "retention_pct"}));
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Cohort Date", "Period", "Cohort Size", "Retained Users", "Retention %"}));
  EXPECT_EQ(t.columns[0].data_type, result::ColumnDataType::Date);
}

TEST(RetentionKernel, PeriodsAfterTodayReadNull) {
  // Cohorts in buckets 0 and 1, today is bucket 2: cohort 0 has periods 0 to 2,
  // cohort 1 periods 0 and 1; later periods have not happened yet.
  std::vector<RetentionEventRow> rows = {{1, 0, 1}, {1, 1, 2}, {2, 1, 1}};
  auto t = kernels::evaluate_retention(rows, {"d0", "d1", "d2"}, 3, false, 2);
  EXPECT_EQ(column_of(t, "retention_pct"),
            (std::vector<std::string>{"100.0", "100.0", "0.0", "null", "100.0", "0.0", "null", "null"}));
  EXPECT_EQ(column_of(t, "retained_users"),
            (std::vector<std::string>{"1", "1", "0", "null", "1", "0", "null", "null"}));
}

// --- attribution ---------------------------------------------------------------

TEST(AttributionKernel, ModelsShareConversionsOverTouches) {
  // One person touches A, B, C and converts for 100 at day 10.
  const std::vector<AttributionEventRow> base = {
      {1, 1 * kDayUs, 0, 1, false},
      {1, 5 * kDayUs, 0, 2, false},
      {1, 9 * kDayUs, 0, 3, false},
      {1, 10 * kDayUs, 100, 0, true},
  };
  struct Case {
    const char* model;
    std::vector<std::string> channels, conversions;
  } cases[] = {
      {"linear", {"\"A\"", "\"B\"", "\"C\""}, {"0.3333", "0.3333", "0.3333"}},
      {"position_based", {"\"A\"", "\"C\"", "\"B\""}, {"0.4", "0.4", "0.2"}},
      {"u_shaped", {"\"A\"", "\"C\"", "\"B\""}, {"0.4", "0.4", "0.2"}},
      {"first_touch", {"\"A\"", "\"B\"", "\"C\""}, {"1.0", "0.0", "0.0"}},
      {"first_click", {"\"A\"", "\"B\"", "\"C\""}, {"1.0", "0.0", "0.0"}},
      {"last_touch", {"\"C\"", "\"A\"", "\"B\""}, {"1.0", "0.0", "0.0"}},
      {"last_click", {"\"C\"", "\"A\"", "\"B\""}, {"1.0", "0.0", "0.0"}},
  };
  for (const auto& c : cases) {
    auto rows = base;
    auto t = kernels::evaluate_attribution(rows, {"A", "B", "C"}, {c.model}, 0, 30 * kDayUs, "source");
    ASSERT_TRUE(t) << c.model;
    EXPECT_EQ(column_of(*t, "channel"), c.channels) << c.model;
    EXPECT_EQ(column_of(*t, "conversions"), c.conversions) << c.model;
  }
  auto rows = base;
  auto t = kernels::evaluate_attribution(rows, {"A", "B", "C"}, {"position_based"}, 0, 30 * kDayUs, "source");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rows[0], (Row{{"channel", Value("A")},
                             {"model", Value("position_based")},
                             {"conversions", num(0.4)},
                             {"revenue", num(40.0)},
                             {"share_pct", num(40.0)}}));
  EXPECT_EQ(t->columns[0].label, "source");
}

TEST(AttributionKernel, TimeDecayHalvesEverySevenDays) {
  std::vector<AttributionEventRow> rows = {
      {1, 0, 0, 1, false}, {1, 7 * kDayUs, 0, 2, false}, {1, 7 * kDayUs, 30, 0, true}};
  auto t = kernels::evaluate_attribution(rows, {"old", "new"}, {"time_decay"}, 0, 30 * kDayUs, "c");
  ASSERT_TRUE(t);
  EXPECT_EQ(column_of(*t, "channel"), (std::vector<std::string>{"\"new\"", "\"old\""}));
  EXPECT_EQ(column_of(*t, "conversions"), (std::vector<std::string>{"0.6667", "0.3333"}));
  EXPECT_EQ(column_of(*t, "revenue"), (std::vector<std::string>{"20.0", "10.0"}));
}

TEST(AttributionKernel, LookbackEdgesDirectAndDuplicates) {
  struct Case {
    const char* name;
    std::vector<AttributionEventRow> rows;
    std::vector<std::string> channels;
  } cases[] = {
      {"touch at the conversion's instant", {{1, 100, 0, 1, false}, {1, 100, 5, 0, true}}, {"\"A\""}},
      {"touch a microsecond later", {{1, 100, 5, 0, true}, {1, 101, 0, 1, false}}, {"\"(direct)\""}},
      {"touch exactly the lookback before", {{1, 100, 0, 1, false}, {1, 100 + kDayUs, 5, 0, true}}, {"\"A\""}},
      {"touch just past the lookback", {{1, 99, 0, 1, false}, {1, 100 + kDayUs, 5, 0, true}}, {"\"(direct)\""}},
      {"conversion carrying a channel", {{1, 100, 5, 2, true}}, {"\"B\""}},
      {"conversion before the range start", {{1, -5, 5, 1, true}}, {}},
      {"channel past the list", {{1, 100, 5, 7, true}}, {"\"(direct)\""}},
  };
  for (auto& c : cases) {
    auto t = kernels::evaluate_attribution(c.rows, {"A", "B"}, {"last_touch"}, 0, kDayUs, "c");
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(column_of(*t, "channel"), c.channels) << c.name;
  }
  // A model given twice counts twice, and its shares stay right.
  std::vector<AttributionEventRow> rows = {{1, 10, 0, 1, false}, {1, 20, 8, 0, true}, {2, 30, 2, 0, true}};
  auto t = kernels::evaluate_attribution(rows, {"A"}, {"linear", "linear"}, 0, kDayUs, "c");
  ASSERT_TRUE(t);
  EXPECT_EQ(column_of(*t, "channel"), (std::vector<std::string>{"\"A\"", "\"(direct)\""}));
  EXPECT_EQ(column_of(*t, "conversions"), (std::vector<std::string>{"2.0", "2.0"}));
  EXPECT_EQ(column_of(*t, "share_pct"), (std::vector<std::string>{"50.0", "50.0"}));
  EXPECT_EQ(column_of(*t, "revenue"), (std::vector<std::string>{"16.0", "4.0"}));
}

TEST(AttributionKernel, ModelOrderAndUnknownModels) {
  std::vector<AttributionEventRow> rows = {{1, 10, 0, 1, false}, {1, 20, 8, 0, true}};
  auto t = kernels::evaluate_attribution(rows, {"A"}, {"linear", "first_touch"}, 0, kDayUs, "c");
  ASSERT_TRUE(t);
  EXPECT_EQ(column_of(*t, "model"), (std::vector<std::string>{"\"first_touch\"", "\"linear\""}));
  auto bad = kernels::evaluate_attribution(rows, {"A"}, {"w_shaped"}, 0, kDayUs, "c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), error::QueryError::unsupported("Unsupported attribution model \"w_shaped\"."));
  // Without touches the name is not weighed, so not checked.
  std::vector<AttributionEventRow> direct = {{1, 20, 8, 0, true}};
  EXPECT_TRUE(kernels::evaluate_attribution(direct, {}, {"w_shaped"}, 0, kDayUs, "c"));
  std::vector<AttributionEventRow> none;
  auto empty = kernels::evaluate_attribution(none, {}, {}, 0, kDayUs, "c");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->columns.size(), 5u);
}

// --- cohort --------------------------------------------------------------------

TEST(CohortKernel, CountsPairsInBucketOrder) {
  using kernels::CohortBucket;
  std::unordered_map<std::int64_t, CohortBucket> people = {
      {1, std::int64_t{2}}, {2, std::int64_t{10}}, {3, std::int64_t{2}}};
  std::vector<std::pair<CohortBucket, std::int64_t>> pairs = {
      {std::int64_t{10}, 1}, {std::int64_t{2}, 1}, {std::int64_t{10}, 3}, {std::int64_t{10}, 2}, {std::int64_t{2}, 9}};
  struct Case {
    std::vector<kernels::CohortSort> sort;
    std::vector<std::string> activity, cohort, people;
  } cases[] = {
      {{}, {"2", "10", "10"}, {"2", "2", "10"}, {"1", "2", "1"}},
      {{{"active_people", true}}, {"10", "2", "10"}, {"2", "2", "10"}, {"2", "1", "1"}},
      {{{"cohort_bucket", true}}, {"10", "2", "10"}, {"10", "2", "2"}, {"1", "1", "2"}},
      {{{"nothing", true}}, {"2", "10", "10"}, {"2", "2", "10"}, {"1", "2", "1"}},
  };
  for (const auto& c : cases) {
    auto t = kernels::evaluate_cohort_hybrid(c.sort, people, pairs);
    EXPECT_EQ(column_of(t, "activity_bucket"), c.activity);
    EXPECT_EQ(column_of(t, "cohort_bucket"), c.cohort);
    EXPECT_EQ(column_of(t, "active_people"), c.people);
    EXPECT_EQ(t.columns[0].data_type, result::ColumnDataType::Number);
  }
}

TEST(CohortKernel, TextAndMixedBuckets) {
  using kernels::CohortBucket;
  std::unordered_map<std::int64_t, CohortBucket> people = {{1, std::string("2024-03-01")}, {2, std::int64_t{5}}};
  std::vector<std::pair<CohortBucket, std::int64_t>> pairs = {
      {std::string("2024-03-08"), 1}, {std::string("2024-03-01"), 1}, {std::int64_t{7}, 2}};
  auto t = kernels::evaluate_cohort_hybrid({}, people, pairs);
  EXPECT_EQ(column_of(t, "activity_bucket"), (std::vector<std::string>{"7", "\"2024-03-01\"", "\"2024-03-08\""}));
  EXPECT_EQ(t.columns[0].data_type, result::ColumnDataType::Number);
  pairs.pop_back();
  auto dates = kernels::evaluate_cohort_hybrid({}, people, pairs);
  EXPECT_EQ(dates.columns[0].data_type, result::ColumnDataType::Date);
  EXPECT_EQ(dates.columns[1].data_type, result::ColumnDataType::Date);
  auto empty = kernels::evaluate_cohort_hybrid({}, {}, pairs);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.columns[0].data_type, result::ColumnDataType::Number);
  EXPECT_EQ(empty.columns[2].label, "Active People");
}

// --- blends and changes ----------------------------------------------------------

TEST(BlendRows, MergesOnJoinKeys) {
  std::vector<Row> left = {{{"country", Value("US")}, {"spend", num(std::int64_t{10})}},
                           {{"country", Value("FR")}, {"spend", num(std::int64_t{5})}}};
  std::vector<Row> right = {{{"country", Value("FR")}, {"orders", num(std::int64_t{2})}},
                            {{"country", Value("DE")}, {"orders", num(std::int64_t{7})}}};
  auto t = kernels::blend_rows(left, right, {.join_keys = {"country"}});
  EXPECT_EQ(column_of(t, "country"), (std::vector<std::string>{"\"US\"", "\"FR\"", "\"DE\""}));
  EXPECT_EQ(column_of(t, "orders"), (std::vector<std::string>{"<absent>", "2", "7"}));
  EXPECT_EQ(column_of(t, "spend"), (std::vector<std::string>{"10", "5", "<absent>"}));
  ASSERT_EQ(t.columns.size(), 2u);  // from the first row only
  EXPECT_EQ(t.columns[0].role, result::ColumnRole::Dimension);
  EXPECT_EQ(t.columns[0].dimension_id, "country");
  EXPECT_EQ(t.columns[1].measure_id, "spend");
  EXPECT_EQ(t.columns[1].data_type, result::ColumnDataType::Number);
}

TEST(BlendRows, RepeatedKeysNullsAndRightValues) {
  std::vector<Row> left = {{{"k", Value("a")}, {"v", num(std::int64_t{1})}},
                           {{"k", Value()}, {"v", num(std::int64_t{2})}},
                           {{"k", Value("a")}, {"v", num(std::int64_t{3})}},
                           {{"k", num(std::int64_t{1})}, {"v", num(std::int64_t{4})}}};
  std::vector<Row> right = {{{"v", num(std::int64_t{20})}, {"w", Value("x")}},  // no k: matches the null
                            {{"k", Value("a")}, {"v", num(std::int64_t{30})}},
                            {{"k", num(1.0)}, {"w", Value("y")}}};
  auto t = kernels::blend_rows(left, right, {.join_keys = {"k"}});
  EXPECT_EQ(column_of(t, "k"), (std::vector<std::string>{"\"a\"", "null", "1", "1.0"}));
  EXPECT_EQ(column_of(t, "v"), (std::vector<std::string>{"30", "20", "4", "<absent>"}));
  EXPECT_EQ(column_of(t, "w"), (std::vector<std::string>{"<absent>", "\"x\"", "<absent>", "\"y\""}));
  EXPECT_EQ(t.rows[3][0].first, "k");  // the right row keeps its own 1.0
  EXPECT_EQ(t.rows[3][0].second, num(1.0));
  auto empty = kernels::blend_rows({}, {}, {.join_keys = {"k"}});
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(empty.columns.empty());
}

TEST(BlendRows, DerivedColumnsAndSort) {
  using kernels::BlendOperation;
  std::vector<Row> left = {{{"c", Value("a")}, {"x", num(std::int64_t{1})}, {"y", num(std::int64_t{4})}},
                           {{"c", Value("b")}, {"x", num(std::int64_t{6})}, {"y", num(std::int64_t{0})}},
                           {{"c", Value("c")}, {"y", num(std::int64_t{2})}}};
  kernels::BlendSettings s{.join_keys = {"c"},
                           .derived_columns = {{"div", "x", "y", BlendOperation::Divide},
                                               {"pct", "x", "y", BlendOperation::DividePercent},
                                               {"add", "x", "y", BlendOperation::Add},
                                               {"sub", "x", "y", BlendOperation::Subtract},
                                               {"mul", "x", "y", kernels::blend_operation_from(9)},
                                               {"x", "x", "y", BlendOperation::Add}}};
  auto t = kernels::blend_rows(left, {}, s);
  EXPECT_EQ(column_of(t, "div"), (std::vector<std::string>{"0.25", "null", "null"}));
  EXPECT_EQ(column_of(t, "pct"), (std::vector<std::string>{"25.0", "null", "null"}));
  EXPECT_EQ(column_of(t, "add"), (std::vector<std::string>{"5.0", "6.0", "null"}));
  EXPECT_EQ(column_of(t, "sub"), (std::vector<std::string>{"-3.0", "6.0", "null"}));
  EXPECT_EQ(column_of(t, "mul"), (std::vector<std::string>{"4.0", "0.0", "null"}));
  EXPECT_EQ(t.rows[0][1].first, "x");  // replaced in place
  EXPECT_EQ(column_of(t, "x"), (std::vector<std::string>{"5.0", "6.0", "null"}));
  s.sort_keys = {{"add", true}};
  EXPECT_EQ(column_of(kernels::blend_rows(left, {}, s), "c"), (std::vector<std::string>{"\"b\"", "\"a\"", "\"c\""}));
  s.sort_keys = {{"add", false}};
  EXPECT_EQ(column_of(kernels::blend_rows(left, {}, s), "c"), (std::vector<std::string>{"\"c\"", "\"a\"", "\"b\""}));
  std::vector<Row> many;
  for (int i = 0; i < 50; ++i) many.push_back(Row{{"c", num(std::int64_t{i})}, {"g", num(std::int64_t{i % 3})}});
  auto sorted = kernels::blend_rows(many, {}, {.join_keys = {"c"}, .sort_keys = {{"g", false}}});
  ASSERT_EQ(sorted.rows.size(), 50u);
  EXPECT_EQ(sorted.rows[0][0].second, num(std::int64_t{0}));
  EXPECT_EQ(sorted.rows[1][0].second, num(std::int64_t{3}));  // stable within equal keys
  EXPECT_EQ(sorted.rows[17][0].second, num(std::int64_t{1}));
}

TEST(ChangePercent, AgainstThePreviousPeriod) {
  struct Case {
    Value current, previous;
    const char* change;
  } cases[] = {
      {num(std::int64_t{110}), num(std::int64_t{100}), "10.0"},
      {num(std::int64_t{1}), num(std::int64_t{3}), "-66.67"},
      {num(std::int64_t{-25}), num(std::int64_t{-50}), "50.0"},  // by the size of the previous value
      {num(std::int64_t{-75}), num(std::int64_t{-50}), "-50.0"},
      // 23 more or fewer than 160 is 14.375 %, halfway between hundredths:
      // scaling the change by 100 before rounding it left it a little short.
      {num(std::int64_t{183}), num(std::int64_t{160}), "14.38"},
      {num(std::int64_t{137}), num(std::int64_t{160}), "-14.38"},
      {num(std::int64_t{5}), num(std::int64_t{0}), "null"},
      {num(std::int64_t{5}), Value(), "null"},
      {Value("5"), num(std::int64_t{1}), "null"},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows = {Row{{"m", c.current}, {"m_previous", c.previous}}};
    kernels::append_compare_change_pct(rows, {"m"});
    EXPECT_EQ(result::compact_json(*rows[0].find("m_change_pct")), c.change) << result::compact_json(rows[0]);
  }
  std::vector<Row> rows = {Row{{"m_change_pct", Value("old")}, {"m", num(2.0)}, {"m_previous", num(1.0)}}};
  kernels::append_compare_change_pct(rows, {"m"});
  EXPECT_EQ(result::compact_json(rows[0]), R"({"m_change_pct":100.0,"m":2.0,"m_previous":1.0})");
}

}  // namespace
}  // namespace tarvo_query
