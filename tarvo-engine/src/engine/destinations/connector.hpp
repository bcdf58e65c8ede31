// engine/destinations/connector.hpp: the connector a destination record
// names (the built-in BigQuery destination, a built-in destination file or
// a custom one of the workspace), its setup, and the access its jobs use.
//
//   auto c = DestinationConnector::from_id_in("braze", workspace / "destinations");   // none: unknown
//   auto described = c->info();
//   auto prepared = c->prepare(values);     // config and secret values, or a ConnectorError
//   auto access = destinations::access(state, id, config, secrets, tokens);
//
// Custom files are read from disk on each lookup (nothing is cached); a
// custom file never shadows a built-in id. `from_id_in` and
// `load_custom_in` read files: call them on the blocking pool or in a job.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "ingest/destination/destination_file.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::destinations {

class DestinationConnector {
 public:
  struct BigQuery {};
  struct BuiltInFile {
    const tarvo_ingest::destination::DestinationFile* file;
  };
  struct CustomFile {
    std::shared_ptr<const tarvo_ingest::destination::DestinationFile> file;
  };

  // "bigquery" (exactly), else the built-in file of that id.
  static std::optional<DestinationConnector> from_id(std::string_view id);
  // from_id, else the first custom file of that id in the folder.
  static std::optional<DestinationConnector> from_id_in(std::string_view id, const std::filesystem::path& folder);
  // What a destination is told whose connector `from_id_in` does not find:
  // its custom file was removed or no longer loads (the log says why).
  static std::string missing_text(std::string_view id);
  // The custom files of the folder that load, in path order; each one that
  // does not is logged ("skipping invalid custom destination: {}") and
  // passed over. A missing folder or a plain file gives none.
  static std::vector<std::shared_ptr<const tarvo_ingest::destination::DestinationFile>> load_custom_in(
      const std::filesystem::path& folder);

  bool is_bigquery() const { return std::holds_alternative<BigQuery>(kind_); }
  // The destination file; none for BigQuery.
  const tarvo_ingest::destination::DestinationFile* file() const;
  std::string id() const;

  tarvo_ingest::setup::ConnectorInfo info() const;
  // The setup split into config and secrets and checked: for BigQuery the
  // service-account key too (its client_email kept in the config).
  std::expected<connectors::PreparedSetup, connectors::ConnectorError> prepare(
      const nlohmann::ordered_json& values) const;
  std::expected<connectors::PreparedSetup, connectors::ConnectorError> prepare_chosen(
      const nlohmann::ordered_json& values, const tarvo_ingest::catalog::ChosenLists& chosen) const;

 private:
  using Kind = std::variant<BigQuery, BuiltInFile, CustomFile>;
  explicit DestinationConnector(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

// The access of a destination's job: `key` (the destination id, or "check"
// for one not saved yet), its config and secrets (borrowed; they must
// outlive the access), the token store, and the engine's runtime, endpoint
// overrides and limiter. `usage` keeps the rate-limit state; none keeps it
// for the job only.
connectors::Access access(api::EngineState& state, std::string_view key, const nlohmann::ordered_json& config,
                          const nlohmann::ordered_json& secrets,
                          std::shared_ptr<tarvo_ingest::oauth::TokenStore> tokens = {},
                          std::shared_ptr<tarvo_ingest::limits::UsageStore> usage = {});

// The catalog connector of a destination file, to build jobs and prepare
// setups with.
connectors::Connector file_connector(const tarvo_ingest::destination::DestinationFile& file);

}  // namespace tarvo_engine::destinations
