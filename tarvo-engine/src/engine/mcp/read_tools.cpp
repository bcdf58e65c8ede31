#include "engine/mcp/read_tools.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/mcp/args.hpp"
#include "engine/mcp/find.hpp"
#include "engine/mcp/items.hpp"
#include "engine/mcp/query_data_tool.hpp"
#include "engine/mcp/results.hpp"
#include "engine/mcp/web_fetch.hpp"
#include "engine/mcp/workspace/workspace.hpp"
#include "engine/mcp/workspace_reads.hpp"
#include "rt/asio.hpp"

namespace tarvo_engine::mcp {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 14> kReadToolNames = {
    "get_workspace",  "find_items",           "get_item",  "query_warehouse", "query_data", "validate_connector",
    "test_connector", "read_chat_attachment", "fetch_url", "list_reports",    "get_report", "list_memories",
    "list_apps",      "list_app_operations"};

}  // namespace

namespace tools {

namespace {

struct WarehouseQuery {
  std::string query;
  std::uint64_t max_rows = 100;
};

std::expected<WarehouseQuery, std::string> warehouse_query(const Json& object) {
  Args args(object);
  if (auto known = args.only({"query", "maxRows"}); !known) return std::unexpected(known.error());
  auto query = args.required_str("query");
  if (!query) return std::unexpected(query.error());
  auto max_rows = args.number("maxRows", 100, 1, 1000);
  if (!max_rows) return std::unexpected(max_rows.error());
  return WarehouseQuery{std::move(*query), *max_rows};
}

}  // namespace

boost::asio::awaitable<ToolOutcome> query_warehouse(EngineClient client, JsonValue arguments) {
  auto asked = warehouse_query(arguments.get());
  if (!asked) co_return std::unexpected(asked.error());
  auto sent = query_data::run_local_sql(client, std::move(asked->query), asked->max_rows);
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(query_error(answer.error()));
  co_return JsonValue(warehouse_answer(std::move(*answer), asked->max_rows));
}

boost::asio::awaitable<std::expected<std::string, std::string>> query_warehouse_text(EngineClient client,
                                                                                     JsonValue arguments) {
  auto asked = warehouse_query(arguments.get());
  if (!asked) co_return std::unexpected(asked.error());
  auto body = query_data::local_query_body(std::move(asked->query), asked->max_rows);
  auto sent = client.post_text("/v1/query", JsonValue(std::move(body)));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(query_error(answer.error()));
  if (auto text = warehouse_text(answer->body, asked->max_rows)) co_return std::move(*text);
  // An answer the piecewise reader leaves alone is read whole, as
  // query_warehouse reads it.
  auto value = answer_value(answer->body);
  if (!value) co_return std::unexpected(query_error(EngineError{std::move(value.error()), answer->status, false}));
  auto result = query_data::local_query_result(std::move(value->get()), asked->max_rows);
  co_return decode::json_text(warehouse_answer(std::move(result), asked->max_rows), 2);
}

}  // namespace tools

boost::asio::awaitable<ToolOutcome> dispatch_read_tool(ServerRecord record, std::string name, JsonValue arguments) {
  if (name == "get_workspace") {
    // The tool takes no arguments; whatever a call carries is ignored.
    auto work = workspace::workspace(record.client);
    auto document = co_await std::move(work);
    if (!document) co_return std::unexpected(std::move(document.error().message));
    co_return std::move(*document);
  }
  if (name == "get_item") {
    auto work = tools::get_item(record.client, std::move(arguments));
    co_return co_await std::move(work);
  }
  if (name == "query_warehouse") {
    auto work = tools::query_warehouse(record.client, std::move(arguments));
    co_return co_await std::move(work);
  }
  if (name == "query_data") {
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    auto work = query_data::query_data_tool(record.client, std::move(arguments), today);
    co_return co_await std::move(work);
  }
  using Tool = boost::asio::awaitable<ToolOutcome> (*)(EngineClient, JsonValue);
  static constexpr std::pair<std::string_view, Tool> kTools[] = {
      {"find_items", &tools::find},
      {"read_chat_attachment", &tools::read_chat_attachment},
      {"validate_connector", &tools::validate_connector},
      {"test_connector", &tools::test_connector},
      {"list_reports", &tools::list_reports},
      {"get_report", &tools::get_report},
      {"list_memories", &tools::list_memories},
      {"list_apps", &tools::list_apps},
      {"list_app_operations", &tools::list_app_operations},
  };
  for (auto [known, tool] : kTools) {
    if (known == name) {
      auto work = tool(record.client, std::move(arguments));
      co_return co_await std::move(work);
    }
  }
  if (name == "fetch_url" && record.runtime) {
    auto work = tools::fetch_url(*record.runtime, std::move(arguments));
    co_return co_await std::move(work);
  }
  for (auto known : kReadToolNames) {
    if (known == name) {
      co_return std::unexpected(fmt::format("{} is not available yet in this qel engine. Nothing was changed.", name));
    }
  }
  co_return std::unexpected(fmt::format("qel has no tool {} on this Mac.", name));
}

}  // namespace tarvo_engine::mcp
