#include "engine/mcp/tool_calls.hpp"

#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/mcp/read_tools.hpp"
#include "engine/mcp/results.hpp"
#include "engine/mcp/writes/dispatch.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::mcp {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 36> kWriteToolNames = {"sync_source",
                                                              "pause_source",
                                                              "resume_source",
                                                              "sync_integration",
                                                              "pause_integration",
                                                              "resume_integration",
                                                              "cancel_run",
                                                              "save_model",
                                                              "update_model",
                                                              "delete_model",
                                                              "map_model_semantics",
                                                              "save_task",
                                                              "update_task",
                                                              "delete_task",
                                                              "save_post",
                                                              "update_post",
                                                              "schedule_post",
                                                              "publish_post",
                                                              "delete_post",
                                                              "save_connector",
                                                              "run_connector_draft",
                                                              "infer_connector_schema",
                                                              "publish_connector",
                                                              "save_custom_destination",
                                                              "run_destination_action",
                                                              "save_report",
                                                              "update_report",
                                                              "duplicate_report",
                                                              "delete_report",
                                                              "present_dashboard",
                                                              "edit_dashboard_presentation",
                                                              "save_memory",
                                                              "delete_memory",
                                                              "execute_app_operation",
                                                              "save_source",
                                                              "save_destination"};

boost::asio::awaitable<void> post_usage(EngineClient base, std::string ai_tool) {
  Json body = {{"tool", std::move(ai_tool)}};
  auto sent = base.post("/v1/usage/ai-tool-calls", JsonValue(std::move(body)));
  auto ignored = co_await std::move(sent);
  (void)ignored;
}

bool listed(const ToolList& tools, std::string_view name) {
  if (!tools) return false;
  for (const auto& t : *tools) {
    const Json& entry = t.get();
    if (entry.contains("name") && entry["name"].is_string() && entry["name"].get_ref<const std::string&>() == name) {
      return true;
    }
  }
  return false;
}

// An answer too large for the AI tool's line is not sent: the official MCP
// SDK's stdio client ends the whole session on such a line, so every call
// after it would fail too. The tools that read rows or pages cut their own
// answers to fit; this covers every other answer, and says that what the
// call did stands, so that a write is not asked for again.
std::optional<std::string> too_large(std::string_view name, std::string_view text) {
  const std::size_t size = tools::escaped_size(text);
  if (size <= tools::kAnswerBytes) return std::nullopt;
  return fmt::format(
      "The answer of {} was not sent: it takes {} bytes, and one answer may take at most {}. What the call did "
      "stands; ask for less at a time (a narrower search, fewer items or a shorter period).",
      name, size, tools::kAnswerBytes);
}

Json text_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

}  // namespace

bool is_write_tool(std::string_view name) {
  for (auto w : kWriteToolNames) {
    if (w == name) return true;
  }
  return false;
}

