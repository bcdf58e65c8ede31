// engine/attribution/configuration.hpp: saving and reading the attribution
// configuration the screens show: models, the workspace settings, the
// session settings, the Channel Groupings a model may credit, the reporting
// zone and suggested event exclusions.
//
//   auto v = attribution::save_model(state, {.name = "Linear", .channel_grouping_id = g, .definition = node});
//   auto page = attribution::page(state);           // models, groupings, zone
//   auto key = attribution::channel_key("Paid Search/EU");   // "bucket_Paid_Search_EU"
//
// The saves validate what the documents cannot judge alone (names, the
// grouping, the sources, the event catalogue) and hand the rest to the store
// (control/attribution). Their refusals carry `control::AttributionRefusal`
// and a sentence for the user; a neighbour's fault (the control database,
// the warehouse) passes through unchanged. Blocking: run on the blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/node.hpp"
#include "engine/attribution/definitions.hpp"
#include "engine/control/attribution.hpp"
#include "errs/error.hpp"

namespace tarvo_model::grouping {
struct GroupingConfig;
}

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::attribution {

struct SessionSettings {
  std::int64_t version = 0;  // 0 before the first save
  std::int64_t idle_gap_minutes = 30;
  std::vector<std::string> excluded_events;
  bool operator==(const SessionSettings&) const = default;
};

struct ChannelOption {
  std::string key;
  std::string label;
  std::string role;  // "direct" or "standard"
  bool operator==(const ChannelOption&) const = default;
};

struct GroupingChoice {
  std::string id;
  std::string name;
  std::vector<ChannelOption> channels;  // configuration order, the other channel last
};

struct ModelSummary {
  control::AttributionModel model;
  control::AttributionModelVersion current_version;
};

struct AttributionPage {
  std::vector<ModelSummary> models;
  std::vector<GroupingChoice> groupings;
  std::string reporting_timezone;
};

struct ModelDetail {
  control::AttributionModel model;
  std::vector<control::AttributionModelVersion> versions;  // highest number first
};

struct AttributionSettingsView {
  std::optional<control::AttributionSettingsVersion> version;
  definitions::SettingsDefinition definition;
  // source id → event name → inferred evidence type
  std::map<std::string, std::map<std::string, std::string>> inferred_evidence_types;
  bool identity_ready = false;
};

struct SaveModel {
  std::string_view name;
  std::string_view channel_grouping_id;
  const decode::Node& definition;
  std::optional<std::string_view> model_id;
  std::optional<std::string_view> description;
  std::optional<std::string_view> expected_current_version_id;
};

std::expected<control::AttributionModelVersion, errs::Error> save_model(api::EngineState& state, const SaveModel& body);
std::expected<SessionSettings, errs::Error> save_sessions(api::EngineState& state, std::int64_t idle_gap_minutes,
                                                          const std::vector<std::string>& excluded_events);
// The newest session settings, or the defaults before the first save.
std::expected<SessionSettings, errs::Error> sessions(api::EngineState& state);
std::expected<control::AttributionSettingsVersion, errs::Error> save_settings(
    api::EngineState& state, std::optional<std::string_view> expected_version_id, const decode::Node& definition);

// The setting `time_zone`, else the machine's zone, else "UTC".
std::expected<std::string, errs::Error> reporting_timezone(api::EngineState& state);
// Events of the source none of whose events of its newest 30 days carries
// a marketing or page signal.
std::expected<std::vector<std::string>, errs::Error> suggested_exclusions(api::EngineState& state,
                                                                          std::string_view source_id);
std::expected<AttributionPage, errs::Error> page(api::EngineState& state);
std::expected<std::optional<ModelDetail>, errs::Error> model(api::EngineState& state, std::string_view model_id);
// The channel classifiers of events, by lower-cased name.
std::expected<std::vector<GroupingChoice>, errs::Error> groupings(api::EngineState& state);
std::expected<AttributionSettingsView, errs::Error> settings(api::EngineState& state);
// Source id → its catalogued event names in byte order.
std::expected<std::map<std::string, std::vector<std::string>>, errs::Error> events_by_source(api::EngineState& state);
// The settings as they stand for the sources still connected: a removed
// source leaves every list of them.
std::expected<definitions::SettingsDefinition, errs::Error> connected_only(api::EngineState& state,
                                                                           definitions::SettingsDefinition d);
// The stored settings document, or the default one before the first save.
std::expected<definitions::SettingsDefinition, errs::Error> settings_definition(api::EngineState& state);

std::vector<ChannelOption> channels(const tarvo_model::grouping::GroupingConfig& config);
std::string channel_key(std::string_view channel_id);

}  // namespace tarvo_engine::attribution
