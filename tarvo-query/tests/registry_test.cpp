#include "query/registry/registry.hpp"

#include <gtest/gtest.h>

namespace tarvo_query::registry {
namespace {

using catalog::CatalogSnapshot;
using catalog::PhysicalTable;

// A stand-in catalog of tables given as schema, table and (column, type) pairs.
struct TableSpec {
  const char* schema;
  const char* table;
  std::vector<std::pair<std::string, std::string>> columns;
};
CatalogSnapshot catalog_of(std::vector<TableSpec> specs) {
  std::map<TableRef, PhysicalTable> tables;
  for (auto& s : specs) {
    PhysicalTable t{s.schema, s.table, {}, {}};
    for (auto& [name, type] : s.columns) {
      t.columns.push_back(name);
      t.column_types[name] = type;
    }
    tables.emplace(TableRef{s.schema, s.table}, std::move(t));
  }
  return CatalogSnapshot(std::move(tables));
}

TEST(Registry, ValueTypes) {
  struct Case {
    const char* column;
    std::optional<std::string_view> type;
    ValueType value_type;
  } cases[] = {
      {"x", "TIMESTAMP WITH TIME ZONE", ValueType::Timestamp},
      {"x", "timestamp_ns", ValueType::Timestamp},
      {"x", "VARCHAR", ValueType::Text},
      {"x", "DECIMAL(18,3)", ValueType::Number},
      {"x", "BIGINT", ValueType::Integer},
      {"x", "HUGEINT", ValueType::Integer},
      {"x", "INTERVAL", ValueType::Integer},
      {"x", "bool", ValueType::Boolean},
      {"x", "DATE", ValueType::Date},
      {"x", "UUID", ValueType::Text},
      {"event_ms", "BIGINT", ValueType::EpochMillis},
      {"value", "JSON", ValueType::Number},
      {"value", "VARCHAR", ValueType::Text},
      {"v_date", "BLOB", ValueType::Date},
      {"created_at", std::nullopt, ValueType::Timestamp},
      {"person_key", "JSON", ValueType::Integer},
      {"other", "JSON", ValueType::Text},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_value_type(c.column, c.type), c.value_type) << c.column << " " << c.type.value_or("-");
}

TEST(Registry, DatasetsTimeColumnsAndThePersonEdge) {
  struct Case {
    std::vector<TableSpec> tables;
    std::optional<std::string> time_column;
    std::vector<LazyJoinEdge> edges;
  } cases[] = {
      {{{"gold", "events", {{"timestamp", "TIMESTAMP"}, {"event_time", "TIMESTAMP"}}}}, "event_time", {}},
      {{{"gold", "events", {{"event_day", "INTEGER"}}}}, "event_day", {}},
      {{{"gold", "events", {{"ts", "TIMESTAMP"}}}}, std::nullopt, {}},
      {{{"gold", "events", {{"vuid", "VARCHAR"}}}, {"identity", "customer_profiles", {{"x", "INTEGER"}}}},
       std::nullopt,
       {{"person", "people", "vuid", "vuid", JoinType::Inner}}},
      {{{"models", "events", {{"person_key", "BIGINT"}}}, {"gold", "people", {{"person_key", "BIGINT"}}}},
       std::nullopt,
       {{"person", "people", "person_key", "person_key", JoinType::Inner}}},
  };
  for (const auto& c : cases) {
    auto registry = SemanticRegistry::from_catalog(catalog_of(c.tables));
    auto events = registry.dataset("events");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->get().time_column, c.time_column);
    EXPECT_EQ(events->get().join_edges, c.edges);
    EXPECT_EQ(events->get().kind, DatasetKind::Events);
  }
}

TEST(Registry, MarketingDatasetsAndLookups) {
  auto registry = SemanticRegistry::from_catalog(catalog_of(
      {{"models", "ads", {{"v_date", "DATE"}, {"v_spend", "DOUBLE"}}}, {"gold", "seo_data", {{"x", "INTEGER"}}}}));
  ASSERT_EQ(registry.datasets.size(), 2u);
  const auto& ads = registry.dataset("ad_data")->get();
  EXPECT_EQ(ads.table, (TableRef{"models", "ads"}));
  EXPECT_EQ(ads.time_column, "v_date");
  EXPECT_EQ(ads.kind, DatasetKind::Aggregate);
  EXPECT_EQ(ads.fields.at("v_spend"),
            (FieldDef{"v_spend", FieldBinding{FieldBinding::Column{"v_spend", ValueType::Number}}}));
  EXPECT_EQ(registry.dataset("seo_data")->get().time_column, std::nullopt);
  auto unknown = registry.dataset("events");
  EXPECT_EQ(unknown.error(), error::QueryError::missing_table("Unknown semantic dataset \"events\"."));
  auto missing = ads.field("V_SPEND");
  EXPECT_EQ(missing.error(), error::QueryError::missing_field("Dataset \"ad_data\" has no field \"V_SPEND\"."));
}

TEST(Registry, RenderingBindings) {
  using B = FieldBinding;
  struct Case {
    B binding;
    const char* alias;
    const char* sql;
  } cases[] = {
      {{B::Column{"country", ValueType::Text}}, "t0", "\"t0\".\"country\""},
      {{B::Column{"n", ValueType::Integer}}, "t0", "\"t0\".\"n\""},
      {{B::Json{"properties", "plan", ValueType::Text}}, "e", "json_extract_string(\"e\".\"properties\", '$.plan')"},
      {{B::Json{"properties", "n", ValueType::Integer}},
       "e",
       "TRY_CAST(json_extract_string(\"e\".\"properties\", '$.n') AS BIGINT)"},
      {{B::Json{"properties", "n", ValueType::Number}},
       "e",
       "TRY_CAST(json_extract_string(\"e\".\"properties\", '$.n') AS DOUBLE)"},
      {{B::Json{"properties", "b", ValueType::Boolean}},
       "e",
       "TRY_CAST(json_extract_string(\"e\".\"properties\", '$.b') AS BOOLEAN)"},
      {{B::Json{"properties", "d", ValueType::Date}}, "e", "json_extract_string(\"e\".\"properties\", '$.d')"},
      {{B::Json{"properties", "plan'); DROP TABLE gold.events; --", ValueType::Text}},
       "e",
       "json_extract_string(\"e\".\"properties\", '$.\"plan''); DROP TABLE gold.events; --\"')"},
      {{B::Expression{"{alias}.a + {alias}.b", ValueType::Number}}, "p", "\"p\".a + \"p\".b"},
      {{B::Column{"country", ValueType::Text}}, "t 0", "Invalid table alias identifier: \"t 0\""},
      {{B::Expression{"1", ValueType::Number}}, "t 0", "Invalid table alias identifier: \"t 0\""},
      {{B::Column{"my col", ValueType::Text}}, "t0", "Invalid column identifier: \"my col\""},
      {{B::Json{"props-x", "k", ValueType::Text}}, "t0", "Invalid json column identifier: \"props-x\""},
  };
  for (const auto& c : cases) {
    auto sql = c.binding.render_sql(c.alias);
    EXPECT_EQ(sql ? *sql : sql.error().message(), c.sql);
  }
}

}  // namespace
}  // namespace tarvo_query::registry
