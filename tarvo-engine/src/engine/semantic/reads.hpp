// engine/semantic/reads.hpp: what the registry reads of the attribution
// store (control/attribution), in the registry's own records: models with a
// current version, the newest settings, one model version. Each read holds
// the database for its own statement only.
//
//   auto models = attribution_models(db);         // most recently updated first
//   auto v = attribution_model_version(db, id);   // none for an unknown id
//
// JSON columns read leniently (text that does not parse is null); every other
// column of the wrong type fails the read.
#pragma once
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/semantic/inputs.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::semantic::reads {

std::expected<std::vector<AttributionModel>, errs::Error> attribution_models(control::ControlDb& db);
std::expected<std::optional<AttributionSettings>, errs::Error> attribution_settings(control::ControlDb& db);
std::expected<std::optional<AttributionModelVersion>, errs::Error> attribution_model_version(control::ControlDb& db,
                                                                                             std::string_view id);

}  // namespace tarvo_engine::semantic::reads
