#include "engine/api/identity_routes.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/merging_map.hpp"
#include "decode/query.hpp"
#include "duck/duck.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/studio_answers.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/models.hpp"
#include "engine/control/settings.hpp"
#include "engine/identity/runner.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/mappings.hpp"
#include "engine/identity_graph/refusal.hpp"
#include "engine/identity_graph/settings_page.hpp"
#include "engine/identity_graph/trust.hpp"
#include "engine/identity_run/identity.hpp"
#include "engine/models/builtin.hpp"
#include "engine/semantic_mappings/bodies.hpp"
#include "engine/semantic_mappings/views.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/user_mappings/user_mappings.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::api::identity_routes {

struct IdentityChange {
  bool enabled = false;
};
const decode::Struct<IdentityChange>& decode_shape(decode::Tag<IdentityChange>) {
  static const auto s = decode::Struct<IdentityChange>("IdentityChange", decode::Unknown::Refuse)
                            .required("enabled", &IdentityChange::enabled);
  return s;
}

struct SaveMappings {
  std::string source_id;
  std::string table_schema;
  std::string table_name;
  std::vector<identity_graph::NewMapping> mappings;
};
const decode::Struct<SaveMappings>& decode_shape(decode::Tag<SaveMappings>) {
  static const auto s = decode::Struct<SaveMappings>("SaveMappings", decode::Unknown::Refuse)
                            .required("sourceId", &SaveMappings::source_id)
                            .required("tableSchema", &SaveMappings::table_schema)
                            .required("tableName", &SaveMappings::table_name)
                            .required("mappings", &SaveMappings::mappings);
  return s;
}

struct MappingChange {
  std::string id_system;
};
const decode::Struct<MappingChange>& decode_shape(decode::Tag<MappingChange>) {
  static const auto s = decode::Struct<MappingChange>("MappingChange", decode::Unknown::Refuse)
                            .required("idSystem", &MappingChange::id_system);
  return s;
}

struct TrustOrder {
  std::vector<std::string> source_ids;
};
const decode::Struct<TrustOrder>& decode_shape(decode::Tag<TrustOrder>) {
  static const auto s =
      decode::Struct<TrustOrder>("TrustOrder", decode::Unknown::Refuse).required("sourceIds", &TrustOrder::source_ids);
  return s;
}

struct Advanced {
  std::uint64_t max_records_per_value = 0;
};
const decode::Struct<Advanced>& decode_shape(decode::Tag<Advanced>) {
  static const auto s = decode::Struct<Advanced>("Advanced", decode::Unknown::Refuse)
                            .required("maxRecordsPerValue", &Advanced::max_records_per_value);
  return s;
}

struct NewIdSystem {
  std::string name;
  std::string key;
  std::string kind;
  std::optional<std::string> normalisation;
  std::optional<std::string> source_id;
};
const decode::Struct<NewIdSystem>& decode_shape(decode::Tag<NewIdSystem>) {
  static const auto s = decode::Struct<NewIdSystem>("NewIdSystem", decode::Unknown::Refuse)
                            .required("name", &NewIdSystem::name)
                            .required("key", &NewIdSystem::key)
                            .required("kind", &NewIdSystem::kind)
                            .optional("normalisation", &NewIdSystem::normalisation)
                            .optional("sourceId", &NewIdSystem::source_id)
                            .short_array_form();
  return s;
}

struct SaveUserMapping {
  std::vector<std::pair<std::string, std::string>> column_mapping;
  std::string key_system;
  std::optional<std::string> source_id;
  std::vector<identity_graph::NewMapping> identity;
};
const decode::Struct<SaveUserMapping>& decode_shape(decode::Tag<SaveUserMapping>) {
  static const auto s =
      decode::Struct<SaveUserMapping>("Save", decode::Unknown::Refuse)
          .optional("sourceId", &SaveUserMapping::source_id)
          .custom("columnMapping", decode::Presence::Required, decode::merging(&SaveUserMapping::column_mapping))
          .required("keySystem", &SaveUserMapping::key_system)
          .defaulted("identity", &SaveUserMapping::identity);
  return s;
}

struct ColumnsQuery {
  std::string source_id;
  std::string schema;
  std::string table;
};
const decode::Struct<ColumnsQuery>& decode_shape(decode::Tag<ColumnsQuery>) {
  static const auto s = decode::Struct<ColumnsQuery>("ColumnsQuery")
                            .required("sourceId", &ColumnsQuery::source_id)
                            .required("schema", &ColumnsQuery::schema)
                            .required("table", &ColumnsQuery::table);
  return s;
}

