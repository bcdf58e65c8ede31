// The BigQuery client's job waits and results reads against a loopback
// BigQuery that answers as its REST v2 reference does: a query job inserted
// RUNNING, polled with jobs.get until DONE, its rows read with
// jobs.getQueryResults; answers that fail are set per request, and the
// waits sleep on a test clock, so no case takes the waits' real time.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/destinations/bigquery.hpp"
#include "fake_provider.hpp"
#include "google_token_endpoint.hpp"
#include "ingest/http/transport.hpp"
#include "rt/runtime.hpp"
#include "test_clock.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace bigquery = tarvo_engine::destinations::bigquery;
using test_support::Reply;

// Error answers as BigQuery writes them ("Error messages").
Reply bigquery_error(int status, const std::string& reason, const std::string& message) {
  Json e{{"error",
          {{"code", status},
           {"message", message},
           {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}}}};
  return Reply::json(status, e.dump());
}
Reply backend_error() { return bigquery_error(503, "backendError", "Backend error."); }
Reply rate_limited() {
  return bigquery_error(403, "rateLimitExceeded", "Exceeded rate limits: too many api requests.");
}
Reply quota_used_up() {
  return bigquery_error(403, "quotaExceeded",
                        "Quota exceeded: Your project exceeded quota for free query bytes scanned.");
}

// Project "p": job "job_9" in EU, whose polls and page reads answer the
// queued failures first; the rows of its one page are 1 and 2.
class StandIn {
 public:
  StandIn() {
    provider_.script([this](const test_support::Call& c) { return answer(c); });
  }
  std::string url() const { return provider_.base_url(); }
  void fail_dry_run(Reply r) {
    std::lock_guard l(mutex_);
    dry_run_failure_.emplace_back(std::move(r));
  }
  void fail_polls(std::vector<Reply> replies) {
    std::lock_guard l(mutex_);
    for (auto& r : replies) poll_failures_.push_back(std::move(r));
  }
  void fail_pages(std::vector<Reply> replies) {
    std::lock_guard l(mutex_);
    for (auto& r : replies) page_failures_.push_back(std::move(r));
  }
  std::vector<std::string> asked(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : provider_.calls()) {
      std::string line = c.method + " " + c.target;
      if (line.starts_with(prefix)) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  Reply answer(const test_support::Call& c) {
    std::lock_guard l(mutex_);
    const std::string root = "/bigquery/v2/projects/p";
    const Json reference{{"projectId", "p"}, {"jobId", "job_9"}, {"location", "EU"}};
    if (c.path == "/token") return Reply::json(200, R"({"access_token":"ya29.t","expires_in":3599})");
    if (c.method == "POST" && c.path == root + "/jobs") {
      if (Json::parse(c.body).contains("/configuration/dryRun"_json_pointer)) {
        if (!dry_run_failure_.empty()) return pop(dry_run_failure_);
        return Reply::json(200, R"({"statistics":{"query":{"totalBytesProcessed":"16","statementType":"SELECT"}}})");
      }
      return Reply::json(200, Json{{"jobReference", reference}, {"status", {{"state", "RUNNING"}}}}.dump());
    }
    if (c.method == "GET" && c.path == root + "/jobs/job_9") {
      if (!poll_failures_.empty()) return pop(poll_failures_);
      return Reply::json(200, Json{{"jobReference", reference}, {"status", {{"state", "DONE"}}}}.dump());
    }
    if (c.method == "POST" && c.path == root + "/jobs/job_9/cancel") {
      return Reply::json(200, Json{{"job", {{"jobReference", reference}}}}.dump());
    }
    if (c.method == "GET" && c.path == root + "/queries/job_9") {
      if (!page_failures_.empty()) return pop(page_failures_);
      return Reply::json(200, R"({"jobComplete":true,"schema":{"fields":[{"name":"n","type":"INTEGER"}]},)"
                              R"("rows":[{"f":[{"v":"1"}]},{"f":[{"v":"2"}]}],"totalRows":"2"})");
    }
    return Reply::json(404, R"({"error":{"code":404,"message":"Not found"}})");
  }
  static Reply pop(std::deque<Reply>& q) {
    Reply r = std::move(q.front());
    q.pop_front();
    return r;
  }

  test_support::FakeProvider provider_;
  mutable std::mutex mutex_;
  std::deque<Reply> dry_run_failure_;
  std::deque<Reply> poll_failures_;
  std::deque<Reply> page_failures_;
};

class BigQueryWaits : public testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*rt::Runtime::create({.workers = 2, .blocking_threads = 1}));
    link_ = bigquery::Link{.runtime = runtime_.get(),
                           .transport = tarvo_ingest::http::Transport::create(*runtime_, {.public_only = false}),
                           .api_root = bq_.url(),
                           .clock = clock_};
  }
  void TearDown() override { runtime_->shutdown(); }

  std::expected<bigquery::SourceQueryAnswer, bigquery::QueryRefusal> query() {
    return test_support::run(
        *runtime_, bigquery::query_rows(link_, {{"project_id", "p"}}, {{"service_account_json", account_.key_json()}},
                                        {.sql = "SELECT n FROM t"}));
  }
  static std::string error_of(const std::expected<bigquery::SourceQueryAnswer, bigquery::QueryRefusal>& r) {
    if (r) return "(answered)";
    const auto* e = std::get_if<bigquery::ConnectorError>(&r.error());
    return e ? e->display() : "(too large)";
  }

  std::unique_ptr<rt::Runtime> runtime_;
  test_support::TestServiceAccount account_;
  StandIn bq_;
  std::shared_ptr<test_support::TestClock> clock_ = std::make_shared<test_support::TestClock>();
  bigquery::Link link_;
};

