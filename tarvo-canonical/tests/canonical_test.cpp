// Tests of the canonical event shape, its literals and the identity lookup.
#include <string>

#include <gtest/gtest.h>

#include "canonical/lookup.hpp"
#include "canonical/names.hpp"
#include "canonical/shape.hpp"
#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace tarvo_canonical {
namespace {

duck::Connection warehouse() {
  auto conn = tarvo_ingest::duckdb::open_in_memory();
  EXPECT_TRUE(conn) << conn.error().chain();
  return std::move(*conn);
}

std::string text_of(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query(sql);
  EXPECT_TRUE(r) << r.error().chain() << "\n" << sql;
  if (!r) return {};
  auto v = r->text(0, 0);
  EXPECT_TRUE(v);
  return v && *v ? **v : std::string("<null>");
}

TEST(Names, LiteralReadsBackAsTheSameText) {
  auto conn = warehouse();
  for (std::string value : {"", "plain", "O'Brien", "''", "x') OR ('1", "ends in \\", "line\nbreak"}) {
    auto sql = names::literal(value);
    EXPECT_EQ(sql.front(), '\'');
    EXPECT_EQ(text_of(conn, "SELECT " + sql), value) << sql;
  }
  EXPECT_EQ(names::literal("a'b"), "'a''b'");
}

TEST(Shape, ColumnsMakeTheCanonicalTable) {
  auto conn = warehouse();
  auto made = conn.query("CREATE TABLE ev (" + events::shape::columns("JSON") + ")");
  ASSERT_TRUE(made) << made.error().chain();
  auto names = text_of(conn,
                       "SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY column_index) "
                       "FROM duckdb_columns() WHERE table_name = 'ev'");
  EXPECT_TRUE(
      names.starts_with("event_key VARCHAR,source_id VARCHAR,model_id VARCHAR,model_version VARCHAR,"
                        "event_name VARCHAR,event_time TIMESTAMP,user_id VARCHAR,identifiers STRUCT("))
      << names;
  EXPECT_NE(names.find(",value DECIMAL(38,9),currency VARCHAR,source_value DECIMAL(38,9),"), std::string::npos);
  EXPECT_NE(names.find("screen_width BIGINT, screen_height BIGINT"), std::string::npos) << names;
  EXPECT_NE(names.find(",session_id VARCHAR,properties JSON,source_metadata VARCHAR,"), std::string::npos);
  EXPECT_TRUE(
      names.ends_with(",ingested_at TIMESTAMP,is_deleted BOOLEAN,device_id VARCHAR,id_system VARCHAR,"
                      "scope VARCHAR,identifier_value VARCHAR"))
      << names;
  EXPECT_NE(events::shape::columns("VARCHAR").find("properties VARCHAR,"), std::string::npos);
}

TEST(Shape, ReportingValueFillsFromTheSourceValueInThatCurrency) {
  auto conn = warehouse();
  struct Case {
    const char* value;
    const char* currency;
    const char* source_value;
    const char* source_currency;
    std::string want;  // value|currency
  };
  const Case cases[] = {
      {"NULL", "NULL", "12.5", "'EUR'", "12.500000000|EUR"},  // same currency: taken over
      {"NULL", "NULL", "12.5", "'USD'", "<null>|EUR"},        // another currency: no value, currency set
      {"3", "'GBP'", "12.5", "'EUR'", "3.000000000|GBP"},     // a value of its own stays
      {"NULL", "NULL", "NULL", "NULL", "<null>|<null>"},      // nothing to report
  };
  for (const auto& c : cases) {
    std::string rows = std::string("SELECT CAST(") + c.value + " AS DECIMAL(38, 9)) AS value, CAST(" + c.currency +
                       " AS VARCHAR) AS currency, CAST(" + c.source_value +
                       " AS DECIMAL(38, 9)) AS source_value, CAST(" + c.source_currency +
                       " AS VARCHAR) AS source_currency";
    auto sql = events::shape::with_reporting_value(rows, "EUR");
    EXPECT_EQ(text_of(conn,
                      "SELECT coalesce(CAST(value AS VARCHAR), '<null>') || '|' || coalesce(currency, '<null>') "
                      "FROM (" +
                          sql + ")"),
              c.want)
        << sql;
  }
  EXPECT_EQ(
      events::shape::with_reporting_value("SELECT 1", "O'K"),
      "SELECT * REPLACE (\n  COALESCE(value, CASE WHEN source_currency = 'O''K' THEN source_value END) AS value,\n"
      "  CASE WHEN value IS NOT NULL OR source_value IS NOT NULL THEN COALESCE(currency, 'O''K') ELSE currency END "
      "AS currency\n) FROM (\nSELECT 1\n) AS modelled");
}

TEST(Lookup, EnsureLookupCreatesOnceAndKeepsRows) {
  auto conn = warehouse();
  ASSERT_TRUE(lookup::ensure_lookup(conn));
  auto put = conn.query(
      "INSERT INTO identity.customer_identifiers VALUES ('email', 'shared', 'a@x.io', 'v1', "
      "[{'source_id': 's', 'model_id': 'm', 'record_key': 'k'}], TIMESTAMP '2026-01-01', TIMESTAMP '2026-01-02')");
  ASSERT_TRUE(put) << put.error().chain();
  ASSERT_TRUE(lookup::ensure_lookup(conn));
  EXPECT_EQ(
      text_of(conn,
              "SELECT vuid || ':' || \"scope\" || ':' || sources[1].record_key FROM identity.customer_identifiers"),
      "v1:shared:k");
  EXPECT_EQ(text_of(conn,
                    "SELECT string_agg(column_name, ',' ORDER BY column_index) FROM duckdb_columns() "
                    "WHERE schema_name = 'identity' AND table_name = 'customer_identifiers'"),
            "id_system,scope,identifier_value,vuid,sources,vuid_since,updated_at");
}

TEST(Lookup, EnsureLookupReportsTheDatabaseError) {
  auto conn = warehouse();
  ASSERT_TRUE(conn.query("BEGIN"));
  ASSERT_FALSE(conn.query("SELECT error('stop here')"));  // leaves the transaction aborted
  auto made = lookup::ensure_lookup(conn);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().chain().find("aborted"), std::string::npos) << made.error().chain();
}

}  // namespace
}  // namespace tarvo_canonical
