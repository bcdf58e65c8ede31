#include "engine/mcp/writes/schedule.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/items.hpp"
#include "engine/mcp/writes/checks.hpp"
#include "engine/mcp/writes/destination_actions.hpp"
#include "engine/mcp/writes/encode.hpp"

namespace tarvo_engine::mcp::writes {

namespace {

using Json = nlohmann::ordered_json;

bool set(const Json& record, std::string_view key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  return it != record.end() && !it->is_null();
}

}  // namespace

boost::asio::awaitable<Planned> integration_action(EngineClient client, const Json& arguments, std::string_view action,
                                                   std::string_view kind) {
  bool source = kind == "source";
  std::string_view key = source ? "sourceId" : "integrationId";
  std::string_view family = source ? "sources" : "destinations";
  if (auto ok = only(arguments, {key}); !ok) co_return std::unexpected(std::move(ok.error()));
  auto given = required(arguments, key);
  if (!given) co_return std::unexpected(std::move(given.error()));
  std::string id(*given);
  std::string path = fmt::format("/v1/{}/{}", family, segment(id));
  auto record = co_await client.get(path);
  if (!record) co_return std::unexpected(record.error().about(kind, id));
  const Json& r = record->get();
  std::string name = set(r, "name") && r["name"].is_string() ? r["name"].get<std::string>() : id;
  bool paused = set(r, "state") && r["state"].is_string() && r["state"].get_ref<const std::string&>() == "paused";

  WritePlan plan;
  WriteOperation& op = plan.operation;
  if (action == "sync") {
    // A push sends by the destination's file: a custom one, saved without
    // approval, is held as it read when the sync was approved.
    if (!source) {
      std::string connector =
          set(r, "connector") && r["connector"].is_string() ? r["connector"].get<std::string>() : std::string();
      auto digest = co_await custom_file_digest(client, std::move(connector));
      if (!digest) co_return std::unexpected(std::move(digest.error()));
      plan.pins = with_file_digest(Json(), *digest);
    }
    plan.title = fmt::format("Sync {} {}", kind, name);
    op.kind = WriteKind::PipelinePost;
    op.path = path + "/sync";
    op.body = Json::object();
    op.answer =
        pipeline_answer(action, kind, id, paused ? "inactive" : "active", fmt::format("Started a sync of {}.", name));
  } else if (action == "pause") {
    plan.title = fmt::format("Pause {} {}", kind, name);
    op.kind = WriteKind::PipelinePatch;
    op.path = path;
    op.body = Json{{"state", "paused"}};
    op.answer = pipeline_answer(action, kind, id, "inactive",
                                fmt::format("Paused {}: it no longer syncs on its schedule.", name));
  } else {
    plan.title = fmt::format("Resume {} {}", kind, name);
    op.kind = WriteKind::PipelinePatch;
    op.path = path;
    op.body = Json{{"state", "active"}};
    op.answer =
        pipeline_answer(action, kind, id, "active", fmt::format("Resumed {}: it syncs on its schedule again.", name));
  }
  co_return plan;
}

std::expected<void, std::string> editable(const Json& model) {
  if (set(model, "tarvoModel")) {
    return std::unexpected(
        std::string("qel keeps this model in step with your sources; it cannot be changed or deleted."));
  }
  if (set(model, "sourceId")) {
    return std::unexpected(std::string("This model comes with its source; it goes when the source is removed."));
  }
  return {};
}

boost::asio::awaitable<std::expected<JsonValue, std::string>> load_editable_model(EngineClient client,
                                                                                  const Json& arguments) {
  auto given = required(arguments, "modelId");
  if (!given) co_return std::unexpected(std::move(given.error()));
  std::string id(*given);
  auto record = co_await tools::fetch_model(std::move(client), id);
  if (!record) co_return std::unexpected(record.error().about("model", id));
  if (auto ok = editable(record->get()); !ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::move(*record);
}

}  // namespace tarvo_engine::mcp::writes