TEST_F(BigQueryWaits, QuotaUsedUpIsToldApartFromAShortRateLimit) {
  struct Case {
    Reply reply;
    const char* error;
  } cases[] = {
      {quota_used_up(),
       "BigQuery's quota for the project is used up; queries can run again once it resets (see the project's quotas "
       "in the Google Cloud console): Quota exceeded: Your project exceeded quota for free query bytes scanned."},
      {rate_limited(),
       "BigQuery's limits for the project are used up for now. Try again in a minute: Exceeded rate limits: too many "
       "api requests."},
      {bigquery_error(403, "accessDenied", "Access Denied: Project p."),
       "Access denied. Make sure the service account has the BigQuery Data Viewer and BigQuery Job User roles: Access "
       "Denied: Project p."},
  };
  for (auto& c : cases) {
    bq_.fail_dry_run(c.reply);
    auto r = query();
    EXPECT_EQ(error_of(r), c.error);
  }
}

// The rows of the one page, as the answer gives them.
const std::vector<std::vector<std::optional<std::string>>> kRows = {{"1"}, {"2"}};
const char* const kCancel = "POST /bigquery/v2/projects/p/jobs/job_9/cancel?location=EU";

TEST_F(BigQueryWaits, APassingFailureOfAPollOrPageIsAskedAgainOnTheWaitsSchedule) {
  struct Case {
    const char* name;
    std::vector<Reply> polls;
    std::vector<Reply> pages;
    std::vector<std::chrono::milliseconds> slept;
  } cases[] = {
      {"a 503 poll", {backend_error()}, {}, {250ms, 500ms}},
      {"a rate-limited poll", {rate_limited()}, {}, {250ms, 500ms}},
      {"a 429 poll", {bigquery_error(429, "rateLimitExceeded", "Too many requests.")}, {}, {250ms, 500ms}},
      {"three 503 polls in a row", {backend_error(), backend_error(), backend_error()}, {}, {250ms, 500ms, 1s, 2s}},
      {"a 503 page", {}, {backend_error()}, {250ms, 250ms}},
      {"a 500 and a rate-limited page",
       {},
       {bigquery_error(500, "internalError", "x"), rate_limited()},
       {250ms, 250ms, 500ms}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn bq;
    bq.fail_polls(c.polls);
    bq.fail_pages(c.pages);
    link_.api_root = bq.url();
    clock_ = std::make_shared<test_support::TestClock>();
    link_.clock = clock_;
    auto r = query();
    if (!r) {
      ADD_FAILURE() << error_of(r);
      continue;
    }
    EXPECT_EQ(r->rows, kRows);
    EXPECT_EQ(r->total_rows, 2);
    EXPECT_EQ(r->job.id, "job_9");
    EXPECT_EQ(bq.asked("GET /bigquery/v2/projects/p/jobs/job_9").size(), c.polls.size() + 1);
    EXPECT_EQ(bq.asked("GET /bigquery/v2/projects/p/queries/job_9").size(), c.pages.size() + 1);
    EXPECT_TRUE(bq.asked("POST /bigquery/v2/projects/p/jobs/job_9/cancel").empty());
    EXPECT_EQ(clock_->slept(), c.slept);
  }
}

TEST_F(BigQueryWaits, APollThatFailsForGoodEndsTheWaitAndCancelsTheJob) {
  struct Case {
    const char* name;
    std::vector<Reply> polls;
    std::size_t asked;  // polls made
    const char* error;
  } cases[] = {
      {"503 past the bound",
       {backend_error(), backend_error(), backend_error(), backend_error()},
       4,
       "BigQuery returned 503: Backend error."},
      {"rate-limited past the bound",
       {rate_limited(), rate_limited(), rate_limited(), rate_limited()},
       4,
       "BigQuery's limits for the project are used up for now. Try again in a minute: Exceeded rate limits: too many "
       "api requests."},
      {"a passing failure, then one that is not",
       {backend_error(), bigquery_error(400, "invalid", "Invalid job.")},
       2,
       "BigQuery refused the request: Invalid job."},
      {"a used-up quota at once",
       {quota_used_up()},
       1,
       "BigQuery's quota for the project is used up; queries can run again once it resets (see the project's quotas "
       "in the Google Cloud console): Quota exceeded: Your project exceeded quota for free query bytes scanned."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn bq;
    bq.fail_polls(c.polls);
    link_.api_root = bq.url();
    auto r = query();
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(bq.asked("GET /bigquery/v2/projects/p/jobs/job_9").size(), c.asked);
    EXPECT_EQ(bq.asked("POST /bigquery/v2/projects/p/jobs/job_9/cancel"), std::vector<std::string>{kCancel});
    EXPECT_TRUE(bq.asked("GET /bigquery/v2/projects/p/queries").empty());
  }
}

// A job BigQuery ends with an error result failed, whatever the result
// holds: one without a message was taken for a done job, and its failure was
// answered as the query's rows.
TEST_F(BigQueryWaits, AJobDoneWithAnErrorResultFailsWithItsMessageOrReason) {
  const Json reference{{"projectId", "p"}, {"jobId", "job_9"}, {"location", "EU"}};
  struct Case {
    Json error_result;
    const char* error;
  } cases[] = {
      {{{"reason", "invalidQuery"}, {"message", "Syntax error: Unexpected end of script"}},
       "BigQuery could not run the query: Syntax error: Unexpected end of script"},
      {{{"reason", "stopped"}}, "BigQuery could not run the query: stopped"},
      {Json::object(), "BigQuery could not run the query: no reason given"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    StandIn bq;
    bq.fail_polls({Reply::json(
        200,
        Json{{"jobReference", reference}, {"status", {{"state", "DONE"}, {"errorResult", c.error_result}}}}.dump())});
    link_.api_root = bq.url();
    auto r = query();
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_TRUE(bq.asked("GET /bigquery/v2/projects/p/queries").empty());
  }
}

// A page nested past any answer's depth holds no rows: its cells would be
// copied and written once a level.
TEST_F(BigQueryWaits, APageNestedPastAnyAnswersDepthHoldsNoRows) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  bq_.fail_pages({Reply::json(200, R"({"jobComplete":true,"schema":{"fields":[{"name":"n","type":"INTEGER"}]},)"
                                   R"("rows":[{"f":[{"v":)" +
                                       deep + "}]}]}")});
  auto r = query();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_TRUE(r->rows.empty());
}

TEST_F(BigQueryWaits, APagePastTheBoundGivesItsErrorAndLeavesTheDoneJob) {
  bq_.fail_pages({backend_error(), backend_error(), backend_error(), backend_error()});
  auto r = query();
  EXPECT_EQ(error_of(r), "BigQuery returned 503: Backend error.");
  EXPECT_EQ(bq_.asked("GET /bigquery/v2/projects/p/queries/job_9").size(), 4u);
  EXPECT_TRUE(bq_.asked("POST /bigquery/v2/projects/p/jobs/job_9/cancel").empty());
}

}  // namespace
