// fake_bigquery.hpp: a loopback imitation of BigQuery's REST v2 query routes.
//
//   test_support::FakeBigQuery bq;                         // http://127.0.0.1:<port>
//   bq.result({.fields = R"([{"name":"n","type":"INT64"}])", .rows = {R"({"f":[{"v":"1"}]})"},
//              .page_rows = 1000, .polls = 2, .location = "EU"});
//   ... run a query against bq.base_url() with the token "tok" ...
//   bq.queries();      // the POST bodies, parsed
//   bq.provider().calls();
//
// POST /token answers a token grant with the access token (the stand-in of
// Google's token endpoint when a run's every host goes to this fake), or the
// reply set with `token_reply`.
// POST /bigquery/v2/projects/{project}/queries starts job "job_1" of the set
// result; GET …/queries/{job} answers a poll (incomplete until `polls` polls
// were made) or the page at its pageToken. Requests without
// "Authorization: Bearer <token>" get 401, an unknown project or job 404,
// and a result with `error_status` answers every request with that status
// and `error_message` (or, when `error_body` is set, that body as it is).
//
// The catalogue routes read the datasets and tables set with `table` (and
// `dataset` for an empty one): GET …/datasets and …/datasets/{d}/tables list
// them `page_size` at a time with page tokens, GET …/tables/{t} answers the
// table's metadata (type, schema, numRows, numBytes and `metadata` members),
// GET …/tables/{t}/data its first maxResults rows. POST …/jobs answers a dry
// run with the `dry_run` estimate and any other job as done ("job_1"), whose
// results GET …/queries/job_1 pages by startIndex and maxResults.
// `result_when` picks, for each query as it is posted, a result of its own
// (by its SQL or its parameters, say), answered whole at once; a query it
// picks none for gets the set result. GET …/datasets/{d} answers the
// dataset's resource (id "project:dataset", its reference and location US).
//
// The writing side keeps tables of its own, as a destination's dataset:
// POST …/datasets/{d}/tables creates one (409 when it exists), GET and
// DELETE …/tables/{t} read its metadata and delete it (404 when missing).
// POST /upload/bigquery/v2/projects/{p}/jobs?uploadType=multipart takes a
// load job whose body is the multipart/related document of a job
// configuration and newline-delimited JSON rows (boundary
// "tarvo-local-load", CRLF lines), refusing any other shape with 400; it
// creates the table when needed and truncates or appends as the
// configuration says. POST …/jobs runs the push's scripts (a MERGE by keys,
// and transactions that delete every row or the rows of the staging rows'
// dates and insert the staging rows) and refuses other writing SQL with 400;
// a SELECT or dry run is answered as above. Written jobs are answered
// RUNNING and reach DONE after `job_polls` polls of GET …/jobs/{id}, when
// their effect lands (a failing one answers DONE with an errorResult);
// `hold_loads` keeps loads RUNNING until POST …/jobs/{id}/cancel, or
// until it is turned off again.
// `before_each` runs a function on each request before it is answered (on
// the provider's thread, outside the fake's lock), as something that
// happens while the caller waits for that answer.
// With `verify_with`, the token endpoint takes only a JWT-bearer grant
// whose RS256 assertion verifies with that account's key, else 400
// invalid_grant.
// Threads: as FakeProvider.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_provider.hpp"

namespace test_support {

struct BigQueryResult {
  std::string fields = "[]";      // the schema's field list, as JSON text
  std::vector<std::string> rows;  // row objects ({"f": [...]}) as JSON texts
  std::size_t page_rows = 10000;  // rows per answer
  std::size_t polls = 0;          // incomplete answers before the complete one
  std::optional<std::string> location;
  bool job_reference = true;  // false: answers name no job
  int error_status = 0;
  std::string error_message;
  std::optional<std::string> error_body;
};

struct BigQueryTable {
  std::string dataset;
  std::string id;
  std::string type = "TABLE";
  std::string fields = "[]";      // the schema's field list, as JSON text
  std::vector<std::string> rows;  // row objects ({"f": [...]}) as JSON texts
  std::optional<std::string> num_rows;
  std::optional<std::string> num_bytes;
  std::string metadata = "{}";  // further members of the table's metadata
  int metadata_status = 0;      // not 0: its metadata answers this status
};

// A table of the written side: its schema fields and rows (JSON objects).
struct KeptTable {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  std::vector<nlohmann::ordered_json> rows;
  std::uint64_t row_count = 0;  // also counted when rows are not kept
};

struct BigQueryDryRun {
  nlohmann::ordered_json bytes = "0";  // totalBytesProcessed as written
  std::string statement_type = "SELECT";
};

class FakeBigQuery {
 public:
  explicit FakeBigQuery(std::string project = "proj", std::string token = "tok");

