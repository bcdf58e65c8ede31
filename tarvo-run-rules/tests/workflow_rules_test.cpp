/*
 * Pins two rules: when one version text counts as newer than another, and which decision an event
 * gets from its policy, hop count, changes and the state of the runs. Both tests are tables of
 * cases. The decision is a variant, so name() first flattens it, with its numbers and texts, to
 * one string that a table row can state. Some rows break several rules at once, and those fix the
 * order of the checks.
 */
#include "run_rules/workflow_rules.hpp"

#include <gtest/gtest.h>

namespace wr = tarvo_run_rules::workflow_rules;
using tarvo_contracts::event::EventEnvelope;
using tarvo_contracts::resource::ChangeSummary;
using tarvo_run_rules::policy::RunPolicy;
using tarvo_run_rules::policy::TriggerMode;

// Numbers are compared only when both texts read as one, after a single leading v or V is dropped:
// V10 against v2 is 10 against 2, so newer. Otherwise bytes decide: 10a is not newer than 9
// because '1' sorts before '9', and -1 is not newer than -2 because a minus sign does not make a
// number here. Equal texts are never newer.
TEST(VersionRule, ComparesNumbersAsNumbersAndOtherTextsByBytes) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"10", "7", true},       {"7", "10", false},
      {"7", "7", false},       {"V10", "v2", true},
      {"v2", "10", false},     {"+11", "10", true},
      {"beta", "alpha", true}, {"alpha", "beta", false},
      {"abc", "ab", true},     {"ab", "abc", false},
      {"10a", "9", false},     {"", "", false},
      {"v", "1", true},        {"18446744073709551616", "9", false},  // too big for a number: bytes compare
      {"-1", "-2", false},     {"vv2", "v1", true},
      {"1.10", "1.9", false},  {"10", "V9", true},  // dotted versions compare as text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wr::is_version_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

namespace {
std::string name(const wr::EventTriggerDecision& d) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches must be `if constexpr`, since each alternative has only its own members and
        // v.reason would not compile for the others. A new alternative needs a branch of its own
        // here, or the lambda ends without returning a string.
        if constexpr (std::is_same_v<T, wr::Trigger>) return "trigger";
        if constexpr (std::is_same_v<T, wr::StaleVersion>)
          return "stale " + v.event_version + "<=" + v.last_processed_version;
        if constexpr (std::is_same_v<T, wr::NoChanges>) return "no_changes";
        if constexpr (std::is_same_v<T, wr::Blocked>) return "blocked " + v.reason;
        if constexpr (std::is_same_v<T, wr::ConcurrencyCap>)
          return "cap " + std::to_string(v.active_runs) + "/" + std::to_string(v.max_concurrency);
        if constexpr (std::is_same_v<T, wr::HopLimit>)
          return "hops " + std::to_string(v.hop_count) + "/" + std::to_string(v.max_hops);
      },
      d);
}
}  // namespace

// The row "hop limit first" also has no changes and a stale version, and "nothing changed" is
// stale too, so hops are checked before changes and changes before versions. With a run and a
// sibling both in flight, the run is the reason given.
TEST(EventTrigger, ChecksInOrder) {
  RunPolicy coalesce;
  RunPolicy per_event;
  per_event.trigger_mode = TriggerMode::PerEvent;
  per_event.max_concurrency = 2;
  // An empty summary is not the same as none: with std::nullopt the event triggers, while this one
  // gives no_changes unless the input sets requires_changes to false.
  ChangeSummary none{};
  ChangeSummary some{.rows_inserted = 1};
  ChangeSummary reshaped{.schema_changed = true};
  struct Case {
    const char* what;
    const RunPolicy* policy;
    std::uint32_t hops;
    std::optional<ChangeSummary> changes;
    wr::EventTriggerInput input;
    const char* decision;
  } cases[] = {
      {"fresh coalesce", &coalesce, 0, std::nullopt, {}, "trigger"},
      {"hop limit first", &coalesce, 16, none, {.event_version = "1", .last_processed_version = "2"}, "hops 16/16"},
      {"below the hop limit", &coalesce, 15, std::nullopt, {}, "trigger"},
      {"nothing changed", &coalesce, 0, none, {.event_version = "1", .last_processed_version = "2"}, "no_changes"},
      {"waits do not need changes", &coalesce, 0, none, {.requires_changes = false}, "trigger"},
      {"rows changed", &coalesce, 0, some, {}, "trigger"},
      {"schema changed", &coalesce, 0, reshaped, {}, "trigger"},
      {"stale", &coalesce, 0, some, {.event_version = "7", .last_processed_version = "10"}, "stale 7<=10"},
      {"equal is stale", &coalesce, 0, some, {.event_version = "10", .last_processed_version = "10"}, "stale 10<=10"},
      {"newer", &coalesce, 0, some, {.event_version = "11", .last_processed_version = "10"}, "trigger"},
      {"no mark yet", &coalesce, 0, some, {.event_version = "1"}, "trigger"},
      {"run in flight",
       &coalesce,
       0,
       std::nullopt,
       {.active_runs = 1, .sibling_running = true},
       "blocked run_already_active"},
      {"sibling in flight", &coalesce, 0, std::nullopt, {.sibling_running = true}, "blocked sibling_upstream_running"},
      {"per event room", &per_event, 0, std::nullopt, {.active_runs = 1}, "trigger"},
      {"per event full", &per_event, 0, std::nullopt, {.active_runs = 2}, "cap 2/2"},
      {"per event ignores siblings", &per_event, 0, std::nullopt, {.sibling_running = true}, "trigger"},
  };
  for (const auto& c : cases) {
    EventEnvelope e;
    e.hop_count = c.hops;
    e.changes = c.changes;
    EXPECT_EQ(name(wr::evaluate_event_trigger(e, *c.policy, c.input)), c.decision) << c.what;
  }
}
