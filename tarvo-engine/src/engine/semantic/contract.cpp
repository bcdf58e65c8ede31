#include "engine/semantic/contract.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "ingest/catalog/connector.hpp"
#include "text/json_string.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::semantic::contract {
namespace {

constexpr std::string_view kNamespace = "tarvo:semantic-registry:v2:";

template <class T>
void put_optional(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

template <class T>
Json map_json(const Map<T>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) {
    if constexpr (std::is_same_v<T, Json>) {
      out[key] = value;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      out[key] = texts(value);
    } else {
      out[key] = to_json(value);
    }
  }
  return out;
}

Json columns_json(const std::vector<RegistryV3TableColumn>& columns) {
  Json out = Json::array();
  for (const auto& c : columns) out.push_back(to_json(c));
  return out;
}

Json unavailable_json(const std::vector<RegistryV3Unavailable>& list) {
  Json out = Json::array();
  for (const auto& u : list) out.push_back(to_json(u));
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 32 lowercase digits of a UUID in text form (8-4-4-4-12 hexadecimal
// digits of either case), or none.
std::optional<std::string> uuid_digits(std::string_view text) {
  static constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
  std::string digits;
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = text.find('-', start);
    std::string_view piece = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (part >= 5 || piece.size() != kLengths[part]) return std::nullopt;
    for (char c : piece) {
      if (!is_hex(c)) return std::nullopt;
      digits.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    ++part;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (part != 5) return std::nullopt;
  return digits;
}

// The value with its objects as std::map, whose keys are kept in byte
// order: the canonical form, built without the linear key searches of an
// ordered object.
nlohmann::json sorted(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(value.size());
      for (const auto& v : value) out.push_back(sorted(v));
      return out;
    }
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      auto& map = out.get_ref<nlohmann::json::object_t&>();
      for (auto it = value.begin(); it != value.end(); ++it) map.emplace(it.key(), sorted(it.value()));
      return out;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

// The canonical text written straight from the records: keys in byte order,
// the same text as canonical_text of their JSON value, without building that
// value first (a registry of a few thousand objects would be copied three
// times over).
class Canon {
 public:
  std::string out;

  void str(std::string_view s) {
    if (!text::valid_utf8(s)) {
      out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
    out.push_back('"');
    text::append_json_escaped(out, s);
    out.push_back('"');
  }

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        std::vector<std::pair<std::string_view, const Json*>> entries;
        entries.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) entries.emplace_back(it.key(), &it.value());
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out.push_back('{');
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i > 0) out.push_back(',');
          str(entries[i].first);
          out.push_back(':');
          value(*entries[i].second);
        }
        out.push_back('}');
        return;
      }
      case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out.push_back(',');
          first = false;
          value(e);
        }
        out.push_back(']');
        return;
      }
      case Json::value_t::string:
        str(v.get_ref<const std::string&>());
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += fmt::format("{}", v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out += fmt::format("{}", v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        out += nlohmann::json(v.get<double>()).dump();
        return;
      default:
        out += "null";
    }
  }

  void texts(const std::vector<std::string>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(',');
      str(list[i]);
    }
    out.push_back(']');
  }
};

// One object of the canonical text; its keys must be given in byte order.
class Obj {
 public:
  explicit Obj(Canon& c) : c_(c) { c_.out.push_back('{'); }
  ~Obj() { c_.out.push_back('}'); }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  Canon& key(std::string_view k) {
    if (!first_) c_.out.push_back(',');
    first_ = false;
    c_.str(k);
    c_.out.push_back(':');
    return c_;
  }
  void text(std::string_view k, const std::string& v) { key(k).str(v); }
  void text(std::string_view k, const std::optional<std::string>& v) {
    if (v) key(k).str(*v);
  }
  void text_or_null(std::string_view k, const std::optional<std::string>& v) {
    if (v) {
      key(k).str(*v);
    } else {
      key(k).out += "null";
    }
  }
  void flag(std::string_view k, const std::optional<bool>& v) {
    if (v) key(k).out += *v ? "true" : "false";
  }
  void number(std::string_view k, std::uint64_t v) { key(k).out += fmt::format("{}", v); }
  void json(std::string_view k, const std::optional<Json>& v) {
    if (v) key(k).value(*v);
  }
  void texts(std::string_view k, const std::optional<std::vector<std::string>>& v) {
    if (v) key(k).texts(*v);
  }

