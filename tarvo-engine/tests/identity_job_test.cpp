// The identity job over a real engine state: coalesced requests, the run
// lock after a failure, the memory gauge, and a run that fails without
// touching the fingerprints.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/admission/admission.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/models.hpp"
#include "engine/control/settings.hpp"
#include "engine/identity/job.hpp"
#include "engine/identity/runner.hpp"
#include "engine/identity_run/identity.hpp"
#include "engine/identity_status/status.hpp"
#include "engine/workspace/workspace.hpp"
#include "support/process.hpp"

namespace {

namespace identity = tarvo_engine::identity;
namespace control = tarvo_engine::control;
using RunResult = std::expected<std::optional<identity::IdentityRunSummary>, errs::Error>;

// A run the test holds until it lets go: it counts its calls and waits on
// the gate while the gate is closed.
struct HeldRun {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> calls{0};

  std::function<RunResult(tarvo_engine::api::EngineState&)> fn() {
    return [this](tarvo_engine::api::EngineState&) -> RunResult {
      ++calls;
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return open; });
      return std::nullopt;
    };
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class IdentityJob : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }
  identity::Runner& runner() { return state_->identity(); }
  // The request is read before the status: a run takes its request once
  // it holds the run lock, so one that started between the two reads would
  // pass for none.
  bool idle() {
    const bool asked = runner().requested();
    return !asked && !runner().is_running();
  }
};

TEST_F(IdentityJob, TenRequestsDuringARunGiveOneMoreRun) {
  HeldRun held;
  identity::request_with(*state_, held.fn());
  ASSERT_TRUE(test::eventually([&] { return held.calls.load() == 1; }));
  EXPECT_TRUE(runner().is_running());
  EXPECT_EQ(runner().memory(), identity::kRunMemory) << "the gauge the sync waiting line reads";
  for (int i = 0; i < 10; ++i) identity::request_with(*state_, held.fn());
  held.let_go();
  ASSERT_TRUE(test::eventually([&] { return held.calls.load() == 2 && idle(); }));
  // Every job of the ten has ended by now or finds nothing asked for.
  ASSERT_TRUE(test::eventually([&] { return state_->admission().admitted() == 0; }));
  EXPECT_EQ(held.calls.load(), 2);
  EXPECT_EQ(runner().memory(), 0u);
}

// A request is kept until a run ends with none left, so that a run the
// engine did not live to end is asked for at the next start. A kill during a
// run lost it: identity answered its old customers, with no run to come.
TEST_F(IdentityJob, ARequestOutlivesTheProcessUntilARunEnds) {
  auto asked = [&] { return control::setting(state_->control(), identity::kAskedSetting).value_or(std::nullopt); };
  HeldRun held;
  identity::request_with(*state_, held.fn());
  ASSERT_TRUE(test::eventually([&] { return held.calls.load() == 1; }));
  EXPECT_EQ(asked(), "1") << "kept while the run is under way";
  held.let_go();
  ASSERT_TRUE(test::eventually([&] { return idle() && !asked(); }));
  EXPECT_FALSE(identity::resume_asked(*state_)) << "nothing is left to resume";

  // The process ends during a run: the next start asks again.
  ASSERT_TRUE(control::set_setting(state_->control(), identity::kAskedSetting, "1"));
  start();
  const auto before = runner().asks();
  EXPECT_TRUE(identity::resume_asked(*state_));
  EXPECT_EQ(runner().asks(), before + 1);
  ASSERT_TRUE(test::eventually([&] { return idle() && !asked(); }));
}

TEST_F(IdentityJob, AFailureThatThrowsFreesTheLockAndTheNextRequestRuns) {
  std::atomic<int> thrown{0};
  identity::request_with(*state_, [&](tarvo_engine::api::EngineState&) -> RunResult {
    ++thrown;
    throw std::runtime_error("the resolver's graph broke");
  });
  ASSERT_TRUE(test::eventually([&] { return thrown.load() == 1 && idle() && state_->admission().admitted() == 0; }));
  EXPECT_FALSE(runner().is_running());
  EXPECT_EQ(runner().memory(), 0u);

  std::atomic<int> ran{0};
  identity::request_with(*state_, [&](tarvo_engine::api::EngineState&) -> RunResult {
    ++ran;
    return std::nullopt;
  });
  ASSERT_TRUE(test::eventually([&] { return ran.load() == 1 && idle(); }));
}

TEST_F(IdentityJob, ARequestAfterTheLastSwapIsAnsweredBeforeTheLoopEnds) {
  // The run itself asks again, as a request arriving at its very end would:
  // the loop sees the flag once more after it lets the lock go.
  std::atomic<int> ran{0};
  runner().ask();
  runner().drain([&] {
    if (++ran == 1) runner().ask();
  });
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(runner().requested());
  EXPECT_FALSE(runner().is_running());
}

