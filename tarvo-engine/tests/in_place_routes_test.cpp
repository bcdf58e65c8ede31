// The routes of sources that read a BigQuery dataset in place, over a fresh
// engine whose in-place connector's requests go to a loopback BigQuery: the
// datasets, queries with their size guard and pages, the table lists with
// their kept copies, and previews, through the built-in Google BigQuery
// connector (workspace connectors may not read in place).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/sources.hpp"
#include "engine/in_place/tables.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_bigquery.hpp"
#include "google_token_endpoint.hpp"
#include "sqlite/sqlite.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace sources = tarvo_engine::control::sources;

// The built-in connector that reads a BigQuery dataset where it lies.
constexpr const char* kConnector = "bigquery_source";
// Goes with the requests here that carry a body, the POSTs and the PATCHes.
const std::vector<rt::http::Header> kJson{{"Content-Type", "application/json"}};

// Parses without throwing: a body that is not JSON comes back as a discarded value, which is no
// object, so the raw body is returned. An expectation that fails on it then prints what the engine
// really answered instead of an empty string.
std::string error_of(const rt::http::Response& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

// Json is the ordered kind, so the names come out in the order the answer wrote them, and a
// comparison with a list checks that order as well as the set of keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Each test gets its own fake BigQuery and its own service account, built as members before SetUp
// runs, so the loopback address is known when the engine starts. The fake answers for the project
// proj-one; a source of another project is how a test reaches one that is not found.
class InPlaceRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // The address has to be in the overrides before start is given them.
    overrides.connector_bases[kConnector] = bq.base_url();
    start({.overrides = overrides});
  }

  // A stored in-place source; `dataset` empty reads the whole project.
  std::string add(const std::string& dataset, const std::string& project = "proj-one") {
    // The counter is static, so ids go on rising through the tests of one process (src1, src2,
    // ...) and a test must use the id it was handed, never a literal one.
    std::string id = fmt::format("src{}", ++count);
    // Written straight to the store, past the checks that POST /v1/sources makes, which lets a
    // test store a project id those checks would refuse. The client_email is that of the key saved
    // below; it is also part of the place a kept table list belongs to.
    Json config{{"project_id", project}, {"client_email", account.client_email()}};
    if (!dataset.empty()) config["dataset_id"] = dataset;
    // The key lies in the secret store under "source:" and the id, apart from the config. The
    // tests of new credentials read it back under the same name.
    EXPECT_TRUE(
        state_->secrets()->save(fmt::format("source:{}", id), Json{{"service_account_json", account.key_json()}}));
    EXPECT_TRUE(sources::insert_source(state_->control(), id, "Warehouse", kConnector, config, std::nullopt));
    return id;
  }

  // A source of another connector, for the answers to sources that are not read in place. Its id
  // is fixed, so a test calls this once.
  std::string importing() {
    std::string id = "imports";
    EXPECT_TRUE(sources::insert_source(state_->control(), id, "Shop", "csv_upload", Json{{"table_name", "t"}}, 60));
    return id;
  }

  rt::http::Response query(const std::string& id, const Json& body) {
    return ask("POST", fmt::format("/v1/sources/{}/query", id), body.dump(), kJson);
  }

  // Requests to the fake, the token grants left out.
  std::vector<test_support::Call> api_calls() {
    // The tests count these calls and index into them. How many grants there are depends on how
    // many clients signed in, so leaving them out keeps the positions those of the BigQuery
    // requests alone.
    std::vector<test_support::Call> out;
    for (auto& c : bq.provider().calls()) {
      if (c.path != "/token") out.push_back(std::move(c));
    }
    return out;
  }

  // One table of each kind the listing tells apart. The rows of orders hold microseconds:
  // 1700000000000000 is 2023-11-14 22:13:20 UTC, and the second row lies 250000 microseconds
  // later, so a preview must show it with .250. The null note checks that a null cell stays null.
  void shop_tables() {
    bq.table(
        {.dataset = "shop",
         .id = "orders",
         .fields =
             R"([{"name":"id","type":"INTEGER"},{"name":"at","type":"TIMESTAMP"},{"name":"note","type":"STRING"}])",
         .rows = {R"({"f":[{"v":"1"},{"v":"1700000000000000"},{"v":null}]})",
                  R"({"f":[{"v":"2"},{"v":"1700000000250000"},{"v":"gift"}]})"},
         .num_rows = "2",
         .num_bytes = "96",
         .metadata = R"({"timePartitioning":{"type":"DAY","field":"at"}})"});
    // The 7 must not show up in a listing: a view's rows are answered as null, while the 3 of the
    // materialized view below is passed on.
    bq.table({.dataset = "shop", .id = "orders_v", .type = "VIEW", .num_rows = "7"});
    bq.table({.dataset = "shop", .id = "daily", .type = "MATERIALIZED_VIEW", .num_rows = "3"});
  }

  static inline int count = 0;
  test_support::TestServiceAccount account;
  test_support::FakeBigQuery bq{"proj-one", "ya29.fake"};
  tarvo_engine::connectors::EndpointOverrides overrides;
};

