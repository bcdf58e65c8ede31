// The kit's BigQuery: its reading of standard SQL computed over a table's
// rows, and its REST methods (query jobs and their result pages, datasets,
// tables and table data) with BigQuery's answer and error shapes.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit_http.hpp"
#include "testkit/bigquery/sql.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;
namespace sql = tarvo_testkit::bigquery::sql;

const Json kFields = Json::parse(R"([
  {"name": "event_date", "type": "STRING", "mode": "NULLABLE"},
  {"name": "event_timestamp", "type": "INTEGER", "mode": "NULLABLE"},
  {"name": "event_name", "type": "STRING", "mode": "NULLABLE"},
  {"name": "event_params", "type": "RECORD", "mode": "REPEATED", "fields": [
    {"name": "key", "type": "STRING", "mode": "NULLABLE"},
    {"name": "value", "type": "RECORD", "mode": "NULLABLE", "fields": [
      {"name": "string_value", "type": "STRING", "mode": "NULLABLE"},
      {"name": "int_value", "type": "INTEGER", "mode": "NULLABLE"}]}]},
  {"name": "user_pseudo_id", "type": "STRING", "mode": "NULLABLE"},
  {"name": "device", "type": "RECORD", "mode": "NULLABLE", "fields": [
    {"name": "category", "type": "STRING", "mode": "NULLABLE"}]},
  {"name": "is_active_user", "type": "BOOLEAN", "mode": "NULLABLE"}])");

const Json kRow = Json::parse(R"({
  "event_date": "20241201", "event_timestamp": 1733011200123456, "event_name": "page_view",
  "event_params": [{"key": "ga_session_id", "value": {"string_value": null, "int_value": 1733011200}},
                   {"key": "page_location", "value": {"string_value": "https://kit.example/", "int_value": null}}],
  "user_pseudo_id": "abc", "device": {"category": "desktop"}, "is_active_user": true})");

// The one value an expression gives over kRow, or the problem's text.
std::string value_of(const std::string& expression, const std::vector<sql::Parameter>& params = {}) {
  auto q = sql::parse("SELECT " + expression + " AS x FROM `p.d.events_*`");
  if (!q) return "problem: " + q.error().message;
  auto row = sql::select(*q, {.fields = &kFields, .row = &kRow, .suffix = "20241201"}, params);
  if (!row) return "problem: " + row.error().message;
  return row->values[0].is_string() ? row->values[0].get<std::string>() : row->values[0].dump();
}

