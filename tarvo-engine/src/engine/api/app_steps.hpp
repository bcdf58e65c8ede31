// engine/api/app_steps.hpp: what the app route files share: an app's
// operations and summary, and the app a path names.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/api/handler.hpp"
#include "engine/control/apps.hpp"

namespace tarvo_engine::api::app_routes {

// One live operation of an app.
struct AppOperation {
  std::string name;
  std::string label;
  std::string description;
  std::string kind;  // "source", "destination" or "action"
  bool mutating = false;
  bool requires_approval = false;
  // An action's tool schema; none for the built-in operations.
  std::shared_ptr<const nlohmann::ordered_json> input_schema;
  // An action of the workspace's own destination file: its `safety` is
  // whatever the file's writer (a person or an AI tool) declared, so it is
  // run as mutating and only once approved, whatever it says.
  bool unvouched = false;
};

// The built-in operations its links give: list_tables and sync_source for a
// linked source, then sync_destination for a linked destination followed by
// one action operation per action of the destination file its connector
// names (built in or in the workspace's destinations folder), in the file's
// order. A connector that names no file, or BigQuery, adds no actions.
std::vector<AppOperation> operations_for_app(EngineState& state, const control::AppRow& app);

// {"name", "label", "description", "kind", "mutating", "requiresApproval"},
// then "inputSchema" when the operation has one.
nlohmann::ordered_json to_json(const AppOperation& operation);

// The AppSummary: the stored fields, the capabilities and the operation count.
nlohmann::ordered_json summarize(EngineState& state, const control::AppRow& app);

// The app `{id}` names, or the 404 or 500 to answer.
std::expected<control::AppRow, ApiError> app_of(Call& c);

}  // namespace tarvo_engine::api::app_routes
