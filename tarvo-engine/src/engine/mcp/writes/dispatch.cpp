#include "engine/mcp/writes/dispatch.hpp"

#include <array>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/writes/at_once.hpp"
#include "engine/mcp/writes/destination_actions.hpp"
#include "engine/mcp/writes/digest.hpp"
#include "engine/mcp/writes/encode.hpp"
#include "engine/mcp/writes/plan.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::writes {

namespace {

using Json = nlohmann::ordered_json;

struct Route {
  std::string_view tool;
  Road road;
};

constexpr std::array<Route, 36> kRoutes = {{
    {"sync_source", Road::Approval},
    {"pause_source", Road::Approval},
    {"resume_source", Road::Approval},
    {"sync_integration", Road::Approval},
    {"pause_integration", Road::Approval},
    {"resume_integration", Road::Approval},
    {"cancel_run", Road::Approval},
    {"save_model", Road::Approval},
    {"update_model", Road::Approval},
    {"delete_model", Road::Approval},
    {"map_model_semantics", Road::Approval},
    {"save_task", Road::AtOnce},
    {"update_task", Road::AtOnce},
    {"delete_task", Road::Approval},
    {"save_post", Road::AtOnce},
    {"update_post", Road::AtOnce},
    {"schedule_post", Road::Approval},
    {"publish_post", Road::Approval},
    {"delete_post", Road::Approval},
    {"save_connector", Road::AtOnce},
    {"run_connector_draft", Road::Approval},
    {"infer_connector_schema", Road::Approval},
    {"publish_connector", Road::Approval},
    {"save_custom_destination", Road::AtOnce},
    {"run_destination_action", Road::DirectThenApproval},
    {"save_report", Road::AtOnce},
    {"update_report", Road::AtOnce},
    {"duplicate_report", Road::AtOnce},
    {"delete_report", Road::Approval},
    {"present_dashboard", Road::AtOnce},
    {"edit_dashboard_presentation", Road::AtOnce},
    {"save_memory", Road::AtOnce},
    {"delete_memory", Road::AtOnce},
    {"execute_app_operation", Road::DirectThenApproval},
    {"save_source", Road::Approval},
    {"save_destination", Road::Approval},
}};

// Families the engine cannot act on yet: an approval of these would only
// lead to a failure. Every family acts now; the table stays for the next.
constexpr std::array<UnservedFamily, 0> kUnservedFamilies = {};

// The tools that act here; with the families above they are all 36.
constexpr std::array<std::string_view, 36> kServed = {
    "sync_source",
    "pause_source",
    "resume_source",
    "sync_integration",
    "pause_integration",
    "resume_integration",
    "cancel_run",
    "save_model",
    "update_model",
    "delete_model",
    "save_task",
    "update_task",
    "delete_task",
    "save_connector",
    "run_connector_draft",
    "infer_connector_schema",
    "publish_connector",
    "save_report",
    "update_report",
    "duplicate_report",
    "delete_report",
    "save_memory",
    "delete_memory",
    "execute_app_operation",
    "save_source",
    "save_post",
    "update_post",
    "schedule_post",
    "publish_post",
    "delete_post",
    "present_dashboard",
    "edit_dashboard_presentation",
    "map_model_semantics",
    "save_custom_destination",
    "run_destination_action",
    "save_destination",
};

constexpr std::string_view kBadDecision = "decision_id must be the id a previous call returned.";

// The text of an engine answer's `id`, when it is one.
std::optional<std::string> id_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("id");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json needs_approval(const std::string& id, const std::string& title, bool in_chat) {
  std::string url = fmt::format("qel://approvals/{}", id);
  std::string message =
      in_chat ? fmt::format(
                    "\"{}\" needs the user's approval: it shows as a card with Approve and Reject in this "
                    "chat. Tell the user and stop; qel tells you when they decide.",
                    title)
              : fmt::format(
                    "\"{}\" needs approval in the qel app on this Mac. Ask the user to approve it there (a "
                    "notification and a sheet show it; {} opens it), then call this exact tool and arguments "
                    "again with decision_id.",
                    title, url);
  return Json{{"decision_id", id},
              {"decisionId", id},
              {"status", "pending"},
              {"approve_url", std::move(url)},
              {"message", std::move(message)}};
}

// Uses the approved decision, then performs the action it approved.
boost::asio::awaitable<WriteOutcome> use_and_perform(EngineClient client, std::string decision, Json body,
                                                     WriteOperation operation) {
  auto used = co_await client.post(fmt::format("/v1/decisions/{}/use", segment(decision)), JsonValue(std::move(body)));
  if (!used) co_return std::unexpected(std::move(used.error().message));
  auto done = co_await perform(std::move(client), std::move(operation));
  if (!done) co_return std::unexpected(std::move(done.error().message));
  co_return std::move(*done);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> take_decision_id(Json& arguments) {
  if (!arguments.is_object()) return std::optional<std::string>();
  auto it = arguments.find("decision_id");
  if (it == arguments.end()) return std::optional<std::string>();
  Json value = std::move(*it);
  // The last member takes the removed one's place; the others keep theirs.
  Json rest = Json::object();
  auto last = std::prev(arguments.end());
  for (auto m = arguments.begin(); m != arguments.end(); ++m) {
    if (m == last && m != it) continue;
    if (m == it) {
      if (last != it) rest[last.key()] = std::move(*last);
      continue;
    }
    rest[m.key()] = std::move(*m);
  }
  arguments = std::move(rest);
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string() || text::trim_unicode(value.get_ref<const std::string&>()).empty()) {
    return std::unexpected(std::string(kBadDecision));
  }
  return std::optional<std::string>(value.get<std::string>());
}

std::optional<Road> road(std::string_view tool) {
  for (const auto& r : kRoutes) {
    if (r.tool == tool) return r.road;
  }
  return std::nullopt;
}

std::span<const UnservedFamily> unserved_families() { return kUnservedFamilies; }

std::optional<std::string> unserved(std::string_view tool) {
  for (auto s : kServed) {
    if (s == tool) return std::nullopt;
  }
  return fmt::format("{} is not available yet in this qel engine. Nothing was changed.", tool);
}

boost::asio::awaitable<WriteOutcome> dispatch(EngineClient client, std::string tool, JsonValue arguments,
                                              std::optional<std::string> chat) {
  Json& args = arguments.get();
  if (!args.is_object()) args = Json::object();
  auto decision = take_decision_id(args);
  if (!decision) co_return std::unexpected(std::move(decision.error()));
  auto how = road(tool);
  if (!how) co_return std::unexpected(fmt::format("qel has no tool {} on this Mac.", tool));
  if (*how == Road::AtOnce && *decision) {
    co_return std::unexpected(fmt::format("{} needs no approval: call it without decision_id.", tool));
  }
  if (auto not_yet = unserved(tool)) co_return std::unexpected(std::move(*not_yet));
  if (*how == Road::AtOnce) co_return co_await act_at_once(std::move(client), tool, args, chat);
  if (*how == Road::DirectThenApproval && !*decision) {
    std::expected<std::optional<JsonValue>, std::string> direct;
    if (tool == "execute_app_operation") {
      direct = co_await app_direct(client, args);
    } else {
      direct = co_await destination_direct(client, args);
    }
    if (!direct) co_return std::unexpected(std::move(direct.error()));
    if (*direct) co_return std::move(**direct);
  }

  auto plan = co_await plan_write(client, tool, args);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  Json recorded = recorded_arguments(tool, args);
  std::string digest = plan_digest(tool, *plan);

  if (!*decision) {
    Json body = {{"tool", tool},
                 {"arguments", std::move(recorded)},
                 {"title", plan->title},
                 {"chat", chat ? Json(*chat) : Json()},
                 {"planDigest", std::move(digest)}};
    auto made = co_await client.post("/v1/decisions", JsonValue(std::move(body)));
    if (!made) co_return std::unexpected(std::move(made.error().message));
    auto id = id_of(made->get());
    if (!id) co_return std::unexpected(std::string("The qel engine recorded no decision id; nothing was changed."));
    co_return JsonValue(needs_approval(*id, plan->title, chat.has_value()));
  }

  Json body = {{"tool", tool}, {"arguments", std::move(recorded)}, {"planDigest", std::move(digest)}};
  // Once the decision is asked to be used, the approved action runs whatever
  // becomes of the call: a client that cancels it (a stop, a time-out) while
  // the engine marks the decision used would otherwise leave the approval
  // spent and nothing done. The step runs as a task of its own that the
  // call's cancellation does not reach; the call waits for it.
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      ex, use_and_perform(std::move(client), std::move(**decision), std::move(body), std::move(plan->operation)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace tarvo_engine::mcp::writes