TEST(KitBigQuerySql, ExpressionsAreComputedAsBigQueryDoes) {
  const std::vector<sql::Parameter> day{{"day", "STRING", "2024-12-01"}};
  struct Case {
    std::string expression;
    std::string value;
  };
  const std::vector<Case> cases{
      {"event_name", "page_view"},
      {"device.category", "desktop"},
      {"_TABLE_SUFFIX", "20241201"},
      {"PARSE_DATE('%Y%m%d', event_date)", "2024-12-01"},
      {"TIMESTAMP_MICROS(event_timestamp)", "1733011200123456"},
      {"CAST(event_timestamp AS STRING)", "1733011200123456"},
      {"COALESCE(NULL, user_pseudo_id, '')", "abc"},
      {"CONCAT(event_name, '|', user_pseudo_id)", "page_view|abc"},
      // MD5 of "abc" as RFC 1321 gives it.
      {"TO_HEX(MD5(user_pseudo_id))", "900150983cd24fb0d6963f7d28e17f72"},
      {"(SELECT value.int_value FROM UNNEST(event_params) WHERE key = 'ga_session_id')", "1733011200"},
      {"(SELECT value.string_value FROM UNNEST(event_params) WHERE key = 'page_referrer')", "null"},
      {"FORMAT_DATE('%Y%m%d', DATE(@day))", "20241201"},
      {"TO_JSON_STRING(device)", R"({"category":"desktop"})"},
      {"TO_JSON_STRING(event_params)",
       R"([{"key":"ga_session_id","value":{"string_value":null,"int_value":1733011200}},)"
       R"({"key":"page_location","value":{"string_value":"https://kit.example/","int_value":null}}])"},
      // What BigQuery refuses, in its words.
      {"nope", "problem: Unrecognized name: nope"},
      {"device.model", "problem: Field name model does not exist in STRUCT<category STRING>"},
      {"CONCAT(event_timestamp)", "problem: No matching signature for function CONCAT for argument types: INT64"},
      {"FORMAT_DATE('%Y%m%d', DATE(@other))", "problem: Query parameter 'other' not found"},
      {"PARSE_DATE('%Y%m%d', event_name)", "problem: Failed to parse input string \"page_view\""},
      // What the kit does not read is said, never guessed.
      {"UPPER(event_name)", "problem: the kit does not compute the function UPPER"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(c.expression, day), c.value) << c.expression;
}

TEST(KitBigQuerySql, TheQueryReadsItsTableConditionsLimitAndLiterals) {
  auto q = sql::parse(
      "SELECT *, event_name AS name FROM `kit.analytics_1.events_*` "
      "WHERE _TABLE_SUFFIX = FORMAT_DATE('%Y%m%d', DATE(@day)) AND event_name = 'page_view' LIMIT 10;");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->table, "kit.analytics_1.events_*");
  EXPECT_EQ(q->where.size(), 2u);
  EXPECT_EQ(q->limit, std::optional<std::uint64_t>(10));
  EXPECT_EQ(q->literals, (std::vector<std::string>{"%Y%m%d", "page_view"}));
  const std::vector<sql::Parameter> day{{"day", "STRING", "2024-12-01"}};
  sql::Source source{.fields = &kFields, .row = &kRow, .suffix = "20241201"};
  EXPECT_EQ(sql::where(*q, source, day), true);
  source.suffix = "20241202";
  EXPECT_EQ(sql::where(*q, source, day), false);
  auto row = sql::select(*q, source, day);
  ASSERT_TRUE(row);
  // `*` gives every column of the table, then the named one.
  ASSERT_EQ(row->fields.size(), kFields.size() + 1);
  EXPECT_EQ(row->fields.back(), (Json{{"name", "name"}, {"type", "STRING"}, {"mode", "NULLABLE"}}));

  for (const char* text : {"SELECT a FROM t WHERE a = 1 OR b = 2", "SELECT a FROM t JOIN u ON a = b",
                           "SELECT a FROM t ORDER BY a", "DELETE FROM t WHERE true", "SELECT a FROM t WHERE a > 1"}) {
    auto refused = sql::parse(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().fault, sql::Fault::Unsupported) << text;
  }
}

TEST(KitBigQuerySql, CellsAreWrittenInTheRestRowForm) {
  auto q = sql::parse(
      "SELECT event_timestamp, TIMESTAMP_MICROS(event_timestamp) AS t, device, event_params, "
      "is_active_user FROM `p.d.events_20241201`");
  ASSERT_TRUE(q);
  auto row = sql::select(*q, {.fields = &kFields, .row = &kRow}, {});
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(sql::rest_row(row->values, row->fields, true),
            Json::parse(R"({"f": [{"v": "1733011200123456"}, {"v": "1733011200123456"},
              {"v": {"f": [{"v": "desktop"}]}},
              {"v": [{"v": {"f": [{"v": "ga_session_id"}, {"v": {"f": [{"v": null}, {"v": "1733011200"}]}}]}},
                     {"v": {"f": [{"v": "page_location"}, {"v": {"f": [{"v": "https://kit.example/"}, {"v": null}]}}]}}]},
              {"v": "true"}]})"));
  // Without useInt64Timestamp a timestamp is seconds in floating point.
  EXPECT_EQ(sql::rest_row(row->values, row->fields, false)["f"][1], (Json{{"v", "1.733011200123456E9"}}));
}

