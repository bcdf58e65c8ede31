#include "engine/mcp/writes/destination_actions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/writes/checks.hpp"
#include "engine/mcp/writes/encode.hpp"
#include "engine/mcp/writes/json_reads.hpp"
#include "engine/mcp/writes/plan.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::writes {

using namespace reads;

namespace {

using Json = nlohmann::ordered_json;

// One call read and its action loaded: what both roads share.
struct ActionCall {
  std::string id, action;
  bool dry_run = false;
  LoadedAction loaded;
  Json inputs;
  Json idempotency_key;
  std::string path;
};

boost::asio::awaitable<std::expected<ActionCall, std::string>> read_call(EngineClient client, const Json& arguments) {
  if (auto ok = only(arguments, {"integrationId", "action", "inputs", "dryRun", "idempotencyKey"}); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  ActionCall call;
  auto id = required(arguments, "integrationId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  call.id = std::string(text::trim_unicode(*id));
  auto action = required(arguments, "action");
  if (!action) co_return std::unexpected(std::move(action.error()));
  call.action = std::string(text::trim_unicode(*action));
  const Json* dry = member(arguments, "dryRun");
  call.dry_run = dry != nullptr && dry->is_boolean() && dry->get<bool>();
  auto loaded = co_await load_destination_actions(client, call.id, call.action);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  call.loaded = std::move(*loaded);
  const Json* inputs = member(arguments, "inputs");
  call.inputs = inputs ? *inputs : Json::object();
  auto key = text(arguments, "idempotencyKey");
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (*key) call.idempotency_key = std::string(**key);
  call.path = fmt::format("/v1/destinations/{}/actions/{}", segment(call.id), segment(call.action));
  co_return call;
}

Json action_body(const ActionCall& call, bool approved) {
  return Json{{"inputs", call.inputs},
              {"approved", approved},
              {"dryRun", call.dry_run},
              {"idempotencyKey", call.idempotency_key}};
}

}  // namespace

bool is_destination_connector(std::string_view connector, const Json& entry) {
  const auto* id = text_member(entry, "id");
  const auto* role = text_member(entry, "role");
  return id != nullptr && *id == connector && role != nullptr && *role == "destination";
}

boost::asio::awaitable<std::expected<LoadedAction, std::string>> load_destination_actions(EngineClient client,
                                                                                          std::string id,
                                                                                          std::string action) {
  auto destination = co_await client.get(fmt::format("/v1/destinations/{}", segment(id)));
  if (!destination) co_return std::unexpected(destination.error().about("destination", id));
  std::string connector = text_or(destination->get(), "connector", "");
  auto catalogue = co_await client.get("/v1/connectors");
  if (!catalogue) co_return std::unexpected(std::move(catalogue.error().message));
  const Json* found = nullptr;
  for (const auto& entry : list_or_empty(catalogue->get(), "data")) {
    if (!is_destination_connector(connector, entry)) continue;
    for (const auto& a : list_or_empty(entry, "actions")) {
      const auto* name = text_member(a, "name");
      if (name != nullptr && *name == action) {
        found = &a;
        break;
      }
    }
    break;
  }
  if (found == nullptr) {
    co_return std::unexpected(fmt::format("Destination {} ({}) has no real-time action `{}`.",
                                          text_or(destination->get(), "name", id), connector, action));
  }
  LoadedAction loaded{std::move(*destination), JsonValue(*found)};
  auto digest = co_await custom_file_digest(client, connector);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  loaded.custom = !digest->get().is_null();
  loaded.file_digest = std::move(*digest);
  co_return loaded;
}

boost::asio::awaitable<std::expected<JsonValue, std::string>> custom_file_digest(EngineClient client,
                                                                                 std::string connector) {
  auto custom = co_await client.get("/v1/custom-destinations");
  if (!custom) co_return std::unexpected(std::move(custom.error().message));
  Json digest;
  for (const auto& entry : list_or_empty(custom->get(), "data")) {
    const auto* custom_id = text_member(entry, "id");
    if (custom_id == nullptr || *custom_id != connector) continue;
    // A listed file always has one; "" still tells it apart from a built-in.
    const auto* sha = text_member(entry, "sha256");
    digest = sha != nullptr ? *sha : std::string();
    break;
  }
  co_return JsonValue(std::move(digest));
}

Json with_file_digest(Json pins, const JsonValue& digest) {
  if (digest.get().is_null()) return pins;
  if (!pins.is_object()) pins = Json::object();
  pins["destinationFile"] = digest.get();
  return pins;
}

boost::asio::awaitable<std::expected<std::optional<JsonValue>, std::string>> destination_direct(EngineClient client,
                                                                                                const Json& arguments) {
  using Direct = std::expected<std::optional<JsonValue>, std::string>;
  auto call = co_await read_call(client, arguments);
  if (!call) co_return Direct(std::unexpect, std::move(call.error()));
  const Json* needs = member(call->loaded.action.get(), "requiresApproval");
  bool free = !call->loaded.custom && needs != nullptr && needs->is_boolean() && !needs->get<bool>();
  if (!free && !call->dry_run) co_return Direct(std::nullopt);
  auto ran = co_await client.post(call->path, JsonValue(action_body(*call, free)));
  if (!ran) {
    // A dry run changes nothing, whatever became of its answer.
    co_return Direct(std::unexpect, call->dry_run ? ran.error().message
                                                  : change_error(ran.error(), "POST", call->path, ran.error().message));
  }
  co_return Direct(std::move(*ran));
}

boost::asio::awaitable<Planned> plan_destination_action(EngineClient client, const Json& arguments) {
  auto call = co_await read_call(client, arguments);
  if (!call) co_return std::unexpected(std::move(call.error()));
  const Json& action = call->loaded.action.get();
  WritePlan plan;
  // A custom file's word for its own action is not shown to the person as
  // its safety: such actions are run as mutating, whatever the file says.
  const std::string safety = call->loaded.custom ? "mutating" : text_or(action, "safety", "mutating");
  plan.title = fmt::format("Run {} ({}) on {}", text_or(action, "label", call->action), safety,
                           text_or(call->loaded.destination.get(), "name", call->id));
  plan.operation.kind = WriteKind::EnginePost;
  plan.operation.path = call->path;
  plan.operation.body = action_body(*call, true);
  plan.pins = with_file_digest(Json{{"action", action}}, call->loaded.file_digest);
  co_return plan;
}

}  // namespace tarvo_engine::mcp::writes
