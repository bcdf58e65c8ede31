// Tests of kept model parts, their union and the reporting-currency conversion.
#include "model/kept/kept.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/grouping/config.hpp"
#include "slog/slog.hpp"
#include "support/stand_in.hpp"
#include "support/warehouse.hpp"

namespace tarvo_model::kept {
namespace {

using tarvo_ingest::schema::Column;
using tarvo_ingest::schema::ColumnType;

Column column(std::string name, ColumnType::Kind kind) { return Column{std::move(name), ColumnType{kind, {}}, false}; }

const std::vector<Column> kEventShape = {
    column("event_name", ColumnType::Kind::String), column("timestamp", ColumnType::Kind::Timestamp),
    column("user_id", ColumnType::Kind::String), column("properties", ColumnType::Kind::Json)};

TEST(PartSql, EventPartItems) {
  model_test::StandIn services;
  KeptPart part;
  part.relation = "raw.orders";
  part.mapping = {{"event_name", "=Order placed"}, {"timestamp", "created at"}, {"properties", "*"}, {"value", "total"},
                  {"utm_source", "src"},           {"currency", "=ignored"}};
  part.source_id = "s1";
  part.source_name = "Bob's shop";
  auto sql = part_sql(PartKind::Event, true, kEventShape, part, services);
  ASSERT_TRUE(sql) << sql.error().chain();
  EXPECT_EQ(*sql,
            "SELECT CAST('Order placed' AS VARCHAR) AS \"event_name\",\n"
            "       CASE WHEN typeof(\"created at\") NOT IN ('VARCHAR', 'JSON') OR regexp_full_match(CASE WHEN "
            "typeof(\"created at\") = 'JSON' THEN json_extract_string(CAST(\"created at\" AS VARCHAR), '$') ELSE "
            "CAST(\"created at\" AS VARCHAR) END, "
            "'\\s*[0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]+)?)?Z?)?\\s*') THEN "
            "CAST(\"created at\" AS TIMESTAMP) ELSE CAST(CAST(CASE WHEN typeof(\"created at\") = 'JSON' THEN "
            "json_extract_string(CAST(\"created at\" AS VARCHAR), '$') ELSE CAST(\"created at\" AS VARCHAR) END AS "
            "TIMESTAMPTZ) AS TIMESTAMP) END AS \"timestamp\",\n"
            "       CAST(NULL AS VARCHAR) AS \"user_id\",\n"
            "       CAST(to_json(struct_pack(*COLUMNS(*))) AS JSON) AS \"properties\",\n"
            "       \"total\" AS \"value\",\n"
            "       \"=ignored\" AS \"currency\",\n"
            "       CASE WHEN typeof(\"src\") = 'JSON' THEN json_extract_string(CAST(\"src\" AS VARCHAR), '$') ELSE "
            "CAST(\"src\" AS VARCHAR) END AS \"utm_source\",\n"
            "       CAST('s1' AS VARCHAR) AS \"source_id\",\n"
            "       CAST('Bob''s shop' AS VARCHAR) AS \"source_name\"\n"
            "FROM raw.orders");
  auto nul = part;
  nul.mapping.push_back({"user_id", std::string("us\0er", 5)});
  auto refused = part_sql(PartKind::Event, true, kEventShape, nul, services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The part of source \"s1\" holds a NUL byte, which SQL text cannot carry.");
  // Another shape takes no value or text fields, and no source columns unless asked.
  auto other = part_sql(PartKind::Other, false, {column("value", ColumnType::Kind::Float)}, part, services);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "SELECT CAST(\"total\" AS DOUBLE) AS \"value\"\nFROM raw.orders");
}

TEST(PartSql, PeopleParts) {
  model_test::StandIn services;
  auto conn = model_test::warehouse();
  model_test::run(conn, "CREATE TABLE people AS SELECT 'a@x.io' AS mail, 'Ann' AS name");
  KeptPart part;
  part.relation = "people";
  part.mapping = {{"full_name", "name"}, {"attributes", "*"}};
  part.source_id = "crm";
  part.customer_mapping = tarvo_canonical::CustomerMapping{
      {{"mail", services.email_system()}}, services.email_system(), {tarvo_canonical::Owner::Kind::Source, "crm"}};
  std::vector<Column> shape = {column("full_name", ColumnType::Kind::String),
                               column("attributes", ColumnType::Kind::Json)};
  auto sql = part_sql(PartKind::User, false, shape, part, services);
  ASSERT_TRUE(sql) << sql.error().chain();
  EXPECT_NE(sql->find("ELSE CAST(\"mail\" AS VARCHAR) END AS \"__identifier_0\""), std::string::npos) << *sql;
  EXPECT_EQ(model_test::cell(conn, "SELECT identifiers[1] FROM (" + *sql + ")"), "email:a@x.io");

  part.customer_mapping.reset();
  slog::Capture capture(slog::Level::Warn);
  auto none = part_sql(PartKind::User, false, shape, part, services);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(capture.count("a user part has no customer mapping"), 1u);
  EXPECT_EQ(model_test::cell(conn, "SELECT count(*) FROM (" + *none + ")"), "0");
}

// A mapped column of DuckDB's type JSON is read as the value it holds: a
// JSON string as its text, so a name or an id kept its quotes and a time
// written with an offset stood at its wall clock ("2026-03-08T02:30:00-05:00"
// at 02:30, not 07:30 UTC); a number or a boolean as written, null as NULL.
// Columns of the other types read as before, each through every branch of
// the forms that test the column's type.
TEST(PartSql, JsonColumnsAreReadAsTheValuesTheyHold) {
  model_test::StandIn services;
  auto conn = model_test::warehouse();
  model_test::run(conn,
                  "CREATE TABLE orders AS SELECT CAST('\"order_paid\"' AS JSON) AS j_text, "
                  "CAST('450789469' AS JSON) AS j_number, CAST('true' AS JSON) AS j_bool, "
                  "CAST('null' AS JSON) AS j_null, CAST('{\"a\": 1}' AS JSON) AS j_object, "
                  "CAST('\"2026-03-08T02:30:00-05:00\"' AS JSON) AS j_offset, "
                  "CAST('\"2026-11-01 01:30:00\"' AS JSON) AS j_plain, CAST('\"a@x.io\"' AS JSON) AS j_mail, "
                  "'order_paid' AS v_text, '2026-11-01T01:30:00-04:00' AS v_offset, CAST(42 AS BIGINT) AS b, "
                  "TIMESTAMP '2026-11-01 01:30:00' AS ts, DATE '2026-11-01' AS d");
  struct Case {
    const char* field;
    const char* column;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"event_name", "j_text", "order_paid"},
      {"user_id", "j_number", "450789469"},
      {"user_id", "j_bool", "true"},
      {"user_id", "j_null", std::nullopt},
      {"user_id", "j_object", "{\"a\":1}"},
      {"utm_source", "j_text", "order_paid"},
      {"utm_source", "j_null", std::nullopt},
      {"event_name", "v_text", "order_paid"},
      {"utm_source", "v_text", "order_paid"},
      {"user_id", "b", "42"},
      {"utm_source", "b", "42"},
      {"user_id", "ts", "2026-11-01 01:30:00"},
      {"timestamp", "j_offset", "2026-03-08 07:30:00"},
      {"timestamp", "j_plain", "2026-11-01 01:30:00"},
      {"timestamp", "j_null", std::nullopt},
      {"timestamp", "v_offset", "2026-11-01 05:30:00"},
      {"timestamp", "ts", "2026-11-01 01:30:00"},
      {"timestamp", "d", "2026-11-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {}", c.field, c.column));
    KeptPart part;
    part.relation = "orders";
    part.mapping = {{c.field, c.column}};
    part.source_id = "s1";
    auto sql = part_sql(PartKind::Event, false, kEventShape, part, services);
    ASSERT_TRUE(sql) << sql.error().chain();
    EXPECT_EQ(model_test::cell(conn, fmt::format("SELECT \"{}\" FROM ({})", c.field, *sql)), c.want) << *sql;
  }

  // A person's identifier read from a JSON column is the address it holds.
  KeptPart person;
  person.relation = "orders";
  person.mapping = {{"full_name", "j_text"}};
  person.source_id = "crm";
  person.customer_mapping = tarvo_canonical::CustomerMapping{
      {{"j_mail", services.email_system()}}, services.email_system(), {tarvo_canonical::Owner::Kind::Source, "crm"}};
  auto sql = part_sql(PartKind::User, false, {column("full_name", ColumnType::Kind::String)}, person, services);
  ASSERT_TRUE(sql) << sql.error().chain();
  EXPECT_EQ(model_test::cell(conn, "SELECT identifiers[1] FROM (" + *sql + ")"), "email:a@x.io");
}