 private:
  Canon& c_;
  bool first_ = true;
};

template <class T, class Write>
void map_canon(Canon& c, const Map<T>& map, Write write) {
  Obj o(c);
  for (const auto& [key, value] : map) write(o.key(key), value);
}

template <class T, class Write>
void list_canon(Canon& c, const std::vector<T>& list, Write write) {
  c.out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) c.out.push_back(',');
    write(c, list[i]);
  }
  c.out.push_back(']');
}

void canon(Canon& c, const Json& v) { c.value(v); }
void canon(Canon& c, const std::vector<std::string>& v) { c.texts(v); }

void canon(Canon& c, const RegistryV3TableColumn& col) {
  Obj o(c);
  o.text("name", col.name);
  o.text("type", col.type);
}

void canon(Canon& c, const RegistryV3TableField& f) {
  Obj o(c);
  o.text("column", f.column);
  o.text("computed", f.computed);
  o.text("expression", f.expression);
  o.json("path", f.path);
  o.text_or_null("type", f.type);
}

void canon(Canon& c, const RegistryV3Table& t) {
  Obj o(c);
  o.flag("canonical", t.canonical);
  list_canon(o.key("columns"), t.columns, [](Canon& w, const auto& v) { canon(w, v); });
  if (t.fields) map_canon(o.key("fields"), *t.fields, [](Canon& w, const auto& v) { canon(w, v); });
  o.text("owner", t.owner);
  o.texts("reads", t.reads);
  o.text("type", t.type);
}

void canon(Canon& c, const RegistryV3Property& p) {
  Obj o(c);
  o.text("column", p.column);
  o.text("computed", p.computed);
  o.text("description", p.description);
  o.text("expression", p.expression);
  o.flag("hidden", p.hidden);
  o.texts("joins", p.joins);
  o.text("label", p.label);
  o.json("path", p.path);
  o.text("quality_subject_id", p.quality_subject_id);
  o.text("reporting_type", p.reporting_type);
  o.text("status", p.status);
  o.text("type", p.type);
  o.text("unavailable", p.unavailable);
  o.flag("undeclared", p.undeclared);
  o.flag("unmapped", p.unmapped);
}

void canon(Canon& c, const RegistryV3Event& e) {
  Obj o(c);
  o.text("date_property", e.date_property);
  o.text("description", e.description);
  o.text("event_column", e.event_column);
  list_canon(o.key("identity"), e.identity, [](Canon& w, const Json& v) { w.value(v); });
  o.text("input_type", e.input_type);
  o.text("label", e.label);
  o.text("mapping", e.mapping);
  o.text("name", e.name);
  o.text("owner", e.owner);
  map_canon(o.key("properties"), e.properties, [](Canon& w, const auto& v) { canon(w, v); });
  o.text("property_container", e.property_container);
  o.text("row_id", e.row_id);
  o.text("source_id_column", e.source_id_column);
  o.text("status", e.status);
  o.text("table", e.table);
  o.text("time_property", e.time_property);
  o.text("timezone", e.timezone);
}

void canon(Canon& c, const RegistryV3SharedEventProperty& p) {
  Obj o(c);
  o.text("description", p.description);
  o.text("label", p.label);
  o.text("reporting_type", p.reporting_type);
  o.text("status", p.status);
}

void canon(Canon& c, const RegistryV3SharedEntity& e) {
  Obj o(c);
  if (e.bindings) {
    list_canon(o.key("bindings"), *e.bindings, [](Canon& w, const RegistryV3Owned& b) {
      Obj ob(w);
      ob.number("at", b.at);
      ob.key("entry").value(b.entry);
      ob.text("owner", b.owner);
    });
  }
  o.json("header", e.header);
  o.text("id", e.id);
}

void canon(Canon& c, const std::vector<RegistryV3Unavailable>& list) {
  list_canon(c, list, [](Canon& w, const RegistryV3Unavailable& u) {
    Obj o(w);
    o.text("reason", u.reason);
    o.text("subject", u.subject);
  });
}

void canon(Canon& c, const RegistryV2Table& t) {
  Obj o(c);
  o.flag("canonical", t.canonical);
  list_canon(o.key("columns"), t.columns, [](Canon& w, const auto& v) { canon(w, v); });
}

auto any_canon = [](Canon& w, const auto& v) { canon(w, v); };

