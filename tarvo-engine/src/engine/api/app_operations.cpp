// The operations of an app: their list, and running one under the app's
// agent access. An action runs as POST /v1/destinations/{id}/actions/{action}
// runs it, on the async worker; the rest on the blocking pool.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "duck/duck.hpp"
#include "engine/api/app_routes.hpp"
#include "engine/api/app_steps.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/source_steps.hpp"
#include "engine/api/sync_steps.hpp"
#include "engine/destinations/push.hpp"
#include "engine/jobs/start.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::app_routes {

namespace {

using Json = nlohmann::ordered_json;

struct ExecuteOperationBody {
  std::string operation;
  Json params = Json::object();
  bool dry_run = false;
  bool approved = false;
  std::optional<std::string> idempotency_key;
};

bool params_object(decode::Context& c, const decode::Node& n, ExecuteOperationBody& out) {
  return decode::expect_mapping(c, n) && decode::decode_json(c, n, out.params);
}

const decode::Struct<ExecuteOperationBody>& decode_shape(decode::Tag<ExecuteOperationBody>) {
  static const auto shape = decode::Struct<ExecuteOperationBody>("ExecuteOperationBody")
                                .required("operation", &ExecuteOperationBody::operation)
                                .custom("params", decode::Presence::Defaulted, params_object)
                                .defaulted("dryRun", &ExecuteOperationBody::dry_run)
                                .defaulted("approved", &ExecuteOperationBody::approved)
                                .optional("idempotencyKey", &ExecuteOperationBody::idempotency_key)
                                .short_array_form();
  return shape;
}

Outcome refused(unsigned status, std::string sentence) {
  return std::unexpected(ApiError(static_cast<std::uint16_t>(status), std::move(sentence)));
}

// The app's agent access, read as the runner reads it: a stored text that
// does not read counts as off.
std::optional<Outcome> access_refusal(const control::AppRow& app, const AppOperation& op, bool dry_run) {
  auto access = control::parse_agent_access(app.agent_access).value_or(control::AgentAccess::Off);
  if (access == control::AgentAccess::Off) {
    return refused(
        403, fmt::format("Agent access is turned off for {}. Enable Read or Read + Write in Data ▸ Apps.", app.name));
  }
  if (access == control::AgentAccess::Read && op.mutating && !dry_run) {
    return refused(403, fmt::format("{} is set to Read only. Switch Agent Access to Read + Write in Data ▸ Apps to "
                                    "allow `{}`.",
                                    app.name, op.name));
  }
  return std::nullopt;
}

// The syncs wait for the user's approval as an action does: a real run
// needs `approved`.
std::optional<Outcome> approval_refusal(const AppOperation& op, const ExecuteOperationBody& body) {
  if (!op.requires_approval || body.approved || body.dry_run) return std::nullopt;
  return refused(422, fmt::format("Action `{}` (mutating) requires explicit approval (`approved: true`).", op.name));
}

Outcome list_tables(Call& c, const control::AppRow& app) {
  auto reader = c.state->workspace().reader();
  if (!reader) return std::unexpected(ApiError::internal(reader.error()));
  // The source's own tables: the connector's name alone would also take
  // another source of the connector, and a connector whose name begins with
  // this one's (google_analytics_4_bigquery under google_analytics_4).
  auto tables = warehouse::raw_tables(*reader, tarvo_ingest::duckdb::raw_table_name(app.connector, *app.source_id, ""));
  if (!tables) return std::unexpected(ApiError::internal(tables.error()));
  Json out = Json::array();
  for (const auto& t : *tables) out.push_back(Json{{"schema", t.schema}, {"table", t.name}, {"rows", t.rows}});
  return json_value(200, Json{{"sourceId", *app.source_id}, {"tables", std::move(out)}});
}

Outcome sync_source(Call& c, const control::AppRow& app, const AppOperation& op, const ExecuteOperationBody& body) {
  if (body.dry_run) {
    return json_value(200, Json{{"dryRun", true},
                                {"operation", op.name},
                                {"sourceId", *app.source_id},
                                {"message", fmt::format("Would start an import sync for {}.", app.name)}});
  }
  if (auto refusal = approval_refusal(op, body)) return std::move(*refusal);
  auto started = jobs::start_sync(*c.state, *app.source_id, "manual", std::nullopt);
  if (!started) return std::unexpected(source_routes::from_start(started.error()));
  return json_value(200, Json{{"sourceId", *app.source_id}, {"job", Json{{"jobId", *started}}}});
}

Outcome sync_destination(Call& c, const control::AppRow& app, const AppOperation& op,
                         const ExecuteOperationBody& body) {
  if (body.dry_run) {
    return json_value(200, Json{{"dryRun", true},
                                {"operation", op.name},
                                {"destinationId", *app.destination_id},
                                {"message", fmt::format("Would start a push sync for {}.", app.name)}});
  }
  if (auto refusal = approval_refusal(op, body)) return std::move(*refusal);
  auto started = destinations::start_push(*c.state, *app.destination_id, "manual");
  if (!started) {
    return std::unexpected(ApiError(static_cast<std::uint16_t>(started.error().status), started.error().message()));
  }
  return json_value(200, Json{{"destinationId", *app.destination_id}, {"job", Json{{"jobId", *started}}}});
}

// Runs the chosen operation, after its link check.
Outcome run(Call& c, const control::AppRow& app, const AppOperation& op, const ExecuteOperationBody& body) {
  if (op.kind == "source" && !app.source_id) return refused(400, "App has no linked source.");
  if (op.kind == "destination" && !app.destination_id) return refused(400, "App has no linked destination.");
  if (op.name == "list_tables") return list_tables(c, app);
  if (op.name == "sync_source") return sync_source(c, app, op, body);
  if (op.name == "sync_destination") return sync_destination(c, app, op, body);
  return refused(400, fmt::format("Unsupported operation `{}`.", op.name));
}

}  // namespace

