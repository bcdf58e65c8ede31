// The event catalog through its routes: events and properties read from the
// canonical events once per producer fingerprint, named, ordered, typed and
// completed with the user's definitions.
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/catalog/catalog.hpp"
#include "engine/control/definitions.hpp"
#include "engine/control/sources.hpp"
#include "engine/workspace/workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace catalog = tarvo_engine::catalog;

class CatalogRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }
  void sql(const std::string& text) {
    auto conn = state_->workspace().warehouse();
    auto r = conn->query(text);
    ASSERT_TRUE(r) << r.error().chain();
  }
  void make_tables() {
    sql("CREATE SCHEMA IF NOT EXISTS tarvo;"
        "CREATE TABLE tarvo.canonical_events (event_name VARCHAR, source_id VARCHAR, event_time TIMESTAMP, "
        "properties JSON);"
        "CREATE TABLE tarvo.canonical_event_producers (model_id VARCHAR, source_id VARCHAR, recipe VARCHAR, "
        "built_at TIMESTAMP);"
        "INSERT INTO tarvo.canonical_event_producers VALUES ('m1', 's1', 'r', TIMESTAMP '2026-01-01 00:00:00');");
  }
  Json data(const std::string& target) {
    auto r = ask("GET", target);
    EXPECT_EQ(r.status, 200u) << r.body;
    return Json::parse(r.body)["data"];
  }
};

TEST_F(CatalogRoutes, WithoutCanonicalTablesBothListsAreEmpty) {
  EXPECT_EQ(data("/v1/catalog/events"), Json::array());
  EXPECT_EQ(data("/v1/catalog/event-properties"), Json::array());
  EXPECT_EQ(state_->catalog().reads(), 0u) << "nothing was read or cached";
}

