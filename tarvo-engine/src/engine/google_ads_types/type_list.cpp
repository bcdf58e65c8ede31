#include "engine/google_ads_types/type_list.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/json_writer.hpp"

namespace tarvo_engine::google_ads_types {
namespace {

using Json = nlohmann::ordered_json;

// The walk flattens messages to at most four path segments.
constexpr int max_depth = 3;

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const Json* at_path(const Json& j, std::initializer_list<std::string_view> keys) {
  const Json* at = &j;
  for (auto key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

const std::string* string_at(const Json* j) { return j && j->is_string() ? j->get_ptr<const std::string*>() : nullptr; }

// The "$ref" text at `keys` under `from`, when it is a string.
const std::string* ref_at(const Json& from, std::initializer_list<std::string_view> keys) {
  const Json* at = at_path(from, keys);
  return at ? string_at(member(*at, "$ref")) : nullptr;
}

// The schema that "$ref" names, or none.
const Json* referenced(const Json& schemas, const Json& from, std::initializer_list<std::string_view> keys) {
  const std::string* ref = ref_at(from, keys);
  return ref ? member(schemas, *ref) : nullptr;
}

std::string resource_prefix(std::string_view version) {
  std::string v(version);
  if (!v.empty() && v[0] >= 'a' && v[0] <= 'z') v[0] = static_cast<char>(v[0] - 'a' + 'A');
  return "GoogleAdsGoogleads" + v + "Resources__";
}

// Schema name -> the collection whose mutate creates or updates it; a later
// collection reaching the same schema wins.
std::map<std::string, std::string> mutate_table(const Json& doc, const Json& schemas) {
  std::vector<std::pair<std::string, const Json*>> candidates;
  if (const Json* customers = at_path(doc, {"resources", "customers"})) candidates.emplace_back("customers", customers);
  if (const Json* nested = at_path(doc, {"resources", "customers", "resources"}); nested && nested->is_object())
    for (const auto& [name, collection] : nested->items()) candidates.emplace_back(name, &collection);
  std::map<std::string, std::string> table;
  for (const auto& [name, collection] : candidates) {
    const Json* request = referenced(schemas, *collection, {"methods", "mutate", "request"});
    if (!request) continue;
    const Json* operation = referenced(schemas, *request, {"properties", "operations", "items"});
    if (!operation) continue;
    const std::string* target = ref_at(*operation, {"properties", "create"});
    if (!target) target = ref_at(*operation, {"properties", "update"});
    if (!target || !member(schemas, *target)) continue;
    table[*target] = name;
  }
  return table;
}

struct Walk {
  const Json& schemas;
  std::vector<FieldType>& out;
  std::set<std::string> walking;

  void fields(const Json& schema, const std::string& prefix, FieldAccess inherited, int depth) {
    const Json* props = member(schema, "properties");
    if (!props || !props->is_object()) return;
    for (const auto& [name, prop] : props->items()) {
      std::string path = prefix + snake(name);
      FieldAccess access = access_of(prop, inherited);
      bool repeated = false;
      const Json* element = &prop;
      bool expandable = depth < max_depth;
      if (const std::string* type = string_at(member(prop, "type")); type && *type == "array") {
        repeated = true;
        expandable = false;
        if (const Json* items = member(prop, "items")) element = items;
      }
      if (const std::string* ref = string_at(member(*element, "$ref"))) {
        const Json* target = member(schemas, *ref);
        if (expandable && !walking.contains(*ref) && target && member(*target, "properties")) {
          walking.insert(*ref);
          fields(*target, path + ".", access, depth + 1);
          walking.erase(*ref);
        } else {
          out.push_back({std::move(path), FieldKind::Object, {}, repeated, access});
        }
        continue;
      }
      if (const Json* values = member(*element, "enum"); values && values->is_array()) {
        std::vector<std::string> choices;
        for (const auto& v : *values)
          if (v.is_string() && v != "UNSPECIFIED" && v != "UNKNOWN") choices.push_back(v.get<std::string>());
        out.push_back({std::move(path), FieldKind::Choice, std::move(choices), repeated, access});
        continue;
      }
      out.push_back({std::move(path), kind_of(*element), {}, repeated, access});
    }
  }

  static FieldAccess access_of(const Json& prop, FieldAccess inherited) {
    std::string_view description;
    if (const std::string* d = string_at(member(prop, "description"))) description = *d;
    auto start = description.find_first_not_of(" \t\n\r\f\v");
    description = start == std::string_view::npos ? std::string_view() : description.substr(start);
    if (description.starts_with("Output only.")) return FieldAccess::ReadOnly;
    if (description.starts_with("Immutable.")) return std::max(inherited, FieldAccess::CreateOnly);
    return inherited;
  }

  static FieldKind kind_of(const Json& element) {
    const std::string* type = string_at(member(element, "type"));
    if (!type) return FieldKind::Object;
    if (*type == "string") {
      const std::string* format = string_at(member(element, "format"));
      if (format && *format == "byte") return FieldKind::Bytes;
      if (format && (*format == "int64" || *format == "uint64")) return FieldKind::Integer;
      return FieldKind::Text;
    }
    if (*type == "integer") return FieldKind::Integer;
    if (*type == "number") return FieldKind::Number;
    if (*type == "boolean") return FieldKind::Boolean;
    return FieldKind::Object;
  }
};

// The remainder after the prefix when `name` is a resource schema's name.
std::optional<std::string_view> resource_remainder(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (rest.find('_') != std::string_view::npos) return std::nullopt;
  return rest;
}

std::vector<Embedded> embedded_of(const Json& schema, std::string_view prefix,
                                  const std::map<std::string, std::string>& mutate) {
  std::vector<Embedded> out;
  const Json* props = member(schema, "properties");
  if (!props || !props->is_object()) return out;
  for (const auto& [name, prop] : props->items()) {
    if (const std::string* type = string_at(member(prop, "type")); type && *type == "array") continue;
    const std::string* ref = string_at(member(prop, "$ref"));
    if (!ref) continue;
    auto rest = resource_remainder(*ref, prefix);
    if (rest && mutate.contains(*ref)) out.push_back({snake(name), snake(*rest)});
  }
  return out;
}

}  // namespace

const decode::Enum<FieldKind>& decode_shape(decode::Tag<FieldKind>) {
  static const decode::Enum<FieldKind> shape("FieldKind", {{"text", FieldKind::Text},
                                                           {"integer", FieldKind::Integer},
                                                           {"number", FieldKind::Number},
                                                           {"boolean", FieldKind::Boolean},
                                                           {"choice", FieldKind::Choice},
                                                           {"bytes", FieldKind::Bytes},
                                                           {"object", FieldKind::Object}});
  return shape;
}

const decode::Enum<FieldAccess>& decode_shape(decode::Tag<FieldAccess>) {
  static const decode::Enum<FieldAccess> shape("FieldAccess", {{"editable", FieldAccess::Editable},
                                                               {"createOnly", FieldAccess::CreateOnly},
                                                               {"readOnly", FieldAccess::ReadOnly}});
  return shape;
}

const decode::Struct<FieldType>& decode_shape(decode::Tag<FieldType>) {
  static const auto shape = decode::Struct<FieldType>("FieldType")
                                .required("path", &FieldType::path)
                                .required("kind", &FieldType::kind)
                                .defaulted("choices", &FieldType::choices)
                                .defaulted("repeated", &FieldType::repeated)
                                .required("access", &FieldType::access);
  return shape;
}

const decode::Struct<Embedded>& decode_shape(decode::Tag<Embedded>) {
  static const auto shape = decode::Struct<Embedded>("Embedded")
                                .required("prefix", &Embedded::prefix)
                                .required("resource", &Embedded::resource);
  return shape;
}

const decode::Struct<ResourceType>& decode_shape(decode::Tag<ResourceType>) {
  static const auto shape = decode::Struct<ResourceType>("ResourceType")
                                .required("name", &ResourceType::name)
                                .optional("mutate", &ResourceType::mutate)
                                .required("fields", &ResourceType::fields)
                                .defaulted("embedded", &ResourceType::embedded);
  return shape;
}

const decode::Struct<TypeList>& decode_shape(decode::Tag<TypeList>) {
  static const auto shape =
      decode::Struct<TypeList>("TypeList")
          .defaulted("format", &TypeList::format)
          .required("apiVersion", &TypeList::api_version)
          .required("resources", &TypeList::resources)
          .custom(
              "selectable", decode::Presence::Optional, [](decode::Context& c, const decode::Node& n, TypeList& out) {
                std::vector<std::string> names;
                if (!decode::decode_value(c, n, names)) return false;
                out.selectable.emplace(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
                return true;
              });
  return shape;
}

const FieldType* ResourceType::field(std::string_view path) const {
  auto it = std::ranges::find(fields, path, &FieldType::path);
  return it == fields.end() ? nullptr : &*it;
}

std::string snake(std::string_view camel) {
  std::string out;
  out.reserve(camel.size() + camel.size() / 4);
  append_snake(out, camel);
  return out;
}

void append_snake(std::string& out, std::string_view camel) {
  for (std::size_t i = 0; i < camel.size(); ++i) {
    char ch = camel[i];
    if (ch >= 'A' && ch <= 'Z') {
      if (i != 0) out.push_back('_');
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else {
      out.push_back(ch);
    }
  }
}

std::expected<TypeList, errs::Error> parse(const nlohmann::ordered_json& discovery, std::string_view api_version) {
  const std::string* version = string_at(member(discovery, "version"));
  if (!version || *version != api_version)
    return std::unexpected(errs::Error("Google returned the Google Ads types for another API version."));
  const Json* schemas = member(discovery, "schemas");
  if (!schemas || !schemas->is_object())
    return std::unexpected(errs::Error("The Google Ads type list has no schemas."));
  const std::string prefix = resource_prefix(api_version);
  const auto mutate = mutate_table(discovery, *schemas);
  TypeList list;
  for (const auto& [name, schema] : schemas->items()) {
    auto rest = resource_remainder(name, prefix);
    if (!rest) continue;
    ResourceType resource;
    resource.name = snake(*rest);
    auto collection = mutate.find(name);
    if (collection != mutate.end()) resource.mutate = collection->second;
    FieldAccess base = collection != mutate.end() ? FieldAccess::Editable : FieldAccess::ReadOnly;
    Walk walk{*schemas, resource.fields, {name}};
    walk.fields(schema, "", base, 0);
    resource.embedded = embedded_of(schema, prefix, mutate);
    std::string key = resource.name;
    list.resources.insert_or_assign(std::move(key), std::move(resource));
  }
  if (list.resources.empty()) return std::unexpected(errs::Error("The Google Ads type list has no resources."));
  list.format = current_format;
  list.api_version = std::string(api_version);
  return list;
}

std::string_view kind_name(FieldKind kind) { return decode_shape(decode::Tag<FieldKind>{}).name_of(kind); }

std::string_view access_name(FieldAccess access) { return decode_shape(decode::Tag<FieldAccess>{}).name_of(access); }

void write(decode::JsonWriter& w, const FieldType& field) {
  w.begin_object().member("path", field.path).member("kind", kind_name(field.kind));
  if (!field.choices.empty()) {
    w.key("choices").begin_array();
    for (const auto& c : field.choices) w.value(c);
    w.end_array();
  }
  if (field.repeated) w.member("repeated", true);
  w.member("access", access_name(field.access)).end_object();
}

void write(decode::JsonWriter& w, const Embedded& embedded) {
  w.begin_object().member("prefix", embedded.prefix).member("resource", embedded.resource).end_object();
}

void write(decode::JsonWriter& w, const ResourceType& resource) {
  w.begin_object().member("name", resource.name).member("mutate", resource.mutate).key("fields").begin_array();
  for (const auto& f : resource.fields) write(w, f);
  w.end_array();
  if (!resource.embedded.empty()) {
    w.key("embedded").begin_array();
    for (const auto& e : resource.embedded) write(w, e);
    w.end_array();
  }
  w.end_object();
}

void write(decode::JsonWriter& w, const TypeList& list) {
  w.begin_object().member("format", list.format).member("apiVersion", list.api_version).key("resources").begin_object();
  for (const auto& [name, resource] : list.resources) {
    w.key(name);
    write(w, resource);
  }
  w.end_object();
  if (list.selectable) {
    w.key("selectable").begin_array();
    for (const auto& name : *list.selectable) w.value(name);
    w.end_array();
  }
  w.end_object();
}

std::string to_json(const ResourceType& resource) {
  decode::JsonWriter w;
  write(w, resource);
  return w.str();
}

std::string to_json(const TypeList& list) {
  decode::JsonWriter w;
  write(w, list);
  return w.str();
}

std::expected<TypeList, decode::Error> read(std::string_view json) { return decode::from_json<TypeList>(json); }

}  // namespace tarvo_engine::google_ads_types
