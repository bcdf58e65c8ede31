// engine/control/attribution.hpp: the attribution configuration of the
// workspace: session settings, attribution models with their numbered
// versions and the one default model, and the workspace attribution settings.
//
//   auto v = save_attribution_model(db, {.name = "Linear", .channel_grouping_id = g, .definition = doc});
//   auto newest = attribution_settings(db);          // none before the first save
//   set_default_attribution_model(db, v->model_id);
//
// Every save appends a version numbered one above the highest of its scope
// (the table for sessions and settings, the model for model versions); the
// tables' triggers refuse any change of a stored version. The optimistic
// checks run inside the save's transaction, so two saves cannot interleave.
// Stored JSON that no longer parses reads as null (an event list as empty):
// the modules that read the documents report it. Each operation holds the
// control database's lock for its statement or transaction only.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

// The payload of an error that refuses what the caller asked (a stale
// version, an unknown model) rather than a fault of the database.
struct AttributionRefusal {};
// Whether the error, or one of its causes, is such a refusal.
bool is_attribution_refusal(const errs::Error& error);
errs::Error attribution_refusal(std::string message);

inline constexpr std::string_view kNoAttributionModel = "No attribution model with this id.";

struct SessionSettingsVersion {
  std::int64_t version = 0;
  std::int64_t idle_gap_minutes = 0;
  std::vector<std::string> excluded_events;
  std::string created_at;
  bool operator==(const SessionSettingsVersion&) const = default;
};

struct AttributionModel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool is_default = false;
  std::optional<std::string> current_version_id;
  std::string created_at;
  std::string updated_at;
  bool operator==(const AttributionModel&) const = default;
};

struct AttributionModelVersion {
  std::string id;
  std::string model_id;
  std::int64_t version_number = 0;
  std::string channel_grouping_id;
  nlohmann::ordered_json definition;
  std::string created_at;
  bool operator==(const AttributionModelVersion&) const = default;
};

struct AttributionSettingsVersion {
  std::string id;
  std::int64_t version_number = 0;
  nlohmann::ordered_json definition;
  std::string created_at;
  bool operator==(const AttributionSettingsVersion&) const = default;
};

struct SaveAttributionModel {
  std::string_view name;
  std::string_view channel_grouping_id;
  const nlohmann::ordered_json& definition;
  std::optional<std::string_view> model_id;  // none creates a model
  std::optional<std::string_view> expected_current_version_id;
  std::optional<std::string_view> description;
};

std::expected<std::optional<SessionSettingsVersion>, errs::Error> session_settings(ControlDb& db);
// Stores the next version; the table refuses a gap outside 1 to 1440.
std::expected<SessionSettingsVersion, errs::Error> save_session_settings(ControlDb& db, std::int64_t idle_gap_minutes,
                                                                         const std::vector<std::string>& excluded);

std::expected<std::optional<AttributionModel>, errs::Error> attribution_model(ControlDb& db, std::string_view id);
// The models that have a current version, the most recently saved first, then by name.
std::expected<std::vector<AttributionModel>, errs::Error> attribution_models(ControlDb& db);
std::expected<std::optional<AttributionModelVersion>, errs::Error> attribution_model_version(ControlDb& db,
                                                                                             std::string_view id);
// Every version of the model, the highest number first.
std::expected<std::vector<AttributionModelVersion>, errs::Error> attribution_model_versions(ControlDb& db,
                                                                                            std::string_view model_id);
// A new version (of a new model without `model_id`). Refusals: "No
// attribution model with this id.", "Attribution model changed; reload
// before saving".
std::expected<AttributionModelVersion, errs::Error> save_attribution_model(ControlDb& db,
                                                                           const SaveAttributionModel& save);
// Makes the model the one default, or leaves none without an id.
std::expected<void, errs::Error> set_default_attribution_model(ControlDb& db, std::optional<std::string_view> model_id);

std::expected<std::optional<AttributionSettingsVersion>, errs::Error> attribution_settings(ControlDb& db);
// Refuses with "Attribution settings changed; reload before saving" unless
// `expected_version_id` names the newest version (none before the first).
std::expected<AttributionSettingsVersion, errs::Error> save_attribution_settings(
    ControlDb& db, std::optional<std::string_view> expected_version_id, const nlohmann::ordered_json& definition);

}  // namespace tarvo_engine::control
