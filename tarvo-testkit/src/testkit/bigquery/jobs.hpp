// testkit/bigquery/jobs.hpp: the query jobs of the fake BigQuery, its
// tables as the sheet and records make them, and its page tokens.
//
//   auto tables = bigquery::tables_of(spec, dataset, records);   // day tables split out of their records
//   auto token = bigquery::page_token("job_kit0001", 2);           // opaque to the connector
//   bigquery::token_offset(token, "job_kit0001");                 // 2; none for another job's token
//
// Pure functions, safe from any thread; the token reader holds for any
// bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/calls/call.hpp"
#include "testkit/records/records.hpp"
#include "testkit/sheet/sheet.hpp"

namespace tarvo_testkit::bigquery {

using Json = nlohmann::ordered_json;

// A query job: where it ran, its result and how often it still says it runs.
struct Job {
  std::string id;
  std::string project;
  std::string location;
  Json fields = Json::array();
  std::vector<Json> rows;  // value lists in the fields' order
  std::uint32_t running = 0;
  std::int64_t bytes = 0;
  Json configuration;  // as jobs.insert was given it, or made for jobs.query
  // The days (since 1970) its parameters name, which each call of the job
  // shows as its range.
  std::optional<calls::Range> range;
};

struct Table {
  std::string id;
  const sheet::BigQueryTable* spec = nullptr;
  const Json* fields = nullptr;  // the schema's field list
  std::vector<Json> rows;        // record objects
  std::int64_t bytes = 0;
};

// The dataset's tables in id order: each sharded table once per value of
// its shard member (records without one are left out).
std::vector<Table> tables_of(const sheet::BigQuerySpec& spec, const sheet::BigQueryDataset& dataset,
                             const records::Records& records);

// A page token of a listing or a job's results, and the offset it stands
// for when it is one of `scope`.
std::string page_token(std::string_view scope, std::uint64_t offset);
std::optional<std::uint64_t> token_offset(std::string_view token, std::string_view scope);

}  // namespace tarvo_testkit::bigquery
