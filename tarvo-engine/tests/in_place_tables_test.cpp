// The records of BigQuery tables read in place: one table read from
// BigQuery's JSON, the kept lists and their files, result cells and the
// client's names and addresses.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/destinations/bigquery.hpp"
#include "engine/in_place/in_place.hpp"
#include "engine/in_place/tables.hpp"
#include "google_token_endpoint.hpp"
#include "ingest/http/transport.hpp"
#include "rt/runtime.hpp"
#include "support/process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace in_place = tarvo_engine::in_place;
namespace bigquery = tarvo_engine::destinations::bigquery;

TEST(InPlaceTableInfo, ReadsBigQuerysTableJsonWithDefaults) {
  struct Case {
    const char* json;
    const char* kept;  // the kept form
  } cases[] = {
      {R"({"tableReference":{"tableId":"t"},"type":"TABLE","numRows":"12","numBytes":96})",
       R"({"id":"t","kind":"table","rows":12,"bytes":96,"partitioning":null})"},
      {R"({"type":"VIEW","numRows":"12"})", R"({"id":"","kind":"view","rows":null,"bytes":null,"partitioning":null})"},
      {R"({"type":"MATERIALIZED_VIEW","numRows":12})",
       R"({"id":"","kind":"materialized_view","rows":12,"bytes":null,"partitioning":null})"},
      {R"({"numRows":"-3"})", R"({"id":"","kind":"table","rows":-3,"bytes":null,"partitioning":null})"},
      {R"({"numRows":"12.5","numBytes":"+"})",
       R"({"id":"","kind":"table","rows":null,"bytes":null,"partitioning":null})"},
      {R"({"numRows":"","numBytes":"9223372036854775808"})",
       R"({"id":"","kind":"table","rows":null,"bytes":null,"partitioning":null})"},
      // One sign at most: a text with two is no count.
      {R"({"numRows":"+-3","numBytes":"+7"})", R"({"id":"","kind":"table","rows":null,"bytes":7,"partitioning":null})"},
      {R"({"timePartitioning":{"type":"HOUR","field":"ts"}})",
       R"({"id":"","kind":"table","rows":null,"bytes":null,"partitioning":{"by":"hour","field":"ts"}})"},
      {R"({"timePartitioning":{}})",
       R"({"id":"","kind":"table","rows":null,"bytes":null,"partitioning":{"by":"day"}})"},
      {R"({"rangePartitioning":{"field":"n"}})",
       R"({"id":"","kind":"table","rows":null,"bytes":null,"partitioning":{"by":"range","field":"n"}})"},
      {R"({"type":"","tableReference":[1],"timePartitioning":"x"})",
       R"({"id":"","kind":"","rows":null,"bytes":null,"partitioning":null})"},
      {R"([1,2])", R"({"id":"","kind":"table","rows":null,"bytes":null,"partitioning":null})"},
  };
  for (const auto& c : cases) {
    auto info = in_place::TableInfo::read(Json::parse(c.json));
    EXPECT_EQ(info.to_json().dump(), c.kept) << c.json;
  }
  auto with_schema = in_place::TableInfo::read(Json::parse(R"({"schema":{"fields":[{"name":"a"}]}})"));
  ASSERT_TRUE(with_schema.fields);
  EXPECT_EQ(with_schema.fields->dump(), R"([{"name":"a"}])");
}

TEST(InPlaceKeptTables, AFileReadsBackAsWrittenAndRefusesWhatIsNotOne) {
  in_place::KeptTables kept{.place = "bigquery/p//e",
                            .tables = {{.id = "a.t", .rows = 3, .partitioning = in_place::Partitioning{"day"}}},
                            .listed_at = std::chrono::sys_days{std::chrono::March / 1 / 2026} + 8h + 30min + 250ms};
  const std::string text = in_place::write_kept(kept);
  EXPECT_EQ(text, R"({"version":1,"place":"bigquery/p//e","listedAt":"2026-03-01T08:30:00.250Z",)"
                  R"("tables":[{"id":"a.t","kind":"table","rows":3,"bytes":null,"partitioning":{"by":"day"}}]})");
  auto back = in_place::read_kept(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(in_place::write_kept(*back), text);
  auto offset = in_place::read_kept(R"({"tables":[],"listedAt":"2026-03-01T10:30:00+02:00","place":"x","version":2})");
  ASSERT_TRUE(offset) << offset.error();
  EXPECT_EQ(offset->version, 2u);
  EXPECT_EQ(offset->listed_at, kept.listed_at - 250ms);
  struct Case {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"version":1,"place":"x","tables":[]})", "missing field `listedAt`"},
      {R"({"version":1,"place":"x","listedAt":"2026-03-01T08:30:00Z","tables":[{"kind":"table"}]})",
       "missing field `id`"},
      {R"({"version":1,"version":1,"place":"x","listedAt":"2026-03-01T08:30:00Z","tables":[]})",
       "duplicate field `version`"},
      {R"({"version":1,"place":"x","listedAt":"2026-03-01T08:30:00Z","tables":[]} x)", "trailing"},
      {R"({"version":1,"place":"x","listedAt":"yesterday","tables":[]})", "listedAt: "},
  };
  for (const auto& c : refused) {
    auto r = in_place::read_kept(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
  }
}

