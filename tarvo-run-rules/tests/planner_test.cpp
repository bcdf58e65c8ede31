#include "run_rules/planner.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tarvo_run_rules::decide;
using tarvo_run_rules::DecideOptions;
using tarvo_run_rules::Decision;
using tarvo_run_rules::LastRun;
using tarvo_run_rules::Link;
using tarvo_run_rules::Outcome;
using tarvo_run_rules::RunState;
using tarvo_run_rules::Thing;
using tarvo_run_rules::ThingKind;
using tarvo_run_rules::ThingTrigger;
using tarvo_run_rules::Time;

const Time kNow = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 2}} + 9h;
const DecideOptions kScheduler{.min_interval = std::nullopt, .grace = 300s, .backoff_after = 3};

// "run schedule", "wait upstream_starting a", "wait backing_off +1800s", "idle".
std::string text(const Decision& d) {
  std::string out;
  if (d.outcome == Outcome::Idle) return "idle";
  out = d.is_run() ? std::string("run ") + name(*d.trigger) : std::string("wait ") + name(*d.reason);
  if (d.about) out += " " + *d.about;
  if (d.until)
    out += " +" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*d.until - kNow).count()) + "s";
  return out;
}

Thing schedule_thing(std::string id) {
  return Thing{.id = std::move(id), .changed_at = kNow - 48h, .trigger = ThingTrigger::Schedule};
}

}  // namespace

TEST(Planner, DecidesEachThingByTheFirstRuleThatApplies) {
  auto running = [](std::chrono::seconds ago) {
    return LastRun{.state = RunState::Running, .started_at = kNow - ago, .at = kNow - ago};
  };
  auto failed = [](std::chrono::seconds ago) { return LastRun{.state = RunState::Failed, .at = kNow - ago}; };
  struct Case {
    const char* what;
    Thing thing;
    DecideOptions options;
    const char* decision;
  } cases[] = {
      {"due now",
       [] {
         auto t = schedule_thing("s");
         t.due_at = kNow;
         return t;
       }(),
       kScheduler, "run schedule"},
      {"due a second later",
       [] {
         auto t = schedule_thing("s");
         t.due_at = kNow + 1s;
         return t;
       }(),
       kScheduler, "idle"},
      {"never due", schedule_thing("s"), kScheduler, "idle"},
      {"disabled though due",
       [] {
         auto t = schedule_thing("s");
         t.due_at = kNow;
         t.enabled = false;
         return t;
       }(),
       kScheduler, "wait disabled"},
      {"own run 299 s old",
       [&] {
         auto t = schedule_thing("s");
         t.due_at = kNow;
         t.last_run = running(299s);
         return t;
       }(),
       kScheduler, "wait running"},
      {"own run 300 s old is stale",
       [&] {
         auto t = schedule_thing("s");
         t.due_at = kNow;
         t.last_run = running(300s);
         return t;
       }(),
       kScheduler, "run schedule"},
      {"requested",
       [] {
         auto t = schedule_thing("s");
         t.run_requested = true;
         return t;
       }(),
       kScheduler, "run requested"},
      {"manual thing changed after its success",
       Thing{.id = "m", .changed_at = kNow - 1h, .last_success_at = kNow - 2h}, kScheduler, "wait awaiting_manual_run"},
      {"manual thing without a change", Thing{.id = "m", .changed_at = kNow - 3h, .last_success_at = kNow - 2h},
       kScheduler, "idle"},
      {"three failures hold back",
       [&] {
         auto t = schedule_thing("s");
         t.due_at = kNow;
         t.failures = 3;
         t.last_run = failed(1799s);
         return t;
       }(),
       kScheduler, "wait backing_off +1s"},
      {"three failures, the delay passed",
       [&] {
         auto t = schedule_thing("s");
         t.failures = 3;
         t.last_run = failed(1800s);
         return t;
       }(),
       kScheduler, "run retry"},
      {"two failures do not back off",
       [&] {
         auto t = schedule_thing("s");
         t.due_at = kNow;
         t.failures = 2;
         t.last_run = failed(10s);
         return t;
       }(),
       kScheduler, "run schedule"},
      {"a change after the failure ends the backoff",
       [&] {
         auto t = schedule_thing("s");
         t.failures = 5;
         t.last_run = failed(10s);
         t.changed_at = kNow - 5s;
         return t;
       }(),
       kScheduler, "idle"},
      {"strict backs off from the first failure",
       [&] {
         auto t = schedule_thing("s");
         t.kind = ThingKind::Strict;
         t.last_run = failed(100s);
         return t;
       }(),
       kScheduler, "wait backing_off +200s"},
      {"many failures wait four hours",
       [&] {
         auto t = schedule_thing("s");
         t.failures = 9;
         t.last_run = failed(0s);
         return t;
       }(),
       kScheduler, "wait backing_off +14400s"},
      {"rerun on change",
       [] {
         auto t = schedule_thing("r");
         t.kind = ThingKind::RerunOnChange;
         t.changed_at = kNow - 1s;
         t.last_success_at = kNow - 1h;
         return t;
       }(),
       kScheduler, "run changed"},
      {"signal after the last run",
       Thing{.id = "g",
             .last_run = LastRun{.state = RunState::Finished, .at = kNow - 1h},
             .changed_at = kNow - 3h,
             .last_success_at = kNow - 1h,
             .signal_at = kNow - 10s,
             .trigger = ThingTrigger::Signal},
       kScheduler, "run signal"},
      {"signal too soon",
       Thing{.id = "g",
             .last_run = LastRun{.state = RunState::Finished, .at = kNow - 1h},
             .changed_at = kNow - 3h,
             .last_success_at = kNow - 1h,
             .signal_at = kNow - 10s,
             .trigger = ThingTrigger::Signal},
       DecideOptions{.min_interval = 7200s}, "wait too_soon +3600s"},
      {"old signal",
       Thing{.id = "g",
             .changed_at = kNow - 3h,
             .last_success_at = kNow - 1h,
             .signal_at = kNow - 2h,
             .trigger = ThingTrigger::Signal},
       kScheduler, "idle"},
  };
  for (const auto& c : cases) {
    auto d = decide({c.thing}, kNow, c.options);
    ASSERT_TRUE(d) << c.what;
    ASSERT_EQ(d->size(), 1u) << c.what;
    EXPECT_EQ(text(d->front()), c.decision) << c.what;
    EXPECT_EQ(d->front().thing_id, c.thing.id) << c.what;
  }
}

