#include "engine/api/studio_model_routes.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "duck/duck.hpp"
#include "engine/api/identity_routes.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/studio_answers.hpp"
#include "engine/api/sync_routes.hpp"
#include "engine/control/destination_reads.hpp"
#include "engine/control/identity.hpp"
#include "engine/events/table_output.hpp"
#include "engine/graph/graph.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/models/enable.hpp"
#include "engine/models/lineage.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::api::studio_routes {

struct NewModel {
  std::string name;
  std::optional<std::string> description;
  std::string sql;
  bool enabled = true;
};

const decode::Struct<NewModel>& decode_shape(decode::Tag<NewModel>) {
  static const auto shape = decode::Struct<NewModel>("NewModel")
                                .required("name", &NewModel::name)
                                .optional("description", &NewModel::description)
                                .required("sql", &NewModel::sql)
                                .defaulted("enabled", &NewModel::enabled);
  return shape;
}

struct ModelChange {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> sql;
};

const decode::Struct<ModelChange>& decode_shape(decode::Tag<ModelChange>) {
  static const auto shape = decode::Struct<ModelChange>("ModelChange")
                                .optional("name", &ModelChange::name)
                                .optional("description", &ModelChange::description)
                                .optional("sql", &ModelChange::sql);
  return shape;
}

struct Availability {
  bool enabled = false;
};

const decode::Struct<Availability>& decode_shape(decode::Tag<Availability>) {
  static const auto shape = decode::Struct<Availability>("Availability").required("enabled", &Availability::enabled);
  return shape;
}

namespace {

using Json = nlohmann::ordered_json;
using studio::StudioError;
namespace mt = model_tables;

constexpr std::string_view kNoModel = "No model with this id.";

// The built-in models whose data the engine rebuilds after each sync.
bool follows_sources(const control::Model& model) {
  const auto& role = model.tarvo_model;
  return role && (*role == "ads" || *role == "events" || *role == "customers");
}

std::string trigger_of(mt::PolicyKind kind) {
  switch (kind) {
    case mt::PolicyKind::UpstreamAll:
    case mt::PolicyKind::UpstreamAny:
      return "on_source_update";
    case mt::PolicyKind::Manual:
      return "manual";
    case mt::PolicyKind::Schedule:
      return "scheduled";
  }
  return "manual";
}

// The warehouse table whose size the single read shows: a stored table's
// own, a built-in role model's output, none for another live view.
std::optional<studio::TableRef> output_table(const ModelView& view) {
  if (view.table) return studio::TableRef::make("models", view.model.slug);
  if (view.trigger != "on_source_update") return std::nullopt;
  if (*view.model.tarvo_model == "customers") return studio::TableRef::make("identity", "customer_list");
  if (*view.model.tarvo_model == "ads") return studio::TableRef::make("tarvo", "ads");
  return studio::TableRef::make("tarvo", "canonical_events");
}

Outcome viewed(EngineState& state, unsigned status, std::expected<control::Model, StudioError> model) {
  if (!model) return std::unexpected(ApiError::from_studio(model.error()));
  return json_value(status, to_json(ModelView::of(state, std::move(*model))));
}

void list(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto all = control::models(c.state->control());
    if (!all) return std::unexpected(ApiError::internal(all.error()));
    Json views = Json::array();
    for (auto& m : *all) views.push_back(to_json(ModelView::of(*c.state, std::move(m))));
    return data_answer(std::move(views));
  });
}

void create(Call call) {
  auto body = read_body<NewModel>(call);
  if (!body) return;
  // The engine's own MCP client names itself on every request; the value is not read.
  const bool by_ai_tool = call.request.header("x-qel-client").has_value();
  blocking(std::move(call), [body = std::move(*body), by_ai_tool](Call& c) -> Outcome {
    auto made = models::insert_model_view(*c.state, body.name, body.description, body.sql, models::ModelOwner::user());
    if (made && !body.enabled) made = models::set_enabled(*c.state, made->id, false);
    if (made) usage::model_saved(c.state->usage(), c.state->control(), by_ai_tool);
    return viewed(*c.state, 201, std::move(made));
  });
}

