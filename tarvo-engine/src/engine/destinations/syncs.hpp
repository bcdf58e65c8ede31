// engine/destinations/syncs.hpp: what the sync routes and a destination's push
// share about its syncs: the warehouse relation an input names, the run
// records that never fail the push, and the stored form of the settings.
//
//   auto in = syncs::input(state, {"source", "s1", "shopify_s1_orders"});   // raw.shopify_s1_orders, or a reason
//   if (!in) refuse("The input: " + in.error() + ".");
//   syncs::record(state, job_id, sync, "completed", counts, {}, {}, started_at);
//
// Reasons read as the end of a sentence ("its source was removed"). The
// relation is refused when a failing blocking data-quality check guards it.
// `input` blocks on the control database and the warehouse's check list:
// run it on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/syncs.hpp"
#include "engine/studio/table_ref.hpp"
#include "errs/error.hpp"
#include "ingest/destination/sync.hpp"

namespace duck {
class Connection;
}
namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::destinations::syncs {

struct ResolvedInput {
  studio::TableRef table;
  // The table of a source; the name of a model.
  std::string label;
};

std::expected<ResolvedInput, std::string> input(api::EngineState& state, const control::syncs::SyncInput& input);
// The relation, or the block message of the check that guards it.
std::expected<studio::TableRef, std::string> readable_table(api::EngineState& state, std::string schema,
                                                            std::string table);

// Whether the warehouse holds a table or view of that name: a sync's input
// whose source has not synced it, or that left the warehouse since the sync
// was set up, has none, and its delivery would only answer DuckDB's catalog
// error.
std::expected<bool, errs::Error> relation_exists(duck::Connection& conn, const studio::TableRef& table);

// The run of one sync within a push job; a failed write is logged at error
// level and the caller goes on. Without a start time, now.
void record(api::EngineState& state, std::string_view job_id, const control::syncs::DestinationSync& sync,
            std::string_view status, const nlohmann::ordered_json& counts, std::optional<std::string> error,
            std::optional<std::string> error_kind, std::optional<std::string> started_at);
// One line of a job's events; a failed write is logged at warn level.
void record_job_event(control::ControlDb& db, std::string_view job_id, std::string_view level,
                      std::string_view message);

// The syncs whose state is exactly "active", in their order.
std::vector<control::syncs::DestinationSync> active_syncs(const std::vector<control::syncs::DestinationSync>& all);

// The settings as they are stored and answered: object, mode, mapping,
// properties, cursor, key and sendNulls always; the rest only when set.
nlohmann::ordered_json to_json(const tarvo_ingest::destination::sync::SyncSettings& settings);
nlohmann::ordered_json to_json(const tarvo_ingest::destination::sync::SyncTarget& target);
nlohmann::ordered_json to_json(const tarvo_ingest::destination::sync::NullPolicy& policy);
nlohmann::ordered_json to_json(const tarvo_ingest::destination::sync::MappedValue& value);

}  // namespace tarvo_engine::destinations::syncs