TEST(Planner, MarksStaleRunsAndNewInput) {
  auto t = schedule_thing("s");
  t.last_run = LastRun{.state = RunState::Running, .started_at = kNow - 300s, .at = kNow - 300s};
  t.last_success_at = kNow - 1h;
  auto d = decide({t}, kNow, kScheduler);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->front().stale_run);
  EXPECT_FALSE(d->front().has_new_input);  // changed two days ago, succeeded an hour ago

  t.last_run->started_at = kNow - 299s;
  t.last_success_at.reset();
  d = decide({t}, kNow, kScheduler);
  EXPECT_FALSE(d->front().stale_run);
  EXPECT_TRUE(d->front().has_new_input);  // never succeeded
}

TEST(Planner, OrdersUpstreamsFirstAndFollowsThem) {
  Thing a{.id = "a", .changed_at = kNow - 2h, .due_at = kNow, .trigger = ThingTrigger::Schedule};
  Thing b{.id = "b", .links = {Link{.target = "a"}}, .changed_at = kNow - 2h, .trigger = ThingTrigger::Upstream};
  auto d = decide({b, a}, kNow, kScheduler);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(d->at(0).thing_id, "a");
  EXPECT_EQ(text(d->at(0)), "run schedule");
  EXPECT_EQ(text(d->at(1)), "wait upstream_starting a");

  struct Case {
    const char* what;
    Thing upstream;
    Thing reader;
    const char* decision;
  } cases[] = {
      {"upstream succeeded after the reader", Thing{.id = "a", .changed_at = kNow - 3h, .last_success_at = kNow - 1h},
       Thing{.id = "b",
             .links = {Link{.target = "a"}},
             .changed_at = kNow - 3h,
             .last_success_at = kNow - 2h,
             .trigger = ThingTrigger::Upstream},
       "run upstream_success a"},
      {"upstream never succeeded", Thing{.id = "a", .changed_at = kNow - 3h},
       Thing{.id = "b", .links = {Link{.target = "a"}}, .changed_at = kNow - 3h, .trigger = ThingTrigger::Upstream},
       "wait upstream_not_ready a"},
      {"an optional upstream may be missing", Thing{.id = "z", .changed_at = kNow - 3h},
       Thing{.id = "b",
             .links = {Link{.target = "a", .optional = true}},
             .changed_at = kNow - 3h,
             .trigger = ThingTrigger::Upstream},
       "run own_change"},
      {"upstream running",
       Thing{.id = "a",
             .last_run = LastRun{.state = RunState::Running, .started_at = kNow - 10s, .at = kNow - 10s},
             .changed_at = kNow - 3h,
             .last_success_at = kNow - 1h},
       Thing{.id = "b", .links = {Link{.target = "a"}}, .changed_at = kNow - 3h, .trigger = ThingTrigger::Upstream},
       "wait upstream_running a"},
      {"a fresh link wants a newer success", Thing{.id = "a", .changed_at = kNow - 3h, .last_success_at = kNow - 2h},
       Thing{.id = "b",
             .links = {Link{.target = "a", .fresh = true}},
             .changed_at = kNow - 30min,
             .last_success_at = kNow - 1h,
             .trigger = ThingTrigger::Upstream},
       "wait upstream_not_ready a"},
      {"nothing new upstream", Thing{.id = "a", .changed_at = kNow - 3h, .last_success_at = kNow - 2h},
       Thing{.id = "b",
             .links = {Link{.target = "a"}},
             .changed_at = kNow - 3h,
             .last_success_at = kNow - 1h,
             .trigger = ThingTrigger::Upstream},
       "idle"},
  };
  for (const auto& c : cases) {
    auto got = decide({c.upstream, c.reader}, kNow, kScheduler);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(text(got->back()), c.decision) << c.what;
  }
}

