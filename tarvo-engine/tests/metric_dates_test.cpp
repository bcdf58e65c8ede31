#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics/dates.hpp"

namespace tarvo_engine::metrics::dates {
namespace {

Date d(const char* text) { return parse_date(text).value(); }

TEST(MetricDates, ReadsDateTexts) {
  struct Case {
    const char* text;
    const char* read;  // nullptr: refused
  } cases[] = {
      {" 2025-03-07 ", "2025-03-07"}, {"2025-3-7", "2025-03-07"}, {"2024-02-29", "2024-02-29"},
      {" 2025-02-29", nullptr},       {"2025-13-01", nullptr},    {"2025-03-07T00:00", nullptr},
      {"20250-01-01", nullptr},       {"2025-03", nullptr},       {"", nullptr},
      {"2025-03-+7", nullptr},        {"1900-02-29", nullptr},    {"2000-02-29", "2000-02-29"},
  };
  for (const auto& c : cases) {
    auto r = parse_date(c.text);
    if (c.read == nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), std::string("Invalid calendar date \"") + c.text + "\" (expected YYYY-MM-DD).");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(format_date(*r), c.read);
    }
  }
}

TEST(MetricDates, DaysInMonth) {
  EXPECT_EQ(days_in_month(2024, 2), 29U);
  EXPECT_EQ(days_in_month(2025, 2), 28U);
  EXPECT_EQ(days_in_month(1900, 2), 28U);
  EXPECT_EQ(days_in_month(2025, 12), 31U);
  EXPECT_EQ(days_in_month(2025, 4), 30U);
}

TEST(MetricDates, TrailingWindows) {
  struct Case {
    std::int64_t days, offset;
    DateRange want;
  } cases[] = {
      {30, 0, {"2025-03-01", "2025-03-31"}},   {0, 0, {"2025-03-30", "2025-03-31"}},
      {1000, 0, {"2024-03-31", "2025-03-31"}}, {7, -5, {"2025-03-24", "2025-03-31"}},
      {7, 1, {"2025-03-23", "2025-03-30"}},
  };
  for (const auto& c : cases) EXPECT_EQ(trailing_window(d("2025-03-31"), c.days, c.offset), c.want) << c.days;
}

TEST(MetricDates, TargetPeriods) {
  struct Case {
    const char* date;
    const char* cadence;
    unsigned fiscal;
    const char* week;
    TargetPeriod want;
  } cases[] = {
      {"2025-03-12", "weekly", 1, "monday", {"2025-03-10", "2025-03-16"}},
      {"2025-03-16", "weekly", 1, "monday", {"2025-03-10", "2025-03-16"}},
      {"2025-03-16", "weekly", 1, "Sunday", {"2025-03-16", "2025-03-22"}},
      {"2025-03-15", "weekly", 1, "SATURDAY", {"2025-03-15", "2025-03-21"}},
      {"2025-03-12", "weekly", 1, "mon", {"2025-03-10", "2025-03-16"}},
      {"2025-03-12", "weekly", 1, " sunday", {"2025-03-10", "2025-03-16"}},
      {"2024-02-10", "monthly", 7, "monday", {"2024-02-01", "2024-02-29"}},
      {"2025-02-10", "monthly", 1, "monday", {"2025-02-01", "2025-02-28"}},
      {"2025-05-15", "quarterly", 1, "monday", {"2025-04-01", "2025-06-30"}},
      {"2025-05-15", "quarterly", 2, "monday", {"2025-05-01", "2025-07-31"}},
      {"2025-01-10", "quarterly", 2, "monday", {"2024-11-01", "2025-01-31"}},
      {"2024-12-31", "quarterly", 11, "monday", {"2024-11-01", "2025-01-31"}},
      {"2025-01-10", "annual", 4, "monday", {"2024-04-01", "2025-03-31"}},
      {"2025-01-10", "annual", 0, "monday", {"2025-01-01", "2025-12-31"}},
      {"2025-01-10", "annual", 13, "monday", {"2024-12-01", "2025-11-30"}},
      {"2024-03-01", "annual", 3, "monday", {"2024-03-01", "2025-02-28"}},
  };
  for (const auto& c : cases) {
    auto r = target_period_for_date(d(c.date), c.cadence, c.fiscal, c.week);
    ASSERT_TRUE(r) << c.date << " " << c.cadence;
    EXPECT_EQ(*r, c.want) << c.date << " " << c.cadence << " " << c.fiscal << " " << c.week;
  }
  EXPECT_EQ(target_period_for_date(d("2025-01-10"), "Weekly", 1, "monday").error(),
            "Unsupported target cadence \"Weekly\".");
}

