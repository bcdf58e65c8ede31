// engine/api/workspace_connector_steps.hpp: what the files of the
// workspace-connector routes share: the small readings of a stored version
// (drafts and versions), and the steps every run of one takes (the test, the
// draft run, the inference): its version and source read, its schemas and
// manifest checked, the source's secrets loaded, its job built.
//
// Only the route files of this family include it.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/handler.hpp"
#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/run/job.hpp"
#include "ingest/schema/schema_sources.hpp"

namespace tarvo_engine::api::workspace_connector_routes {

using Json = nlohmann::ordered_json;
using control::WorkspaceConnectorRow;
using control::WorkspaceConnectorStatus;

inline constexpr std::string_view kTarget = "tarvo_engine::api::workspace_connector_routes";

// The handlers kept in the other files of the family.
void test_connector(Call call);  // workspace_connector_runs.cpp
void draft_run(Call call);
void infer_schema(Call call);  // workspace_connector_inference.cpp
void get_logo(Call call);      // workspace_connector_logos.cpp
void put_logo(Call call);
void delete_logo(Call call);
void fetch_logo_route(Call call);

// A run's config or secrets as its body gives them: a JSON object, or none
// for null. A value of another kind is refused under its key: passed over,
// the run went on without what was sent and could pass as if it had been
// tried.
template <class S>
auto object_or_absent(std::optional<Json> S::*member) {
  return [member](decode::Context& c, const decode::Node& n, S& out) {
    Json value;
    if (!decode::Codec<Json>::decode(c, n, value)) return false;
    if (value.is_null()) return true;
    if (!value.is_object()) return c.invalid_type(n, "a map");
    out.*member = std::move(value);
    return true;
  };
}

// The reader of a member that may be left out, a list of the values
// included: a null is taken as left out too.
template <class S, class M>
auto null_as_left_out(std::optional<M> S::*member) {
  return [member](decode::Context& c, const decode::Node& n, S& out) {
    if (decode::is_null(c, n)) return true;
    return decode::Codec<M>::decode(c, n, (out.*member).emplace());
  };
}

// ---- drafts and versions (workspace_connector_routes.cpp) ----

ApiError storage(const control::WorkspaceConnectorError& e);
// Problem lines as the refusals list them: joined by a line break and "- ".
std::string joined(const std::vector<std::string>& lines);
tarvo_ingest::schema::SchemaTexts schema_texts(const control::SchemaSet& set);
// 2 to 64 bytes of a-z, 0-9 and "_", a letter first.
bool connector_id_ok(std::string_view id);

// The domain a version's hosts name for a logo, when one does.
std::optional<std::string> logo_domain(const WorkspaceConnectorRow& row);
// The first of the hosts that names a domain for a logo.
std::optional<std::string> first_domain(const std::vector<std::string>& hosts);

// ---- the runs of a stored version (workspace_connector_runs.cpp) ----

// Which stored version a route reads, and the 404 its absence answers.
struct Wanted {
  bool published_too;
  std::string_view missing;
};

// What a run reads first: the version, and the source a request names, of
// this connector.
struct RunInputs {
  WorkspaceConnectorRow row;
  std::optional<control::sources::Source> source;
};
// Read on the blocking pool: a storage failure answers first, then the
// version's absence, the source's, and a source of another connector (422).
boost::asio::awaitable<std::expected<RunInputs, ApiError>> run_inputs(EngineState& state, std::string id, Wanted wanted,
                                                                      std::optional<std::string> source_id);

// A stored version's manifest, validated with the version's own schemas.
struct CheckedVersion {
  control::SchemaSet schemas;
  tarvo_ingest::schema::SchemaTexts texts;
  tarvo_ingest::manifest::Manifest manifest;
};
// `subject` names the version in the 422: "Connector" or "Draft".
std::expected<CheckedVersion, ApiError> checked_version(const WorkspaceConnectorRow& row, std::string_view subject);
// The first asked-for stream the manifest lacks, refused (400) in `subject`'s words.
std::optional<ApiError> unknown_stream(const tarvo_ingest::manifest::Manifest& manifest,
                                       const std::optional<std::vector<std::string>>& streams, std::string_view subject,
                                       std::string_view id);
// A run's version and source read (run_inputs), its schemas and manifest
// checked, and the asked-for streams held to the manifest, in `subject`'s
// words.
struct CheckedRun {
  RunInputs inputs;
  CheckedVersion checked;
};
boost::asio::awaitable<std::expected<CheckedRun, ApiError>> checked_run(
    EngineState& state, std::string id, Wanted wanted, std::string_view subject, std::optional<std::string> source_id,
    std::optional<std::vector<std::string>> streams);
// A run that names the version it runs (`sha256`, as an approved one does)
// is refused (409) when the stored version is another one now.
std::optional<ApiError> other_version(const WorkspaceConnectorRow& row, const std::optional<std::string>& sha256,
                                      std::string_view id);
// The stream of that name; none when the manifest has none.
const tarvo_ingest::manifest::StreamSpec* spec_of(const tarvo_ingest::manifest::Manifest& manifest,
                                                  std::string_view name);
// The asked-for streams, each once, else every stream of the manifest.
std::vector<std::string> streams_or_all(const std::optional<std::vector<std::string>>& streams,
                                        const tarvo_ingest::manifest::Manifest& manifest);
// A validated version as a connector a job runs, never one of the catalog.
connectors::Connector connector_of(tarvo_ingest::manifest::Manifest manifest, const std::string& sha256);
// The non-empty text values of a secret record: what a run's answers hide.
std::vector<std::string> secret_values(const Json& record);
// The source's stored secrets, read on the blocking pool (stored_secrets).
boost::asio::awaitable<std::expected<Json, ApiError>> source_secrets(EngineState& state, std::string source_id);
// The job of a run, limited to the asked-for streams.
std::expected<std::shared_ptr<tarvo_ingest::run::Job>, ApiError> run_job(
    EngineState& state, const connectors::Access& access, const connectors::Connector& connector, std::string label,
    const std::optional<std::vector<std::string>>& streams);
// The source's secrets go only where its published connector already sends
// them: a draft that names another host could carry them off (409).
boost::asio::awaitable<std::optional<ApiError>> hosts_refusal(EngineState& state, const std::string& id,
                                                              const tarvo_ingest::manifest::Manifest& manifest);

}  // namespace tarvo_engine::api::workspace_connector_routes