class InPlaceTableLists : public ::testing::Test {
 protected:
  void SetUp() override { runtime = std::move(*rt::Runtime::create({.workers = 1, .blocking_threads = 1})); }
  void TearDown() override { runtime->shutdown(); }

  in_place::KeptTables listed(std::string place, std::string id) {
    return {
        .place = std::move(place), .tables = {{.id = std::move(id)}}, .listed_at = std::chrono::system_clock::now()};
  }

  test::TempDir dir;
  std::unique_ptr<rt::Runtime> runtime;
};

TEST_F(InPlaceTableLists, KeepsPerSourceAndPlaceOnDiskAndInMemory) {
  const auto root = dir.path();
  {
    in_place::TableLists lists(*runtime);
    EXPECT_EQ(lists.get(root, "s1", "p"), nullptr);
    lists.keep(root, "s1", listed("p", "t1"));
    EXPECT_EQ(lists.get(root, "s1", "p")->tables.at(0).id, "t1");
    EXPECT_EQ(lists.get(root, "s1", "other"), nullptr) << "a list of another place is not used";
    EXPECT_EQ(lists.max_age(), 3600s);
    EXPECT_EQ(lists.lock("s1"), lists.lock("s1"));
  }
  const auto file = in_place::TableLists::file_of(root, "s1");
  EXPECT_EQ(file, root / "in-place" / "s1.json");
  EXPECT_FALSE(std::filesystem::exists(root / "in-place" / "s1.json.partial"));
  // A new process reads the file; another version is never used.
  in_place::TableLists later(*runtime);
  EXPECT_EQ(later.get(root, "s1", "p")->tables.at(0).id, "t1");
  {
    std::ofstream(in_place::TableLists::file_of(root, "s2"))
        << R"({"version":2,"place":"p","listedAt":"2026-03-01T08:30:00Z","tables":[]})";
    std::ofstream(in_place::TableLists::file_of(root, "s3")) << "{not json";
  }
  EXPECT_EQ(later.get(root, "s2", "p"), nullptr);
  EXPECT_EQ(later.get(root, "s3", "p"), nullptr);
  later.forget(root, "s1");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(later.get(root, "s1", "p"), nullptr);
  later.forget(root, "never");  // nothing kept: nothing to do
}

TEST(BigQueryCells, ConvertsCellsByTheirSchemaField) {
  struct Case {
    const char* value;
    const char* field;
    bool typed;
    const char* out;
  } cases[] = {
      {"null", R"({"type":"INTEGER"})", false, "null"},
      {R"("42")", R"({"type":"INTEGER"})", false, R"("42")"},
      {R"("42")", R"({"type":"INTEGER"})", true, "42"},
      {R"("4x")", R"({"type":"INT64"})", true, R"("4x")"},
      {R"("1.5")", R"({"type":"FLOAT"})", true, "1.5"},
      {R"("NaN")", R"({"type":"FLOAT64"})", true, R"("NaN")"},
      {R"("1e400")", R"({"type":"FLOAT"})", true, R"("1e400")"},
      {R"("+2.5")", R"({"type":"FLOAT64"})", true, "2.5"},
      {R"("+-1.5")", R"({"type":"FLOAT64"})", true, R"("+-1.5")"},
      {R"("+-5")", R"({"type":"INT64"})", true, R"("+-5")"},
      {R"("true")", R"({"type":"BOOL"})", true, "true"},
      {R"("TRUE")", R"({"type":"BOOLEAN"})", true, "false"},
      {R"("0")", R"({"type":"TIMESTAMP"})", false, R"("1970-01-01 00:00:00 UTC")"},
      {R"("-1")", R"({"type":"TIMESTAMP"})", false, R"("1969-12-31 23:59:59.999999 UTC")"},
      {R"("1500")", R"({"type":"TIMESTAMP"})", false, R"("1970-01-01 00:00:00.001500 UTC")"},
      {R"("soon")", R"({"type":"TIMESTAMP"})", false, R"("soon")"},
      {R"("-9223372036854775808")", R"({"type":"TIMESTAMP"})", false, R"("-9223372036854775808")"},
      {R"([{"v":"1"},{"v":"2"}])", R"({"type":"INTEGER","mode":"REPEATED"})", false, "[1,2]"},
      {R"("x")", R"({"type":"INTEGER","mode":"REPEATED"})", false, "[]"},
      {R"({"f":[{"v":"x"},{"v":"5"}]})",
       R"({"type":"RECORD","fields":[{"name":"a","type":"STRING"},{"name":"b","type":"INTEGER"}]})", false,
       R"({"a":"x","b":5})"},
      {R"({"f":[{"v":"x"}]})", R"({"type":"STRUCT","fields":[{"name":"a"},{"name":"b"}]})", false,
       R"({"a":"x","b":null})"},
      {R"("x")", R"({"mode":7})", false, R"("x")"},
      {"3", "[]", true, "3"},
  };
  for (const auto& c : cases) {
    auto out = bigquery::cell_value(Json::parse(c.value), Json::parse(c.field), c.typed);
    EXPECT_EQ(out.dump(), c.out) << c.value << " " << c.field;
  }
  EXPECT_EQ(bigquery::cell_text(Json(nullptr)), std::nullopt);
  EXPECT_EQ(bigquery::cell_text(Json("a")), "a");
  EXPECT_EQ(bigquery::cell_text(Json::parse(R"({"a":[1]})")), R"({"a":[1]})");
}

