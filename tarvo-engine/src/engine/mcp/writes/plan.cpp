#include "engine/mcp/writes/plan.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/writes/checks.hpp"
#include "engine/mcp/writes/destination_actions.hpp"
#include "engine/mcp/writes/dispatch.hpp"
#include "engine/mcp/writes/encode.hpp"
#include "engine/mcp/writes/planners.hpp"
#include "engine/mcp/writes/post_tools.hpp"
#include "engine/mcp/writes/schedule.hpp"

namespace tarvo_engine::mcp::writes {

namespace {

using Json = nlohmann::ordered_json;

const Json& member(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

Json deletion(std::string_view kind, const std::string& id, std::string message) {
  Json answer = {{"kind", kind}, {"id", id}, {"deleted", true}};
  if (!message.empty()) answer["message"] = std::move(message);
  return answer;
}

// The answer of a kind once its request succeeded with `reply`.
Json answer_of(WriteOperation& op, Json reply) {
  switch (op.kind) {
    case WriteKind::PipelinePost: {
      Json answer = std::move(op.answer.get());
      const Json& job = member(reply, "jobId");
      if (job.is_string()) answer["job"] = Json{{"id", job}, {"status", "queued"}};
      return answer;
    }
    case WriteKind::PipelinePatch:
      return std::move(op.answer.get());
    case WriteKind::MapModelAsCustomers:
      return Json{{"kind", "model"},
                  {"id", op.id},
                  {"dataType", "user"},
                  {"mapping", member(reply, "mapping")},
                  {"identity", member(reply, "identity")},
                  {"message", fmt::format("Mapped model {}'s rows as customers.", op.label)}};
    case WriteKind::DeleteModel:
      return deletion("model", op.id, fmt::format("Deleted model {}.", op.label));
    case WriteKind::DeleteReport:
      return deletion("report", op.id, fmt::format("Deleted report {}.", op.label));
    case WriteKind::TrashTask:
      return Json{{"kind", "task"},
                  {"id", op.id},
                  {"trashed", true},
                  {"message", fmt::format("Moved task {} to the Trash. The user can restore it in qel.", op.label)}};
    case WriteKind::DeleteSocialPost:
      return deletion("post", op.id, "");
    case WriteKind::CreateModel:
    case WriteKind::UpdateModel:
    case WriteKind::SocialPostAction:
      if (op.shape != nullptr) return std::move(op.shape(JsonValue(std::move(reply))).get());
      return reply;
    case WriteKind::EnginePost:
      break;
  }
  return reply;
}

}  // namespace

PlannedRequest request_of(const WriteOperation& op) {
  switch (op.kind) {
    case WriteKind::PipelinePost:
    case WriteKind::SocialPostAction:
    case WriteKind::EnginePost:
      return {"POST", op.path, op.body};
    case WriteKind::PipelinePatch:
      return {"PATCH", op.path, op.body};
    case WriteKind::MapModelAsCustomers:
      return {"PUT", fmt::format("/v1/models/{}/user-mapping", segment(op.id)), op.body};
    case WriteKind::CreateModel:
      return {"POST", "/v1/models", op.body};
    case WriteKind::UpdateModel:
      return {"PATCH", fmt::format("/v1/models/{}", segment(op.id)), op.body};
    case WriteKind::DeleteModel:
      return {"DELETE", fmt::format("/v1/models/{}", segment(op.id)), JsonValue()};
    case WriteKind::DeleteReport:
      return {"DELETE", fmt::format("/v1/reports/saved/{}", segment(op.id)), JsonValue()};
    case WriteKind::TrashTask:
      return {"PATCH", fmt::format("/v1/tasks/{}", segment(op.id)), JsonValue(Json{{"trashed", true}})};
    case WriteKind::DeleteSocialPost:
      break;
  }
  return {"DELETE", fmt::format("/v1/social/posts/{}?expectedRevision={}", segment(op.id), op.revision), JsonValue()};
}

boost::asio::awaitable<std::expected<JsonValue, EngineError>> perform(EngineClient client, WriteOperation operation) {
  PlannedRequest r = request_of(operation);
  const std::string path = r.path;
  std::expected<JsonValue, EngineError> reply;
  if (r.method == "POST") {
    reply = co_await client.post(std::move(r.path), std::move(r.body));
  } else if (r.method == "PATCH") {
    reply = co_await client.patch(std::move(r.path), std::move(r.body));
  } else if (r.method == "PUT") {
    reply = co_await client.put(std::move(r.path), std::move(r.body));
  } else {
    reply = co_await client.del(std::move(r.path));
  }
  if (!reply) {
    EngineError& failed = reply.error();
    failed.message = change_error(failed, r.method, path, std::move(failed.message));
    co_return std::unexpected(std::move(failed));
  }
  co_return JsonValue(answer_of(operation, std::move(reply->get())));
}

std::string change_error(const EngineError& error, std::string_view method, std::string_view path, std::string told) {
  if (error.unsent) return told;
  std::string_view r = route(path);
  if (error.broke_off) {
    return fmt::format(
        "The qel engine's answer to {} {} broke off before qel said whether it made the change. Check with get_item "
        "or find_items whether it did before you call again, so that it is not made twice.",
        method, r);
  }
  if (!error.timed_out) return told;
  return fmt::format(
      "{} {} took longer than {} s, so qel-desktop stopped waiting before qel said whether it made the change. Check "
      "with get_item or find_items whether it did before you call again, so that it is not made twice.",
      method, r, timeout_for(r));
}

Json pipeline_answer(std::string_view action, std::string_view kind, std::string_view id, std::string_view state,
                     std::string message) {
  return Json{{"action", action}, {"kind", kind}, {"id", id}, {"state", state}, {"message", std::move(message)}};
}

boost::asio::awaitable<Planned> plan_write(EngineClient client, std::string_view tool, const Json& arguments) {
  struct Schedule {
    std::string_view tool, action, kind;
  };
  static constexpr Schedule kSchedule[] = {
      {"sync_source", "sync", "source"},
      {"pause_source", "pause", "source"},
      {"resume_source", "resume", "source"},
      {"sync_integration", "sync", "destination"},
      {"pause_integration", "pause", "destination"},
      {"resume_integration", "resume", "destination"},
  };
  for (const auto& s : kSchedule) {
    if (s.tool == tool) co_return co_await integration_action(std::move(client), arguments, s.action, s.kind);
  }
  if (tool == "cancel_run") co_return co_await cancel_run(std::move(client), arguments);
  if (tool == "delete_task") co_return co_await plan_delete_task(std::move(client), arguments);
  if (tool == "delete_report") co_return co_await plan_delete_report(std::move(client), arguments);
  if (tool == "save_model") co_return plan_save_model(arguments);
  if (tool == "update_model" || tool == "delete_model") {
    co_return co_await plan_model_change(std::move(client), tool, arguments);
  }
  if (tool == "map_model_semantics") co_return co_await plan_customer_mapping(std::move(client), arguments);
  if (tool == "run_destination_action") co_return co_await plan_destination_action(std::move(client), arguments);
  if (tool == "execute_app_operation") co_return co_await plan_app_execute(std::move(client), arguments);
  if (tool == "save_source") co_return co_await app_operation(std::move(client), arguments, "source");
  if (tool == "save_destination") co_return co_await app_operation(std::move(client), arguments, "destination");
  if (tool == "schedule_post" || tool == "publish_post" || tool == "delete_post") {
    // Given, not left to the default argument: GCC 12 destroys that
    // aggregate temporary among the awaited call's arguments twice.
    PostClocks clocks;
    co_return co_await plan_post(std::move(client), tool, arguments, std::move(clocks));
  }
  if (tool == "run_connector_draft" || tool == "infer_connector_schema" || tool == "publish_connector") {
    co_return co_await plan_connector(std::move(client), tool, arguments);
  }
  if (auto how = road(tool); how && *how != Road::AtOnce) {
    co_return std::unexpected(fmt::format("{} is not available yet in this qel engine. Nothing was changed.", tool));
  }
  co_return std::unexpected(fmt::format("qel has no tool {} on this Mac.", tool));
}

boost::asio::awaitable<Planned> cancel_run(EngineClient client, const Json& arguments) {
  if (auto ok = only(arguments, {"jobId"}); !ok) co_return std::unexpected(std::move(ok.error()));
  auto id = required(arguments, "jobId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string job_id(*id);
  auto job = co_await client.get(fmt::format("/v1/jobs/{}", segment(job_id)));
  if (!job) co_return std::unexpected(job.error().about("job", job_id));
  const Json& status = member(job->get(), "status");
  std::string word = status.is_string() ? status.get<std::string>() : "finished";
  if (word != "queued" && word != "running" && word != "pending") {
    co_return std::unexpected(
        fmt::format("Job {} is {}; only a queued or running job can be cancelled.", job_id, word));
  }
  WritePlan plan;
  plan.title = fmt::format("Cancel job {}", job_id);
  plan.operation.kind = WriteKind::PipelinePost;
  plan.operation.path = fmt::format("/v1/jobs/{}/cancel", segment(job_id));
  plan.operation.body = Json::object();
  plan.operation.answer = pipeline_answer("cancel", "job", job_id, "cancelling", "Asked the job to stop.");
  co_return plan;
}

}  // namespace tarvo_engine::mcp::writes
