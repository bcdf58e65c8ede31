#include "engine/semantic/builder.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/control/time_zone.hpp"
#include "engine/semantic/relations.hpp"
#include "engine/semantic/shapes.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::semantic::builder {
namespace {

using namespace contract;
using joins::SemanticJoinContract;

template <class T>
using Result = std::expected<T, errs::Error>;

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

std::string relation_key(std::string_view schema, std::string_view name) { return fmt::format("{}.{}", schema, name); }

// The working state of one build; it becomes the document at the end.
struct Build {
  Build(Inputs& inputs, duck::Connection connection) : in(inputs), reader(std::move(connection)) {}

  Inputs& in;
  duck::Connection reader;
  Relations relations;
  RegistryV3Document doc;
  bool events_found = false;
  bool customers_found = false;
  bool ads_found = false;
  std::vector<control::Model> models;
  std::vector<control::SemanticMapping> mappings;
  std::vector<UserFeature> user_features;
  std::vector<std::string> property_keys;
  std::vector<std::string> ads_mapping_ids;
  std::vector<Json> groupings;
  bool users_exist = false;
  bool ads_exist = false;
  std::string events_table = "models.events";
};

Result<void> time_zone(Build& b) {
  auto zone = b.in.setting("time_zone");
  if (!zone) return std::unexpected(std::move(zone.error()));
  const bool set = *zone && !text::trim_unicode(**zone).empty();
  b.doc.workspace.timezone = control::reporting_time_zone(*zone, set ? std::nullopt : b.in.system_time_zone());
  return {};
}

Result<void> currency(Build& b) {
  auto code = b.in.setting("reporting_currency");
  if (!code) return std::unexpected(std::move(code.error()));
  if (*code && std::find(kCurrencies.begin(), kCurrencies.end(), **code) != kCurrencies.end()) {
    b.doc.workspace.currency = **code;
  }
  return {};
}

Result<void> sources(Build& b) {
  auto all = b.in.sources();
  if (!all) return std::unexpected(std::move(all.error()));
  for (const auto& s : *all) {
    Json summary = Json::object();
    summary["id"] = s.id;
    summary["name"] = s.name;
    summary["connector"] = s.connector;
    summary["state"] = s.state;
    b.doc.sources.insert_or_assign(s.id, std::move(summary));
    if (!b.doc.integrations.contains(s.connector)) {
      Json integration = Json::object();
      integration["connector"] = s.connector;
      integration["connected"] = true;
      b.doc.integrations.emplace(s.connector, std::move(integration));
    }
  }
  return {};
}

// Looks a canonical relation up and enters it; whether it was found.
Result<bool> canonical_relation(Build& b, std::string_view schema, std::string_view name) {
  static const std::optional<std::string> kOwner = "tarvo";
  auto found = b.relations.lookup(b.reader, schema, name, true, kOwner);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  b.doc.tables.insert_or_assign(relation_key(schema, name), std::move(**found));
  return true;
}

Result<void> built_in_relations(Build& b) {
  auto events = canonical_relation(b, "models", "events");
  if (!events) return std::unexpected(std::move(events.error()));
  auto customers = canonical_relation(b, "models", "customers");
  if (!customers) return std::unexpected(std::move(customers.error()));
  auto ads = canonical_relation(b, "models", "ads");
  if (!ads) return std::unexpected(std::move(ads.error()));
  b.events_found = *events;
  b.customers_found = *customers;
  b.ads_found = *ads;
  return {};
}

Result<void> mapped_relations(Build& b) {
  auto models = b.in.models();
  if (!models) return std::unexpected(std::move(models.error()));
  b.models = std::move(*models);
  auto mappings = b.in.semantic_mappings();
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  b.mappings = std::move(*mappings);
  for (const auto& m : b.mappings) {
    if (!m.is_active) continue;
    if (m.drift_error) b.doc.problems.unavailable.push_back({fmt::format("semantic_mapping:{}", m.id), *m.drift_error});
    std::string key = relation_key(m.table_schema, m.table_name);
    if (b.doc.tables.contains(key)) continue;
    std::optional<std::string> owner = m.source_id ? m.source_id : m.model_id;
    // A relation that cannot be described is left out; the build goes on.
    auto found = b.relations.lookup(b.reader, m.table_schema, m.table_name, false, owner);
    if (found && *found) b.doc.tables.emplace(std::move(key), std::move(**found));
  }
  return {};
}

RegistryV3Property standard_property(std::string_view key, std::string_view type, std::string_view label,
                                     bool identity_join) {
  RegistryV3Property p;
  p.column = std::string(key);
  p.type = std::string(type);
  p.label = std::string(label);
  p.reporting_type = std::string(type);
  if (identity_join) p.joins = std::vector<std::string>{"system:events-to-identity-graph"};
  return p;
}

const Map<RegistryV3Property>& standard_properties() {
  static const Map<RegistryV3Property> all = [] {
    Map<RegistryV3Property> out;
    out.emplace("timestamp", standard_property("timestamp", "timestamp", "Timestamp", false));
    out.emplace("event_name", standard_property("event_name", "string", "Event Name", false));
    out.emplace("user_id", standard_property("user_id", "string", "User ID", true));
    out.emplace("insert_id", standard_property("insert_id", "string", "Insert ID", false));
    out.emplace("value", standard_property("value", "number", "Value", false));
    out.emplace("currency", standard_property("currency", "string", "Currency", false));
    out.emplace("vuid", standard_property("vuid", "string", "Tarvo ID", true));
    return out;
  }();
  return all;
}

RegistryV3Property catalog_property(const catalog::CatalogProperty& p) {
  RegistryV3Property out;
  Json path = Json::object();
  path["container"] = "properties";
  path["key"] = p.property;
  out.path = std::move(path);
  out.type = p.data_type;
  out.reporting_type = p.data_type;
  out.label = p.display_name;
  out.description = p.description;
  if (p.status != "active") out.status = p.status;
  if (p.status == "hidden") out.hidden = true;
  out.quality_subject_id = p.subject_id;
  return out;
}

Result<void> events(Build& b) {
  auto listed = b.in.catalog_events();
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto properties = b.in.catalog_properties();
  if (!properties) return std::unexpected(std::move(properties.error()));
  std::map<std::pair<std::string_view, std::string_view>, std::vector<const catalog::CatalogProperty*>> grouped;
  for (const auto& p : *properties) grouped[{p.source_id, p.event_name}].push_back(&p);

  if (b.events_found) {
    b.events_table = "models.events";
  } else {
    auto canonical = canonical_relation(b, "tarvo", "canonical_events");
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    b.events_table = *canonical ? "tarvo.canonical_events" : "models.events";
  }

  for (const auto& e : *listed) {
    if (e.event_name == "$all" || e.event_name == "$user") continue;
    std::string id = event_key(e.source_id, e.event_name);
    RegistryV3Event event;
    event.name = e.event_name;
    event.owner = e.source_id;
    event.mapping = fmt::format("canonical:{}", e.source_id);
    event.table = b.events_table;
    event.input_type = "source";
    event.event_column = "event_name";
    event.source_id_column = "source_id";
    event.property_container = "properties";
    Json identity = Json::object();
    identity["field"] = "user_id";
    identity["column"] = "user_id";
    event.identity.push_back(std::move(identity));
    event.properties = standard_properties();
    if (auto group = grouped.find({e.source_id, e.event_name}); group != grouped.end()) {
      for (const auto* p : group->second) {
        if (event.properties.contains(p->property)) continue;
        event.properties.emplace(p->property, catalog_property(*p));
      }
    }
    event.label = e.display_name;
    event.description = e.description;
    if (e.status != "active") event.status = e.status;
    b.doc.events.insert_or_assign(id, std::move(event));
    b.doc.order.push_back(std::move(id));
  }

  auto definitions = b.in.definitions();
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  constexpr std::string_view kShared = "event:$all/prop:";
  Map<RegistryV3SharedEventProperty> shared;
  for (const auto& [subject, d] : *definitions) {
    if (!subject.starts_with(kShared)) continue;
    shared.insert_or_assign(subject.substr(kShared.size()),
                            RegistryV3SharedEventProperty{d.data_type, d.display_name, d.description, d.status});
  }
  // The builder leaves an empty set out of the document.
  if (!shared.empty()) b.doc.shared_event_properties = std::move(shared);
  return {};
}

std::string owner_of(const control::SemanticMapping& m) {
  if (m.source_id) return *m.source_id;
  if (m.model_id) return *m.model_id;
  return m.id;
}

Result<void> users(Build& b) {
  auto features = b.in.active_user_features();
  if (!features) return std::unexpected(std::move(features.error()));
  b.user_features = std::move(*features);
  auto properties = b.in.customer_properties();
  if (!properties) return std::unexpected(std::move(properties.error()));
  if (!b.customers_found && properties->empty()) return {};
  b.users_exist = true;

  Json props = Json::object();
  for (const auto& p : *properties) {
    b.property_keys.push_back(p.key);
    Json entry = Json::object();
    entry["column"] = p.key;
    entry["type"] = p.type;
    entry["kind"] = p.kind;
    entry["sources"] = texts(p.sources);
    entry["status"] = p.status;
    entry["subject_id"] = p.subject_id;
    if (p.label) entry["label"] = *p.label;
    if (p.description) entry["description"] = *p.description;
    if (p.model_id) entry["model_id"] = *p.model_id;
    props[p.key] = std::move(entry);
  }

  std::vector<RegistryV3Owned> bindings;
  for (const auto& m : b.mappings) {
    if (!m.is_active || m.data_type != "user") continue;
    Json entry = Json::object();
    entry["mappingId"] = m.id;
    entry["inputType"] = m.input_type;
    entry["table"] = relation_key(m.table_schema, m.table_name);
    if (m.key_system) entry["keySystem"] = *m.key_system;
    entry["postIdentityFeature"] = m.key_system.has_value() && *m.key_system == "tarvo_id";
    bindings.push_back({owner_of(m), bindings.size(), std::move(entry)});
  }
  for (const auto& model : b.models) {
    if (!model.enabled || model.tarvo_model) continue;
    auto mapping = b.in.user_mapping(model.id);
    if (!mapping || !*mapping) continue;  // a failed read is passed over
    Json entry = Json::object();
    entry["mappingId"] = fmt::format("user_mapping:{}", model.id);
    entry["inputType"] = "model";
    entry["table"] = fmt::format("models.{}", model.slug);
    entry["keySystem"] = (*mapping)->key_system;
    entry["postIdentityFeature"] = false;
    bindings.push_back({(*mapping)->source_id.value_or(model.id), bindings.size(), std::move(entry)});
  }

  Json mapping = Json::object();
  mapping["table"] = "models.customers";
  mapping["keyColumn"] = "vuid";
  Json header = Json::object();
  header["kind"] = "user";
  header["name"] = "Users";
  header["mapping"] = std::move(mapping);
  header["properties"] = std::move(props);
  std::string id = registry_identity("users");
  b.doc.users = {id, std::move(header), std::move(bindings)};
  b.doc.order.push_back(std::move(id));
  return {};
}

bool ads_model(const control::Model& m) {
  if (!m.enabled || m.tarvo_model || !m.source_model) return false;
  return *m.source_model == "ads" || m.source_model->find("ad_data") != std::string::npos;
}

void ads(Build& b) {
  if (!b.ads_found) return;
  b.ads_exist = true;
  // The canonical ads schema is the Aggregate Data role's, which Ads
  // mappings are checked against; a missing schema leaves the columns
  // undescribed.
  auto descriptions = shapes::field_descriptions(shapes::role_schema(shapes::SemanticDataType::AdData));
  Json props = Json::object();
  for (const auto& c : b.doc.tables.at("models.ads").columns) {
    Json entry = Json::object();
    entry["column"] = c.name;
    entry["type"] = display_type_of_duckdb(c.type);
    entry["sql_type"] = c.type;
    if (auto d = descriptions.find(c.name); d != descriptions.end()) entry["description"] = d->second;
    props[c.name] = std::move(entry);
  }
  std::vector<RegistryV3Owned> bindings;
  auto bind = [&](std::string owner, std::string mapping_id, std::string input_type, std::string table,
                  const std::optional<std::string>& source_id) {
    Json entry = Json::object();
    entry["mappingId"] = mapping_id;
    entry["inputType"] = std::move(input_type);
    entry["table"] = std::move(table);
    if (source_id) entry["sourceId"] = *source_id;
    b.ads_mapping_ids.push_back(std::move(mapping_id));
    bindings.push_back({std::move(owner), bindings.size(), std::move(entry)});
  };
  for (const auto& m : b.models) {
    if (!ads_model(m)) continue;
    bind(m.source_id.value_or(m.id), fmt::format("model:{}", m.id), "model", fmt::format("models.{}", m.slug),
         m.source_id);
  }
  for (const auto& m : b.mappings) {
    if (!m.is_active || m.data_type != "ad_data") continue;
    bind(owner_of(m), m.id, m.input_type, relation_key(m.table_schema, m.table_name), m.source_id);
  }
  Json mapping = Json::object();
  mapping["table"] = "models.ads";
  mapping["dateColumn"] = "v_date";
  Json header = Json::object();
  header["kind"] = "ads";
  header["name"] = "Ads";
  header["mapping"] = std::move(mapping);
  header["properties"] = std::move(props);
  std::string id = registry_identity("ads");
  b.doc.ads = {id, std::move(header), std::move(bindings)};
  b.doc.order.push_back(std::move(id));
}

std::string config_text(const Json& config, const char* key, std::string_view fallback) {
  if (config.is_object()) {
    if (auto it = config.find(key); it != config.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

Result<void> computed(Build& b) {
  auto all = b.in.computed_properties();
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<std::string> event_ids;
  event_ids.reserve(b.doc.events.size());
  for (const auto& [id, e] : b.doc.events) event_ids.push_back(id);
  static const std::string users_id = registry_identity("users");

  for (const auto& p : *all) {
    std::string id = registry_identity(fmt::format("computed:{}", p.id));
    std::string kind = control::computed_kind(p.config);
    std::string level = control::computed_level(p.config);
    std::string dimension = config_text(p.config, "dimension", "");
    std::string view = fmt::format("models.{}", p.view_name);
    if (p.status != "live") {
      b.doc.problems.unavailable.push_back(
          {fmt::format("computed:{}", p.id), p.error.value_or("Computed property needs attention.")});
    }
    auto binding = [&](const std::string& on_view, const std::string& column) {
      Json out = Json::object();
      out["view"] = on_view;
      out["column"] = column;
      return out;
    };
    Json bindings = Json::object();
    if (level == "events") {
      // The event ids are unique and in order: appended without a search.
      auto& members = bindings.get_ref<Json::object_t&>();
      members.reserve(event_ids.size());
      for (const auto& e : event_ids) members.emplace_back(e, binding(view, dimension));
    } else if (b.users_exist) {
      bindings[users_id] = binding("models.customers", dimension);
    }
    Json entry = Json::object();
    entry["id"] = id;
    entry["source_id"] = p.id;
    entry["name"] = p.name;
    entry["kind"] = kind;
    entry["status"] = p.status;
    entry["view_name"] = p.view_name;
    entry["definition"] = p.config;
    entry["bindings"] = std::move(bindings);
    if (kind == "classifier" && level == "events" && dimension == "channel") {
      if (!b.ads_mapping_ids.empty()) {
        Json ad_bindings = Json::object();
        for (const auto& m : b.ads_mapping_ids) ad_bindings[m] = binding(view, "channel");
        entry["ad_bindings"] = std::move(ad_bindings);
      }
      Json grouping = Json::object();
      grouping["modelId"] = p.id;
      grouping["property"] = dimension;
      grouping["label"] = p.name;
      grouping["description"] = nullptr;
      grouping["classificationVersionId"] = p.id;
      b.groupings.push_back(std::move(grouping));
    }
    b.doc.computed_properties.insert_or_assign(std::move(id), std::move(entry));
  }
  return {};
}

Result<void> attribution(Build& b) {
  auto models = b.in.attribution_models();
  if (!models) return std::unexpected(std::move(models.error()));
  auto settings = b.in.attribution_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (models->empty() && !*settings) return {};

  RegistryV3AttributionMeta meta;
  Json model_list = Json::array();
  Json versions = Json::array();
  for (const auto& m : *models) {
    if (m.is_default) meta.default_model_id = m.id;
    Json model = Json::object();
    model["id"] = m.id;
    model["name"] = m.name;
    model["current_version_id"] = text_or_null(m.current_version_id);
    model_list.push_back(std::move(model));
    if (!m.current_version_id) continue;
    auto version = b.in.attribution_model_version(*m.current_version_id);
    if (!version || !*version) continue;  // a failed read is passed over
    const auto& v = **version;
    meta.model_versions.push_back({v.id, v.model_id});
    Json entry = Json::object();
    entry["id"] = v.id;
    entry["model_id"] = v.model_id;
    entry["classification_version_id"] = v.channel_grouping_id;
    entry["definition"] = v.definition;
    versions.push_back(std::move(entry));
  }
  Json settings_json = nullptr;
  if (*settings) {
    settings_json = Json::object();
    settings_json["versionId"] = (*settings)->id;
    settings_json["definition"] = (*settings)->definition;
    settings_json["readPath"] = "canonical";
    settings_json["emailActivitySourceIds"] = Json::array();
  }
  Json groupings = Json::array();
  for (const auto& g : b.groupings) groupings.push_back(g);
  std::string id = registry_identity("attribution");
  Json entity = Json::object();
  entity["id"] = id;
  entity["kind"] = "attribution";
  entity["models"] = std::move(model_list);
  entity["versions"] = std::move(versions);
  entity["settings"] = std::move(settings_json);
  entity["groupings"] = std::move(groupings);
  b.doc.entities.insert_or_assign(id, std::move(entity));
  b.doc.attribution = std::move(meta);
  b.doc.order.push_back(std::move(id));
  return {};
}

Result<void> metrics(Build& b) {
  auto all = b.in.saved_metrics();
  if (!all) return std::unexpected(std::move(all.error()));
  for (const auto& m : *all) {
    std::string id = registry_identity(fmt::format("metric:{}", m.id));
    bool valid = m.definition && b.in.valid_metric_definition(*m.definition);
    Json availability = Json::object();
    if (m.status == "active") {
      availability["executable"] = valid;
      availability["reason"] = valid ? Json(nullptr) : Json("Metric does not have a valid QuerySpec v2 definition.");
    } else {
      availability["executable"] = false;
      availability["reason"] = fmt::format("Metric status is {}.", m.status);
    }
    Json display = Json::object();
    display["format"] = m.format;
    display["unit"] = text_or_null(m.unit);
    display["higher_is_better"] = m.higher_is_better;
    display["icon_name"] = text_or_null(m.icon_name);
    display["icon_color"] = text_or_null(m.icon_color);
    display["designated_breakdowns"] = texts(m.designated_breakdowns);
    Json entity = Json::object();
    entity["id"] = id;
    entity["source_id"] = m.id;
    entity["kind"] = "metric";
    entity["canonical_name"] = m.name;
    entity["display_name"] = m.display_name.value_or(m.name);
    entity["description"] = text_or_null(m.description);
    entity["tags"] = texts(m.tags);
    entity["status"] = m.status;
    entity["definition"] = valid ? Json::parse(*m.definition, nullptr, false) : Json(nullptr);
    if (entity["definition"].is_discarded()) entity["definition"] = nullptr;
    entity["availability"] = std::move(availability);
    entity["display"] = std::move(display);
    entity["owner_user_id"] = nullptr;
    entity["verified_at"] = text_or_null(m.verified_at);
    entity["updated_at"] = m.updated_at;
    b.doc.entities.insert_or_assign(id, std::move(entity));
    b.doc.order.push_back(std::move(id));
  }
  return {};
}

std::vector<SemanticJoinContract> join_contracts(const Build& b) {
  std::vector<SemanticJoinContract> all;
  bool any_events = b.events_found || !b.doc.events.empty();
  if (b.users_exist) {
    all.push_back(joins::identity_graph_join_contract());
    all.push_back(joins::identity_profile_join_contract());
    if (any_events) all.push_back(joins::events_to_customers_vuid_join_contract());
    for (const auto& f : b.user_features) {
      all.push_back(joins::user_feature_join_contract(f.mapping_id, relation_key(f.schema, f.table), f.key_column));
    }
  }
  if (b.ads_exist) {
    if (b.doc.attribution || !b.groupings.empty()) all.push_back(joins::ads_to_attribution_join_contract());
    if (any_events) {
      all.push_back(joins::events_to_ads_join_contract("v_ad_platform"));
      all.push_back(joins::events_to_ads_join_contract("v_campaign_name"));
    }
  }
  return joins::dedupe_contracts(std::move(all));
}

void dedupe_order(std::vector<std::string>& order) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(order.size());
  for (auto& id : order) {
    if (seen.insert(id).second) kept.push_back(std::move(id));
  }
  order = std::move(kept);
}

}  // namespace

std::string_view display_type_of_duckdb(std::string_view type) {
  std::string t = text::ascii_lower(text::trim_ascii(type));
  if (!t.empty() && t.back() == ']') return "array";
  auto starts = [&](std::string_view p) { return std::string_view(t).starts_with(p); };
  if (starts("struct") || starts("map") || starts("union") || t == "json") return "json";
  if (t == "boolean" || t == "bool") return "boolean";
  for (std::string_view i : {"tinyint", "smallint", "integer", "int", "bigint", "hugeint", "utinyint", "usmallint",
                             "uinteger", "ubigint", "uhugeint"}) {
    if (t == i) return "integer";
  }
  if (t == "float" || t == "double" || t == "real" || starts("decimal") || starts("numeric")) return "number";
  if (t == "date") return "date";
  if (starts("timestamp")) return "timestamp";
  return "string";
}

std::expected<WorkspaceSemanticRegistry, errs::Error> build(Inputs& inputs) {
  auto reader = inputs.reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  Build b(inputs, std::move(*reader));
  b.doc.workspace_id = inputs.workspace_id();
  for (auto step : {time_zone, currency, sources}) {
    if (auto done = step(b); !done) return std::unexpected(std::move(done.error()));
  }
  auto relations = read_relations(b.reader);
  if (!relations) return std::unexpected(std::move(relations.error()));
  b.relations = std::move(*relations);
  for (auto step : {built_in_relations, mapped_relations, events, users}) {
    if (auto done = step(b); !done) return std::unexpected(std::move(done.error()));
  }
  ads(b);
  for (auto step : {computed, attribution, metrics}) {
    if (auto done = step(b); !done) return std::unexpected(std::move(done.error()));
  }
  WorkspaceSemanticRegistry out;
  out.joins = join_contracts(b);
  dedupe_order(b.doc.order);
  if (!b.property_keys.empty()) b.doc.workspace.property_order = std::move(b.property_keys);
  b.doc.problems.events.clear();
  stamp_revision(b.doc);
  if (auto valid = validate_expansion(b.doc); !valid) return std::unexpected(errs::Error(std::move(valid.error())));
  out.document = std::move(b.doc);
  return out;
}

std::expected<WorkspaceSemanticRegistry, errs::Error> build(api::EngineState& state, MetricDefinitionCheck check) {
  StateInputs inputs(state, std::move(check));
  return build(inputs);
}

}  // namespace tarvo_engine::semantic::builder
