// engine/control/workspace_connectors.hpp: connectors written inside the
// workspace, kept as numbered versions: at most one editable draft
// (version 0) and any number of published or retired versions (1, 2, ...).
//
//   save_workspace_connector_draft(db, {.id = "my_api", .yaml = text, .schemas_json = "{}", ...});
//   auto v = publish_validated_workspace_connector(db, "my_api", checks);   // the new published row
//   auto live = latest_published_workspace_connector(db, "my_api");
//
// Version numbers are never reused: a new one is one past the highest above
// 0, retired versions included. Ids are used exactly as given. These
// operations release the lock without storing the change count; their
// changes show in the counter at the next release by another family.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/failure.hpp"

namespace tarvo_engine::control {

class ControlDb;

enum class WorkspaceConnectorStatus { Draft, Published, Retired };

// "draft", "published" or "retired".
std::string_view status_text(WorkspaceConnectorStatus status);

struct WorkspaceConnectorRow {
  std::string id;
  std::int64_t version = 0;  // 0 for the draft
  WorkspaceConnectorStatus status = WorkspaceConnectorStatus::Draft;
  std::string yaml;
  std::string schemas_json;  // a JSON object: schema name -> that schema's JSON text
  std::optional<std::string> fixtures_json;
  std::string sha256;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> published_at;

  bool operator==(const WorkspaceConnectorRow&) const = default;
};

// Stored as given: nothing is trimmed or parsed.
struct WorkspaceConnectorDraft {
  std::string id{};
  std::string yaml{};
  std::string schemas_json{};
  std::optional<std::string> fixtures_json{};
  std::string sha256{};
  std::string created_by{};
};

enum class WorkspaceConnectorErrorKind {
  BuiltinConflict,   // "Workspace connector id '{}' conflicts with a built-in connector."
  NoDraft,           // "No draft exists for workspace connector '{}'."
  FailedValidation,  // "Workspace connector '{}' failed validation:\n- {}"
  BreakingChanges,   // "Workspace connector '{}' has breaking schema changes:\n- {}"
  BadSchemas,        // "parsing workspace connector draft schemas_json" / "parsing previous published schemas_json"
  DraftChanged,      // the draft is not the one the publication was asked for
  Storage,           // SQLite's error, with the operation's context where it names one
};

// The kind to branch on and the sentence with its causes; message(e) is the
// sentence a person reads.
using WorkspaceConnectorError = errs::Failure<WorkspaceConnectorErrorKind>;

// Schema name -> that table schema's JSON text.
using SchemaSet = std::map<std::string, std::string>;

// The connector subsystem's checks that publishing applies. Each gives the
// problems it found, in order; an empty list passes.
struct WorkspaceConnectorChecks {
  // The draft's manifest text with its schemas.
  std::function<std::vector<std::string>(std::string_view yaml, const SchemaSet& schemas)> validate;
  // An earlier version's manifest and schemas, then the draft's.
  std::function<std::vector<std::string>(std::string_view previous_yaml, const SchemaSet& previous,
                                         std::string_view next_yaml, const SchemaSet& next)>
      compatibility;
  // When set, only the draft of this SHA-256 is published: one saved after
  // the publication was approved is refused, inside the same transaction.
  std::optional<std::string> draft_sha256;
};

// Reads `schemas_json`: one JSON object whose members are all strings.
std::expected<SchemaSet, errs::Error> parse_schema_set(std::string_view text);

std::expected<std::optional<WorkspaceConnectorRow>, WorkspaceConnectorError> get_workspace_connector(
    ControlDb& db, std::string_view id, std::int64_t version);
// The draft first, then the other versions from the highest down.
std::expected<std::vector<WorkspaceConnectorRow>, WorkspaceConnectorError> list_workspace_connector_versions(
    ControlDb& db, std::string_view id);
// Every id that has any row, ascending.
std::expected<std::vector<std::string>, WorkspaceConnectorError> list_all_workspace_connector_ids(ControlDb& db);
// For each id with a published version, its highest one; by id.
std::expected<std::vector<WorkspaceConnectorRow>, WorkspaceConnectorError> list_published_workspace_connectors(
    ControlDb& db);
std::expected<std::optional<WorkspaceConnectorRow>, WorkspaceConnectorError> latest_published_workspace_connector(
    ControlDb& db, std::string_view id);

// Inserts the draft or replaces its content in place (its first save's
// `created_at` stays); gives the stored draft.
std::expected<WorkspaceConnectorRow, WorkspaceConnectorError> save_workspace_connector_draft(
    ControlDb& db, const WorkspaceConnectorDraft& draft);
// The same, only while the connector is still as `draft` was made from it:
// from the draft (`version` 0) of SHA-256 `sha256`, or from the published
// `version` while no draft stands and no later version is published. A
// draft saved or published in between, or a later version, stays as it is,
// and the save fails as DraftChanged; the standing draft's fixtures (which
// its hash leaves out) are kept.
std::expected<WorkspaceConnectorRow, WorkspaceConnectorError> save_workspace_connector_draft_over(
    ControlDb& db, const WorkspaceConnectorDraft& draft, std::int64_t version, std::string_view sha256);
// Publishes the draft as it stands, unchecked: the new version carries the
// draft's content and creation time, and the draft is gone. All or nothing.
std::expected<WorkspaceConnectorRow, WorkspaceConnectorError> publish_workspace_connector_draft(ControlDb& db,
                                                                                                std::string_view id);
// Publishes the draft after `checks` accept it and, when a version is
// published, its schemas only widen that version's tables. The checks run
// inside the publishing transaction on the draft it publishes, so a draft
// saved meanwhile is either the one checked and published or stays behind.
std::expected<WorkspaceConnectorRow, WorkspaceConnectorError> publish_validated_workspace_connector(
    ControlDb& db, std::string_view id, const WorkspaceConnectorChecks& checks);
// Every published version of the id becomes retired; the draft stays.
// Gives how many rows changed (0 is no error).
std::expected<std::uint64_t, WorkspaceConnectorError> retire_workspace_connector(ControlDb& db, std::string_view id);

}  // namespace tarvo_engine::control
