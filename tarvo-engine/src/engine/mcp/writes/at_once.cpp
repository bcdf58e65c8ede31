#include "engine/mcp/writes/at_once.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/writes/checks.hpp"
#include "engine/mcp/writes/dashboards.hpp"
#include "engine/mcp/writes/encode.hpp"
#include "engine/mcp/writes/json_reads.hpp"
#include "engine/mcp/writes/plan.hpp"
#include "engine/mcp/writes/post_tools.hpp"
#include "engine/mcp/writes/tasks_memories.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::writes {

using namespace reads;

namespace {

using Json = nlohmann::ordered_json;
using Outcome = std::expected<JsonValue, std::string>;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// How many times update_report reads and writes a report that others keep
// changing before it gives up with the engine's sentence.
constexpr int kReportAttempts = 10;

// The report id of update_report and duplicate_report, trimmed.
std::expected<std::string, std::string> report_id(const Json& arguments) {
  auto given = required(arguments, "reportId");
  if (!given) return std::unexpected(std::move(given.error()));
  std::string id(text::trim_unicode(*given));
  if (id.find('/') != std::string::npos || id.find("..") != std::string::npos) {
    return std::unexpected(std::string("Invalid reportId."));
  }
  return id;
}

boost::asio::awaitable<Outcome> task_tool(EngineClient client, std::string_view tool, const Json& arguments) {
  auto write = task_write(tool, JsonValue(arguments), client.actor_name());
  if (!write) co_return refuse(std::move(write.error()));
  if (tool == "save_task") {
    auto made = co_await client.post("/v1/tasks", std::move(write->body));
    if (!made) co_return refuse(change_error(made.error(), "POST", "/v1/tasks", made.error().message));
    co_return task_answer(*made, true);
  }
  std::string path = fmt::format("/v1/tasks/{}", segment(write->task_id));
  auto changed = co_await client.patch(path, std::move(write->body));
  if (!changed)
    co_return refuse(change_error(changed.error(), "PATCH", path, changed.error().about("task", write->task_id)));
  co_return task_answer(*changed, false);
}

boost::asio::awaitable<Outcome> memory_tool(EngineClient client, std::string_view tool, const Json& arguments) {
  if (tool == "save_memory") {
    auto body = memory_body(JsonValue(arguments));
    if (!body) co_return refuse(std::move(body.error()));
    auto saved = co_await client.post("/v1/memories", std::move(*body));
    if (!saved) co_return refuse(change_error(saved.error(), "POST", "/v1/memories", saved.error().message));
    co_return std::move(*saved);
  }
  auto id = memory_id(JsonValue(arguments));
  if (!id) co_return refuse(std::move(id.error()));
  std::string path = fmt::format("/v1/memories/{}", segment(*id));
  auto gone = co_await client.del(path);
  if (!gone) co_return refuse(change_error(gone.error(), "DELETE", path, gone.error().message));
  co_return memory_deleted_answer(*id);
}

boost::asio::awaitable<Outcome> save_connector(EngineClient client, const Json& arguments) {
  if (auto ok = only(arguments, {"id", "yaml", "schemas", "fixtures"}); !ok) co_return refuse(std::move(ok.error()));
  auto given = required(arguments, "id");
  if (!given) co_return refuse(std::move(given.error()));
  std::string id(text::trim_unicode(*given));
  auto yaml = required(arguments, "yaml");
  if (!yaml) co_return refuse(std::move(yaml.error()));
  Json body = {{"yaml", *yaml}, {"schemas", Json::object()}};
  if (const Json* schemas = member(arguments, "schemas"); schemas != nullptr && !schemas->is_null()) {
    if (!schemas->is_object()) co_return refuse("schemas must be an object mapping schema paths to JSON strings.");
    body["schemas"] = *schemas;
  }
  if (const Json* fixtures = member(arguments, "fixtures"); fixtures != nullptr && !fixtures->is_null()) {
    if (!fixtures->is_object()) co_return refuse("fixtures must be a JSON object.");
    body["fixtures"] = *fixtures;
  }
  std::string path = fmt::format("/v1/workspace-connectors/{}/draft", segment(id));
  auto saved = co_await client.put(path, JsonValue(body));
  if (!saved) co_return refuse(change_error(saved.error(), "PUT", path, saved.error().about("connector", id)));
  co_return std::move(*saved);
}

// The answer of a saved custom destination file.
JsonValue saved_destination(const Json& a, const std::string& id) {
  const auto* name = text_member(a, "name");
  Json answer = {{"saved", true},
                 {"id", copy_or_null(a, "id")},
                 {"name", copy_or_null(a, "name")},
                 {"objects", copy_or_null(a, "objects")},
                 {"actions", copy_or_null(a, "actions")}};
  answer["message"] = fmt::format(
      "Saved custom destination {}. It now appears under \"This workspace\" in Add Destination.", name ? *name : id);
  return JsonValue(std::move(answer));
}

// Saved without approval: nothing of the file runs here.
boost::asio::awaitable<Outcome> save_custom_destination(EngineClient client, const Json& arguments) {
  if (auto ok = only(arguments, {"id", "yaml"}); !ok) co_return refuse(std::move(ok.error()));
  auto given = required(arguments, "id");
  if (!given) co_return refuse(std::move(given.error()));
  std::string id(text::trim_unicode(*given));
  auto yaml = required(arguments, "yaml");
  if (!yaml) co_return refuse(std::move(yaml.error()));
  Json body = Json::object();
  body["yaml"] = std::string(*yaml);
  std::string path = fmt::format("/v1/custom-destinations/{}", segment(id));
  auto saved = co_await client.put(path, JsonValue(std::move(body)));
  if (!saved) co_return refuse(change_error(saved.error(), "PUT", path, saved.error().message));
  co_return saved_destination(saved->get(), id);
}

}  // namespace

