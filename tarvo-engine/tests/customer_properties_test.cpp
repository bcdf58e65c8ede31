// The typed source properties found in a hand-seeded customer list, held
// against the same question asked of DuckDB by hand.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/customer_properties/properties.hpp"
#include "support/memory_warehouse.hpp"

namespace tarvo_engine::customer_properties {
namespace {

// Seeds a DuckDB warehouse with customers whose JSON properties are written out by hand, runs
// discover_source_properties over the same connection and compares what it reports. GoogleTest
// builds a new fixture for each test, so no tables carry over; a test calls customers() first and
// then asks for the findings. found() flattens each property to a line of text, so one comparison
// covers keys, names, both types and their order. The type rule is also tested on its own through
// property_type, without any tables.
class CustomerProperties : public ::testing::Test {
 protected:
  void SetUp() override { warehouse_.open(); }
  void run(const std::string& sql) { warehouse_.run(sql); }
  // One customer per properties object.
  void customers(const std::vector<std::string>& objects) {
    run("CREATE SCHEMA IF NOT EXISTS identity");
    // Replacing the table lets a second call start from an empty list.
    run("CREATE OR REPLACE TABLE identity.customer_list (vuid VARCHAR, properties JSON)");
    int n = 0;
    // Customers get the ids p1, p2 and so on; each object is pasted into a quoted SQL literal, so
    // it must hold no single quote.
    for (const auto& o : objects)
      run("INSERT INTO identity.customer_list VALUES ('p" + std::to_string(++n) + "', '" + o + "')");
  }
  std::vector<std::string> found() {
    auto props = discover_source_properties(warehouse_.conn());
    // The error is read only when the expectation fails; the test then goes on with an empty list.
    EXPECT_TRUE(props) << props.error().chain();
    std::vector<std::string> out;
    if (props) {
      for (const auto& p : *props) out.push_back(p.key + ">" + p.name + ":" + p.duckdb_type + "/" + p.display_type);
    }
    return out;
  }
  test::MemoryWarehouse warehouse_;
};

// A missing table must count as success with no properties, since found() itself fails the test on
// an error.
TEST_F(CustomerProperties, NoCustomerListFindsNothing) { EXPECT_TRUE(found().empty()); }

TEST_F(CustomerProperties, EachKeyTakesTheTypeItsValuesAllow) {
  customers({
      R"({"score": 1, "mixed": 1, "day": "2024-01-05", "both": "2024-01-05", "at": "2024-01-05 10:00:00+02", "vip": true, "nested": {"a": 1}, "list": [1], "nothing": null, "Plan": "a", "source_id": "s", "token": "t", "price_as_of": "x", "Loyalty Tier": "gold", "big": 18446744073709551615, "signed": -1})",
      R"({"score": 2, "mixed": true, "day": "", "both": "2024-01-05T10:00:00Z", "at": "2024-01-06 11:00:00+02", "vip": false, "plan": "b", "big": 7, "signed": 1})",
      R"({"score": 2.5})",
      R"(["not", "an", "object"])",
  });
  // Nested, list and null values give no property, nor do source_id, token and price_as_of, and
  // "Plan" and "plan" come out as one. The empty text in "day" does not stop it being a DATE,
  // while "both" mixes a date with a timestamp and stays VARCHAR.
  EXPECT_EQ(found(), (std::vector<std::string>{
                         "at>at:TIMESTAMP/timestamp",
                         "big>big:BIGINT/integer",
                         "both>both:VARCHAR/string",
                         "day>day:DATE/date",
                         "Loyalty Tier>loyalty_tier:VARCHAR/string",
                         "mixed>mixed:VARCHAR/string",
                         "plan>plan:VARCHAR/string",
                         "score>score:DOUBLE/number",
                         "signed>signed:DOUBLE/number",  // DuckDB calls -1 BIGINT and 1 UBIGINT
                         "vip>vip:BOOLEAN/boolean",
                     }));
}

TEST_F(CustomerProperties, TypesFromTheSeenValueKinds) {
  // A text type needs every text to agree: 2 dates of 2 texts give DATE, 1 date and 1 timestamp of
  // 2 give VARCHAR. With 0 texts the counts agree trivially, yet the answer must still be VARCHAR.
  struct Case {
    SeenTypes seen;
    const char* duckdb;
  } cases[] = {{{}, "VARCHAR"},
               {{.json_types = {"BIGINT"}}, "BIGINT"},
               {{.json_types = {"UBIGINT"}}, "BIGINT"},
               {{.json_types = {"BIGINT", "UBIGINT"}}, "DOUBLE"},
               {{.json_types = {"DOUBLE"}}, "DOUBLE"},
               {{.json_types = {"BOOLEAN", "BIGINT"}}, "VARCHAR"},
               {{.json_types = {"VARCHAR"}, .texts = 0}, "VARCHAR"},
               {{.json_types = {"VARCHAR"}, .texts = 2, .dates = 2}, "DATE"},
               {{.json_types = {"VARCHAR"}, .texts = 2, .timestamps = 2}, "TIMESTAMP"},
               {{.json_types = {"VARCHAR"}, .texts = 2, .dates = 1, .timestamps = 1}, "VARCHAR"}};
  for (const auto& c : cases) EXPECT_EQ(property_type(c.seen).first, c.duckdb);
}

TEST_F(CustomerProperties, SourcesAndTheLatestSightingComeFromTheSourceRecords) {
  customers({R"({"plan": "pro", "tier": 2})"});
  run("CREATE SCHEMA models");
  run("CREATE TABLE models.customer_source_records (source_id VARCHAR, source_updated_at TIMESTAMP, changed_at "
      "TIMESTAMP, is_deleted BOOLEAN, properties JSON)");
  // The deleted shop row has the newest time, so counting it would move last_seen to March. The
  // first crm row has no source_updated_at and a NULL is_deleted: it must count as live and be
  // dated by changed_at, 2026-02-01.
  run("INSERT INTO models.customer_source_records VALUES "
      "('shop', '2026-01-02 03:04:05', NULL, false, '{\"plan\": \"pro\"}'), "
      "('crm', NULL, '2026-02-01 00:00:00', NULL, '{\"plan\": \"free\", \"tier\": 1}'), "
      "('shop', '2026-03-01 00:00:00', NULL, true, '{\"plan\": \"gone\"}'), "
      "('crm', '2025-12-31 23:59:59', NULL, false, '{\"plan\": {\"x\": 1}}')");
  auto props = discover_source_properties(warehouse_.conn()).value();
  // Stops here on a wrong count, before the indexing below.
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].name, "plan");
  EXPECT_EQ(props[0].sources, (std::vector<std::string>{"crm", "shop"}));
  EXPECT_EQ(props[0].last_seen, "2026-02-01T00:00:00Z");
  EXPECT_EQ(props[1].name, "tier");
  EXPECT_EQ(props[1].sources, (std::vector<std::string>{"crm"}));
  // By hand: the latest live sighting of plan.
  auto by_hand = warehouse_.conn().query(
      "SELECT strftime(max(COALESCE(source_updated_at, changed_at)), '%Y-%m-%dT%H:%M:%SZ') FROM "
      "models.customer_source_records WHERE NOT COALESCE(is_deleted, false) AND json_type(properties, '$.plan') = "
      "'VARCHAR'");
  ASSERT_TRUE(by_hand);
  EXPECT_EQ(by_hand->text(0, 0).value(), props[0].last_seen);
}

}  // namespace
}  // namespace tarvo_engine::customer_properties