void read_one(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto found = control::model(c.state->control(), c.param("id"));
    if (!found) return std::unexpected(ApiError::internal(found.error()));
    if (!*found) return std::unexpected(ApiError(404, std::string(kNoModel)));
    auto view = ModelView::of(*c.state, std::move(**found));
    if (auto table = output_table(view)) {
      auto reader = c.state->workspace().reader();
      if (!reader) return std::unexpected(ApiError::internal(reader.error()));
      auto measured = events::table_output(*reader, table->schema, table->table);
      if (!measured) return std::unexpected(ApiError::internal(measured.error()));
      view.output = *measured;
    }
    return json_value(200, to_json(view));
  });
}

void change(Call call) {
  auto body = read_body<ModelChange>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    const std::string& id = c.param("id");
    // Only compared with the changed model below; a failed read counts as none.
    auto before = control::model(c.state->control(), id);
    auto changed = models::update(*c.state, id, body.name, body.description, body.sql);
    if (!changed) return std::unexpected(ApiError::from_studio(changed.error()));
    const bool definition_changed = before && *before && changed->enabled && changed->sql != (*before)->sql;
    auto view = to_json(ModelView::of(*c.state, std::move(*changed)));
    // The stored tables reading a changed live view run again in the
    // background; the answer does not wait for them.
    if (definition_changed) mt::after_definition_change(*c.state, id);
    return json_value(200, view);
  });
}

// Whether the model's rows feed identity: a User mapping, or an identifier
// mapped on its table.
bool feeds_identity(EngineState& state, const std::string& id) {
  auto user = control::user_mapping(state.control(), id);
  if (user && *user) return true;
  auto model = control::model(state.control(), id);
  auto mappings = control::identity_mappings(state.control());
  if (!model || !*model || !mappings) return false;
  return std::ranges::any_of(*mappings, [&](const control::IdentityMapping& m) {
    return m.model_id == id || (m.table_schema == "models" && m.table_name == (*model)->slug);
  });
}

void remove(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto senders = sync_routes::hold_senders(*c.state, c.param("id"));
    if (!senders) return std::unexpected(std::move(senders.error()));
    const bool customers = feeds_identity(*c.state, c.param("id"));
    auto syncs = control::syncs_reading(c.state->control(), c.param("id"));
    if (!syncs) return std::unexpected(ApiError::internal(syncs.error()));
    if (auto removed = models::delete_model(*c.state, c.param("id")); !removed) {
      return std::unexpected(ApiError::from_studio(removed.error()));
    }
    // Its syncs went with it; what they sent is forgotten too.
    sync_routes::forget_all(*c.state, *syncs);
    // The Customers its rows made go with it.
    if (customers) identity_routes::rerun(*c.state);
    return no_content();
  });
}

void availability(Call call) {
  auto body = read_body<Availability>(call);
  if (!body) return;
  blocking(std::move(call), [enabled = body->enabled](Call& c) -> Outcome {
    return viewed(*c.state, 200, models::set_enabled(*c.state, c.param("id"), enabled));
  });
}

// The check for a job under way and the new job are one step, so that of
// two requests at once only one makes a job.
std::mutex& run_starts() {
  static std::mutex mutex;
  return mutex;
}

void set_table(Call call) {
  auto body = read_body<mt::TableSettings>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    // A change of the table runs the model: its check for a job under way
    // and its run are one step with a run's start.
    std::lock_guard hold(run_starts());
    return viewed(*c.state, 200, mt::set_table(*c.state, c.param("id"), body));
  });
}

void set_policy(Call call) {
  auto body = read_body<mt::RunPolicy>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return viewed(*c.state, 200, mt::set_policy(*c.state, c.param("id"), body));
  });
}

