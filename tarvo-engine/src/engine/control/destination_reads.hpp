// engine/control/destination_reads.hpp: what destinations read, as the
// models' lineage, graph and enablement need it.
//
//   auto reads = destination_reads(db, destination_id);   // {{"source", id}, {"model", id}, ...}
//   auto ids = destinations_syncing(db, model_id);         // active destinations with an active sync of it
//   auto readers = destinations_reading(db, source_id);    // every destination that sends its rows
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

// The destination's inputs, then the input of each of its syncs, as (kind,
// id) with kind "source" or "model"; inputs and syncs in creation order.
std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error> destination_reads(
    ControlDb& db, std::string_view destination_id);

// The distinct ids of the active destinations that have an active sync of
// the source or model with this id, by id.
std::expected<std::vector<std::string>, errs::Error> destinations_syncing(ControlDb& db, std::string_view id);

// The ids of every destination sync that reads the source or model with
// this id, a source's own models included, by id.
std::expected<std::vector<std::string>, errs::Error> syncs_reading(ControlDb& db, std::string_view id);

// The distinct ids of the destinations whose syncs or inputs read the source
// or model with this id, a source's own models included, by id.
std::expected<std::vector<std::string>, errs::Error> destinations_reading(ControlDb& db, std::string_view id);

}  // namespace tarvo_engine::control
