// Starting and cancelling syncs, the running-job registry, memory admission,
// the job-line texts, and the tasks that watch a job from outside.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/admission/admission.hpp"
#include "engine/control/jobs.hpp"
#include "engine/jobs/lines.hpp"
#include "engine/jobs/run.hpp"
#include "engine/jobs/start.hpp"
#include "engine/jobs/tasks.hpp"
#include "engine/power/power.hpp"
#include "engine/running/running_jobs.hpp"
#include "ingest/http/clock.hpp"
#include "manual_clock.hpp"
#include "rt/asio.hpp"
#include "rt/task.hpp"
#include "run_rules/workflow_rules.hpp"

namespace {

using namespace std::chrono_literals;
using tarvo_engine::admission::Admission;
using tarvo_engine::jobs::RunningJobs;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

using test::ManualClock;

// Waits (bounded) until the condition holds.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(RunningJobRegistry, OneClaimPerKeyAndTheKeepAwakeCountFollows) {
  tarvo_engine::power::Power power(std::make_unique<test::FakeAssertion>(),
                                   tarvo_engine::power::KeepAwakeMode::WhileRunning);
  RunningJobs running(power);
  EXPECT_TRUE(running.claim("src-1"));
  EXPECT_FALSE(running.claim("src-1")) << "a second claim of a claimed key fails";
  EXPECT_TRUE(running.is_running("src-1"));
  EXPECT_TRUE(power.holding());
  running.release("src-2");  // never claimed: nothing changes
  EXPECT_TRUE(running.is_running("src-1"));
  running.release("src-1");
  EXPECT_FALSE(running.is_running("src-1"));
  EXPECT_FALSE(power.holding()) << "nothing runs, so the Mac may sleep";
  EXPECT_TRUE(running.claim("src-1")) << "a released key can be claimed again";
}

TEST(RunningJobRegistry, SharedClaimsRunBesideEachOtherAndExcludeOwnClaims) {
  tarvo_engine::power::Power power(std::make_unique<test::FakeAssertion>(),
                                   tarvo_engine::power::KeepAwakeMode::WhileRunning);
  RunningJobs running(power);
  EXPECT_TRUE(running.share("src-1"));
  EXPECT_TRUE(running.share("src-1")) << "a second upload joins the first";
  EXPECT_FALSE(running.claim("src-1")) << "no sync or removal while uploads hold the key";
  running.unshare("src-1");
  EXPECT_TRUE(running.is_running("src-1")) << "one share still holds it";
  EXPECT_TRUE(power.holding());
  running.unshare("src-1");
  EXPECT_FALSE(running.is_running("src-1")) << "the last share frees it";
  EXPECT_FALSE(power.holding());
  running.unshare("src-1");  // no share left: nothing changes
  EXPECT_TRUE(running.claim("src-1"));
  EXPECT_FALSE(running.share("src-1")) << "no upload while a sync or a removal holds the key";
  running.release("src-1");
  EXPECT_TRUE(running.share("src-1"));
}

TEST(RunningJobRegistry, StoppersProgressAndWaitingMarks) {
  tarvo_engine::power::Power power(std::make_unique<test::FakeAssertion>(), tarvo_engine::power::KeepAwakeMode::Off);
  RunningJobs running(power);
  EXPECT_EQ(running.progress("job-1", true), std::nullopt);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  running.attach("job-1", rt::AbortHandle(), flag);
  ASSERT_TRUE(running.stopper("job-1"));
  EXPECT_EQ(running.stopper("job-1")->cancel, flag);

  running.update_progress("job-1", [](tarvo_engine::jobs::LiveProgress& p) {
    p.rows = 12;
    p.history.push_back({.at = "2026-03-01T09:30:00Z", .rows = 12});
  });
  EXPECT_EQ(running.progress("job-1", true)->history.size(), 1u);
  auto listed = running.progress("job-1", false);
  EXPECT_EQ(listed->rows, 12u);
  EXPECT_TRUE(listed->history.empty()) << "a list's copy leaves the samples out";
  EXPECT_EQ(running.progress("job-1", true)->history.size(), 1u) << "the stored entry keeps them";

  running.set_waiting("job-1", "warehouse");
  running.clear_waiting("job-1", "memory");
  EXPECT_EQ(running.progress("job-1", false)->waiting_for, "warehouse") << "another mark is left alone";
  running.clear_waiting("job-1", "warehouse");
  EXPECT_EQ(running.progress("job-1", false)->waiting_for, std::nullopt);

  running.detach("job-1");
  EXPECT_EQ(running.stopper("job-1"), std::nullopt);
  EXPECT_EQ(running.progress("job-1", true), std::nullopt);

  EXPECT_FALSE(running.take_again("dst-1"));
  running.again("dst-1");
  running.again("dst-1");
  EXPECT_TRUE(running.take_again("dst-1"));
  EXPECT_FALSE(running.take_again("dst-1")) << "two asks while a push runs give one more push";
}

