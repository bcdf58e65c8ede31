#include "engine/connectors/connector.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/workspace_connectors.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/table_streams.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/schema/builtin_schemas.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/workspace_safety/safety.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::connectors {
namespace {

using tarvo_ingest::error::ErrorKind;
constexpr std::string_view kTarget = "tarvo_engine::connectors";

// Validated published workspace connectors by (id, sha256): only ever added
// to, so every reference handed out stays valid until the process ends.
struct Published {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const tarvo_ingest::catalog::Connector>> entries;
};

Published& published() {
  static Published* cache = new Published();  // never freed: its connectors outlive every caller
  return *cache;
}

std::optional<tarvo_ingest::schema::SchemaTexts> read_schemas(std::string_view text, std::string& error) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    error = "schemas_json is not JSON";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    error = "schemas_json is not a JSON object";
    return std::nullopt;
  }
  tarvo_ingest::schema::SchemaTexts out;
  for (const auto& [key, value] : doc.items()) {
    out[key] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return out;
}

// A stream may load a table schema of another workspace connector, and that
// schema is in the process's registry only once the other connector has
// loaded. Its newest published version's schemas (those under its own id)
// are put there now, where missing, so the connector loads whichever of the
// two a start reaches first. True when any was put.
bool register_other_published_schemas(control::ControlDb& db, std::string_view id) {
  auto rows = control::list_published_workspace_connectors(db);
  if (!rows) return false;
  auto& registry = tarvo_ingest::schema::workspace_schemas();
  tarvo_ingest::schema::SchemaTexts missing;
  for (const auto& row : *rows) {
    if (row.id == id) continue;
    std::string error;
    auto schemas = read_schemas(row.schemas_json, error);
    if (!schemas) continue;
    for (auto& [key, text] : *schemas) {
      if (!key.starts_with(row.id + "/") || tarvo_ingest::schema::is_builtin_schema_key(key)) continue;
      if (!registry.get(key)) missing.emplace(key, std::move(text));
    }
  }
  if (missing.empty()) return false;
  return registry.put(missing).has_value();
}

}  // namespace

ConnectorError ConnectorError::from(const tarvo_ingest::error::IngestError& error) {
  auto n = static_cast<int>(error.kind);
  ConnectorErrorKind kind = ConnectorErrorKind::Engine;
  if (n < static_cast<int>(ErrorKind::Config)) {
    kind = ConnectorErrorKind::Denied;
  } else if (n >= static_cast<int>(ErrorKind::RateLimit) && n <= static_cast<int>(ErrorKind::Transient)) {
    kind = ConnectorErrorKind::Upstream;
  } else if (n <= static_cast<int>(ErrorKind::NotFound)) {
    kind = ConnectorErrorKind::Invalid;
  } else if (error.status) {
    // The provider's answer, which a connector's rules may name capacity (a
    // day's requests or a plan's searches used up): the provider refused,
    // the engine did not fail.
    kind = ConnectorErrorKind::Upstream;
  }
  return ConnectorError{kind, error.message};
}

std::string ConnectorError::display() const {
  if (kind == ConnectorErrorKind::Engine) return fmt::format("The engine failed: {}", message);
  return message;
}

int ConnectorError::status() const {
  switch (kind) {
    case ConnectorErrorKind::Invalid:
      return 400;
    case ConnectorErrorKind::Denied:
      return 422;
    case ConnectorErrorKind::Upstream:
      return 502;
    case ConnectorErrorKind::Engine:
      return 500;
  }
  return 500;
}

Connector::Connector(std::shared_ptr<const tarvo_ingest::catalog::Connector> entry) : entry_(std::move(entry)) {}

std::optional<Connector> Connector::from_id(std::string_view id) {
  if (auto c = tarvo_ingest::catalog::find(id)) return Connector(std::move(c));
  return std::nullopt;
}

std::optional<std::string> Connector::unpublished(control::ControlDb& db, std::string_view id) {
  if (from_id(id)) return std::nullopt;
  auto versions = control::list_workspace_connector_versions(db, id);
  if (!versions) return std::nullopt;
  auto status = [&](control::WorkspaceConnectorStatus s) {
    return std::any_of(versions->begin(), versions->end(), [&](const auto& v) { return v.status == s; });
  };
  if (status(control::WorkspaceConnectorStatus::Published) || !status(control::WorkspaceConnectorStatus::Retired)) {
    return std::nullopt;
  }
  return fmt::format(
      "The connector {} has no published version: it was retired. Publish it again, or remove this source.", id);
}

