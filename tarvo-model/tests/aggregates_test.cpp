// Tests of event aggregates: reading definitions, their SQL and the build.
#include "model/aggregates/aggregates.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canonical/lookup.hpp"
#include "canonical/shape.hpp"
#include "decode/json_reader.hpp"
#include "slog/slog.hpp"
#include "support/warehouse.hpp"

namespace tarvo_model::aggregates {
namespace {

std::expected<AggregateConfig, errs::Error> read(std::string_view json) {
  auto node = decode::read_json(json);
  EXPECT_TRUE(node) << json;
  return config(*node);
}

std::string definition(std::string_view aggregate, std::string_view dimension = "Orders",
                       std::string_view source = "user_profile") {
  return fmt::format(
      R"({{"dimension": "{}", "kind": "event_aggregate", "propertySource": "{}", "eventAggregate": {}}})", dimension,
      source, aggregate);
}

TEST(AggregateConfig, RefusalsForTheUser) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[]", "Pick an event."},
      {"\"count\"", "Pick an event."},
      {definition(R"({"measure": "count"})"), "Pick an event."},
      {definition(R"({"eventName": 3, "measure": "count"})"), "Pick an event."},
      {definition(R"({"eventName": "a", "eventName": "b", "measure": "count"})"), "Pick an event."},
      {definition(R"({"eventName": "  ", "measure": "count"})"), "Pick an event."},
      {R"(["n", "event_aggregate", "user_profile"])", "Pick an event."},
      {definition(R"({"eventName": "buy", "measure": "count"})", "Orders", "events"),
       "Event aggregates describe people; use User properties."},
      {definition(R"({"eventName": "buy", "measure": "sum"})"), "Pick the property to sum."},
      {definition(R"({"eventName": "buy", "measure": "sum", "property": " "})"), "Pick the property to sum."},
      {definition(R"({"eventName": "buy", "measure": "Count"})"), "Count is not a value an Event aggregate gives."},
      {definition(R"({"eventName": "buy", "measure": "count"})", "Emails"),
       "Customers already has a column emails; choose another property name."},
      {definition(R"({"eventName": "buy", "measure": "count"})", "properties"),
       "Customers already has a column properties; choose another property name."},
      {definition(R"({"eventName": "buy", "measure": "count"})", "  "),
       "Dimension is required (e.g. channel, device_class)"},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
}

TEST(AggregateConfig, ReadsAndNormalizes) {
  auto r = read(definition(R"({"eventName": " Order placed ", "sourceIds": [], "measure": "count", "property": "x"})",
                           "Order Count"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->dimension, "order_count");
  EXPECT_EQ(r->event_aggregate.event_name, "Order placed");
  EXPECT_FALSE(r->event_aggregate.source_ids);
  EXPECT_FALSE(r->event_aggregate.property);
  auto sum =
      read(definition(R"({"eventName": "buy", "sourceIds": null, "measure": "sum", "property": " price "})", "Email"));
  ASSERT_TRUE(sum) << sum.error().chain();  // the singular is not a Customers column
  EXPECT_EQ(sum->event_aggregate.property, "price");
  auto array = read(R"(["Orders", "event_aggregate", "user_profile", ["buy", null, "count", null]])");
  auto object = read(definition(R"({"eventName": "buy", "measure": "count"})"));
  ASSERT_TRUE(array);
  ASSERT_TRUE(object);
  EXPECT_EQ(values_sql({*array}), values_sql({*object}));
  EXPECT_FALSE(read(R"(["Orders", "event_aggregate", "user_profile", ["buy", null, "count"]])"));
}

AggregateConfig make(std::string name, std::string event, std::string measure,
                     std::optional<std::string> property = std::nullopt,
                     std::optional<std::vector<std::string>> sources = std::nullopt) {
  return {std::move(name),
          "event_aggregate",
          "user_profile",
          {std::move(event), std::move(sources), std::move(measure), std::move(property)}};
}

TEST(AggregateSql, FiltersMeasuresAndTheStatement) {
  auto obrien = make("signups", "O'Brien signup", "count", std::nullopt, std::vector<std::string>{"s'1", "s2"});
  EXPECT_EQ(filter(obrien.event_aggregate), "e.event_name = 'O''Brien signup' AND e.source_id IN ('s''1', 's2')");
  EXPECT_EQ(measure_sql(obrien.event_aggregate),
            "count(*) FILTER (WHERE e.event_name = 'O''Brien signup' AND e.source_id IN ('s''1', 's2'))");
  for (std::optional<std::string> p :
       {std::optional<std::string>(), std::optional<std::string>("value"), std::optional<std::string>("v_value")})
    EXPECT_EQ(measure_sql(make("r", "buy", "sum", p).event_aggregate),
              "sum(CAST(e.value AS DOUBLE)) FILTER (WHERE e.event_name = 'buy')");
  EXPECT_EQ(measure_sql(make("f", "buy", "first_time").event_aggregate),
            "min(e.event_time) FILTER (WHERE e.event_name = 'buy')");
  auto sql = values_sql({obrien, make("last", "buy", "last_time"), make("n", "buy", "count")});
  EXPECT_EQ(sql,
            "SELECT l.vuid, count(*) FILTER (WHERE e.event_name = 'O''Brien signup' AND e.source_id IN ('s''1', "
            "'s2')) AS \"signups\", max(e.event_time) FILTER (WHERE e.event_name = 'buy') AS \"last\", count(*) FILTER "
            "(WHERE e.event_name = 'buy') AS \"n\"\n"
            "         FROM (SELECT * FROM tarvo.canonical_events WHERE event_name IN ('O''Brien signup', 'buy')) AS e\n"
            "         JOIN identity.customer_identifiers AS l\n"
            "           ON l.id_system = e.id_system AND l.\"scope\" = e.\"scope\" AND l.identifier_value = "
            "e.identifier_value\n"
            "         GROUP BY l.vuid");
  auto [columns, join] = customer_columns_sql({make("n", "buy", "count"), make("r", "buy", "sum")});
  EXPECT_EQ(columns, ", COALESCE(a.\"n\", 0) AS \"n\", a.\"r\" AS \"r\"");
  EXPECT_EQ(join, " LEFT JOIN identity.event_aggregates AS a ON a.vuid = c.vuid");
}

class AggregateBuild : public ::testing::Test {
 protected:
  AggregateBuild() : conn_(model_test::warehouse()) {
    model_test::run(conn_, "CREATE SCHEMA tarvo; CREATE TABLE tarvo.canonical_events (" +
                               tarvo_canonical::events::shape::columns("JSON") + ")");
    EXPECT_TRUE(tarvo_canonical::lookup::ensure_lookup(conn_));
    model_test::run(
        conn_,
        "INSERT INTO identity.customer_identifiers (id_system, \"scope\", identifier_value, vuid) VALUES "
        "('email', 'shared', 'ann@x.io', 'ann'), ('email', 'shared', 'bob@x.io', 'bob'), "
        "('email', 'shared', 'cat@x.io', 'cat');"
        "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, value, properties, "
        "id_system, "
        "\"scope\", identifier_value) VALUES "
        "('1', 'shop', 'buy', TIMESTAMP '2025-01-01', 10, '{\"a''b\": \"2\", \"x'') OR (''1\": \"3\", "
        "\"ends\\\\\": \"4\"}', "
        "'email', 'shared', 'ann@x.io'),"
        "('2', 'shop', 'buy', TIMESTAMP '2025-02-01', 5, '{\"a''b\": \"oops\"}', 'email', 'shared', 'ann@x.io'),"
        "('3', 'ads', 'buy', TIMESTAMP '2025-03-01', 7, '{}', 'email', 'shared', 'bob@x.io'),"
        "('4', 'shop', 'view', TIMESTAMP '2025-03-01', NULL, '{}', 'email', 'shared', 'cat@x.io');");
  }
  duck::Connection conn_;
};

TEST_F(AggregateBuild, DropsWithoutDefinitionsOrInputs) {
  model_test::run(conn_, "CREATE TABLE identity.event_aggregates AS SELECT 1 AS vuid");
  ASSERT_TRUE(build(conn_, {}));
  EXPECT_EQ(model_test::cell(conn_, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'event_aggregates'"), "0");
  model_test::run(conn_, "CREATE TABLE identity.event_aggregates AS SELECT 1 AS vuid");
  slog::Capture capture(slog::Level::Info);
  auto ready = inputs_ready(conn_);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);  // identity has not run: no customer list
  ASSERT_TRUE(build(conn_, {make("n", "buy", "count")}));
  EXPECT_EQ(model_test::cell(conn_, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'event_aggregates'"), "0");
  EXPECT_TRUE(capture.messages().empty());
  model_test::run(conn_, "CREATE VIEW identity.customer_list AS SELECT 'ann' AS vuid");
  EXPECT_FALSE(*inputs_ready(conn_));  // a view does not count
}

TEST_F(AggregateBuild, PeopleWithZeroAndNullAggregates) {
  model_test::run(conn_,
                  "CREATE TABLE identity.customer_list AS SELECT * FROM (VALUES ('ann'), ('bob'), ('cat'), "
                  "('dan')) AS t(vuid)");
  std::vector<AggregateConfig> defs = {
      make("shop_buys", "buy", "count", std::nullopt, std::vector<std::string>{"shop"}),
      make("revenue", "buy", "sum", std::nullopt, std::vector<std::string>{"shop"}),
      make("first_buy", "buy", "first_time", std::nullopt, std::vector<std::string>{"shop"}),
      make("quoted", "buy", "sum", "a'b"),
      make("injected", "buy", "sum", "x') OR ('1"),
      make("slashed", "buy", "sum", "ends\\"),
  };
  slog::Capture capture(slog::Level::Info);
  auto built = build(conn_, defs);
  ASSERT_TRUE(built) << built.error().chain();
  EXPECT_EQ(capture.count("event aggregates made"), 1u);
  auto [columns, join] = customer_columns_sql(defs);
  auto rows = model_test::cell(
      conn_,
      "SELECT string_agg(concat_ws('|', c.vuid, shop_buys, coalesce(CAST(revenue AS VARCHAR), '-'), "
      "coalesce(CAST(first_buy AS VARCHAR), '-'), coalesce(CAST(quoted AS VARCHAR), '-'), "
      "coalesce(CAST(injected AS VARCHAR), '-'), coalesce(CAST(slashed AS VARCHAR), '-')), ' ' ORDER BY c.vuid) "
      "FROM (SELECT c.*" +
          columns + " FROM identity.customer_list AS c" + join + ") AS c");
  // bob's purchase came from another source; cat has only other events; dan has none at all.
  EXPECT_EQ(rows, "ann|2|15.0|2025-01-01 00:00:00|2.0|3.0|4.0 bob|0|-|-|-|-|- cat|0|-|-|-|-|- dan|0|-|-|-|-|-");
  // cat has none of the events named: no row, and Customers shows 0 and NULL all the same.
  EXPECT_EQ(model_test::cell(conn_, "SELECT count(*) FROM identity.event_aggregates"), "2");
}

TEST_F(AggregateBuild, TextsThatAreNoFiniteNumberAddNothing) {
  model_test::run(
      conn_,
      "CREATE TABLE identity.customer_list AS SELECT * FROM (VALUES ('ann'), ('bob')) AS t(vuid);"
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, properties, "
      "id_system, \"scope\", identifier_value) VALUES "
      "('p1', 'shop', 'visit', TIMESTAMP '2025-01-01', '{\"pts\": \"5\"}', 'email', 'shared', 'ann@x.io'),"
      "('p2', 'shop', 'visit', TIMESTAMP '2025-01-02', '{\"pts\": \"NaN\"}', 'email', 'shared', 'ann@x.io'),"
      "('p3', 'shop', 'visit', TIMESTAMP '2025-01-03', '{\"pts\": \"Infinity\"}', 'email', 'shared', "
      "'bob@x.io'),"
      "('p4', 'shop', 'visit', TIMESTAMP '2025-01-04', '{\"pts\": \"1e400\"}', 'email', 'shared', "
      "'bob@x.io'),"
      "('p5', 'shop', 'visit', TIMESTAMP '2025-01-05', '{\"pts\": \" 3 \"}', 'email', 'shared', "
      "'bob@x.io'),"
      "('p6', 'shop', 'visit', TIMESTAMP '2025-01-06', '{\"pts\": \"-inf\"}', 'email', 'shared', "
      "'bob@x.io')");
  ASSERT_TRUE(build(conn_, {make("points", "visit", "sum", "pts")}));
  EXPECT_EQ(model_test::cell(conn_,
                             "SELECT string_agg(vuid || '=' || CAST(points AS VARCHAR), ' ' ORDER BY vuid) FROM "
                             "identity.event_aggregates"),
            "ann=5.0 bob=3.0");
}

TEST_F(AggregateBuild, AFailedBuildSaysSo) {
  model_test::run(conn_, "CREATE TABLE identity.customer_list AS SELECT 'ann' AS vuid");
  model_test::run(conn_, "ALTER TABLE tarvo.canonical_events DROP COLUMN value");
  auto built = build(conn_, {make("r", "buy", "sum")});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message().starts_with("making the Event aggregates: Binder Error"))
      << built.error().chain();
}

}  // namespace
}  // namespace tarvo_model::aggregates