TEST(MetricDates, ComparisonModes) {
  EXPECT_EQ(parse_comparison_mode(" YoY ").value(), ComparisonMode::Yoy);
  EXPECT_EQ(parse_comparison_mode("  ").value(), ComparisonMode::Off);
  EXPECT_EQ(parse_comparison_mode("prior_period").value(), ComparisonMode::PreviousPeriod);
  EXPECT_EQ(parse_comparison_mode("Last_Year").error(),
            "Unsupported comparison mode \"last_year\". Use off, previous_period, wow, mom, yoy, or custom.");
}

TEST(MetricDates, ComparisonRanges) {
  struct Case {
    ComparisonMode mode;
    DateRange range;
    std::optional<DateRange> custom;
    std::optional<DateRange> want;
  } cases[] = {
      {ComparisonMode::PreviousPeriod, {"2025-03-01", "2025-03-31"}, {}, DateRange{"2025-01-29", "2025-02-28"}},
      {ComparisonMode::Mom, {"2025-03-01", "2025-03-31"}, {}, DateRange{"2025-02-01", "2025-02-28"}},
      {ComparisonMode::Mom, {"2025-01-31", "2025-02-28"}, {}, DateRange{"2024-12-31", "2025-01-28"}},
      {ComparisonMode::Mom, {"2024-03-31", "2024-03-31"}, {}, DateRange{"2024-02-29", "2024-02-29"}},
      {ComparisonMode::Yoy, {"2024-02-29", "2024-03-01"}, {}, DateRange{"2023-02-28", "2023-03-01"}},
      {ComparisonMode::Wow, {"2025-03-10", "2025-03-16"}, {}, DateRange{"2025-03-03", "2025-03-09"}},
      {ComparisonMode::Off, {"2025-03-10", "2025-03-16"}, {}, std::nullopt},
      {ComparisonMode::Custom, {"2025-03-10", "2025-03-16"}, {}, std::nullopt},
      {ComparisonMode::Custom,
       {"2025-03-10", "2025-03-16"},
       DateRange{" 2024-1-1", "2024-01-02"},
       DateRange{"2024-01-01", "2024-01-02"}},
  };
  for (const auto& c : cases) {
    auto r = derive_comparison_range(c.mode, c.range, c.custom);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want) << name_of(c.mode) << " " << c.range.from;
  }
  EXPECT_EQ(derive_comparison_range(ComparisonMode::Off, {"2025-03-10", "2025-03-01"}, {}).error(),
            "Date range start (2025-03-10) must be <= end (2025-03-01).");
  EXPECT_EQ(derive_comparison_range(ComparisonMode::Custom, {"2025-03-01", "2025-03-10"},
                                    DateRange{"2024-01-02", "2024-01-01"})
                .error(),
            "Custom comparison range start must be <= end.");
  EXPECT_EQ(derive_comparison_range(ComparisonMode::Custom, {"2025-03-01", "2025-03-10"},
                                    DateRange{"2024-02-30", "2024-03-01"})
                .error(),
            "Invalid calendar date \"2024-02-30\" (expected YYYY-MM-DD).");
}

TEST(MetricDates, TargetValues) {
  TargetPeriod march{"2025-03-01", "2025-03-31"};
  std::vector<ScheduleValue> schedule{{"March 5", 1}, {"2025-02-27", 2}, {"2025-03-05", 3}, {"2025-03-20", 4}};
  EXPECT_EQ(target_value_for_period("model", 9, schedule, march, "monthly", 1, "monday"), 3);
  EXPECT_EQ(target_value_for_period("fixed", 9, schedule, march, "monthly", 1, "monday"), 9);
  EXPECT_EQ(target_value_for_period("fixed", std::nullopt, schedule, march, "monthly", 1, "monday"), std::nullopt);
  EXPECT_EQ(target_value_for_period("model", 9, {}, march, "monthly", 1, "monday"), std::nullopt);
  EXPECT_EQ(target_value_for_period("model", 9, schedule, march, "fortnightly", 1, "monday"), std::nullopt);
}