// A status read while a loop starts does not turn the loop away: every run
// asked for is run by the drain that follows it, however often the status
// is read beside it.
TEST_F(IdentityJob, StatusReadsBesideALoopLoseNoRun) {
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        (void)runner().is_running();
        reads.fetch_add(1);
      }
    });
  }
  // The asks begin once the readers read, so that on a loaded machine the
  // loop cannot run to its end before any reader was scheduled.
  while (reads.load() == 0) std::this_thread::yield();
  int lost = 0;
  int ran = 0;
  for (int i = 0; i < 20000; ++i) {
    runner().ask();
    runner().drain([&] { ++ran; });
    if (runner().requested()) {
      ++lost;
      (void)runner().take_request();
    }
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(lost, 0) << "of 20000 asks, " << ran << " ran";
  EXPECT_EQ(ran, 20000);
}

TEST_F(IdentityJob, AJobWaitsForMemoryAndHoldsNothingWhileItWaits) {
  // Another job holds the whole budget: the identity job cannot be admitted
  // and asks again every 250 ms until the memory is given back.
  auto other = state_->admission().try_admit(state_->admission().budget());
  ASSERT_TRUE(other);
  std::atomic<int> ran{0};
  identity::request_with(*state_, [&](tarvo_engine::api::EngineState&) -> RunResult {
    ++ran;
    return std::nullopt;
  });
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(runner().memory(), 0u);
  EXPECT_TRUE(runner().requested());
  other.reset();
  ASSERT_TRUE(test::eventually([&] { return ran.load() == 1 && idle(); }));
}

// Memory a stop gives back (the syncs it cancels) does not begin a run the
// exit would then wait for: a job still waiting ends without its run, and
// the request stays for the next start.
TEST_F(IdentityJob, AJobWaitingForMemoryAsTheEngineStopsEndsWithoutItsRun) {
  auto other = state_->admission().try_admit(state_->admission().budget());
  ASSERT_TRUE(other);
  std::atomic<bool> stopping{false};
  std::atomic<int> asked_after_stop{0};
  std::atomic<int> ran{0};
  runner().ask();
  identity::start_job(
      *runtime_, state_->admission(), runner(), [&] { ++ran; }, std::chrono::milliseconds(5),
      [&] {
        if (!stopping) return false;
        ++asked_after_stop;
        return true;
      });
  stopping = true;
  other.reset();
  ASSERT_TRUE(test::eventually([&] { return asked_after_stop.load() > 0; }));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(runner().requested());
  EXPECT_FALSE(runner().is_running());
  EXPECT_EQ(state_->admission().admitted(), 0u);
}

TEST_F(IdentityJob, OffMeansOnlyTheExactTextFalse) {
  struct Case {
    std::optional<std::string> stored;
    bool on;
  } cases[] = {{std::nullopt, true}, {"false", false}, {"False", true}, {"0", true}, {"", true}, {"true", true}};
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(control::set_setting(state_->control(), "identity_enabled", *c.stored));
    } else {
      ASSERT_TRUE(control::clear_setting(state_->control(), "identity_enabled"));
    }
    auto on = identity::enabled(*state_);
    ASSERT_TRUE(on) << on.error().chain();
    EXPECT_EQ(*on, c.on) << c.stored.value_or("<unset>");
  }
}

TEST_F(IdentityJob, ARunWhileOffOnlyForgetsTheFingerprints) {
  ASSERT_TRUE(control::set_setting(state_->control(), "identity_enabled", "false"));
  ASSERT_TRUE(control::set_setting(state_->control(), "identity_config_fp", "kept|sql"));
  runner().remember("inputs");
  auto ran = identity::run(*state_);
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_FALSE(*ran);
  EXPECT_EQ(stored("identity_config_fp"), "");
  EXPECT_EQ(runner().remembered(), std::nullopt);
}

TEST_F(IdentityJob, AFailingRunLeavesTheFingerprints) {
  // The Customer source records model is stored but its table is not in the
  // warehouse: the records cannot be read.
  control::Model base;
  base.id = "m-records";
  base.name = "Customer source records";
  base.slug = "customer_source_records";
  base.sql = "SELECT 1";
  base.materialization = "view";
  base.status = "valid";
  base.created_at = base.updated_at = "2026-01-01T00:00:00Z";
  base.tarvo_model = "customer_source_records";
  ASSERT_TRUE(control::insert_model(state_->control(), base));
  ASSERT_TRUE(control::set_setting(state_->control(), "identity_config_fp", "kept|sql"));
  runner().remember("inputs");
  runner().ask_full();
  auto ran = identity::run(*state_);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().chain().find("customer_source_records"), std::string::npos) << ran.error().chain();
  EXPECT_EQ(stored("identity_config_fp"), "kept|sql");
  EXPECT_EQ(runner().remembered(), "inputs");
  EXPECT_FALSE(runner().full_requested()) << "the swapped flag stays swapped";
}

