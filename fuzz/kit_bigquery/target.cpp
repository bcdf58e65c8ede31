// Fuzz target: standard-SQL text as the kit's BigQuery reads it: the input
// through `sql::parse`, its conditions and selection computed over a row
// with nested and repeated fields, then as the query of a jobs.query the
// kit answers (with a named parameter), its result pages, and a jobs.insert
// dry run.
#include "fuzz/target.hpp"

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/kit.hpp"
#include "rt/http_server.hpp"
#include "testkit/bigquery/sql.hpp"
#include "testkit/serve/server.hpp"

namespace {

using namespace tarvo_testkit;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kSheet = R"(
provider: fuzzbq
docs: d
hosts: [bigquery.googleapis.com]
errors: {body: {error: {code: '{{ status }}', message: "{{ message }}", errors: [{reason: '{{ reason }}'}]}}, unknown_params: refuse}
bigquery:
  project: kit
  location: US
  page_rows: 1
  running_polls: 1
  parameters_only: true
  schemas:
    events:
      - {name: event_date, type: STRING}
      - {name: event_timestamp, type: INTEGER}
      - {name: event_params, type: RECORD, mode: REPEATED, fields: [{name: key, type: STRING}, {name: value, type: RECORD, fields: [{name: int_value, type: INTEGER}, {name: string_value, type: STRING}]}]}
      - {name: device, type: RECORD, fields: [{name: category, type: STRING}]}
  datasets:
    d:
      tables:
        events_*: {fixture: events, schema: events, shard: event_date}
styles:
  method: {kind: object, params: [maxResults, pageToken, startIndex, location, formatOptions.useInt64Timestamp]}
endpoints:
  query: {post: '/bigquery/v2/projects/{projectId}/queries', style: [method], docs: d, bigquery: jobs.query}
  results: {get: '/bigquery/v2/projects/{projectId}/queries/{jobId}', style: [method], docs: d, bigquery: jobs.getQueryResults}
  insert: {post: '/bigquery/v2/projects/{projectId}/jobs', style: [method], docs: d, bigquery: jobs.insert}
)";

}  // namespace

void fuzz::run_one(std::string_view input) {
  const OJson fields = OJson::parse(R"([{"name": "event_date", "type": "STRING"},
    {"name": "event_timestamp", "type": "INTEGER"},
    {"name": "event_params", "type": "RECORD", "mode": "REPEATED", "fields": [{"name": "key", "type": "STRING"},
      {"name": "value", "type": "RECORD", "fields": [{"name": "int_value", "type": "INTEGER"},
                                                     {"name": "string_value", "type": "STRING"}]}]},
    {"name": "device", "type": "RECORD", "fields": [{"name": "category", "type": "STRING"}]}])");
  const OJson row = OJson::parse(R"({"event_date": "20261201", "event_timestamp": 1764547200123456,
    "event_params": [{"key": "ga_session_id", "value": {"int_value": 17, "string_value": null}},
                     {"key": "page", "value": {"int_value": null, "string_value": "/"}}],
    "device": {"category": "desktop"}})");
  const std::vector<bigquery::sql::Parameter> params{{"day", "STRING", "2026-12-01"}, {"n", "INT64", "3"}};
  if (auto q = bigquery::sql::parse(input)) {
    bigquery::sql::Source source{.fields = &fields, .row = &row, .suffix = "20261201"};
    (void)bigquery::sql::where(*q, source, params);
    if (auto selected = bigquery::sql::select(*q, source, params)) {
      volatile std::size_t n = bigquery::sql::rest_row(selected->values, selected->fields, false).size();
      (void)n;
    }
    source.row = nullptr;
    (void)bigquery::sql::select(*q, source, params);
  }

  records::Records records("UTC", nullptr, 1, {1767225600, 0});
  records.insert("events", records::Fixture::list({row, OJson{{"event_date", "20261202"}}, OJson(3)}));
  static const sheet::Sheet base_sheet = fuzz::kit::read_sheet(kSheet);
  auto shared = std::make_shared<serve::Shared>(base_sheet, rules::RulesFile{}, std::move(records));
  OJson query{{"query", std::string(input)},
              {"useLegacySql", false},
              {"parameterMode", "NAMED"},
              {"queryParameters", OJson::array({OJson{{"name", "day"},
                                                      {"parameterType", {{"type", "STRING"}}},
                                                      {"parameterValue", {{"value", "2026-12-01"}}}}})}};
  rt::http::Request request;
  request.method = "POST";
  request.target = "/bigquery/v2/projects/kit/queries";
  request.body = query.dump(-1, ' ', false, OJson::error_handler_t::replace);
  volatile std::size_t size = fuzz::kit::answer(*shared, request).body.size();
  request.method = "GET";
  request.body.clear();
  for (int i = 0; i < 2; ++i) {
    request.target = "/bigquery/v2/projects/kit/queries/job_kit0001?formatOptions.useInt64Timestamp=true";
    auto page = OJson::parse(fuzz::kit::answer(*shared, request).body, nullptr, false);
    if (page.is_object() && page.contains("pageToken") && page["pageToken"].is_string()) {
      request.target += "&pageToken=" + page["pageToken"].get<std::string>();
      size = fuzz::kit::answer(*shared, request).body.size();
    }
  }
  request.method = "POST";
  request.target = "/bigquery/v2/projects/kit/jobs";
  request.body = OJson{{"configuration", {{"dryRun", true}, {"query", query}}}}.dump(-1, ' ', false,
                                                                                     OJson::error_handler_t::replace);
  size = fuzz::kit::answer(*shared, request).body.size();
  (void)size;
}
