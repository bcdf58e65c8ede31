#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/identity_graph/columns.hpp"
#include "support/memory_warehouse.hpp"

namespace tarvo_engine::identity_graph {
namespace {

class IdentityColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    warehouse_.open();
    run("CREATE SCHEMA raw");
  }
  void run(const std::string& sql) { warehouse_.run(sql); }
  std::string type_of(const std::vector<Property>& props, std::string_view path) {
    for (const auto& p : props) {
      if (p.path == path) return p.data_type;
    }
    return "(absent)";
  }
  test::MemoryWarehouse warehouse_;
};

TEST_F(IdentityColumns, DisplayTypesOfColumns) {
  run("CREATE TABLE raw.t (d DECIMAL(18,2), tz TIMESTAMP WITH TIME ZONE, l VARCHAR[], i INTERVAL, u UUID, "
      "b BOOLEAN, n BIGINT, f DOUBLE, day DATE, s STRUCT(a INTEGER), m MAP(VARCHAR, INTEGER), j JSON, v VARCHAR)");
  auto props = table_columns(warehouse_.conn(), "raw", "t");
  ASSERT_TRUE(props) << props.error().chain();
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"d", "float"},   {"tz", "timestamp"}, {"l", "array"}, {"i", "timestamp"},   {"u", "string"},
               {"b", "boolean"}, {"n", "integer"},    {"f", "float"}, {"day", "timestamp"}, {"s", "object"},
               {"m", "object"},  {"j", "object"},     {"v", "string"}};
  for (const auto& c : cases) EXPECT_EQ(type_of(*props, c.path), c.type) << c.path;
  EXPECT_TRUE(std::is_sorted(props->begin(), props->end(),
                             [](const Property& a, const Property& b) { return a.path < b.path; }));
}

TEST_F(IdentityColumns, TextColumnsAreObjectsWhenMoreThanHalfTheirValuesAre) {
  run("CREATE TABLE raw.half (v VARCHAR)");
  run("INSERT INTO raw.half VALUES ('{\"a\":1}'), ('{\"a\":2}'), ('{\"a\":3}'), ('x'), ('y'), ('z'), (NULL)");
  EXPECT_EQ(type_of(*table_columns(warehouse_.conn(), "raw", "half"), "v"), "string");  // three of six
  run("CREATE TABLE raw.more (v VARCHAR)");
  run("INSERT INTO raw.more VALUES ('{\"a\":1}'), ('{\"a\":2}'), ('{\"a\":3}'), ('{\"b\":\"2026-01-02T03:04:05Z\"}'), "
      "('x'), ('y')");
  auto props = table_columns(warehouse_.conn(), "raw", "more");
  ASSERT_TRUE(props);
  EXPECT_EQ(type_of(*props, "v"), "object");
  EXPECT_EQ(type_of(*props, "v.a"), "integer");
  EXPECT_EQ(type_of(*props, "v.b"), "timestamp");
}

TEST_F(IdentityColumns, KeysOfJsonColumnsToDepthThreeWithTheirMostSeenType) {
  run("CREATE TABLE raw.j (p JSON)");
  run("INSERT INTO raw.j VALUES "
      "('{\"k\":\"s\",\"a\":{\"b\":{\"c\":{\"d\":1}}},\"bad key\":1,\"x-y\":2,\"crm.id\":\"C-1\",\"k.n\":3}'), "
      "('{\"k\":1}'), ('{\"k\":\"t\"}'), "
      "('{\"k\":2}'), ('{\"k\":null}'), ('{\"k\":null}'), ('{\"only_null\":null}')");
  auto props = table_columns(warehouse_.conn(), "raw", "j");
  ASSERT_TRUE(props) << props.error().chain();
  EXPECT_EQ(type_of(*props, "p"), "object");
  EXPECT_EQ(type_of(*props, "p.k"), "string");  // 2 strings, 2 integers: the first seen wins
  EXPECT_EQ(type_of(*props, "p.a.b.c"), "object");
  EXPECT_EQ(type_of(*props, "p.a.b.c.d"), "(absent)");  // below depth 3
  EXPECT_EQ(type_of(*props, "p.bad key"), "(absent)");
  EXPECT_EQ(type_of(*props, "p.x-y"), "(absent)");
  // A key with a dot in it would be read as a path through objects.
  EXPECT_EQ(type_of(*props, "p.crm.id"), "(absent)");
  EXPECT_EQ(type_of(*props, "p.k.n"), "(absent)");
  EXPECT_EQ(type_of(*props, "p.only_null"), "unknown");
  for (const auto& p : *props) {
    if (p.path.starts_with("p.")) {
      EXPECT_EQ(p.parent, "p");
    } else {
      EXPECT_EQ(p.parent, "");
    }
  }
}

TEST_F(IdentityColumns, TheIdentifierColumnsOfAMappingAreChecked) {
  run("CREATE TABLE raw.users (id VARCHAR, mail VARCHAR, properties JSON)");
  run("INSERT INTO raw.users VALUES ('1', 'a@b.test', '{\"email\":\"a@b.test\"}')");
  const std::string changed =
      "The selected table changed or its columns are unavailable. Reload the columns before saving.";
  struct Case {
    std::vector<NewMapping> entries;
    std::optional<std::set<std::string>> taken;
    std::string error;
  } cases[] = {
      {{{"mail", "email"}, {"properties.email", "email"}, {"properties.later", "phone"}}, std::nullopt, ""},
      {{{"gone", "email"}}, std::nullopt, changed},
      {{{"properties.bad key", "email"}}, std::nullopt, changed},
      {{{"nope.email", "email"}}, std::nullopt, changed},
      {{{"mail", "email"}, {"mail", "phone"}},
       std::nullopt,
       "Column \"mail\" is mapped twice. Each column may map to only one identifier type."},
      {{{"mail", "email"}},
       std::set<std::string>{"mail"},
       "Column \"mail\" is already mapped on this source. Remove the existing mapping first."},
  };
  for (const auto& c : cases) {
    auto r = check_column_mappings(warehouse_.conn(), "raw", "users", c.entries, c.taken, "source");
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.entries.front().column;
  }
  EXPECT_FALSE(check_column_mappings(warehouse_.conn(), "raw", "missing", {{"mail", "email"}}, std::nullopt, "source"));
  auto described = described_columns(warehouse_.conn(), "raw", "users");
  ASSERT_TRUE(described);
  EXPECT_EQ(described->front(), (std::pair<std::string, std::string>{"id", "VARCHAR"}));
}

}  // namespace
}  // namespace tarvo_engine::identity_graph