TEST_F(CatalogRoutes, EventsAndPropertiesAreNamedOrderedTypedAndDefined) {
  make_tables();
  ASSERT_TRUE(
      tarvo_engine::control::sources::insert_source(state_->control(), "s1", "Shop", "shopify", Json::object(), 60));
  sql("INSERT INTO tarvo.canonical_events VALUES "
      "('Order Completed', 's1', TIMESTAMP '2026-03-01 10:00:00', '{\"amount\": 5, \"mixed\": \"a\", \"gone\": null}'),"
      "('Order Completed', 's1', TIMESTAMP '2026-03-02 10:00:00', '{\"amount\": 7.5, \"mixed\": 3, \"nested\": {\"a\": "
      "1}}'),"
      "('Order Completed', 's1', TIMESTAMP '2026-01-01 10:00:00', '{\"old\": 1}'),"
      "('Signed Up', 'deleted', TIMESTAMP '2026-03-01 10:00:00', '{\"plan\": \"pro\"}'),"
      "('Signed Up', 's1', TIMESTAMP '2026-03-01 10:00:00', '[1]'),"
      "(NULL, 's1', TIMESTAMP '2026-03-01 10:00:00', '{}')");
  ASSERT_TRUE(tarvo_engine::control::change_definition(
      state_->control(),
      {.subject_id = tarvo_engine::control::event_subject("Order Completed"), .display_name = "Orders"}));
  auto events = data("/v1/catalog/events");
  ASSERT_EQ(events.size(), 3u) << events.dump();
  // A deleted source's events come first.
  EXPECT_EQ(events[0]["sourceName"], nullptr);
  EXPECT_EQ(events[0]["eventName"], "Signed Up");
  EXPECT_EQ(
      events[1].dump(),
      R"({"subjectId":"event:Order%20Completed","eventName":"Order Completed","sourceId":"s1",)"
      R"("sourceName":"Shop","events":3,"firstSeenAt":"2026-01-01T10:00:00Z","lastSeenAt":"2026-03-02T10:00:00Z",)"
      R"("displayName":"Orders","description":null,"status":"active"})");
  EXPECT_EQ(events[2]["eventName"], "Signed Up");

  auto props = data("/v1/catalog/event-properties");
  std::map<std::string, Json> types;
  for (const auto& p : props) {
    if (p["eventName"] == "Order Completed") types[p["property"]] = p["dataType"];
  }
  EXPECT_EQ(types["amount"], "number");
  EXPECT_EQ(types["mixed"], "mixed");
  EXPECT_EQ(types["nested"], "object");
  EXPECT_EQ(types["gone"], nullptr) << "always null: no type";
  EXPECT_FALSE(types.contains("old")) << "more than 30 days before the source's newest event";
  EXPECT_EQ(props[0]["sourceName"], nullptr) << "the deleted source's property sorts first";

  // Filtered: exact names only, each name read once while the events stay.
  auto one = data("/v1/catalog/event-properties?event=Signed%20Up");
  ASSERT_EQ(one.size(), 1u) << one.dump();
  EXPECT_EQ(one[0]["property"], "plan");
  EXPECT_EQ(data("/v1/catalog/event-properties?event=signed%20up"), Json::array());
  const auto reads = state_->catalog().reads();
  EXPECT_EQ(data("/v1/catalog/event-properties?event=Signed%20Up"), one);
  EXPECT_EQ(data("/v1/catalog/event-properties?event=signed%20up"), Json::array());
  data("/v1/catalog/events");
  EXPECT_EQ(state_->catalog().reads(), reads);

  // A rebuilt producer makes the next listing read again.
  sql("UPDATE tarvo.canonical_event_producers SET built_at = TIMESTAMP '2026-04-01 00:00:00'");
  sql("INSERT INTO tarvo.canonical_events VALUES ('Order Completed', 's1', TIMESTAMP '2026-03-03 10:00:00', "
      "'{\"amount\": \"five\"}')");
  auto again = data("/v1/catalog/events");
  EXPECT_EQ(again[1]["events"], 4);
  EXPECT_EQ(state_->catalog().reads(), reads + 1);
  // The sampled number, now seen as text too, is recorded as mixed.
  auto mixed = data("/v1/catalog/event-properties?event=Order%20Completed");
  auto defs = tarvo_engine::control::definitions(state_->control());
  ASSERT_TRUE(defs);
  EXPECT_EQ(defs->at(tarvo_engine::control::prop_subject("Order Completed", "amount")).data_type, "mixed");
}

// Each source's properties come from its newest 20,000 events of the look-back
// alone, whatever the number of its sources and events; the filtered read
// takes them among the named event's rows.
TEST_F(CatalogRoutes, PropertiesAreSampledFromEachSourcesNewestEvents) {
  make_tables();
  // s1: 20,001 events a minute apart; the oldest alone carries "oldest", the
  // newest "newest". s2: three events, each with a property of its own.
  sql("INSERT INTO tarvo.canonical_events SELECT CASE WHEN i % 2 = 0 THEN 'A' ELSE 'B' END, 's1', "
      "TIMESTAMP '2026-03-01 00:00:00' + to_minutes(i), CASE WHEN i = 0 THEN '{\"oldest\": 1}' WHEN i = 20000 THEN "
      "'{\"newest\": 1}' ELSE '{\"n\": 1}' END FROM range(0, 20001) t(i);"
      "INSERT INTO tarvo.canonical_events VALUES ('A', 's2', TIMESTAMP '2020-01-01 00:00:00', '{\"p1\": 1}'),"
      "('A', 's2', TIMESTAMP '2020-01-02 00:00:00', '{\"p2\": \"x\"}'), ('B', 's2', TIMESTAMP '2020-01-03 "
      "00:00:00', '{\"p3\": true}');");
  auto conn = state_->workspace().reader();
  ASSERT_TRUE(conn);
  auto listed = [](const std::vector<catalog::CatalogProperty>& props) {
    std::set<std::string> out;
    for (const auto& p : props) out.insert(p.source_id + "/" + p.event_name + "/" + p.property);
    return out;
  };
  auto all = catalog::event_properties(*conn, std::nullopt);
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_EQ(listed(*all), (std::set<std::string>{"s1/A/n", "s1/A/newest", "s1/B/n", "s2/A/p1", "s2/A/p2", "s2/B/p3"}));
  for (const auto& p : *all) {
    if (p.property == "newest") {
      EXPECT_EQ(p.last_seen_at, "2026-03-14T21:20:00Z");
    }
  }
  // Among the 10,001 events named A, the oldest is within the newest 20,000.
  auto a = catalog::event_properties(*conn, "A");
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(listed(*a), (std::set<std::string>{"s1/A/n", "s1/A/newest", "s1/A/oldest", "s2/A/p1", "s2/A/p2"}));

  // Through the cache the same: with the full list cached (as after every
  // sync), before it, and read again.
  catalog::Cache cache;
  auto first = cache.properties(*conn, "A");
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(listed(*first), listed(*a));
  cache.warm(*conn);
  const auto reads = cache.reads();
  auto again = cache.properties(*conn, "A");
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(listed(*again), listed(*a)) << "the full list leaves the oldest A out";
  EXPECT_EQ(cache.reads(), reads) << "read once for the fingerprint";
}

