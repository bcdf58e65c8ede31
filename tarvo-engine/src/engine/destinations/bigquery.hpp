// engine/destinations/bigquery.hpp: the engine's client of Google BigQuery's
// REST API (v2), signed in with a service-account key, for reading datasets
// in place.
//
//   auto bq = bigquery::BigQuery::reader(link, setup, secrets);   // or a ConnectorError
//   auto datasets = co_await bq->datasets();                      // the project's ids, sorted
//   auto tables = co_await bq->tables();                          // of the dataset, or of every one
//   auto detailed = co_await bq->with_details(std::move(*tables));
//   auto page = co_await bigquery::query_rows(link, setup, secrets, {.sql = "SELECT 1"});
//
// Every request first gets an access token from the token endpoint (a
// JWT-bearer grant signed with the key, kept until 300 seconds before it
// expires) and goes through the connector transport: public addresses only,
// unless the link names an API root (a test's loopback stand-in), whose
// "/token" is then the token endpoint too. Path segments are
// percent-encoded, so no name can change which resource a request reads.
// Answers are untrusted: odd or missing members read as defaults.
//
// Threads: a BigQuery value is a cheap handle; copies share the token cache,
// and its operations may run from several tasks of the runtime at once.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/in_place/tables.hpp"
#include "ingest/bigquery/service_account_key.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_ingest::http {
class Transport;
}
namespace tarvo_ingest::limits {
class Clock;
}

namespace tarvo_engine::destinations::bigquery {

using Json = nlohmann::ordered_json;
using connectors::ConnectorError;
using in_place::TableInfo;
template <class T>
using Expected = std::expected<T, ConnectorError>;

// Google's published endpoints.
inline constexpr std::string_view kApiRoot = "https://bigquery.googleapis.com";
inline constexpr std::string_view kTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kScope = "https://www.googleapis.com/auth/bigquery";
// The most bytes a query runs over without the user's confirmation.
inline constexpr std::int64_t kLargeQueryBytes = 50'000'000'000;
// Rows in one page of query results.
inline constexpr std::uint32_t kPageRows = 1000;

// How the client reaches Google.
struct Link {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<tarvo_ingest::http::Transport> transport;
  // None: Google's endpoints.
  std::optional<std::string> api_root{};
  // The waits of job polls; none: the system's clock.
  std::shared_ptr<tarvo_ingest::limits::Clock> clock{};
};

class BigQuery;

// How long a push waits for one BigQuery job before it cancels it.
inline constexpr std::chrono::seconds kJobLimit{1800};
// The boundary of a load job's multipart body.
inline constexpr std::string_view kBoundary = "tarvo-local-load";

// The multipart/related body of a load: the job's configuration, then the
// rows byte for byte, parts separated by CRLF lines. Made in the rows' own
// buffer, so a batch is not held twice.
std::string multipart_body(const Json& configuration, std::string rows);

// Waits until the inserted job is done: polls from 250 ms, doubling to 5 s,
// on the link's clock; a job still running after `limit` is canceled and
// reported with "BigQuery did not finish ({task}) within {} minutes, so the
// job was canceled.". A done job with an errorResult fails with "BigQuery
// could not {task}: {message}". A poll that meets a passing failure (see
// `BigQuery::attempt`) is made again at the next turn, a few times in a row
// at most; a poll that fails for good cancels the job and gives its error.
boost::asio::awaitable<Expected<Json>> wait_for_job(const BigQuery& bq, Json job, std::string task,
                                                    std::chrono::seconds limit = kJobLimit);

// The service-account key of a key text, or the sentence of what is wrong
// with it (kind Invalid): too large, not JSON, not a service account,
// missing fields, an unreadable private key.
Expected<tarvo_ingest::bigquery::ServiceAccountKey> read_key(const std::string& text);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

class BigQuery {
 public:
  // The destination's client: the key from `service_account_json`, the
  // project from `project_id`, the dataset from `dataset_id` (trimmed).
  static Expected<BigQuery> create(const Link& link, const Json& setup, const Json& secrets);
  // The same, for reading in place (its access-denied message names the
  // reader's roles).
  static Expected<BigQuery> reader(const Link& link, const Json& setup, const Json& secrets);

  const std::string& project() const;
  const std::string& dataset() const;
  const std::string& api() const;

  // (dataset, table id) of a table name: the client's dataset and the name,
  // else the text before and after the name's first ".".
  std::pair<std::string, std::string> place(std::string_view table) const;
  std::string table_url(std::string_view table) const;
  Json query_config(std::string_view sql) const;

  // A signed-in request with `body` (none: no body), which must outlive the
  // call: the JSON of a 2xx answer (null when empty or not JSON), none for
  // 404, else the error by status.
  boost::asio::awaitable<Expected<std::optional<Json>>> send(std::string method, std::string url,
                                                             const Json* body = nullptr) const;
  // The same with a body of any type (none when `content_type` is empty).
  boost::asio::awaitable<Expected<std::optional<Json>>> send_body(std::string method, std::string url,
                                                                  std::string content_type, std::string body) const;
  // The answer of one `send_body`, and whether its failure is a passing one
  // that BigQuery asks callers to meet by asking again after a while: a 5xx
  // answer, or the short-term rate limit (429, or 403 rateLimitExceeded).
  // Neither this nor `send` asks again; the job waits and results reads do.
  struct Sent;
  boost::asio::awaitable<Sent> attempt(std::string method, std::string url, std::string content_type,
                                       std::string body) const;
  // The access token: the cached one while it lives more than 300 seconds,
  // else a new one from the token endpoint (one exchange at a time).
  boost::asio::awaitable<Expected<std::string>> token() const;

