#include "engine/power/power.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform/iokit_power.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::power {
namespace {

// What the fake assertion saw; shared with the test after the controller
// has taken ownership of the assertion.
struct Calls {
  int holds = 0;
  int releases = 0;
  bool held = false;
  bool refuse = false;
};

class FakeAssertion final : public SleepAssertion {
 public:
  explicit FakeAssertion(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  bool hold() override {
    ++calls_->holds;
    if (calls_->refuse) return false;
    EXPECT_FALSE(calls_->held) << "a second assertion was taken";
    calls_->held = true;
    return true;
  }
  void release() override {
    ++calls_->releases;
    calls_->held = false;
  }

 private:
  std::shared_ptr<Calls> calls_;
};

struct Fixture {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::unique_ptr<SleepAssertion> assertion() { return std::make_unique<FakeAssertion>(calls); }
};

std::vector<std::string> power_messages(const slog::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.target == "tarvo_engine::power") out.push_back(r.message);
  }
  return out;
}

TEST(KeepAwakeMode, ReadsTheSettingAndFallsBackToWhileRunning) {
  struct Case {
    const char* text;
    KeepAwakeMode mode;
  } cases[] = {
      {"off", KeepAwakeMode::Off},
      {"always", KeepAwakeMode::Always},
      {"while_running", KeepAwakeMode::WhileRunning},
      {"", KeepAwakeMode::WhileRunning},
      {"Always", KeepAwakeMode::WhileRunning},
      {" off", KeepAwakeMode::WhileRunning},
      {"never", KeepAwakeMode::WhileRunning},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_keep_awake_mode(c.text), c.mode) << c.text;
  for (auto mode : {KeepAwakeMode::Off, KeepAwakeMode::WhileRunning, KeepAwakeMode::Always}) {
    EXPECT_EQ(parse_keep_awake_mode(setting_text(mode)), mode);
  }
  EXPECT_EQ(setting_text(KeepAwakeMode::WhileRunning), "while_running");
}

TEST(Power, AlwaysHoldsFromTheStartWhateverRunsAndOffReleases) {
  Fixture f;
  slog::Capture cap;
  Power power(f.assertion(), KeepAwakeMode::Always);
  EXPECT_TRUE(f.calls->held);
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, slog::Level::Info);
  EXPECT_EQ(records[0].target, "tarvo_engine::power");
  EXPECT_EQ(records[0].message, "keeping the Mac awake");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].name, "mode");
  EXPECT_EQ(records[0].fields[0].value.text, "always");

  power.set_running(3);
  power.set_running(0);
  power.set_posts_scheduled(true);
  EXPECT_TRUE(f.calls->held);
  EXPECT_EQ(f.calls->holds, 1);

  cap.clear();
  power.set_mode(KeepAwakeMode::Off);
  EXPECT_FALSE(f.calls->held);
  EXPECT_EQ(power_messages(cap), std::vector<std::string>{"no longer keeping the Mac awake"});
}

TEST(Power, WhileRunningFollowsJobsAndScheduledPosts) {
  Fixture f;
  slog::Capture cap;
  Power power(f.assertion(), KeepAwakeMode::WhileRunning);
  EXPECT_FALSE(f.calls->held);
  EXPECT_TRUE(power_messages(cap).empty());

  struct Step {
    const char* what;
    std::function<void()> act;
    bool held;
    std::vector<std::string> messages;
  } steps[] = {
      {"one job", [&] { power.set_running(1); }, true, {"keeping the Mac awake"}},
      {"the same count again", [&] { power.set_running(1); }, true, {}},
      {"two jobs", [&] { power.set_running(2); }, true, {}},
      {"no jobs", [&] { power.set_running(0); }, false, {"no longer keeping the Mac awake"}},
      {"no jobs again", [&] { power.set_running(0); }, false, {}},
      {"a scheduled post", [&] { power.set_posts_scheduled(true); }, true, {"keeping the Mac awake"}},
      {"a job besides", [&] { power.set_running(1); }, true, {}},
      {"the job ends", [&] { power.set_running(0); }, true, {}},
      {"no posts", [&] { power.set_posts_scheduled(false); }, false, {"no longer keeping the Mac awake"}},
      {"no posts again", [&] { power.set_posts_scheduled(false); }, false, {}},
  };
  for (auto& s : steps) {
    cap.clear();
    s.act();
    EXPECT_EQ(f.calls->held, s.held) << s.what;
    EXPECT_EQ(power_messages(cap), s.messages) << s.what;
  }
  EXPECT_EQ(f.calls->holds, 2);
  EXPECT_EQ(f.calls->releases, 2);
}