TEST(KitBigQuerySql, TimestampSecondsAreNumbersAsBigQueryWritesThem) {
  // Without useInt64Timestamp BigQuery writes seconds as Java writes a
  // double: plain from a thousandth up to ten million, else with an
  // exponent; every text reads back as the instant's exact seconds.
  struct Case {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {1733011200123456, "1.733011200123456E9"},
      {-363613284419700, "-3.636132844197E8"},
      {12345678901234567, "1.2345678901234567E10"},
      {86'400'000'000, "86400.0"},
      {1'500'000, "1.5"},
      {1'000, "0.001"},
      {999, "9.99E-4"},
      {1, "1.0E-6"},
      {-1, "-1.0E-6"},
      {-1'000'000, "-1.0"},
      {0, "0.0"},
  };
  const Json field = Json::parse(R"({"name": "t", "type": "TIMESTAMP", "mode": "NULLABLE"})");
  for (const auto& c : cases) {
    EXPECT_EQ(sql::rest_cell(Json(c.micros), field, false), (Json{{"v", c.text}})) << c.micros;
    EXPECT_EQ(sql::rest_cell(Json(std::to_string(c.micros)), field, false), (Json{{"v", c.text}})) << c.micros;
    EXPECT_EQ(sql::rest_cell(Json(c.micros), field, true), (Json{{"v", std::to_string(c.micros)}})) << c.micros;
  }
}

constexpr const char* kSheet = R"(
provider: bigquery
docs: https://cloud.google.com/bigquery/docs/reference/rest
hosts: [bigquery.googleapis.com]
auth:
  header: Authorization
  schemes: [Bearer]
  refused: {status: 401, reason: authError, state: UNAUTHENTICATED, message: Request had invalid authentication credentials.}
errors:
  body:
    error:
      code: '{{ status }}'
      message: '{{ message }}'
      errors: [{message: '{{ message }}', domain: global, reason: '{{ reason }}'}]
      status: '{{ state }}'
  unknown_params: refuse
bigquery:
  project: kit
  location: EU
  page_rows: 2
  running_polls: 1
  parameters_only: PARAMETERS_ONLY
  schemas:
    events:
      - {name: event_date, type: STRING, mode: NULLABLE}
      - {name: event_name, type: STRING, mode: NULLABLE}
      - {name: n, type: INTEGER, mode: NULLABLE}
  datasets:
    analytics_1:
      tables:
        events_*: {fixture: events, schema: events, shard: event_date}
        latest: {fixture: events, schema: events, type: VIEW}
    shop: {location: US, tables: {}}
    zoo: {tables: {}}
styles:
  method: {kind: object}
endpoints:
  datasets: {get: '/bigquery/v2/projects/{projectId}/datasets', style: [method], docs: d, bigquery: datasets.list}
  tables: {get: '/bigquery/v2/projects/{projectId}/datasets/{datasetId}/tables', style: [method], docs: d, bigquery: tables.list}
  table: {get: '/bigquery/v2/projects/{projectId}/datasets/{datasetId}/tables/{tableId}', style: [method], docs: d, bigquery: tables.get}
  data: {get: '/bigquery/v2/projects/{projectId}/datasets/{datasetId}/tables/{tableId}/data', style: [method], docs: d, bigquery: tabledata.list}
  query: {post: '/bigquery/v2/projects/{projectId}/queries', style: [method], docs: d, bigquery: jobs.query}
  results: {get: '/bigquery/v2/projects/{projectId}/queries/{jobId}', style: [method], docs: d, bigquery: jobs.getQueryResults}
  insert: {post: '/bigquery/v2/projects/{projectId}/jobs', style: [method], docs: d, bigquery: jobs.insert}
  job: {get: '/bigquery/v2/projects/{projectId}/jobs/{jobId}', style: [method], docs: d, bigquery: jobs.get}
)";

std::string sheet(bool parameters_only) {
  std::string s = kSheet;
  s.replace(s.find("PARAMETERS_ONLY"), 15, parameters_only ? "true" : "false");
  return s;
}

const kit_http::Fixtures kEvents{{"events", Json::parse(R"([
  {"event_date": "20241201", "event_name": "page_view", "n": 1},
  {"event_date": "20241201", "event_name": "scroll", "n": 2},
  {"event_date": "20241201", "event_name": "purchase", "n": 3},
  {"event_date": "20241202", "event_name": "page_view", "n": 4}])")}};

Json query_body(const std::string& text, const std::string& day = "2024-12-01") {
  return Json{{"query", text},
              {"useLegacySql", false},
              {"parameterMode", "NAMED"},
              {"queryParameters",
               Json::array({Json{
                   {"name", "day"}, {"parameterType", {{"type", "STRING"}}}, {"parameterValue", {{"value", day}}}}})}};
}

TEST(KitBigQuery, AQueryJobSaysItRunsThenAnswersItsRowsPageByPage) {
  Kit kit(sheet(true), kEvents);
  auto started = kit.post_json("/bigquery/v2/projects/kit/queries",
                               query_body("SELECT event_name, n FROM `kit.analytics_1.events_*` "
                                          "WHERE _TABLE_SUFFIX = FORMAT_DATE('%Y%m%d', DATE(@day))"));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), Json::parse(R"({"kind": "bigquery#queryResponse",
    "jobReference": {"projectId": "kit", "jobId": "job_kit0001", "location": "EU"}, "jobComplete": false})"));
  const std::string results = "/bigquery/v2/projects/kit/queries/job_kit0001?location=EU";
  auto first = kit.send(results, {"Authorization: Bearer " + kit.key()});
  ASSERT_EQ(first.status, 200) << first.body;
  Json page = first.json();
  EXPECT_EQ(page["kind"], "bigquery#getQueryResultsResponse");
  EXPECT_EQ(page["schema"], Json::parse(R"({"fields": [{"name": "event_name", "type": "STRING", "mode": "NULLABLE"},
                                                       {"name": "n", "type": "INT64", "mode": "NULLABLE"}]})"));
  EXPECT_EQ(page["totalRows"], "3");
  EXPECT_EQ(page["jobComplete"], true);
  EXPECT_EQ(page["rows"],
            Json::parse(R"([{"f": [{"v": "page_view"}, {"v": "1"}]}, {"f": [{"v": "scroll"}, {"v": "2"}]}])"));
  ASSERT_TRUE(page["pageToken"].is_string());
  auto second =
      kit.send(results + "&pageToken=" + page["pageToken"].get<std::string>(), {"Authorization: Bearer " + kit.key()});
  Json last = second.json();
  EXPECT_EQ(last["rows"], Json::parse(R"([{"f": [{"v": "purchase"}, {"v": "3"}]}])"));
  EXPECT_FALSE(last.contains("pageToken"));
  EXPECT_TRUE(kit.violations().empty()) << kit.violations().dump();
  // Each call of the job shows the day its parameter names.
  for (const auto& call : kit.calls()) EXPECT_FALSE(call["range"].is_null()) << call.dump();
}

