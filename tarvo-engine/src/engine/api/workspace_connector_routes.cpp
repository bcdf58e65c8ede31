#include "engine/api/workspace_connector_routes.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <system_error>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "decode/decoder.hpp"
#include "duck/duck.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/source_access.hpp"
#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/jobs/usage_store.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/builtin_names.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/duckdb/duckdb_sink.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/http/url.hpp"
#include "ingest/infer/infer_sink.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/driver.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/state/state_store.hpp"
#include "ingest/workspace_safety/safety.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "testkit/kit/connector_test.hpp"
#include "testkit/kit/kit.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::api::workspace_connector_routes {

using Json = nlohmann::ordered_json;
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

struct FetchLogoRequest {
  std::optional<std::string> domain;
};

struct TestConnectorRequest {
  std::optional<Json> config;
  std::optional<Json> secrets;
  std::optional<std::vector<std::string>> scenarios;
  std::optional<std::vector<std::string>> streams;
};

struct InferSchemaRequest {
  std::optional<std::string> source_id;
  std::optional<Json> config;
  std::optional<Json> secrets;
  std::optional<std::vector<std::string>> streams;
  bool apply = false;
};

struct DraftRunRequest {
  std::string source_id;
  std::optional<std::vector<std::string>> streams;
};

const decode::Struct<ValidateRequest>& decode_shape(decode::Tag<ValidateRequest>) {
  static const auto shape = decode::Struct<ValidateRequest>("ValidateRequest")
                                .required("yaml", &ValidateRequest::yaml)
                                .optional("schemas", &ValidateRequest::schemas);
  return shape;
}

const decode::Struct<SaveDraftRequest>& decode_shape(decode::Tag<SaveDraftRequest>) {
  static const auto shape =
      decode::Struct<SaveDraftRequest>("SaveDraftRequest")
          .required("yaml", &SaveDraftRequest::yaml)
          .optional("schemas", &SaveDraftRequest::schemas)
          .custom("fixtures", decode::Presence::Optional, null_means_absent(&SaveDraftRequest::fixtures));
  return shape;
}

const decode::Struct<FetchLogoRequest>& decode_shape(decode::Tag<FetchLogoRequest>) {
  static const auto shape =
      decode::Struct<FetchLogoRequest>("FetchLogoRequest").optional("domain", &FetchLogoRequest::domain);
  return shape;
}

const decode::Struct<TestConnectorRequest>& decode_shape(decode::Tag<TestConnectorRequest>) {
  static const auto shape =
      decode::Struct<TestConnectorRequest>("TestConnectorRequest")
          .custom("config", decode::Presence::Optional, null_means_absent(&TestConnectorRequest::config))
          .custom("secrets", decode::Presence::Optional, null_means_absent(&TestConnectorRequest::secrets))
          .optional("scenarios", &TestConnectorRequest::scenarios)
          .optional("streams", &TestConnectorRequest::streams);
  return shape;
}

const decode::Struct<InferSchemaRequest>& decode_shape(decode::Tag<InferSchemaRequest>) {
  static const auto shape =
      decode::Struct<InferSchemaRequest>("InferSchemaRequest")
          .optional("sourceId", &InferSchemaRequest::source_id)
          .custom("config", decode::Presence::Optional, null_means_absent(&InferSchemaRequest::config))
          .custom("secrets", decode::Presence::Optional, null_means_absent(&InferSchemaRequest::secrets))
          .optional("streams", &InferSchemaRequest::streams)
          .defaulted("apply", &InferSchemaRequest::apply);
  return shape;
}

const decode::Struct<DraftRunRequest>& decode_shape(decode::Tag<DraftRunRequest>) {
  static const auto shape = decode::Struct<DraftRunRequest>("DraftRunRequest")
                                .required("sourceId", &DraftRunRequest::source_id)
                                .optional("streams", &DraftRunRequest::streams);
  return shape;
}

namespace {

constexpr std::string_view kTarget = "tarvo_engine::api::workspace_connector_routes";
constexpr std::size_t kMaxLogo = 2'097'152;
constexpr std::uint64_t kRunMemory = 64ull << 20;
constexpr int kMaxHops = 5;

using control::WorkspaceConnectorRow;
using control::WorkspaceConnectorStatus;

ApiError storage(const control::WorkspaceConnectorError& e) { return ApiError::internal(e.error); }

std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n- ")); }

tarvo_ingest::schema::SchemaTexts schema_texts(const control::SchemaSet& set) {
  return tarvo_ingest::schema::SchemaTexts(set.begin(), set.end());
}

// ---- ids, actors, hashes ----

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool id_char(char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_'; }

bool connector_id_ok(std::string_view id) {
  if (id.size() < 2 || id.size() > 64 || !lower(id.front())) return false;
  return std::all_of(id.begin(), id.end(), id_char);
}

ApiError bad_id(std::string_view id) {
  return ApiError(400, fmt::format("Connector id '{}' must be snake_case (lowercase letters, digits, underscores, "
                                   "starting with a letter, 2-64 chars).",
                                   id));
}

// ---- manifest summaries ----

struct ManifestMeta {
  std::string display_name;
  std::string description;
  std::string category;
  std::vector<std::string> streams;
  std::vector<std::string> hosts;
  std::uint32_t max_requests = 10'000;
};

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

std::optional<std::string> first_domain(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    if (auto d = root_domain_from_host(h)) return d;
  }
  return std::nullopt;
}

// ---- validate, draft, publish, retire ----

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
  std::vector<std::string> problems;
  auto checked = tarvo_ingest::workspace_safety::validate_workspace_connector(body->yaml, schemas);
  if (!checked) {
    problems = checked.error();
  } else if (checked->connector != id) {
    problems.push_back(fmt::format("YAML declares connector '{}' but draft id is '{}'.", checked->connector, id));
  }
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

void publish(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    control::WorkspaceConnectorChecks checks{
        .validate =
            [](std::string_view yaml, const control::SchemaSet& schemas) {
              auto checked = tarvo_ingest::workspace_safety::validate_workspace_connector(yaml, schema_texts(schemas));
              return checked ? std::vector<std::string>{} : checked.error();
            },
        .compatibility =
            [](const control::SchemaSet& previous, const control::SchemaSet& next) {
              return tarvo_ingest::workspace_safety::check_schema_compatibility(schema_texts(previous),
                                                                                schema_texts(next));
            }};
    auto published = control::publish_validated_workspace_connector(c.state->control(), c.param("id"), checks);
    if (!published) return std::unexpected(ApiError(422, message(published.error())));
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

// ---- logos ----

struct Format {
  std::string_view ext;
  std::string_view type;
};
constexpr std::array<Format, 4> kFormats{
    {{"png", "image/png"}, {"jpg", "image/jpeg"}, {"webp", "image/webp"}, {"svg", "image/svg+xml"}}};

const Format* format_of_type(std::string_view type) {
  for (const auto& f : kFormats) {
    if (f.type == type) return &f;
  }
  return nullptr;
}

// A header value a person could have typed: visible ASCII and tabs only.
std::optional<std::string> declared_type(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return std::string(*value);
}

const Format* declared_format(std::string_view declared) {
  std::string type(text::trim_ascii(declared.substr(0, declared.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type == "image/jpg") type = "image/jpeg";
  return format_of_type(type);
}

fs::path logo_folder(const fs::path& files) { return files / "connector-logos"; }

std::expected<std::string, errs::Error> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errs::Error(fmt::format("reading {}: it cannot be opened", path.string())));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errs::Error(fmt::format("reading {}: the read failed", path.string())));
  return bytes;
}

// A logo as the app receives it: its type from its bytes, never guessed
// again, and no script of an SVG ever run.
rt::http::Response logo_answer(std::string bytes) {
  rt::http::Response r;
  r.status = 200;
  auto type = sniffed_type(bytes);
  r.headers = {{"Content-Type", type.value_or("application/octet-stream")},
               {"Cache-Control", "no-cache"},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"}};
  r.body = std::move(bytes);
  return r;
}

void get_logo(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto found = find_logo_path(c.state->workspace().paths().files(), c.param("id"));
    if (!found) return std::unexpected(ApiError(404, "No logo for this connector."));
    auto bytes = read_all(found->path);
    if (!bytes) return std::unexpected(ApiError::internal(bytes.error()));
    return logo_answer(std::move(*bytes));
  });
}