std::string canonical_text_of(const RegistryV3Document& d) {
  Canon c;
  c.out.reserve(1 << 16);
  {
    Obj o(c);
    canon(o.key("ads"), d.ads);
    if (d.attribution) {
      Obj a(o.key("attribution"));
      a.text_or_null("default_model_id", d.attribution->default_model_id);
      list_canon(a.key("model_versions"), d.attribution->model_versions,
                 [](Canon& w, const RegistryV3AttributionVersionRef& r) {
                   Obj ro(w);
                   ro.text("id", r.id);
                   ro.text("model_id", r.model_id);
                 });
    }
    map_canon(o.key("computed_properties"), d.computed_properties, any_canon);
    map_canon(o.key("entities"), d.entities, any_canon);
    map_canon(o.key("events"), d.events, any_canon);
    map_canon(o.key("groups"), d.groups, any_canon);
    map_canon(o.key("integrations"), d.integrations, any_canon);
    o.key("order").texts(d.order);
    {
      Obj p(o.key("problems"));
      map_canon(p.key("events"), d.problems.events, any_canon);
      canon(p.key("unavailable"), d.problems.unavailable);
    }
    o.text("revision", d.revision);
    o.number("schema_version", d.schema_version);
    if (d.shared_event_properties) map_canon(o.key("shared_event_properties"), *d.shared_event_properties, any_canon);
    map_canon(o.key("sources"), d.sources, any_canon);
    map_canon(o.key("tables"), d.tables, any_canon);
    canon(o.key("users"), d.users);
    {
      Obj w(o.key("workspace"));
      w.texts("audience_order", d.workspace.audience_order);
      w.text("currency", d.workspace.currency);
      w.texts("property_order", d.workspace.property_order);
      w.text("timezone", d.workspace.timezone);
    }
    o.text("workspace_id", d.workspace_id);
  }
  return std::move(c.out);
}

std::string canonical_text_of(const CurrentRegistryDocument& d) {
  Canon c;
  c.out.reserve(1 << 16);
  {
    Obj o(c);
    if (!d.computed_properties.empty()) map_canon(o.key("computed_properties"), d.computed_properties, any_canon);
    {
      Obj ctx(o.key("context"));
      ctx.text("timezone", d.context.timezone);
    }
    list_canon(o.key("entities"), d.entities, [](Canon& w, const Json& v) { w.value(v); });
    o.text("revision", d.revision);
    o.number("schema_version", d.schema_version);
    map_canon(o.key("sources"), d.sources, any_canon);
    map_canon(o.key("tables"), d.tables, any_canon);
    canon(o.key("unavailable"), d.unavailable);
    map_canon(o.key("unavailable_events"), d.unavailable_events, any_canon);
    o.text("workspace_id", d.workspace_id);
  }
  return std::move(c.out);
}

}  // namespace

Json to_json(const RegistryV3Workspace& w) {
  Json out = Json::object();
  out["timezone"] = w.timezone;
  put_optional(out, "currency", w.currency);
  if (w.audience_order) out["audience_order"] = texts(*w.audience_order);
  if (w.property_order) out["property_order"] = texts(*w.property_order);
  return out;
}

Json to_json(const RegistryV3TableColumn& c) {
  Json out = Json::object();
  out["name"] = c.name;
  out["type"] = c.type;
  return out;
}

Json to_json(const RegistryV3TableField& f) {
  Json out = Json::object();
  put_optional(out, "column", f.column);
  put_optional(out, "path", f.path);
  put_optional(out, "computed", f.computed);
  put_optional(out, "expression", f.expression);
  out["type"] = f.type ? Json(*f.type) : Json(nullptr);
  return out;
}

Json to_json(const RegistryV3Table& t) {
  Json out = Json::object();
  put_optional(out, "owner", t.owner);
  put_optional(out, "canonical", t.canonical);
  out["columns"] = columns_json(t.columns);
  put_optional(out, "type", t.type);
  if (t.reads) out["reads"] = texts(*t.reads);
  if (t.fields) out["fields"] = map_json(*t.fields);
  return out;
}

