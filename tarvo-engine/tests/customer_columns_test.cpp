// The names, display types and warehouse look-ups of the Customers columns.
#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/customer_properties/columns.hpp"
#include "support/memory_warehouse.hpp"

namespace tarvo_engine::customer_properties {
namespace {

TEST(CustomerColumns, ExcludedNames) {
  struct Case {
    const char* name;
    bool excluded;
  } cases[] = {{"  Properties ", true},
               {"price_as_of", true},
               {"_as_of", true},
               {"Token", true},
               {"", true},
               {" \t", true},
               {"_op", true},
               {"SOURCE_ID", true},
               {"as_of", false},
               {"tokens", false},
               {"plan", false},
               {"_tarvo_provider_record_hash", true},
               {"loaded_at", true},
               {"properties2", false}};
  for (const auto& c : cases) EXPECT_EQ(is_excluded_property(c.name), c.excluded) << '"' << c.name << '"';
}

TEST(CustomerColumns, NormalizedNames) {
  struct Case {
    std::string name;
    std::optional<std::string> column;
  } cases[] = {{"Loyalty Tier", "loyalty_tier"},
               {"__Plan", "plan"},
               {"Plan", "plan"},
               {"Source ID", std::nullopt},
               {"Extracted At", std::nullopt},
               {"_op", std::nullopt},
               {"___", std::nullopt},
               {std::string(65, 'k'), std::nullopt},
               {std::string(64, 'k'), std::string(64, 'k')},
               {"e-mail.address", "e_mail_address"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_column(c.name), c.column) << c.name;
}

TEST(CustomerColumns, DisplayTypes) {
  struct Case {
    const char* type;
    const char* display;
  } cases[] = {{"varchar", "string"},
               {" decimal(10,2) ", "number"},
               {"NUMERIC", "number"},
               {"DOUBLE", "number"},
               {"INTEGER[]", "array"},
               {"LIST(INTEGER)", "array"},
               {"MAP(VARCHAR, INTEGER)", "json"},
               {"STRUCT(a INTEGER)", "json"},
               {"JSON", "json"},
               {"TIMESTAMP WITH TIME ZONE", "timestamp"},
               {"TIMESTAMP_NS", "timestamp"},
               {"DATE", "date"},
               {"bool", "boolean"},
               {"BIGINT", "integer"},
               {"INT8", "integer"},
               {"UHUGEINT", "string"},
               {"TIME", "string"},
               {"INTERVAL", "string"},
               {"X", "string"},
               {"", "string"}};
  for (const auto& c : cases) EXPECT_EQ(display_type_of_duckdb(c.type), c.display) << c.type;
  for (const auto& column : CUSTOMER_COLUMNS) {
    EXPECT_NE(std::find(DISPLAY_TYPES.begin(), DISPLAY_TYPES.end(), column.display_type), DISPLAY_TYPES.end());
  }
  EXPECT_EQ(CUSTOMER_COLUMNS.front().name, "vuid");
  EXPECT_EQ(CUSTOMER_COLUMNS.back().name, "resolved_at");
}

class CustomerLookups : public ::testing::Test {
 protected:
  void SetUp() override { warehouse_.open(); }
  void run(const std::string& sql) { warehouse_.run(sql); }
  test::MemoryWarehouse warehouse_;
};

TEST_F(CustomerLookups, TheCustomerListMustBeATableAndAModelMayBeEither) {
  EXPECT_FALSE(customer_list_exists(warehouse_.conn()).value());
  run("CREATE SCHEMA identity");
  run("CREATE SCHEMA models");
  run("CREATE VIEW identity.customer_list AS SELECT 1 AS vuid");
  EXPECT_FALSE(customer_list_exists(warehouse_.conn()).value());
  run("DROP VIEW identity.customer_list");
  run("CREATE TABLE identity.customer_list (vuid VARCHAR, properties JSON)");
  EXPECT_TRUE(customer_list_exists(warehouse_.conn()).value());

  run("CREATE TEMPORARY TABLE customers (x INTEGER)");
  EXPECT_FALSE(model_relation_exists(warehouse_.conn(), "customers").value());
  run("CREATE VIEW models.customers AS SELECT * FROM identity.customer_list");
  EXPECT_TRUE(model_relation_exists(warehouse_.conn(), "customers").value());
  run("CREATE TABLE models.features (id VARCHAR)");
  EXPECT_TRUE(model_relation_exists(warehouse_.conn(), "features").value());
  EXPECT_FALSE(model_relation_exists(warehouse_.conn(), "it's").value());

  EXPECT_EQ(describe_relation(warehouse_.conn(), "models", "customers").value(),
            (std::vector<std::pair<std::string, std::string>>{{"vuid", "VARCHAR"}, {"properties", "JSON"}}));
  EXPECT_FALSE(describe_relation(warehouse_.conn(), "models", "gone"));
}

}  // namespace
}  // namespace tarvo_engine::customer_properties