TEST(KitBigQuery, RefusalsAreBigQuerysOwn) {
  Kit kit(sheet(false), kEvents);
  const std::string auth = "Authorization: Bearer " + kit.key();
  struct Case {
    kit_http::Got got;
    long status;
    std::string reason;
    std::string message;
  };
  const std::vector<Case> cases{
      {kit.post_json("/bigquery/v2/projects/kit/queries", query_body("SELECT nope FROM `analytics_1.events_*`")), 400,
       "invalidQuery", "Unrecognized name: nope"},
      {kit.post_json("/bigquery/v2/projects/kit/queries", query_body("SELECT n FROM `analytics_1.sales`")), 404,
       "notFound", "Not found: Table kit:analytics_1.sales was not found in location EU"},
      {kit.post_json("/bigquery/v2/projects/kit/queries", query_body("SELECT n FROM events_20241201")), 400,
       "invalidQuery",
       "Table name \"events_20241201\" missing dataset while no default dataset is set in the request."},
      {kit.send("/bigquery/v2/projects/kit/queries/job_kit0009", {auth}), 404, "notFound",
       "Not found: Job kit:job_kit0009"},
      {kit.send("/bigquery/v2/projects/other/datasets", {auth}), 404, "notFound", "Not found: Project other"},
      {kit.send("/bigquery/v2/projects/kit/datasets/nope/tables", {auth}), 404, "notFound",
       "Not found: Dataset kit:nope"},
      {kit.send("/bigquery/v2/projects/kit/datasets?pageToken=bm9wZQ==", {auth}), 400, "invalid",
       "Invalid page token."},
      {kit.send("/bigquery/v2/projects/kit/datasets", {"Authorization: Bearer wrong"}), 401, "authError",
       "Request had invalid authentication credentials."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.message;
    Json body = Json::parse(c.got.body, nullptr, false);
    EXPECT_EQ(body["error"]["code"], c.status) << c.got.body;
    EXPECT_EQ(body["error"]["message"], c.message) << c.got.body;
    EXPECT_EQ(body["error"]["errors"][0]["reason"], c.reason) << c.got.body;
  }
  EXPECT_TRUE(kit.violations().empty()) << kit.violations().dump();
}

TEST(KitBigQuery, WhatBigQueryWouldNotBeGivenIsAViolation) {
  struct Case {
    Json body;
    std::string violation;
  };
  Json legacy = query_body("SELECT n FROM `analytics_1.events_*`");
  legacy.erase("useLegacySql");
  Json positional = query_body("SELECT n FROM `analytics_1.events_*`");
  positional["parameterMode"] = "POSITIONAL";
  const std::vector<Case> cases{
      {query_body(
           "SELECT n FROM `analytics_1.events_*` WHERE _TABLE_SUFFIX = FORMAT_DATE('%Y%m%d', DATE('2024-12-01'))"),
       "the query writes the day '2024-12-01' into its SQL text: a value goes as a query parameter"},
      {query_body("SELECT n FROM `analytics_1.events_*` WHERE _TABLE_SUFFIX = '20241201'"),
       "the query writes the day '20241201' into its SQL text: a value goes as a query parameter"},
      {legacy, "the query is legacy SQL unless useLegacySql is false (the API's default is true)"},
      {positional, "the query's parameters come without parameterMode NAMED (the kit reads named ones)"},
      {query_body("SELECT n FROM `analytics_1.events_*` ORDER BY n"),
       "the kit does not read \"ORDER\" here (it reads SELECT, FROM, WHERE a = b AND …, LIMIT)"},
  };
  Kit kit(sheet(true), kEvents);
  for (const auto& c : cases) {
    auto got = kit.post_json("/bigquery/v2/projects/kit/queries", c.body);
    EXPECT_EQ(got.status, 422) << got.body;
  }
  auto found = kit.violations();
  ASSERT_EQ(found.size(), cases.size()) << found.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(found[i].get<std::string>().find(cases[i].violation), std::string::npos) << found[i];
  }
}