std::expected<std::string, StudioError> start_run(EngineState& state, const std::string& id) {
  auto found = control::model(state.control(), id);
  if (!found) return std::unexpected(StudioError::engine(found.error()));
  if (!*found) return std::unexpected(StudioError::not_found(std::string(kNoModel)));
  std::lock_guard hold(run_starts());
  auto active = control::active_model_job(state.control(), id);
  if (!active) return std::unexpected(StudioError::engine(active.error()));
  if (*active) return std::unexpected(StudioError::conflict("This model is already running."));
  auto job = mt::request_run(state, id, "manual");
  if (!job) return std::unexpected(StudioError::engine(job.error()));
  if (!*job) {
    return std::unexpected(StudioError::conflict("Only an enabled table runs. A live view always reads current data."));
  }
  return std::move(**job);
}

void run(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto job = start_run(*c.state, c.param("id"));
    if (!job) return std::unexpected(ApiError::from_studio(job.error()));
    Json out = Json::object();
    out["jobId"] = *job;
    return json_value(202, out);
  });
}

void lineage(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto found = models::lineage(*c.state, c.param("id"));
    if (!found) return std::unexpected(ApiError::from_studio(found.error()));
    return json_value(200, models::to_json(*found));
  });
}

void workspace_graph(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto built = graph::graph(*c.state);
    if (!built) return std::unexpected(ApiError::internal(built.error()));
    return json_value(200, graph::to_json(*built));
  });
}

}  // namespace

ModelView ModelView::of(EngineState& state, control::Model model) {
  ModelView view;
  auto row = control::model_table(state.control(), model.id);
  if (row && *row) {
    model.materialization = "table";
    auto policy = mt::read_policy((*row)->trigger);
    view.trigger = policy ? trigger_of(policy->kind) : "manual";
    view.table = std::move(**row);
  } else {
    view.trigger = follows_sources(model) ? "on_source_update" : "live_query";
  }
  view.model = std::move(model);
  return view;
}

Json to_json(const ModelView& view) {
  const auto& m = view.model;
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json inputs = Json::array();
  for (const auto& input : m.inputs) inputs.push_back({{"schema", input.schema}, {"table", input.table}});
  Json out = Json::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["slug"] = m.slug;
  out["description"] = text(m.description);
  out["sql"] = m.sql;
  out["materialization"] = m.materialization;
  out["status"] = m.status;
  out["error"] = text(m.error);
  out["lastValidatedAt"] = text(m.last_validated_at);
  out["createdAt"] = m.created_at;
  out["updatedAt"] = m.updated_at;
  out["inputs"] = std::move(inputs);
  if (m.source_id) out["sourceId"] = *m.source_id;
  if (m.source_model) out["sourceModel"] = *m.source_model;
  if (m.tarvo_model) out["tarvoModel"] = *m.tarvo_model;
  out["enabled"] = m.enabled;
  out["trigger"] = view.trigger;
  if (view.output) out["output"] = {{"rows", view.output->first}, {"bytes", view.output->second}};
  if (view.table) out["table"] = control::to_json(*view.table);
  return out;
}

std::vector<Binding> model_bindings() {
  return {
      {"GET", "/v1/models", list},
      {"POST", "/v1/models", create},
      {"GET", "/v1/models/{id}", read_one},
      {"PATCH", "/v1/models/{id}", change},
      {"DELETE", "/v1/models/{id}", remove},
      {"PUT", "/v1/models/{id}/availability", availability},
      {"POST", "/v1/models/{id}/table", set_table},
      {"PUT", "/v1/models/{id}/run-policy", set_policy},
      {"POST", "/v1/models/{id}/run", run},
      {"GET", "/v1/models/{id}/lineage", lineage},
      {"GET", "/v1/graph", workspace_graph},
  };
}

}  // namespace tarvo_engine::api::studio_routes
