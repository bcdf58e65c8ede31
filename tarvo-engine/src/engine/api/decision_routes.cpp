#include "engine/api/decision_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/person_at_app.hpp"
#include "engine/api/requests.hpp"
#include "engine/chat/chat.hpp"
#include "engine/control/decisions.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/usage/queue.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::decision_routes {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "tarvo_engine::api::decision_routes";

struct DecisionsQuery {
  std::optional<std::string> status;
};

struct NewDecision {
  std::string tool;
  Json arguments;
  std::string title;
  std::optional<std::string> chat;
  std::optional<std::string> plan_digest;
};

struct DecisionUse {
  std::string tool;
  Json arguments;
  std::optional<std::string> plan_digest;
};

const decode::Struct<DecisionsQuery>& decode_shape(decode::Tag<DecisionsQuery>) {
  static const auto shape =
      decode::Struct<DecisionsQuery>("DecisionsQuery").optional("status", &DecisionsQuery::status);
  return shape;
}

// The digest of the planned change: null or left out is none, and a list
// of the values before it may leave it off.
template <class Body>
bool plan_digest(decode::Context& c, const decode::Node& n, Body& out) {
  if (decode::is_null(c, n)) return true;
  return decode::Codec<std::string>::decode(c, n, out.plan_digest.emplace());
}

bool chat_of(decode::Context& c, const decode::Node& n, NewDecision& out) {
  if (decode::is_null(c, n)) return true;
  return decode::Codec<std::string>::decode(c, n, out.chat.emplace());
}

const decode::Struct<NewDecision>& decode_shape(decode::Tag<NewDecision>) {
  static const auto shape = decode::Struct<NewDecision>("NewDecision")
                                .required("tool", &NewDecision::tool)
                                .required("arguments", &NewDecision::arguments)
                                .required("title", &NewDecision::title)
                                // No chat: left out of a list of the values as well.
                                .custom("chat", decode::Presence::Defaulted, chat_of)
                                .custom("planDigest", decode::Presence::Defaulted, plan_digest<NewDecision>);
  return shape;
}

const decode::Struct<DecisionUse>& decode_shape(decode::Tag<DecisionUse>) {
  static const auto shape = decode::Struct<DecisionUse>("DecisionUse")
                                .required("tool", &DecisionUse::tool)
                                .required("arguments", &DecisionUse::arguments)
                                .custom("planDigest", decode::Presence::Defaulted, plan_digest<DecisionUse>);
  return shape;
}

Outcome database_failure(const errs::Error& e) { return std::unexpected(ApiError::internal(e)); }

// The approve and deny routes: the person's answer, then its echoes in the
// log, the usage events and the decision's chat. The answer and the log
// line are the control database's alone; the usage queue and the chat are
// the rest, on the pool, and only when there is one to tell.
ShortStep decided(Call& c, bool approve) {
  auto& db = c.state->control();
  const std::string& id = c.param("id");
  auto now = control::decide_now(db, id, approve);
  if (!now) return database_failure(now.error());
  if (!*now) return Outcome(std::unexpected(ApiError(404, "No such decision.")));
  control::McpDecision d = std::move((*now)->decision);
  if (!(*now)->changed) {
    return Outcome(std::unexpected(ApiError(409, fmt::format("This action is already {}.", d.status))));
  }
  slog::info(kTarget, "AI tool action decided", {slog::str("decision", d.id), slog::str("status", d.status)});
  if (!c.state->usage().endpoint() && !d.chat_id) return json_value(200, control::to_json(d));
  return Rest([d = std::move(d), approve](Call& c) -> Outcome {
    usage::action_decided(c.state->usage(), c.state->control(), d.tool, approve, d.chat_id.has_value());
    if (d.chat_id) {
      if (auto told = chat::Chats::of(*c.state).after_decision(*c.state, d); !told) {
        return database_failure(told.error());
      }
    }
    return json_value(200, control::to_json(d));
  });
}

void decide_as_person(Call call, bool approve) {
  if (!from_person_at_app(*call.state, call.request)) {
    return call.answer(
        std::unexpected(ApiError(403, "Only the person at the qel app can approve or reject an AI tool's action.")));
  }
  blocking_short_then(std::move(call), [approve](Call& c) { return decided(c, approve); });
}

}  // namespace

void list(Call call) {
  auto query = read_query<DecisionsQuery>(call);
  if (!query) return;
  blocking_short(std::move(call), [status = std::move(query->status)](Call& c) -> Outcome {
    auto listed = control::decisions_json(c.state->control(), status);
    if (!listed) return database_failure(listed.error());
    return json_answer(200, fmt::format(R"({{"data":{}}})", *listed));
  });
}

void create(Call call) {
  auto body = read_body<NewDecision>(call);
  if (!body) return;
  auto title = std::string(text::trim_unicode(body->title));
  if (text::trim_unicode(body->tool).empty() || title.empty()) {
    return call.answer(std::unexpected(ApiError(400, "A decision needs a tool and a title.")));
  }
  if (body->chat && body->chat->empty()) body->chat.reset();
  blocking_short(std::move(call), [body = std::move(*body), title = std::move(title)](Call& c) -> Outcome {
    auto made =
        control::create_decision(c.state->control(), body.tool, body.arguments, title, body.chat, body.plan_digest);
    if (!made) return database_failure(made.error());
    slog::info(kTarget, "AI tool action waits for approval",
               {slog::str("decision", made->id), slog::str("tool", made->tool)});
    return json_value(201, control::to_json(*made));
  });
}

void approve(Call call) { decide_as_person(std::move(call), true); }

void deny(Call call) { decide_as_person(std::move(call), false); }

void use(Call call) {
  auto body = read_body<DecisionUse>(call);
  if (!body) return;
  blocking_short(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    const std::string& id = c.param("id");
    auto used = control::use_decision(c.state->control(), id, body.tool, body.arguments, body.plan_digest);
    if (!used) return database_failure(used.error());
    if (!*used) return std::unexpected(ApiError(409, control::message(used->error(), id)));
    return json_value(200, control::to_json(**used));
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/decisions", list},
      {"POST", "/v1/decisions", create},
      {"POST", "/v1/decisions/{id}/approve", approve},
      {"POST", "/v1/decisions/{id}/deny", deny},
      {"POST", "/v1/decisions/{id}/use", use},
  };
}

}  // namespace tarvo_engine::api::decision_routes