TEST(MetricDates, EveryVerdict) {
  TargetPeriod march{"2025-03-01", "2025-03-31"};
  struct Case {
    const char* type;
    bool higher;
    const char* as_of;
    std::optional<double> actual, target;
    const char* status;
    std::optional<double> achievement;
    std::optional<double> pace;
    std::optional<std::string> reason;
  } cases[] = {
      {"cumulative", true, "2025-03-16", 400, std::nullopt, "missing_target", std::nullopt, std::nullopt,
       "No target value is available for this reporting period."},
      {"cumulative", true, "2025-03-16", std::nullopt, 10, "unavailable", std::nullopt, std::nullopt,
       "The metric value is unavailable."},
      {"cumulative", true, "2025-03-31", 10, 10, "met", 100, std::nullopt, std::nullopt},
      {"cumulative", true, "2025-04-02", 9, 10, "missed", 90, std::nullopt, std::nullopt},
      {"cumulative", false, "2025-03-31", 9, 10, "met", 90, std::nullopt, std::nullopt},
      {"end_of_period", true, "2025-03-16", 5, 10, "in_progress", 50, std::nullopt,
       "This target is assessed when the reporting period closes."},
      {"per_period", true, "2025-03-16", 5, 0, "on_target", std::nullopt, std::nullopt, std::nullopt},
      {"cumulative", true, "2025-03-16", -1, 0, "off_target", std::nullopt, std::nullopt, std::nullopt},
      {"per_period", true, "2025-03-16", 5, 10, "off_target", 50, std::nullopt, std::nullopt},
      {"per_period", true, "2025-03-16", 10, 10, "on_target", 100, std::nullopt, std::nullopt},
      {"cumulative", true, "2025-03-16", 400, 1000, "behind", 40, 40 - 1600.0 / 31, std::nullopt},
      {"cumulative", true, "2025-03-16", 1000, 1000, "achieved", 100, 100 - 1600.0 / 31, std::nullopt},
      {"cumulative", true, "2025-03-16", 600, 1000, "ahead", 60, 60 - 1600.0 / 31, std::nullopt},
      {"cumulative", false, "2025-03-16", 400, 1000, "ahead", 40, 40 - 1600.0 / 31, std::nullopt},
      {"cumulative", false, "2025-03-16", 600, 1000, "behind", 60, 60 - 1600.0 / 31, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = evaluate_target_progress("t1", "monthly", c.type, c.higher, march, d(c.as_of), c.actual, c.target, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status) << c.type << " " << c.as_of;
    EXPECT_EQ(r->reason, c.reason) << c.status;
    ASSERT_EQ(r->achievement_percent.has_value(), c.achievement.has_value()) << c.status;
    if (c.achievement) {
      EXPECT_DOUBLE_EQ(*r->achievement_percent, *c.achievement);
    }
    ASSERT_EQ(r->pace_delta_percent.has_value(), c.pace.has_value()) << c.status;
    if (c.pace) {
      EXPECT_DOUBLE_EQ(*r->pace_delta_percent, *c.pace);
    }
    EXPECT_EQ(r->as_of, format_date(d(c.as_of)));
    EXPECT_EQ(r->actual_value, c.actual);
    EXPECT_EQ(r->target_value, c.target);
  }
  auto given = evaluate_target_progress("t1", "monthly", "cumulative", true, march, d("2025-03-02"), std::nullopt, 5,
                                        "Query failed: x");
  EXPECT_EQ(given->reason, "Query failed: x");
}

TEST(MetricDates, ElapsedShare) {
  TargetPeriod march{"2025-03-01", "2025-03-31"};
  EXPECT_DOUBLE_EQ(elapsed_period_percent(march, d("2025-03-01")).value(), 100.0 / 31);
  EXPECT_DOUBLE_EQ(elapsed_period_percent(march, d("2025-02-01")).value(), 100.0 / 31);
  EXPECT_DOUBLE_EQ(elapsed_period_percent(march, d("2025-03-31")).value(), 100.0);
  EXPECT_DOUBLE_EQ(elapsed_period_percent(march, d("2026-01-01")).value(), 100.0);
  EXPECT_FALSE(elapsed_period_percent({"2025-02-30", "2025-03-31"}, d("2025-03-01")));
}

TEST(MetricDates, LiteralLists) {
  std::vector<std::string> in{"a", "it's", "back\\slash"};
  EXPECT_EQ(sql_literal_list(in), (std::vector<std::string>{"'a'", "'it''s'", "'back\\slash'"}));
}

}  // namespace
}  // namespace tarvo_engine::metrics::dates
