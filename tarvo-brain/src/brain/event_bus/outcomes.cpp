/*
 * Turns a routing decision into rows of the orchestrator store. Routing code calls record_delivery
 * first and, for a trigger, goes on to the version, wait or webhook function only when that call
 * returns true. Each of these functions runs its own statements on the caller's connection and
 * hands the first failure back as a StoreError, leaving the rollback to the savepoints that the
 * caller holds.
 */
#include "brain/event_bus/outcomes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/event_bus/publish.hpp"
#include "brain/sql_query.hpp"
#include "run_rules/workflow_rules.hpp"

namespace tarvo_brain::event_bus {

// These texts go into the status column of subscription_deliveries, so changing one makes new rows
// differ from those already stored.
std::string_view status_text(DeliveryStatus status) {
  switch (status) {
    case DeliveryStatus::Triggered:
      return "triggered";
    case DeliveryStatus::WokeWait:
      return "woke_wait";
    case DeliveryStatus::QueuedWebhook:
      return "queued_webhook";
    case DeliveryStatus::SkippedStaleVersion:
      return "skipped_stale_version";
    case DeliveryStatus::SkippedNoChanges:
      return "skipped_no_changes";
    case DeliveryStatus::NeedsAttention:
      return "needs_attention";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; each named status
  // returns above.
  return "unknown";
}

std::expected<bool, StoreError> record_delivery(sqlite::Connection& connection, std::string_view subscription_id,
                                                std::string_view event_id, DeliveryStatus status,
                                                const std::optional<std::string>& detail,
                                                tarvo_contracts::timestamp::UtcTime now) {
  // OR IGNORE turns a second row for the same pair into zero changed rows instead of an error,
  // which is how a repeat is told from a failure.
  auto q = sql::Query::prepare(connection,
                               "INSERT OR IGNORE INTO subscription_deliveries "
                               "(subscription_id, event_id, status, run_id, detail, delivered_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!q) return std::unexpected(std::move(q.error()));
  // Each bind runs only if the one before it succeeded, so `bound` ends up holding the first error
  // and the statement never runs half bound.
  std::expected<void, StoreError> bound = q->bind(1, subscription_id);
  if (bound) bound = q->bind(2, event_id);
  if (bound) bound = q->bind(3, status_text(status));
  // No run id is known to this function, so the column is stored as NULL.
  if (bound) bound = q->bind_null(4);
  if (bound) bound = q->bind(5, detail);
  if (bound) bound = q->bind(6, store_timestamp(now));
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto changed = q->run();
  if (!changed) return std::unexpected(std::move(changed.error()));
  // One inserted row gives true; an ignored insert changes 0 rows and gives false, which stops
  // write_trigger from repeating the effect.
  return *changed > 0;
}

std::expected<void, StoreError> advance_processed_version(sqlite::Connection& connection,
                                                          std::string_view subscription_id, std::string_view version,
                                                          tarvo_contracts::timestamp::UtcTime now) {
  {
    auto q = sql::Query::prepare(connection, "SELECT last_processed_version FROM subscriptions WHERE id = ?1");
    if (!q) return std::unexpected(std::move(q.error()));
    if (auto b = q->bind(1, subscription_id); !b) return b;
    auto row = q->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      auto current = q->optional_text(0);
      if (!current) return std::unexpected(std::move(current.error()));
      // The candidate goes first and the stored version second; swapping them would let an old
      // version overwrite a newer one. A NULL column skips the comparison and goes on to the
      // update.
      if (*current && !tarvo_run_rules::workflow_rules::is_version_newer(version, **current)) return {};
    }
  }
  auto q = sql::Query::prepare(connection,
                               "UPDATE subscriptions SET last_processed_version = ?1, updated_at = ?2 WHERE id = ?3");
  if (!q) return std::unexpected(std::move(q.error()));
  std::expected<void, StoreError> bound = q->bind(1, version);
  if (bound) bound = q->bind(2, store_timestamp(now));
  if (bound) bound = q->bind(3, subscription_id);
  if (!bound) return bound;
  if (auto r = q->run(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

// Matching reads only rows with enabled = 1 and queries them again for each event, so the change
// already holds for the next event of the same pass. An id that matches no row still counts as
// success, since the changed count is not looked at.
std::expected<void, StoreError> disable_woken_wait(sqlite::Connection& connection, std::string_view subscription_id,
                                                   tarvo_contracts::timestamp::UtcTime now) {
  auto q = sql::Query::prepare(connection, "UPDATE subscriptions SET enabled = 0, updated_at = ?1 WHERE id = ?2");
  if (!q) return std::unexpected(std::move(q.error()));
  std::expected<void, StoreError> bound = q->bind(1, store_timestamp(now));
  if (bound) bound = q->bind(2, subscription_id);
  if (!bound) return bound;
  if (auto r = q->run(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, StoreError> queue_webhook(sqlite::Connection& connection, std::string_view subscription_id,
                                              std::string_view webhook_id, std::string_view event_id,
                                              const tarvo_contracts::event::EventEnvelope& envelope,
                                              tarvo_contracts::timestamp::UtcTime now) {
  std::string payload;
  try {
    // The ordered variant writes the members in the order they are added, so "kind" comes first in
    // the stored text.
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    message["kind"] = "webhook_deliver";
    message["subscription_id"] = subscription_id;
    message["webhook_id"] = webhook_id;
    message["event"] = tarvo_contracts::event::to_json_value(envelope);
    payload = message.dump();
  } catch (const nlohmann::json::exception& e) {
    // Only texts that are not UTF-8 (such as a stored id) make the writer fail.
    return std::unexpected(StoreError::json(e.what()));
  }
  // The message is complete before any SQL runs, so a JSON failure leaves outbox untouched. Unlike
  // the delivery row this is a plain INSERT: a constraint conflict comes back as an error, and the
  // caller then takes back the delivery row as well.
  auto q = sql::Query::prepare(connection,
                               "INSERT INTO outbox (job_id, workspace_id, payload_json, created_at) "
                               "VALUES (?1, ?2, ?3, ?4)");
  if (!q) return std::unexpected(std::move(q.error()));
  // Webhook "w1" and event "e1" give "wh:w1:e1"; the subscription id is carried in the payload
  // only.
  std::expected<void, StoreError> bound = q->bind(1, fmt::format("wh:{}:{}", webhook_id, event_id));
  if (bound) bound = q->bind(2, envelope.workspace_id);
  if (bound) bound = q->bind(3, payload);
  if (bound) bound = q->bind(4, store_timestamp(now));
  if (!bound) return bound;
  if (auto r = q->run(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace tarvo_brain::event_bus