  // "`{project}.{dataset}.{table}`" of a table name (see `place`); no part
  // is escaped, so callers pass only names `writable_name` accepts.
  std::string table_path(std::string_view table) const;
  // The dataset exists and the key may run jobs in the project: the
  // dataset's resource, then a dry run of "SELECT 1".
  boost::asio::awaitable<Expected<void>> check_dataset() const;
  // A table of the client's dataset with the schema's fields; 409 (it
  // exists) is refused.
  boost::asio::awaitable<Expected<void>> create_table(std::string table, Json fields) const;
  // Quietly succeeds when the table is already gone.
  boost::asio::awaitable<Expected<void>> delete_table(std::string table) const;
  // Runs one SQL script as a query job and waits for it (`task` names it in
  // the messages: "BigQuery could not {task}: {reason}").
  boost::asio::awaitable<Expected<Json>> execute(std::string sql, std::string task) const;
  // Uploads newline-delimited JSON rows into the table as one load job
  // (multipart, boundary "tarvo-local-load") and waits for it.
  // `disposition`: "WRITE_TRUNCATE" or "WRITE_APPEND".
  boost::asio::awaitable<Expected<Json>> load(std::string table, Json fields, std::string rows,
                                              std::string disposition) const;
  // The link the client was made with.
  const Link& link() const;

  // The project's dataset ids, page by page, sorted by bytes.
  boost::asio::awaitable<Expected<std::vector<std::string>>> datasets() const;
  // The dataset's tables in listing order, page by page.
  boost::asio::awaitable<Expected<std::vector<TableInfo>>> dataset_tables(std::string dataset) const;
  // The client's dataset's tables, or those of every dataset of the project
  // as "{dataset}.{table}" (eight datasets at a time; a failed one is logged
  // and skipped unless none listed).
  boost::asio::awaitable<Expected<std::vector<TableInfo>>> tables() const;
  // One table's metadata; none when it is gone.
  boost::asio::awaitable<Expected<std::optional<TableInfo>>> table_info(std::string table) const;
  // Each table with its metadata where it could be read (eight at a time),
  // keeping the listed ids; never fails.
  boost::asio::awaitable<std::vector<TableInfo>> with_details(std::vector<TableInfo> tables) const;

  struct State;

 private:
  explicit BigQuery(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static Expected<BigQuery> make(const Link& link, const Json& setup, const Json& secrets, std::string_view roles);
  std::shared_ptr<State> state_;
};

// A query job to read further pages of.
struct QueryJob {
  std::string id;
  std::optional<std::string> location{};
};

struct QueryRequest {
  std::string sql;
  std::uint64_t offset = 0;
  std::optional<QueryJob> job{};
  bool allow_large = false;
};

struct Column {
  std::string name;
  std::string type;
};

struct SourceQueryAnswer {
  std::vector<Column> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::int64_t total_rows = 0;
  std::uint64_t offset = 0;
  std::uint32_t limit = kPageRows;
  std::uint64_t duration_ms = 0;
  QueryJob job;
  std::optional<std::int64_t> bytes_billed{};
  std::optional<std::int64_t> bytes_processed{};
};

// The dry run's estimate of a query over the size limit.
struct TooLarge {
  std::int64_t bytes = 0;
};

using QueryRefusal = std::variant<TooLarge, ConnectorError>;

// Runs one SELECT (dry run first: its statement type and size) and answers
// its first page, or reads a page of an earlier job. A page read that meets
// a passing failure is made again, as a job wait's poll is.
boost::asio::awaitable<std::expected<SourceQueryAnswer, QueryRefusal>> query_rows(Link link, Json setup, Json secrets,
                                                                                  QueryRequest request);

// Readers of BigQuery's answers; odd or missing members read as defaults.
// The datasets of a listing page.
std::vector<std::string> dataset_ids(const Json& page);
// The tables of a listing page.
std::vector<TableInfo> page_tables(const Json& page);
// A listing page's next page token; none when it is missing or empty.
std::optional<std::string> next_page(const Json& page);
// The columns, rows and total of a query results page.
void read_results(const Json& answer, SourceQueryAnswer& into);
// The `rows` of a results or tabledata answer, one entry per schema field.
std::vector<std::vector<std::optional<std::string>>> result_rows(const Json& fields, const Json& answer);
// An error answer's /error/message, else its body, at most 500 bytes, with
// every form of each `hidden` text (what the request carried, should the
// answer quote it) replaced by "[redacted]" before it is cut.
std::string error_message(std::string_view body, std::span<const std::string> hidden = {});

// The answer's JSON: columns, rows, totalRows, offset, limit, durationMs,
// job, then bytesBilled and bytesProcessed when known.
Json query_answer_json(const SourceQueryAnswer& answer);

// One result cell as JSON; `typed` turns texts of numbers and booleans into
// JSON values (inside records and repeated fields).
Json cell_value(const Json& value, const Json& field, bool typed);

// A cell as a row entry: null stays null, a text is itself, anything else
// its compact JSON text.
std::optional<std::string> cell_text(const Json& value);

// The connection check of a new setup that reads in place, through `link`:
// it lists one table of the setup's dataset, or the project's datasets when
// it names none, so that a key, project or dataset that does not work is
// refused before the source is stored. The check owns copies of what it reads.
connectors::InPlaceCheck setup_check(Link link);

}  // namespace tarvo_engine::destinations::bigquery
