// engine/connectors/connector.hpp: a source's connector resolved for running,
// its setup preparation and the engine's connector error.
//
//   auto c = connectors::Connector::resolve(db, "shopify");   // none: unknown id (the reason is logged)
//   if (!c) return refuse("Unknown connector shopify.");
//   auto setup = c->prepare(values);                           // config and secret values, or a ConnectorError
//
// A built-in connector always wins over a workspace connector of the same id.
// A published workspace connector is validated once per process and
// version (its sha256) and kept until the process ends, so a resolved
// connector outlives every request that holds it.
//
// Threads: `resolve` blocks on the control database (run it on the blocking
// pool); a resolved Connector is immutable and shared between threads.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/catalog/connector.hpp"
#include "ingest/error/ingest_error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::connectors {

enum class ConnectorErrorKind {
  Invalid,   // 400: config, validation, not_found
  Denied,    // 422: auth, credential, permission
  Upstream,  // 502: rate_limit, server, timeout, transient, and any other refusal of the provider's
  Engine,    // 500: everything else, shown as "The engine failed: {}"
};

struct ConnectorError {
  ConnectorErrorKind kind = ConnectorErrorKind::Engine;
  std::string message;

  static ConnectorError from(const tarvo_ingest::error::IngestError& error);
  // The sentence the user sees.
  std::string display() const;
  // The engine API's status of the kind.
  int status() const;

  bool operator==(const ConnectorError&) const = default;
};

// Config values (first) and secret values (second).
using PreparedSetup = tarvo_ingest::catalog::SplitSetup;

class Connector {
 public:
  explicit Connector(std::shared_ptr<const tarvo_ingest::catalog::Connector> entry);

  // The catalog's connector of that id, else the newest published workspace
  // connector that validates; none otherwise (the reason goes to the log).
  static std::optional<Connector> resolve(control::ControlDb& db, std::string_view id);
  // The catalog only: built-in connectors (or a loaded drafts folder).
  static std::optional<Connector> from_id(std::string_view id);
  // Why a source's connector does not resolve, when that is the user's to
  // mend: a workspace connector with no published version left (all
  // retired). None for any other reason, which goes to the log.
  static std::optional<std::string> unpublished(control::ControlDb& db, std::string_view id);

  const std::string& id() const;
  const std::string& display_name() const;
  std::uint32_t version() const;
  const std::string& sha256() const;
  const tarvo_ingest::manifest::Manifest& manifest() const;
  const std::shared_ptr<const tarvo_ingest::catalog::Connector>& entry() const { return entry_; }
  std::vector<tarvo_ingest::catalog::StreamEntry> streams() const;
  std::vector<tarvo_ingest::setup::Field> fields() const;

  // Whether it reads a BigQuery dataset where it lies, keeping no rows.
  bool reads_in_place() const;
  // Whether its sign-in goes through the browser (the sign-in service).
  bool browser_sign_in() const;
  // Whether its jobs renew tokens that must outlive them (a refresh token
  // the provider may rotate) without a browser sign-in.
  bool renews_tokens() const;
  // Whether it is the uploaded-CSV-file source.
  bool csv_upload() const;

  std::expected<PreparedSetup, ConnectorError> prepare(const nlohmann::ordered_json& values) const;
  std::expected<PreparedSetup, ConnectorError> prepare_chosen(const nlohmann::ordered_json& values,
                                                              const tarvo_ingest::catalog::ChosenLists& chosen) const;

 private:
  std::shared_ptr<const tarvo_ingest::catalog::Connector> entry_;
};

// The manifest as a source of this setup syncs it: for a connector that
// lists its tables, one stream per listed table, each named by its table;
// otherwise, and when the setup's names are no table names (its sync then
// fails with the sentence), the connector's own.
std::shared_ptr<const tarvo_ingest::manifest::Manifest> run_manifest(const Connector& connector,
                                                                     const nlohmann::ordered_json& config);

// The raw table a stream of a source's syncs lands in: for a stream of the
// connector's manifest, the table its output names, else the one of its
// name; for a connector that lists its tables, any other name is a listed
// table's stream, landing in the table of that name. None otherwise.
std::optional<std::string> stream_table(const Connector& connector, const std::string& source_id,
                                        const std::string& stream);

// The connector id of the uploaded-CSV-file source.
inline constexpr std::string_view kCsvUpload = "csv_upload";

// Whether a source of this connector and setup is an uploaded-CSV-file
// source that names no file of its own: until its first upload there is
// nothing to check or sync.
bool waits_for_upload(std::string_view connector_id, const nlohmann::ordered_json& config);

}  // namespace tarvo_engine::connectors
