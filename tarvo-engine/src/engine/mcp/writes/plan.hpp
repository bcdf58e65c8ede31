// engine/mcp/writes/plan.hpp: the planned change of one write tool that waits
// for the user's approval, and its carrying out once approved.
//
//   auto plan = co_await writes::plan_write(client, "pause_source", arguments);
//   plan->title;                                     // "Pause source Shop", shown on the card
//   auto answer = co_await writes::perform(client, std::move(plan->operation));
//
// Planning reads the engine (GET only) and changes nothing; its refusals are
// sentences for the AI tool. A plan is built anew on the first call and on
// the approved repeat, so the repeat acts on the workspace as it then is.
// perform sends the operation's one request, never twice, and shapes the
// answer; a failed request gives the client's EngineError and no answer.
// The arguments a planner is given must outlive the awaited call.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "engine/mcp/client.hpp"

namespace tarvo_engine::mcp::writes {

// The eleven kinds of planned change, in their fixed order.
enum class WriteKind : std::uint8_t {
  PipelinePost,         // POST path with body; answer, plus "job" when the reply names one
  PipelinePatch,        // PATCH path with body; answer
  MapModelAsCustomers,  // PUT /v1/models/{id}/user-mapping with body; the mapping object
  CreateModel,          // POST /v1/models with body; shape of the reply
  UpdateModel,          // PATCH /v1/models/{id} with body; shape of the reply
  DeleteModel,          // DELETE /v1/models/{id}; the deletion object
  DeleteReport,         // DELETE /v1/reports/saved/{id}; the deletion object
  TrashTask,            // PATCH /v1/tasks/{id} with {"trashed": true}; the trash object
  SocialPostAction,     // POST path with body; shape of the reply
  DeleteSocialPost,     // DELETE /v1/social/posts/{id}?expectedRevision={revision}
  EnginePost,           // POST path with body; the reply unchanged
};

// How the answer of a kind that answers with the reshaped reply is made
// (a post's answer, a model's); none gives the reply unchanged.
using AnswerShape = JsonValue (*)(const JsonValue& reply);

// Each kind uses only the fields its line above names; ids are kept
// unencoded and placed as one path segment when the request is made.
struct WriteOperation {
  WriteKind kind = WriteKind::EnginePost;
  std::string path;  // begins "/v1/", ids already encoded by the planner
  JsonValue body;
  JsonValue answer;  // the prepared answer (pipeline kinds)
  std::string id;
  std::string label;  // the item's display name, for the answer's message
  std::int64_t revision = 0;
  AnswerShape shape = nullptr;
};

struct WritePlan {
  std::string title;  // the approval card's text; post plans add lines
  WriteOperation operation;
  // What else the change rests on besides its request (a draft's sha256,
  // an action or operation entry, an app's agent access): an object, or
  // null when the request says it all. It goes into the plan's digest.
  JsonValue pins;
};

// The one request an operation makes.
struct PlannedRequest {
  std::string method;
  std::string path;
  JsonValue body;  // null for a request without a body
};
PlannedRequest request_of(const WriteOperation& operation);

boost::asio::awaitable<std::expected<JsonValue, EngineError>> perform(EngineClient client, WriteOperation operation);
// The sentence of a change sent as `method` to `path` that failed: `told`,
// unless its answer did not come in time or broke off once it was all
// sent. The engine may then have made the change, so the AI tool is told to
// look before it asks again, not that it failed.
std::string change_error(const EngineError& error, std::string_view method, std::string_view path, std::string told);

// {"action", "kind", "id", "state", "message"}, all texts, in that order.
nlohmann::ordered_json pipeline_answer(std::string_view action, std::string_view kind, std::string_view id,
                                       std::string_view state, std::string message);

using Planned = std::expected<WritePlan, std::string>;

// The plan of one call of the tools that wait for approval, by exact name;
// "qel has no tool {} on this Mac." for a name outside them.
boost::asio::awaitable<Planned> plan_write(EngineClient client, std::string_view tool,
                                           const nlohmann::ordered_json& arguments);

// Stops a job that is queued, running or pending.
boost::asio::awaitable<Planned> cancel_run(EngineClient client, const nlohmann::ordered_json& arguments);

}  // namespace tarvo_engine::mcp::writes