namespace {

using Json = nlohmann::ordered_json;
using semantic_mappings::to_json;

constexpr std::string_view kNoMapping = "No mapping with this id.";
constexpr std::string_view kNoModel = "No model with this id.";
constexpr std::string_view kNoUserMapping = "This model has no User mapping.";
constexpr std::string_view kOff = "Identity is off.";

// An operation's refusal is the caller's to mend; anything else is the
// engine's own fault.
ApiError failure(const errs::Error& error) {
  if (identity_graph::is_refusal(error)) return refused_with_causes(error);
  return ApiError::internal(error);
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json status_json(const identity::IdentityStatus& s) {
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["hasSources"] = s.has_sources;
  out["running"] = s.running;
  if (s.last_run) {
    const auto& r = *s.last_run;
    out["lastRun"] = Json{{"runAt", r.run_at},      {"records", r.records}, {"identifiers", r.identifiers},
                          {"profiles", r.profiles}, {"changes", r.changes}, {"seconds", r.seconds}};
  } else {
    out["lastRun"] = nullptr;
  }
  if (s.stats) {
    const auto& t = *s.stats;
    out["stats"] = Json{{"totalProfiles", t.total_profiles},
                        {"totalIdentifiers", t.total_identifiers},
                        {"totalRecords", t.total_records},
                        {"avgIdentifiersPerProfile", t.avg_identifiers_per_profile},
                        {"crossSourceProfiles", t.cross_source_profiles},
                        {"crossSourceMatchRate", t.cross_source_match_rate},
                        {"identified", t.identified},
                        {"anonymous", t.anonymous},
                        {"signals", Json::array({"email", "phone", "external_id"})}};
  } else {
    out["stats"] = nullptr;
  }
  Json systems = Json::array();
  for (const auto& [key, system] : s.id_systems) {
    systems.push_back(Json{{"key", key}, {"kind", system.first}, {"normalisation", system.second}});
  }
  out["idSystems"] = std::move(systems);
  return out;
}

Json mapping_json(const control::IdentityMapping& m) {
  Json out = Json::object();
  out["id"] = m.id;
  out["sourceId"] = optional_text(m.source_id);
  if (m.model_id) out["modelId"] = *m.model_id;
  out["tableSchema"] = m.table_schema;
  out["tableName"] = m.table_name;
  out["columnName"] = m.column_name;
  out["idSystem"] = m.id_system;
  return out;
}

Json settings_json(const identity_graph::IdentitySettings& page) {
  Json sources = Json::array();
  for (const auto& card : page.sources) {
    Json mappings = Json::array();
    for (const auto& m : card.mappings) {
      mappings.push_back(Json{{"id", m.id},
                              {"tableSchema", m.table_schema},
                              {"tableName", m.table_name},
                              {"columnName", m.column_name},
                              {"idSystem", m.id_system}});
    }
    Json tables = Json::array();
    for (const auto& t : card.tables) tables.push_back(Json{{"schema", t.schema}, {"name", t.name}});
    sources.push_back(Json{{"sourceId", card.source_id},
                           {"name", card.name},
                           {"connector", card.connector},
                           {"rank", card.rank},
                           {"mappings", std::move(mappings)},
                           {"tables", std::move(tables)}});
  }
  Json systems = Json::array();
  for (const auto& o : page.id_systems) systems.push_back(to_json(o));
  return Json{{"sources", std::move(sources)},
              {"idSystems", std::move(systems)},
              {"maxRecordsPerValue", page.max_records_per_value}};
}

Json user_view_json(const user_mappings::View& v) {
  Json out = Json::object();
  if (v.mapping) {
    Json columns = Json::object();
    for (const auto& [field, value] : v.mapping->column_mapping) columns[field] = value;
    out["mapping"] = Json{{"sourceId", optional_text(v.mapping->source_id)},
                          {"columnMapping", std::move(columns)},
                          {"keySystem", v.mapping->key_system}};
  } else {
    out["mapping"] = nullptr;
  }
  Json identity = Json::array();
  for (const auto& c : v.identity)
    identity.push_back(Json{{"id", c.id}, {"column", c.column}, {"idSystem", c.id_system}});
  out["identity"] = std::move(identity);
  Json fields = Json::array();
  for (const auto& f : v.fields) fields.push_back(Json{{"name", f.name}, {"dataType", f.data_type}});
  out["fields"] = std::move(fields);
  Json columns = Json::array();
  for (const auto& p : v.columns) columns.push_back(to_json(p));
  out["columns"] = std::move(columns);
  Json systems = Json::array();
  for (const auto& o : v.id_systems) systems.push_back(to_json(o));
  out["idSystems"] = std::move(systems);
  Json sources = Json::array();
  for (const auto& s : v.sources) sources.push_back(Json{{"id", s.id}, {"name", s.name}});
  out["sources"] = std::move(sources);
  out["fixedSourceId"] = optional_text(v.fixed_source_id);
  return out;
}

Outcome status_answer(EngineState& state, unsigned code) {
  auto s = identity::status(state);
  if (!s) return std::unexpected(ApiError::internal(s.error()));
  return json_value(code, status_json(*s));
}

// The built-in models follow a change of the identity column mappings; the
// list of what they changed is not needed here.
identity_graph::InStep in_step(EngineState& state) {
  return [&state]() -> std::expected<void, errs::Error> {
    auto kept = models::ensure_tarvo_models_for(state, models::ModelScope::everything());
    if (!kept) return std::unexpected(std::move(kept.error()));
    return {};
  };
}

// The model exists, or the answer that it does not.
std::expected<void, ApiError> require_model(EngineState& state, const std::string& id) {
  auto model = control::model(state.control(), id);
  if (!model) return std::unexpected(ApiError::internal(model.error()));
  if (!*model) return std::unexpected(ApiError(404, std::string(kNoModel)));
  return {};
}

template <class F>
Outcome with_reader(EngineState& state, F&& fn) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(ApiError::internal(reader.error()));
  return fn(*reader);
}

void get_identity(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome { return status_answer(*c.state, 200); });
}