// An ad row's v_date is the day its source reports the figures for, as
// written: an offset names the zone of that day, not an instant to move to
// UTC, so 2024-03-10T00:00:00+14:00 stays on March 10 (read as an instant it
// fell on March 9, and 23:30 at -11:00 on March 11). Every form keeps its
// written wall time; the events' times are instants all the same.
TEST(PartSql, AnAdRowsDayIsTheDayWritten) {
  model_test::StandIn services;
  auto conn = model_test::warehouse();
  model_test::run(conn,
                  "CREATE TABLE ads AS SELECT '2024-03-10T00:00:00+14:00' AS far_east, "
                  "'2024-03-10T23:30:00-11:00' AS far_west, '2024-03-10T20:00:00Z' AS utc, "
                  "'2024-03-10' AS plain, '2024-03-10 02:30:00' AS naive, "
                  "CAST('\"2024-03-10T01:00:00+05:30\"' AS JSON) AS j_offset, "
                  "TIMESTAMP '2024-03-10 23:59:59' AS ts, DATE '2024-03-10' AS d, "
                  "CAST(NULL AS VARCHAR) AS missing, '2024-03-10 23:00:00 America/New_York' AS zoned, "
                  "'2024-03-10T00:15:00 Pacific/Kiritimati' AS zoned_east, "
                  "CAST('\"2024-03-10 00:00:00 America/Sao_Paulo\"' AS JSON) AS j_zoned");
  const std::vector<Column> shape = {column("v_date", ColumnType::Kind::Timestamp),
                                     column("v_ad_platform", ColumnType::Kind::String)};
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"far_east", "2024-03-10 00:00:00"},
      {"far_west", "2024-03-10 23:30:00"},
      {"utc", "2024-03-10 20:00:00"},
      {"plain", "2024-03-10 00:00:00"},
      {"naive", "2024-03-10 02:30:00"},
      {"j_offset", "2024-03-10 01:00:00"},
      {"ts", "2024-03-10 23:59:59"},
      {"d", "2024-03-10 00:00:00"},
      {"missing", std::nullopt},
      // A zone named after the time says the same as an offset does.
      {"zoned", "2024-03-10 23:00:00"},
      {"zoned_east", "2024-03-10 00:15:00"},
      {"j_zoned", "2024-03-10 00:00:00"},
  };
  for (const auto& [written, want] : cases) {
    SCOPED_TRACE(written);
    KeptPart part;
    part.relation = "ads";
    part.mapping = {{"v_date", written}, {"v_ad_platform", "=google_ads"}};
    part.source_id = "s1";
    auto sql = part_sql(PartKind::Other, true, shape, part, services);
    ASSERT_TRUE(sql) << sql.error().chain();
    EXPECT_EQ(model_test::cell(conn, fmt::format("SELECT CAST(v_date AS VARCHAR) FROM ({})", *sql)), want) << *sql;
  }
  // An event's time so written is the instant it names.
  auto event =
      part_sql(PartKind::Event, false, kEventShape, {"ads", {{"timestamp", "far_east"}}, "s1", "", {}}, services);
  ASSERT_TRUE(event) << event.error().chain();
  EXPECT_EQ(model_test::cell(conn, fmt::format("SELECT CAST(\"timestamp\" AS VARCHAR) FROM ({})", *event)),
            "2024-03-09 10:00:00");
}

