// The job routes: the job list with its filters, sorting and paging, one job,
// its event lines, and the overview of recent syncs, through the router.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/running/running_jobs.hpp"

namespace {

using Json = nlohmann::ordered_json;

class ApiJobs : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    state_->control().set_clock(
        [] { return std::chrono::sys_days{std::chrono::year{2025} / 1 / 8} + std::chrono::hours{12}; });
    exec(R"sql(
INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES
 ('s1', 'Shop', 'shopify', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, started_at, finished_at, rows_written, error, stats, metrics) VALUES
 ('j1', 's1', 'source_sync', 'completed', 'manual', '2025-01-08T10:00:00Z', '2025-01-08T10:00:01Z', '2025-01-08T10:00:11Z', 5, NULL, '{"orders":5}', '{"http":{"requests":2,"bytes":300}}'),
 ('j2', 's1', 'source_sync', 'running', 'scheduled', '2025-01-08T11:00:00Z', '2025-01-08T11:00:01Z', NULL, NULL, NULL, NULL, NULL),
 ('j3', 's1', 'source_sync', 'queued', 'manual', '2025-01-08T11:30:00Z', NULL, NULL, NULL, NULL, NULL, '{"http":{"requests":1}}'),
 ('j4', 's1', 'source_sync', 'failed', 'manual', '2024-12-01T00:00:00Z', '2024-12-01T00:00:01Z', '2024-12-01T00:00:02Z', 0, 'Boom.', 'not json', NULL);
)sql");
  }

  void exec(const std::string& sql) {
    auto r = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().chain();
  }

  static Json body(const rt::http::Response& r) { return Json::parse(r.body); }

  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& j : list["data"]) out.push_back(j["id"].get<std::string>());
    return out;
  }
};

TEST_F(ApiJobs, OneJobIsAnsweredWithItsKeysInOrder) {
  auto r = ask("GET", "/v1/jobs/j1");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"id":"j1","sourceId":"s1","destinationId":null,"kind":"source_sync","status":"completed",)"
                    R"("trigger":"manual","createdAt":"2025-01-08T10:00:00Z","startedAt":"2025-01-08T10:00:01Z",)"
                    R"("finishedAt":"2025-01-08T10:00:11Z","rowsWritten":5,"error":null,"stats":{"orders":5},)"
                    R"("metrics":{"http":{"requests":2,"bytes":300}}})");
  // A queued job: nulls for what has not happened, no optional keys; figures
  // that do not read back (`bytes` missing) answer null.
  EXPECT_EQ(ask("GET", "/v1/jobs/j3").body,
            R"({"id":"j3","sourceId":"s1","destinationId":null,"kind":"source_sync","status":"queued",)"
            R"("trigger":"manual","createdAt":"2025-01-08T11:30:00Z","startedAt":null,"finishedAt":null,)"
            R"("rowsWritten":null,"error":null,"stats":null,"metrics":null})");
  EXPECT_EQ(body(ask("GET", "/v1/jobs/j4"))["stats"].dump(), "{}") << "stats that do not read are empty";
  auto missing = ask("GET", "/v1/jobs/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"No job with this id."})");
}

TEST_F(ApiJobs, EventLinesInOrderAndAnUnknownJob) {
  ASSERT_TRUE(tarvo_engine::control::add_job_event(state_->control(), "j1", "info", "Started."));
  ASSERT_TRUE(tarvo_engine::control::add_job_event(state_->control(), "j1", "warn", "Slow."));
  EXPECT_EQ(ask("GET", "/v1/jobs/j1/events").body,
            R"({"data":[{"seq":1,"at":"2025-01-08T12:00:00Z","level":"info","message":"Started."},)"
            R"({"seq":2,"at":"2025-01-08T12:00:00Z","level":"warn","message":"Slow."}]})");
  EXPECT_EQ(ask("GET", "/v1/jobs/j2/events").body, R"({"data":[]})");
  auto missing = ask("GET", "/v1/jobs/nope/events");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"No job with this id."})");
}

