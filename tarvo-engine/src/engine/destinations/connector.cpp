#include "engine/destinations/connector.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/destinations/setup.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::destinations {

using Json = nlohmann::ordered_json;
using tarvo_ingest::destination::DestinationFile;

namespace {

constexpr const char* kTarget = "tarvo_engine::destinations";

// A key entered as a JSON object is kept as its text, so every reader of
// the secrets sees one form.
void key_as_text(Json& secrets) {
  auto it = secrets.find("service_account_json");
  if (it != secrets.end() && it->is_object()) *it = it->dump();
}

}  // namespace

std::optional<DestinationConnector> DestinationConnector::from_id(std::string_view id) {
  const auto& builtins = tarvo_ingest::destination::bundled();
  if (id == "bigquery") return DestinationConnector(BigQuery{});
  for (const auto& file : builtins) {
    if (file.id() == id) return DestinationConnector(BuiltInFile{&file});
  }
  return std::nullopt;
}

std::optional<DestinationConnector> DestinationConnector::from_id_in(std::string_view id,
                                                                     const std::filesystem::path& folder) {
  if (auto found = from_id(id)) return found;
  for (auto& file : load_custom_in(folder)) {
    if (file->id() == id) return DestinationConnector(CustomFile{std::move(file)});
  }
  return std::nullopt;
}

std::string DestinationConnector::missing_text(std::string_view id) {
  return fmt::format(
      "The destination file \"{}\" is missing or no longer loads; fix it or add it again in the destination files.",
      id);
}

std::vector<std::shared_ptr<const DestinationFile>> DestinationConnector::load_custom_in(
    const std::filesystem::path& folder) {
  std::vector<std::shared_ptr<const DestinationFile>> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return out;
  for (auto& [path, loaded] : tarvo_ingest::destination::load_custom_dir(folder)) {
    if (loaded) {
      out.push_back(std::make_shared<const DestinationFile>(std::move(*loaded)));
    } else {
      slog::warn(kTarget, "skipping invalid custom destination: " + loaded.error().text(),
                 {slog::str("path", path.string())});
    }
  }
  return out;
}

const DestinationFile* DestinationConnector::file() const {
  if (const auto* b = std::get_if<BuiltInFile>(&kind_)) return b->file;
  if (const auto* c = std::get_if<CustomFile>(&kind_)) return c->file.get();
  return nullptr;
}

std::string DestinationConnector::id() const {
  const auto* f = file();
  return f ? f->id() : std::string("bigquery");
}

tarvo_ingest::setup::ConnectorInfo DestinationConnector::info() const {
  const auto* f = file();
  return f ? f->info() : setup::info();
}

std::expected<connectors::PreparedSetup, connectors::ConnectorError> DestinationConnector::prepare(
    const Json& values) const {
  if (const auto* f = file()) return file_connector(*f).prepare(values);
  auto fields = setup::info().fields;
  auto split = tarvo_ingest::setup::split_setup(fields, values);
  if (!split) return std::unexpected(connectors::ConnectorError::from(split.error()));
  key_as_text(split->second);
  if (auto checked = setup::check_config(split->first, split->second); !checked) {
    return std::unexpected(checked.error());
  }
  return std::move(*split);
}

std::expected<connectors::PreparedSetup, connectors::ConnectorError> DestinationConnector::prepare_chosen(
    const Json& values, const tarvo_ingest::catalog::ChosenLists& chosen) const {
  if (const auto* f = file()) return file_connector(*f).prepare_chosen(values, chosen);
  return prepare(values);
}

connectors::Connector file_connector(const DestinationFile& file) {
  auto entry = std::make_shared<tarvo_ingest::catalog::Connector>();
  entry->manifest = file.manifest;
  entry->sha256 = file.digest;
  entry->builtin = !file.custom;
  return connectors::Connector(std::move(entry));
}

connectors::Access access(api::EngineState& state, std::string_view key, const Json& config, const Json& secrets,
                          std::shared_ptr<tarvo_ingest::oauth::TokenStore> tokens,
                          std::shared_ptr<tarvo_ingest::limits::UsageStore> usage) {
  connectors::Access out{.source_id = std::string(key),
                         .config = &config,
                         .secrets = &secrets,
                         .runtime = &state.runtime(),
                         .overrides = &state.overrides(),
                         .usage = usage ? std::move(usage) : connectors::transient_usage(),
                         .limiter = state.limiter()};
  if (tokens) {
    auto route = connectors::service_route(state.overrides(), std::move(tokens));
    if (route) out.sign_in = std::move(*route);
  }
  return out;
}

}  // namespace tarvo_engine::destinations
