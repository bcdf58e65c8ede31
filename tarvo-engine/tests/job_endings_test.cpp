// A job whose ending the control database refused when it ended (the disk
// was full) is not shown running for as long as the engine runs: the
// scheduler's next pass writes the ending it had, at the time it ended.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/jobs/start.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/scheduler/scheduler.hpp"
#include "sqlite/sqlite.hpp"
#include "support/built_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace control = tarvo_engine::control;

class JobEndings : public test::BuiltWorkspace {
 protected:
  void exec(const std::string& sql) {
    state_->control().with([&](sqlite::Connection& c) { ASSERT_TRUE(c.exec(sql)) << sql; });
  }
  control::JobRow job(const std::string& id) {
    auto row = control::job(state_->control(), id);
    EXPECT_TRUE(row && *row) << id;
    return row && *row ? **row : control::JobRow{};
  }
  std::string last_status(const std::string& source) {
    return Json::parse(call("GET", "/v1/sources/" + source).body)["lastJobStatus"];
  }
  // A full disk refuses every ending, while starting a job still works; the
  // source's second upload is synced, and `id` is its job once nothing runs
  // the job any more.
  void sync_whose_ending_is_refused(const std::string& source, std::string& id) {
    exec(
        "CREATE TRIGGER full_disk BEFORE UPDATE OF status ON jobs WHEN NEW.status NOT IN ('queued', 'pending', "
        "'running') BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    ASSERT_EQ(call("PUT", "/v1/sources/" + source + "/csv", test::kBuiltEventsCsvLater, "text/csv").status, 200u);
    auto sync = call("POST", "/v1/sources/" + source + "/sync");
    ASSERT_EQ(sync.status, 202u) << sync.body;
    id = Json::parse(sync.body)["jobId"];
    const auto until = std::chrono::steady_clock::now() + 2min;
    // The source is given back before the ending is written; the job's
    // stopper goes once its task has ended.
    while (std::chrono::steady_clock::now() < until &&
           (job(id).status != "running" || state_->running().is_running(source) || state_->running().stopper(id))) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(state_->running().is_running(source));
    ASSERT_FALSE(state_->running().stopper(id));
  }
};

TEST_F(JobEndings, AnEndingTheDatabaseRefusedIsWrittenByTheNextPass) {
  open({});
  const auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(source.empty());
  // The control database's time from here on, moved by the test.
  auto seconds =
      std::make_shared<std::atomic<std::int64_t>>(1'893'456'000);  // 2030-01-01T00:00:00Z, after every real job
  state_->control().set_clock(
      [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds)); });
  std::string id;
  ASSERT_NO_FATAL_FAILURE(sync_whose_ending_is_refused(source, id));
  // Nothing runs the job any more, and its row still says it runs.
  EXPECT_EQ(job(id).status, "running");
  EXPECT_EQ(last_status(source), "running");

  // A pass while the disk is still full leaves it kept.
  *seconds += 30;
  auto pass = tarvo_engine::scheduler::pieces(state_);
  ASSERT_TRUE(pass.endings);
  pass.endings();
  EXPECT_EQ(job(id).status, "running");

  // Room again: the next pass writes the ending as it was when it happened.
  exec("DROP TRIGGER full_disk");
  *seconds += 30;
  pass.endings();
  const auto row = job(id);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.finished_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ(row.rows_written, 21);
  EXPECT_EQ(row.error, std::nullopt);
  EXPECT_EQ(last_status(source), "completed");
  EXPECT_TRUE(state_->running().take_endings().empty()) << "nothing is kept once written";
}

// The engine's stop writes a kept ending too: left for a pass that never
// came, the next start failed the job as one the stop cut off.
TEST_F(JobEndings, AnEndingTheDatabaseRefusedIsWrittenWhenTheEngineStops) {
  open({});
  const auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(source.empty());
  std::string id;
  ASSERT_NO_FATAL_FAILURE(sync_whose_ending_is_refused(source, id));
  ASSERT_EQ(job(id).status, "running");

  exec("DROP TRIGGER full_disk");
  EXPECT_TRUE(tarvo_engine::jobs::stop_everything(*state_, 10s));
  const auto row = job(id);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.rows_written, 21);
  EXPECT_EQ(row.error, std::nullopt);
  EXPECT_TRUE(state_->running().take_endings().empty());
}

}  // namespace