TEST(MemoryAdmission, AJobFitsOrRunsAlone) {
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::uint64_t held;  // admitted before
    std::uint64_t asks;
    bool admitted;
  } cases[] = {
      {"fits", 4 * kGiB, 1 * kGiB, 2 * kGiB, true},
      {"exactly fills the budget", 4 * kGiB, 2 * kGiB, 2 * kGiB, true},
      {"does not fit", 4 * kGiB, 3 * kGiB, 2 * kGiB, false},
      {"more than the budget, alone", 1 * kGiB, 0, 2 * kGiB, true},
      {"more than the budget, with another", 4 * kGiB, 1, 5 * kGiB, false},
  };
  for (const auto& c : cases) {
    Admission gate(c.budget);
    std::optional<tarvo_engine::admission::Admitted> before;
    if (c.held > 0) before = gate.try_admit(c.held);
    std::optional<std::uint64_t> seen;
    auto grant = gate.try_admit(c.asks, [&](std::uint64_t admitted) { seen = admitted; });
    EXPECT_EQ(grant.has_value(), c.admitted) << c.name;
    EXPECT_EQ(seen.has_value(), !c.admitted) << c.name << ": a miss reports what it saw";
    if (seen) {
      EXPECT_EQ(*seen, c.held) << c.name;
    }
  }
}

TEST(MemoryAdmission, ADroppedGrantMakesRoom) {
  Admission gate(4 * kGiB);
  auto first = gate.try_admit(3 * kGiB);
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.try_admit(2 * kGiB));
  first.reset();
  EXPECT_EQ(gate.admitted(), 0u);
  auto second = gate.try_admit(2 * kGiB);
  ASSERT_TRUE(second);
  EXPECT_EQ(gate.admitted(), 2 * kGiB);
}

TEST(SyncReservation, FromTheLastPeakWithinTheFloorAndTheCap) {
  struct Case {
    std::optional<std::uint64_t> peak;
    std::uint64_t budget;
    std::uint64_t reserved;
  } cases[] = {
      {std::nullopt, 6 * kGiB, 268'435'456}, {std::nullopt, 128 * kMiB, 128 * kMiB},
      {10 * kMiB, 6 * kGiB, 67'108'864},     {100 * kMiB, 6 * kGiB, 150 * kMiB},
      {4 * kGiB, 6 * kGiB, 3'221'225'472},   {UINT64_MAX, 6 * kGiB, 3'221'225'472},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvo_engine::jobs::reservation(c.peak, c.budget), c.reserved) << c.peak.value_or(0);
  }
}

TEST(DatasetVersions, EachIsNewerThanTheOneBeforeAndThanAJobId) {
  namespace rules = tarvo_run_rules::workflow_rules;
  const auto at = std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
  // Later, the same instant, an earlier one (the clock set back), the epoch.
  const std::chrono::system_clock::time_point ends[] = {at, at, at - 1h, {}, at + 1ns};
  std::string before = "ffffffff-ffff-4fff-bfff-ffffffffffff";  // an older engine's version: a job id
  for (const auto& end : ends) {
    auto version = tarvo_engine::jobs::dataset_version(end);
    EXPECT_EQ(version.size(), 21u) << version;
    EXPECT_TRUE(rules::is_version_newer(version, before)) << version << " after " << before;
    EXPECT_FALSE(rules::is_version_newer(before, version)) << before << " after " << version;
    EXPECT_GT(version, before) << "the texts order as the numbers do";
    before = version;
  }
}