TEST_F(IdentityJob, NothingToResolveClearsTheOutputsAndTheStatusSaysSo) {
  auto ran = identity::run(*state_);
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_FALSE(*ran);
  auto s = identity::status(*state_);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_TRUE(s->enabled);
  EXPECT_FALSE(s->has_sources);
  EXPECT_FALSE(s->running);
  EXPECT_EQ(s->last_run, std::nullopt);
  EXPECT_EQ(s->stats, std::nullopt);
  ASSERT_EQ(s->id_systems.size(), 2u);
  EXPECT_EQ(s->id_systems.at("email"), (std::pair<std::string, std::string>{"shared", "email"}));
  EXPECT_EQ(s->id_systems.at("phone"), (std::pair<std::string, std::string>{"shared", "e164_phone"}));
}

// The status reads the published tables in one snapshot: a run clearing
// them one by one, or swapping new ones in, meanwhile is no error of the
// status. It answered 500 "Table with name … does not exist!" now and then.
TEST_F(IdentityJob, TheStatusReadsWhileRunsPublishAndClearTheTables) {
  // As a run publishes: the next tables made aside, then swapped in at once.
  const std::string publish =
      "CREATE SCHEMA IF NOT EXISTS identity; CREATE TABLE IF NOT EXISTS identity.customer_identifiers (x INTEGER); "
      "CREATE TABLE identity.next_customer_profiles (identifier_count BIGINT, source_count BIGINT, primary_email "
      "VARCHAR, emails VARCHAR[], primary_phone VARCHAR, phones VARCHAR[], customer_ids STRUCT(source VARCHAR, id "
      "VARCHAR)[]); CREATE TABLE identity.next_customer_identity_evidence (x INTEGER); BEGIN; DROP TABLE IF EXISTS "
      "identity.customer_profiles; ALTER TABLE identity.next_customer_profiles RENAME TO customer_profiles; DROP "
      "TABLE IF EXISTS identity.customer_identity_evidence; ALTER TABLE identity.next_customer_identity_evidence "
      "RENAME TO customer_identity_evidence; COMMIT;";
  // As a run that finds nothing to resolve clears them.
  const std::string clear =
      "DELETE FROM identity.customer_identifiers; DROP TABLE IF EXISTS identity.customer_identity_evidence; DROP "
      "TABLE IF EXISTS identity.customer_profiles; DROP TABLE IF EXISTS identity.customer_list;";
  std::atomic<bool> done{false};
  std::string churn_error;
  std::thread churn([&] {
    for (int i = 0; i < 300 && churn_error.empty(); ++i) {
      auto writer = state_->workspace().warehouse();
      if (auto made = writer->query(publish); !made) churn_error = made.error().chain();
      if (auto cleared = writer->query(clear); !cleared) churn_error = cleared.error().chain();
    }
    done = true;
  });
  int reads = 0;
  std::vector<std::string> failures;
  while (!done) {
    auto s = identity::status(*state_);
    ++reads;
    if (!s) failures.push_back(s.error().chain());
  }
  churn.join();
  EXPECT_EQ(churn_error, "");
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << reads << " reads failed, the first: " << failures[0];
}

// The moment between two statements of a clear, caught for good: the
// evidence is gone while the profiles stand, and the status counts it as
// empty. Once in a thousand reads the test above met it and the status
// answered "Table with name customer_identity_evidence does not exist!".
TEST_F(IdentityJob, AClearHalfDoneReadsItsGoneTablesAsEmpty) {
  auto writer = state_->workspace().warehouse();
  ASSERT_TRUE(writer->query(
      "CREATE SCHEMA IF NOT EXISTS identity; CREATE TABLE identity.customer_profiles (identifier_count BIGINT, "
      "source_count BIGINT, primary_email VARCHAR, emails VARCHAR[], primary_phone VARCHAR, phones VARCHAR[], "
      "customer_ids STRUCT(source VARCHAR, id VARCHAR)[]); INSERT INTO identity.customer_profiles VALUES (2, 2, "
      "'a@x.test', ['a@x.test'], NULL, [], [])"));
  auto s = identity::status(*state_);
  ASSERT_TRUE(s) << s.error().chain();
  ASSERT_TRUE(s->stats);
  EXPECT_EQ(s->stats->total_profiles, 1);
  EXPECT_EQ(s->stats->total_identifiers, 0);
  EXPECT_EQ(s->stats->total_records, 0);
  EXPECT_EQ(s->stats->cross_source_profiles, 1);
}

TEST(IdentityMatchRate, IsAPercentageWithOneDecimal) {
  EXPECT_EQ(identity::match_rate(0, 0), 0);
  EXPECT_EQ(identity::match_rate(3, 8), 37.5);
  EXPECT_EQ(identity::match_rate(1, 2), 50.0);
  EXPECT_EQ(identity::match_rate(1, 3), 33.3);
  EXPECT_EQ(identity::match_rate(2, 3), 66.7);
}

}  // namespace
