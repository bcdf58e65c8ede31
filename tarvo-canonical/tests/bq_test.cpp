// The BigQuery-like macros, run on DuckDB.
#include "canonical/bq.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace {

namespace bq = tarvo_canonical::bq;

class BqMacros : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = tarvo_ingest::duckdb::open_in_memory();
    ASSERT_TRUE(c) << c.error().chain();
    conn.emplace(std::move(*c));
    auto installed = bq::install_temp(*conn);
    ASSERT_TRUE(installed) << installed.error().chain();
  }
  // The first cell as text, "NULL" for NULL.
  std::string one(const std::string& expr) {
    auto r = conn->query("SELECT CAST((" + expr + ") AS VARCHAR)");
    EXPECT_TRUE(r) << r.error().chain() << "\n" << expr;
    if (!r) return "error";
    return r->text(0, 0).value().value_or("NULL");
  }
  std::optional<duck::Connection> conn;
};

TEST_F(BqMacros, ReadAndWriteValuesAsBigQueryDoes) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      // Trimming, blank and null texts.
      {"bq_trim(chr(160) || 'a b' || chr(11))", "a b"},
      {"bq_trim(chr(9) || chr(133) || chr(8232) || chr(12288) || 'x' || chr(10))", "x"},
      {"bq_text('   ')", "NULL"},
      {"bq_text(' a ')", " a "},
      {"bq_identifier(' NULL ')", "NULL"},
      {"bq_identifier('Null')", "NULL"},
      {"bq_identifier(' ab ')", "ab"},
      {"bq_identifier(chr(160))", "NULL"},
      // JSON values and texts.
      {"bq_json_value('{\"a\": 1}'::JSON)", "NULL"},
      {"bq_json_value('12'::JSON)", "12"},
      {"bq_json_value('null'::JSON)", "NULL"},
      {"bq_json_str('a\"b')", "\"a\\\"b\""},
      {"bq_json_str(NULL)", "null"},
      {"bq_json_ts(NULL::TIMESTAMP)", "null"},
      {"bq_json_ts(TIMESTAMP '2021-01-01 03:04:05')", "\"2021-01-01T03:04:05Z\""},
      {"bq_json_ts(TIMESTAMP '2021-01-01 03:04:05.12')", "\"2021-01-01T03:04:05.120Z\""},
      {"bq_json_ts(TIMESTAMP '2021-01-01 03:04:05.123456')", "\"2021-01-01T03:04:05.123456Z\""},
      {"bq_json_ts(TIMESTAMP '1969-12-31 23:59:59.5')", "\"1969-12-31T23:59:59.500Z\""},
      {"bq_json_field(TIMESTAMPTZ '2021-01-01 03:04:05+02')", "\"2021-01-01T01:04:05Z\""},
      {"bq_json_field(12)", "12"},
      {"bq_string(TIMESTAMPTZ '2021-01-01 03:04:05+00')", "2021-01-01 03:04:05+00"},
      {"bq_string(TIMESTAMP '2021-01-01 03:04:05.5')", "2021-01-01 03:04:05.500"},
      {"bq_string(42)", "42"},
      {"bq_ts_utc('not a time')", "NULL"},
      {"bq_ts_utc(TIMESTAMP '2021-01-01 03:04:05')", "2021-01-01 03:04:05"},
      // Rounding half away from zero on the binary value.
      {"bq_round(2.5, 0)", "3.0"},
      {"bq_round(-2.5, 0)", "-3.0"},
      {"bq_round(2.5::DOUBLE, 0)", "3.0"},
      {"bq_round(-2.5::DOUBLE, 0)", "-3.0"},
      {"bq_round(303.125::DOUBLE, 2)", "303.13"},
      {"bq_round(11.174999999999999::DOUBLE, 2)", "11.17"},
      {"bq_round(1.234::DOUBLE, 1)", "1.2"},
      // Hosts of URLs.
      {"bq_net_host('https://user:pw@Shop.Example:8443/a?b#c')", "Shop.Example"},
      {"bq_net_host('shop.example/path')", "shop.example"},
      {"bq_net_host('http://[::1]:80/')", "[::1]"},
      {"bq_net_host('/only/a/path')", "NULL"},
      // Safe casts.
      {"bq_numeric('12.5')", "12.500000000"},
      {"bq_numeric('abc')", "NULL"},
      {"bq_bool('TRUE')", "true"},
      {"bq_bool('t')", "NULL"},
      {"bq_bool('1')", "NULL"},
      {"bq_int64('1.5')", "NULL"},
      {"bq_int64(' 12')", "NULL"},
      {"bq_int64('-12')", "-12"},
      {"bq_int64('0x1F')", "31"},
      {"bq_float64('1.5')", "1.5"},
      {"bq_date('2024-01-02')", "2024-01-02"},
      {"bq_date('2024-01-02 10:00')", "NULL"},
      {"bq_date('2024-13-02')", "NULL"},
      {"bq_timestamp('2024-01-02 10:00:00+02')", "2024-01-02 08:00:00"},
      {"bq_timestamp('soon')", "NULL"},
      // JSON keys, types, strings and members.
      {"bq_json_keys('{\"b\": {\"c\": 1}, \"a\": [{\"d\": 2}]}'::JSON)", "[a, b, b.c]"},
      {"bq_json_keys('[1]'::JSON)", "[]"},
      {"bq_json_keys(NULL::JSON)", "NULL"},
      {"bq_json_type('\"x\"'::JSON)", "string"},
      {"bq_json_type('1.5'::JSON)", "number"},
      {"bq_json_type('null'::JSON)", "null"},
      {"bq_string_of('\"x\"'::JSON)", "x"},
      {"bq_string_of('1'::JSON)", "NULL"},
      {"bq_string_of(TIMESTAMP '2021-01-01 03:04:05')", "2021-01-01 03:04:05"},
      {"bq_json_member('{\"$a\": 1, \"a\": 2}'::JSON, '$a')", "1"},
      {"bq_json_member('{\"a\\\"b\": 3}'::JSON, 'a\"b')", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.expr), c.want) << c.expr;
}

TEST_F(BqMacros, TopCountIsExactAndCountsNulls) {
  EXPECT_EQ(one("SELECT bq_approx_top_count(x, 2) FROM (SELECT 1 AS x WHERE false)"), "NULL");
  EXPECT_EQ(one("SELECT bq_approx_top_count(x, 2) FROM (VALUES ('a'), ('b'), ('a'), (NULL), (NULL), (NULL)) AS t(x)"),
            "[{'value': NULL, 'count': 3}, {'value': a, 'count': 2}]");
}

TEST_F(BqMacros, AreTheConnectionsOwnAndInstallAgain) {
  const auto script = bq::script();
  EXPECT_EQ(script.size(), script.find_last_of(';') + 2) << "the script ends with a statement";
  std::size_t macros = 0;
  for (auto at = script.find("CREATE OR REPLACE MACRO bq_"); at != std::string_view::npos;
       at = script.find("CREATE OR REPLACE MACRO bq_", at + 1))
    ++macros;
  EXPECT_EQ(macros, 22u);
  ASSERT_TRUE(bq::install_temp(*conn));
  auto other = conn->clone();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->query("SELECT bq_trim('a')")) << "temporary macros are the connection's own";
}

}  // namespace