TEST(Power, HoldingForAJobNamesTheMode) {
  Fixture f;
  slog::Capture cap;
  Power power(f.assertion(), KeepAwakeMode::WhileRunning);
  power.set_running(1);
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].value.text, "while_running");
}

TEST(Power, OffHoldsNothingAndLogsNothing) {
  Fixture f;
  slog::Capture cap;
  Power power(f.assertion(), KeepAwakeMode::Off);
  power.set_running(5);
  power.set_posts_scheduled(true);
  EXPECT_EQ(f.calls->holds, 0);
  EXPECT_TRUE(power_messages(cap).empty());
}

TEST(Power, ARefusedAssertionWarnsAndIsTriedAgainOnTheNextChange) {
  Fixture f;
  f.calls->refuse = true;
  slog::Capture cap;
  Power power(f.assertion(), KeepAwakeMode::WhileRunning);
  power.set_running(1);
  EXPECT_FALSE(f.calls->held);
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, slog::Level::Warn);
  EXPECT_EQ(records[0].message, "macOS refused the keep-awake assertion");

  cap.clear();
  power.set_posts_scheduled(true);
  EXPECT_EQ(f.calls->holds, 2);
  EXPECT_EQ(power_messages(cap), std::vector<std::string>{"macOS refused the keep-awake assertion"});

  cap.clear();
  f.calls->refuse = false;
  power.set_running(1);
  EXPECT_TRUE(f.calls->held);
  EXPECT_EQ(power_messages(cap), std::vector<std::string>{"keeping the Mac awake"});
}

TEST(Power, SwitchingFromWhileRunningToAlwaysKeepsTheOneAssertion) {
  Fixture f;
  Power power(f.assertion(), KeepAwakeMode::WhileRunning);
  power.set_running(1);
  slog::Capture cap;
  power.set_mode(KeepAwakeMode::Always);
  power.set_running(0);
  EXPECT_TRUE(f.calls->held);
  EXPECT_EQ(f.calls->holds, 1);
  EXPECT_EQ(f.calls->releases, 0);
  EXPECT_TRUE(power_messages(cap).empty());
}

TEST(Power, ReleasingTheControllerReleasesAHeldAssertionSilently) {
  Fixture f;
  auto power = std::make_unique<Power>(f.assertion(), KeepAwakeMode::Always);
  slog::Capture cap;
  power.reset();
  EXPECT_FALSE(f.calls->held);
  EXPECT_EQ(f.calls->releases, 1);
  EXPECT_TRUE(power_messages(cap).empty());

  Fixture idle;
  Power(idle.assertion(), KeepAwakeMode::WhileRunning);
  EXPECT_EQ(idle.calls->releases, 0);
}

// The platform assertion, over the process's stand-in for the system.
class IoKit : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::refuse_assertions(false);
    ASSERT_TRUE(platform::held_assertions().empty());
  }
  void TearDown() override { platform::refuse_assertions(false); }
};

TEST_F(IoKit, HoldsOnePreventIdleSleepAssertionAndReleasesIt) {
  IoKitAssertion a;
  ASSERT_TRUE(a.hold());
  auto held = platform::held_assertions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].type, "PreventUserIdleSystemSleep");
  EXPECT_EQ(held[0].level, 255u);
  EXPECT_EQ(held[0].name, "qel is keeping this Mac awake to run imports and exports");
  a.release();
  EXPECT_TRUE(platform::held_assertions().empty());
  a.release();  // none held: nothing happens
  EXPECT_TRUE(platform::held_assertions().empty());
}

TEST_F(IoKit, ARefusalHoldsNothing) {
  platform::refuse_assertions(true);
  IoKitAssertion a;
  EXPECT_FALSE(a.hold());
  EXPECT_TRUE(platform::held_assertions().empty());
  platform::refuse_assertions(false);
  EXPECT_TRUE(a.hold());
  EXPECT_EQ(platform::held_assertions().size(), 1u);
}

TEST_F(IoKit, TheControllerNeverHoldsMoreThanOneAndGivesItBackAtTheEnd) {
  {
    Power power(std::make_unique<IoKitAssertion>(), KeepAwakeMode::WhileRunning);
    EXPECT_TRUE(platform::held_assertions().empty());
    power.set_running(1);
    power.set_posts_scheduled(true);
    power.set_mode(KeepAwakeMode::Always);
    power.set_running(4);
    EXPECT_EQ(platform::held_assertions().size(), 1u);
    power.set_mode(KeepAwakeMode::Off);
    EXPECT_TRUE(platform::held_assertions().empty());
    power.set_mode(KeepAwakeMode::Always);
    EXPECT_EQ(platform::held_assertions().size(), 1u);
  }
  EXPECT_TRUE(platform::held_assertions().empty());
}

}  // namespace
}  // namespace tarvo_engine::power