TEST(JobLineTexts, NumbersBytesAndWaits) {
  using namespace tarvo_engine::jobs;
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {thousands(1234567), "1,234,567"},
      {thousands(999), "999"},
      {thousands(0), "0"},
      {rows_text(1), "1 row"},
      {rows_text(0), "0 rows"},
      {rows_text(1000), "1,000 rows"},
      {rows_text(12500), "12,500 rows"},
      {bytes_text(1), "1 bytes"},
      {bytes_text(999), "999 bytes"},
      {bytes_text(1000), "1.00 KB"},
      {bytes_text(1500), "1.50 KB"},
      {bytes_text(12'345'678), "12.3 MB"},
      {bytes_text(123'456'789), "123 MB"},
      {bytes_text(640'000'000'000), "640 GB"},
      {bytes_text(1'500'000'000'000'000), "1500 TB"},
      {wait_text(0ms), "0 s"},
      {wait_text(59'900ms), "59 s"},
      {wait_text(60s), "1 min"},
      {wait_text(3599s), "59 min"},
      {wait_text(3600s), "1 h 0 min"},
      {wait_text(90061s), "25 h 1 min"},
      {until_time_text(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 5min + 59s), " until 09:05 UTC"},
      {waiting_line(2 * kGiB, 3 * kGiB, 0, 4 * kGiB),
       "Waiting for memory: this sync needs 2.15 GB, and other syncs hold 3.22 GB of the 4.29 GB the engine may use."},
      {waiting_line(256 * kMiB, 3 * kGiB, 512 * kMiB, 4 * kGiB),
       "Waiting for memory: this sync needs 268 MB; other syncs hold 2.68 GB and identity resolution holds 537 MB of "
       "the 4.29 GB the engine may use."},
      {waiting_line(256 * kMiB, 512 * kMiB, 512 * kMiB, 1 * kGiB),
       "Waiting for memory: this sync needs 268 MB, and identity resolution holds 537 MB of the 1.07 GB the engine "
       "may use."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// An engine over a fresh workspace with one source of an unknown connector.
class JobsStart : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('src-1', 'Shop', 'shop', "
        "'2026-03-01T09:00:00Z', '2026-03-01T09:00:00Z')");
  }

  void exec(const std::string& sql) {
    auto done = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().chain();
  }

  tarvo_engine::control::JobRow job(const std::string& id) {
    auto row = tarvo_engine::control::job(state_->control(), id);
    EXPECT_TRUE(row && *row) << id;
    return row && *row ? **row : tarvo_engine::control::JobRow{};
  }

  std::vector<tarvo_engine::control::JobEvent> lines(const std::string& id) {
    auto events = tarvo_engine::control::job_events(state_->control(), id);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<tarvo_engine::control::JobEvent>{};
  }
};

TEST_F(JobsStart, RefusalsAreSentencesWithTheirStatus) {
  using tarvo_engine::jobs::start_sync;
  struct Case {
    const char* source;
    int status;
    const char* message;
  } cases[] = {
      {"nope", 404, "No source with this id."},
      {"src-1", 500, "The engine failed: unknown connector shop"},
  };
  for (const auto& c : cases) {
    auto started = start_sync(*state_, c.source, "manual", std::nullopt);
    ASSERT_FALSE(started) << c.source;
    EXPECT_EQ(started.error().status(), c.status) << c.source;
    EXPECT_EQ(started.error().message(), c.message) << c.source;
  }
  auto all = tarvo_engine::control::jobs(state_->control(), std::nullopt, 10);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty()) << "a refused start leaves no job behind";
  EXPECT_FALSE(state_->running().is_running("src-1"));
}

TEST_F(JobsStart, CancelRefusalsAndJobsWithoutATask) {
  namespace control = tarvo_engine::control;
  ASSERT_TRUE(control::create_job(state_->control(), "done", "src-1", "source_sync", "manual"));
  ASSERT_TRUE(control::finish_job(state_->control(), "done", "completed", Json::object(), std::nullopt));
  ASSERT_TRUE(control::create_job(state_->control(), "left", "src-1", "source_sync", "manual"));
  ASSERT_TRUE(control::create_job(state_->control(), "pending", "src-1", "source_sync", "manual"));
  exec("UPDATE jobs SET status = 'pending' WHERE id = 'pending'");

  struct Case {
    const char* job;
    std::optional<int> status;
    const char* message;
    const char* row_status;
  } cases[] = {
      {"nope", 404, "No job with this id.", nullptr},
      {"done", 409, "Only queued or running jobs can be canceled.", "completed"},
      {"left", std::nullopt, "", "canceled"},
      {"pending", std::nullopt, "", "canceled"},
  };
  for (const auto& c : cases) {
    auto r = tarvo_engine::jobs::cancel(*state_, c.job);
    EXPECT_EQ(r.has_value(), !c.status) << c.job;
    if (!r) {
      EXPECT_EQ(r.error().status(), *c.status) << c.job;
      EXPECT_EQ(r.error().message(), c.message) << c.job;
    }
    if (c.row_status) {
      EXPECT_EQ(job(c.job).status, c.row_status) << c.job;
    }
  }
  EXPECT_EQ(job("left").error, "Canceled by user.") << "no task of this process would ever close it";
}

TEST_F(JobsStart, AJobClosedBeforeItsRunnerStartsItStaysClosed) {
  namespace control = tarvo_engine::control;
  ASSERT_TRUE(control::create_job(state_->control(), "job-1", "src-1", "source_sync", "manual"));
  // A cancel that came before the job's stopper was attached closes the row.
  ASSERT_TRUE(tarvo_engine::jobs::cancel(*state_, "job-1"));
  auto started = control::start_job(state_->control(), "job-1");
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  EXPECT_EQ(job("job-1").status, "canceled");
  EXPECT_EQ(job("job-1").started_at, std::nullopt);
}

boost::asio::awaitable<tarvo_engine::jobs::RunValue> crashes() {
  co_await rt::sleep_for(1ms);
  throw std::runtime_error("the runner broke");
}

boost::asio::awaitable<tarvo_engine::jobs::RunValue> sleeps() {
  co_await rt::sleep_for(1h);
  co_return std::nullopt;
}

TEST_F(JobsStart, TheSupervisorRecordsACrashOrAnAbortAndFreesTheSource) {
  namespace control = tarvo_engine::control;
  struct Case {
    const char* job;
    bool abort;
    const char* status;
    const char* error;
    const char* level;
  } cases[] = {
      {"crash", false, "failed", "The engine failed: the runner broke", "warn"},
      {"abort", true, "canceled", "Canceled by user.", "info"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(control::create_job(state_->control(), c.job, "src-1", "source_sync", "manual"));
    ASSERT_TRUE(control::start_job(state_->control(), c.job));
    ASSERT_TRUE(state_->running().claim("src-1"));
    auto task = rt::spawn_abortable(*runtime_, c.abort ? sleeps() : crashes());
    state_->running().attach(c.job, task.abort_handle(), nullptr);
    if (c.abort) task.abort_handle().abort();
    auto stats = [] { return Json{{"orders", 3}}; };
    rt::co_spawn_detached(*runtime_, tarvo_engine::jobs::supervise(c.job, "src-1", state_, stats, std::move(task)));
    // The source is given back before the ending is written, the stopper
    // after it.
    ASSERT_TRUE(eventually([&] { return !state_->running().is_running("src-1") && !state_->running().stopper(c.job); }))
        << c.job;
    auto row = job(c.job);
    EXPECT_EQ(row.status, c.status) << c.job;
    EXPECT_EQ(row.error, c.error) << c.job;
    EXPECT_EQ(row.rows_written, 3) << c.job << ": the rows written before it stopped count";
    auto written = lines(c.job);
    ASSERT_EQ(written.size(), 1u) << c.job;
    EXPECT_EQ(written[0].level, c.level) << c.job;
    EXPECT_EQ(written[0].message, c.error) << c.job;
    EXPECT_EQ(state_->running().stopper(c.job), std::nullopt) << c.job;
  }
}

TEST_F(JobsStart, TheWatchdogAbortsAfterTheGraceOnTheJobsClock) {
  auto clock = std::make_shared<ManualClock>();
  tarvo_engine::api::StartOptions options;
  release_state();
  auto ws = open_workspace();
  ASSERT_TRUE(ws);
  options.assertion = std::make_unique<test::FakeAssertion>();
  options.keychain = std::make_shared<test::MemoryKeychain>();
  options.job_clock = clock;
  state_ = tarvo_engine::api::EngineState::create(std::move(*ws), std::move(options), false, *runtime_);

  auto task = rt::spawn_abortable(*runtime_, sleeps());
  auto stop = task.abort_handle();
  rt::co_spawn_detached(*runtime_, tarvo_engine::jobs::cancel_watchdog(clock, stop));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; })) << "the watchdog waits out its grace";
  EXPECT_FALSE(stop.finished()) << "the grace has not passed on the jobs' clock";
  clock->advance(30s);
  EXPECT_TRUE(eventually([&] { return stop.finished(); }));
}

// A running sync reads canceled as soon as the cancel is asked, before its
// runner sees the flag, and keeps the rows its committed windows wrote; the
// runner's own ending later leaves the row as the cancel closed it.
TEST_F(JobsStart, ACancelClosesARunningJobAtOnceWithItsRowsSoFar) {
  namespace control = tarvo_engine::control;
  struct Case {
    const char* job;
    const char* status;  // the row when the cancel is asked
    std::optional<Json> stats;
    std::int64_t rows;
  } cases[] = {
      {"running", "running", Json{{"orders", 3}}, 3},
      {"queued", "queued", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(control::create_job(state_->control(), c.job, "src-1", "source_sync", "manual"));
    if (std::string_view(c.status) == "running") {
      ASSERT_TRUE(control::start_job(state_->control(), c.job));
    }
    if (c.stats) {
      ASSERT_TRUE(control::set_running_stats(state_->control(), c.job, *c.stats));
    }
    auto task = rt::spawn_abortable(*runtime_, sleeps());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    state_->running().attach(c.job, task.abort_handle(), flag);

    ASSERT_TRUE(tarvo_engine::jobs::cancel(*state_, c.job)) << c.job;
    EXPECT_TRUE(flag->load()) << c.job << ": the runner is asked to stop";
    auto row = job(c.job);
    EXPECT_EQ(row.status, "canceled") << c.job;
    EXPECT_EQ(row.error, "Canceled by user.") << c.job;
    EXPECT_EQ(row.rows_written.value_or(0), c.rows) << c.job;

    // The runner, finding its streams done, would have closed it completed.
    ASSERT_TRUE(control::finish_job(state_->control(), c.job, "completed", Json{{"orders", 5}}, std::nullopt));
    EXPECT_EQ(job(c.job).status, "canceled") << c.job;
    task.abort_handle().abort();
    state_->running().detach(c.job);
  }
}

// Another job with a cancel flag (a push to a destination file, a draft run)
// is only asked to stop: its own ending closes the row with what it did.
TEST_F(JobsStart, ACancelLeavesAFlaggedJobOfAnotherKindToCloseItsOwnRow) {
  namespace control = tarvo_engine::control;
  for (const char* kind : {"export", "draft_run"}) {
    const std::string id = std::string("job-") + kind;
    ASSERT_TRUE(control::create_job(state_->control(), id, "src-1", kind, "manual"));
    ASSERT_TRUE(control::start_job(state_->control(), id));
    auto task = rt::spawn_abortable(*runtime_, sleeps());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    state_->running().attach(id, task.abort_handle(), flag);

    ASSERT_TRUE(tarvo_engine::jobs::cancel(*state_, id)) << kind;
    EXPECT_TRUE(flag->load()) << kind;
    EXPECT_EQ(job(id).status, "running") << kind;

    ASSERT_TRUE(control::finish_job(state_->control(), id, "canceled", Json{{"Orders", 4}}, "Canceled by user."));
    auto row = job(id);
    EXPECT_EQ(row.status, "canceled") << kind;
    EXPECT_EQ(row.rows_written.value_or(0), 4) << kind << ": what it sent before it stopped";
    task.abort_handle().abort();
    state_->running().detach(id);
  }
}

}  // namespace
