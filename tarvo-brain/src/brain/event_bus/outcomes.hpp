// brain/event_bus/outcomes.hpp: what a routing decision writes to the
// orchestrator store and what it hands back.
//
// Every time written is the routing pass's `now`, so all stamps of one pass
// agree. A (subscription, event) pair gets at most one delivery row, written
// before any further effect; a pair that has one is never decided again. The
// functions neither begin nor end a transaction; the routing pass keeps a
// triggered row and its effect together.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brain/store_error.hpp"
#include "contracts/event_envelope.hpp"
#include "contracts/timestamp.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_brain::event_bus {

using store::StoreError;

enum class DeliveryStatus {
  Triggered,            // "triggered": a workflow run is to start
  WokeWait,             // "woke_wait": an event wait is to resume
  QueuedWebhook,        // "queued_webhook": a webhook message waits in outbox
  SkippedStaleVersion,  // "skipped_stale_version"
  SkippedNoChanges,     // "skipped_no_changes"
  NeedsAttention,       // "needs_attention": the hop limit was reached
};

std::string_view status_text(DeliveryStatus status);

// The actions of a routing pass, in the order of the decisions behind them.
struct StartWorkflow {
  std::string subscription_id;
  std::string target_id;  // the workflow
  std::string event_id;
  std::optional<std::string> version;
  bool operator==(const StartWorkflow&) const = default;
};
struct WakeWait {
  std::string subscription_id;
  std::string target_id;  // the wait
  std::string event_id;
  bool operator==(const WakeWait&) const = default;
};
struct QueueWebhook {
  std::string subscription_id;
  std::string target_id;  // the webhook
  std::string event_id;
  bool operator==(const QueueWebhook&) const = default;
};
struct NeedsAttention {
  std::string subscription_id;
  std::string event_id;
  std::uint32_t hop_count;
  std::uint32_t max_hops;
  bool operator==(const NeedsAttention&) const = default;
};
struct SkippedStaleVersion {
  std::string subscription_id;
  std::string event_id;
  std::string event_version;
  std::string last_processed_version;
  bool operator==(const SkippedStaleVersion&) const = default;
};
struct SkippedNoChanges {
  std::string subscription_id;
  std::string event_id;
  bool operator==(const SkippedNoChanges&) const = default;
};
// The subscription could not act on the event yet; the event stays pending.
struct Deferred {
  std::string subscription_id;
  std::string event_id;
  std::string reason;  // "run_already_active", "sibling_upstream_running", "concurrency_cap:{}/{}"
  bool operator==(const Deferred&) const = default;
};

using RoutedAction = std::variant<StartWorkflow, WakeWait, QueueWebhook, NeedsAttention, SkippedStaleVersion,
                                  SkippedNoChanges, Deferred>;

// Stores the pair's delivery row; false when the pair already had one (the
// row is then left as it was).
std::expected<bool, StoreError> record_delivery(sqlite::Connection& connection, std::string_view subscription_id,
                                                std::string_view event_id, DeliveryStatus status,
                                                const std::optional<std::string>& detail,
                                                tarvo_contracts::timestamp::UtcTime now);

// Raises the subscription's last_processed_version to `version` when that is
// newer (or nothing is recorded yet); an older or equal version, or a missing
// subscription, changes nothing.
std::expected<void, StoreError> advance_processed_version(sqlite::Connection& connection,
                                                          std::string_view subscription_id, std::string_view version,
                                                          tarvo_contracts::timestamp::UtcTime now);

// Disables an event wait that an event woke, so that it matches no later event.
std::expected<void, StoreError> disable_woken_wait(sqlite::Connection& connection, std::string_view subscription_id,
                                                   tarvo_contracts::timestamp::UtcTime now);

// Queues one webhook message in outbox, with the job id "wh:{webhook}:{event}"
// and the payload {"kind":"webhook_deliver","subscription_id",…,"webhook_id",…,"event":{…}}.
std::expected<void, StoreError> queue_webhook(sqlite::Connection& connection, std::string_view subscription_id,
                                              std::string_view webhook_id, std::string_view event_id,
                                              const tarvo_contracts::event::EventEnvelope& envelope,
                                              tarvo_contracts::timestamp::UtcTime now);

}  // namespace tarvo_brain::event_bus
