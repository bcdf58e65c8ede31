#include "engine/mcp/writes/model_mapping.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/args.hpp"
#include "engine/mcp/writes/json_reads.hpp"

namespace tarvo_engine::mcp::writes {

using namespace reads;

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> optional_text(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

ModelNames model_names(const JsonValue& model) {
  ModelNames names;
  if (const auto* id = text_member(model.get(), "id")) names.id = *id;
  const auto* name = text_member(model.get(), "name");
  names.name = name ? *name : names.id;
  return names;
}

std::expected<std::string, std::string> customer_mapping_model_id(const JsonValue& arguments) {
  tools::Args reader(arguments.get());
  if (auto allowed = reader.only({"modelId", "dataType", "userIdColumn", "properties", "identitySourceId"}); !allowed) {
    return std::unexpected(allowed.error());
  }
  auto type = reader.required_str("dataType");
  if (!type) return std::unexpected(type.error());
  if (*type != "user") {
    return std::unexpected(
        fmt::format("qel maps a model's rows as customers only (dataType \"user\"); {} is not on this Mac.", *type));
  }
  return reader.required_str("modelId");
}

std::expected<void, std::string> check_mappable(const JsonValue& model) {
  if (!null_or_absent(model.get(), "tarvoModel")) {
    return std::unexpected(
        std::string("qel keeps this model in step with your sources; it has no mapping of its own."));
  }
  return {};
}

std::optional<JsonValue> find_model_record(const JsonValue& id_systems, const std::optional<std::string>& source,
                                           std::string_view model_id) {
  if (!id_systems.get().is_array()) return std::nullopt;
  for (const auto& system : id_systems.get()) {
    const auto* kind = text_member(system, "kind");
    if (!kind || *kind != "record") continue;
    const auto* owner = text_member(system, source ? "sourceId" : "modelId");
    if (owner && *owner == (source ? std::string_view(*source) : model_id)) return JsonValue(system);
  }
  return std::nullopt;
}

std::expected<CustomerMapping, std::string> merge_customer_mapping(const JsonValue& arguments, const JsonValue& model,
                                                                   const JsonValue& user_mapping) {
  const Json& args = arguments.get();
  const Json& answer = user_mapping.get();
  tools::Args reader(args);
  auto names = model_names(model);
  const Json* saved = member(answer, "mapping");
  bool has_saved = saved && !saved->is_null();
  static const Json none = Json::object();
  const Json& mapping = has_saved ? *saved : none;

  const Json* saved_columns = member(mapping, "columnMapping");
  Json columns = saved_columns && saved_columns->is_object() ? *saved_columns : Json::object();
  bool fields_changed = false;
  auto user_id = reader.str("userIdColumn");
  if (!user_id) return std::unexpected(user_id.error());
  if (*user_id) {
    columns["user_id"] = **user_id;
    fields_changed = true;
  }
  if (const Json* properties = member(args, "properties"); properties && !properties->is_null()) {
    if (!properties->is_object()) return std::unexpected(std::string("properties must be { field: column }."));
    for (const auto& [field, column] : properties->items()) {
      if (!column.is_string()) return std::unexpected(fmt::format("properties.{} must be a column name.", field));
      columns[field] = column;
    }
    fields_changed = fields_changed || !properties->empty();
  }

  const auto* saved_source = text_member(mapping, "sourceId");
  std::optional<std::string> source;
  if (const Json* asked = member(args, "identitySourceId")) {
    if (asked->is_string()) {
      source = asked->get<std::string>();
    } else if (!asked->is_null()) {
      return std::unexpected(std::string("identitySourceId must be a source ID."));
    }
  } else {
    source = optional_text(saved_source);
  }
  // A model that belongs to a source cannot leave it, whatever the call asks.
  if (const auto* fixed = text_member(answer, "fixedSourceId")) source = *fixed;

  bool same_source = has_saved && (saved_source ? source && *source == *saved_source : !source);
  if (same_source && !fields_changed) {
    return std::unexpected(std::string("Pass userIdColumn, properties or identitySourceId to change."));
  }
  const Json& systems = list_or_empty(answer, "idSystems");
  std::string key_system;
  if (same_source) {
    if (const auto* key = text_member(mapping, "keySystem")) key_system = *key;
  } else {
    auto record = find_model_record(JsonValue(systems), source, names.id);
    const auto* key = record ? text_member(record->get(), "key") : nullptr;
    if (!key) {
      return std::unexpected(source ? fmt::format("Source ID {} is not connected.", *source)
                                    : std::string("qel could not find this model's record ID system."));
    }
    key_system = *key;
  }

  // Identity columns on the previous source's or the model's own record ID
  // system name identifiers of another owner once the source changes.
  std::set<std::string> shared;
  for (const auto& system : systems) {
    const auto* key = text_member(system, "key");
    if (key && null_or_absent(system, "sourceId") && null_or_absent(system, "modelId")) shared.insert(*key);
  }
  Json identity = Json::array();
  for (const auto& entry : list_or_empty(answer, "identity")) {
    const auto* system = text_member(entry, "idSystem");
    if (!same_source && !(system && shared.contains(*system))) continue;
    Json kept = Json::object();
    kept["column"] = copy_or_null(entry, "column");
    kept["idSystem"] = copy_or_null(entry, "idSystem");
    identity.push_back(std::move(kept));
  }

  Json body = Json::object();
  body["sourceId"] = source ? Json(*source) : Json();
  body["columnMapping"] = std::move(columns);
  body["keySystem"] = std::move(key_system);
  body["identity"] = std::move(identity);
  CustomerMapping planned;
  planned.label = fmt::format("Map model {} as customers", names.name);
  planned.id = std::move(names.id);
  planned.name = std::move(names.name);
  planned.body = JsonValue(std::move(body));
  return planned;
}

JsonValue model_answer(const JsonValue& model, bool created) {
  const Json& m = model.get();
  Json answer = Json::object();
  answer["kind"] = "model";
  answer["id"] = copy_or_null(m, "id");
  answer["name"] = copy_or_null(m, "name");
  const auto* slug = text_member(m, "slug");
  answer["view"] = fmt::format("models.{}", slug ? *slug : std::string());
  const auto* status = text_member(m, "status");
  answer["valid"] = status && *status == "valid";
  answer["created"] = created;
  return JsonValue(std::move(answer));
}

}  // namespace tarvo_engine::mcp::writes
