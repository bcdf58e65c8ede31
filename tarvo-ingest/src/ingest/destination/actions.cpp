#include "ingest/destination/actions.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/http/value_template.hpp"
#include "ingest/template/templates.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::destination::actions {
namespace {

using Json = nlohmann::ordered_json;

std::string_view schema_type(ActionInputKind kind) {
  switch (kind) {
    case ActionInputKind::String:
      return "string";
    case ActionInputKind::Number:
      return "number";
    case ActionInputKind::Integer:
      return "integer";
    case ActionInputKind::Boolean:
      return "boolean";
    case ActionInputKind::Json:
      return "object";
    case ActionInputKind::Choice:
      return "string";
  }
  return "string";
}

template <class E>
std::string name_of(E value) {
  return std::string(decode_shape(decode::Tag<E>{}).name_of(value));
}

error::IngestError refused(std::string message) {
  return {.kind = error::ErrorKind::Validation, .message = std::move(message)};
}

bool blank(const Json& value) {
  return value.is_null() || (value.is_string() && text::trim_unicode(value.get_ref<const std::string&>()).empty());
}

// What a caller's value of the wrong kind is told it must be, or nothing when
// it fits. The request's templates send a value as it came, so a list given
// for a text would reach the outside tool as a list. A whole number written
// with a fraction of zero (8900.0) is a whole number, as the tool schema's
// "integer" allows it; a choice is checked against its options, and a json
// input takes any value.
std::optional<std::string_view> kind_mismatch(ActionInputKind kind, const Json& value) {
  switch (kind) {
    case ActionInputKind::String:
      if (!value.is_string()) return "a string";
      break;
    case ActionInputKind::Number:
      if (!value.is_number()) return "a number";
      break;
    case ActionInputKind::Integer: {
      const bool whole = value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                                       std::trunc(value.get<double>()) == value.get<double>());
      if (!whole) return "a whole number";
      break;
    }
    case ActionInputKind::Boolean:
      if (!value.is_boolean()) return "true or false";
      break;
    case ActionInputKind::Json:
    case ActionInputKind::Choice:
      break;
  }
  return std::nullopt;
}

}  // namespace

}  // namespace tarvo_ingest::destination::actions

namespace tarvo_ingest::destination {

using actions::ActionInfo;
using actions::ActionInputKind;

nlohmann::ordered_json actions::ActionSpec::tool_schema(std::string_view destination, std::string_view key) const {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [name, input] : inputs) {
    Json p = {{"type", schema_type(input.kind)}, {"title", input.label}};
    if (!input.description.empty()) p["description"] = input.description;
    if (input.default_value) p["default"] = *input.default_value;
    if (input.kind == ActionInputKind::Choice && !input.options.empty()) {
      auto& values = p["enum"] = Json::array();
      for (const auto& o : input.options) values.push_back(o.value);
    }
    properties[name] = std::move(p);
    if (input.required && !input.default_value) required.push_back(name);
  }
  return {{"name", fmt::format("{}.{}", destination, key)},
          {"description", description.empty() ? label : description},
          {"safety", name_of(safety)},
          {"requiresApproval", requires_approval()},
          {"parameters",
           {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(required)},
            {"additionalProperties", false}}}};
}

ActionInfo actions::ActionSpec::info(std::string_view destination, std::string_view key) const {
  ActionInfo out{.name = std::string(key),
                 .label = label,
                 .description = description,
                 .safety = safety,
                 .requires_approval = requires_approval(),
                 .idempotent = idempotent,
                 .tool_schema = std::make_shared<const Json>(tool_schema(destination, key))};
  for (const auto& [name, input] : inputs)
    out.inputs.push_back(
        {name, input.label, input.description, input.kind, input.required, input.default_value, input.options});
  return out;
}

namespace actions {

nlohmann::ordered_json to_json(const ActionInfo& info) {
  Json out = {{"name", info.name},
              {"label", info.label},
              {"description", info.description},
              {"safety", name_of(info.safety)},
              {"requiresApproval", info.requires_approval},
              {"idempotent", info.idempotent}};
  if (!info.inputs.empty()) {
    auto& inputs = out["inputs"] = Json::array();
    for (const auto& i : info.inputs) {
      Json one = {{"key", i.key},
                  {"label", i.label},
                  {"description", i.description},
                  {"kind", name_of(i.kind)},
                  {"required", i.required}};
      if (i.default_value) one["default"] = *i.default_value;
      if (!i.options.empty()) {
        auto& options = one["options"] = Json::array();
        for (const auto& o : i.options) options.push_back({{"value", o.value}, {"label", o.label}});
      }
      inputs.push_back(std::move(one));
    }
  }
  out["toolSchema"] = info.tool_schema ? *info.tool_schema : Json::object();
  return out;
}

std::expected<nlohmann::ordered_json, error::IngestError> validate_and_resolve_inputs(
    const ActionSpec& action, const nlohmann::ordered_json& given) {
  if (given.is_object())
    for (const auto& [key, value] : given.items()) {
      bool declared =
          std::any_of(action.inputs.begin(), action.inputs.end(), [&](const auto& i) { return i.first == key; });
      if (!declared) return std::unexpected(refused(fmt::format("Action {} has no input `{}`.", action.label, key)));
    }
  Json out = Json::object();
  for (const auto& [key, input] : action.inputs) {
    const Json* value = given.is_object() && given.contains(key) ? &given[key] : nullptr;
    if (value == nullptr && input.default_value) value = input.default_value.get();
    if (value == nullptr || blank(*value)) {
      if (input.required)
        return std::unexpected(refused(fmt::format("Action {}: `{}` is required.", action.label, input.label)));
      if (value == nullptr) continue;
    }
    // Only the caller's values: a default is the destination file's, which
    // the caller cannot mend.
    const bool given_here = given.is_object() && given.contains(key);
    if (given_here && !value->is_null()) {
      if (auto expected = kind_mismatch(input.kind, *value)) {
        return std::unexpected(
            refused(fmt::format("Action {}: `{}` must be {}.", action.label, input.label, *expected)));
      }
    }
    if (input.kind == ActionInputKind::Choice && !input.options.empty() && !value->is_null()) {
      bool known = value->is_string() && std::any_of(input.options.begin(), input.options.end(), [&](const auto& o) {
                     return o.value == value->get_ref<const std::string&>();
                   });
      if (!known)
        return std::unexpected(refused(fmt::format("Action {}: invalid choice for `{}`.", action.label, input.label)));
    }
    out[key] = *value;
  }
  return out;
}

std::expected<nlohmann::ordered_json, error::IngestError> render_json_preview(const nlohmann::ordered_json& value,
                                                                              const template_::Templates& templates,
                                                                              const nlohmann::ordered_json& context) {
  // The dry run shows the body the send would send, so it renders with the
  // send's renderer: a lone expression keeps its value's kind.
  auto r = http::render_request_template(value, templates, context);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->value_or(Json());
}

}  // namespace actions
}  // namespace tarvo_ingest::destination
