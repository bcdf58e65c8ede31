#include "brain/event_bus/routing.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/event_bus/publish.hpp"
#include "brain/sql_query.hpp"
#include "run_rules/workflow_rules.hpp"
#include "slog/slog.hpp"

namespace tarvo_brain::event_bus {

namespace {

constexpr const char* kTarget = "tarvo_brain::event_bus";

namespace rules = tarvo_run_rules::workflow_rules;
using tarvo_contracts::event::EventEnvelope;
using tarvo_contracts::timestamp::UtcTime;

struct PendingEvent {
  std::string id;
  std::string payload_json;
  std::string occurred_at;
};

// One page of the backlog, oldest first, after the event `after` (the last
// of the previous page). The statement is finished before any event of the
// page is handled.
std::expected<std::vector<PendingEvent>, StoreError> read_page(sqlite::Connection& conn,
                                                               const std::optional<PendingEvent>& after,
                                                               std::size_t size) {
  auto q = sql::Query::prepare(
      conn, after ? "SELECT id, payload_json, occurred_at FROM events_outbox WHERE routed_at IS NULL AND "
                    "(occurred_at > ?1 OR (occurred_at = ?1 AND id > ?2)) ORDER BY occurred_at ASC, id ASC LIMIT ?3"
                  : "SELECT id, payload_json, occurred_at FROM events_outbox WHERE routed_at IS NULL "
                    "ORDER BY occurred_at ASC, id ASC LIMIT ?3");
  if (!q) return std::unexpected(std::move(q.error()));
  std::expected<void, StoreError> bound;
  if (after) {
    bound = q->bind(1, after->occurred_at);
    if (bound) bound = q->bind(2, after->id);
  }
  if (bound) bound = q->bind(3, static_cast<std::int64_t>(size));
  if (!bound) return std::unexpected(std::move(bound.error()));
  std::vector<PendingEvent> out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto id = q->text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto payload = q->text(1);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto occurred = q->text(2);
    if (!occurred) return std::unexpected(std::move(occurred.error()));
    out.push_back({std::move(*id), std::move(*payload), std::move(*occurred)});
  }
  return out;
}

std::expected<SubscriptionTarget, StoreError> target_kind(const std::string& text) {
  if (text == "workflow") return SubscriptionTarget::Workflow;
  if (text == "event_wait") return SubscriptionTarget::EventWait;
  if (text == "webhook") return SubscriptionTarget::Webhook;
  return std::unexpected(StoreError::enum_value("subscriptions.target_kind", text));
}

// A stored row that does not read, and why.
struct Unreadable {
  std::string id;
  std::string reason;
};

struct Matches {
  std::vector<SubscriptionRecord> readable;
  std::vector<Unreadable> unreadable;
};

// The enabled subscriptions of the event's workspace and type that its
// subject passes, in id order. A row dropped by its subject filter is never
// checked further, so a broken policy there harms nothing; a row that does
// not read is kept apart with its reason.
std::expected<Matches, StoreError> matching_subscriptions(sqlite::Connection& conn, const EventEnvelope& envelope) {
  auto q = sql::Query::prepare(conn,
                               "SELECT id, workspace_id, event_type, subject_filter, target_kind, target_id, "
                               "policy_json, last_processed_version, enabled, updated_at FROM subscriptions "
                               "WHERE workspace_id = ?1 AND event_type = ?2 AND enabled = 1 ORDER BY id ASC");
  if (!q) return std::unexpected(std::move(q.error()));
  std::expected<void, StoreError> bound = q->bind(1, envelope.workspace_id);
  if (bound) bound = q->bind(2, envelope.event_type);
  if (!bound) return std::unexpected(std::move(bound.error()));

  Matches out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;

    auto id = q->text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto record = [&]() -> std::expected<std::optional<SubscriptionRecord>, StoreError> {
      auto workspace_id = q->text(1);
      if (!workspace_id) return std::unexpected(std::move(workspace_id.error()));
      auto event_type = q->text(2);
      if (!event_type) return std::unexpected(std::move(event_type.error()));
      auto subject_filter = q->optional_text(3);
      if (!subject_filter) return std::unexpected(std::move(subject_filter.error()));
      // Exact, case-sensitive comparison: a filter is no pattern.
      if (*subject_filter && (!envelope.subject || *envelope.subject != **subject_filter)) return std::nullopt;
      auto kind_text = q->text(4);
      if (!kind_text) return std::unexpected(std::move(kind_text.error()));
      auto target_id = q->text(5);
      if (!target_id) return std::unexpected(std::move(target_id.error()));
      auto policy_json = q->text(6);
      if (!policy_json) return std::unexpected(std::move(policy_json.error()));
      auto last_version = q->optional_text(7);
      if (!last_version) return std::unexpected(std::move(last_version.error()));
      auto enabled = q->integer(8);
      if (!enabled) return std::unexpected(std::move(enabled.error()));
      auto updated_at_text = q->text(9);
      if (!updated_at_text) return std::unexpected(std::move(updated_at_text.error()));

      auto kind = target_kind(*kind_text);
      if (!kind) return std::unexpected(std::move(kind.error()));
      auto policy = tarvo_run_rules::policy::read_run_policy(*policy_json);
      if (!policy) return std::unexpected(StoreError::json(policy.error().text()));
      auto updated_at = tarvo_contracts::timestamp::parse_rfc3339(*updated_at_text);
      if (!updated_at) return std::unexpected(StoreError::timestamp("subscriptions.updated_at", *updated_at_text));
      return SubscriptionRecord{
          .id = *id,
          .workspace_id = std::move(*workspace_id),
          .event_type = std::move(*event_type),
          .subject_filter = std::move(*subject_filter),
          .target_kind = *kind,
          .target_id = std::move(*target_id),
          .policy = std::move(*policy),
          .last_processed_version = std::move(*last_version),
          .enabled = *enabled != 0,
          .updated_at = *updated_at,
      };
    }();
    if (!record) {
      out.unreadable.push_back({std::move(*id), record.error().message()});
    } else if (*record) {
      out.readable.push_back(std::move(**record));
    }
  }
  return out;
}