TEST_F(InPlaceRoutes, DatasetsOfANamedDatasetAProjectAndTheirRefusals) {
  // Three datasets at two a page make a full page and a rest of one, so the listing must follow
  // the page token although it asked for up to 1000. They are added out of order and expected
  // sorted.
  bq.page_size(2);
  for (const char* d : {"zeta", "Alpha", "beta"}) bq.dataset(d);
  const auto named = add("shop");
  const auto whole = add("");
  const auto elsewhere = add("", "other-project");
  const auto imports = importing();
  struct Case {
    std::string id;
    unsigned status;
    std::string body;
  } cases[] = {
      {named, 200, R"({"data":["shop"]})"},
      {whole, 200, R"({"data":["Alpha","beta","zeta"]})"},
      {elsewhere, 422, R"({"error":"Project \"other-project\" was not found."})"},
      {imports, 404, R"({"error":"This source does not read a warehouse in place."})"},
      {"nope", 404, R"({"error":"This source does not read a warehouse in place."})"},
  };
  // The fake was never given a dataset named shop, so the first case can only be answered from the
  // source's own setup.
  for (const auto& c : cases) {
    auto r = ask("GET", fmt::format("/v1/sources/{}/datasets", c.id));
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.id;
  }
  // The whole project took two pages, the second asked for by its token.
  auto calls = api_calls();
  // Stops the test here when there are fewer calls, since the lines below index the first two.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/bigquery/v2/projects/proj-one/datasets");
  EXPECT_EQ(calls[0].query, "maxResults=1000");
  EXPECT_EQ(calls[1].query, "maxResults=1000&pageToken=p2");
  // One token served both pages; each request made its own client.
  EXPECT_EQ(bq.grants().size(), 2u);
}

// A stored setup is read as it was saved, not checked again: a project id
// the setup check now refuses (domain-scoped, or shorter than six) still
// goes to BigQuery, which answers for it.
TEST_F(InPlaceRoutes, AStoredProjectIsAskedOfBigQueryAsSaved) {
  for (const std::string project : {"example.com:shop-data", "proj"}) {
    const auto id = add("", project);
    auto r = ask("GET", fmt::format("/v1/sources/{}/datasets", id));
    EXPECT_EQ(r.status, 422u) << project << " " << r.body;
    EXPECT_EQ(error_of(r), fmt::format("Project \"{}\" was not found.", project));
    // An assertion, because back() on an empty vector is undefined.
    ASSERT_FALSE(api_calls().empty());
    EXPECT_TRUE(api_calls().back().path.ends_with("/datasets")) << api_calls().back().path;
  }
}

