// Tests of event sources: recipes, producer records, inputs and projections.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/events/source.hpp"
#include "support/stand_in.hpp"
#include "support/warehouse.hpp"

namespace tarvo_model::events {
namespace {

EventSource shop() {
  EventSource s;
  s.kind = "model";
  s.source_id = "m7";
  s.model_id = "orders_model";
  s.label = "Orders";
  s.view = "models.orders";
  s.fields = {{"timestamp", "created"}, {"user_id", "customer_email"}, {"value", "total"}, {"utm_source", "src"}};
  s.part = "SELECT 1";
  return s;
}

EventSource export_of(std::vector<std::pair<std::string, std::string>> fields) {
  EventSource s;
  s.source_id = "mp1";
  s.view = "raw.mp_events";
  s.fields = std::move(fields);
  s.mixpanel = true;
  return s;
}

TEST(EventSource, RecipeNamesIdentityProjectionFieldsPartAndView) {
  model_test::StandIn services;
  EXPECT_EQ(shop().recipe(services),
            "{\"identity\":[\"email|shared|email\"],\"projection\":\"mapped-event-projection:v3\","
            "\"fields\":{\"timestamp\":\"created\",\"user_id\":\"customer_email\",\"value\":\"total\","
            "\"utm_source\":\"src\"},\"part\":\"SELECT 1\",\"view\":\"models.orders\"}");
  auto mp = export_of({{"user_id", "distinct_id"}});
  EXPECT_EQ(mp.recipe(services),
            "{\"identity\":[\"user/mp1|source/mp1|exact\",\"device/mp1|source/mp1|exact\"],"
            "\"projection\":\"mixpanel-event-projection:v7\",\"fields\":{\"user_id\":\"distinct_id\"},\"part\":\"\","
            "\"view\":\"raw.mp_events\"}");
  auto moved = shop();
  moved.view = "models.orders_v2";
  EXPECT_NE(moved.recipe(services), shop().recipe(services));
  // A reporting currency chosen or changed builds the rows again, their
  // value being in it.
  auto eur = shop();
  eur.reporting_currency = "EUR";
  auto usd = shop();
  usd.reporting_currency = "USD";
  EXPECT_NE(eur.recipe(services), shop().recipe(services));
  EXPECT_NE(eur.recipe(services), usd.recipe(services));
  auto mp_eur = mp;
  mp_eur.reporting_currency = "EUR";
  EXPECT_NE(mp_eur.recipe(services), mp.recipe(services));
}

TEST(EventSource, ProducerRecords) {
  model_test::StandIn services;
  auto p = shop().producer(services);
  EXPECT_EQ(p.kind, "mapped");
  EXPECT_EQ(p.model_id, "orders_model");
  EXPECT_EQ(p.rules.key_column, "insert_id");
  EXPECT_EQ(p.required_fields.size(), 4u);
  EXPECT_EQ(p.required_fields.at("user_id"), "user_id");  // the part yields canonical names
  EXPECT_EQ(p.fields.size(), 5u);
  EXPECT_EQ(p.fields.at("utm_source"), "utm_source");
  EXPECT_EQ(p.value, "value");
  EXPECT_FALSE(p.currency);
  EXPECT_FALSE(p.device);
  EXPECT_EQ(p.user, (tarvo_canonical::events::config::IdSpec{"email", "shared", "email"}));

  auto chosen = shop();
  chosen.user_key = tarvo_canonical::IdSystem{"crm_id", "exact"};
  EXPECT_EQ(chosen.producer(services).user, (tarvo_canonical::events::config::IdSpec{"crm_id", "model/m7", "exact"}));

  auto mp =
      export_of({{"event_name", "event"}, {"insert_id", "iid"}, {"group_id", "g"}, {"city", "c"}}).producer(services);
  EXPECT_EQ(mp.kind, "mixpanel");
  EXPECT_EQ(mp.model_id, "mixpanel:mp1");
  EXPECT_EQ(mp.required_fields.size(), 1u);
  EXPECT_EQ(mp.required_fields.at("event_name"), "event");
  EXPECT_EQ(mp.fields.size(), 2u);  // insert_id, group_id and idempotency_key are left out
  EXPECT_FALSE(mp.value);
  ASSERT_TRUE(mp.device);
  EXPECT_EQ(mp.device->system, "device/mp1");
  EXPECT_EQ(mp.user.system, "user/mp1");  // no user column: the owner's key system
}

TEST(EventSource, InputRelationAndTimeColumn) {
  struct Case {
    EventSource source;
    std::string relation;
    std::string time;
  };
  const Case cases[] = {
      {export_of({}), "raw.mp_events", "\"event_time\""},
      {export_of({{"timestamp", "ti\"me"}}), "raw.mp_events", "\"ti\"\"me\""},
      {shop(), "(\nSELECT 1\n)", "\"timestamp\""},
  };
  for (const auto& c : cases) {
    auto input = c.source.input();
    EXPECT_EQ(input.relation, c.relation);
    EXPECT_EQ(input.time_column, c.time);
  }
}

TEST(EventSource, ExportsWithoutCurrencyHaveNoEmptySourceCurrency) {
  model_test::StandIn services;
  auto conn = model_test::warehouse();
  model_test::run(
      conn,
      "CREATE TABLE raw_mp AS SELECT 'i1' AS insert_id, 'buy' AS event, TIMESTAMP '2025-01-01' AS event_time, "
      "'u1' AS distinct_id, '{\"amount\": 5}' AS properties, TIMESTAMP '2025-01-02' AS extracted_at");
  auto plain = export_of({});
  auto rows = plain.rows_sql(services, "raw_mp", std::nullopt);
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(model_test::cell(conn, "SELECT coalesce(source_currency, 'null') FROM (" + *rows + ")"), "null");
  auto eur = plain;
  eur.reporting_currency = "EUR";
  rows = eur.rows_sql(services, "raw_mp", std::nullopt);
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(model_test::cell(conn, "SELECT CAST(value AS VARCHAR) || ' ' || currency FROM (" + *rows + ")"),
            "5.000000000 EUR");
  rows = eur.rows_sql(services, "raw_mp", "TIMESTAMP '2025-01-02'");  // nothing extracted after the bound
  ASSERT_TRUE(rows);
  EXPECT_EQ(model_test::cell(conn, "SELECT count(*) FROM (" + *rows + ")"), "0");
}

// A mapped source's amount in its own currency (a shop's order totals) is
// the row's value when that currency is the reporting one; in another
// currency it has no value, there being no conversion of events.
TEST(EventSource, MappedAmountsInTheReportingCurrencyAreTheirValue) {
  model_test::StandIn services;
  auto conn = model_test::warehouse();
  struct Case {
    std::optional<std::string> reporting;
    const char* source_currency;
    const char* want;  // value|currency
  } cases[] = {
      {"EUR", "EUR", "42.500000000|EUR"},
      {"EUR", "USD", "<null>|EUR"},
      {"EUR", "NULL", "<null>|EUR"},
      {std::nullopt, "EUR", "<null>|<null>"},
  };
  for (const auto& c : cases) {
    model_test::run(
        conn, fmt::format("CREATE OR REPLACE TABLE orders AS SELECT 'o1' AS insert_id, 'purchase' AS "
                          "event_name, TIMESTAMP '2025-01-01' AS \"timestamp\", 'u1' AS user_id, '{{}}' AS "
                          "properties, TIMESTAMP '2025-01-02' AS ingested_at, CAST(NULL AS DECIMAL(38, 9)) "
                          "AS value, CAST(NULL AS VARCHAR) AS currency, CAST(42.5 AS DECIMAL(38, 9)) AS "
                          "source_value, CAST({} AS VARCHAR) AS source_currency",
                          c.source_currency == std::string("NULL") ? "NULL" : fmt::format("'{}'", c.source_currency)));
    auto s = shop();
    s.fields = {{"timestamp", "timestamp"}, {"user_id", "user_id"},           {"value", "value"},
                {"currency", "currency"},   {"source_value", "source_value"}, {"source_currency", "source_currency"}};
    s.reporting_currency = c.reporting;
    auto rows = s.rows_sql(services, "orders", std::nullopt);
    ASSERT_TRUE(rows) << rows.error().chain();
    EXPECT_EQ(model_test::cell(conn,
                               "SELECT coalesce(CAST(value AS VARCHAR), '<null>') || '|' || coalesce(currency, "
                               "'<null>') FROM (" +
                                   *rows + ")"),
              std::optional<std::string>(c.want))
        << c.reporting.value_or("no reporting currency") << " " << c.source_currency;
  }
}

}  // namespace
}  // namespace tarvo_model::events
