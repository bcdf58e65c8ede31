// engine/api/handler.hpp: the one pattern every API handler follows.
//
//   void get_thing(Call call) {
//     blocking(std::move(call), [](Call& c) -> Outcome {
//       auto thing = read_thing(c.state->control(), c.param("id"));   // SQLite: on the pool
//       if (!thing) return std::unexpected(ApiError::internal(thing.error()));
//       return json_answer(200, thing_json(*thing));
//     });
//   }
//
// A handler gets the shared engine state, the percent-decoded path
// parameters and the request; it answers by `call.answer(...)` exactly once,
// then or later. Work that may block (control database, warehouse, files,
// the secret store) goes through `blocking`, never on the async worker.
//
// Requests that cannot be read are refused before the handler's own code,
// with a plain-text body: see read_json_body and the refusal functions.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/api/api_error.hpp"
#include "rt/http_server.hpp"

namespace tarvo_engine::api {

class EngineState;

using Outcome = std::expected<rt::http::Response, ApiError>;

struct PathParam {
  std::string_view name;
  std::string value;  // percent-decoded
};

// One request on its way to its handler.
struct Call {
  std::shared_ptr<EngineState> state;
  rt::http::Request request;
  std::string_view route;  // the matched pattern, such as /v1/sources/{id}
  std::vector<PathParam> params;
  rt::http::Reply reply;

  // The request's method as on the wire.
  std::string_view method() const { return request.method; }
  // The parameter's value; empty when the pattern has none of that name.
  const std::string& param(std::string_view name) const;
  // The raw query string, without "?"; empty when there is none.
  std::string_view query() const;
  // Replies with the answer or the error's JSON answer.
  void answer(Outcome outcome);
};

using Handler = std::function<void(Call)>;

// A JSON answer: Content-Type application/json, the body as given.
rt::http::Response json_answer(unsigned status, std::string body);
// A refusal of a request that could not be read: text/plain; charset=utf-8.
rt::http::Response plain_refusal(unsigned status, std::string text);

// Runs work on the blocking pool and answers its outcome. An exception that
// escapes work answers ApiError::internal with its text; work dropped at
// shutdown is never answered here (the server then answers 500).
void blocking(Call call, std::function<Outcome(Call&)> work);

// As `blocking`, for short work on the control database alone: a few
// statements over a bounded number of rows, no other lock, no warehouse, no
// file, nothing waited for on another thread. When the router's call is
// under way on this thread and the control database is free now, the work
// runs at once, holding the database for all its steps, and spares the
// request its two hand-offs between threads; otherwise it goes to the
// blocking pool as `blocking` sends it. The answer, and what the work logs,
// are the same either way.
void blocking_short(Call call, std::function<Outcome(Call&)> work);

// What the short step of `blocking_short_then` gives: the answer, or the
// rest of the work, which goes to the blocking pool.
using Rest = std::function<Outcome(Call&)>;
using ShortStep = std::variant<Outcome, Rest>;

// As `blocking_short`, for a short step on the control database that may
// leave longer work behind it (another database, a chat's turn): the step
// runs as `blocking_short` runs its work, and the rest it gives runs on the
// blocking pool after it, straight on when the step ran there. The answer,
// and what the work logs, are the same either way.
void blocking_short_then(Call call, std::function<ShortStep(Call&)> step);

// Whether the request says its body is JSON: application/json, or an
// application type with the suffix +json, parameters allowed.
bool json_content_type(const rt::http::Request& request);

// Runs `read`, the reading of a JSON body of `body_bytes` bytes, with the
// most its tree may take charged to the engine's body account
// (EngineState::body_memory) until it returns. When the account cannot hold
// that now, nothing is read and the answer is the 503 refusal.
std::expected<void, rt::http::Response> with_body_memory(EngineState& state, std::size_t body_bytes,
                                                         const std::function<void()>& read);

// The 415 refusal of a body without a JSON content type.
rt::http::Response refuse_content_type();
// The 400 refusal of a body that is not JSON at all; `detail` is the
// reader's message with its position.
rt::http::Response refuse_json_syntax(std::string_view detail);
// The 422 refusal of JSON that does not fit the body type.
rt::http::Response refuse_json_shape(std::string_view detail);
// The 400 refusal of a query string that does not fit the route's query type.
rt::http::Response refuse_query(std::string_view message);

// The answer of every binding whose family is not in this engine yet.
void not_available(Call call);

}  // namespace tarvo_engine::api
