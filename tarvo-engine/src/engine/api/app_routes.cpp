#include "engine/api/app_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/app_steps.hpp"
#include "engine/api/person_at_app.hpp"
#include "engine/api/requests.hpp"
#include "engine/destinations/connector.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/catalog.hpp"

namespace tarvo_engine::api::app_routes {

namespace {

using Json = nlohmann::ordered_json;

struct UpdateAppBody {
  std::optional<std::string> name;
  std::optional<std::string> agent_access;
};

const decode::Struct<UpdateAppBody>& decode_shape(decode::Tag<UpdateAppBody>) {
  static const auto shape = decode::Struct<UpdateAppBody>("UpdateAppBody")
                                .optional("name", &UpdateAppBody::name)
                                .optional("agentAccess", &UpdateAppBody::agent_access);
  return shape;
}

std::optional<std::string_view> as_view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

std::optional<destinations::DestinationConnector> destination_connector(EngineState& state, const std::string& id) {
  return destinations::DestinationConnector::from_id_in(id, state.workspace().paths().destinations());
}

// One operation per action of the file, in the file's order. A custom
// file's declared safety is not taken on trust: the file can be rewritten
// without approval, so an action saved as read_only could be a DELETE.
void add_actions(const tarvo_ingest::destination::DestinationFile& file, const std::string& connector,
                 std::vector<AppOperation>& out) {
  using tarvo_ingest::destination::actions::ActionSafety;
  for (const auto& [key, action] : file.actions) {
    out.push_back({key, action.label, action.description, "action",
                   file.custom || action.safety != ActionSafety::ReadOnly, file.custom || action.requires_approval(),
                   std::make_shared<const Json>(action.tool_schema(connector, key)), file.custom});
  }
}

}  // namespace

std::vector<AppOperation> operations_for_app(EngineState& state, const control::AppRow& app) {
  std::vector<AppOperation> out;
  if (app.source_id) {
    out.push_back({"list_tables", "List warehouse tables",
                   "List synced DuckDB tables and row counts for this app's source.", "source", false, false});
    out.push_back({"sync_source", "Sync source now", "Trigger an immediate data import for this app's source.",
                   "source", true, true});
  }
  if (app.destination_id) {
    out.push_back({"sync_destination", "Run destination sync", "Trigger an immediate push for this app's destination.",
                   "destination", true, true});
    auto connector = destination_connector(state, app.connector);
    if (connector && connector->file()) add_actions(*connector->file(), app.connector, out);
  }
  return out;
}

Json to_json(const AppOperation& op) {
  Json out{{"name", op.name}, {"label", op.label},       {"description", op.description},
           {"kind", op.kind}, {"mutating", op.mutating}, {"requiresApproval", op.requires_approval}};
  if (op.input_schema) out["inputSchema"] = *op.input_schema;
  return out;
}

Json summarize(EngineState& state, const control::AppRow& app) {
  auto operations = operations_for_app(state, app);
  Json capabilities = Json::array();
  if (app.source_id || tarvo_ingest::catalog::find(app.connector)) capabilities.push_back("source");
  if (app.destination_id || destination_connector(state, app.connector)) capabilities.push_back("destination");
  if (std::ranges::any_of(operations, [](const AppOperation& op) { return op.kind == "action"; })) {
    capabilities.push_back("actions");
  }
  return Json{{"id", app.id},
              {"connector", app.connector},
              {"name", app.name},
              {"agentAccess", app.agent_access},
              {"sourceId", optional_text(app.source_id)},
              {"destinationId", optional_text(app.destination_id)},
              {"capabilities", std::move(capabilities)},
              {"operationsCount", operations.size()},
              {"createdAt", app.created_at},
              {"updatedAt", app.updated_at}};
}

std::expected<control::AppRow, ApiError> app_of(Call& c) {
  auto found = control::app(c.state->control(), c.param("id"));
  if (!found) return std::unexpected(ApiError::internal(found.error().error));
  if (!*found) return std::unexpected(ApiError(404, "App not found."));
  return std::move(**found);
}

void list(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto all = control::apps(c.state->control());
    if (!all) return std::unexpected(ApiError::internal(all.error().error));
    Json data = Json::array();
    for (const auto& app : *all) data.push_back(summarize(*c.state, app));
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void show(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto app = app_of(c);
    if (!app) return std::unexpected(std::move(app.error()));
    Json operations = Json::array();
    for (const auto& op : operations_for_app(*c.state, *app)) operations.push_back(to_json(op));
    return json_value(200, Json{{"app", summarize(*c.state, *app)}, {"operations", std::move(operations)}});
  });
}

void update(Call call) {
  auto body = read_body<UpdateAppBody>(call);
  if (!body) return;
  // What AI tools may do with an app is the person's to say, never a tool's.
  if (body->agent_access && !from_person_at_app(*call.state, call.request)) {
    return call.answer(
        std::unexpected(ApiError(403, "Only the person at the qel app can change what AI tools may do with an app.")));
  }
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto changed =
        control::update_app(c.state->control(), c.param("id"), as_view(body.name), as_view(body.agent_access));
    if (!changed) {
      // A full disk or a stopped warehouse is answered as everywhere else;
      // any other failure of the update is refused with its sentence.
      if (auto storage = ApiError::from_storage(changed.error().error)) return std::unexpected(std::move(*storage));
      return std::unexpected(ApiError(400, message(changed.error())));
    }
    if (!*changed) return std::unexpected(ApiError(404, "App not found."));
    return json_value(200, summarize(*c.state, **changed));
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/apps", list},
      {"GET", "/v1/apps/{id}", show},
      {"PATCH", "/v1/apps/{id}", update},
      {"GET", "/v1/apps/{id}/operations", operations},
      {"POST", "/v1/apps/{id}/execute", execute},
      {"POST", "/v1/apps/{id}/sources", create_source},
      {"POST", "/v1/apps/{id}/destinations", create_destination},
  };
}

}  // namespace tarvo_engine::api::app_routes