boost::asio::awaitable<Outcome> report_write(EngineClient client, std::string_view tool, const Json& arguments,
                                             WallClock clock) {
  if (tool == "save_report") {
    if (auto ok = only(arguments, {"name", "description", "kind", "config"}); !ok) co_return refuse(ok.error());
    auto name = required(arguments, "name");
    if (!name) co_return refuse(std::move(name.error()));
    auto description = text(arguments, "description");
    if (!description) co_return refuse(std::move(description.error()));
    auto kind = text(arguments, "kind");
    if (!kind) co_return refuse(std::move(kind.error()));
    const Json* given = member(arguments, "config");
    JsonValue config(given ? *given : Json::object());
    if (auto done = normalize_cards(config, clock); !done) co_return refuse(std::move(done.error()));
    if (auto ok = co_await check_cards(client, config); !ok) co_return refuse(std::move(ok.error()));
    Json body = {{"name", text::trim_unicode(*name)},
                 {"kind", *kind ? std::string(**kind) : std::string("marketing")},
                 {"description", *description ? std::string(**description) : std::string()},
                 {"config", std::move(config.get())}};
    auto made = co_await client.post("/v1/reports/saved", JsonValue(std::move(body)));
    if (!made) co_return refuse(change_error(made.error(), "POST", "/v1/reports/saved", made.error().message));
    co_return std::move(*made);
  }
  if (tool != "update_report") {
    if (auto ok = only(arguments, {"reportId", "name"}); !ok) co_return refuse(std::move(ok.error()));
    auto id = report_id(arguments);
    if (!id) co_return refuse(std::move(id.error()));
    auto name = text(arguments, "name");
    if (!name) co_return refuse(std::move(name.error()));
    Json body = Json::object();
    if (*name && !text::trim_unicode(**name).empty()) body["name"] = text::trim_unicode(**name);
    std::string path = fmt::format("/v1/reports/saved/{}/duplicate", segment(*id));
    auto copied = co_await client.post(path, JsonValue(std::move(body)));
    if (!copied) co_return refuse(change_error(copied.error(), "POST", path, copied.error().message));
    co_return std::move(*copied);
  }

  if (auto ok = only(arguments, {"reportId", "name", "description", "config", "add_card", "update_card",
                                 "remove_card_id", "reorder_card_ids"});
      !ok) {
    co_return refuse(std::move(ok.error()));
  }
  auto id = report_id(arguments);
  if (!id) co_return refuse(std::move(id.error()));
  std::string path = fmt::format("/v1/reports/saved/{}", segment(*id));
  // The edit is made on the report as read and sent with the time of that
  // read; the engine refuses it (409) when the report changed in between,
  // and the edit is then made again on a new read, so that another session's
  // change in between is kept rather than overwritten.
  for (int attempt = 1;; ++attempt) {
    auto stored = co_await client.get(path);
    if (!stored) co_return refuse(std::move(stored.error().message));
    Json before = copy_or_null(stored->get(), "config");
    if (!member(stored->get(), "config")) before = Json::object();
    const auto* read_at = text_member(stored->get(), "updatedAt");
    std::optional<std::string> stamp = read_at ? std::optional<std::string>(*read_at) : std::nullopt;
    const Json* given = member(arguments, "config");
    JsonValue edited(given ? *given : before);
    if (given) {
      if (auto done = normalize_cards(edited, clock); !done) co_return refuse(std::move(done.error()));
    }
    if (auto done = edit_cards(edited, JsonValue(arguments), clock); !done) co_return refuse(std::move(done.error()));
    // Cards the call only keeps, moves or removes around were probed when they
    // were stored; probing them again would let one stale card block a rename.
    auto probe = cards_to_probe(JsonValue(std::move(before)), edited, given != nullptr);
    if (auto ok = co_await check_cards(client, edited, std::move(probe)); !ok) co_return refuse(std::move(ok.error()));
    auto body = config_change(JsonValue(arguments), "name", std::move(edited));
    if (!body) co_return refuse(std::move(body.error()));
    if (stamp) body->get()["expectedUpdatedAt"] = *stamp;
    auto changed = co_await client.patch(path, std::move(*body));
    if (changed) co_return std::move(*changed);
    bool raced = stamp && changed.error().status == 409;
    if (!raced || attempt == kReportAttempts) {
      co_return refuse(change_error(changed.error(), "PATCH", path, changed.error().message));
    }
  }
}

