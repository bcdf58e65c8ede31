// brain/event_bus/routing.hpp: routing pending events to the
// subscriptions that match them.
//
//   event_bus::RoutingState state;   // fresh and empty for every pass
//   auto report = event_bus::route_pending_events(store, state, now);
//   // report->actions: what to start, wake or send; pending_seen / routed: counts
//
// One pass reads the pending events (oldest first, a page at a time) and,
// for each enabled subscription of its workspace and event type, lets the
// run rules decide once; the outcome is recorded (outcomes.hpp). An event is
// stamped routed when no subscription had to wait; otherwise it stays
// pending and the next pass decides only the subscriptions that have no
// outcome yet. Each event is handled in a transaction of its own: a failure
// stops the pass and takes back what that event wrote, while the events
// before it stay routed. A row that does not read (an event's payload, a
// subscription) is set aside and logged the first time; it stays as stored,
// an event waits for an unreadable subscription that matches it, and the
// other events go on. Callers hold the store's lock for the whole pass.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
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

struct RoutingOptions {
  std::size_t page = 256;  // pending events read at a time
  // The rows set aside so far ("event:<id>", "subscription:<id>"), so each
  // is logged once; none: a set of the pass's own. The store keeps one for
  // its life.
  std::set<std::string>* set_aside = nullptr;
};

std::expected<RouteReport, StoreError> route_pending_events(sqlite::Connection& connection, RoutingState& state,
                                                            tarvo_contracts::timestamp::UtcTime now,
                                                            const RoutingOptions& options = {});
std::expected<RouteReport, StoreError> route_pending_events(store::BrainStore& store, RoutingState& state,
                                                            tarvo_contracts::timestamp::UtcTime now,
                                                            RoutingOptions options = {});

}  // namespace tarvo_brain::event_bus
