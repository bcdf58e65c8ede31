// Threshold texts, the SQL pieces of checks and the check definitions: the
// exact texts users see.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/sections/outputs.hpp"
#include "ingest/quality/kinds.hpp"
#include "ingest/quality/quality.hpp"
#include "ingest/quality/threshold.hpp"

namespace tarvo_ingest::quality {
namespace {

using json = nlohmann::ordered_json;

TEST(QualityThreshold, ParsesAndRefusesAsWritten) {
  struct Case {
    const char* text;
    const char* described;  // empty: refused
    const char* message;
  } cases[] = {
      {">= 1", ">= 1", ""},
      {"  >=1  ", ">= 1", ""},
      {"<= 10 & >= 1.0", ">= 1 & <= 10", ""},
      {"<= 0.1 & > 0", "> 0 & <= 0.1", ""},
      {"> -2.5", "> -2.5", ""},
      {"=5", "= 5", ""},
      {"> 1 & >= 2", "> 1 & >= 2", ""},
      {"5", "", "could not parse comparison \"5\" in \"5\""},
      {"> .5", "", "could not parse comparison \"> .5\" in \"> .5\""},
      {"> 5.", "", "could not parse comparison \"> 5.\" in \"> 5.\""},
      {"> 1e3", "", "could not parse comparison \"> 1e3\" in \"> 1e3\""},
      {"> +2", "", "could not parse comparison \"> +2\" in \"> +2\""},
      {"> 1,000", "", "could not parse comparison \"> 1,000\" in \"> 1,000\""},
      {"> 1.2.3", "", "could not parse comparison \"> 1.2.3\" in \"> 1.2.3\""},
      {"=< 5", "", "could not parse comparison \"=< 5\" in \"=< 5\""},
      {"== 5", "", "could not parse comparison \"== 5\" in \"== 5\""},
      {">= 1 &", "", "empty comparison in threshold: \">= 1 &\""},
      {"> 1 & > 2", "", "duplicate \">\" bound in threshold: \"> 1 & > 2\""},
      {"= 1 & = 1", "", "duplicate \"=\" bound in threshold: \"= 1 & = 1\""},
      {"   ", "", "threshold expression is empty"},
      {"x\"\n", "", "could not parse comparison \"x\\\"\" in \"x\\\"\\n\""},
  };
  for (const auto& c : cases) {
    auto t = threshold::parse(c.text);
    if (*c.described) {
      ASSERT_TRUE(t) << c.text << ": " << t.error();
      EXPECT_EQ(t->describe(), c.described) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error(), c.message) << c.text;
    }
  }
}

TEST(QualityThreshold, AllowsByEveryBound) {
  auto between = *threshold::parse(">= 1 & <= 10");
  EXPECT_TRUE(between.allows(1));
  EXPECT_TRUE(between.allows(10));
  EXPECT_FALSE(between.allows(0.5));
  EXPECT_FALSE(between.allows(10.5));
  auto open = *threshold::parse("> 1 & < 10");
  EXPECT_FALSE(open.allows(1));
  EXPECT_FALSE(open.allows(10));
  auto zero = *threshold::parse("= 0");
  EXPECT_TRUE(zero.allows(0));
  EXPECT_FALSE(zero.allows(0.0001));
  EXPECT_FALSE(zero.allows(std::nan("")));
  EXPECT_EQ(threshold::Threshold{}.describe(), "<unbounded>");
}

TEST(QualityThreshold, ReadsThresholdOrMax) {
  EXPECT_EQ(threshold::at_most_or_threshold(json{{"max", 0}}, "null_rate")->describe(), "<= 0");
  EXPECT_EQ(threshold::at_most_or_threshold(json{{"max", "0"}}, "null_rate").error(),
            "null_rate needs `max` (or `threshold`)");
  EXPECT_EQ(threshold::at_most_or_threshold(json{{"threshold", "x"}, {"max", 1}}, "null_rate").error(),
            "invalid threshold: could not parse comparison \"x\" in \"x\"");
  EXPECT_EQ(threshold::at_most_or_threshold(json{{"threshold", 3}, {"max", 0.5}}, "null_rate")->describe(), "<= 0.5");
}

TEST(QualityKinds, QuotesNamesAndWritesCounts) {
  EXPECT_EQ((Target{"raw", "a\"b"}).sql(), "\"raw\".\"a\"\"b\"");
  EXPECT_EQ(kinds::column_sql("payload.user.email"), "\"payload\".\"user\".\"email\"");
  EXPECT_EQ(kinds::column_sql("a..b"), "\"a\".\"\".\"b\"");
  EXPECT_EQ(kinds::text("O'Brien"), "'O''Brien'");
  EXPECT_EQ(kinds::split_subject("raw.orders"), (std::pair<std::string, std::string>{"raw", "orders"}));
  EXPECT_EQ(kinds::split_subject("models.a.b"), (std::pair<std::string, std::string>{"models", "a.b"}));
  for (const char* none : {"raw.", ".x", "raw"}) EXPECT_FALSE(kinds::split_subject(none)) << none;
  EXPECT_EQ(kinds::thousands(1234567), "1,234,567");
  EXPECT_EQ(kinds::thousands(999), "999");
  EXPECT_EQ(kinds::thousands(0), "0");
  EXPECT_EQ(kinds::thousands(-1234), "-1,234");
  EXPECT_EQ(kinds::thousands(100000), "100,000");
  EXPECT_EQ(kinds::thousands(INT64_MIN), "-9,223,372,036,854,775,808");
  EXPECT_EQ(kinds::lower("N/A ÄÖ ΣΑ Дa"), "n/a äö σα дa");
}

TEST(QualityKinds, BuildsMissingAndRulePredicates) {
  EXPECT_EQ(*kinds::missing_predicate(json::object(), "c"), "c IS NULL OR trim(CAST(c AS VARCHAR)) = ''");
  EXPECT_EQ(*kinds::missing_predicate(json{{"include", {"empty", "null"}}}, "c"),
            "c IS NULL OR trim(CAST(c AS VARCHAR)) = ''");
  EXPECT_EQ(*kinds::missing_predicate(json{{"include", {"null_like"}}, {"keywords", {"N/A", "x'y"}}}, "c"),
            "lower(trim(CAST(c AS VARCHAR))) IN ('n/a', 'x''y')");
  struct Case {
    json settings;
    const char* message;
  } refused[] = {
      {json{{"include", json::array()}}, "Select at least one of NULL, empty values or null-like text"},
      {json{{"include", {"blank"}}}, "Select at least one of NULL, empty values or null-like text"},
      {json{{"include", {"null_like"}}, {"keywords", json::array()}}, "Null-like text must contain non-empty words"},
      {json{{"include", {"null_like"}}, {"keywords", {""}}}, "Null-like text must contain non-empty words"},
  };
  for (const auto& c : refused) EXPECT_EQ(kinds::missing_predicate(c.settings, "c").error(), c.message) << c.settings;

  const Target t{"raw", "t"};
  auto rule = [&](json r) { return kinds::column_rule_sql(json{{"column_path", "amount"}, {"column_rule", r}}, t); };
  EXPECT_EQ(*rule(json{{"kind", "sign"}, {"sign", "non_negative"}}),
            "SELECT count_if(\"amount\" IS NOT NULL AND NOT (\"amount\" >= 0)) AS invalid, count_if(\"amount\" IS NOT "
            "NULL) AS total FROM \"raw\".\"t\"");
  EXPECT_NE(rule(json{{"kind", "range"}, {"value_type", "number"}, {"min", "1e3"}})->find("\"amount\" >= 1e3"),
            std::string::npos);
  EXPECT_NE(rule(json{{"kind", "range"}, {"value_type", "number"}, {"min", "5"}, {"max", "5"}})
                ->find("\"amount\" >= 5 AND \"amount\" <= 5"),
            std::string::npos);
  EXPECT_NE(rule(json{{"kind", "pattern"}, {"pattern", "a'b"}})
                ->find("regexp_matches(CAST(\"amount\" AS VARCHAR), '^(a''b)$')"),
            std::string::npos);
  struct RuleCase {
    json rule;
    const char* message;
  } bad[] = {
      {json{{"kind", "sign"}, {"sign", "zero"}}, "Choose positive, negative or non-negative"},
      {json{{"kind", "range"}, {"value_type", "text"}}, "Range requires number or date values"},
      {json{{"kind", "range"}, {"value_type", "number"}, {"operator", "ne"}}, "Choose a valid range comparison"},
      {json{{"kind", "range"}, {"value_type", "number"}, {"min", "10"}, {"max", "5"}},
       "Enter at least one bound; minimum must not exceed maximum"},
      {json{{"kind", "range"}, {"value_type", "number"}}, "Enter at least one bound; minimum must not exceed maximum"},
      {json{{"kind", "range"}, {"value_type", "number"}, {"min", "inf"}}, "Enter a valid range bound"},
      {json{{"kind", "range"}, {"value_type", "date"}, {"operator", "gt"}, {"min", "2024-02-30"}},
       "Enter a valid range bound"},
      {json{{"kind", "range"}, {"value_type", "date"}, {"max", 5}}, "Range bounds must be text"},
      {json{{"kind", "range"}, {"value_type", "date"}, {"operator", "lt"}}, "Enter the required range bounds"},
      {json{{"kind", "pattern"}, {"pattern", ""}}, "Enter a regular expression"},
      {json{{"kind", "allowed_values"}, {"values", {1}}}, "Enter at least one allowed value"},
      {json{{"kind", "unique"}}, "Unsupported column rule"},
  };
  for (const auto& c : bad) EXPECT_EQ(rule(c.rule).error(), c.message) << c.rule;
  for (const char* path : {"a..b", ".a", "a."}) {
    EXPECT_EQ(kinds::column_rule_sql(json{{"column_path", path}, {"column_rule", {{"kind", "sign"}}}}, t).error(),
              "Column path and rule are required");
  }
}

TEST(QualityChecks, ParsesKindsExactly) {
  for (const char* name : {"freshness", "row_count", "empty_string", "schema", "null_rate", "null_keyword",
                           "custom_sql", "delta_row_count"}) {
    auto k = parse_kind(name);
    ASSERT_TRUE(k) << name;
    EXPECT_EQ(kind_name(*k), name);
  }
  EXPECT_FALSE(parse_kind("Freshness"));
  EXPECT_FALSE(parse_kind(" schema"));
}

TEST(QualityChecks, ValidatesSettingsWithTheFirstProblem) {
  struct Case {
    Kind kind;
    json settings;
    const char* message;  // empty: accepted
  } cases[] = {
      {Kind::RowCount, json::array(), "The check's settings must be an object"},
      {Kind::RowCount, json("x"), "The check's settings must be an object"},
      {Kind::RowCount, json{{"on_failure", "stop"}, {"x", 1}}, "on_failure must be warn, block or none"},
      {Kind::Schema, json{{"threshold", 5}}, "threshold must be text, such as \">= 1\""},
      {Kind::Freshness, json{{"threshold", ">= 1"}, {"max_age_hours", 2}, {"timestamp_column", "t"}}, ""},
      {Kind::Freshness, json{{"max_age_hours", 0}}, "max_age_hours must be a number of hours"},
      {Kind::Freshness, json{{"max_age_hours", "24"}}, "max_age_hours must be a number of hours"},
      {Kind::Freshness, json{{"max_age_hours", 2}, {"mode", 3}}, "Choose the time column"},
      {Kind::Freshness, json{{"max_age_hours", 2}, {"mode", "stream"}}, "Choose the stream"},
      {Kind::Freshness, json{{"max_age_hours", 2}, {"mode", "sync"}}, "mode must be column or stream"},
      {Kind::RowCount, json{{"where", "a = 1"}}, "row_count needs at least one of: threshold, min, max"},
      {Kind::RowCount, json{{"min", 1}, {"where", "a = 1; DROP TABLE x"}},
       "row_count `where` must not contain semicolons"},
      // A bound in another form would be left out of every run.
      {Kind::RowCount, json{{"min", "500"}, {"max", 100000}}, "row_count `min` must be a number"},
      {Kind::RowCount, json{{"min", 1000}, {"max", "150"}}, "row_count `max` must be a number"},
      {Kind::RowCount, json{{"min", 1000}, {"max", nullptr}}, ""},
      {Kind::RowCount, json{{"threshold", ">= 5"}, {"min", "x"}}, ""},  // the threshold wins
      {Kind::EmptyString, json::object(), "Choose a column"},
      {Kind::EmptyString, json{{"column_path", "e"}, {"include", {"x"}}},
       "Select at least one of NULL, empty values or null-like text"},
      {Kind::Schema, json{{"required_columns", json::array()}},
       "schema needs at least one of: required_columns, forbidden_columns, type_assertions"},
      {Kind::Schema, json{{"required_columns", {1}}}, ""},
      {Kind::NullRate, json{{"column_path", "e"}}, "null_rate needs `max` (or `threshold`)"},
      {Kind::NullKeyword, json{{"column_path", "e"}, {"max", 0.1}, {"keywords", {1}}},
       "`keywords` must be a list of strings"},
      {Kind::NullKeyword, json{{"column_path", "e"}, {"max", 0.1}, {"keywords", json::array()}}, ""},
      {Kind::CustomSql, json{{"sql", "select 1"}, {"expect", "rows"}}, "unknown expect mode: \"rows\""},
      {Kind::CustomSql, json{{"sql", "select 1"}, {"expect", 5}}, ""},
      {Kind::CustomSql, json{{"sql", "select 1"}, {"expect", "scalar"}}, "expect=scalar requires `threshold`"},
      {Kind::CustomSql, json{{"expect", "scalar"}}, "custom_sql requires `sql`"},
      {Kind::CustomSql, json{{"column_rule", {{"kind", "x"}}}, {"column_path", "a"}}, "Unsupported column rule"},
      {Kind::DeltaRowCount, json{{"threshold", ""}, {"ref_subject_id", "raw.b"}},
       "invalid threshold: threshold expression is empty"},
      {Kind::DeltaRowCount, json{{"ref_subject_id", "raw.b"}, {"tolerance_pct", "5"}},
       "delta_row_count needs `tolerance_pct` (or `threshold`)"},
      {Kind::DeltaRowCount, json{{"ref_subject_id", "raw.b"}, {"tolerance_pct", 5}, {"where", ";"}},
       "delta_row_count `where` must not contain semicolons"},
      {Kind::RowCount, json{{"min", 1}, {"where", std::string("a\0b", 3)}},
       "The check's settings hold a NUL byte, which SQL text cannot carry."},
  };
  for (const auto& c : cases) {
    auto problem = validate(c.kind, c.settings);
    if (*c.message) {
      ASSERT_TRUE(problem) << c.settings;
      EXPECT_EQ(*problem, c.message) << c.settings;
    } else {
      EXPECT_FALSE(problem) << c.settings << ": " << problem.value_or("");
    }
  }
}

TEST(QualityChecks, DefaultsFollowTheQualitySection) {
  manifest::QualitySpec spec;
  spec.freshness = manifest::FreshnessMode::Stream;
  spec.required_columns = {"id", "email"};
  spec.key_columns = {"id"};
  auto checks = defaults("orders", "orders_stream", spec);
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].name, "orders_freshness");
  EXPECT_EQ(checks[0].settings.dump(), R"({"mode":"stream","stream":"orders_stream","max_age_hours":168})");
  EXPECT_EQ(checks[1].name, "orders_not_empty");
  EXPECT_EQ(checks[1].settings.dump(), R"({"min":1})");
  EXPECT_EQ(checks[2].kind, Kind::Schema);
  EXPECT_EQ(checks[3].name, "orders_id_present");
  EXPECT_EQ(checks[3].settings.dump(), R"({"column_path":"id","max":0})");

  manifest::QualitySpec keys;
  keys.freshness = manifest::FreshnessMode::None;
  keys.not_empty = false;
  keys.key_columns = {"a", "b"};
  auto two = defaults("t", "s", keys);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name, "t_a_present");
  EXPECT_EQ(two[1].name, "t_b_present");
  spec.freshness = manifest::FreshnessMode::Column;
  EXPECT_EQ(defaults("o", "s", spec)[0].settings.dump(),
            R"({"mode":"column","timestamp_column":null,"max_age_hours":168})");
}