TEST(BigQueryNames, PlacesPathsAndAddressesOfTables) {
  auto runtime = std::move(*rt::Runtime::create({.workers = 1, .blocking_threads = 1}));
  test_support::TestServiceAccount account;
  bigquery::Link link{.runtime = runtime.get(),
                      .transport = tarvo_ingest::http::Transport::create(*runtime, {.public_only = false}),
                      .api_root = "http://127.0.0.1:9//"};
  Json secrets{{"service_account_json", account.key_json()}};
  auto whole = bigquery::BigQuery::reader(link, {{"project_id", "p"}}, secrets);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->api(), "http://127.0.0.1:9");
  EXPECT_EQ(whole->place("a.b.c"), (std::pair<std::string, std::string>{"a", "b.c"}));
  EXPECT_EQ(whole->place("t"), (std::pair<std::string, std::string>{"", "t"}));
  EXPECT_EQ(whole->table_url("d.my table/x"),
            "http://127.0.0.1:9/bigquery/v2/projects/p/datasets/d/tables/my%20table%2Fx");
  EXPECT_FALSE(whole->query_config("SELECT 1").contains("defaultDataset"));
  auto named = bigquery::BigQuery::create(link, {{"project_id", "p"}, {"dataset_id", "  shop "}}, secrets);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->dataset(), "shop");
  EXPECT_EQ(named->place("a.b"), (std::pair<std::string, std::string>{"shop", "a.b"}));
  // A table named by the request cannot climb to the dataset or project.
  EXPECT_EQ(named->table_url(".."), "http://127.0.0.1:9/bigquery/v2/projects/p/datasets/shop/tables/%2E%2E");
  EXPECT_EQ(whole->table_url(".."), "http://127.0.0.1:9/bigquery/v2/projects/p/datasets//tables/%2E");
  EXPECT_EQ(bigquery::percent_encode("é ~-._"), "%C3%A9%20~-._");
  EXPECT_EQ(in_place::place(Json{{"project_id", "p"}, {"client_email", "e"}}), "bigquery/p//e");
  struct Refusal {
    Json setup;
    Json secrets;
    std::string error;
  } refusals[] = {
      {{{"project_id", "p"}}, Json::object(), "The engine failed: the setup has no service_account_json"},
      {Json::object(), secrets, "The engine failed: the setup has no project_id"},
      {{{"project_id", "p"}}, {{"service_account_json", "{"}}, "Invalid JSON format."},
      {{{"project_id", "p"}},
       {{"service_account_json", R"({"type":"service_account "})"}},
       "JSON must have type \"service_account\"."},
      {{{"project_id", "p"}},
       {{"service_account_json", R"({"type":"service_account","project_id":"","private_key":"k","client_email":"e"})"}},
       "Service account JSON is missing required fields (project_id, private_key, client_email)."},
      {{{"project_id", "p"}},
       {{"service_account_json",
         R"({"type":"service_account","project_id":"p","private_key":"-----BEGIN PRIVATE KEY-----\n!!\n","client_email":"e"})"}},
       "The private key in the service account JSON could not be read."},
      {{{"project_id", "p"}},
       {{"service_account_json", std::string(131'073, ' ')}},
       "Service account JSON is too large."},
  };
  for (const auto& r : refusals) {
    auto made = bigquery::BigQuery::reader(link, r.setup, r.secrets);
    ASSERT_FALSE(made) << r.error;
    EXPECT_EQ(made.error().display(), r.error);
  }
  runtime->shutdown();
}

}  // namespace
