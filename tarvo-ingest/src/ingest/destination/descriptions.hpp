// ingest/destination/descriptions.hpp: what the app and AI tools are told of a
// destination's objects: modes, key, fields with their hints, properties,
// choices, target and settings.
//
//   auto json = to_json(file.objects[0].second.info("contacts"));
//   // {"name":"contacts","label":"Contacts",...,"key":"email","fields":[{"name":"email",...}]}
//
// The app never reads destination files; it reads these records. Pure
// functions of the file; any thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/destination/file/objects.hpp"

namespace tarvo_ingest::destination {

struct ObjectFieldInfo {
  std::string name;
  std::string label;
  std::string description;
  bool required = false;
  FieldKind kind = FieldKind::String;
  bool generated = false;  // `otherwise` fills it when unmapped
  bool hashed = false;     // its transforms hash it
  bool phone = false;      // the sync's default phone country matters to it
  std::vector<std::string> suggest;
};

struct LabelInfo {
  std::string label;
  std::string description;
};

struct ChoiceInfo {
  std::string name;
  std::string label;
  std::string description;
};

struct OperationInfo {
  std::string label;
  std::string description;
  std::vector<ChoiceInfo> choices;
};

struct ObjectInfo {
  std::string name;
  std::string label;
  std::string description;
  std::vector<Mode> modes;
  Resend resend{};
  std::optional<std::string> key;  // written as null when absent
  bool row_is_key = false;
  std::vector<std::string> require_one_of;
  std::vector<ObjectFieldInfo> fields;
  std::optional<LabelInfo> properties;
  std::optional<OperationInfo> operation;
  std::optional<LabelInfo> target;
  std::vector<ObjectSettingSpec> settings;
};

// Keys in a fixed order; optional members left out, `key` written as null.
nlohmann::ordered_json to_json(const ObjectInfo& info);

}  // namespace tarvo_ingest::destination
