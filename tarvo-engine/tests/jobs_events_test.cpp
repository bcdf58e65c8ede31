// The sync's receiver of run events: the activity lines it writes and the
// live progress it keeps.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/jobs.hpp"
#include "engine/jobs/job_events.hpp"
#include "engine/jobs/run.hpp"
#include "engine/running/running_jobs.hpp"

namespace {

using Json = nlohmann::ordered_json;
using tarvo_engine::jobs::JobEvents;

class JobEventLines : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    auto done = state_->control().with([](sqlite::Connection& c) {
      return c.exec(
          "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('src-1', 'Shop', 'shop', "
          "'2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z')");
    });
    ASSERT_TRUE(done);
    ASSERT_TRUE(tarvo_engine::control::create_job(state_->control(), "job-1", "src-1", "source_sync", "manual"));
  }

  JobEvents receiver() {
    return JobEvents(state_, "job-1", {{"orders", "Orders"}, {"refunds", "Refunds"}},
                     tarvo_ingest::run::Redactor(Json{{"api_key", "sekret-1234"}}));
  }

  std::vector<std::string> lines() {
    auto events = tarvo_engine::control::job_events(state_->control(), "job-1");
    EXPECT_TRUE(events);
    std::vector<std::string> out;
    for (const auto& e : *events) out.push_back(e.level + " " + e.message);
    return out;
  }
};

TEST_F(JobEventLines, EachEventGivesItsLine) {
  struct Case {
    const char* kind;
    const char* fields;
    std::vector<std::string> lines;
  } cases[] = {
      {"stream.started", R"({"stream":"orders","windows":1,"mode":"incremental"})", {"info Orders: reading"}},
      {"stream.started",
       R"({"stream":"orders","windows":0,"mode":"incremental"})",
       {"info Orders: nothing new to read"}},
      {"stream.started",
       R"({"stream":"orders","windows":4,"mode":"incremental","reconcile_days":1})",
       {"info Orders: reconciliation, re-reading the last day \u00b7 4 windows to read"}},
      {"stream.started",
       R"({"stream":"orders","windows":3,"mode":"incremental","reconcile_days":7})",
       {"info Orders: reconciliation, re-reading the last 7 days \u00b7 3 windows to read"}},
      {"stream.started",
       R"({"stream":"orders","windows":2,"mode":"full_refresh","reconcile_days":7})",
       {"info Orders: full refresh, 2 windows to read"}},
      {"stream.started", R"({"stream":"payouts","windows":1})", {"info payouts: reading"}},
      {"window.split",
       R"({"stream":"orders","window":2,"windows":5,"reason":"too many rows..."})",
       {"info Orders: window 2 split in two (too many rows); 5 windows to read"}},
      {"window.done", R"({"stream":"orders","window":1,"windows":1,"rows":5})", {}},
      {"window.done",
       R"({"stream":"orders","window":1,"windows":3,"rows":1200,"cursor":"2026-02-03T10:00:00Z"})",
       {"info Orders: window 1 of 3 written, 1,200 rows, imported through 2026-02-03"}},
      // A window's cursor is its end, Los Angeles midnight of the next day;
      // the window says which day it read through.
      {"window.done",
       R"({"stream":"orders","window":1,"windows":3,"rows":7,"cursor":"2026-12-19T08:00:00Z","through":"2026-12-18"})",
       {"info Orders: window 1 of 3 written, 7 rows, imported through 2026-12-18"}},
      {"window.done",
       R"({"stream":"orders","window":2,"windows":3,"rows":1,"cursor":"page-9"})",
       {"info Orders: window 2 of 3 written, 1 row, imported through page-9"}},
      {"window.done",
       R"({"stream":"orders","window":3,"windows":3,"rows":0})",
       {"info Orders: window 3 of 3 written, 0 rows"}},
      {"log", R"({"level":"warn","message":"Keep going."})", {"warn Keep going."}},
      {"log", R"({"level":"debug","message":"key sekret-1234 used"})", {"info key [redacted] used"}},
      {"stream.done",
       R"({"stream":"orders","status":"completed","rows":12500,"bytes":1500})",
       {"info Orders: done, 12,500 rows, 1.50 KB downloaded"}},
      {"stream.done",
       R"({"stream":"orders","status":"canceled","rows":1,"bytes":0})",
       {"info Orders: canceled after 1 row"}},
      {"stream.done",
       R"({"stream":"orders","status":"failed","rows":0,"bytes":0,"error":{"category":"server","retryable":true,"message":"Shop is down."},"drift":{"values":{"total":2,"amount":1},"fields":{"coupon":1}}})",
       {"warn Orders failed: Shop is down.",
        "warn Orders: 3 values didn't fit their column (amount, total); 1 field isn't in the table (coupon). Kept in "
        "the archive."}},
      {"stream.done",
       R"({"stream":"orders","status":"completed","rows":2,"bytes":10,"drift":{"values":{"total":1}}})",
       {"info Orders: done, 2 rows, 10 bytes downloaded",
        "warn Orders: 1 value didn't fit its column (total). Kept in the archive."}},
      {"stream.done",
       R"({"stream":"orders","status":"completed","rows":2,"bytes":10,"drift":{"fields":{"b":1,"a":4}}})",
       {"info Orders: done, 2 rows, 10 bytes downloaded",
        "warn Orders: 2 fields aren't in the table (a, b). Kept in the archive."}},
      {"checkpoint", R"({"stream":"orders","cursor":"x","rows":1})", {}},
      {"job.done", R"({"verdict":"completed"})", {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(state_->control().with([](sqlite::Connection& db) { return db.exec("DELETE FROM job_events"); }));
    auto events = receiver();
    events.emit(c.kind, Json::parse(c.fields));
    events.flush();
    EXPECT_EQ(lines(), c.lines) << c.kind << " " << c.fields;
  }
}

TEST_F(JobEventLines, WaitsAndRefusalsAreAnnouncedOnce) {
  auto events = receiver();
  auto progress = [&](const char* fields) { events.emit("progress", Json::parse(fields)); };
  progress(R"({"rows":0,"requests":1,"bytes":0,"throttles":0,"waiting":"api"})");
  progress(R"({"rows":0,"requests":1,"bytes":0,"throttles":0,"waiting":"api"})");
  progress(R"({"rows":0,"requests":1,"bytes":0,"throttles":0,"waiting":"api"})");
  progress(R"({"rows":5,"requests":2,"bytes":9,"throttles":3})");
  progress(R"({"rows":5,"requests":2,"bytes":9,"throttles":3})");
  progress(R"({"rows":5,"requests":3,"bytes":9,"throttles":4,"waiting":"memory"})");
  events.flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "warn Waiting for api",
                         "info Continued after waiting 0 s",
                         "warn The provider refused 3 requests because of its limit; the import waits as long as it "
                         "asked",
                         "warn Waiting for memory",
                         "warn The provider refused a request because of its limit; the import waits as long as it "
                         "asked",
                     }));
  auto live = state_->running().progress("job-1", false);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->requests, 3u);
  EXPECT_EQ(live->waiting_for, "memory");
  EXPECT_EQ(live->throttles, 4u);
}

