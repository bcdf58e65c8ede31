#include "engine/api/workspace_connector_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/workspace_connector_steps.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/builtin_names.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/workspace_safety/safety.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

// The drafts and versions of workspace connectors (validate, save the
// draft, publish, retire, list, detail) and the family's route table; the
// runs, the inference and the logos have files of their own.
namespace tarvo_engine::api::workspace_connector_routes {

namespace fs = std::filesystem;

struct ValidateRequest {
  std::string yaml;
  std::optional<std::map<std::string, std::string>> schemas;
};

struct SaveDraftRequest {
  std::string yaml;
  std::optional<std::map<std::string, std::string>> schemas;
  std::optional<Json> fixtures;
};

const decode::Struct<ValidateRequest>& decode_shape(decode::Tag<ValidateRequest>) {
  static const auto shape =
      decode::Struct<ValidateRequest>("ValidateRequest")
          .required("yaml", &ValidateRequest::yaml)
          .custom("schemas", decode::Presence::Defaulted, null_as_left_out(&ValidateRequest::schemas));
  return shape;
}

const decode::Struct<SaveDraftRequest>& decode_shape(decode::Tag<SaveDraftRequest>) {
  static const auto shape =
      decode::Struct<SaveDraftRequest>("SaveDraftRequest")
          .required("yaml", &SaveDraftRequest::yaml)
          .custom("schemas", decode::Presence::Defaulted, null_as_left_out(&SaveDraftRequest::schemas))
          .custom("fixtures", decode::Presence::Optional, null_means_absent(&SaveDraftRequest::fixtures));
  return shape;
}

// A publication may name the draft it publishes (`sha256`), as an approved
// one does; with no body it publishes the draft there is.
struct PublishRequest {
  std::optional<std::string> sha256;
};

const decode::Struct<PublishRequest>& decode_shape(decode::Tag<PublishRequest>) {
  static const auto shape =
      decode::Struct<PublishRequest>("PublishRequest").optional("sha256", &PublishRequest::sha256);
  return shape;
}

ApiError storage(const control::WorkspaceConnectorError& e) { return ApiError::internal(e.error); }

std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n- ")); }

tarvo_ingest::schema::SchemaTexts schema_texts(const control::SchemaSet& set) {
  return tarvo_ingest::schema::SchemaTexts(set.begin(), set.end());
}

namespace {

struct ManifestMeta {
  std::string display_name;
  std::string description;
  std::string category;
  std::vector<std::string> streams;
  std::vector<std::string> hosts;
  std::uint32_t max_requests = 10'000;
};

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool id_char(char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_'; }

ApiError bad_id(std::string_view id) {
  return ApiError(400, fmt::format("Connector id '{}' must be snake_case (lowercase letters, digits, underscores, "
                                   "starting with a letter, 2-64 chars).",
                                   id));
}

std::string_view category_text(tarvo_ingest::manifest::CatalogCategory c) {
  using C = tarvo_ingest::manifest::CatalogCategory;
  switch (c) {
    case C::Advertising:
      return "advertising";
    case C::Analytics:
      return "analytics";
    case C::Crm:
      return "crm";
    case C::MobileAttribution:
      return "mobile_attribution";
    case C::Payment:
      return "payment";
    case C::Platforms:
      return "platforms";
    case C::Messaging:
      return "messaging";
    case C::Webinar:
      return "webinar";
    case C::Data:
      return "data";
    case C::Ai:
      return "ai";
  }
  return "none";
}

// What lists and logos show of a version; its id and "custom" when its
// manifest does not parse.
ManifestMeta manifest_meta(const WorkspaceConnectorRow& row) {
  ManifestMeta meta;
  auto parsed = tarvo_ingest::manifest::Manifest::parse(row.yaml);
  if (!parsed) {
    meta.display_name = row.id;
    meta.category = "custom";
    return meta;
  }
  meta.display_name = parsed->display_name;
  meta.description = parsed->description;
  meta.category = parsed->category ? std::string(category_text(*parsed->category)) : "none";
  for (const auto& [name, _] : parsed->streams) meta.streams.push_back(name);
  meta.hosts = parsed->hosts;
  for (const auto& [_, budget] : parsed->limits.budgets) {
    for (const auto& rule : budget.rules) {
      const auto* rate = std::get_if<tarvo_ingest::manifest::LimitRule::Rate>(&rule.rule);
      if (rate && rate->per == tarvo_ingest::manifest::Per::Day)
        meta.max_requests = std::min(meta.max_requests, rate->requests);
    }
  }
  return meta;
}

Json version_summary(const WorkspaceConnectorRow& row) {
  Json out = Json::object();
  out["version"] = row.version;
  out["status"] = control::status_text(row.status);
  out["sha256"] = row.sha256;
  out["createdBy"] = row.created_by;
  out["createdAt"] = row.created_at;
  out["updatedAt"] = row.updated_at;
  if (row.published_at) out["publishedAt"] = *row.published_at;
  return out;
}

Json snapshot(const WorkspaceConnectorRow& row) {
  Json out = Json::object();
  out["version"] = row.version;
  out["status"] = control::status_text(row.status);
  out["yaml"] = row.yaml;
  Json schemas = Json::object();
  if (auto set = control::parse_schema_set(row.schemas_json)) {
    for (const auto& [k, v] : *set) schemas[k] = v;
  }
  out["schemas"] = std::move(schemas);
  if (row.fixtures_json) {
    auto fixtures = Json::parse(*row.fixtures_json, nullptr, false);
    if (!fixtures.is_discarded()) out["fixtures"] = std::move(fixtures);
  }
  out["sha256"] = row.sha256;
  out["createdBy"] = row.created_by;
  out["createdAt"] = row.created_at;
  out["updatedAt"] = row.updated_at;
  if (row.published_at) out["publishedAt"] = *row.published_at;
  return out;
}

struct Rows {
  const WorkspaceConnectorRow* draft = nullptr;
  const WorkspaceConnectorRow* published = nullptr;
  const WorkspaceConnectorRow* summary = nullptr;
};

Rows rows_of(const std::vector<WorkspaceConnectorRow>& rows) {
  Rows out;
  for (const auto& r : rows) {
    if (r.version == 0 && !out.draft) out.draft = &r;
    if (r.status == WorkspaceConnectorStatus::Published && !out.published) out.published = &r;
  }
  out.summary = out.draft ? out.draft : out.published ? out.published : rows.empty() ? nullptr : &rows.front();
  return out;
}

// ---- validate, draft, publish, retire ----

// The problems of a draft saved under `id`: the validator's, or that its
// manifest names another id. Saving and publishing judge a draft alike.
std::vector<std::string> draft_problems(std::string_view id, std::string_view yaml,
                                        const tarvo_ingest::schema::SchemaTexts& schemas) {
  auto checked = tarvo_ingest::workspace_safety::validate_workspace_connector(yaml, schemas);
  if (!checked) return checked.error();
  if (checked->connector != id) {
    return {fmt::format("YAML declares connector '{}' but draft id is '{}'.", checked->connector, id)};
  }
  return {};
}

void validate(Call call) {
  auto body = read_body<ValidateRequest>(call);
  if (!body) return;
  tarvo_ingest::schema::SchemaTexts schemas;
  if (body->schemas) schemas.insert(body->schemas->begin(), body->schemas->end());
  auto checked = tarvo_ingest::workspace_safety::validate_workspace_connector(body->yaml, schemas);
  Json out = Json::object();
  out["ok"] = checked.has_value();
  Json streams = Json::array();
  Json hosts = Json::array();
  Json problems = Json::array();
  if (checked) {
    out["id"] = checked->connector;
    out["displayName"] = checked->display_name;
    for (const auto& [name, _] : checked->streams) streams.push_back(name);
    for (const auto& h : checked->hosts) hosts.push_back(h);
  } else {
    for (const auto& p : checked.error()) problems.push_back(p);
  }
  out["streams"] = std::move(streams);
  out["hosts"] = std::move(hosts);
  out["problems"] = std::move(problems);
  call.answer(json_value(200, out));
}

void save_draft(Call call) {
  auto body = read_body<SaveDraftRequest>(call);
  if (!body) return;
  const std::string id(text::trim_unicode(call.param("id")));
  if (!connector_id_ok(id)) {
    call.answer(std::unexpected(bad_id(id)));
    return;
  }
  if (tarvo_ingest::catalog::is_builtin(id)) {
    call.answer(std::unexpected(
        ApiError(409, fmt::format("Workspace connector id '{}' conflicts with a built-in connector.", id))));
    return;
  }
  Json schemas_object = Json::object();
  tarvo_ingest::schema::SchemaTexts schemas;
  if (body->schemas) {
    // A std::map holds its keys in byte order already.
    for (const auto& [k, v] : *body->schemas) schemas_object[k] = v;
    schemas.insert(body->schemas->begin(), body->schemas->end());
  }
  control::WorkspaceConnectorDraft draft{
      .id = id,
      .yaml = body->yaml,
      .schemas_json = schemas_object.dump(),
      .fixtures_json = body->fixtures ? std::optional<std::string>(body->fixtures->dump()) : std::nullopt,
      .sha256 = {},
      .created_by = actor_name(call.request)};
  draft.sha256 = sha256_hex(draft.yaml, draft.schemas_json);
  std::vector<std::string> problems = draft_problems(id, body->yaml, schemas);
  blocking(std::move(call), [draft = std::move(draft), problems = std::move(problems)](Call& c) -> Outcome {
    auto saved = control::save_workspace_connector_draft(c.state->control(), draft);
    if (!saved) return std::unexpected(storage(saved.error()));
    // No logo is fetched here: a draft save calls no outside service. The
    // fetch waits for a publish or an explicit fetch.
    Json out = Json::object();
    out["id"] = saved->id;
    out["version"] = saved->version;
    out["status"] = control::status_text(saved->status);
    out["sha256"] = saved->sha256;
    out["valid"] = problems.empty();
    Json list = Json::array();
    for (const auto& p : problems) list.push_back(p);
    out["problems"] = std::move(list);
    out["updatedAt"] = saved->updated_at;
    return json_value(200, out);
  });
}

namespace {

// The tables a manifest's streams load, each with its schema key: a stream
// loads the table of its table suffix, or of its name.
std::map<std::string, std::string> schema_keys_by_table(std::string_view yaml) {
  std::map<std::string, std::string> out;
  auto parsed = tarvo_ingest::manifest::Manifest::parse(yaml);
  if (!parsed) return out;
  for (const auto& [name, stream] : parsed->streams) {
    if (stream.output.schema.empty()) continue;
    // The warehouse reads a table's name in any letter case.
    out.emplace(text::ascii_lower(stream.output.table_suffix.value_or(name)), stream.output.schema);
  }
  return out;
}

// The breaking changes of `next` against an earlier version: by schema key,
// and by table where a stream keeps its table under another schema key (the
// table's columns keep their types whatever the key is called, so a changed
// type there stops every sync after the publish).
std::vector<std::string> compatibility_problems(std::string_view previous_yaml, const control::SchemaSet& previous,
                                                std::string_view next_yaml, const control::SchemaSet& next) {
  auto problems =
      tarvo_ingest::workspace_safety::check_schema_compatibility(schema_texts(previous), schema_texts(next));
  const auto before = schema_keys_by_table(previous_yaml);
  for (const auto& [table, key] : schema_keys_by_table(next_yaml)) {
    auto was = before.find(table);
    if (was == before.end() || was->second == key) continue;
    auto old_schema = previous.find(was->second);
    auto new_schema = next.find(key);
    if (old_schema == previous.end() || new_schema == next.end()) continue;
    // Under the draft's key, so that the sentence names the schema to mend.
    const tarvo_ingest::schema::SchemaTexts then{{key, old_schema->second}};
    const tarvo_ingest::schema::SchemaTexts now{{key, new_schema->second}};
    for (auto& p : tarvo_ingest::workspace_safety::check_schema_compatibility(then, now))
      if (std::find(problems.begin(), problems.end(), p) == problems.end()) problems.push_back(std::move(p));
  }
  return problems;
}

}  // namespace

void publish(Call call) {
  std::optional<std::string> sha256;
  // No body, or a blank one, as a sync takes it: the draft there is.
  if (call.request.body.find_first_not_of(" \t\n\f\r") != std::string::npos) {
    auto body = read_body<PublishRequest>(call);
    if (!body) return;
    sha256 = std::move(body->sha256);
  }
  blocking(std::move(call), [sha256 = std::move(sha256)](Call& c) -> Outcome {
    const std::string id = c.param("id");
    control::WorkspaceConnectorChecks checks{.validate =
                                                 [&id](std::string_view yaml, const control::SchemaSet& schemas) {
                                                   return draft_problems(id, yaml, schema_texts(schemas));
                                                 },
                                             .compatibility = compatibility_problems,
                                             .draft_sha256 = sha256};
    auto published = control::publish_validated_workspace_connector(c.state->control(), id, checks);
    if (!published) {
      // A full disk or a stopped warehouse is no refusal of the draft: it is
      // answered as everywhere else, not 422 in SQLite's words.
      if (auto storage = ApiError::from_storage(published.error().error)) return std::unexpected(std::move(*storage));
      const bool changed = published.error().kind == control::WorkspaceConnectorErrorKind::DraftChanged;
      return std::unexpected(ApiError(changed ? 409 : 422, message(published.error())));
    }
    if (auto parsed = tarvo_ingest::manifest::Manifest::parse(published->yaml)) {
      spawn_auto_logo_fetch(*c.state, published->id, parsed->hosts);
    }
    Json out = Json::object();
    out["id"] = published->id;
    out["version"] = published->version;
    out["status"] = control::status_text(published->status);
    out["sha256"] = published->sha256;
    out["publishedAt"] = published->published_at ? Json(*published->published_at) : Json(nullptr);
    return json_value(200, out);
  });
}

void retire(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto changed = control::retire_workspace_connector(c.state->control(), c.param("id"));
    if (!changed) return std::unexpected(storage(changed.error()));
    Json out = Json::object();
    out["id"] = c.param("id");
    out["retiredVersions"] = *changed;
    return json_value(200, out);
  });
}

// ---- list and detail ----

void list(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto& db = c.state->control();
    auto ids = control::list_all_workspace_connector_ids(db);
    if (!ids) return std::unexpected(storage(ids.error()));
    const fs::path files = c.state->workspace().paths().files();
    Json data = Json::array();
    for (const auto& id : *ids) {
      if (tarvo_ingest::catalog::find(id)) continue;
      auto rows = control::list_workspace_connector_versions(db, id);
      if (!rows) return std::unexpected(storage(rows.error()));
      if (rows->empty()) continue;
      auto picked = rows_of(*rows);
      auto meta = manifest_meta(*picked.summary);
      Json item = Json::object();
      item["id"] = id;
      item["displayName"] = meta.display_name;
      item["description"] = meta.description;
      item["category"] = meta.category;
      item["latestPublishedVersion"] = picked.published ? Json(picked.published->version) : Json(nullptr);
      item["hasDraft"] = picked.draft != nullptr;
      item["hasLogo"] = find_logo_path(files, id).has_value();
      if (auto domain = first_domain(meta.hosts)) item["defaultDomain"] = *domain;
      item["streams"] = meta.streams;
      Json versions = Json::array();
      for (const auto& r : *rows) versions.push_back(version_summary(r));
      item["versions"] = std::move(versions);
      data.push_back(std::move(item));
    }
    Json out = Json::object();
    out["data"] = std::move(data);
    return json_value(200, out);
  });
}