TEST_F(InPlaceRoutes, TheTokenEndpointsRefusalIsPassedOn) {
  // A 400 from the token endpoint is about the key and becomes 422; a 503, or a 200 without a
  // token, is a fault on the other side and becomes 502. A null description and a body that is not
  // JSON both end as "no reason given".
  struct Case {
    test_support::Reply reply;
    unsigned status;
    std::string error;
  } cases[] = {
      {test_support::Reply::json(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"), 422,
       "Google refused the service account key: Invalid JWT Signature."},
      {test_support::Reply::json(400, R"({"error":"invalid_grant","error_description":null})"), 422,
       "Google refused the service account key: no reason given"},
      {test_support::Reply::json(503, "<html>down</html>"), 502,
       "Google sign-in returned 503 Service Unavailable: no reason given"},
      {test_support::Reply::json(200, R"({"token_type":"Bearer"})"), 502, "Google returned no access token."},
  };
  const auto whole = add("");
  for (const auto& c : cases) {
    // Takes effect in the next request because every request signs in anew; a token held over from
    // an earlier case would hide the reply.
    bq.token_reply(c.reply);
    auto r = ask("GET", fmt::format("/v1/sources/{}/datasets", whole));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_TRUE(api_calls().empty()) << "no request goes to BigQuery without a token";
  // The grant is a JWT bearer signed by the source's key for Google's token
  // endpoint, whoever answers it.
  auto grant = bq.grants().at(0);
  EXPECT_TRUE(grant.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="))
      << grant;
  // The 10 is the length of "assertion=". The assertion is the last parameter of the form, so the
  // rest of the body is the whole JWT.
  auto jwt = grant.substr(grant.find("assertion=") + 10);
  EXPECT_TRUE(account.verifies(jwt));
  // A JWT is header, claims and signature joined by dots; part 1, counted from zero, is the
  // claims.
  auto claims = test_support::jwt_part(jwt, 1);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["aud"], test_support::GoogleTokenEndpoint::kAudience);
  EXPECT_EQ((*claims)["scope"], "https://www.googleapis.com/auth/bigquery");
}

TEST_F(InPlaceRoutes, QueriesRunOneSelectAndAnswerItsFirstPage) {
  // The second row has one cell for three columns, and the missing ones must be answered as null,
  // so that every row is as wide as the columns. In the first row the repeated column becomes JSON
  // text within one string cell, and the timestamp 0 becomes the start of 1970.
  bq.result({.fields = R"([{"name":"n","type":"INTEGER"},{"name":"tags","type":"STRING","mode":"REPEATED"},)"
                       R"({"name":"at","type":"TIMESTAMP"}])",
             .rows = {R"({"f":[{"v":"42"},{"v":[{"v":"a"},{"v":"b"}]},{"v":"0"}]})", R"({"f":[{"v":null}]})"},
             .location = "EU"});
  const auto id = add("shop");
  auto r = query(id, {{"sql", "SELECT n, tags, at FROM orders"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto a = Json::parse(r.body);
  // The order of the keys is part of this check.
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"columns", "rows", "totalRows", "offset", "limit", "durationMs",
                                                  "job", "bytesBilled", "bytesProcessed"}));
  EXPECT_EQ(
      a["columns"].dump(),
      R"([{"name":"n","type":"INTEGER"},{"name":"tags","type":"ARRAY<STRING>"},{"name":"at","type":"TIMESTAMP"}])");
  EXPECT_EQ(a["rows"].dump(), R"([["42","[\"a\",\"b\"]","1970-01-01 00:00:00 UTC"],[null,null,null]])");
  EXPECT_EQ(a["totalRows"], 2);
  EXPECT_EQ(a["offset"], 0);
  EXPECT_EQ(a["limit"], 1000);
  EXPECT_EQ(a["job"].dump(), R"({"id":"job_1","location":"EU"})");
  EXPECT_EQ(a["bytesBilled"], 10485760);
  EXPECT_EQ(a["bytesProcessed"], 2048);
  // A dry run, the job, then its first page.
  auto jobs = bq.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // Compared as text, so nothing beyond these settings may be sent. The defaultDataset is what
  // lets the query name orders without its dataset.
  EXPECT_EQ(jobs[0].dump(),
            R"({"configuration":{"dryRun":true,"query":{"query":"SELECT n, tags, at FROM orders","useLegacySql":false,)"
            R"("defaultDataset":{"projectId":"proj-one","datasetId":"shop"}}}})");
  // The real job's configuration holds the query alone, with no dryRun key left from the first
  // request.
  EXPECT_EQ(jobs[1]["configuration"].size(), 1u);
  auto page = api_calls().back();
  EXPECT_EQ(page.path, "/bigquery/v2/projects/proj-one/queries/job_1");
  // The location comes from the job's own answer and goes along with the request for its page.
  // Timestamps are asked for as integers, the microseconds that the cells above are turned from.
  EXPECT_EQ(page.query, "maxResults=1000&startIndex=0&formatOptions.useInt64Timestamp=true&location=EU");
}

TEST_F(InPlaceRoutes, ALaterPageReadsTheEarlierJobAlone) {
  std::vector<std::string> rows;
  // The doubled braces are fmt's escapes for single ones: row 0 reads {"f":[{"v":"0"}]}. With 1005
  // rows and a limit of 1000, the page at offset 1000 holds the last five, 1000 to 1004.
  for (int i = 0; i < 1005; ++i) rows.push_back(fmt::format(R"({{"f":[{{"v":"{}"}}]}})", i));
  bq.result({.fields = R"([{"name":"n","type":"INTEGER"}])", .rows = rows});
  const auto id = add("shop");
  // The sql is a required field even when a job is named, though nothing is run from it here. The
  // job is given without a location, and the answer below gives it back without one.
  auto r = query(id, {{"sql", "SELECT n FROM t"}, {"offset", 1000}, {"job", {{"id", "job_1"}}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto a = Json::parse(r.body);
  EXPECT_EQ(a["rows"].dump(), R"([["1000"],["1001"],["1002"],["1003"],["1004"]])");
  EXPECT_EQ(a["totalRows"], 1005);
  EXPECT_EQ(a["offset"], 1000);
  EXPECT_EQ(a["job"].dump(), R"({"id":"job_1"})");
  // This request ran nothing, so the answer leaves both byte counts out instead of giving them as
  // zero.
  EXPECT_FALSE(a.contains("bytesBilled"));
  EXPECT_FALSE(a.contains("bytesProcessed"));
  EXPECT_TRUE(bq.jobs().empty()) << "no dry run and no new job";
}

TEST_F(InPlaceRoutes, TheSizeGuardHoldsQueriesOverFiftyGigabytes) {
  const auto id = add("shop");
  // The limit itself still passes: 50000000000 bytes run and one byte more is held. The count is
  // tried as a string and as a number, since a guard that read just one of them would let the
  // other through. With allowLarge the same size runs.
  struct Case {
    Json bytes;
    bool allow;
    unsigned status;
  } cases[] = {
      {"50000000000", false, 200},
      {"50000000001", false, 409},
      {50000000001, false, 409},
      {"50000000001", true, 200},
  };
  for (const auto& c : cases) {
    bq.dry_run({.bytes = c.bytes});
    // Jobs add up over the cases, so each case is measured against the count before it.
    const auto before = bq.jobs().size();
    auto r = query(id, {{"sql", "SELECT 1"}, {"allowLarge", c.allow}});
    EXPECT_EQ(r.status, c.status) << c.bytes.dump() << " " << r.body;
    if (c.status == 409) {
      // The exact count stands in bytes, while the sentence rounds it: 50000000001 is shown as
      // 50.0 GB.
      EXPECT_EQ(r.body,
                R"({"code":"large_query","bytes":50000000001,)"
                R"("error":"This query would process 50.0 GB in BigQuery, more than 50 GB. Confirm to run it."})");
      EXPECT_EQ(bq.jobs().size(), before + 1) << "only the dry run was sent";
    }
  }
}

TEST_F(InPlaceRoutes, QueryRefusalsWithTheirSentences) {
  const auto id = add("shop");
  const auto imports = importing();
  struct Case {
    std::string id;
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      {imports, R"({"sql":"SELECT 1"})", 400, "This source imports its data. Query its tables in Studio."},
      {"nope", R"({"sql":"SELECT 1"})", 404, "No source with this id."},
      {id, R"({"sql":"SELECT 1; DROP TABLE t"})", 400,
       "The query must be one SELECT statement; it holds more than one."},
      {id, R"({"sql":"DELETE FROM t WHERE true"})", 400,
       "The query must be one SELECT statement; a warehouse read in place only runs queries that read."},
      {id, R"({"sql":"SELECT 1","colour":"red"})", 422, "unknown field `colour`"},
      {id, R"({"sql":"SELECT 1","sql":"SELECT 2"})", 422, "duplicate field `sql`"},
      {id, R"({"offset":3})", 422, "missing field `sql`"},
      // The job of an earlier page passes over keys it does not name.
      {imports, R"({"sql":"SELECT 1","job":{"id":"j","region":"EU"}})", 400,
       "This source imports its data. Query its tables in Studio."},
      {id, R"({"sql":"SELECT 1","job":{"region":"EU"}})", 422, "missing field `id`"},
  };
  // The bodies are sent as raw text because a Json object cannot hold the same key twice, which
  // the duplicate sql case needs.
  for (const auto& c : cases) {
    auto r = ask("POST", fmt::format("/v1/sources/{}/query", c.id), c.body, kJson);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.body << ": " << r.body;
  }
  // This covers dry runs as well: each of these refusals is settled by the request's own text or
  // by what is stored about the source.
  EXPECT_TRUE(api_calls().empty()) << "no refused query reaches BigQuery";
}

TEST_F(InPlaceRoutes, AnInsertIsRefusedByItsTextOrByBigQuerysReadingOfIt) {
  const auto id = add("shop");
  auto plain = query(id, {{"sql", "INSERT INTO t VALUES (1)"}});
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(error_of(plain),
            "The query must be one SELECT statement; a warehouse read in place only runs queries that read.");
  EXPECT_TRUE(api_calls().empty());
  // The text below starts with WITH and ends in a SELECT, so the check of the text lets it
  // through; the statement type that the dry run reports is then what refuses it.
  bq.dry_run({.statement_type = "INSERT"});
  auto hidden = query(id, {{"sql", "WITH x AS (SELECT 1) SELECT * FROM x"}});
  EXPECT_EQ(hidden.status, 400u);
  EXPECT_EQ(error_of(hidden), "Studio runs SELECT queries only. BigQuery reads this as INSERT.");
  // The first query sent nothing, so this single job is the dry run of the second.
  EXPECT_EQ(bq.jobs().size(), 1u) << "only the dry run was sent";
}

// A 403 and a 400 become 422 with BigQuery's message after the engine's own words, and a 500
// becomes 502. The last case has no JSON error to take a message from, so the body itself is
// quoted, cut from 600 characters to 500.
TEST_F(InPlaceRoutes, BigQuerysOwnRefusalsArePassedOnWithTheirSentences) {
  const auto id = add("shop");
  struct Case {
    int status;
    std::string message;
    std::optional<std::string> body;
    unsigned answer;
    std::string error;
  } cases[] = {
      {403, "User does not have bigquery.jobs.create permission.", std::nullopt, 422,
       "Access denied. Make sure the service account has the BigQuery Data Viewer and BigQuery Job User roles: "
       "User does not have bigquery.jobs.create permission."},
      {400, "Syntax error: Unexpected end of script", std::nullopt, 422,
       "BigQuery refused the request: Syntax error: Unexpected end of script"},
      {500, "", std::string(600, 'x'), 502, "BigQuery returned 500: " + std::string(500, 'x')},
  };
  for (const auto& c : cases) {
    bq.result({.error_status = c.status, .error_message = c.message, .error_body = c.body});
    auto r = query(id, {{"sql", "SELECT 1"}});
    EXPECT_EQ(r.status, c.answer) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // Clears the error left by the last case, so the refusal below comes from the job's id alone:
  // job_9 is not a job this fake has run.
  bq.result({});
  auto gone = query(id, {{"sql", "SELECT 1"}, {"job", {{"id", "job_9"}}}});
  EXPECT_EQ(gone.status, 400u);
  EXPECT_EQ(error_of(gone), "BigQuery no longer has this query's results. Run it again.");
}

// An in-place source only reads, so every refusal of access it meets, the
// datasets and a preview as much as a query, names the reading roles and
// never asks for Data Editor.
TEST_F(InPlaceRoutes, AnAccessRefusalNamesTheRolesOfReadingInPlace) {
  shop_tables();
  const auto whole = add("");
  const auto named = add("shop");
  // The fake answers this error to listings and previews too, not just to queries, so one call
  // makes all four targets below fail.
  bq.result({.error_status = 403, .error_message = "Access Denied: Project proj-one: Permission denied."});
  const std::string said =
      "Access denied. Make sure the service account has the BigQuery Data Viewer and BigQuery Job User roles: "
      "Access Denied: Project proj-one: Permission denied.";
  // A source of a whole project names a table with its dataset, as shop.orders; a source of one
  // dataset uses the bare name.
  for (const auto& target :
       {fmt::format("/v1/sources/{}/datasets", whole), fmt::format("/v1/sources/{}/tables/orders/preview", named),
        fmt::format("/v1/sources/{}/tables/shop.orders/preview", whole),
        fmt::format("/v1/sources/{}/tables?refresh=true", named)}) {
    auto r = ask("GET", target);
    EXPECT_EQ(r.status, 422u) << target << " " << r.body;
    EXPECT_EQ(error_of(r), said) << target;
  }
}

TEST_F(InPlaceRoutes, TablesOfADatasetAreListedWithDetailsAndKept) {
  shop_tables();
  const auto id = add("shop");
  auto r = ask("GET", fmt::format("/v1/sources/{}/tables", id));
  ASSERT_EQ(r.status, 200u) << r.body;
  // Tables come sorted by name. A detail that is not known is left out, such as the bytes and
  // partitioning of daily, except rows, which is written as null for the view.
  EXPECT_EQ(r.body, R"({"data":[)"
                    R"({"schema":"shop","name":"daily","stream":"daily","rows":3,"kind":"materialized_view"},)"
                    R"({"schema":"shop","name":"orders","stream":"orders","rows":2,"kind":"table","bytes":96,)"
                    R"("partitioning":{"by":"day","field":"at"}},)"
                    R"({"schema":"shop","name":"orders_v","stream":"orders_v","rows":null,"kind":"view"}]})");
  auto file = tarvo_engine::in_place::TableLists::file_of(folder(), id);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".partial"));
  // The kept list answers again without asking BigQuery; refresh lists anew;
  // removing the source takes its kept list.
  const auto asked = api_calls().size();
  EXPECT_EQ(ask("GET", fmt::format("/v1/sources/{}/tables", id)).body, r.body);
  EXPECT_EQ(api_calls().size(), asked);
  EXPECT_EQ(ask("GET", fmt::format("/v1/sources/{}/tables?refresh=true", id)).body, r.body);
  EXPECT_EQ(api_calls().size(), 2 * asked);
  // A `dataset` key is ignored for a source that names its own.
  EXPECT_EQ(ask("GET", fmt::format("/v1/sources/{}/tables?dataset=other", id)).body, r.body);
  EXPECT_EQ(ask("DELETE", fmt::format("/v1/sources/{}", id)).status, 204u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(InPlaceRoutes, AWholeProjectIsListedPerDatasetAndOneDatasetOnRequest) {
  // With one entry a page, both the datasets and the tables of a take several pages, so a listing
  // that stopped after its first page would lose some. The tables are added out of order to check
  // the sorting as well.
  bq.page_size(1);
  bq.table({.dataset = "b", .id = "t2", .num_rows = "5"});
  bq.table({.dataset = "a", .id = "t1", .num_rows = "4"});
  bq.table({.dataset = "a", .id = "t0", .num_rows = "1"});
  // A dataset without tables must add nothing to the list and must not fail it.
  bq.dataset("empty");
  const auto id = add("");
  // Without a kept list, one dataset is listed alone and nothing is kept.
  auto one = ask("GET", fmt::format("/v1/sources/{}/tables?dataset=a", id));
  EXPECT_EQ(one.body, R"({"data":[{"schema":"a","name":"a.t0","stream":"a.t0","rows":1,"kind":"table"},)"
                      R"({"schema":"a","name":"a.t1","stream":"a.t1","rows":4,"kind":"table"}]})");
  // The file is found by the source's id alone. Had the tables of a been kept there, the next
  // request for the whole project would be answered with them as if they were everything.
  EXPECT_FALSE(std::filesystem::exists(tarvo_engine::in_place::TableLists::file_of(folder(), id)));
  auto all = ask("GET", fmt::format("/v1/sources/{}/tables", id));
  EXPECT_EQ(all.body, R"({"data":[{"schema":"a","name":"a.t0","stream":"a.t0","rows":1,"kind":"table"},)"
                      R"({"schema":"a","name":"a.t1","stream":"a.t1","rows":4,"kind":"table"},)"
                      R"({"schema":"b","name":"b.t2","stream":"b.t2","rows":5,"kind":"table"}]})");
  // Now the kept list answers one dataset without BigQuery.
  const auto asked = api_calls().size();
  EXPECT_EQ(ask("GET", fmt::format("/v1/sources/{}/tables?dataset=b", id)).body,
            R"({"data":[{"schema":"b","name":"b.t2","stream":"b.t2","rows":5,"kind":"table"}]})");
  EXPECT_EQ(api_calls().size(), asked);
}

TEST_F(InPlaceRoutes, AFailingDatasetOrTableIsLeftOutOrAsListed) {
  // The listing names t1 but its details fail, so it stays in the answer with rows null and the 4
  // is never seen. The listing of dataset b fails as a whole, and its table is left out.
  bq.table({.dataset = "a", .id = "t1", .num_rows = "4", .metadata_status = 500});
  bq.table({.dataset = "a", .id = "t2", .num_rows = "5"});
  bq.table({.dataset = "b", .id = "t3"});
  bq.fail_dataset("b", 503);
  const auto id = add("");
  auto r = ask("GET", fmt::format("/v1/sources/{}/tables", id));
  EXPECT_EQ(r.body, R"({"data":[{"schema":"a","name":"a.t1","stream":"a.t1","rows":null,"kind":"table"},)"
                    R"({"schema":"a","name":"a.t2","stream":"a.t2","rows":5,"kind":"table"}]})");
  // Counts the requests for b's tables: the first one and a single repeat after the 503.
  std::size_t b_listings = 0;
  for (const auto& c : api_calls()) b_listings += c.path.ends_with("/datasets/b/tables") ? 1 : 0;
  EXPECT_EQ(b_listings, 2u) << "a passing failure is tried once more";
  // When every dataset fails, the last failure is the answer.
  bq.fail_dataset("a", 403);
  auto all = ask("GET", fmt::format("/v1/sources/{}/tables?refresh=true", id));
  EXPECT_EQ(all.status, 502u) << all.body;
  EXPECT_EQ(error_of(all), "BigQuery returned 503: Backend error.");
}

TEST_F(InPlaceRoutes, AnOldKeptListIsAnsweredAndListedAgainBehindIt) {
  shop_tables();
  const auto id = add("shop");
  // The place has to match the source exactly, connector, project, dataset and account, or the
  // list would be passed over. At 61 minutes it counts as old, yet it is still answered at once.
  tarvo_engine::in_place::KeptTables old{.place = fmt::format("bigquery/proj-one/shop/{}", account.client_email()),
                                         .tables = {{.id = "gone", .rows = 1}},
                                         .listed_at = std::chrono::system_clock::now() - 61min};
  state_->table_lists()->keep(folder(), id, old);
  auto r = ask("GET", fmt::format("/v1/sources/{}/tables", id));
  EXPECT_EQ(r.body, R"({"data":[{"schema":"shop","name":"gone","stream":"gone","rows":1,"kind":"table"}]})");
  // The list made behind the answer replaces the old one.
  std::string now;
  // The new list is made in the background, so the test asks until it appears, pausing 5 ms
  // between tries; a thousand tries make about five seconds at least before it gives up.
  for (int i = 0; i < 1000; ++i) {
    now = ask("GET", fmt::format("/v1/sources/{}/tables", id)).body;
    if (now.find("orders") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(now.find(R"("name":"orders")"), std::string::npos) << now;
  EXPECT_EQ(now.find("gone"), std::string::npos);
  // A list of another place (another dataset or account) is not used.
  tarvo_engine::in_place::KeptTables elsewhere{
      .place = "bigquery/proj-one/other/x", .tables = {{.id = "x"}}, .listed_at = std::chrono::system_clock::now()};
  state_->table_lists()->keep(folder(), id, elsewhere);
  // Asked once, without waiting: a list of another place is not answered first and replaced later,
  // as an old one is.
  EXPECT_NE(ask("GET", fmt::format("/v1/sources/{}/tables", id)).body.find("orders"), std::string::npos);
}

TEST_F(InPlaceRoutes, ARefreshThatWaitedForAnotherTakesItsList) {
  bq.table({.dataset = "shop", .id = "t", .num_rows = "1"});
  const auto id = add("shop");
  // The first listing's page arrives slowly, so the second request comes
  // while it runs.
  bq.provider().then(test_support::Reply::json(200, R"({"access_token":"ya29.fake","expires_in":3599})"));
  test_support::Reply slow{.status = 200, .headers = {{"Content-Type", "application/json"}}};
  // The two pieces make one JSON body, and the gap of a second between them holds the first
  // listing open while the second request comes in.
  slow.pieces = {R"({"tables":[{"tableReference":)", R"({"tableId":"t"}}]})"};
  slow.gap = 1000ms;
  bq.provider().then(slow);
  // Runs on a thread of its own because ask waits for the answer. The lambda refers to id; a
  // future from std::async waits in its destructor, and this one is destroyed before id, so the
  // thread has ended by then even if the assertion below leaves the test early.
  auto first =
      std::async(std::launch::async, [&] { return ask("GET", fmt::format("/v1/sources/{}/tables?refresh=true", id)); });
  auto listings = [&] {
    std::size_t n = 0;
    for (const auto& c : bq.provider().calls()) n += c.path.ends_with("/tables") ? 1 : 0;
    return n;
  };
  // Waits up to about two seconds for the first listing to reach the fake. Without this the second
  // request could arrive first and take the queued replies itself.
  for (int i = 0; i < 2000 && listings() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(listings(), 1u);
  auto second = ask("GET", fmt::format("/v1/sources/{}/tables?refresh=true", id));
  auto a = first.get();
  EXPECT_EQ(a.body, R"({"data":[{"schema":"shop","name":"t","stream":"t","rows":1,"kind":"table"}]})");
  EXPECT_EQ(second.body, a.body);
  // A listing of its own would have made this two, even with an equal body.
  EXPECT_EQ(listings(), 1u) << "the second request listed nothing itself";
}

TEST_F(InPlaceRoutes, TableRefusalsWithTheirSentences) {
  // The fake has no dataset of this name, so a listing fails while the source itself is there.
  const auto id = add("nothere");
  struct Case {
    std::string target;
    unsigned status;
    std::string text;
  } cases[] = {
      {fmt::format("/v1/sources/{}/tables", id), 422, R"(Dataset \"nothere\" was not found in project \"proj-one\".)"},
      {fmt::format("/v1/sources/{}/tables?refresh=maybe", id), 400,
       "Failed to deserialize query string: refresh: provided string was not `true` or `false`"},
      {fmt::format("/v1/sources/{}/tables?refresh=true&refresh=false", id), 400, "duplicate field `refresh`"},
      {"/v1/sources/nope/tables", 404, "No source with this id."},
      {fmt::format("/v1/sources/{}/tables/orders/preview", id), 404, "This source has no such table."},
      {"/v1/sources/nope/tables/x/preview", 404, "This source has no such table."},
      {fmt::format("/v1/sources/{}/tables/x/preview?limit=-1", id), 400, "limit: invalid digit found in string"},
  };
  // The preview with limit=-1 also names a table that does not exist; its 400 shows that the query
  // string is read before the table is looked up.
  for (const auto& c : cases) {
    auto r = ask("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.target << ": " << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(tarvo_engine::in_place::TableLists::file_of(folder(), id)))
      << "a failed listing keeps nothing";
}

TEST_F(InPlaceRoutes, PreviewsShowStoredRowsAndRefuseViews) {
  shop_tables();
  const auto id = add("shop");
  auto r = ask("GET", fmt::format("/v1/sources/{}/tables/orders/preview", id));
  ASSERT_EQ(r.status, 200u) << r.body;
  // A whole second is written without a fraction, and 250000 microseconds as .250.
  EXPECT_EQ(r.body, R"({"schema":"shop","table":"orders","columns":["id","at","note"],"rows":[)"
                    R"(["1","2023-11-14 22:13:20 UTC",null],["2","2023-11-14 22:13:20.250 UTC","gift"]]})");
  // The number of rows asked of BigQuery is 50 by default and is held between 1 and 500, so 0
  // becomes 1 and 10000 becomes 500 instead of being refused.
  struct Limit {
    std::string query;
    std::string sent;
  } limits[] = {{"", "maxResults=50"}, {"?limit=0", "maxResults=1"}, {"?limit=10000", "maxResults=500"}};
  for (const auto& l : limits) {
    // The answer is not looked at; what counts is the last request the fake received.
    ask("GET", fmt::format("/v1/sources/{}/tables/orders/preview{}", id, l.query));
    auto last = api_calls().back();
    EXPECT_EQ(last.path, "/bigquery/v2/projects/proj-one/datasets/shop/tables/orders/data");
    EXPECT_EQ(last.query, l.sent + "&formatOptions.useInt64Timestamp=true");
  }
  struct Refusal {
    std::string table;
    std::string error;
  } refusals[] = {
      {"orders_v", "orders_v is a view. It has no stored rows to show without running its query."},
      {"daily", "daily is a materialized view. It has no stored rows to show without running its query."},
  };
  for (const auto& c : refusals) {
    auto v = ask("GET", fmt::format("/v1/sources/{}/tables/{}/preview", id, c.table));
    EXPECT_EQ(v.status, 400u);
    EXPECT_EQ(error_of(v), c.error);
  }
}

}  // namespace

namespace {

// Adding a source that reads its dataset in place: the setup is checked,
// one table of the dataset is listed, and no sync is scheduled or started.
class InPlaceAdding : public InPlaceRoutes {
 protected:
  // The extra keys go beside connector and values at the top of the body, and one with the same
  // name would replace what is there.
  rt::http::Response add_source(Json values, Json extra = Json::object()) {
    Json body{{"connector", kConnector}, {"values", std::move(values)}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return ask("POST", "/v1/sources", body.dump(), kJson);
  }

  // An empty dataset leaves the key out instead of sending an empty string; such a source covers
  // the whole project.
  Json values(const std::string& dataset, const std::string& project = "proj-one") {
    Json v{{"service_account_json", account.key_json()}, {"project_id", project}};
    if (!dataset.empty()) v["dataset_id"] = dataset;
    return v;
  }

  // A read that fails is recorded as a failed expectation before 0 is returned, so it cannot pass
  // for an empty store.
  std::size_t stored_sources() {
    auto all = sources::sources(state_->control());
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
};

TEST_F(InPlaceAdding, ASourceOfADatasetIsCheckedByListingOneTableAndNeverSynced) {
  shop_tables();
  // The spaces around the dataset must be gone from the stored config. A schedule and an empty
  // list of streams are accepted without effect; a list that names a stream is refused.
  auto r = add_source(values(" shop "), {{"schedule", 30}, {"streams", Json::array()}});
  ASSERT_EQ(r.status, 201u) << r.body;
  auto answer = Json::parse(r.body);
  EXPECT_EQ(keys_of(answer), std::vector<std::string>{"source"}) << "no first sync, so no jobId";
  const auto& source = answer["source"];
  // An ordered Json compares its keys in order, so this fixes their sequence as well. The key's
  // text must not be in the config; what is kept of it there is the account's address.
  EXPECT_EQ(source["config"],
            (Json{{"project_id", "proj-one"}, {"dataset_id", "shop"}, {"client_email", account.client_email()}}));
  EXPECT_TRUE(source["scheduleMinutes"].is_null()) << "the schedule of a source read in place is ignored";
  EXPECT_TRUE(source["lastJobId"].is_null());
  EXPECT_EQ(source["name"], "Google BigQuery");
  auto secrets = state_->secrets()->load(fmt::format("source:{}", source["id"].get<std::string>()));
  ASSERT_TRUE(secrets);
  EXPECT_EQ((*secrets)["service_account_json"], account.key_json());
  // A service account key holds its secret in the field private_key, so finding that name in the
  // answer would mean the key had been sent back.
  EXPECT_EQ(r.body.find("private_key"), std::string::npos);
  // One table listed, then the key's right to run jobs proved by a dry run.
  auto calls = api_calls();
  // Exactly three, so the check reads no more than one table name, the dataset itself and a dry
  // run, which executes nothing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/bigquery/v2/projects/proj-one/datasets/shop/tables");
  EXPECT_EQ(calls[0].query, "maxResults=1");
  EXPECT_EQ(calls[1].path, "/bigquery/v2/projects/proj-one/datasets/shop");
  EXPECT_EQ(calls[2].method, "POST");
  EXPECT_EQ(calls[2].path, "/bigquery/v2/projects/proj-one/jobs");
  EXPECT_EQ(Json::parse(calls[2].body)["configuration"],
            (Json{{"dryRun", true}, {"query", {{"query", "SELECT 1"}, {"useLegacySql", false}}}}));
  // The table list and queries of the new source work at once.
  auto tables = ask("GET", fmt::format("/v1/sources/{}/datasets", source["id"].get<std::string>()));
  EXPECT_EQ(tables.body, R"({"data":["shop"]})");
}

TEST_F(InPlaceAdding, ASourceOfAWholeProjectListsItsDatasets) {
  // One dataset is enough for the listing to succeed. With none named in the setup there is no
  // dataset to read on its own, so the check takes two requests, not three.
  bq.dataset("shop");
  auto r = add_source(values(""));
  ASSERT_EQ(r.status, 201u) << r.body;
  EXPECT_FALSE(Json::parse(r.body)["source"]["config"].contains("dataset_id"));
  auto calls = api_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/bigquery/v2/projects/proj-one/datasets");
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[1].path, "/bigquery/v2/projects/proj-one/jobs");
}

// A key that may list the dataset's tables but not run a query job is
// refused at its check, in the words that name both roles, and nothing is
// stored: every read of such a source would have failed.
TEST_F(InPlaceAdding, AKeyThatMayNotRunJobsIsRefusedAtItsCheck) {
  shop_tables();
  bq.dataset("open");
  // The 403 is switched on as the job request arrives, after the listing has been answered. Set
  // any earlier it would refuse the listing as well, and the test would no longer show that the
  // right to run jobs is what is missing.
  bq.before_each([this](const test_support::Call& call) {
    if (call.method == "POST" && call.path == "/bigquery/v2/projects/proj-one/jobs") {
      bq.result({.error_status = 403, .error_message = "User does not have bigquery.jobs.create permission."});
    }
  });
  for (const char* dataset : {"shop", ""}) {
    // The first pass leaves the 403 switched on, and the second would then already be refused at
    // its listing.
    bq.result({});
    auto r = add_source(values(dataset));
    EXPECT_EQ(r.status, 422u) << dataset << " " << r.body;
    EXPECT_EQ(error_of(r),
              "Access denied. Make sure the service account has the BigQuery Data Viewer and BigQuery Job User "
              "roles: User does not have bigquery.jobs.create permission.")
        << dataset;
  }
  EXPECT_EQ(stored_sources(), 0u);
}

TEST_F(InPlaceAdding, RefusalsWithTheirSentencesStoreNothing) {
  shop_tables();
  auto without = [&](const char* key) {
    auto v = values("shop");
    v.erase(key);
    return v;
  };
  auto with = [&](const char* key, Json value) {
    auto v = values("shop");
    v[key] = std::move(value);
    return v;
  };
  // The 400s are settled by what was posted; the 422s need BigQuery's answer about a dataset or
  // project it does not find. Each case changes one thing from a setup that would be accepted, so
  // its sentence can have one cause.
  struct Case {
    Json values;
    Json extra;
    unsigned status;
    std::string error;
  } cases[] = {
      {values("shop"),
       {{"streams", {"orders"}}},
       400,
       "Google BigQuery reads its dataset in place. It has nothing to sync, schedule or pause."},
      {values("shop"), {{"signIn", "a1"}}, 400, "Google BigQuery doesn't sign in with a browser."},
      {without("project_id"), Json::object(), 400, "Project ID is required."},
      {with("project_id", "Proj/../x"), Json::object(), 400,
       "Invalid project ID format. Must be 6-30 characters: lowercase letters, digits, and hyphens"},
      {with("dataset_id", "shop/../x"), Json::object(), 400,
       "Invalid dataset ID format. Must start with a letter or underscore and contain only letters, numbers, and "
       "underscores"},
      {with("service_account_json", "{\"type\":\"user\"}"), Json::object(), 400,
       "JSON must have type \"service_account\"."},
      {values("gone"), Json::object(), 422, "Dataset \"gone\" was not found in project \"proj-one\"."},
      {values("", "other-project"), Json::object(), 422, "Project \"other-project\" was not found."},
  };
  for (const auto& c : cases) {
    auto r = add_source(c.values, c.extra);
    EXPECT_EQ(r.status, c.status) << c.values.dump() << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.values.dump();
  }
  // Checked once after all the cases, which is enough because not one of them may leave a source
  // behind.
  EXPECT_EQ(stored_sources(), 0u);
}

TEST_F(InPlaceAdding, NewCredentialsAreCheckedInPlaceAndTakeTheKeysAccount) {
  shop_tables();
  std::string id = add("shop");
  test_support::TestServiceAccount other("reader@project-2.iam.gserviceaccount.com");
  // Sends the key alone: the account's address must be taken from the key, and the project and
  // dataset stay as stored.
  auto change = [&](const std::string& key) {
    return ask("PATCH", fmt::format("/v1/sources/{}/values", id),
               Json{{"values", {{"service_account_json", key}}}}.dump(), kJson);
  };
  auto refused = change(R"({"type":"user"})");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(error_of(refused), "JSON must have type \"service_account\".");
  EXPECT_EQ((*state_->secrets()->load("source:" + id))["service_account_json"], account.key_json())
      << "a refused key is never saved";

  auto r = change(other.key_json());
  ASSERT_EQ(r.status, 200u) << r.body;
  auto answer = Json::parse(r.body);
  EXPECT_EQ(answer["config"]["client_email"], other.client_email()) << r.body;
  EXPECT_TRUE(answer["lastJobId"].is_null()) << "a source read in place is never synced";
  EXPECT_EQ((*state_->secrets()->load("source:" + id))["service_account_json"], other.key_json());
  auto calls = api_calls();
  // The three calls are counted from the end, and with fewer of them size() - 3 would wrap round
  // to a huge index.
  ASSERT_GE(calls.size(), 3u);
  // The new key belongs to an account of another project, yet the check still goes to proj-one:
  // the source's stored project counts, not the one in the key's address.
  EXPECT_EQ(calls[calls.size() - 3].path, "/bigquery/v2/projects/proj-one/datasets/shop/tables");
  EXPECT_EQ(calls[calls.size() - 3].query, "maxResults=1");
  EXPECT_EQ(calls.back().path, "/bigquery/v2/projects/proj-one/jobs");
}

// A source read in place has no syncs to pause or schedule, and a change of
// either is refused; its name and its no-data alerts change as any source's
// do. A change of the alerts alone was refused as a pause.
TEST_F(InPlaceAdding, OnlyAPauseOrAScheduleOfASourceReadInPlaceIsRefused) {
  shop_tables();
  std::string id = add("shop");
  const std::string refused = "Google BigQuery reads its dataset in place. It has nothing to sync, schedule or pause.";
  // The third case joins a change that is allowed with one that is not, and the whole request must
  // be refused, not carried out in part.
  struct Case {
    Json change;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"state", "paused"}}, 400, refused},
      {{{"schedule", 30}}, 400, refused},
      {{{"noDataAlertsEnabled", false}, {"schedule", "manual"}}, 400, refused},
      {{{"noDataAlertsEnabled", false}}, 200, ""},
      {{{"name", "Warehouse"}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = ask("PATCH", "/v1/sources/" + id, c.change.dump(), kJson);
    EXPECT_EQ(r.status, c.status) << c.change.dump() << " " << r.body;
    // An accepted change answers without an error, so there is no sentence to compare.
    if (c.status != 200u) {
      EXPECT_EQ(error_of(r), c.error) << c.change.dump();
    }
  }
  // Read back after all the cases: the two accepted changes have taken hold, and the refused pause
  // has left the state active.
  auto source = Json::parse(ask("GET", "/v1/sources/" + id).body);
  EXPECT_EQ(source["noDataAlertsEnabled"], false);
  EXPECT_EQ(source["name"], "Warehouse");
  EXPECT_EQ(source["state"], "active");
}

// A new key whose account the source's setup cannot take (the database
// refuses the write) leaves the source as it was: the old key with the
// account it belongs to. The new key stayed saved beside the old account.
TEST_F(InPlaceAdding, NewCredentialsWhoseAccountCannotBeWrittenPutTheOldOnesBack) {
  shop_tables();
  std::string id = add("shop");
  test_support::TestServiceAccount other("reader@project-2.iam.gserviceaccount.com");
  // The trigger stops only updates of the config column, so the source can still be read and the
  // request gets as far as writing the new account. That is the step whose failure has to bring
  // the old key back.
  auto refuse = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "CREATE TRIGGER refuse_config BEFORE UPDATE OF config ON sources BEGIN SELECT RAISE(ABORT, 'no room'); END");
  });
  ASSERT_TRUE(refuse) << refuse.error().chain();
  auto r = ask("PATCH", fmt::format("/v1/sources/{}/values", id),
               Json{{"values", {{"service_account_json", other.key_json()}}}}.dump(), kJson);
  EXPECT_EQ(r.status, 500u) << r.body;
  // The trigger's own message must come through, which shows that the 500 is this refused write
  // and not some other failure.
  EXPECT_NE(error_of(r).find("no room"), std::string::npos) << r.body;
  auto kept = state_->secrets()->load("source:" + id);
  ASSERT_TRUE(kept);
  EXPECT_TRUE((*kept)["service_account_json"] == account.key_json()) << "the old key is back";
  auto source = sources::source(state_->control(), id);
  // Two levels to check: the read may fail, and a read that works may find no source.
  ASSERT_TRUE(source && *source);
  EXPECT_EQ((*source)->config_object()["client_email"], account.client_email());
}

}  // namespace