Json to_json(const RegistryV3Property& p) {
  Json out = Json::object();
  put_optional(out, "column", p.column);
  put_optional(out, "path", p.path);
  put_optional(out, "computed", p.computed);
  put_optional(out, "expression", p.expression);
  put_optional(out, "unmapped", p.unmapped);
  put_optional(out, "type", p.type);
  put_optional(out, "label", p.label);
  put_optional(out, "description", p.description);
  put_optional(out, "status", p.status);
  put_optional(out, "hidden", p.hidden);
  put_optional(out, "undeclared", p.undeclared);
  if (p.joins) out["joins"] = texts(*p.joins);
  put_optional(out, "unavailable", p.unavailable);
  put_optional(out, "quality_subject_id", p.quality_subject_id);
  put_optional(out, "reporting_type", p.reporting_type);
  return out;
}

Json to_json(const RegistryV3Event& e) {
  Json out = Json::object();
  out["name"] = e.name;
  out["owner"] = e.owner;
  out["mapping"] = e.mapping;
  out["table"] = e.table;
  out["input_type"] = e.input_type;
  put_optional(out, "event_column", e.event_column);
  put_optional(out, "time_property", e.time_property);
  put_optional(out, "date_property", e.date_property);
  put_optional(out, "timezone", e.timezone);
  put_optional(out, "source_id_column", e.source_id_column);
  put_optional(out, "property_container", e.property_container);
  put_optional(out, "row_id", e.row_id);
  Json identity = Json::array();
  for (const auto& i : e.identity) identity.push_back(i);
  out["identity"] = std::move(identity);
  out["properties"] = map_json(e.properties);
  put_optional(out, "label", e.label);
  put_optional(out, "description", e.description);
  put_optional(out, "status", e.status);
  return out;
}

Json to_json(const RegistryV3SharedEventProperty& p) {
  Json out = Json::object();
  put_optional(out, "reporting_type", p.reporting_type);
  put_optional(out, "label", p.label);
  put_optional(out, "description", p.description);
  put_optional(out, "status", p.status);
  return out;
}

Json to_json(const RegistryV3Owned& o) {
  Json out = Json::object();
  out["owner"] = o.owner;
  out["at"] = o.at;
  out["entry"] = o.entry;
  return out;
}

Json to_json(const RegistryV3SharedEntity& e) {
  Json out = Json::object();
  put_optional(out, "id", e.id);
  put_optional(out, "header", e.header);
  if (e.bindings) {
    Json list = Json::array();
    for (const auto& b : *e.bindings) list.push_back(to_json(b));
    out["bindings"] = std::move(list);
  }
  return out;
}

Json to_json(const RegistryV3AttributionVersionRef& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["model_id"] = r.model_id;
  return out;
}

Json to_json(const RegistryV3AttributionMeta& m) {
  Json out = Json::object();
  out["default_model_id"] = m.default_model_id ? Json(*m.default_model_id) : Json(nullptr);
  Json versions = Json::array();
  for (const auto& v : m.model_versions) versions.push_back(to_json(v));
  out["model_versions"] = std::move(versions);
  return out;
}

Json to_json(const RegistryV3Unavailable& u) {
  Json out = Json::object();
  out["subject"] = u.subject;
  out["reason"] = u.reason;
  return out;
}

Json to_json(const RegistryV3Problems& p) {
  Json out = Json::object();
  out["unavailable"] = unavailable_json(p.unavailable);
  out["events"] = map_json(p.events);
  return out;
}

Json to_json(const RegistryV2Context& c) {
  Json out = Json::object();
  out["timezone"] = c.timezone;
  return out;
}

Json to_json(const RegistryV2Table& t) {
  Json out = Json::object();
  put_optional(out, "canonical", t.canonical);
  out["columns"] = columns_json(t.columns);
  return out;
}

Json RegistryV3Document::serialize() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["workspace_id"] = workspace_id;
  out["revision"] = revision;
  out["workspace"] = to_json(workspace);
  out["sources"] = map_json(sources);
  out["order"] = texts(order);
  out["tables"] = map_json(tables);
  out["events"] = map_json(events);
  if (shared_event_properties) out["shared_event_properties"] = map_json(*shared_event_properties);
  out["users"] = to_json(users);
  out["groups"] = map_json(groups);
  out["ads"] = to_json(ads);
  out["entities"] = map_json(entities);
  out["computed_properties"] = map_json(computed_properties);
  out["integrations"] = map_json(integrations);
  if (attribution) out["attribution"] = to_json(*attribution);
  out["problems"] = to_json(problems);
  return out;
}

