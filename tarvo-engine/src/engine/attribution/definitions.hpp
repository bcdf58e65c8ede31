// engine/attribution/definitions.hpp: the two documents of attribution: a
// model version's definition (what it credits and how) and the workspace's
// attribution settings (which sources take part, and how their events count).
//
//   auto def = definitions::read_model(node);        // expected<ModelDefinition, reader's message>
//   if (auto ok = def->check(); !ok) refuse(ok.error());   // "Add at least one conversion"
//   store(definitions::write(*def));                 // keys in declared order, 7.0 for 7
//
// A document is read from JSON as an object (keys exact, unknown ones
// refused) or as an array of its values in declared order; reading stops at
// the first error, whose message is the reader's ("missing field `x`").
// `check` runs the documents' rules in a fixed order and gives the message of
// the first that fails; the messages end without a full stop, as the screens
// show them. Values and pure functions, safe from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "decode/node.hpp"

namespace tarvo_engine::attribution::definitions {

// The allowed values, in the order messages list them.
inline constexpr std::string_view kValueSources[] = {"event_property", "customer_property", "event_count"};
inline constexpr std::string_view kOccurrenceScopes[] = {"all", "first", "repeat"};
inline constexpr std::string_view kAllocationMethods[] = {"first_touch", "last_touch", "linear",
                                                          "u_shaped",    "time_decay", "participation"};
inline constexpr std::string_view kDirectPolicies[] = {"ignore_when_non_direct", "include_all", "exclude_all"};
inline constexpr std::string_view kChannelTreatments[] = {"include", "fallback", "exclude"};
inline constexpr std::string_view kEvidenceTypes[] = {"visit", "click", "non_click", "self_report"};
// The channel_treatment key of a grouping's catch-all channel.
inline constexpr std::string_view kOtherChannel = "__other__";

struct Conversion {
  std::string definition_id;
  std::string source_id;
  std::string event_name;
  std::string value_source;
  std::string value_property;
  std::string occurrence_scope;

  // The compact JSON array of source, event, value source, value property
  // and scope: the conversion across versions of a model.
  std::string semantic_key() const;
  bool operator==(const Conversion&) const = default;
};

struct ModelDefinition {
  std::vector<Conversion> conversions;
  std::string allocation_method;
  std::int64_t lookback_days = 0;
  std::optional<std::string> direct_policy;
  std::optional<std::map<std::string, std::string>> channel_treatment;
  std::vector<std::string> eligible_evidence_types;
  std::string reporting_timezone;
  double time_decay_half_life_days = 0;
  double reported_credit_share = 0;

  // Nothing, or the message of the first rule that fails.
  std::expected<void, std::string> check() const;
  bool operator==(const ModelDefinition&) const = default;
};

struct SourceEvent {
  std::string source_id;
  std::string event_name;
  bool operator==(const SourceEvent&) const = default;
};
struct EvidenceFields {
  std::string source_id;
  std::vector<std::string> property_paths;
  bool operator==(const EvidenceFields&) const = default;
};
struct EvidenceType {
  std::string source_id;
  std::string event_name;
  std::string evidence_type;
  bool operator==(const EvidenceType&) const = default;
};
struct ModelBinding {
  std::string source_id;
  std::string model_id;
  bool operator==(const ModelBinding&) const = default;
};

struct SettingsDefinition {
  std::vector<std::string> participating_source_ids;
  bool enabled = false;
  std::vector<SourceEvent> excluded_touchpoint_events;
  std::vector<EvidenceFields> enabled_evidence_fields;
  std::vector<EvidenceType> event_evidence_types;
  std::vector<ModelBinding> event_model_bindings;

  std::expected<void, std::string> check() const;
  bool operator==(const SettingsDefinition&) const = default;
};

// The documents from a parsed JSON value, or the reader's message.
std::expected<ModelDefinition, std::string> read_model(const decode::Node& value);
std::expected<SettingsDefinition, std::string> read_settings(const decode::Node& value);
// The same from a stored JSON value.
std::expected<ModelDefinition, std::string> read_model(const nlohmann::ordered_json& value);
std::expected<SettingsDefinition, std::string> read_settings(const nlohmann::ordered_json& value);

// The documents as JSON objects, keys in declared order; a model's absent
// direct policy or channel treatment is left out.
nlohmann::ordered_json write(const ModelDefinition& definition);
nlohmann::ordered_json write(const SettingsDefinition& definition);

// "self_report", "click", "non_click" or "visit", from the event's name.
std::string_view inferred_evidence_type(std::string_view event_name);

// Five runs of 8, 4, 4, 4 and 12 hexadecimal digits split by "-".
bool is_uuid(std::string_view text);
// Nothing left once Unicode white space is off both ends.
bool is_blank(std::string_view text);

}  // namespace tarvo_engine::attribution::definitions
