#include "engine/api/handler.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "decode/json_reader.hpp"
#include "engine/api/request_log.hpp"
#include "engine/control/control_db.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/memory/memory.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api {

namespace {}  // namespace

const std::string& Call::param(std::string_view name) const {
  static const std::string none;
  for (const auto& p : params) {
    if (p.name == name) return p.value;
  }
  return none;
}

std::string_view Call::query() const {
  std::string_view target = request.target;
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

void Call::answer(Outcome outcome) { reply(outcome ? std::move(*outcome) : outcome.error().into_response()); }

rt::http::Response json_answer(unsigned status, std::string body) {
  return rt::http::Response::json(status, std::move(body));
}

rt::http::Response plain_refusal(unsigned status, std::string text) {
  return rt::http::Response::text(status, std::move(text));
}

namespace {

// Runs the work, an escaping exception answered as ApiError::internal with
// its text.
template <typename Answer>
Answer run_work(Call& call, const std::function<Answer(Call&)>& work) {
  try {
    return work(call);
  } catch (const std::exception& e) {
    return Outcome(std::unexpected(ApiError::internal(errs::Error(e.what()))));
  } catch (...) {
    return Outcome(std::unexpected(ApiError::internal(errs::Error("the work failed with an unknown exception"))));
  }
}

}  // namespace

void blocking(Call call, std::function<Outcome(Call&)> work) {
  auto& runtime = call.state->runtime();
  runtime.spawn_blocking([call = std::move(call), work = std::move(work)]() mutable {
    Outcome outcome = std::unexpected(ApiError(500, "the work did not run"));
    {
      // The request's span also covers what the work logs on this thread.
      auto span = request_span(call.method(), call.route);
      outcome = run_work(call, work);
    }
    call.answer(std::move(outcome));
  });
}

void blocking_short(Call call, std::function<Outcome(Call&)> work) {
  blocking_short_then(std::move(call), [work = std::move(work)](Call& c) -> ShortStep { return work(c); });
}

void blocking_short_then(Call call, std::function<ShortStep(Call&)> step) {
  // The router's scope is this request's own: its span is the one the pool
  // would open, and the answer waits there until the span has closed.
  RequestScope* scope = RequestScope::current();
  if (scope != nullptr) {
    std::optional<ShortStep> done;
    {
      control::ControlDb::Claim claim(call.state->control());
      if (claim) done = run_work(call, step);
    }
    if (done) {
      if (auto* rest = std::get_if<Rest>(&*done)) return blocking(std::move(call), std::move(*rest));
      auto& outcome = std::get<Outcome>(*done);
      scope->hold(std::move(call.reply), outcome ? std::move(*outcome) : outcome.error().into_response());
      return;
    }
  }
  blocking(std::move(call), [step = std::move(step)](Call& c) -> Outcome {
    ShortStep done = step(c);
    if (auto* rest = std::get_if<Rest>(&done)) return (*rest)(c);
    return std::move(std::get<Outcome>(done));
  });
}

bool json_content_type(const rt::http::Request& request) {
  auto value = request.header("Content-Type");
  if (!value) return false;
  auto mime = text::trim_ascii(value->substr(0, value->find(';')));
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = text::trim_ascii(mime.substr(0, slash));
  auto subtype = text::trim_ascii(mime.substr(slash + 1));
  if (!text::iequals(type, "application")) return false;
  if (text::iequals(subtype, "json")) return true;
  return subtype.size() > 5 && text::iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::expected<void, rt::http::Response> with_body_memory(EngineState& state, std::size_t body_bytes,
                                                         const std::function<void()>& read) {
  tarvo_ingest::memory::Reservation held(state.body_memory());
  if (!held.try_grow(decode::kTreeBytesPerTextByte * body_bytes)) {
    return std::unexpected(
        ApiError(503, "The engine has no memory free for this request now. Try again in a moment.").into_response());
  }
  read();
  return {};
}

rt::http::Response refuse_content_type() {
  return plain_refusal(415, "Expected request with `Content-Type: application/json`");
}

rt::http::Response refuse_json_syntax(std::string_view detail) {
  return plain_refusal(400, "Failed to parse the request body as JSON: " + std::string(detail));
}

rt::http::Response refuse_json_shape(std::string_view detail) {
  return plain_refusal(422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

rt::http::Response refuse_query(std::string_view message) {
  return plain_refusal(400, "Failed to deserialize query string: " + std::string(message));
}

void not_available(Call call) {
  call.answer(std::unexpected(ApiError(501, "This part of the engine is not available yet.")));
}

}  // namespace tarvo_engine::api
