#include "engine/semantic_mappings/views.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/sources.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace tarvo_engine::semantic_mappings {
namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::vector<identity_graph::IdSystemOption> with_unlisted(std::vector<identity_graph::IdSystemOption> list,
                                                          std::vector<identity_graph::IdSystemOption> more) {
  for (auto& option : more) {
    bool listed = std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.key == option.key; });
    if (!listed) list.push_back(std::move(option));
  }
  return list;
}

template <class T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

Json schemas_json(const std::vector<semantic::shapes::SemanticSchema>& schemas) {
  Json out = Json::array();
  for (const auto& s : schemas) out.push_back(semantic::shapes::to_json(s));
  return out;
}

}  // namespace

bool legacy_id(std::string_view id) { return id.size() >= 5 && id.starts_with(kLegacyPrefix); }

MappingView mapping_view(const control::SemanticMapping& record, const std::vector<control::IdentityMapping>& identity,
                         std::optional<std::string> owner_name) {
  MappingView view{.id = record.id,
                   .input_type = record.input_type,
                   .source_id = record.source_id,
                   .model_id = record.model_id,
                   .table_schema = record.table_schema,
                   .table_name = record.table_name,
                   .name = record.name,
                   .data_type = record.data_type,
                   .aggregate_kind = record.aggregate_kind,
                   .column_mapping = record.column_mapping,
                   .key_system = record.key_system,
                   .user_system = record.user_system,
                   .identity = {},
                   .is_active = record.is_active,
                   .drift_error = record.drift_error,
                   .drift_at = record.drift_at,
                   .legacy_user_mapping = false,
                   .owner_name = std::move(owner_name)};
  if (record.data_type != "user") return view;
  for (const auto& m : identity) {
    if (m.table_schema != record.table_schema || m.table_name != record.table_name) continue;
    bool same_owner =
        record.source_id ? m.source_id == record.source_id : (record.model_id && m.model_id == record.model_id);
    if (same_owner) view.identity.push_back({m.id, m.column_name, m.id_system});
  }
  return view;
}

MappingView legacy_view(const control::Model& model, const control::UserMapping& user,
                        const std::vector<control::IdentityMapping>& identity) {
  MappingView view{.id = std::string(kLegacyPrefix) + model.id,
                   .input_type = "model",
                   .source_id = user.source_id,
                   .model_id = model.id,
                   .table_schema = "models",
                   .table_name = model.slug,
                   .name = "People",
                   .data_type = "user",
                   .aggregate_kind = std::nullopt,
                   .column_mapping = user.column_mapping,
                   .key_system = user.key_system,
                   .user_system = std::nullopt,
                   .identity = {},
                   .is_active = model.enabled,
                   .drift_error = std::nullopt,
                   .drift_at = std::nullopt,
                   .legacy_user_mapping = true,
                   .owner_name = model.name};
  for (const auto& m : identity) {
    if (m.table_schema != "models" || m.table_name != model.slug) continue;
    bool same_owner =
        user.source_id ? (m.source_id == user.source_id && !m.model_id) : (m.model_id == model.id && !m.source_id);
    if (same_owner) view.identity.push_back({m.id, m.column_name, m.id_system});
  }
  return view;
}

std::optional<std::string> owner_name(api::EngineState& state, const control::SemanticMapping& record) {
  if (record.input_type == "model" && record.model_id) {
    auto model = control::model(state.control(), *record.model_id);
    if (model && *model) return (*model)->name;
  } else if (record.input_type == "source" && record.source_id) {
    auto source = control::sources::source(state.control(), *record.source_id);
    if (source && *source) return (*source)->name;
  }
  return std::nullopt;
}

std::expected<std::vector<identity_graph::IdSystemOption>, errs::Error> model_id_systems(api::EngineState& state,
                                                                                         const control::Model& model) {
  auto systems = identity_graph::id_systems(state.control());
  if (!systems) return std::unexpected(std::move(systems.error()));
  auto list = with_unlisted(std::move(*systems), {identity_graph::tarvo_id_option()});
  return with_unlisted(std::move(list), identity_graph::model_systems(model));
}