TEST_F(JobEventLines, ProgressFollowsTheStreams) {
  auto events = receiver();
  events.emit("job.started", Json::parse(R"({"streams":["orders","refunds"]})"));
  events.emit("stream.started", Json::parse(R"({"stream":"orders","windows":3,"mode":"incremental"})"));
  events.emit("window.started",
              Json::parse(R"({"stream":"orders","window":1,"windows":3,"start":"2026-01-01T00:00:00Z","end":"x"})"));
  events.emit("window.downloading", Json::parse(R"({"stream":"orders","window":2,"windows":3})"));
  events.emit("progress", Json::parse(R"({"rows":7,"requests":2,"bytes":40,"throttles":0,"memory":{"job_bytes":100,
    "job_budget_bytes":1000,"process_bytes":null,"pressure":"normal"}})"));
  auto live = state_->running().progress("job-1", true);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->streams.size(), 2u);
  const auto& orders = live->streams[0];
  EXPECT_EQ(orders.display_name, "Orders");
  EXPECT_EQ(orders.status, "running");
  EXPECT_EQ(orders.windows, 3u);
  EXPECT_EQ(orders.window_start, "2026-01-01T00:00:00Z");
  EXPECT_EQ(orders.downloading_window, 2u);
  EXPECT_EQ(orders.rows, 7u) << "the running stream gets the rows the others did not write";
  EXPECT_EQ(live->streams[1].status, "waiting");
  EXPECT_EQ(live->memory_bytes, 100u);
  EXPECT_EQ(live->memory_budget_bytes, 1000u);
  EXPECT_EQ(live->pressure, "normal");
  EXPECT_EQ(live->history.size(), 1u);

  events.emit("window.started", Json::parse(R"({"stream":"orders","window":2,"windows":3})"));
  events.emit("stream.done", Json::parse(R"({"stream":"orders","status":"completed","rows":9,"bytes":50})"));
  live = state_->running().progress("job-1", false);
  EXPECT_EQ(live->streams[0].status, "completed");
  EXPECT_EQ(live->streams[0].rows, 9u);
  EXPECT_EQ(live->streams[0].window_start, std::nullopt);
  EXPECT_EQ(live->streams[0].downloading_window, std::nullopt);
}

TEST_F(JobEventLines, TheHistoryKeepsASampleEveryTenSecondsAndThinsItselfAt720) {
  auto events = receiver();
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'268'800));
  events.set_clock([&] { return now; });
  events.emit("job.started", Json::parse(R"({"streams":["orders"]})"));
  auto progress = Json::parse(R"({"rows":1,"requests":1,"bytes":1,"throttles":0,"memory":{"job_bytes":1}})");
  auto samples = [&] { return state_->running().progress("job-1", true)->history.size(); };
  std::size_t most = 0;
  for (int i = 0; i < 725; ++i) {
    events.emit("progress", progress);
    most = std::max(most, samples());
    if (i == 720) {
      EXPECT_EQ(samples(), 361u) << "the 721st sample thins the list";
    }
    // A second event within ten seconds takes no sample.
    now += std::chrono::seconds(9);
    events.emit("progress", progress);
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(samples(), 365u);
  EXPECT_EQ(most, 720u);
  auto history = state_->running().progress("job-1", true)->history;
  EXPECT_EQ(history.front().at, "2026-01-01T12:00:00Z");
  EXPECT_EQ(history[1].at, "2026-01-01T12:00:20Z") << "every second sample stays";
}

TEST(SyncRetryWaits, DoubleFromTheFirstUpToTheLargest) {
  using namespace std::chrono_literals;
  using tarvo_engine::jobs::retry_wait;
  struct Case {
    std::uint32_t retry;
    std::chrono::milliseconds wait;
  } cases[] = {{1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 32s}, {9, 300s}, {40, 300s}};
  for (const auto& c : cases) EXPECT_EQ(retry_wait(c.retry, 2s, 300s), c.wait) << c.retry;
  EXPECT_EQ(retry_wait(64, std::chrono::milliseconds(INT64_MAX / 2), std::chrono::milliseconds(INT64_MAX)),
            std::chrono::milliseconds(INT64_MAX))
      << "a product that overflows saturates";
}

}  // namespace