void patch_identity(Call call) {
  auto body = read_body<IdentityChange>(call);
  if (!body) return;
  blocking(std::move(call), [on = body->enabled](Call& c) -> Outcome {
    if (auto stored = control::set_setting(c.state->control(), identity::kEnabledSetting, on ? "true" : "false");
        !stored) {
      return std::unexpected(ApiError::internal(stored.error()));
    }
    if (on) identity::request(*c.state);
    return status_answer(*c.state, 200);
  });
}

void post_resolve(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto on = identity::enabled(*c.state);
    if (!on) return std::unexpected(ApiError::internal(on.error()));
    if (!*on) return std::unexpected(ApiError(409, std::string(kOff)));
    c.state->identity().ask_full();
    identity::request(*c.state);
    return status_answer(*c.state, 202);
  });
}

void get_settings(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    return with_reader(*c.state, [&](duck::Connection& reader) -> Outcome {
      auto page = identity_graph::settings(c.state->control(), reader);
      if (!page) return std::unexpected(ApiError::internal(page.error()));
      return json_value(200, settings_json(*page));
    });
  });
}

void get_columns(Call call) {
  auto q = read_query<ColumnsQuery>(call);
  if (!q) return;
  blocking(std::move(call), [q = std::move(*q)](Call& c) -> Outcome {
    return with_reader(*c.state, [&](duck::Connection& reader) -> Outcome {
      auto listed = identity_graph::columns(c.state->control(), reader, q.source_id, q.schema, q.table);
      if (!listed) return std::unexpected(failure(listed.error()));
      Json data = Json::array();
      for (const auto& p : *listed) data.push_back(to_json(p));
      return data_answer(std::move(data));
    });
  });
}

void post_mappings(Call call) {
  auto body = read_body<SaveMappings>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return with_reader(*c.state, [&](duck::Connection& reader) -> Outcome {
      auto saved = identity_graph::save_mappings(c.state->control(), reader,
                                                 {.source_id = body.source_id,
                                                  .table_schema = body.table_schema,
                                                  .table_name = body.table_name,
                                                  .mappings = body.mappings},
                                                 in_step(*c.state));
      if (!saved) return std::unexpected(failure(saved.error()));
      rerun(*c.state);
      Json data = Json::array();
      for (const auto& m : *saved) data.push_back(mapping_json(m));
      return json_value(201, Json{{"data", std::move(data)}});
    });
  });
}

