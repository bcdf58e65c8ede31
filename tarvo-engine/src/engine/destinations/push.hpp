// engine/destinations/push.hpp: starting destination push jobs.
#pragma once
#include <expected>
#include <string>
#include <vector>

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::destinations {

// Starts a push of the destination and gives the new job's id, or the start
// error's sentence.
std::expected<std::string, std::string> start_push(api::EngineState& state, const std::string& destination_id,
                                                   const std::string& trigger);

// After an import of the source: starts a push, with the trigger "upstream",
// of every active destination whose inputs include the source or one of the
// models (ids) the import changed, in destination id order. Blocking; never
// fails toward the caller: a push that cannot start is logged.
void push_after_import(api::EngineState& state, const std::string& source_id, const std::vector<std::string>& models);

// The row-matching conditions of the MERGE that takes staged rows (alias S)
// into a BigQuery table (alias T), one per key column in order:
// T.`key` IS NOT DISTINCT FROM S.`key`, a backslash before every backslash
// and backtick of the name; null keys match.
std::vector<std::string> merge_conditions(const std::vector<std::string>& keys);
// The conditions joined with " AND ", the MERGE's ON clause.
std::string merge_on(const std::vector<std::string>& keys);

}  // namespace tarvo_engine::destinations
