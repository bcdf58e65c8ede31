// brain/event_bus/publish.hpp: recording published events.
//
//   auto stored = event_bus::publish_event(store, envelope);   // true: a new pending row
//   // false: an event with this id, or this workspace and idempotency key,
//   // was already recorded; the first stored envelope wins.
//
// Nothing is delivered here: the row waits in events_outbox for a routing
// pass. Callers hold the store's lock (see store.hpp).
#pragma once
#include <expected>
#include <string>

#include "brain/store.hpp"
#include "brain/store_error.hpp"
#include "contracts/event_envelope.hpp"
#include "contracts/timestamp.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_brain::event_bus {

using store::StoreError;

// The form of every time that the bus writes into a text column: RFC 3339 in
// UTC with the offset "+00:00", fractional seconds only when not zero.
std::string store_timestamp(tarvo_contracts::timestamp::UtcTime t);

// Inserts the envelope unless its id, or its workspace and idempotency key,
// is already stored. Neither begins nor ends a transaction, so it may run
// inside one of the caller's.
std::expected<bool, StoreError> publish_event_in_tx(sqlite::Connection& connection,
                                                    const tarvo_contracts::event::EventEnvelope& envelope);

std::expected<bool, StoreError> publish_event(sqlite::Connection& connection,
                                              const tarvo_contracts::event::EventEnvelope& envelope);
std::expected<bool, StoreError> publish_event(store::BrainStore& store,
                                              const tarvo_contracts::event::EventEnvelope& envelope);

}  // namespace tarvo_brain::event_bus
