// ingest/manifest/sections/jobs.hpp: the sections that read a stream otherwise than
// by paged requests: a BigQuery query (`bigquery_query`), a provider's report
// job (`async_job`, with the layout of its result `file`) and the template
// stream of a database source (`collection`).
//
//   bigquery_query: {project: "{{ config.project_id }}", sql: "SELECT ...", missing_table_ok: true}
//   async_job:
//     when: "window.days > 0"
//     start: {method: POST, url: /reports, json: {from: "{{ window.first }}"}}
//     id: "{{ response.id }}"
//     poll: {url: "/reports/{{ job.id }}", idempotent: true}
//     done_when: "response.status == 'done'"
//     failed_when: "response.status == 'failed'"
//     failed_message: "{{ response.error }}"
//     url: "{{ response.download_url }}"
//     file: {gzip: true, csv: {header_block: true, count_label: Rows}}
//   collection: {}
//
// Template texts and expressions are kept as written for the run. Which
// combinations make sense (a poll without done_when, both csv and json) is
// the manifest check's to say. The tables are immutable; read from any
// thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/request_spec.hpp"
#include "ingest/manifest/sections/records.hpp"

namespace tarvo_ingest::manifest {

struct BigQueryQuerySpec {
  std::string project;                  // template text; the project the query job runs in
  std::string sql;                      // template text, rendered for each window
  std::optional<std::string> location;  // template text
  // A table that does not exist reads as no rows instead of an error.
  bool missing_table_ok = false;
};

// A result file that is a CSV table.
struct CsvSpec {
  bool header_block = false;  // report header lines come before the column header
  // The header-block line that states the number of rows.
  std::optional<std::string> count_label;
};

// A result file that is one JSON document.
struct JsonFileSpec {
  std::string records;  // path of the list of records; empty: the document itself
};

// How a report job's result file is packed and laid out.
struct JobFileSpec {
  bool zip = false;
  bool gzip = false;
  std::optional<CsvSpec> csv;
  std::optional<JsonFileSpec> json;
};

// A window read through a report job: start it, poll it until it is done or
// failed, then download its result file.
struct AsyncJobSpec {
  std::string when;  // expression over the window: read this window through the job
  RequestSpec start;
  std::optional<std::string> id;  // template over the start answer; `job.id` later
  std::optional<RequestSpec> poll;
  std::optional<std::string> done_when;       // expression over the poll answer
  std::optional<std::string> failed_when;     // expression over the poll answer
  std::optional<std::string> failed_message;  // template over the poll answer
  std::string url;                            // template over the last answer; empty: the job has no rows
  std::uint64_t poll_first_seconds = 5;
  std::uint64_t poll_max_seconds = 300;  // the pause doubles up to this
  std::uint64_t max_wait_seconds = 7200;
  std::optional<RequestSpec> cancel;
  std::optional<GroupSpec> group;
  std::optional<JobFileSpec> file;
};

// The template stream of a database source, made into one stream per
// collection from the source's settings.
struct CollectionSpec {
  std::string name;
  std::optional<std::string> cursor_field;
  std::vector<std::string> exclude;
  bool scrub_sensitive = true;
  bool cdc = false;
};

const decode::Struct<BigQueryQuerySpec>& decode_shape(decode::Tag<BigQueryQuerySpec>);
const decode::Struct<CsvSpec>& decode_shape(decode::Tag<CsvSpec>);
const decode::Struct<JsonFileSpec>& decode_shape(decode::Tag<JsonFileSpec>);
const decode::Struct<JobFileSpec>& decode_shape(decode::Tag<JobFileSpec>);
const decode::Struct<AsyncJobSpec>& decode_shape(decode::Tag<AsyncJobSpec>);
const decode::Struct<CollectionSpec>& decode_shape(decode::Tag<CollectionSpec>);

}  // namespace tarvo_ingest::manifest
