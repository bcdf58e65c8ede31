/*
 * Turns an object's specification into the record the app is shown, and that record into JSON.
 * ObjectSpec::info copies the texts and settings and boils each field's rules down to yes or no
 * flags, and to_json writes the result in a fixed key order. Enum values are written with the
 * words of their decode tables, so the app sees the same spelling as a destination file uses. Both
 * steps only read their input and return a new value, so nothing is shared between calls.
 */
#include "ingest/destination/descriptions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"

namespace tarvo_ingest::destination {
namespace {

// The tag picks the decode_shape overload of E, so an enum can be written here only if it has such
// a table. With the table of ActionSafety, for one, ReadOnly would come out as "read_only".
template <class E>
std::string name_of(E value) {
  return std::string(decode_shape(decode::Tag<E>{}).name_of(value));
}

bool has(const std::vector<Transform>& list, Transform t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// Properties and target both go through here, which keeps their JSON the same shape.
nlohmann::ordered_json label_json(const LabelInfo& l) { return {{"label", l.label}, {"description", l.description}}; }

}  // namespace

// The name is passed in because a file keeps its objects as pairs of name and spec. The record
// holds copies, so it may outlive the spec.
ObjectInfo ObjectSpec::info(std::string_view name) const {
  ObjectInfo out{.name = std::string(name),
                 .label = label,
                 .description = description,
                 .modes = modes,
                 .resend = resend,
                 .key = key,
                 .row_is_key = row_is_key,
                 .require_one_of = require_one_of,
                 .settings = settings};
  for (const auto& [field, spec] : fields) {
    // Only the fact that a rule exists goes out, not the rule itself: a field with an `otherwise`
    // and a Sha256 transform becomes generated and hashed, and neither the fallback value nor the
    // transform list is passed on.
    out.fields.push_back({.name = field,
                          .label = spec.label,
                          .description = spec.description,
                          .required = spec.required,
                          .kind = spec.kind,
                          .generated = spec.otherwise.has_value(),
                          .hashed = has(spec.transforms, Transform::Sha256),
                          .phone = has(spec.transforms, Transform::PhoneE164),
                          .suggest = spec.suggest});
  }
  if (properties) out.properties = LabelInfo{properties->label, properties->description};
  // The target's `options`, the name of the list its values come from, stays behind; the record
  // has just the two texts.
  if (target) out.target = LabelInfo{target->label, target->description};
  if (operation) {
    OperationInfo op{.label = operation->label, .description = operation->description};
    for (const auto& [choice, spec] : operation->choices) op.choices.push_back({choice, spec.label, spec.description});
    out.operation = std::move(op);
  }
  return out;
}

nlohmann::ordered_json to_json(const ObjectInfo& info) {
  nlohmann::ordered_json out;
  out["name"] = info.name;
  out["label"] = info.label;
  out["description"] = info.description;
  // An ordered_json object keeps its members in a vector, so adding a key to `out` may move them
  // and leave this reference dangling. The array is therefore filled before the next key is added;
  // the same goes for `fields`, `settings` and `options` below.
  auto& modes = out["modes"] = nlohmann::ordered_json::array();
  for (Mode m : info.modes) modes.push_back(name_of(m));
  out["resend"] = name_of(info.resend);
  // A default-made JSON value is null, so a reader finds `key` in the object whether or not there
  // is one.
  out["key"] = info.key ? nlohmann::ordered_json(*info.key) : nlohmann::ordered_json();
  // Left out when false, as `requireOneOf` is when empty: a reader must take a missing key as
  // false or as an empty list.
  if (info.row_is_key) out["rowIsKey"] = true;
  if (!info.require_one_of.empty()) out["requireOneOf"] = info.require_one_of;
  auto& fields = out["fields"] = nlohmann::ordered_json::array();
  for (const auto& f : info.fields) {
    // A braced list made up of pairs that start with a string becomes a JSON object. The flags are
    // written even when false and `suggest` even when empty, unlike the optional keys of the
    // object around them.
    fields.push_back({{"name", f.name},
                      {"label", f.label},
                      {"description", f.description},
                      {"required", f.required},
                      {"kind", name_of(f.kind)},
                      {"generated", f.generated},
                      {"hashed", f.hashed},
                      {"phone", f.phone},
                      {"suggest", f.suggest}});
  }
  if (info.properties) out["properties"] = label_json(*info.properties);
  if (info.operation) {
    auto choices = nlohmann::ordered_json::array();
    for (const auto& c : info.operation->choices)
      choices.push_back({{"name", c.name}, {"label", c.label}, {"description", c.description}});
    out["operation"] = {
        {"label", info.operation->label}, {"description", info.operation->description}, {"choices", choices}};
  }
  if (info.target) out["target"] = label_json(*info.target);
  if (!info.settings.empty()) {
    auto& settings = out["settings"] = nlohmann::ordered_json::array();
    for (const auto& s : info.settings) {
      // Built apart and moved in once complete, since `default` and `options` are added only for a
      // setting that has them.
      nlohmann::ordered_json one = {{"key", s.key},
                                    {"label", s.label},
                                    {"description", s.description},
                                    {"kind", name_of(s.kind)},
                                    {"required", s.required}};
      if (s.default_value) one["default"] = *s.default_value;
      if (!s.options.empty()) {
        auto& options = one["options"] = nlohmann::ordered_json::array();
        for (const auto& o : s.options) options.push_back({{"value", o.value}, {"label", o.label}});
      }
      settings.push_back(std::move(one));
    }
  }
  return out;
}

}  // namespace tarvo_ingest::destination
