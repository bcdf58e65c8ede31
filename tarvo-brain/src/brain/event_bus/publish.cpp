/*
 * Stores an event envelope as one pending row of events_outbox, which the routing pass later reads
 * back in order of occurrence. Both publish_event overloads lead to publish_event_in_tx, and the
 * timestamp format used there also serves the other writers of the bus.
 */
#include "brain/event_bus/publish.hpp"

#include "brain/sql_query.hpp"

namespace tarvo_brain::event_bus {

// Routing sorts and pages on this text, so its form matters: "+" sorts before "." in ASCII, which
// puts "10:00:00+00:00" ahead of "10:00:00.5+00:00".
std::string store_timestamp(tarvo_contracts::timestamp::UtcTime t) {
  return tarvo_contracts::timestamp::format(t, tarvo_contracts::timestamp::Suffix::Offset);
}

std::expected<bool, StoreError> publish_event_in_tx(sqlite::Connection& connection,
                                                    const tarvo_contracts::event::EventEnvelope& envelope) {
  auto payload = tarvo_contracts::event::to_json_text(envelope);
  if (!payload) return std::unexpected(StoreError::json(std::move(payload.error())));

  // A NULL routed_at marks the row as pending. The full envelope is kept in payload_json, from
  // which routing rebuilds it.
  auto q = sql::Query::prepare(connection,
                               "INSERT OR IGNORE INTO events_outbox (id, workspace_id, event_type, subject, "
                               "idempotency_key, correlation_id, hop_count, payload_json, occurred_at, routed_at) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL)");
  if (!q) return std::unexpected(std::move(q.error()));
  std::expected<void, StoreError> bound = q->bind(1, envelope.id);
  if (bound) bound = q->bind(2, envelope.workspace_id);
  if (bound) bound = q->bind(3, envelope.event_type);
  if (bound) bound = q->bind(4, envelope.subject);
  if (bound) bound = q->bind(5, envelope.idempotency_key);
  if (bound) bound = q->bind(6, envelope.correlation_id);
  if (bound) bound = q->bind(7, static_cast<std::int64_t>(envelope.hop_count));
  if (bound) bound = q->bind(8, *payload);
  // This is the event's own time, not the time of publishing, so an event recorded late still
  // sorts by when it occurred.
  if (bound) bound = q->bind(9, store_timestamp(envelope.occurred_at));
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto changed = q->run();
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

std::expected<bool, StoreError> publish_event(sqlite::Connection& connection,
                                              const tarvo_contracts::event::EventEnvelope& envelope) {
  return publish_event_in_tx(connection, envelope);
}

std::expected<bool, StoreError> publish_event(store::BrainStore& store,
                                              const tarvo_contracts::event::EventEnvelope& envelope) {
  return publish_event_in_tx(store.connection(), envelope);
}

}  // namespace tarvo_brain::event_bus