void detail(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto rows = control::list_workspace_connector_versions(c.state->control(), c.param("id"));
    if (!rows) return std::unexpected(storage(rows.error()));
    if (rows->empty()) return std::unexpected(ApiError(404, "No workspace connector with this id."));
    auto picked = rows_of(*rows);
    auto meta = manifest_meta(*picked.summary);
    Json out = Json::object();
    out["id"] = picked.summary->id;
    out["displayName"] = meta.display_name;
    out["description"] = meta.description;
    out["category"] = meta.category;
    out["latestPublishedVersion"] = picked.published ? Json(picked.published->version) : Json(nullptr);
    out["hasDraft"] = picked.draft != nullptr;
    out["streams"] = meta.streams;
    out["hosts"] = meta.hosts;
    out["maxRequestsPerRun"] = meta.max_requests;
    if (picked.draft) out["draft"] = snapshot(*picked.draft);
    if (picked.published) out["latestPublished"] = snapshot(*picked.published);
    Json versions = Json::array();
    for (const auto& r : *rows) versions.push_back(version_summary(r));
    out["versions"] = std::move(versions);
    return json_value(200, out);
  });
}

}  // namespace

bool connector_id_ok(std::string_view id) {
  if (id.size() < 2 || id.size() > 64 || !lower(id.front())) return false;
  return std::all_of(id.begin(), id.end(), id_char);
}