Json logo_saved(std::string_view id, std::optional<std::string_view> domain, std::string_view source,
                std::string_view type, std::size_t bytes) {
  Json out = Json::object();
  out["id"] = id;
  if (domain) out["domain"] = *domain;
  out["source"] = source;
  out["contentType"] = type;
  out["bytes"] = bytes;
  return out;
}

void put_logo(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto declared = declared_type(c.request.header("Content-Type"));
    auto saved = save_logo_bytes(c.state->workspace().paths().files(), c.param("id"), declared, c.request.body);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return json_value(200, logo_saved(c.param("id"), std::nullopt, "upload", *saved, c.request.body.size()));
  });
}

void delete_logo(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    if (!logo_id_ok(c.param("id"))) return std::unexpected(ApiError(400, "Invalid connector id."));
    remove_existing_logos(c.state->workspace().paths().files(), c.param("id"));
    rt::http::Response r;
    r.status = 204;
    return r;
  });
}

// The Brandfetch key: the first variable that is set decides, blank or not.
std::optional<std::string> brandfetch_key() {
  const char* value = std::getenv("TARVO_BRANDFETCH_API_KEY");
  if (!value || !text::valid_utf8(value)) value = std::getenv("BRANDFETCH_API_KEY");
  if (!value || !text::valid_utf8(value)) return std::nullopt;
  std::string key(text::trim_unicode(value));
  if (key.empty()) return std::nullopt;
  return key;
}

struct Fetched {
  std::uint16_t status = 0;
  std::optional<std::string> type;
  std::string body;
};

std::string origin_of(const tarvo_ingest::http::Url& url) {
  return fmt::format("{}://{}:{}", url.scheme, url.host, url.port);
}

// The logo services' clients: every address public and https, except the
// overridden base of a test, which is the only local origin reached.
class LogoClient {
 public:
  explicit LogoClient(EngineState& state) : runtime_(state.runtime()) {
    const auto& o = state.overrides();
    for (const auto* base : {&o.brandfetch_base, &o.favicon_base}) {
      if (!*base) continue;
      if (auto url = tarvo_ingest::http::parse_url(**base)) local_.push_back(origin_of(*url));
    }
    public_ = tarvo_ingest::http::Transport::create(runtime_, {.public_only = true});
    if (!local_.empty()) own_ = tarvo_ingest::http::Transport::create(runtime_, {.public_only = false});
  }

  // A GET that follows at most kMaxHops redirects, each hop checked anew:
  // a header given for the first origin goes to that origin only.
  boost::asio::awaitable<std::expected<Fetched, std::string>> get(std::string url,
                                                                  std::vector<tarvo_ingest::http::Header> headers) {
    using Result = std::expected<Fetched, std::string>;
    std::optional<std::string> first_origin;
    for (int hop = 0; hop <= kMaxHops; ++hop) {
      auto parsed = tarvo_ingest::http::parse_url(url);
      if (!parsed) co_return Result(std::unexpect, fmt::format("{} is not a URL", url));
      const std::string origin = origin_of(*parsed);
      if (!first_origin) first_origin = origin;
      const bool local = std::find(local_.begin(), local_.end(), origin) != local_.end();
      if (!local && parsed->scheme != "https") {
        co_return Result(std::unexpect, fmt::format("{} is not an https address", url));
      }
      tarvo_ingest::http::Request request;
      request.method = "GET";
      request.url = url;
      if (origin == *first_origin) request.headers = headers;
      request.timeout = std::chrono::seconds(30);
      request.max_body = kMaxLogo;
      auto answer = co_await (local ? own_ : public_)->perform(std::move(request));
      if (!answer) {
        if (answer.error().text == tarvo_ingest::http::kTooLarge) co_return Result(Fetched{.status = 200});
        co_return Result(std::unexpect, tarvo_ingest::http::with_causes(answer.error()));
      }
      const auto* location = answer->header("Location");
      if (answer->status >= 300 && answer->status <= 399 && location) {
        url = resolve(*parsed, *location);
        continue;
      }
      Fetched out;
      out.status = answer->status;
      if (const auto* type = answer->header("Content-Type")) out.type = declared_type(*type);
      out.body = answer->body.text();
      co_return out;
    }
    co_return Result(std::unexpect, "too many redirects");
  }

 private:
  static std::string resolve(const tarvo_ingest::http::Url& from, const std::string& location) {
    if (tarvo_ingest::http::parse_url(location)) return location;
    std::string base = fmt::format("{}://{}{}", from.scheme, from.host, from.port.empty() ? "" : ":" + from.port);
    if (location.starts_with('/')) return base + location;
    std::string folder = from.path.substr(0, from.path.rfind('/') + 1);
    return base + (folder.empty() ? "/" : folder) + location;
  }

  rt::Runtime& runtime_;
  std::vector<std::string> local_;
  std::shared_ptr<tarvo_ingest::http::Transport> public_;
  std::shared_ptr<tarvo_ingest::http::Transport> own_;
};

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

struct Logo {
  Fetched image;
  std::string source;
};

