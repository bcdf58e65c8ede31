// ingest/destination/actions.hpp: the services of a destination file's one-off
// actions: their description, their inputs as a tool schema, the check of a
// run's inputs and the rendering of a JSON body whose texts are templates.
//
//   auto inputs = actions::validate_and_resolve_inputs(action, given);   // defaults filled in
//   auto body = actions::render_json_preview(*action.request.json, templates, {{"inputs", *inputs}});
//
// The engine's action route finds the action, checks its inputs, asks for
// approval where the safety needs it and renders its request with these.
// Pure; any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/destination/file/actions.hpp"
#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::destination::actions {

struct ActionInputInfo {
  std::string key;
  std::string label;
  std::string description;
  ActionInputKind kind = ActionInputKind::String;
  bool required = false;
  JsonValue default_value;  // left out of the JSON when none
  std::vector<SettingOption> options;
};

struct ActionInfo {
  std::string name;
  std::string label;
  std::string description;
  ActionSafety safety = ActionSafety::Mutating;
  bool requires_approval = false;
  bool idempotent = false;
  std::vector<ActionInputInfo> inputs;
  JsonValue tool_schema;
};

// Keys in their fixed order; `inputs` left out when there are none.
nlohmann::ordered_json to_json(const ActionInfo& info);

// The resolved inputs in declaration order, or a validation error naming
// the action by its label.
std::expected<nlohmann::ordered_json, error::IngestError> validate_and_resolve_inputs(
    const ActionSpec& action, const nlohmann::ordered_json& given);

// The body the action's request would send, rendered as the send renders
// it (a lone expression keeps its value's kind, a value that renders to
// nothing is left out; keys are never rendered); the first template error is
// returned.
std::expected<nlohmann::ordered_json, error::IngestError> render_json_preview(const nlohmann::ordered_json& value,
                                                                              const template_::Templates& templates,
                                                                              const nlohmann::ordered_json& context);

}  // namespace tarvo_ingest::destination::actions