TEST(Planner, PassThroughThingsLeadToTheirUpstreams) {
  Thing a{.id = "a", .changed_at = kNow - 3h, .last_success_at = kNow - 2h};
  Thing p{.id = "p", .links = {Link{.target = "a"}}, .changed_at = kNow - 10min, .kind = ThingKind::PassThrough};
  Thing b{.id = "b",
          .links = {Link{.target = "p"}},
          .changed_at = kNow - 3h,
          .last_success_at = kNow - 1h,
          .trigger = ThingTrigger::Upstream};
  auto d = decide({a, p, b}, kNow, kScheduler);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);  // no decision of the pass-through thing's own
  EXPECT_EQ(text(d->back()), "run pass_through_change p");
}

// Two things may share an id: links resolve to the later one. A pass-through
// thing whose link names that same id leads back to itself, which the order
// does not see as a cycle; it is followed once.
TEST(Planner, APassThroughThingLinkedToItsOwnIdIsFollowedOnce) {
  Thing first{.id = "p", .changed_at = kNow - 3h, .last_success_at = kNow - 2h};
  Thing p{.id = "p", .links = {Link{.target = "p"}}, .changed_at = kNow - 10min, .kind = ThingKind::PassThrough};
  Thing b{.id = "b",
          .links = {Link{.target = "p"}},
          .changed_at = kNow - 3h,
          .last_success_at = kNow - 1h,
          .trigger = ThingTrigger::Upstream};
  auto d = decide({first, p, b}, kNow, kScheduler);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(d->back().thing_id, "b");
  EXPECT_EQ(text(d->back()), "run pass_through_change p");
}

TEST(Planner, RefusesCyclesAndAcceptsNothing) {
  Thing a{.id = "a", .links = {Link{.target = "b"}}};
  Thing b{.id = "b", .links = {Link{.target = "a"}}};
  auto d = decide({b, a}, kNow, kScheduler);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().thing, "b");
  auto none = decide({}, kNow, kScheduler);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Links to things that do not exist do not hold the order back.
  Thing lone{.id = "x", .links = {Link{.target = "gone"}}};
  auto lonely = decide({lone}, kNow, kScheduler);
  ASSERT_TRUE(lonely);
  EXPECT_EQ(text(lonely->front()), "wait upstream_not_ready gone");
}