namespace {

// Takes `account_id` and `accountId` out of the arguments and checks a text
// one against the workspace the engine serves: the refusal, or nothing.
boost::asio::awaitable<std::optional<std::string>> account_refusal(const ServerRecord& record, Json& args) {
  if (!args.is_object()) args = Json::object();
  std::vector<std::string> accounts;
  for (const char* key : {"account_id", "accountId"}) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    if (it->is_string()) accounts.push_back(it->get<std::string>());
    args.erase(it);
  }
  if (accounts.empty()) co_return std::nullopt;
  auto asked = record.client.get("/v1/status");
  auto status = co_await std::move(asked);
  if (!status) co_return std::move(status.error().message);
  const Json& answer = status->get();
  std::string workspace;
  if (answer.is_object() && answer.contains("workspace") && answer["workspace"].is_object() &&
      answer["workspace"].contains("id") && answer["workspace"]["id"].is_string()) {
    workspace = answer["workspace"]["id"].get<std::string>();
  }
  for (const auto& a : accounts) {
    if (a != workspace) {
      co_return fmt::format("qel on this Mac serves one workspace ({}); account {} is not on this Mac.", workspace, a);
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<ToolOutcome> dispatch(ServerRecord record, std::string name, JsonValue arguments) {
  if (is_write_tool(name)) {
    auto chat = record.chat;
    auto work = dispatch_write_tool(std::move(record), std::move(name), std::move(chat), std::move(arguments));
    co_return co_await std::move(work);
  }
  auto work = dispatch_read_tool(std::move(record), std::move(name), std::move(arguments));
  co_return co_await std::move(work);
}

// The answer of a call as the AI tool reads it: the value's indented JSON
// text, or the error text. query_warehouse writes its text straight from
// the engine's answer; the others' values are written out here.
boost::asio::awaitable<std::expected<std::string, std::string>> run_tool_text(ServerRecord record, std::string name,
                                                                              JsonValue arguments) {
  auto check = account_refusal(record, arguments.get());
  auto refused = co_await std::move(check);
  if (refused) co_return std::unexpected(std::move(*refused));
  if (name == "query_warehouse") {
    auto work = tools::query_warehouse_text(record.client, std::move(arguments));
    co_return co_await std::move(work);
  }
  auto work = dispatch(std::move(record), std::move(name), std::move(arguments));
  auto outcome = co_await std::move(work);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  std::string text = decode::json_text(outcome->get(), 2);
  // A large value takes a while to free: the task's own executor does it
  // once this answer has gone to the writer, not before. (The executor is
  // asked for in a statement of its own: a lambda made in the same full
  // expression as a co_await is destroyed twice by GCC 12.)
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::post(executor, [freed = std::move(*outcome)] {});
  co_return text;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> run_tool(ServerRecord record, std::string name, JsonValue arguments) {
  auto check = account_refusal(record, arguments.get());
  auto refused = co_await std::move(check);
  if (refused) co_return std::unexpected(std::move(*refused));
  auto work = dispatch(std::move(record), std::move(name), std::move(arguments));
  co_return co_await std::move(work);
}

boost::asio::awaitable<ToolOutcome> dispatch_write_tool(ServerRecord record, std::string name,
                                                        std::optional<std::string> chat, JsonValue arguments) {
  auto work = writes::dispatch(std::move(record.client), std::move(name), std::move(arguments), std::move(chat));
  co_return co_await std::move(work);
}

boost::asio::awaitable<void> report_tool_call(EngineClient base, std::string ai_tool) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, post_usage(std::move(base), std::move(ai_tool)), boost::asio::detached);
}

boost::asio::awaitable<std::expected<JsonValue, RpcError>> call_tool(ServerRecord base, JsonValue params,
                                                                     std::optional<std::string> client_name) {
  Json& p = params.get();
  if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) {
    co_return std::unexpected(RpcError{kInvalidParams, "tools/call needs the name of a tool."});
  }
  // Null arguments count as none; any other value that is no object is no
  // set of arguments, and the tool does not run without the ones asked for.
  if (p.contains("arguments") && !p["arguments"].is_null() && !p["arguments"].is_object()) {
    co_return std::unexpected(RpcError{kInvalidParams, "tools/call arguments must be an object."});
  }
  std::string name = p["name"].get<std::string>();
  if (!listed(base.tools, name)) {
    slog::info("tarvo_engine::mcp", "tool call", {slog::str("tool", name), slog::str("outcome", "no such tool")});
    co_return std::unexpected(RpcError{kInvalidParams, fmt::format("qel has no tool {} on this Mac", name)});
  }
  auto started = std::chrono::steady_clock::now();
  std::string ai_tool = base.chat ? std::string("qel-chat") : client_name.value_or("unknown");
  auto report = report_tool_call(base.client, std::move(ai_tool));
  co_await std::move(report);

  Json arguments = p.contains("arguments") && p["arguments"].is_object() ? std::move(p["arguments"]) : Json::object();
  ServerRecord record = base;
  record.client = base.client.acting_as(agent_name(base.chat, client_name));
  auto work = run_tool_text(std::move(record), name, JsonValue(std::move(arguments)));
  auto outcome = co_await std::move(work);

  if (auto refused = too_large(name, outcome ? *outcome : outcome.error()))
    outcome = std::unexpected(std::move(*refused));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Only the name, the time and the outcome: arguments and answers may hold
  // secrets (a connector test's) and the user's data.
  slog::info("tarvo_engine::mcp", "tool call",
             {slog::str("tool", name), slog::num("ms", static_cast<std::int64_t>(ms)),
              slog::str("outcome", outcome ? "answered" : "failed")});
  if (!outcome) co_return JsonValue(text_result(std::move(outcome.error()), true));
  co_return JsonValue(text_result(std::move(*outcome), false));
}

boost::asio::awaitable<InProcessOutcome> call_tool_in_process(ServerRecord record, std::string name, JsonValue input) {
  if (!input.get().is_object()) input = JsonValue(Json::object());
  auto work = run_tool(std::move(record), std::move(name), std::move(input));
  auto outcome = co_await std::move(work);
  if (!outcome) co_return InProcessOutcome{JsonValue(Json{{"error", std::move(outcome.error())}}), true};
  co_return InProcessOutcome{std::move(*outcome), false};
}

}  // namespace tarvo_engine::mcp
