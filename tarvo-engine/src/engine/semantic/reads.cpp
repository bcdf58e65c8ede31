/*
 * Passes each read on to the control function of the same name and moves the result, field by
 * field, into the registry's records. A store error is handed back unchanged. The two
 * single-record reads keep absence apart from failure: no record is a success holding an empty
 * optional.
 */
#include "engine/semantic/reads.hpp"

#include "engine/control/attribution.hpp"

namespace tarvo_engine::semantic::reads {

std::expected<std::vector<AttributionModel>, errs::Error> attribution_models(control::ControlDb& db) {
  auto stored = control::attribution_models(db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<AttributionModel> out;
  for (auto& m : *stored) {
    out.push_back({.id = std::move(m.id),
                   .name = std::move(m.name),
                   .is_default = m.is_default,
                   .current_version_id = std::move(m.current_version_id)});
  }
  return out;
}

std::expected<std::optional<AttributionSettings>, errs::Error> attribution_settings(control::ControlDb& db) {
  auto stored = control::attribution_settings(db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Must follow the error check, since dereferencing a failed expected is undefined. The first
  // star opens the expected, and the test then asks whether the optional holds a record.
  if (!*stored) return std::optional<AttributionSettings>();
  return AttributionSettings{.id = std::move((*stored)->id), .definition = std::move((*stored)->definition)};
}

std::expected<std::optional<AttributionModelVersion>, errs::Error> attribution_model_version(control::ControlDb& db,
                                                                                             std::string_view id) {
  auto stored = control::attribution_model_version(db, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<AttributionModelVersion>();
  // Bound by reference, so the moves below empty the local result and copy no strings.
  auto& v = **stored;
  return AttributionModelVersion{.id = std::move(v.id),
                                 .model_id = std::move(v.model_id),
                                 .channel_grouping_id = std::move(v.channel_grouping_id),
                                 .definition = std::move(v.definition)};
}

}  // namespace tarvo_engine::semantic::reads