void operations(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto app = app_of(c);
    if (!app) return std::unexpected(std::move(app.error()));
    Json ops = Json::array();
    for (const auto& op : operations_for_app(*c.state, *app)) ops.push_back(to_json(op));
    return json_value(200, Json{{"appName", app->name}, {"agentAccess", app->agent_access}, {"operations", ops}});
  });
}

void execute(Call call) {
  async_body<ExecuteOperationBody>(
      std::move(call),
      [](EngineState& state, Call& c, const ExecuteOperationBody& body) -> boost::asio::awaitable<Outcome> {
        const std::string name(text::trim_unicode(body.operation));
        struct Chosen {
          control::AppRow app;
          AppOperation op;
        };
        auto chosen = co_await step(state, [&]() -> std::expected<Chosen, ApiError> {
          auto app = app_of(c);
          if (!app) return std::unexpected(std::move(app.error()));
          auto ops = operations_for_app(state, *app);
          // The first of that name: a built-in operation before an action of the same key.
          auto op = std::find_if(ops.begin(), ops.end(), [&](const AppOperation& o) { return o.name == name; });
          if (op == ops.end())
            return std::unexpected(ApiError(404, fmt::format("{} has no operation `{}`.", app->name, name)));
          if (auto refusal = access_refusal(*app, *op, body.dry_run))
            return std::unexpected(std::move(refusal->error()));
          return Chosen{std::move(*app), std::move(*op)};
        });
        if (!chosen) co_return std::unexpected(std::move(chosen.error()));
        if (chosen->op.kind == "action") {
          if (!chosen->app.destination_id) co_return refused(400, "App has no linked destination for live actions.");
          if (chosen->op.unvouched && !body.approved && !body.dry_run) {
            co_return refused(422, fmt::format("Action `{}` of the workspace's own destination file {} requires "
                                               "explicit approval (`approved: true`).",
                                               chosen->op.name, chosen->app.connector));
          }
          // Named before the co_await: GCC 12 destroys a braced temporary
          // among the awaited call's arguments twice, which frees an engaged
          // optional text (the idempotency key) twice.
          sync_routes::ActionRun action_run{body.params, body.idempotency_key, body.approved, body.dry_run};
          co_return co_await sync_routes::run_action(state, *chosen->app.destination_id, chosen->op.name,
                                                     std::move(action_run));
        }
        co_return co_await step(state, [&] { return run(c, chosen->app, chosen->op, body); });
      });
}

}  // namespace tarvo_engine::api::app_routes