// The event's version: the string member "version" of an object `data`.
std::optional<std::string> event_version(const EventEnvelope& envelope) {
  const auto& data = envelope.data.get();
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("version");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<bool, StoreError> already_delivered(sqlite::Connection& conn, const std::string& subscription_id,
                                                  const std::string& event_id) {
  auto q = sql::Query::prepare(
      conn, "SELECT status FROM subscription_deliveries WHERE subscription_id = ?1 AND event_id = ?2");
  if (!q) return std::unexpected(std::move(q.error()));
  std::expected<void, StoreError> bound = q->bind(1, subscription_id);
  if (bound) bound = q->bind(2, event_id);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return q->step();
}

// Writes one Trigger's delivery row and, when that row is new, its effect.
// Returns whether the row was new.
std::expected<bool, StoreError> write_trigger(sqlite::Connection& conn, const SubscriptionRecord& sub,
                                              const std::string& event_id, const EventEnvelope& envelope,
                                              const std::optional<std::string>& version, UtcTime now) {
  DeliveryStatus status = sub.target_kind == SubscriptionTarget::Workflow    ? DeliveryStatus::Triggered
                          : sub.target_kind == SubscriptionTarget::EventWait ? DeliveryStatus::WokeWait
                                                                             : DeliveryStatus::QueuedWebhook;
  auto fresh = record_delivery(conn, sub.id, event_id, status, std::nullopt, now);
  if (!fresh || !*fresh) return fresh;
  std::expected<void, StoreError> effect;
  switch (sub.target_kind) {
    case SubscriptionTarget::Workflow:
      if (version) effect = advance_processed_version(conn, sub.id, *version, now);
      break;
    case SubscriptionTarget::EventWait:
      effect = disable_woken_wait(conn, sub.id, now);
      break;
    case SubscriptionTarget::Webhook:
      effect = queue_webhook(conn, sub.id, sub.target_id, event_id, envelope, now);
      break;
  }
  if (!effect) return std::unexpected(std::move(effect.error()));
  return true;
}

// Carries out one Trigger: the delivery row first, the effect and the action
// only when that row is new. The row and its effect are kept together under
// a savepoint: a "queued_webhook" row without its webhook (or a "woke_wait"
// row whose wait stays enabled) would claim what never happened, and the
// pair would never be decided again. When the effect fails, both go, the
// event stays pending, and a later pass decides the pair anew.
std::expected<void, StoreError> trigger(sqlite::Connection& conn, RoutingState& state, RouteReport& report,
                                        const SubscriptionRecord& sub, const std::string& event_id,
                                        const EventEnvelope& envelope, const std::optional<std::string>& version,
                                        UtcTime now) {
  if (auto r = sql::exec(conn, "SAVEPOINT routing_trigger;"); !r) return r;
  auto fresh = write_trigger(conn, sub, event_id, envelope, version, now);
  std::expected<void, StoreError> released;
  if (fresh) released = sql::exec(conn, "RELEASE routing_trigger;");
  if (!fresh || !released) {
    // A failure of the rollback itself is not the one to report.
    (void)conn.exec("ROLLBACK TO routing_trigger; RELEASE routing_trigger;");
    return std::unexpected(fresh ? std::move(released.error()) : std::move(fresh.error()));
  }
  if (!*fresh) return {};
  switch (sub.target_kind) {
    case SubscriptionTarget::Workflow:
      ++state.active_runs[sub.id];
      report.actions.push_back(StartWorkflow{sub.id, sub.target_id, event_id, version});
      break;
    case SubscriptionTarget::EventWait:
      report.actions.push_back(WakeWait{sub.id, sub.target_id, event_id});
      break;
    case SubscriptionTarget::Webhook:
      report.actions.push_back(QueueWebhook{sub.id, sub.target_id, event_id});
      break;
  }
  return {};
}

template <typename T>
T value_or(const std::map<std::string, T>& map, const std::string& key, T fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

// Decides every matching subscription of one event and stamps it routed
// unless one had to wait. A subscription row that does not read is set
// aside (logged the first time) and the event waits for it, so nothing is
// decided without it.
std::expected<void, StoreError> route_event(sqlite::Connection& connection, RoutingState& state, RouteReport& report,
                                            const PendingEvent& event, const EventEnvelope& envelope,
                                            std::set<std::string>& set_aside, UtcTime now) {
  // Read anew for every event: a wait woken or a version advanced by an
  // earlier event of this pass is seen by the later ones.
  auto subscriptions = matching_subscriptions(connection, envelope);
  if (!subscriptions) return std::unexpected(std::move(subscriptions.error()));
  auto version = event_version(envelope);

  bool deferred = !subscriptions->unreadable.empty();
  for (const auto& broken : subscriptions->unreadable) {
    if (set_aside.insert("subscription:" + broken.id).second) {
      slog::warn(kTarget, fmt::format("a subscription cannot be read and is set aside: {}", broken.reason),
                 {slog::str("subscription", broken.id)});
    }
  }
  for (const auto& sub : subscriptions->readable) {
    auto handled = already_delivered(connection, sub.id, event.id);
    if (!handled) return std::unexpected(std::move(handled.error()));
    if (*handled) continue;

    rules::EventTriggerInput input{
        .event_version = version,
        .last_processed_version = sub.last_processed_version,
        .active_runs = value_or<std::uint64_t>(state.active_runs, sub.id, 0),
        .requires_changes = sub.target_kind != SubscriptionTarget::EventWait,
        .sibling_running = value_or(state.sibling_running, sub.id, false),
    };
    auto decision = rules::evaluate_event_trigger(envelope, sub.policy, input);

    std::expected<void, StoreError> done;
    if (const auto* hop = std::get_if<rules::HopLimit>(&decision)) {
      auto r = record_delivery(connection, sub.id, event.id, DeliveryStatus::NeedsAttention,
                               fmt::format("hop_count {} reached max_hops {}", hop->hop_count, hop->max_hops), now);
      if (!r) return std::unexpected(std::move(r.error()));
      report.actions.push_back(NeedsAttention{sub.id, event.id, hop->hop_count, hop->max_hops});
    } else if (std::holds_alternative<rules::NoChanges>(decision)) {
      auto r = record_delivery(connection, sub.id, event.id, DeliveryStatus::SkippedNoChanges, std::nullopt, now);
      if (!r) return std::unexpected(std::move(r.error()));
      report.actions.push_back(SkippedNoChanges{sub.id, event.id});
    } else if (const auto* stale = std::get_if<rules::StaleVersion>(&decision)) {
      auto r = record_delivery(connection, sub.id, event.id, DeliveryStatus::SkippedStaleVersion,
                               fmt::format("{} <= {}", stale->event_version, stale->last_processed_version), now);
      if (!r) return std::unexpected(std::move(r.error()));
      report.actions.push_back(
          SkippedStaleVersion{sub.id, event.id, stale->event_version, stale->last_processed_version});
    } else if (const auto* blocked = std::get_if<rules::Blocked>(&decision)) {
      deferred = true;
      report.actions.push_back(Deferred{sub.id, event.id, blocked->reason});
    } else if (const auto* cap = std::get_if<rules::ConcurrencyCap>(&decision)) {
      deferred = true;
      report.actions.push_back(
          Deferred{sub.id, event.id, fmt::format("concurrency_cap:{}/{}", cap->active_runs, cap->max_concurrency)});
    } else {
      done = trigger(connection, state, report, sub, event.id, envelope, version, now);
    }
    if (!done) return std::unexpected(std::move(done.error()));
  }

  if (!deferred) {
    auto q = sql::Query::prepare(connection, "UPDATE events_outbox SET routed_at = ?1 WHERE id = ?2");
    if (!q) return std::unexpected(std::move(q.error()));
    std::expected<void, StoreError> bound = q->bind(1, store_timestamp(now));
    if (bound) bound = q->bind(2, event.id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (auto r = q->run(); !r) return std::unexpected(std::move(r.error()));
    ++report.routed;
  }
  return {};
}

}  // namespace

std::expected<RouteReport, StoreError> route_pending_events(sqlite::Connection& connection, RoutingState& state,
                                                            UtcTime now, const RoutingOptions& options) {
  std::set<std::string> local;
  std::set<std::string>& set_aside = options.set_aside ? *options.set_aside : local;
  RouteReport report;
  std::optional<PendingEvent> after;
  for (;;) {
    auto page = read_page(connection, after, std::max<std::size_t>(options.page, 1));
    if (!page) return std::unexpected(std::move(page.error()));
    report.pending_seen += page->size();
    for (const auto& event : *page) {
      if (set_aside.contains("event:" + event.id)) continue;
      auto envelope = tarvo_contracts::event::read_envelope(event.payload_json);
      if (!envelope) {
        // It stays pending, untouched, and holds back no later event.
        set_aside.insert("event:" + event.id);
        slog::warn(kTarget, fmt::format("a pending event cannot be read and is set aside: {}", envelope.error().text()),
                   {slog::str("event", event.id)});
        continue;
      }
      // One event at a time, whole or not at all: a failure takes back every
      // row written for this event, and the event stays pending.
      if (auto r = sql::exec(connection, "SAVEPOINT routing_event;"); !r) return std::unexpected(std::move(r.error()));
      auto routed = route_event(connection, state, report, event, *envelope, set_aside, now);
      std::expected<void, StoreError> released;
      if (routed) released = sql::exec(connection, "RELEASE routing_event;");
      if (!routed || !released) {
        (void)connection.exec("ROLLBACK TO routing_event; RELEASE routing_event;");
        return std::unexpected(routed ? std::move(released.error()) : std::move(routed.error()));
      }
    }
    if (page->size() < std::max<std::size_t>(options.page, 1)) break;
    after = page->back();
  }
  return report;
}

std::expected<RouteReport, StoreError> route_pending_events(store::BrainStore& store, RoutingState& state, UtcTime now,
                                                            RoutingOptions options) {
  if (!options.set_aside) options.set_aside = &store.set_aside();
  return route_pending_events(store.connection(), state, now, options);
}

}  // namespace tarvo_brain::event_bus