// Brandfetch, when a key is set, else (or when it gives nothing) the
// favicon service; the sentence of the favicon's failure otherwise.
boost::asio::awaitable<std::expected<Logo, std::string>> fetch_logo(EngineState& state, const std::string& domain) {
  using Result = std::expected<Logo, std::string>;
  LogoClient client(state);
  const auto& o = state.overrides();
  if (auto key = brandfetch_key()) {
    const std::string base = o.brandfetch_base.value_or(std::string(connectors::kBrandfetchService));
    std::vector<tarvo_ingest::http::Header> auth;
    auth.push_back(tarvo_ingest::http::Header{"Authorization", fmt::format("Bearer {}", *key)});
    auto brand = co_await client.get(fmt::format("{}/v2/brands/{}", base, domain), std::move(auth));
    if (brand && brand->status >= 200 && brand->status <= 299) {
      auto json = Json::parse(brand->body, nullptr, false);
      if (auto src = json.is_discarded() ? std::nullopt : pick_brandfetch_logo_url(json)) {
        auto image = co_await client.get(*src, std::vector<tarvo_ingest::http::Header>{});
        if (image && image->status >= 200 && image->status <= 299 && !image->body.empty() &&
            image->body.size() <= kMaxLogo) {
          co_return Logo{std::move(*image), std::string("brandfetch")};
        }
      }
    }
  }
  const std::string base = o.favicon_base.value_or(std::string(connectors::kFaviconService));
  auto icon = co_await client.get(fmt::format("{}/s2/favicons?domain={}&sz=128", base, domain),
                                  std::vector<tarvo_ingest::http::Header>{});
  if (!icon) co_return Result(std::unexpect, std::move(icon.error()));
  if (icon->status < 200 || icon->status > 299) {
    auto phrase = reason_phrase(icon->status);
    co_return Result(std::unexpect, fmt::format("Could not fetch logo for {} (HTTP {}{}).", domain, icon->status,
                                                phrase.empty() ? "" : fmt::format(" {}", phrase)));
  }
  if (icon->body.empty() || icon->body.size() > kMaxLogo) {
    co_return Result(std::unexpect, fmt::format("Fetched logo for {} was empty or too large.", domain));
  }
  co_return Logo{std::move(*icon), std::string("favicon")};
}

