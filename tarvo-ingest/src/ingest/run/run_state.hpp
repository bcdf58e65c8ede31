// ingest/run/run_state.hpp: what a run reports about itself besides its rows: the
// error part of its job events and the schema drift it met.
//
//   auto info = events::ErrorInfo::from(error);   // category, retryable, message
//   nlohmann::ordered_json j = info;              // {"category":"rate_limit","retryable":true,"message":"…"}
//
//   events::Drift total;
//   total.add(chunk_drift);                       // once per staged chunk
//   nlohmann::ordered_json d = total;             // {"values":{"spend":2}} or {}
//
// The run's cursors live in the state store (state/state_store.hpp).
//
// Both types are plain values, moved between tasks and threads; `Drift::add`
// needs exclusive access to the drift it changes.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::events {

// The error as job events carry it. The HTTP status, the wait flag, the body
// and the detail of the error stay out: events are shown to users and kept.
struct ErrorInfo {
  error::Category category = error::Category::Internal;
  // rate_limit, server, timeout and transient: a later sync may succeed as it is.
  bool retryable = false;
  std::string message;

  static ErrorInfo from(const error::IngestError& error);

  bool operator==(const ErrorInfo&) const = default;
};

// {"category": <name>, "retryable": <bool>, "message": <text>}, in this order.
void to_json(nlohmann::ordered_json& j, const ErrorInfo& info);

// Rows that did not fit the table, counted by name. The maps are ordered by
// name so that the JSON form does not depend on the order chunks arrived in.
struct Drift {
  // Per column: rows whose value could not be stored in the column's type.
  std::map<std::string, std::uint64_t> values;
  // Per field: rows that carried a field the table has no column for.
  std::map<std::string, std::uint64_t> fields;

  // Adds the other drift's counts to this one's, name by name.
  void add(const Drift& other);

  bool operator==(const Drift&) const = default;
};

// {"values": {...}, "fields": {...}}, each key left out when its map is
// empty, so that a run without drift writes {}.
void to_json(nlohmann::ordered_json& j, const Drift& drift);

}  // namespace tarvo_ingest::events