std::expected<ModelPage, errs::Error> model_page(api::EngineState& state, std::string_view model_id) {
  auto& db = state.control();
  auto model = control::model(db, model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model) return std::unexpected(errs::Error("No model with this id."));
  if ((*model)->tarvo_model) {
    return std::unexpected(
        errs::Error("qel keeps this model in step with your sources; it has no mapping of its own."));
  }
  const auto& m = **model;
  auto identity = control::identity_mappings(db);
  if (!identity) return std::unexpected(std::move(identity.error()));
  ModelPage page;
  auto user = control::user_mapping(db, m.id);
  if (!user) return std::unexpected(std::move(user.error()));
  if (*user) page.mappings.push_back(legacy_view(m, **user, *identity));
  auto records = control::semantic_mappings_for_model(db, m.id);
  if (!records) return std::unexpected(std::move(records.error()));
  for (const auto& r : *records) page.mappings.push_back(mapping_view(r, *identity, m.name));
  if (!m.source_id) {
    auto sources = control::sources::sources(db);
    if (!sources) return std::unexpected(std::move(sources.error()));
    for (const auto& s : *sources) page.sources.push_back({s.id, s.name});
  }
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto columns = identity_graph::table_columns(*reader, "models", m.slug);
  if (!columns) return std::unexpected(std::move(columns.error()));
  page.columns = std::move(*columns);
  auto schemas = semantic::shapes::schemas();
  if (!schemas) return std::unexpected(std::move(schemas.error()));
  page.schemas = std::move(*schemas);
  auto systems = model_id_systems(state, m);
  if (!systems) return std::unexpected(std::move(systems.error()));
  page.id_systems = std::move(*systems);
  page.fixed_source_id = m.source_id;
  return page;
}