void fetch_logo_route(Call call) {
  auto body = read_body<FetchLogoRequest>(call);
  if (!body) return;
  auto work = [body = std::move(*body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    const std::string id = c.param("id");
    if (!logo_id_ok(id)) co_return std::unexpected(ApiError(400, "Invalid connector id."));
    std::optional<std::string> domain = body.domain ? root_domain_from_host(*body.domain) : std::nullopt;
    if (!domain) {
      auto reading = [&state, id] { return control::list_workspace_connector_versions(state.control(), id); };
      auto rows = co_await step(state, std::move(reading));
      if (!rows) co_return std::unexpected(storage(rows.error()));
      if (rows->empty()) co_return std::unexpected(ApiError(404, "No workspace connector with this id."));
      domain = first_domain(manifest_meta(rows->front()).hosts);
      if (!domain) {
        co_return std::unexpected(ApiError(400, "Provide a domain (e.g. stripe.com) to fetch a logo."));
      }
    }
    auto logo = co_await fetch_logo(state, *domain);
    if (!logo) co_return std::unexpected(ApiError(502, std::move(logo.error())));
    auto files = state.workspace().paths().files();
    auto saving = [files, id, logo = *logo] { return save_logo_bytes(files, id, logo.image.type, logo.image.body); };
    auto saved = co_await step(state, std::move(saving));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return json_value(200, logo_saved(id, *domain, logo->source, *saved, logo->image.body.size()));
  };
  async(std::move(call), std::move(work));
}

// ---- the test against fixtures ----

std::expected<void, ApiError> write_fixture_file(const fs::path& folder, std::string_view path, std::string_view text) {
  fs::path relative(path);
  bool ok = !path.empty() && relative.is_relative() && !relative.has_root_name() && !relative.has_root_directory();
  for (const auto& part : relative) {
    if (part == "..") ok = false;
  }
  if (!ok) return std::unexpected(ApiError(400, fmt::format("Invalid fixture path '{}'.", path)));
  fs::path target = folder / relative;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return std::unexpected(
        ApiError::internal(errs::Error(fmt::format("creating {}: {}", target.parent_path().string(), ec.message()))));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected(ApiError::internal(errs::Error(fmt::format("writing {}", target.string()))));
  return {};
}

const Json* member(const Json& object, std::string_view a, std::string_view b) {
  if (auto it = object.find(a); it != object.end()) return &*it;
  if (auto it = object.find(b); it != object.end()) return &*it;
  return nullptr;
}

std::expected<void, ApiError> write_fixtures(const fs::path& folder, const Json& fixtures) {
  if (!fixtures.is_object()) {
    return std::unexpected(ApiError(400, "fixtures must be a JSON object with provider_yaml/records or files."));
  }
  if (auto files = fixtures.find("files"); files != fixtures.end() && files->is_object()) {
    for (const auto& [path, text] : files->items()) {
      if (!text.is_string())
        return std::unexpected(ApiError(400, fmt::format("fixtures.files.{} must be a string.", path)));
      if (auto w = write_fixture_file(folder, path, text.get<std::string>()); !w) return w;
    }
  } else {
    const Json* provider = member(fixtures, "provider_yaml", "providerYaml");
    if (!provider || !provider->is_string()) {
      return std::unexpected(
          ApiError(400, "fixtures must include `provider_yaml` (or `files` containing `provider.yaml`)."));
    }
    if (auto w = write_fixture_file(folder, "provider.yaml", provider->get<std::string>()); !w) return w;
    if (const Json* rules = member(fixtures, "rules_yaml", "rulesYaml"); rules && rules->is_string()) {
      if (auto w = write_fixture_file(folder, "rules.yaml", rules->get<std::string>()); !w) return w;
    }
    if (auto records = fixtures.find("records"); records != fixtures.end() && records->is_object()) {
      for (const auto& [key, text] : records->items()) {
        if (!text.is_string()) {
          return std::unexpected(ApiError(400, fmt::format("fixtures.records.{} must be a YAML string.", key)));
        }
        std::string name = key.ends_with(".yaml") || key.ends_with(".yml") ? key : key + ".yaml";
        std::string path = name.starts_with("records/") ? name : "records/" + name;
        if (auto w = write_fixture_file(folder, path, text.get<std::string>()); !w) return w;
      }
    }
  }
  std::error_code ec;
  if (!fs::exists(folder / "provider.yaml", ec)) {
    return std::unexpected(ApiError(400, "fixtures must include provider.yaml."));
  }
  return {};
}

// ---- what the runs of a stored version share ----

// Which stored version a route reads, and the 404 its absence answers.
struct Wanted {
  bool published_too;
  std::string_view missing;
};
// The test reads the draft, else the newest published version, and so does
// the inference under its own sentence; a draft run reads the draft only.
constexpr Wanted kTested{true, "No draft or published workspace connector found for this id."};
constexpr Wanted kDrafted{false, "No draft exists for this workspace connector."};
constexpr Wanted kInferred{true, "No draft or published version exists for this workspace connector."};

std::expected<std::optional<WorkspaceConnectorRow>, ApiError> stored_version(EngineState& state, const std::string& id,
                                                                             bool published_too) {
  auto draft = control::get_workspace_connector(state.control(), id, 0);
  if (!draft) return std::unexpected(storage(draft.error()));
  if (*draft || !published_too) return std::move(*draft);
  auto published = control::latest_published_workspace_connector(state.control(), id);
  if (!published) return std::unexpected(storage(published.error()));
  return std::move(*published);
}

// What a run reads first: the version, and the source a request names, of
// this connector.
struct RunInputs {
  WorkspaceConnectorRow row;
  std::optional<control::sources::Source> source;
};

std::expected<RunInputs, ApiError> read_run_inputs(EngineState& state, const std::string& id, Wanted wanted,
                                                   const std::optional<std::string>& source_id) {
  auto row = stored_version(state, id, wanted.published_too);
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<control::sources::Source> source;
  if (source_id) {
    auto read = control::sources::source(state.control(), *source_id);
    if (!read) return std::unexpected(ApiError::internal(read.error()));
    source = std::move(*read);
  }
  if (!*row) return std::unexpected(ApiError(404, std::string(wanted.missing)));
  if (source_id && !source) return std::unexpected(ApiError(404, "No source with this id."));
  if (source && source->connector != id) {
    return std::unexpected(
        ApiError(422, fmt::format("Source '{}' uses connector '{}', not '{}'.", *source_id, source->connector, id)));
  }
  return RunInputs{std::move(**row), std::move(source)};
}

boost::asio::awaitable<std::expected<RunInputs, ApiError>> run_inputs(EngineState& state, std::string id, Wanted wanted,
                                                                      std::optional<std::string> source_id) {
  auto reading = [&state, id, wanted, source_id] { return read_run_inputs(state, id, wanted, source_id); };
  co_return co_await step(state, std::move(reading));
}

// A stored version's manifest, validated with the version's own schemas.
struct CheckedVersion {
  control::SchemaSet schemas;
  tarvo_ingest::schema::SchemaTexts texts;
  tarvo_ingest::manifest::Manifest manifest;
};

// `subject` names the version in the refusal: "Connector" or "Draft".
std::expected<CheckedVersion, ApiError> checked_version(const WorkspaceConnectorRow& row, std::string_view subject) {
  auto schemas = control::parse_schema_set(row.schemas_json);
  if (!schemas) {
    return std::unexpected(ApiError(422, fmt::format("Invalid schemas_json: {}", schemas.error().message())));
  }
  auto texts = schema_texts(*schemas);
  auto manifest = tarvo_ingest::workspace_safety::validate_workspace_connector(row.yaml, texts);
  if (!manifest) {
    return std::unexpected(
        ApiError(422, fmt::format("{} failed validation:\n- {}", subject, joined(manifest.error()))));
  }
  return CheckedVersion{std::move(*schemas), std::move(texts), std::move(*manifest)};
}

// The first asked-for stream the manifest lacks, refused in `subject`'s words.
std::optional<ApiError> unknown_stream(const tarvo_ingest::manifest::Manifest& manifest,
                                       const std::optional<std::vector<std::string>>& streams, std::string_view subject,
                                       std::string_view id) {
  for (const auto& name : streams.value_or(std::vector<std::string>{})) {
    bool known =
        std::any_of(manifest.streams.begin(), manifest.streams.end(), [&](const auto& s) { return s.first == name; });
    if (!known) return ApiError(400, fmt::format("{} '{}' has no stream '{}'.", subject, id, name));
  }
  return std::nullopt;
}

const tarvo_ingest::manifest::StreamSpec* spec_of(const tarvo_ingest::manifest::Manifest& manifest,
                                                  std::string_view name) {
  const tarvo_ingest::manifest::StreamSpec* spec = nullptr;
  for (const auto& [n, s] : manifest.streams) {
    if (n == name) spec = &s;
  }
  return spec;
}

// The asked-for streams, else every stream of the manifest.
std::vector<std::string> streams_or_all(const std::optional<std::vector<std::string>>& streams,
                                        const tarvo_ingest::manifest::Manifest& manifest) {
  if (streams) return *streams;
  std::vector<std::string> out;
  for (const auto& [name, _] : manifest.streams) out.push_back(name);
  return out;
}

// A validated version as a connector a job runs, never one of the catalog.
connectors::Connector connector_of(tarvo_ingest::manifest::Manifest manifest, const std::string& sha256) {
  auto entry = std::make_shared<tarvo_ingest::catalog::Connector>();
  entry->manifest = std::move(manifest);
  entry->sha256 = sha256;
  return connectors::Connector(entry);
}

std::vector<std::string> secret_values(const Json& record) {
  std::vector<std::string> out;
  if (!record.is_object()) return out;
  for (const auto& [_, v] : record.items()) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

boost::asio::awaitable<std::expected<Json, ApiError>> source_secrets(EngineState& state, std::string source_id) {
  auto loading = [&state, source_id] { return stored_secrets(state, source_id); };
  co_return co_await step(state, std::move(loading));
}

// The job of a run, limited to the asked-for streams.
std::expected<std::shared_ptr<tarvo_ingest::run::Job>, ApiError> run_job(
    EngineState& state, const connectors::Access& access, const connectors::Connector& connector, std::string label,
    const std::optional<std::vector<std::string>>& streams) {
  auto memory = tarvo_ingest::memory::JobMemory::create(rt::executor(state.runtime()), kRunMemory);
  auto built = access.job_of(connector, std::move(label), std::move(memory));
  if (!built) return std::unexpected(from_connector(built.error()));
  if (streams) (*built)->streams = streams;
  return std::move(*built);
}

std::string host_of(std::string_view host) {
  std::string h(text::trim_ascii(host));
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h;
}

// The source's secrets go only where its published connector already sends
// them: a draft that names another host could carry them off.
boost::asio::awaitable<std::optional<ApiError>> hosts_refusal(EngineState& state, const std::string& id,
                                                              const tarvo_ingest::manifest::Manifest& manifest) {
  auto resolving = [&state, id] { return connectors::Connector::resolve(state.control(), id); };
  auto published = co_await step(state, std::move(resolving));
  if (!published) {
    co_return ApiError(409, fmt::format("Publish {} once before running its draft with a source's credentials.", id));
  }
  const auto& allowed = published->manifest().hosts;
  for (const auto& host : manifest.hosts) {
    bool listed =
        std::any_of(allowed.begin(), allowed.end(), [&](const auto& h) { return host_of(h) == host_of(host); });
    if (!listed) {
      co_return ApiError(409, fmt::format("The draft calls {}, which the published {} does not. Publish the draft to "
                                          "run it with this source's credentials.",
                                          host, id));
    }
  }
  co_return std::nullopt;
}

// ---- the test against fixtures ----

// The saved fixtures of the version, written into a private folder (mkdtemp,
// 0700) that goes, with everything in it, when the request ends.
boost::asio::awaitable<std::expected<std::shared_ptr<tarvo_testkit::TempFolder>, ApiError>> fixtures_folder(
    EngineState& state, const WorkspaceConnectorRow& row) {
  using Result = std::expected<std::shared_ptr<tarvo_testkit::TempFolder>, ApiError>;
  if (!row.fixtures_json) {
    co_return Result(std::unexpect, ApiError(400,
                                             "This workspace connector has no saved fixtures. Save fixtures "
                                             "(provider_yaml and records) with save_connector first."));
  }
  auto fixtures = Json::parse(*row.fixtures_json, nullptr, false);
  if (fixtures.is_discarded()) {
    co_return Result(std::unexpect, ApiError(400, "Invalid fixtures_json: the stored fixtures are not JSON"));
  }
  auto folder = tarvo_testkit::TempFolder::make("tarvo-connector-test");
  if (!folder) co_return Result(std::unexpect, ApiError::internal(errs::Error(folder.error())));
  std::shared_ptr<tarvo_testkit::TempFolder> scratch = std::move(*folder);
  auto writing = [scratch, fixtures] { return write_fixtures(scratch->path(), fixtures); };
  if (auto written = co_await step(state, std::move(writing)); !written) {
    co_return Result(std::unexpect, std::move(written.error()));
  }
  co_return scratch;
}

// The kit's run of the version over the fixtures in `folder`, with the
// body's config and secrets; the secret values it adds to `hidden`.
tarvo_testkit::ConnectorTest connector_test(const TestConnectorRequest& body, CheckedVersion checked,
                                            const fs::path& folder, std::vector<std::string>& hidden) {
  tarvo_testkit::ConnectorTest test;
  test.fixtures = folder;
  test.connector = std::make_shared<const tarvo_ingest::manifest::Manifest>(std::move(checked.manifest));
  test.schemas = std::move(checked.texts);
  test.scenarios = body.scenarios.value_or(std::vector<std::string>{});
  if (body.config && body.config->is_object() && !body.config->empty()) {
    test.config = std::make_shared<const Json>(*body.config);
  }
  if (body.secrets && body.secrets->is_object()) {
    for (const auto& [k, v] : body.secrets->items()) {
      if (!v.is_string()) continue;
      test.secrets.emplace_back(k, v.get<std::string>());
      if (!v.get<std::string>().empty()) hidden.push_back(v.get<std::string>());
    }
  }
  test.streams = body.streams;
  return test;
}

Json test_answer(const std::string& id, const WorkspaceConnectorRow& row,
                 const tarvo_testkit::ConnectorTestResult& result, const std::vector<std::string>& hidden) {
  Json out = Json::object();
  out["id"] = id;
  out["version"] = row.version;
  out["fits"] = result.fit_problems.empty();
  out["fitProblems"] = result.fit_problems;
  out["checkOk"] = result.check_ok();
  if (result.check_error) out["checkError"] = tarvo_ingest::run::redact(*result.check_error, hidden);
  const tarvo_testkit::SyncReport* sync = result.runs.empty() ? nullptr : &result.runs.front();
  out["syncOk"] = sync && sync->ok();
  if (sync && sync->error) out["syncError"] = tarvo_ingest::run::redact(*sync->error, hidden);
  Json violations = Json::array();
  for (const auto& v : result.violations) violations.push_back(tarvo_ingest::run::redact(v, hidden));
  out["violations"] = std::move(violations);
  Json rows = Json::object();
  if (sync) {
    for (const auto& [stream, n] : sync->rows_by_stream) rows[stream] = n;
  }
  out["rowsByStream"] = std::move(rows);
  out["calls"] = result.calls.size();
  out["events"] = result.events ? redacted(*result.events, hidden) : Json::array();
  return out;
}

void test_connector(Call call) {
  TestConnectorRequest body;
  if (call.request.header("Content-Type")) {
    auto read = read_body<TestConnectorRequest>(call);
    if (!read) return;
    body = std::move(*read);
  }
  auto work = [body = std::move(body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    const std::string id = c.param("id");
    auto inputs = co_await run_inputs(state, id, kTested, std::nullopt);
    if (!inputs) co_return std::unexpected(std::move(inputs.error()));
    // The schemas stay with this test's own warehouse: registering them for
    // the whole engine would change what a published version's syncs read.
    auto checked = checked_version(inputs->row, "Connector");
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto scratch = co_await fixtures_folder(state, inputs->row);
    if (!scratch) co_return std::unexpected(std::move(scratch.error()));
    std::vector<std::string> hidden;
    auto test = connector_test(body, std::move(*checked), (*scratch)->path(), hidden);
    auto ran = co_await tarvo_testkit::run_connector_test(state.runtime(), std::move(test));
    if (!ran) {
      auto text = tarvo_ingest::run::redact(ran.error().message(), hidden);
      co_return std::unexpected(
          ApiError(ran.error().kind == tarvo_testkit::ConnectorTestErrorKind::Warehouse ? 500 : 422, std::move(text)));
    }
    co_return json_value(200, test_answer(id, inputs->row, *ran, hidden));
  };
  async(std::move(call), std::move(work));
}

// ---- the draft run ----

std::map<std::string, std::uint64_t> count_rows_by_stream(tarvo_ingest::duckdb::DuckDbSink& sink,
                                                          const tarvo_ingest::manifest::Manifest& manifest,
                                                          const std::vector<std::string>& streams) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& name : streams) {
    const auto* spec = spec_of(manifest, name);
    if (!spec) continue;
    const std::string table = sink.table(spec->output.table_suffix.value_or(name));
    std::uint64_t count = 0;
    if (!sqltext::has_nul(table)) {
      auto conn = sink.connection()->lock();
      auto r = conn->query(fmt::format("SELECT COUNT(*) FROM {}", sqltext::qualified("raw", table)));
      if (r && r->row_count() == 1) {
        if (auto v = r->int64(0, 0); v && *v && **v > 0) count = static_cast<std::uint64_t>(**v);
      }
    }
    out[name] = count;
  }
  return out;
}

// The draft's job with the source's config and secrets, signed in as the
// source is when the connector signs in with a browser.
std::expected<std::shared_ptr<tarvo_ingest::run::Job>, ApiError> draft_job(
    EngineState& state, const control::sources::Source& source, const connectors::Connector& draft, const Json& secrets,
    const std::string& job_id, const DraftRunRequest& body) {
  const Json config = source.config_object();
  auto access = access_for(state, body.source_id, config, secrets);
  if (draft.browser_sign_in()) {
    auto route = sign_in::for_source(state.overrides(), state.secrets(), source);
    if (!route) return std::unexpected(from_connector(route.error()));
    access.sign_in = std::move(*route);
  }
  return run_job(state, access, draft, fmt::format("draft-run-{}", job_id), body.streams);
}

// Registered as a job of the source, so that it shows as running and the
// jobs API can cancel it.
boost::asio::awaitable<std::expected<void, ApiError>> register_draft_run(EngineState& state, std::string job_id,
                                                                         std::string source_id) {
  auto registering = [&state, job_id, source_id]() -> std::expected<void, errs::Error> {
    if (auto made = control::create_job(state.control(), job_id, source_id, "draft_run", "manual"); !made) return made;
    if (auto started = control::start_job(state.control(), job_id); !started) return std::unexpected(started.error());
    return {};
  };
  auto registered = co_await step(state, std::move(registering));
  if (!registered) co_return std::expected<void, ApiError>(std::unexpect, ApiError::internal(registered.error()));
  co_return std::expected<void, ApiError>{};
}

boost::asio::awaitable<void> close_draft_run(EngineState& state, std::string job_id, bool canceled,
                                             std::optional<std::string> error) {
  auto closing = [&state, job_id, canceled, error] {
    return control::finish_job(state.control(), job_id,
                               canceled ? "canceled"
                               : error  ? "failed"
                                        : "completed",
                               Json::object(), error ? std::optional<std::string_view>(*error) : std::nullopt);
  };
  if (auto closed = co_await step(state, std::move(closing)); !closed) {
    slog::warn(kTarget, "could not close a draft run's job", {slog::str("job", job_id)});
  }
}

Json draft_run_answer(const std::string& id, const DraftRunRequest& body, const std::string& job_id,
                      const std::optional<std::string>& error, const std::map<std::string, std::uint64_t>& rows,
                      CollectingEvents& events) {
  Json out = Json::object();
  out["id"] = id;
  out["sourceId"] = body.source_id;
  out["jobId"] = job_id;
  out["ok"] = !error.has_value();
  if (error) out["error"] = *error;
  Json by_stream = Json::object();
  for (const auto& [stream, n] : rows) by_stream[stream] = n;
  out["rowsByStream"] = std::move(by_stream);
  out["events"] = events.into_array();
  return out;
}

void draft_run(Call call) {
  auto body = read_body<DraftRunRequest>(call);
  if (!body) return;
  auto work = [body = std::move(*body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    const std::string id = c.param("id");
    auto inputs = co_await run_inputs(state, id, kDrafted, body.source_id);
    if (!inputs) co_return std::unexpected(std::move(inputs.error()));
    auto checked = checked_version(inputs->row, "Draft");
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (auto unknown = unknown_stream(checked->manifest, body.streams, "Draft", id)) {
      co_return std::unexpected(std::move(*unknown));
    }
    if (auto refused = co_await hosts_refusal(state, id, checked->manifest); refused) {
      co_return std::unexpected(std::move(*refused));
    }
    auto secrets = co_await source_secrets(state, body.source_id);
    if (!secrets) co_return std::unexpected(std::move(secrets.error()));
    const std::vector<std::string> hidden = secret_values(*secrets);
    auto draft = connector_of(std::move(checked->manifest), inputs->row.sha256);
    const std::string job_id = tarvo_contracts::ids::new_uuid();
    auto job = draft_job(state, *inputs->source, draft, *secrets, job_id, body);
    if (!job) co_return std::unexpected(std::move(job.error()));

    auto opening = [] { return tarvo_ingest::duckdb::open_in_memory(); };
    auto conn = co_await step(state, std::move(opening));
    if (!conn) co_return std::unexpected(ApiError::internal(conn.error()));
    auto sink = tarvo_ingest::duckdb::DuckDbSink(std::move(*conn), draft.id(), body.source_id)
                    .with_inline_schemas(checked->texts);
    auto cursors = tarvo_ingest::state::FileState::in_memory();
    CollectingEvents events(hidden);
    if (auto registered = co_await register_draft_run(state, job_id, body.source_id); !registered) {
      co_return std::unexpected(std::move(registered.error()));
    }
    state.running().attach(job_id, rt::AbortHandle{}, (*job)->stop);
    auto outcome = co_await tarvo_ingest::run::run_connector_streams(**job, sink, cursors, events, {});
    state.running().detach(job_id);
    std::optional<std::string> error;
    if (outcome.error) error = tarvo_ingest::run::redact(outcome.error->message, hidden);
    co_await close_draft_run(state, job_id, (*job)->stop->load(), error);
    auto counted = streams_or_all((*job)->streams, draft.manifest());
    auto counting = [&sink, &draft, counted] { return count_rows_by_stream(sink, draft.manifest(), counted); };
    auto rows = co_await step(state, std::move(counting));
    co_return json_value(200, draft_run_answer(id, body, job_id, error, rows, events));
  };
  async(std::move(call), std::move(work));
}

// ---- schema inference ----

std::size_t list_length(std::optional<std::string_view> text) {
  if (!text) return 0;
  auto j = Json::parse(*text, nullptr, false);
  return j.is_array() ? j.size() : 0;
}

// What an inference runs with: the source's config and stored secrets when
// the body names a source, else the body's own.
struct InferenceSetup {
  std::string run_source;
  Json config;
  Json secrets;
};

boost::asio::awaitable<std::expected<InferenceSetup, ApiError>> inference_setup(
    EngineState& state, const std::string& id, const InferSchemaRequest& body, const RunInputs& inputs,
    const tarvo_ingest::manifest::Manifest& manifest) {
  using Result = std::expected<InferenceSetup, ApiError>;
  InferenceSetup setup{.run_source = fmt::format("infer-{}", id),
                       .config = body.config && body.config->is_object() ? *body.config : Json::object(),
                       .secrets = body.secrets && body.secrets->is_object() ? *body.secrets : Json::object()};
  if (!inputs.source) co_return setup;
  setup.run_source = inputs.source->id;
  setup.config = inputs.source->config_object();
  // A source's stored secrets follow the same rule as in a draft run.
  if (inputs.row.version == 0) {
    if (auto refused = co_await hosts_refusal(state, id, manifest); refused) {
      co_return Result(std::unexpect, std::move(*refused));
    }
  }
  auto stored = co_await source_secrets(state, inputs.source->id);
  if (!stored) co_return Result(std::unexpect, std::move(stored.error()));
  setup.secrets = std::move(*stored);
  co_return setup;
}

// A windowed stream reads its newest window only: a sample, not its whole
// history.
void sample_only(tarvo_ingest::run::Job& job, const tarvo_ingest::manifest::Manifest& manifest) {
  for (const auto& [name, spec] : manifest.streams) {
    auto run = tarvo_ingest::run::StreamRun::defaults(spec);
    run.max_pages = std::numeric_limits<std::uint64_t>::max();
    job.runs[name] = run;
  }
}

// The sampled streams' results, and the schemas with what they added.
struct Inferred {
  control::SchemaSet merged;
  bool changed = false;
  std::map<std::string, Json> results;
};

Json quality_suggestion(const tarvo_ingest::infer::Proposal& proposal, const tarvo_ingest::manifest::StreamSpec& spec) {
  auto quality = proposal.suggest_quality(spec.output.unique_keys);
  Json suggested = Json::object();
  suggested["freshnessColumn"] = quality.freshness_column.empty() ? Json(nullptr) : Json(quality.freshness_column);
  suggested["requiredColumns"] = quality.required_columns;
  suggested["keyColumns"] = quality.key_columns;
  return suggested;
}

// One stream's result; its proposal, when it read rows, merged into the
// schemas.
Json stream_inference(const tarvo_ingest::manifest::StreamSpec& spec,
                      const std::map<std::string, tarvo_ingest::infer::Proposal>& proposals, Inferred& inferred) {
  const std::string path = spec.output.schema;
  std::optional<std::string> existing;
  if (auto it = inferred.merged.find(path); it != inferred.merged.end()) existing = it->second;
  Json result = Json::object();
  result["schemaPath"] = path;
  auto proposal = proposals.find(path);
  if (proposal == proposals.end() || proposal->second.rows == 0) {
    result["sampleRows"] = 0;
    result["addedFields"] = Json::array();
    result["totalColumns"] = list_length(existing ? std::optional<std::string_view>(*existing) : std::nullopt);
    result["suggestedQuality"] = nullptr;
    return result;
  }
  auto [text, added] =
      proposal->second.merge_into_existing(existing ? std::optional<std::string_view>(*existing) : std::nullopt);
  result["sampleRows"] = proposal->second.rows;
  Json fields = Json::array();
  for (const auto& a : added) fields.push_back(Json{{"name", a.name}, {"type", a.type}});
  result["addedFields"] = std::move(fields);
  result["totalColumns"] = list_length(text);
  result["suggestedQuality"] = quality_suggestion(proposal->second, spec);
  if (!existing || *existing != text) {
    inferred.merged[path] = text;
    inferred.changed = true;
  }
  return result;
}

Inferred inferred_streams(const tarvo_ingest::manifest::Manifest& manifest, const std::vector<std::string>& sampled,
                          const std::map<std::string, tarvo_ingest::infer::Proposal>& proposals,
                          const std::map<std::string, std::string>& stream_errors, control::SchemaSet schemas) {
  Inferred inferred{.merged = std::move(schemas)};
  for (const auto& name : sampled) {
    const auto* spec = spec_of(manifest, name);
    if (!spec) continue;
    Json result = stream_inference(*spec, proposals, inferred);
    if (auto e = stream_errors.find(name); e != stream_errors.end()) result["error"] = e->second;
    inferred.results[name] = std::move(result);
  }
  return inferred;
}

std::map<std::string, std::string> stream_errors(const tarvo_ingest::run::RunOutcome& outcome,
                                                 const std::vector<std::string>& hidden) {
  std::map<std::string, std::string> out;
  for (const auto& r : outcome.streams) {
    if (r.error) out[r.stream] = tarvo_ingest::run::redact(r.error->message, hidden);
  }
  return out;
}

// Saves the merged schemas as the connector's draft, beside the version's
// own manifest and fixtures.
boost::asio::awaitable<std::expected<void, ApiError>> save_inferred(EngineState& state, const std::string& id,
                                                                    const WorkspaceConnectorRow& row,
                                                                    const control::SchemaSet& merged) {
  Json object = Json::object();
  for (const auto& [k, v] : merged) object[k] = v;
  control::WorkspaceConnectorDraft draft{.id = id,
                                         .yaml = row.yaml,
                                         .schemas_json = object.dump(),
                                         .fixtures_json = row.fixtures_json,
                                         .sha256 = {},
                                         .created_by = row.created_by};
  draft.sha256 = sha256_hex(draft.yaml, draft.schemas_json);
  auto saving = [&state, draft] { return control::save_workspace_connector_draft(state.control(), draft); };
  auto saved = co_await step(state, std::move(saving));
  if (!saved) co_return std::expected<void, ApiError>(std::unexpect, storage(saved.error()));
  co_return std::expected<void, ApiError>{};
}

Json inference_answer(const std::string& id, const tarvo_ingest::run::RunOutcome& outcome,
                      const std::vector<std::string>& hidden, bool stream_failed, bool applied,
                      std::map<std::string, Json> results) {
  std::optional<std::string> error;
  if (outcome.error) error = tarvo_ingest::run::redact(outcome.error->message, hidden);
  Json out = Json::object();
  out["id"] = id;
  out["ok"] = !error && !stream_failed;
  out["applied"] = applied;
  if (error) out["error"] = *error;
  Json streams = Json::object();
  for (auto& [name, r] : results) streams[name] = std::move(r);
  out["streams"] = std::move(streams);
  return out;
}

void infer_schema(Call call) {
  auto body = read_body<InferSchemaRequest>(call);
  if (!body) return;
  auto work = [body = std::move(*body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    const std::string id = c.param("id");
    auto inputs = co_await run_inputs(state, id, kInferred, body.source_id);
    if (!inputs) co_return std::unexpected(std::move(inputs.error()));
    auto checked = checked_version(inputs->row, "Connector");
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (auto unknown = unknown_stream(checked->manifest, body.streams, "Connector", id)) {
      co_return std::unexpected(std::move(*unknown));
    }
    auto setup = co_await inference_setup(state, id, body, *inputs, checked->manifest);
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    const std::vector<std::string> hidden = secret_values(setup->secrets);
    auto connector = connector_of(std::move(checked->manifest), inputs->row.sha256);
    auto access = access_for(state, setup->run_source, setup->config, setup->secrets);
    auto label = fmt::format("infer-schema-{}", tarvo_contracts::ids::new_uuid());
    auto job = run_job(state, access, connector, std::move(label), body.streams);
    if (!job) co_return std::unexpected(std::move(job.error()));
    sample_only(**job, connector.manifest());
    tarvo_ingest::infer::InferSink sink;
    auto cursors = tarvo_ingest::state::FileState::in_memory();
    CollectingEvents events(hidden);
    auto outcome = co_await tarvo_ingest::run::run_connector_streams(**job, sink, cursors, events, {});
    auto errors = stream_errors(outcome, hidden);
    auto inferred = inferred_streams(connector.manifest(), streams_or_all(body.streams, connector.manifest()),
                                     std::move(sink).proposals(), errors, std::move(checked->schemas));
    bool applied = false;
    if (body.apply && inferred.changed) {
      auto saved = co_await save_inferred(state, id, inputs->row, inferred.merged);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      applied = true;
    }
    co_return json_value(200,
                         inference_answer(id, outcome, hidden, !errors.empty(), applied, std::move(inferred.results)));
  };
  async(std::move(call), std::move(work));
}

bool is_ip(std::string_view text) {
  std::string t(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

}  // namespace

// ---- offered operations ----

std::string sha256_hex(std::string_view first, std::string_view second) {
  std::string bytes;
  bytes.reserve(first.size() + 1 + second.size());
  bytes.append(first);
  bytes.push_back('\0');
  bytes.append(second);
  return tarvo_ingest::catalog::sha256_hex(bytes);
}

bool logo_id_ok(std::string_view id) { return connector_id_ok(id); }

std::optional<LogoFile> find_logo_path(const fs::path& files, std::string_view id) {
  if (!logo_id_ok(id)) return std::nullopt;
  for (const auto& f : kFormats) {
    fs::path path = logo_folder(files) / fmt::format("{}.{}", id, f.ext);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return LogoFile{path, std::string(f.type)};
  }
  return std::nullopt;
}

std::optional<std::string> sniffed_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  std::string_view head = b.substr(0, 512);
  if (text::valid_utf8(head) && head.find("<svg") != std::string_view::npos) return "image/svg+xml";
  return std::nullopt;
}

std::expected<std::string, ApiError> save_logo_bytes(const fs::path& files, std::string_view id,
                                                     std::optional<std::string_view> declared, std::string_view bytes) {
  if (!logo_id_ok(id)) return std::unexpected(ApiError(400, "Invalid connector id."));
  if (bytes.empty() || bytes.size() > kMaxLogo) {
    return std::unexpected(ApiError(400, "Logo must be between 1 byte and 2 MB."));
  }
  const Format* format = declared ? declared_format(*declared) : nullptr;
  if (!format) {
    if (auto type = sniffed_type(bytes)) format = format_of_type(*type);
  }
  if (!format) return std::unexpected(ApiError(400, "Unsupported logo format. Use PNG, JPEG, WEBP, or SVG."));
  std::error_code ec;
  fs::create_directories(logo_folder(files), ec);
  if (ec)
    return std::unexpected(
        ApiError::internal(errs::Error(fmt::format("creating {}: {}", logo_folder(files).string(), ec.message()))));
  remove_existing_logos(files, id);
  fs::path path = logo_folder(files) / fmt::format("{}.{}", id, format->ext);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(ApiError::internal(errs::Error(fmt::format("writing {}", path.string()))));
  return std::string(format->type);
}

void remove_existing_logos(const fs::path& files, std::string_view id) {
  for (const auto& f : kFormats) {
    std::error_code ec;
    fs::remove(logo_folder(files) / fmt::format("{}.{}", id, f.ext), ec);
  }
}

std::optional<std::string> root_domain_from_host(std::string_view host) {
  std::string h(text::trim_ascii(host));
  if (h.empty()) return std::nullopt;
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h.find("{{") != std::string::npos) return std::nullopt;
  if (h.starts_with("https://")) {
    h.erase(0, 8);
  } else if (h.starts_with("http://")) {
    h.erase(0, 7);
  }
  h = h.substr(0, h.find('/'));
  h = h.substr(0, h.find(':'));
  h = std::string(text::trim_ascii(h));
  while (h.starts_with("www.")) h.erase(0, 4);
  if (h.empty() || h == "localhost" || h.ends_with(".localhost") || is_ip(h) || h.find('.') == std::string::npos) {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kLabels{"api.",  "app.",       "us.",   "eu.",      "v1.", "v2.",
                                                            "data.", "analytics.", "rest.", "graphql.", "a.",  "edge."};
  for (bool again = true; again;) {
    again = false;
    for (auto label : kLabels) {
      if (h.starts_with(label) && h.substr(label.size()).find('.') != std::string::npos) {
        h.erase(0, label.size());
        again = true;
        break;
      }
    }
  }
  for (char c : h) {
    if (!(lower(c) || (c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
  }
  return h;
}

std::optional<std::string> pick_brandfetch_logo_url(const Json& brand) {
  if (!brand.is_object()) return std::nullopt;
  auto logos = brand.find("logos");
  if (logos == brand.end() || !logos->is_array()) return std::nullopt;
  struct Candidate {
    int type, format;
    std::string src;
  };
  std::vector<Candidate> candidates;
  for (const auto& logo : *logos) {
    if (!logo.is_object()) continue;
    const std::string type = logo.contains("type") && logo["type"].is_string() ? logo["type"].get<std::string>() : "";
    const int type_rank = type == "icon" ? 0 : type == "symbol" ? 1 : type == "logo" ? 2 : 3;
    auto formats = logo.find("formats");
    if (formats == logo.end() || !formats->is_array()) continue;
    for (const auto& f : *formats) {
      if (!f.is_object() || !f.contains("src") || !f["src"].is_string()) continue;
      std::string src = f["src"].get<std::string>();
      if (src.size() <= 8 || !src.starts_with("https://")) continue;
      const std::string format = f.contains("format") && f["format"].is_string() ? f["format"].get<std::string>() : "";
      const int format_rank = format == "png"                       ? 0
                              : format == "jpeg" || format == "jpg" ? 1
                              : format == "webp"                    ? 2
                              : format == "svg"                     ? 3
                                                                    : 4;
      candidates.push_back({type_rank, format_rank, std::move(src)});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.type, a.format) < std::tie(b.type, b.format);
  });
  if (candidates.empty()) return std::nullopt;
  return candidates.front().src;
}

void spawn_auto_logo_fetch(EngineState& state, const std::string& id, const std::vector<std::string>& hosts) {
  const fs::path files = state.workspace().paths().files();
  if (find_logo_path(files, id)) return;
  auto domain = first_domain(hosts);
  if (!domain) return;
  auto task = [](std::shared_ptr<EngineState> state, std::string id, std::string domain,
                 fs::path files) -> boost::asio::awaitable<void> {
    auto logo = co_await fetch_logo(*state, domain);
    if (!logo) {
      slog::debug(kTarget, "auto logo fetch skipped",
                  {slog::str("connector", id), slog::str("domain", domain), slog::str("error", logo.error())});
      co_return;
    }
    auto saving = [files, id, logo = *logo] { return save_logo_bytes(files, id, logo.image.type, logo.image.body); };
    auto saved = co_await rt::blocking(state->runtime(), std::move(saving));
    if (saved) {
      slog::info(kTarget, "fetched workspace connector logo",
                 {slog::str("connector", id), slog::str("domain", domain), slog::str("source", logo->source),
                  slog::str("mime", *saved)});
    }
  };
  rt::co_spawn_detached(state.runtime(), task(state.shared_from_this(), id, *domain, files));
}

Json event_line(std::string_view kind, const Json& fields) {
  Json out = Json::object();
  out["type"] = kind;
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.items()) {
      if (k != "type") out[k] = v;
    }
  }
  return out;
}

Json redacted(const Json& value, std::span<const std::string> secrets) {
  std::vector<std::string> hidden;
  for (const auto& s : secrets) {
    if (!s.empty()) hidden.push_back(s);
  }
  if (hidden.empty()) return value;
  auto text = tarvo_ingest::run::redact(value.dump(-1, ' ', false, Json::error_handler_t::replace), hidden);
  auto back = Json::parse(text, nullptr, false);
  return back.is_discarded() ? Json(nullptr) : back;
}

void CollectingEvents::emit(std::string_view kind, const Json& fields) {
  Json line = redacted(event_line(kind, fields), secrets_);
  if (line.is_null()) return;
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(line));
}

Json CollectingEvents::into_array() {
  std::lock_guard lock(mutex_);
  return std::move(events_);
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