TEST(QualityChecks, NormalisesTypesAndReadsTimes) {
  EXPECT_EQ(bigquery_type("integer[]"), "INT64");
  EXPECT_EQ(bigquery_type("  Timestamp With Time Zone "), "TIMESTAMP");
  EXPECT_EQ(bigquery_type("date"), "DATE");
  EXPECT_EQ(bigquery_type("DECIMAL(18,2)"), "NUMERIC");
  EXPECT_EQ(bigquery_type("STRUCT(a INTEGER)"), "RECORD");
  EXPECT_EQ(bigquery_type(" int [] []"), "INT64");
  EXPECT_EQ(bigquery_type("[][]"), "");
  // A list of lists many levels deep is read in one pass over its name.
  std::string deep = "float";
  for (int i = 0; i < 200000; ++i) deep += " []";
  EXPECT_EQ(bigquery_type(deep), "FLOAT64");
  using namespace std::chrono;
  auto at = [](int h, int m) { return sys_days(year(2024) / 5 / 1) + hours(h) + minutes(m); };
  EXPECT_EQ(parse_time("2024-05-01"), at(0, 0));
  EXPECT_EQ(parse_time("2024-05-01T10:30:00Z"), at(10, 30));
  EXPECT_EQ(parse_time("2024-05-01 12:30:00+02"), at(10, 30));
  EXPECT_EQ(parse_time(" 2024-05-01 10:30:00.5 "), at(10, 30) + milliseconds(500));
  EXPECT_EQ(parse_time("2024-05-01T12:30:00+02:00"), at(10, 30));
  EXPECT_FALSE(parse_time("yesterday"));
  EXPECT_FALSE(parse_time("2024-02-30"));
  // The clock holds 1677-09-21 to 2262-04-11: a time past either end is not
  // read (it wrapped round to another time before), and the ends still are.
  EXPECT_EQ(parse_time("2262-04-10T23:59:59.999999999Z"),
            sys_days(year(2262) / 4 / 10) + hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'999));
  EXPECT_EQ(parse_time("1677-09-22"), sys_days(year(1677) / 9 / 22));
  for (const char* far : {"2500-01-01", "9999-12-31T23:59:59Z", "1600-01-01", "0000-03-01", "2262-04-12"}) {
    EXPECT_FALSE(parse_time(far)) << far;
  }
}

}  // namespace
}  // namespace tarvo_ingest::quality