TEST_F(ApiJobs, TextsThatAreNotUtf8AreAnsweredWithReplacementCharacters) {
  // A provider's error sentence kept as it came, with a byte that is no UTF-8.
  exec(R"sql(
INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, error) VALUES
 ('j5', 's1', 'source_sync', 'failed', 'manual', '2025-01-08T11:45:00Z', '2025-01-08T11:45:01Z',
  CAST(X'426164FF2E' AS TEXT));
)sql");
  ASSERT_TRUE(tarvo_engine::control::add_job_event(state_->control(), "j5", "warn", "Failed: Bad\xff."));
  const std::string replaced = "Bad\xEF\xBF\xBD.";
  struct Case {
    std::string target;
    std::string text;
  } cases[] = {
      {"/v1/jobs", replaced},
      {"/v1/jobs/j5", replaced},
      {"/v1/jobs/j5/events", "Failed: " + replaced},
  };
  for (const auto& c : cases) {
    auto r = ask("GET", c.target);
    ASSERT_EQ(r.status, 200u) << c.target << " " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.target << " " << r.body;
  }
  EXPECT_EQ(body(ask("GET", "/v1/jobs/j5"))["error"], replaced);
}

TEST_F(ApiJobs, TheListFiltersSortsAndPages) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::uint64_t total;
  };
  const std::vector<Case> cases{
      {"", {"j3", "j2", "j1", "j4"}, 4},
      {"?status=running,%20,queued,", {"j3", "j2"}, 2},
      {"?sort=status", {"j2", "j3", "j4", "j1"}, 4},
      {"?sort=status&order=desc", {"j1", "j4", "j3", "j2"}, 4},
      {"?sort=id&order=", {"j1", "j2", "j3", "j4"}, 4},
      {"?limit=0", {"j3"}, 4},
      {"?limit=2&offset=1", {"j2", "j1"}, 4},
      {"?offset=10", {}, 4},
      {"?source=&kind=&trigger=scheduled", {"j2"}, 1},
      {"?source=other", {}, 0},
      {"?page=2&limit=%2B1", {"j3"}, 4},
  };
  for (const auto& c : cases) {
    auto r = ask("GET", "/v1/jobs" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    auto list = body(r);
    EXPECT_EQ(ids(list), c.ids) << c.query;
    EXPECT_EQ(list["total"], c.total) << c.query;
  }
  auto lean = body(ask("GET", "/v1/jobs?metrics=false"));
  for (const auto& j : lean["data"]) EXPECT_TRUE(j["metrics"].is_null()) << j.dump();
  EXPECT_EQ(body(ask("GET", "/v1/jobs"))["data"][2]["metrics"].dump(), R"({"http":{"requests":2,"bytes":300}})");
}

TEST_F(ApiJobs, TheListAndOverviewRefuseBadQueriesWithTheirSentences) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"/v1/jobs?status=done", 400,
       R"({"error":"done is not a job status (queued, pending, running, completed, warning, failed, canceled)."})"},
      {"/v1/jobs?status=queued,Running", 400,
       R"({"error":"Running is not a job status (queued, pending, running, completed, warning, failed, canceled)."})"},
      {"/v1/jobs?sort=Status", 400, R"({"error":"Jobs cannot be sorted by Status."})"},
      {"/v1/jobs?order=DESC", 400, R"({"error":"DESC is not an order (asc or desc)."})"},
      // Statuses are checked first, then the sort, then the order.
      {"/v1/jobs?order=up&sort=x&status=y", 400,
       R"({"error":"y is not a job status (queued, pending, running, completed, warning, failed, canceled)."})"},
      {"/v1/jobs?limit=abc", 400, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/v1/jobs?limit=-1", 400, "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/v1/jobs?limit=4294967296", 400,
       "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"/v1/jobs?limit=5&limit=6", 400, "Failed to deserialize query string: duplicate field `limit`"},
      {"/v1/jobs?metrics=1", 400,
       "Failed to deserialize query string: metrics: provided string was not `true` or `false`"},
      {"/v1/overview?range=90d", 400, R"({"error":"90d is not a range (24h, 7d, 30d or all)."})"},
      {"/v1/overview?range=", 400, R"({"error":" is not a range (24h, 7d, 30d or all)."})"},
  };
  for (const auto& c : cases) {
    auto r = ask("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(ApiJobs, TheOverviewCoversTheRangeAsked) {
  struct Case {
    std::string query;
    std::string range;
    Json from;
    std::int64_t syncs;
  };
  const std::vector<Case> cases{
      {"", "7d", "2025-01-01T12:00:00Z", 3},
      {"?range=24h", "24h", "2025-01-07T12:00:00Z", 3},
      {"?range=30d", "30d", "2024-12-09T12:00:00Z", 3},
      {"?range=all", "all", nullptr, 4},
  };
  for (const auto& c : cases) {
    auto r = ask("GET", "/v1/overview" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
    auto o = body(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"range", "from", "rowsSynced", "bytesSynced", "syncs", "failed",
                                              "warnings", "medianSeconds", "items"}));
    EXPECT_EQ(o["range"], c.range);
    EXPECT_EQ(o["from"], c.from) << c.query;
    EXPECT_EQ(o["syncs"], c.syncs) << c.query;
  }
}

