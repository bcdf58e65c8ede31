#include "engine/destinations/push_sql.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/destinations/bigquery.hpp"
#include "google_token_endpoint.hpp"
#include "ingest/http/transport.hpp"
#include "rt/runtime.hpp"

namespace tarvo_engine::destinations {
namespace {

using Json = nlohmann::ordered_json;

class PushSql : public ::testing::Test {
 protected:
  bigquery::BigQuery client(const std::string& dataset) {
    Json setup{{"project_id", "p"}};
    if (!dataset.empty()) setup["dataset_id"] = dataset;
    auto made = bigquery::BigQuery::create(
        {.runtime = runtime.get(), .transport = tarvo_ingest::http::Transport::create(*runtime, {})}, setup,
        Json{{"service_account_json", account.key_json()}});
    EXPECT_TRUE(made) << made.error().message;
    return std::move(*made);
  }

  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::create({.workers = 1, .blocking_threads = 1}));
  test_support::TestServiceAccount account;
};

TEST(PushTypes, DuckDbTypesMapToBigQueryTypes) {
  struct Case {
    const char* duckdb;
    const char* bigquery;
  } cases[] = {
      {"decimal(38,9)", "NUMERIC"},
      {"DECIMAL(38,10)", "BIGNUMERIC"},
      {"DECIMAL(40,2)", "BIGNUMERIC"},
      {"DECIMAL", "NUMERIC"},
      {"  integer  ", "INTEGER"},
      {"UINTEGER", "INTEGER"},
      {"UBIGINT", "NUMERIC"},
      {"HUGEINT", "NUMERIC"},
      {"INTEGER[]", "JSON"},
      {"MAP(VARCHAR, INTEGER)", "JSON"},
      {"STRUCT(a INTEGER)", "JSON"},
      {"JSON", "JSON"},
      {"BOOLEAN", "BOOLEAN"},
      {"DOUBLE", "FLOAT"},
      {"REAL", "FLOAT"},
      {"DATE", "DATE"},
      {"TIME", "TIME"},
      {"TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
      {"TIMESTAMP_NS", "TIMESTAMP"},
      {"TIMETZ", "STRING"},
      {"BOOL", "STRING"},
      {"INT", "STRING"},
      {"VARCHAR", "STRING"},
      {"", "STRING"},
  };
  for (const auto& c : cases) EXPECT_STREQ(push::bigquery_type(c.duckdb), c.bigquery) << c.duckdb;
}

TEST(PushNames, QuotingListsAndRefusedNames) {
  EXPECT_EQ(push::qualified("raw", "a\"b"), "\"raw\".\"a\"\"b\"");
  EXPECT_EQ(push::column_list({}), "");
  EXPECT_EQ(push::column_list({"a", "b"}), "`a`, `b`");
  EXPECT_EQ(push::writable_name("Table", "orders"), std::nullopt);
  EXPECT_EQ(push::writable_name("Table", "or`ders"),
            "Table or`ders holds a backquote or a line break, which BigQuery names cannot hold here.");
  EXPECT_TRUE(push::writable_name("Column", "a\nb"));
  EXPECT_TRUE(push::writable_name("Column", "a\rb"));
}

TEST_F(PushSql, ScriptsNameEveryTableByItsFullPath) {
  auto bq = client("d");
  EXPECT_EQ(push::merge_sql(bq, "t", "s", {"id", "v"}, {"id"}),
            "MERGE INTO `p.d.t` AS T USING `p.d.s` AS S ON T.`id` IS NOT DISTINCT FROM S.`id` WHEN MATCHED THEN "
            "UPDATE SET `id` = S.`id`, `v` = S.`v` WHEN NOT MATCHED THEN INSERT (`id`, `v`) VALUES (S.`id`, S.`v`)");
  EXPECT_EQ(push::replace_dates_sql(bq, "t", "s", {"day", "v"}, "day"),
            "BEGIN TRANSACTION;\n"
            "DELETE FROM `p.d.t` WHERE CAST(`day` AS DATE) IN (SELECT DISTINCT CAST(`day` AS DATE) FROM `p.d.s` WHERE "
            "`day` IS NOT NULL);\n"
            "INSERT INTO `p.d.t` (`day`, `v`) SELECT `day`, `v` FROM `p.d.s`;\n"
            "COMMIT TRANSACTION;");
  EXPECT_EQ(push::replace_all_sql(bq, "t", "s", {"a"}),
            "BEGIN TRANSACTION;\nDELETE FROM `p.d.t` WHERE true;\nINSERT INTO `p.d.t` (`a`) SELECT `a` FROM "
            "`p.d.s`;\nCOMMIT TRANSACTION;");
  EXPECT_EQ(push::append_sql(bq, "t", "s", {"a"}),
            "BEGIN TRANSACTION;\nINSERT INTO `p.d.t` (`a`) SELECT `a` FROM `p.d.s`;\nCOMMIT TRANSACTION;");
  auto whole = client("");
  EXPECT_EQ(whole.table_path("sales.orders"), "`p.sales.orders`");
  EXPECT_EQ(whole.table_path("orders"), "`p..orders`");
}

TEST(PushExports, WarehouseStatements) {
  EXPECT_EQ(push::full_export("\"raw\".\"t\""), "SELECT CAST(to_json(t) AS VARCHAR) FROM \"raw\".\"t\" AS t");
  EXPECT_EQ(push::window_export("\"raw\".\"t\"", "extracted_at"),
            "SELECT CAST(to_json(t) AS VARCHAR) FROM \"raw\".\"t\" AS t\n"
            "WHERE \"extracted_at\" > CAST(? AS TIMESTAMP) AND \"extracted_at\" <= CAST(? AS TIMESTAMP)");
  EXPECT_EQ(push::probe("\"raw\".\"t\"", std::string("extracted_at"), "x"),
            "SELECT CAST(max(\"extracted_at\") AS VARCHAR), count(*) FROM \"raw\".\"t\"");
  EXPECT_EQ(push::probe("\"raw\".\"t\"", std::nullopt, "2026-03-01 08:00:00.000000"),
            "SELECT '2026-03-01 08:00:00.000000', count(*) FROM \"raw\".\"t\"");
}

TEST(PushExports, RowsGoAsLinesBigQueryLoads) {
  struct Case {
    const char* row;
    const char* line;
  } cases[] = {
      {R"({"a":1.5,"b":"x"})", R"({"a":1.5,"b":"x"})"},
      {R"({"a":NaN,"b":Infinity,"c":-Infinity})", R"({"a":"NaN","b":"inf","c":"-inf"})"},
      {R"({"l":[1.0,NaN,-Infinity],"s":{"x":Infinity}})", R"({"l":[1.0,"NaN","-inf"],"s":{"x":"inf"}})"},
      // Texts keep what they hold, escaped quotes included.
      {R"({"t":"NaN \"Infinity\" 12345678901234567890\\","u":NaN})",
       R"({"t":"NaN \"Infinity\" 12345678901234567890\\","u":"NaN"})"},
      {R"({"n":9007199254740991,"m":-9007199254740991})", R"({"n":9007199254740991,"m":-9007199254740991})"},
      {R"({"n":9007199254740992,"m":-9007199254740992,"h":170141183460469231731687303715884105727})",
       R"({"n":"9007199254740992","m":"-9007199254740992","h":"170141183460469231731687303715884105727"})"},
      // Fractions and exponents are no integers; nested values are JSON's own.
      {R"({"d":12345678901234567.125,"e":1e+300,"f":0.12345678901234567890})",
       R"({"d":12345678901234567.125,"e":1e+300,"f":0.12345678901234567890})"},
      {R"({"l":[12345678901234567890],"s":{"n":12345678901234567890}})",
       R"({"l":[12345678901234567890],"s":{"n":12345678901234567890}})"},
      // DuckDB writes a DECIMAL of scale equal to its width without the zero.
      {R"({"a":.123456789012345678,"b":-.5,"l":[.25],"c":0.5,"t":"x:.5"})",
       R"({"a":0.123456789012345678,"b":-0.5,"l":[0.25],"c":0.5,"t":"x:.5"})"},
  };
  for (const auto& c : cases) {
    std::string out = "kept|";
    push::append_loadable(out, c.row);
    EXPECT_EQ(out, std::string("kept|") + c.line) << c.row;
    EXPECT_FALSE(Json::parse(out.substr(5), nullptr, false).is_discarded()) << out;
  }
}

TEST(LoadBody, TheMultipartDocumentHasTwoPartsInCrlfLines) {
  Json config{{"configuration", Json{{"load", Json::object()}}}};
  EXPECT_EQ(bigquery::multipart_body(config, "{\"a\":1}\n"),
            "--tarvo-local-load\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
            "{\"configuration\":{\"load\":{}}}\r\n"
            "--tarvo-local-load\r\nContent-Type: application/octet-stream\r\n\r\n"
            "{\"a\":1}\n\r\n--tarvo-local-load--\r\n");
  EXPECT_EQ(bigquery::multipart_body(config, ""),
            "--tarvo-local-load\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
            "{\"configuration\":{\"load\":{}}}\r\n"
            "--tarvo-local-load\r\nContent-Type: application/octet-stream\r\n\r\n"
            "\r\n--tarvo-local-load--\r\n");
}

}  // namespace
}  // namespace tarvo_engine::destinations