std::optional<std::string> first_domain(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    if (auto d = root_domain_from_host(h)) return d;
  }
  return std::nullopt;
}

std::optional<std::string> logo_domain(const WorkspaceConnectorRow& row) {
  return first_domain(manifest_meta(row).hosts);
}

// ---- offered operations ----

std::string sha256_hex(std::string_view first, std::string_view second) {
  std::string bytes;
  bytes.reserve(first.size() + 1 + second.size());
  bytes.append(first);
  bytes.push_back('\0');
  bytes.append(second);
  return tarvo_ingest::catalog::sha256_hex(bytes);
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/workspace-connectors", list},
      {"POST", "/v1/workspace-connectors/validate", validate},
      {"GET", "/v1/workspace-connectors/{id}", detail},
      {"PUT", "/v1/workspace-connectors/{id}/draft", save_draft},
      {"POST", "/v1/workspace-connectors/{id}/test", test_connector},
      {"POST", "/v1/workspace-connectors/{id}/draft-run", draft_run},
      {"POST", "/v1/workspace-connectors/{id}/infer-schema", infer_schema},
      {"POST", "/v1/workspace-connectors/{id}/publish", publish},
      {"POST", "/v1/workspace-connectors/{id}/retire", retire},
      {"GET", "/v1/workspace-connectors/{id}/logo", get_logo},
      {"PUT", "/v1/workspace-connectors/{id}/logo", put_logo},
      {"DELETE", "/v1/workspace-connectors/{id}/logo", delete_logo},
      {"POST", "/v1/workspace-connectors/{id}/logo/fetch", fetch_logo_route},
  };
}

}  // namespace tarvo_engine::api::workspace_connector_routes
