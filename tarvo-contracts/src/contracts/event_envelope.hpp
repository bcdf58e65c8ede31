// contracts/event_envelope.hpp: the one record that the orchestrator's
// event bus carries, and its JSON forms.
//
//   auto env = event::brain_event_envelope("dataset.published", workspace_id,
//                                          {.kind = "ingest", .id = source_id, .run_id = job_id},
//                                          key, now, data);
//   env.subject = "source:" + source_id;
//   auto text = event::to_json_text(env);          // compact, 9 to 11 keys
//   auto back = event::read_envelope(*text);       // equal to env
//
// An envelope owns all its texts and its data. Pure functions, safe from any
// thread; brain_event_envelope draws its ids from the system's random source,
// and data_version keeps the last version it gave for the process's life.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json_error.hpp"
#include "contracts/json_value.hpp"
#include "contracts/resource.hpp"
#include "contracts/timestamp.hpp"

namespace tarvo_contracts::event {

struct ProducerRef {
  std::string kind;  // "ingest" for a source sync, "model" for a model run
  std::string id;
  std::optional<std::string> run_id = std::nullopt;
  std::optional<std::string> step_id = std::nullopt;

  bool operator==(const ProducerRef&) const = default;
};

struct EventEnvelope {
  std::string id;            // "evt_" + UUID for engine-built events
  std::string event_type;    // "dataset.published", "model.published", …
  std::string workspace_id;  // subscriptions match on it
  ProducerRef producer;
  timestamp::UtcTime occurred_at{};
  std::string idempotency_key;  // one fact, one key; unique per workspace in the bus
  std::optional<std::string> subject;
  std::string correlation_id;  // "cor_" + UUID for engine-built events
  std::uint32_t hop_count = 0;
  std::optional<resource::ChangeSummary> changes;
  JsonValue data;  // free payload; the router reads its member "version"

  bool operator==(const EventEnvelope&) const = default;
};

// The envelope as a JSON object, keys in declaration order; "subject" and
// "changes" are left out when absent, "data" is always written.
nlohmann::ordered_json to_json_value(const EventEnvelope& envelope);

// The same object as compact text. Fails only when a text is not valid
// UTF-8; the error is the writer's reason.
std::expected<std::string, std::string> to_json_text(const EventEnvelope& envelope);

// Reads a text that holds exactly one envelope (an object with keys in any
// order, or an array of its values), optionally surrounded by whitespace.
std::expected<EventEnvelope, JsonError> read_envelope(std::string_view text);

// A new envelope with fresh "evt_" and "cor_" ids, no subject, no changes and
// hop count 0.
EventEnvelope brain_event_envelope(std::string_view event_type, std::string workspace_id, ProducerRef producer,
                                   std::string idempotency_key, timestamp::UtcTime occurred_at, JsonValue data);

// The version an engine producer puts in its event's data ("version"): "v"
// and the nanoseconds since the epoch of `at` in 20 digits, raised past the
// last version this process gave, so that runs ending in one tick, or after
// the clock was set back, still follow each other. Subscriptions compare two
// such versions as numbers; against a job id (the version older engines
// gave) the "v" sorts above every hex digit, so a later run is the newer one.
// Safe from any thread.
std::string data_version(timestamp::UtcTime at);

}  // namespace tarvo_contracts::event