Json CurrentRegistryDocument::serialize() const {
  Json out = Json::object();
  out["schema_version"] = schema_version;
  out["revision"] = revision;
  out["workspace_id"] = workspace_id;
  out["context"] = to_json(context);
  out["sources"] = map_json(sources);
  out["tables"] = map_json(tables);
  Json list = Json::array();
  for (const auto& e : entities) list.push_back(e);
  out["entities"] = std::move(list);
  if (!computed_properties.empty()) out["computed_properties"] = map_json(computed_properties);
  out["unavailable_events"] = map_json(unavailable_events);
  out["unavailable"] = unavailable_json(unavailable);
  return out;
}

Json WorkspaceSemanticRegistry::serialize() const {
  Json list = Json::array();
  for (const auto& j : joins) list.push_back(joins::to_json(j));
  Json out = Json::object();
  out["document"] = document.serialize();
  out["joins"] = std::move(list);
  return out;
}

std::string sha256_hex(std::string_view bytes) { return tarvo_ingest::catalog::sha256_hex(bytes); }

Json canonicalize_json(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(canonicalize_json(v));
    return out;
  }
  if (value.is_object()) {
    std::vector<std::pair<std::string_view, const Json*>> entries;
    entries.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &it.value());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, v] : entries) out.emplace(std::string(key), canonicalize_json(*v));
    return out;
  }
  return value;
}

