// brain/event_bus/routing.hpp: routing pending events to the
// subscriptions that match them.
//
//   event_bus::RoutingState state;   // fresh and empty for every pass
//   auto report = event_bus::route_pending_events(store, state, now);
//   // report->actions: what to start, wake or send; pending_seen / routed: counts
//
// One pass reads every pending event (oldest first) and, for each enabled
// subscription of its workspace and event type, lets the run rules decide
// once; the outcome is recorded (outcomes.hpp). An event is stamped routed
// when no subscription had to wait; otherwise it stays pending and the next
// pass decides only the subscriptions that have no outcome yet. The pass runs
// without an enclosing transaction and stops at the first failure, keeping
// what it wrote so far; a triggered delivery row and its effect are written
// together or not at all. Callers hold the store's lock for the whole pass.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brain/event_bus/outcomes.hpp"
#include "brain/store.hpp"
#include "brain/store_error.hpp"
#include "contracts/timestamp.hpp"
#include "run_rules/policy.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_brain::event_bus {

enum class SubscriptionTarget {
  Workflow,   // "workflow"
  EventWait,  // "event_wait"
  Webhook,    // "webhook"
};

// One row of subscriptions as the router reads it.
struct SubscriptionRecord {
  std::string id;
  std::string workspace_id;
  std::string event_type;
  std::optional<std::string> subject_filter;  // nothing: every subject
  SubscriptionTarget target_kind = SubscriptionTarget::Workflow;
  std::string target_id;
  tarvo_run_rules::policy::RunPolicy policy;
  std::optional<std::string> last_processed_version;
  bool enabled = true;
  tarvo_contracts::timestamp::OffsetTime updated_at;
};

// The caller's view of work in flight, keyed by subscription id; read and
// changed by a pass. A missing id counts as 0 runs and no sibling running.
struct RoutingState {
  std::map<std::string, std::uint64_t> active_runs;
  std::map<std::string, bool> sibling_running;
};
using RoutingContext = RoutingState;

struct RouteReport {
  std::vector<RoutedAction> actions;  // in the order they arose
  std::uint64_t pending_seen = 0;     // pending events read
  std::uint64_t routed = 0;           // of them, stamped routed
};

std::expected<RouteReport, StoreError> route_pending_events(sqlite::Connection& connection, RoutingState& state,
                                                            tarvo_contracts::timestamp::UtcTime now);
std::expected<RouteReport, StoreError> route_pending_events(store::BrainStore& store, RoutingState& state,
                                                            tarvo_contracts::timestamp::UtcTime now);

}  // namespace tarvo_brain::event_bus