std::expected<SourcePage, errs::Error> source_page(api::EngineState& state, std::string_view source_id) {
  auto& db = state.control();
  auto source = control::sources::source(db, source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::unexpected(errs::Error("No source with this id."));
  const auto& s = **source;
  auto identity = control::identity_mappings(db);
  if (!identity) return std::unexpected(std::move(identity.error()));
  SourcePage page;
  auto records = control::semantic_mappings_for_source(db, s.id);
  if (!records) return std::unexpected(std::move(records.error()));
  for (const auto& r : *records) page.mappings.push_back(mapping_view(r, *identity, s.name));
  std::string prefix = tarvo_ingest::duckdb::raw_table_name(s.connector, s.id, "");
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto tables = warehouse::raw_tables(*reader, prefix);
  if (!tables) return std::unexpected(std::move(tables.error()));
  for (const auto& t : *tables) {
    std::string_view stream = t.name;
    while (!prefix.empty() && stream.starts_with(prefix)) stream.remove_prefix(prefix.size());
    auto columns = identity_graph::table_columns(*reader, "raw", t.name);
    page.tables.push_back({.schema = "raw",
                           .name = t.name,
                           .stream = std::string(stream),
                           .columns = columns ? std::move(*columns) : std::vector<identity_graph::Property>{}});
  }
  auto systems = identity_graph::id_systems(db);
  if (!systems) return std::unexpected(std::move(systems.error()));
  page.id_systems = with_unlisted(std::move(*systems), {identity_graph::tarvo_id_option()});
  auto schemas = semantic::shapes::schemas();
  if (!schemas) return std::unexpected(std::move(schemas.error()));
  page.schemas = std::move(*schemas);
  return page;
}

std::expected<std::vector<MappingView>, errs::Error> list_all(api::EngineState& state) {
  auto& db = state.control();
  auto identity = control::identity_mappings(db);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto sources = control::sources::sources(db);
  if (!sources) return std::unexpected(std::move(sources.error()));
  auto models = control::models(db);
  if (!models) return std::unexpected(std::move(models.error()));
  std::map<std::string, std::string, std::less<>> source_names;
  std::map<std::string, std::string, std::less<>> model_names;
  for (const auto& s : *sources) source_names.emplace(s.id, s.name);
  for (const auto& m : *models) model_names.emplace(m.id, m.name);
  auto records = control::semantic_mappings(db);
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<MappingView> out;
  for (const auto& r : *records) {
    std::optional<std::string> owner;
    if (r.input_type == "model" && r.model_id) {
      if (auto it = model_names.find(*r.model_id); it != model_names.end()) owner = it->second;
    } else if (r.input_type == "source" && r.source_id) {
      if (auto it = source_names.find(*r.source_id); it != source_names.end()) owner = it->second;
    }
    out.push_back(mapping_view(r, *identity, std::move(owner)));
  }
  return out;
}

Json to_json(const MappingView& v) {
  Json mapping = Json::object();
  for (const auto& [field, value] : v.column_mapping) mapping[field] = value;
  Json identity = Json::array();
  for (const auto& i : v.identity)
    identity.push_back(Json{{"id", i.id}, {"column", i.column}, {"idSystem", i.id_system}});
  Json out = Json::object();
  out["id"] = v.id;
  out["inputType"] = v.input_type;
  out["sourceId"] = optional_text(v.source_id);
  out["modelId"] = optional_text(v.model_id);
  out["tableSchema"] = v.table_schema;
  out["tableName"] = v.table_name;
  out["name"] = optional_text(v.name);
  out["dataType"] = v.data_type;
  out["aggregateKind"] = optional_text(v.aggregate_kind);
  out["columnMapping"] = std::move(mapping);
  out["keySystem"] = optional_text(v.key_system);
  out["userSystem"] = optional_text(v.user_system);
  out["identity"] = std::move(identity);
  out["isActive"] = v.is_active;
  out["driftError"] = optional_text(v.drift_error);
  out["driftAt"] = optional_text(v.drift_at);
  out["legacyUserMapping"] = v.legacy_user_mapping;
  out["ownerName"] = optional_text(v.owner_name);
  return out;
}

Json to_json(const identity_graph::IdSystemOption& o) {
  Json out = Json::object();
  out["key"] = o.key;
  out["name"] = o.name;
  out["kind"] = o.kind;
  out["normalisation"] = o.normalisation;
  out["sourceId"] = optional_text(o.source_id);
  if (o.model_id) out["modelId"] = *o.model_id;
  return out;
}

Json to_json(const identity_graph::Property& p) {
  Json out = Json::object();
  out["path"] = p.path;
  out["dataType"] = p.data_type;
  out["parent"] = p.parent;
  return out;
}

Json to_json(const ModelPage& page) {
  Json sources = Json::array();
  for (const auto& s : page.sources) sources.push_back(Json{{"id", s.id}, {"name", s.name}});
  Json out = Json::object();
  out["mappings"] = array_of(page.mappings);
  out["columns"] = array_of(page.columns);
  out["schemas"] = schemas_json(page.schemas);
  out["idSystems"] = array_of(page.id_systems);
  out["sources"] = std::move(sources);
  out["fixedSourceId"] = optional_text(page.fixed_source_id);
  return out;
}

Json to_json(const SourcePage& page) {
  Json tables = Json::array();
  for (const auto& t : page.tables) {
    Json table = Json::object();
    table["schema"] = t.schema;
    table["name"] = t.name;
    table["stream"] = t.stream;
    table["columns"] = array_of(t.columns);
    tables.push_back(std::move(table));
  }
  Json out = Json::object();
  out["mappings"] = array_of(page.mappings);
  out["tables"] = std::move(tables);
  out["schemas"] = schemas_json(page.schemas);
  out["idSystems"] = array_of(page.id_systems);
  return out;
}

}  // namespace tarvo_engine::semantic_mappings
