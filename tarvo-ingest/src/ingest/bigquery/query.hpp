// ingest/bigquery/query.hpp: one standard-SQL query run as a BigQuery query
// job through BigQuery's REST API (v2), and the decoding of its typed cells.
//
//   bigquery::Query q{.transport = t, .base = *http::parse_url("https://bigquery.googleapis.com"),
//                     .token = token, .project = "my-proj", .sql = {.text = "SELECT 1 AS n"}};
//   std::vector<bigquery::Page> pages;
//   auto done = co_await bigquery::run_query(q, pages);   // pages of {"n": 1} objects
//
// Every request first passes the query's gate (the caller's host check and
// request budget) and goes where the gate says (an override origin); the
// project and job ids are percent-encoded as path segments, and values bound
// to the query travel as named query parameters, never inside the SQL text.
// Polls wait 500 ms on the query's clock, at most 900 seconds in all; the
// cancel flag ends the query between requests and stops a running transfer.
//
// Threads: one query runs on its caller's task; its requests go one after
// the other. The decoders are pure.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/permits.hpp"
#include "ingest/http/url.hpp"

namespace tarvo_ingest::http {
class Transport;
struct Answer;
}  // namespace tarvo_ingest::http
namespace tarvo_ingest::limits {
class Clock;
}

namespace tarvo_ingest::bigquery {

using Json = nlohmann::ordered_json;
template <class T>
using Expected = std::expected<T, error::IngestError>;

// A value bound to the query by name (`@name` in the SQL).
struct Parameter {
  std::string name;
  std::string type;                  // "STRING", "INT64", "FLOAT64" or "BOOL"
  std::optional<std::string> value;  // none: SQL NULL
};

// The SQL text and the values it refers to.
struct Sql {
  std::string text;
  std::vector<Parameter> parameters{};
};

// What a request may do: where it goes, and the permits it holds until its
// answer has been read.
struct Pass {
  std::string url;
  std::vector<limits::Permit> permits{};
};
using Gate = std::function<boost::asio::awaitable<Expected<Pass>>(const http::Url& url)>;

// The connector's reading of a refused answer: the error with the
// connector's sentence when one of its error rules matched (none: the
// query's own reading by status), and the wait a throttling answer asks for.
struct Refused {
  std::optional<error::IngestError> error;
  std::optional<std::chrono::nanoseconds> wait{};
};
using Refusals = std::function<Refused(const http::Answer& answer)>;

struct Query {
  std::shared_ptr<http::Transport> transport;
  http::Url base;
  std::string token;
  std::string project;
  Sql sql;
  std::optional<std::string> location{};
  bool missing_table_ok = false;
  // None: every request goes to its own URL unchecked (tests of the protocol).
  Gate gate{};
  // The waits between polls and the completion clock; none: the system's.
  std::shared_ptr<limits::Clock> clock{};
  const std::atomic<bool>* cancel = nullptr;
  // None: a refusal is read by its status alone. With it, the connector's
  // rules word the refusal, and one of kind RateLimit is waited out (the rule's wait, else Retry-After, else
  // 1, 2, 4 … seconds) and the request sent again, at most five times and
  // `max_wait_seconds` in all; any other is the connector's error.
  Refusals refusals{};
  std::uint64_t max_wait_seconds = 300;
};

// One answer's decoded rows.
using Page = std::vector<Json>;

// Runs the query to completion and appends each non-empty page to `pages`;
// pages appended before a failure stay there.
boost::asio::awaitable<Expected<void>> run_query(const Query& query, std::vector<Page>& pages);

// The JSON of a 2xx answer; none when the answer says the table is missing
// and `missing_table_ok`; else the error by status.
Expected<std::optional<Json>> send_json(const http::Answer& answer, bool missing_table_ok);

// The address of the query job's result page.
Expected<http::Url> query_results_url(const http::Url& base, std::string_view project, std::string_view job_id,
                                      const std::optional<std::string>& location,
                                      const std::optional<std::string>& page_token);

// The request body of the query.
std::string query_body(const Sql& sql, const std::optional<std::string>& location);

// Rows as plain JSON objects keyed by the schema's field names.
std::vector<Json> decode_rows(const Json& fields, const Json* rows);
Json decode_cell(const Json& value, const Json& field);

}  // namespace tarvo_ingest::bigquery