void patch_mapping(Call call) {
  auto body = read_body<MappingChange>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto changed = identity_graph::change_mapping(c.state->control(), c.param("id"), body.id_system, in_step(*c.state));
    if (!changed) return std::unexpected(failure(changed.error()));
    if (!*changed) return std::unexpected(ApiError(404, std::string(kNoMapping)));
    rerun(*c.state);
    return no_content();
  });
}

void delete_mapping(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto gone = identity_graph::delete_mapping(c.state->control(), c.param("id"), in_step(*c.state));
    if (!gone) return std::unexpected(ApiError::internal(gone.error()));
    if (!*gone) return std::unexpected(ApiError(404, std::string(kNoMapping)));
    rerun(*c.state);
    return no_content();
  });
}

void get_user_mapping(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    if (auto found = require_model(*c.state, c.param("id")); !found) return std::unexpected(found.error());
    auto view = user_mappings::view(*c.state, c.param("id"));
    if (!view) return std::unexpected(failure(view.error()));
    return json_value(200, user_view_json(*view));
  });
}

void put_user_mapping(Call call) {
  auto body = read_body<SaveUserMapping>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    if (auto found = require_model(*c.state, c.param("id")); !found) return std::unexpected(found.error());
    auto saved = user_mappings::save(*c.state, c.param("id"),
                                     {.column_mapping = body.column_mapping,
                                      .key_system = body.key_system,
                                      .source_id = body.source_id,
                                      .identity = body.identity});
    if (!saved) return std::unexpected(failure(saved.error()));
    rerun(*c.state);
    auto view = user_mappings::view(*c.state, c.param("id"));
    if (!view) return std::unexpected(failure(view.error()));
    return json_value(200, user_view_json(*view));
  });
}

void delete_user_mapping(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    if (auto found = require_model(*c.state, c.param("id")); !found) return std::unexpected(found.error());
    auto removed = user_mappings::remove(*c.state, c.param("id"));
    if (!removed) return std::unexpected(failure(removed.error()));
    if (!*removed) return std::unexpected(ApiError(404, std::string(kNoUserMapping)));
    rerun(*c.state);
    return no_content();
  });
}

void put_trust(Call call) {
  auto body = read_body<TrustOrder>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto saved = identity_graph::save_trust(c.state->control(), body.source_ids);
    if (!saved) return std::unexpected(failure(saved.error()));
    return no_content();
  });
}

void put_advanced(Call call) {
  auto body = read_body<Advanced>(call);
  if (!body) return;
  blocking(std::move(call), [value = body->max_records_per_value](Call& c) -> Outcome {
    auto saved = identity_graph::save_cap(c.state->control(), value);
    if (!saved) return std::unexpected(failure(saved.error()));
    return no_content();
  });
}

void post_id_system(Call call) {
  auto body = read_body<NewIdSystem>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto added = identity_graph::add_id_system(c.state->control(), {.name = body.name,
                                                                    .key = body.key,
                                                                    .kind = body.kind,
                                                                    .normalisation = body.normalisation,
                                                                    .source_id = body.source_id});
    if (!added) return std::unexpected(failure(added.error()));
    return json_value(201, Json{{"key", added->key},
                                {"name", added->name},
                                {"kind", added->kind},
                                {"normalisation", added->normalisation},
                                {"sourceId", optional_text(added->source_id)}});
  });
}

}  // namespace

void rerun(EngineState& state) {
  auto stored = control::setting(state.control(), identity::kEnabledSetting);
  if (!stored) return;
  if (*stored && **stored == "false") return;
  identity::request(state);
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/identity", get_identity},
      {"PATCH", "/v1/identity", patch_identity},
      {"POST", "/v1/identity/resolve", post_resolve},
      {"GET", "/v1/identity/settings", get_settings},
      {"GET", "/v1/identity/columns", get_columns},
      {"POST", "/v1/identity/mappings", post_mappings},
      {"PATCH", "/v1/identity/mappings/{id}", patch_mapping},
      {"DELETE", "/v1/identity/mappings/{id}", delete_mapping},
      {"GET", "/v1/models/{id}/user-mapping", get_user_mapping},
      {"PUT", "/v1/models/{id}/user-mapping", put_user_mapping},
      {"DELETE", "/v1/models/{id}/user-mapping", delete_user_mapping},
      {"PUT", "/v1/identity/trust", put_trust},
      {"PUT", "/v1/identity/advanced", put_advanced},
      {"POST", "/v1/identity/id-systems", post_id_system},
  };
}

}  // namespace tarvo_engine::api::identity_routes