// Each property's type follows the kinds of its values over the source's
// rows, whatever mix of them the events carry.
TEST_F(CatalogRoutes, PropertyTypesFollowTheKindsOfTheirValues) {
  make_tables();
  sql("INSERT INTO tarvo.canonical_events VALUES "
      "('E', 's1', TIMESTAMP '2026-03-01 10:00:00', '{\"n\": 1, \"t\": 1, \"b\": true, \"z\": null, \"o\": {\"a\": 1}, "
      "\"u\": 18446744073709551615, \"h\": 100000000000000000000000, \"k\": \"x\", \"\": 1}'),"
      "('E', 's1', TIMESTAMP '2026-03-01 11:00:00', '{\"n\": 1.5, \"t\": \"1\", \"b\": false, \"z\": null, \"o\": [1], "
      "\"u\": -3, \"h\": 1e400, \"k\": \"y\", \"\": 2}'),"
      "('E', 's1', TIMESTAMP '2026-03-01 12:00:00', '{\"a\\u0000b\": 1, \"\u00e9\": 1}')");
  auto props = data("/v1/catalog/event-properties");
  std::map<std::string, Json> types;
  for (const auto& p : props) types[p["property"]] = p["dataType"];
  EXPECT_EQ(types.size(), 11u) << props.dump();
  EXPECT_EQ(types["n"], "number");
  EXPECT_EQ(types["t"], "mixed");
  EXPECT_EQ(types["b"], "boolean");
  EXPECT_EQ(types["z"], nullptr);
  EXPECT_EQ(types["o"], "mixed");
  EXPECT_EQ(types["u"], "number");
  EXPECT_EQ(types["k"], "string");
  EXPECT_EQ(types[""], "number");
  EXPECT_EQ(types["h"], "number") << "past the 64-bit integers, a double";
  EXPECT_EQ(types[std::string("a\0b", 3)], "number") << "a key with a NUL byte keeps it";
  // Keys in byte order: the empty key first, the two-byte letter last.
  EXPECT_EQ(props[0]["property"], "");
  EXPECT_EQ(props[10]["property"], "\u00e9");
}

TEST(CatalogTypes, TypeListsSummarise) {
  struct Case {
    std::optional<std::string> list;
    std::optional<std::string> type;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},     {"[VARCHAR]", "string"}, {"BIGINT, DOUBLE", "number"},
      {"UBIGINT", "number"},        {"BOOLEAN", "boolean"}, {"OBJECT", "object"},    {"ARRAY", "array"},
      {"VARCHAR,BIGINT", "mixed"},  {"JSON", "mixed"},      {" , ,", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(catalog::type_summary(c.list ? std::optional<std::string_view>(*c.list) : std::nullopt), c.type)
        << c.list.value_or("(none)");
  }
}

}  // namespace