boost::asio::awaitable<Outcome> act_at_once(EngineClient client, std::string_view tool, const Json& arguments,
                                            std::optional<std::string> chat) {
  if (tool == "save_task" || tool == "update_task") co_return co_await task_tool(std::move(client), tool, arguments);
  if (tool == "save_memory" || tool == "delete_memory") {
    co_return co_await memory_tool(std::move(client), tool, arguments);
  }
  if (tool == "save_post" || tool == "update_post") co_return co_await save_post(std::move(client), tool, arguments);
  if (tool == "save_connector") co_return co_await save_connector(std::move(client), arguments);
  if (tool == "save_custom_destination") co_return co_await save_custom_destination(std::move(client), arguments);
  if (tool == "present_dashboard" || tool == "edit_dashboard_presentation") {
    co_return co_await save_presentation(std::move(client), std::move(chat), tool, arguments);
  }
  if (tool == "save_report" || tool == "update_report" || tool == "duplicate_report") {
    co_return co_await report_write(std::move(client), tool, arguments);
  }
  co_return refuse(fmt::format("{} is not available yet in this qel engine. Nothing was changed.", tool));
}

boost::asio::awaitable<std::expected<std::optional<JsonValue>, std::string>> app_direct(EngineClient client,
                                                                                        const Json& arguments) {
  using Direct = std::expected<std::optional<JsonValue>, std::string>;
  if (auto ok = only(arguments, {"appId", "operation", "params", "dryRun"}); !ok) {
    co_return Direct(std::unexpect, std::move(ok.error()));
  }
  auto app_given = required(arguments, "appId");
  if (!app_given) co_return Direct(std::unexpect, std::move(app_given.error()));
  std::string app(text::trim_unicode(*app_given));
  auto op_given = required(arguments, "operation");
  if (!op_given) co_return Direct(std::unexpect, std::move(op_given.error()));
  std::string operation(text::trim_unicode(*op_given));
  if (app.find('/') != std::string::npos || app.find("..") != std::string::npos) {
    co_return Direct(std::unexpect, "Invalid appId.");
  }
  const Json* dry = member(arguments, "dryRun");
  bool dry_run = dry != nullptr && dry->is_boolean() && dry->get<bool>();
  auto listed = co_await client.get(fmt::format("/v1/apps/{}/operations", segment(app)));
  if (!listed) co_return Direct(std::unexpect, std::move(listed.error().message));
  const Json* entry = nullptr;
  for (const auto& op : list_or_empty(listed->get(), "operations")) {
    const auto* name = text_member(op, "name");
    if (name != nullptr && *name == operation) {
      entry = &op;
      break;
    }
  }
  if (entry == nullptr) co_return Direct(std::unexpect, fmt::format("App {} has no operation `{}`.", app, operation));
  const Json* needs = member(*entry, "requiresApproval");
  bool free = needs != nullptr && needs->is_boolean() && !needs->get<bool>();
  if (!free && !dry_run) co_return Direct(std::nullopt);
  const Json* params = member(arguments, "params");
  Json body = {{"operation", operation},
               {"params", params ? *params : Json::object()},
               {"dryRun", dry_run},
               {"approved", false}};
  std::string path = fmt::format("/v1/apps/{}/execute", segment(app));
  auto ran = co_await client.post(path, JsonValue(std::move(body)));
  if (!ran) {
    // A dry run changes nothing, whatever became of its answer.
    co_return Direct(std::unexpect,
                     dry_run ? ran.error().message : change_error(ran.error(), "POST", path, ran.error().message));
  }
  co_return Direct(std::move(*ran));
}

}  // namespace tarvo_engine::mcp::writes
