// run_rules/planner.hpp: what each schedulable thing should do now.
//
//   auto decisions = tarvo_run_rules::decide(things, now, {.grace = std::chrono::seconds(300)});
//   if (!decisions) log(decisions.error().thing);   // the things' links make a cycle
//   for (auto& d : *decisions) if (d.is_run()) start(d.thing_id);
//
// Upstream things are decided before the things that read them. A pure
// function: it reads no clock, no storage and keeps nothing between calls;
// safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tarvo_run_rules {

// UTC, nanosecond resolution.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Link {
  std::string target;     // the upstream thing's id
  bool fresh = false;     // the upstream must have succeeded after this thing did
  bool optional = false;  // the upstream may be missing or never have succeeded
};

enum class RunState { Running, Failed, Finished };

struct LastRun {
  RunState state = RunState::Finished;
  Time started_at{};  // meaningful while running
  Time at{};          // when the thing last ran
};

enum class ThingTrigger { Manual, Schedule, Upstream, Signal };

// plain: none of the others; rerun_on_change: runs again when it changed
// after its last run; pass_through: no decision of its own, links to it lead
// to its upstreams; strict: backs off from the first failure.
enum class ThingKind { Plain, RerunOnChange, PassThrough, Strict };

struct Thing {
  std::string id;
  std::vector<Link> links{};
  std::optional<LastRun> last_run{};
  Time changed_at{};
  std::optional<Time> last_success_at{};
  std::uint32_t failures = 0;  // consecutive failed runs
  std::optional<Time> due_at{};
  std::optional<Time> signal_at{};
  bool enabled = true;
  bool run_requested = false;
  ThingTrigger trigger = ThingTrigger::Manual;
  ThingKind kind = ThingKind::Plain;
};

struct DecideOptions {
  std::optional<std::chrono::seconds> min_interval{};
  std::chrono::seconds grace{300};  // a run younger than this is live
  std::uint32_t backoff_after = 3;  // failures from which failed runs back off
};

enum class RunTrigger { Requested, Changed, Schedule, Signal, UpstreamSuccess, OwnChange, PassThroughChange, Retry };

enum class WaitReason {
  Disabled,
  Running,
  UpstreamRunning,
  UpstreamStarting,
  UpstreamNotReady,
  BackingOff,
  AwaitingManualRun,
  TooSoon,
};

enum class Outcome { Run, Wait, Idle };

struct Decision {
  Outcome outcome = Outcome::Idle;
  std::optional<RunTrigger> trigger{};  // when run
  std::optional<WaitReason> reason{};   // when waiting
  // The upstream or pass-through thing a trigger or reason names.
  std::optional<std::string> about{};
  // Until when a backing_off or too_soon wait lasts.
  std::optional<Time> until{};
  std::string thing_id;
  bool has_new_input = false;
  bool stale_run = false;  // running, but started at least the grace ago

  bool is_run() const { return outcome == Outcome::Run; }
  bool operator==(const Decision&) const = default;
};

// The links make a cycle; `thing` is one thing on it.
struct CycleError {
  std::string thing;
};

// One decision per thing that is not pass_through, upstream things first.
std::expected<std::vector<Decision>, CycleError> decide(const std::vector<Thing>& things, Time now,
                                                        const DecideOptions& options);

// "requested", "changed", …, "retry"; "disabled", "running", …, "too_soon".
const char* name(RunTrigger trigger);
const char* name(WaitReason reason);

}  // namespace tarvo_run_rules