TEST_F(ApiJobs, ActiveJobsCarryTheirLiveProgress) {
  state_->running().update_progress("j3", [](tarvo_engine::contract::LiveProgress& p) {
    p.waiting_for = "memory";
    p.history.push_back({.at = "2025-01-08T11:59:00Z", .rows = 1});
  });
  // Only queued and running jobs are looked up.
  state_->running().update_progress("j1", [](tarvo_engine::contract::LiveProgress& p) { p.rows = 9; });
  auto list = body(ask("GET", "/v1/jobs"));
  ASSERT_EQ(ids(list), (std::vector<std::string>{"j3", "j2", "j1", "j4"}));
  EXPECT_EQ(list["data"][0]["progress"]["waitingFor"], "memory");
  EXPECT_FALSE(list["data"][0]["progress"].contains("history")) << "the list leaves the history out";
  EXPECT_FALSE(list["data"][1].contains("progress")) << "the registry has none for j2";
  EXPECT_FALSE(list["data"][2].contains("progress")) << "j1 is finished";
  auto one = body(ask("GET", "/v1/jobs/j3"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : one.items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "progress");
  EXPECT_EQ(one["progress"]["history"].dump(),
            R"([{"at":"2025-01-08T11:59:00Z","rows":1,"bytes":0,"memoryBytes":0,"processBytes":null}])");
}

TEST_F(ApiJobs, CancelAnswersAcceptedOrTheRefusalOfTheCancel) {
  struct Case {
    std::string id;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"j3", 202, R"({"jobId":"j3"})"},
      {"j1", 409, R"({"error":"Only queued or running jobs can be canceled."})"},
      {"nope", 404, R"({"error":"No job with this id."})"},
  };
  for (const auto& c : cases) {
    auto r = ask("POST", "/v1/jobs/" + c.id + "/cancel");
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body, c.body) << c.id;
  }
  // A queued job that no task of this engine runs is closed at once.
  EXPECT_EQ(body(ask("GET", "/v1/jobs/j3"))["status"], "canceled");
}

// A job that ended while the database refused its ending (a full disk) is
// still "running" in its row: a cancel then writes the ending that was
// kept, and is refused as for any job that ended, where it wrote "Canceled
// by user." over the failure.
TEST_F(ApiJobs, ACancelOfAJobWhoseEndingWasKeptWritesThatEnding) {
  const auto at =
      std::chrono::sys_days{std::chrono::year{2025} / 1 / 8} + std::chrono::hours{11} + std::chrono::minutes{5};
  state_->running().keep_ending({.job_id = "j2",
                                 .status = "failed",
                                 .stats = R"({"orders":0})",
                                 .error = "records: The disk is full.",
                                 .at = at});
  auto r = ask("POST", "/v1/jobs/j2/cancel");
  EXPECT_EQ(r.status, 409u) << r.body;
  EXPECT_EQ(r.body, R"({"error":"Only queued or running jobs can be canceled."})");
  auto row = body(ask("GET", "/v1/jobs/j2"));
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error"], "records: The disk is full.");
  EXPECT_EQ(row["finishedAt"], "2025-01-08T11:05:00Z");
}

}  // namespace