TEST(KitBigQuery, DatasetsTablesAndTableDataAreListedPageByPage) {
  Kit kit(sheet(false), kEvents);
  const std::vector<std::string> auth{"Authorization: Bearer " + kit.key()};
  auto datasets = kit.send("/bigquery/v2/projects/kit/datasets", auth).json();
  EXPECT_EQ(datasets["kind"], "bigquery#datasetList");
  ASSERT_EQ(datasets["datasets"].size(), 2u);
  EXPECT_EQ(datasets["datasets"][0], Json::parse(R"({"kind": "bigquery#dataset", "id": "kit:analytics_1",
    "datasetReference": {"datasetId": "analytics_1", "projectId": "kit"}, "location": "EU"})"));
  EXPECT_EQ(datasets["datasets"][1]["location"], "US");
  auto more =
      kit.send("/bigquery/v2/projects/kit/datasets?pageToken=" + datasets["nextPageToken"].get<std::string>(), auth)
          .json();
  EXPECT_EQ(more["datasets"][0]["datasetReference"]["datasetId"], "zoo");
  EXPECT_FALSE(more.contains("nextPageToken"));

  // The day tables the records make, and the view, in id order.
  auto tables = kit.send("/bigquery/v2/projects/kit/datasets/analytics_1/tables?maxResults=5", auth).json();
  EXPECT_EQ(tables["totalItems"], 3);
  std::vector<std::string> ids;
  for (const auto& t : tables["tables"]) ids.push_back(t["tableReference"]["tableId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"events_20241201", "events_20241202"}));
  auto table = kit.send("/bigquery/v2/projects/kit/datasets/analytics_1/tables/events_20241201", auth).json();
  EXPECT_EQ(table["numRows"], "3");
  EXPECT_EQ(table["type"], "TABLE");
  EXPECT_EQ(table["schema"]["fields"].size(), 3u);
  auto view = kit.send("/bigquery/v2/projects/kit/datasets/analytics_1/tables/latest", auth).json();
  EXPECT_EQ(view["type"], "VIEW");
  EXPECT_FALSE(view.contains("numRows"));

  auto data =
      kit.send("/bigquery/v2/projects/kit/datasets/analytics_1/tables/events_20241201/data?maxResults=2", auth).json();
  EXPECT_EQ(data["kind"], "bigquery#tableDataList");
  EXPECT_EQ(data["totalRows"], "3");
  EXPECT_EQ(data["rows"][1], Json::parse(R"({"f": [{"v": "20241201"}, {"v": "scroll"}, {"v": "2"}]})"));
  auto rest = kit.send("/bigquery/v2/projects/kit/datasets/analytics_1/tables/events_20241201/data?pageToken=" +
                           data["pageToken"].get<std::string>(),
                       auth)
                  .json();
  EXPECT_EQ(rest["rows"].size(), 1u);
  EXPECT_EQ(kit.send("/bigquery/v2/projects/kit/datasets/analytics_1/tables/latest/data", auth).status, 400);
  EXPECT_TRUE(kit.violations().empty()) << kit.violations().dump();
}

TEST(KitBigQuery, AnInsertedJobRunsThenIsDoneAndAnswersFromAnyRow) {
  Kit kit(sheet(false), kEvents);
  const std::vector<std::string> auth{"Authorization: Bearer " + kit.key()};
  Json query{{"query", "SELECT event_name FROM events_20241201 WHERE event_name = 'scroll'"},
             {"useLegacySql", false},
             {"defaultDataset", {{"projectId", "kit"}, {"datasetId", "analytics_1"}}}};
  auto dry =
      kit.post_json("/bigquery/v2/projects/kit/jobs", Json{{"configuration", {{"dryRun", true}, {"query", query}}}})
          .json();
  EXPECT_EQ(dry["status"]["state"], "DONE");
  EXPECT_EQ(dry["statistics"]["query"]["statementType"], "SELECT");
  EXPECT_FALSE(dry["jobReference"].contains("jobId"));
  auto job = kit.post_json("/bigquery/v2/projects/kit/jobs", Json{{"configuration", {{"query", query}}}}).json();
  EXPECT_EQ(job["status"]["state"], "RUNNING");
  const std::string id = job["jobReference"]["jobId"];
  EXPECT_EQ(kit.send("/bigquery/v2/projects/kit/jobs/" + id + "?location=EU", auth).json()["status"]["state"], "DONE");
  auto rows = kit.send("/bigquery/v2/projects/kit/queries/" + id + "?startIndex=0&maxResults=1000", auth).json();
  EXPECT_EQ(rows["totalRows"], "1");
  EXPECT_EQ(rows["rows"], Json::parse(R"([{"f": [{"v": "scroll"}]}])"));
  // A job is found in its own location only.
  EXPECT_EQ(kit.send("/bigquery/v2/projects/kit/jobs/" + id + "?location=US", auth).status, 404);
}

// A job of a single region is found only with its location, as BigQuery
// finds it: the kit found it without, so a connector that dropped the
// location passed here and lost its job against a dataset in Tokyo.
TEST(KitBigQuery, AJobOfASingleRegionIsFoundOnlyWithItsLocation) {
  std::string text = sheet(false);
  const std::string zoo = "    zoo: {tables: {}}";
  text.replace(text.find(zoo), zoo.size(),
               "    zoo: {location: asia-northeast1, tables: {events_20241201: {fixture: events, schema: events}}}");
  Kit kit(text, kEvents);
  const std::vector<std::string> auth{"Authorization: Bearer " + kit.key()};
  auto job = [&](const std::string& dataset) {
    Json query{{"query", "SELECT event_name FROM events_20241201"},
               {"useLegacySql", false},
               {"defaultDataset", {{"projectId", "kit"}, {"datasetId", dataset}}}};
    auto inserted = kit.post_json("/bigquery/v2/projects/kit/jobs", Json{{"configuration", {{"query", query}}}});
    EXPECT_EQ(inserted.status, 200) << inserted.body;
    return inserted.json()["jobReference"]["jobId"].get<std::string>();
  };
  struct Case {
    std::string dataset;
    std::string suffix;
    int status;
  } cases[] = {
      {"zoo", "", 404},         {"zoo", "?location=asia-northeast1", 200}, {"zoo", "?location=EU", 404},
      {"analytics_1", "", 200}, {"analytics_1", "?location=EU", 200},
  };
  for (const auto& c : cases) {
    const std::string id = job(c.dataset);
    for (const char* method : {"jobs/", "queries/"}) {
      EXPECT_EQ(kit.send("/bigquery/v2/projects/kit/" + std::string(method) + id + c.suffix, auth).status, c.status)
          << c.dataset << " " << method << c.suffix;
    }
  }
  EXPECT_TRUE(kit.violations().empty()) << kit.violations().dump();
}

// A query of values alone reads no table, as BigQuery's standard SQL allows:
// the dry run a setup check sends with SELECT 1 is done, and the query
// answers its one row.
TEST(KitBigQuery, AQueryOfValuesAloneReadsNoTable) {
  Kit kit(sheet(false), kEvents);
  const std::vector<std::string> auth{"Authorization: Bearer " + kit.key()};
  Json one{{"query", "SELECT 1"}, {"useLegacySql", false}};
  auto dry =
      kit.post_json("/bigquery/v2/projects/kit/jobs", Json{{"configuration", {{"dryRun", true}, {"query", one}}}});
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.json()["status"]["state"], "DONE");
  auto ran = kit.post_json("/bigquery/v2/projects/kit/queries",
                           Json{{"query", "SELECT 1 AS one, 'a' AS letter;"}, {"useLegacySql", false}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  const std::string id = ran.json()["jobReference"]["jobId"];
  auto rows = kit.send("/bigquery/v2/projects/kit/queries/" + id + "?location=US", auth).json();
  EXPECT_EQ(rows["totalRows"], "1") << rows.dump();
  EXPECT_EQ(rows["rows"], Json::parse(R"([{"f": [{"v": "1"}, {"v": "a"}]}])"));
  EXPECT_TRUE(kit.violations().empty()) << kit.violations().dump();
  auto broken =
      kit.post_json("/bigquery/v2/projects/kit/queries", Json{{"query", "SELECT 1 WHERE"}, {"useLegacySql", false}});
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(Json::parse(broken.body)["error"]["message"], "Syntax error: Expected \"FROM\" but got \"WHERE\"")
      << broken.body;
}

}  // namespace
