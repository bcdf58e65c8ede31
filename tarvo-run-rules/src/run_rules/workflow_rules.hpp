// run_rules/workflow_rules.hpp: what one published event means for one
// subscription.
//
//   auto d = workflow_rules::evaluate_event_trigger(envelope, policy,
//                                                   {.event_version = "7", .active_runs = 0});
//   if (std::holds_alternative<workflow_rules::Trigger>(d)) { /* start the run */ }
//
// Pure functions: they write nothing and cannot fail; safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contracts/event_envelope.hpp"
#include "run_rules/policy.hpp"

namespace tarvo_run_rules::workflow_rules {

struct EventTriggerInput {
  std::optional<std::string> event_version = std::nullopt;
  std::optional<std::string> last_processed_version = std::nullopt;
  std::uint64_t active_runs = 0;  // runs of the subscription in flight
  bool requires_changes = true;   // an event that changed nothing is skipped
  bool sibling_running = false;   // an upstream sibling run is in flight
};

// Act on the event now.
struct Trigger {};
// The event's version is not newer than the one already processed.
struct StaleVersion {
  std::string event_version;
  std::string last_processed_version;
};
// The event says that nothing changed.
struct NoChanges {};
// A coalescing subscription is busy: "run_already_active" or
// "sibling_upstream_running".
struct Blocked {
  std::string reason;
};
// A per-event subscription has max_concurrency runs in flight.
struct ConcurrencyCap {
  std::uint64_t active_runs;
  std::uint64_t max_concurrency;
};
// The event has travelled max_hops times or more.
struct HopLimit {
  std::uint32_t hop_count;
  std::uint32_t max_hops;
};

using EventTriggerDecision = std::variant<Trigger, StaleVersion, NoChanges, Blocked, ConcurrencyCap, HopLimit>;

// The checks in order, the first that applies: hop limit, no changes (only
// when input.requires_changes and the event carries changes), stale version
// (only when both versions are known), then the trigger mode's capacity.
EventTriggerDecision evaluate_event_trigger(const tarvo_contracts::event::EventEnvelope& envelope,
                                            const policy::RunPolicy& policy, const EventTriggerInput& input);

// Whether `candidate` is a newer version than `current`. One leading "v" or
// "V" is ignored; when both rest as unsigned 64-bit decimals they compare as
// numbers ("10" is newer than "7"), otherwise the texts as given compare byte
// by byte. Equal versions are not newer.
bool is_version_newer(std::string_view candidate, std::string_view current);

}  // namespace tarvo_run_rules::workflow_rules