std::string canonical_text(const Json& value) {
  return sorted(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_opaque_identity(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string registry_identity(std::string_view name) {
  if (is_opaque_identity(name)) return std::string(name);
  std::string_view key = name;
  if (key.starts_with("computed:") || key.starts_with("audience:")) {
    key.remove_prefix(9);
  } else if (key.starts_with("metric:")) {
    key.remove_prefix(7);
  }
  if (is_opaque_identity(key)) return std::string(key);
  if (auto digits = uuid_digits(key)) return *digits;
  std::string text(kNamespace);
  text.append(name);
  return sha256_hex(text).substr(0, 32);
}

std::string event_key(std::string_view source_id, std::string_view event_name) {
  return registry_identity(fmt::format("event:{}:{}", source_id, event_name));
}

void stamp_revision(RegistryV3Document& document) {
  document.revision.clear();
  document.revision = sha256_hex(canonical_text_of(document));
}

void stamp_revision(CurrentRegistryDocument& document) {
  document.revision.clear();
  document.revision = sha256_hex(canonical_text_of(document));
}

Json expand_event(std::string_view id, const RegistryV3Event& e, std::string_view workspace_timezone) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["id"] = id;
  out["kind"] = "event";
  out["name"] = e.name;
  out["status"] = e.status.value_or("active");
  if (e.label) out["label"] = *e.label;
  if (e.description) out["description"] = *e.description;
  Json time = Json::object();
  time["property"] = e.time_property.value_or("timestamp");
  time["reporting_date_property"] = text_or_null(e.date_property);
  time["timezone"] = e.timezone ? *e.timezone : std::string(workspace_timezone);
  out["time"] = std::move(time);
  Json mapping = Json::object();
  mapping["table"] = e.table;
  mapping["input_type"] = e.input_type;
  mapping["source_id"] = e.owner;
  mapping["mapping_id"] = e.mapping;
  mapping["event_column"] = text_or_null(e.event_column);
  mapping["source_id_column"] = text_or_null(e.source_id_column);
  mapping["property_container"] = text_or_null(e.property_container);
  mapping["row_id_property"] = e.row_id.value_or("insert_id");
  Json identity = Json::array();
  for (const auto& i : e.identity) identity.push_back(i);
  mapping["identity"] = std::move(identity);
  out["mapping"] = std::move(mapping);
  Json properties = Json::object();
  for (const auto& [key, p] : e.properties) {
    Json prop = Json::object();
    Json where = Json::object();
    if (p.column) {
      where["column"] = *p.column;
    } else if (p.path) {
      where["path"] = *p.path;
    } else if (p.computed) {
      where["computed_property_id"] = *p.computed;
    } else if (p.expression) {
      where["expression"] = *p.expression;
    }
    if (!where.empty()) prop["mapping"] = std::move(where);
    if (p.type) prop["type"] = *p.type;
    if (p.label) prop["label"] = *p.label;
    if (p.description) prop["description"] = *p.description;
    prop["status"] = p.status.value_or("active");
    if (p.quality_subject_id) prop["quality_subject_id"] = *p.quality_subject_id;
    properties[key] = std::move(prop);
  }
  out["properties"] = std::move(properties);
  return out;
}

std::optional<Json> expand_shared_entity(const RegistryV3SharedEntity& entity, std::string_view list_key) {
  if (!entity.id || !entity.header || !entity.header->is_object()) return std::nullopt;
  Json out = *entity.header;
  out["id"] = *entity.id;
  Json mapping = Json::object();
  if (auto it = out.find("mapping"); it != out.end() && it->is_object()) mapping = *it;
  std::vector<const RegistryV3Owned*> bindings;
  if (entity.bindings) {
    for (const auto& b : *entity.bindings) bindings.push_back(&b);
  }
  std::stable_sort(bindings.begin(), bindings.end(), [](const auto* a, const auto* b) { return a->at < b->at; });
  Json list = Json::array();
  for (const auto* b : bindings) list.push_back(b->entry);
  mapping[std::string(list_key)] = std::move(list);
  out["mapping"] = std::move(mapping);
  return out;
}

CurrentRegistryDocument expand_v3(const RegistryV3Document& doc) {
  std::vector<Json> entities;
  entities.reserve(doc.events.size() + doc.groups.size() + doc.entities.size() + 2);
  for (const auto& [id, event] : doc.events) entities.push_back(expand_event(id, event, doc.workspace.timezone));
  if (auto ads = expand_shared_entity(doc.ads, "bindings")) entities.push_back(std::move(*ads));
  for (const auto& [key, group] : doc.groups) {
    if (auto g = expand_shared_entity(group, "mappings")) entities.push_back(std::move(*g));
  }
  if (auto users = expand_shared_entity(doc.users, "sources")) entities.push_back(std::move(*users));
  for (const auto& [id, entity] : doc.entities) entities.push_back(entity);

  // Sorted stably by the position of each id in `order`; ids not listed go last.
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < doc.order.size(); ++i) position.try_emplace(doc.order[i], i);
  auto position_of = [&](const Json& entity) {
    std::string_view id;
    if (entity.is_object()) {
      if (auto it = entity.find("id"); it != entity.end() && it->is_string()) id = it->get_ref<const std::string&>();
    }
    auto found = position.find(id);
    return found == position.end() ? std::numeric_limits<std::size_t>::max() : found->second;
  };
  std::vector<std::pair<std::size_t, Json>> keyed;
  keyed.reserve(entities.size());
  for (auto& e : entities) {
    auto at = position_of(e);
    keyed.emplace_back(at, std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  CurrentRegistryDocument out;
  out.workspace_id = doc.workspace_id;
  out.context.timezone = doc.workspace.timezone;
  out.sources = doc.sources;
  for (const auto& [key, table] : doc.tables) out.tables.emplace(key, RegistryV2Table{table.canonical, table.columns});
  out.entities.reserve(keyed.size());
  for (auto& [at, e] : keyed) out.entities.push_back(std::move(e));
  out.computed_properties = doc.computed_properties;
  out.unavailable_events = doc.problems.events;
  out.unavailable = doc.problems.unavailable;
  stamp_revision(out);
  return out;
}

namespace {

// What the check reads of one entity: its id, kind, name and mapping table,
// each absent, not a text, or a text.
struct Fact {
  enum class State : std::uint8_t { Absent, NotText, Text };
  State state = State::Absent;
  std::string_view text;

  static Fact of(std::string_view t) { return {State::Text, t}; }
  static Fact member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_string()) return {State::NotText, {}};
    return of(it->get_ref<const std::string&>());
  }
  bool is_text() const { return state == State::Text; }
};

struct EntityFacts {
  Fact id, kind, name, table;

  static EntityFacts of(const Json& e) {
    EntityFacts f{Fact::member(e, "id"), Fact::member(e, "kind"), Fact::member(e, "name"), {}};
    if (e.is_object()) {
      if (auto m = e.find("mapping"); m != e.end()) f.table = Fact::member(*m, "table");
    }
    return f;
  }
};

template <class HasTable, class Computed>
std::expected<void, std::string> check_entities(const std::vector<EntityFacts>& entities, HasTable has_table,
                                                const Computed& computed) {
  using Fail = std::unexpected<std::string>;
  static const std::string users = registry_identity("users");
  static const std::string ads = registry_identity("ads");
  static const std::string attribution = registry_identity("attribution");
  std::unordered_map<std::string_view, bool> seen;
  seen.reserve(entities.size());
  for (const auto& e : entities) {
    if (!e.id.is_text()) return Fail("Registry entity missing id.");
    std::string_view id = e.id.text;
    if (!is_opaque_identity(id)) {
      return Fail(fmt::format("Registry entity id \"{}\" is not a valid 32-hex opaque identity.", id));
    }
    if (!seen.emplace(id, true).second) return Fail(fmt::format("Registry repeats an entity identity: {}", id));
    if (!e.kind.is_text()) return Fail(fmt::format("Registry entity {} missing kind.", id));
    std::string_view kind = e.kind.text;
    if (kind == "ads") {
      if (id != ads) return Fail("Ads entity identity does not match registry_identity(\"ads\").");
    } else if (kind == "user") {
      if (id != users) return Fail("Users entity identity does not match registry_identity(\"users\").");
    } else if (kind == "attribution") {
      if (id != attribution) {
        return Fail("Attribution entity identity does not match registry_identity(\"attribution\").");
      }
    } else if (kind == "event") {
      if (e.name.is_text() && (e.name.text == "$all" || e.name.text == "$user")) {
        return Fail(fmt::format("{} is a reserved property namespace, not an Event.", e.name.text));
      }
      if (e.table.is_text() && !has_table(e.table.text)) {
        return Fail(fmt::format("Registry table is missing: {}", e.table.text));
      }
    }
  }
  for (const auto& [key, value] : computed) {
    if (seen.contains(key)) return Fail(fmt::format("Computed definition and entity identities collide: {}", key));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> validate_v2(const CurrentRegistryDocument& doc) {
  using Fail = std::unexpected<std::string>;
  if (doc.schema_version != 2) {
    return Fail(
        fmt::format("Expected v2 semantic registry document, got {}", static_cast<unsigned>(doc.schema_version)));
  }
  if (doc.revision.size() != 64 || !std::all_of(doc.revision.begin(), doc.revision.end(), is_hex)) {
    return Fail("Registry revision must be a 64-character SHA-256 hex string.");
  }
  std::vector<EntityFacts> facts;
  facts.reserve(doc.entities.size());
  for (const auto& e : doc.entities) facts.push_back(EntityFacts::of(e));
  return check_entities(
      facts, [&](std::string_view table) { return doc.tables.find(table) != doc.tables.end(); },
      doc.computed_properties);
}

std::expected<void, std::string> validate_expansion(const RegistryV3Document& doc) {
  // The entities in the order expand_v3 gives them: built in the same order,
  // then sorted stably by their place in `order`. The expanded document's
  // schema version is 2 and its revision a fresh digest, so only the entity
  // rules can fail.
  std::vector<std::pair<std::size_t, EntityFacts>> keyed;
  keyed.reserve(doc.events.size() + doc.groups.size() + doc.entities.size() + 2);
  for (const auto& [id, e] : doc.events) {
    keyed.push_back({0, {Fact::of(id), Fact::of("event"), Fact::of(e.name), Fact::of(e.table)}});
  }
  auto shared = [&](const RegistryV3SharedEntity& e) {
    if (!e.id || !e.header || !e.header->is_object()) return;
    const Json& h = *e.header;
    EntityFacts f{Fact::of(*e.id), Fact::member(h, "kind"), Fact::member(h, "name"), {}};
    if (auto m = h.find("mapping"); m != h.end() && m->is_object()) f.table = Fact::member(*m, "table");
    keyed.push_back({0, f});
  };
  shared(doc.ads);
  for (const auto& [key, g] : doc.groups) shared(g);
  shared(doc.users);
  for (const auto& [id, e] : doc.entities) keyed.push_back({0, EntityFacts::of(e)});
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(doc.order.size());
  for (std::size_t i = 0; i < doc.order.size(); ++i) position.try_emplace(doc.order[i], i);
  for (auto& [at, f] : keyed) {
    auto found = position.find(f.id.is_text() ? f.id.text : std::string_view());
    at = found == position.end() ? std::numeric_limits<std::size_t>::max() : found->second;
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EntityFacts> facts;
  facts.reserve(keyed.size());
  for (auto& [at, f] : keyed) facts.push_back(f);
  return check_entities(
      facts, [&](std::string_view table) { return doc.tables.find(table) != doc.tables.end(); },
      doc.computed_properties);
}

}  // namespace tarvo_engine::semantic::contract