std::optional<Connector> Connector::resolve(control::ControlDb& db, std::string_view id) {
  if (auto c = from_id(id)) return c;
  auto row = control::latest_published_workspace_connector(db, id);
  if (!row) {
    slog::warn(kTarget, "failed to load published workspace connector",
               {slog::str("id", id), slog::str("error", message(row.error()))});
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  const auto& version = **row;
  auto key = std::make_pair(version.id, version.sha256);
  {
    std::lock_guard lock(published().mutex);
    if (auto it = published().entries.find(key); it != published().entries.end()) return Connector(it->second);
  }
  std::string error;
  auto schemas = read_schemas(version.schemas_json, error);
  if (!schemas) {
    slog::warn(kTarget, "invalid schemas_json on published workspace connector",
               {slog::str("id", version.id), slog::num("version", version.version), slog::str("error", error)});
    return std::nullopt;
  }
  auto manifest = tarvo_ingest::workspace_safety::validate_workspace_connector(version.yaml, *schemas);
  if (!manifest && register_other_published_schemas(db, version.id))
    manifest = tarvo_ingest::workspace_safety::validate_workspace_connector(version.yaml, *schemas);
  if (!manifest) {
    std::vector<std::string> problems(manifest.error().begin(), manifest.error().end());
    slog::warn(kTarget, "published workspace connector failed validation",
               {slog::str("id", version.id), slog::num("version", version.version),
                slog::str("problems", fmt::format("{}", fmt::join(problems, "; ")))});
    return std::nullopt;
  }
  if (auto put = tarvo_ingest::schema::workspace_schemas().put(*schemas); !put) {
    slog::warn(kTarget, "published workspace connector failed validation",
               {slog::str("id", version.id), slog::num("version", version.version),
                slog::str("problems", put.error().message())});
    return std::nullopt;
  }
  auto loaded = std::make_shared<tarvo_ingest::catalog::Connector>();
  loaded->manifest = std::move(*manifest);
  loaded->sha256 = version.sha256;
  loaded->schemas = std::move(*schemas);
  std::lock_guard lock(published().mutex);
  auto [it, inserted] = published().entries.try_emplace(key, std::move(loaded));
  return Connector(it->second);
}

const std::string& Connector::id() const { return entry_->manifest.connector; }
const std::string& Connector::display_name() const { return entry_->manifest.display_name; }
std::uint32_t Connector::version() const { return entry_->manifest.version; }
const std::string& Connector::sha256() const { return entry_->sha256; }
const tarvo_ingest::manifest::Manifest& Connector::manifest() const { return entry_->manifest; }
std::vector<tarvo_ingest::catalog::StreamEntry> Connector::streams() const { return entry_->streams(); }
std::vector<tarvo_ingest::setup::Field> Connector::fields() const { return entry_->fields(); }

bool Connector::reads_in_place() const { return entry_->manifest.in_place.has_value(); }

bool Connector::browser_sign_in() const {
  return std::holds_alternative<tarvo_ingest::manifest::AuthSpec::Oauth2>(entry_->manifest.auth.kind);
}

bool Connector::renews_tokens() const {
  const auto& kind = entry_->manifest.auth.kind;
  return std::holds_alternative<tarvo_ingest::manifest::AuthSpec::RefreshToken>(kind) ||
         std::holds_alternative<tarvo_ingest::manifest::AuthSpec::OidcSignin>(kind);
}

bool Connector::csv_upload() const { return id() == kCsvUpload; }

std::shared_ptr<const tarvo_ingest::manifest::Manifest> run_manifest(const Connector& connector,
                                                                     const nlohmann::ordered_json& config) {
  std::shared_ptr<const tarvo_ingest::manifest::Manifest> manifest(connector.entry(), &connector.manifest());
  // Only a connector whose setup lists tables reads the config for them.
  if (manifest->dynamic_tables) {
    if (auto per_table = tarvo_ingest::catalog::with_table_streams(manifest, config)) manifest = std::move(*per_table);
  }
  return manifest;
}

std::optional<std::string> stream_table(const Connector& connector, const std::string& source_id,
                                        const std::string& stream) {
  const auto& streams = connector.manifest().streams;
  auto it = std::find_if(streams.begin(), streams.end(), [&](const auto& s) { return s.first == stream; });
  if (it != streams.end()) {
    return tarvo_ingest::duckdb::raw_table_name(connector.id(), source_id,
                                                it->second.output.table_suffix.value_or(stream));
  }
  // The manifest holds only the stream the listed tables' streams are made
  // from, each named by its table and landing in a table of that name.
  if (connector.manifest().dynamic_tables)
    return tarvo_ingest::duckdb::raw_table_name(connector.id(), source_id, stream);
  return std::nullopt;
}

bool waits_for_upload(std::string_view connector_id, const nlohmann::ordered_json& config) {
  if (connector_id != kCsvUpload) return false;
  auto it = config.find("file_path");
  return it == config.end() || !it->is_string() || text::trim_unicode(it->get_ref<const std::string&>()).empty();
}

std::expected<PreparedSetup, ConnectorError> Connector::prepare(const nlohmann::ordered_json& values) const {
  auto split = entry_->prepare(values);
  if (!split) return std::unexpected(ConnectorError::from(split.error()));
  return std::move(*split);
}

std::expected<PreparedSetup, ConnectorError> Connector::prepare_chosen(
    const nlohmann::ordered_json& values, const tarvo_ingest::catalog::ChosenLists& chosen) const {
  auto split = entry_->prepare_chosen(values, chosen);
  if (!split) return std::unexpected(ConnectorError::from(split.error()));
  return std::move(*split);
}

}  // namespace tarvo_engine::connectors