TEST(UnionSql, JoinsInOrder) {
  EXPECT_EQ(union_sql({}), "");
  EXPECT_EQ(union_sql({"SELECT 1"}), "SELECT 1");
  EXPECT_EQ(union_sql({"SELECT 1", "SELECT 2", "SELECT 3"}), "SELECT 1\nUNION ALL\nSELECT 2\nUNION ALL\nSELECT 3");
}

TEST(AdsInReportingCurrency, RefusesWhatIsNotAnIsoCode) {
  for (std::string bad : {"eur", "EURO", "", "EU", "E\"R"}) {
    auto sql = ads_in_reporting_currency("SELECT 1", bad, "rates");
    ASSERT_FALSE(sql) << bad;
    EXPECT_EQ(sql.error().message(),
              "reporting_currency " + grouping::quoted_name(bad) + " is not a 3-letter ISO code");
  }
  EXPECT_EQ(ads_in_reporting_currency("SELECT 1", "eur", "r").error().message(),
            "reporting_currency \"eur\" is not a 3-letter ISO code");
  EXPECT_TRUE(ads_in_reporting_currency("SELECT 1", "EUR", "r"));
}

TEST(AdsInReportingCurrency, ConvertsEachRow) {
  auto conn = model_test::warehouse();
  model_test::run(
      conn,
      "CREATE TABLE rates (base_currency VARCHAR, target_currency VARCHAR, date DATE, exchange_rate DOUBLE);"
      "INSERT INTO rates VALUES ('USD', 'EUR', DATE '2025-03-07', 0.5), ('USD', 'EUR', DATE '2025-03-06', 0.4),"
      "('GBP', 'EUR', DATE '2025-03-02', 1.2);"
      "CREATE TABLE ads (id VARCHAR, v_date DATE, v_spend DOUBLE, v_spend_local DOUBLE, v_revenue DOUBLE, "
      "v_currency_source VARCHAR, v_currency_reporting VARCHAR, v_currency_rate DOUBLE);"
      "INSERT INTO ads VALUES "
      "('monday', DATE '2025-03-10', NULL, 10, 4, 'USD', NULL, NULL),"  // Friday's rate
      "('stale', DATE '2025-03-10', NULL, 10, 4, 'GBP', NULL, NULL),"   // a rate 8 days old
      "('own', DATE '2025-03-10', NULL, 7, 3, 'EUR', NULL, NULL),"      // already the currency
      "('kept', DATE '2025-03-10', 9, 99, 5, 'USD', 'EUR', 0.09),"      // converted before
      "('unknown', DATE '2025-03-10', 8, NULL, NULL, NULL, NULL, NULL),"
      // Codes as people type them in a file: any case, spaces around, blank.
      "('lower', DATE '2025-03-10', NULL, 10, 4, ' usd ', NULL, NULL),"
      "('own lower', DATE '2025-03-10', NULL, 7, 3, 'eur', NULL, NULL),"
      "('kept lower', DATE '2025-03-10', 9, 99, 5, 'USD', 'eur', 0.09),"
      "('blank', DATE '2025-03-10', NULL, 8, NULL, ' ', NULL, NULL);");
  auto sql = ads_in_reporting_currency("SELECT * FROM ads", "EUR", "rates");
  ASSERT_TRUE(sql);
  struct Case {
    const char* id;
    const char* want;  // spend|local|revenue|reporting|source|rate
  };
  const Case cases[] = {
      {"monday", "5.0|10.0|2.0|EUR|USD|0.5"},
      {"stale", "-|10.0|-|-|GBP|-"},
      {"own", "7.0|7.0|3.0|EUR|EUR|1.0"},
      {"kept", "9.0|99.0|5.0|EUR|USD|0.09"},
      {"unknown", "-|8.0|-|-|-|-"},
      {"lower", "5.0|10.0|2.0|EUR|USD|0.5"},
      {"own lower", "7.0|7.0|3.0|EUR|EUR|1.0"},
      {"kept lower", "9.0|99.0|5.0|EUR|USD|0.09"},
      {"blank", "-|8.0|-|-|-|-"},
  };
  for (const auto& c : cases) {
    auto row = model_test::cell(
        conn,
        fmt::format("SELECT concat_ws('|', coalesce(CAST(v_spend AS VARCHAR), '-'), coalesce(CAST(v_spend_local AS "
                    "VARCHAR), '-'), coalesce(CAST(v_revenue AS VARCHAR), '-'), coalesce(v_currency_reporting, "
                    "'-'), coalesce(v_currency_source, '-'), coalesce(CAST(v_currency_rate AS VARCHAR), '-')) "
                    "FROM ({}) WHERE id = '{}'",
                    *sql, c.id));
    EXPECT_EQ(row, c.want) << c.id;
  }
}

}  // namespace
}  // namespace tarvo_model::kept