  std::string base_url() const { return provider_.base_url(); }
  void result(BigQueryResult result);
  void result_when(std::function<std::optional<BigQueryResult>(const nlohmann::ordered_json& query)> pick);
  std::vector<nlohmann::ordered_json> queries() const;
  // The bodies of the token grants asked for.
  std::vector<std::string> grants() const;
  FakeProvider& provider() { return provider_; }

  void dataset(std::string id);
  void table(BigQueryTable table);
  void page_size(std::size_t n);
  void dry_run(BigQueryDryRun estimate);
  void token_reply(Reply reply);
  // The dataset's table listings answer this status from now on.
  void fail_dataset(std::string id, int status);
  // The bodies of POST …/jobs, parsed.
  std::vector<nlohmann::ordered_json> jobs() const;

  // The written side.
  void verify_with(const class TestServiceAccount* account);
  // Tables of the written side by "dataset.table".
  std::map<std::string, KeptTable> kept() const;
  std::optional<KeptTable> kept(const std::string& dataset, const std::string& table) const;
  void keep_table(const std::string& dataset, const std::string& table, KeptTable kept);
  // Rows of uploads are counted, not kept (for uploads too large to hold).
  void count_rows_only();
  void job_polls(std::size_t polls);
  void hold_loads(bool hold);
  void before_each(std::function<void(const Call&)> hook);
  // Loads into this table end DONE with this errorResult message (empty:
  // they succeed again).
  void fail_loads_into(const std::string& table, const std::string& message);
  // The configurations of the uploads, their row bytes, the scripts run and
  // the ids of canceled jobs, in arrival order.
  std::vector<nlohmann::ordered_json> loads() const;
  std::vector<std::uint64_t> load_bytes() const;
  std::vector<std::string> scripts() const;
  std::vector<std::string> canceled() const;

 private:
  struct WrittenJob {
    std::string id;
    std::size_t polls_left = 0;
    bool held = false;
    bool canceled = false;
    bool done = false;
    std::optional<std::string> error;
    std::function<std::optional<std::string>()> effect;
  };
  Reply written_tables(const Call& call, const std::string& rest, bool& handled);
  Reply upload(const Call& call);
  Reply script(const std::string& sql);
  Reply job_state(WrittenJob& job);
  Reply poll(const Call& call, const std::string& rest);
  Reply new_job(std::function<std::optional<std::string>()> effect, bool held, std::optional<std::string> error);
  Reply catalogue(const Call& call, const std::string& rest);
  Reply job(const Call& call);
  Reply answer(const Call& call);
  nlohmann::ordered_json page(std::size_t from) const;
  nlohmann::ordered_json page_of(const BigQueryResult& result, std::size_t from) const;

  std::string project_;
  std::string token_;
  mutable std::mutex mutex_;
  BigQueryResult result_;
  std::function<std::optional<BigQueryResult>(const nlohmann::ordered_json&)> pick_;
  std::size_t polled_ = 0;
  std::vector<nlohmann::ordered_json> queries_;
  std::vector<std::string> grants_;
  std::vector<std::string> datasets_;
  std::vector<BigQueryTable> tables_;
  std::size_t page_size_ = 1000;
  BigQueryDryRun dry_run_;
  std::optional<Reply> token_reply_;
  std::map<std::string, int> failing_datasets_;
  std::vector<nlohmann::ordered_json> jobs_;
  const class TestServiceAccount* account_ = nullptr;
  std::map<std::string, KeptTable> kept_;
  bool count_only_ = false;
  std::size_t job_polls_ = 0;
  bool hold_loads_ = false;
  std::function<void(const Call&)> before_each_;
  std::map<std::string, std::string> failing_loads_;
  std::vector<nlohmann::ordered_json> loads_;
  std::vector<std::uint64_t> load_bytes_;
  std::vector<std::string> scripts_;
  std::vector<std::string> canceled_;
  std::vector<WrittenJob> written_;
  FakeProvider provider_;
};

}  // namespace test_support
