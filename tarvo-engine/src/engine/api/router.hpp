// engine/api/router.hpp: the engine API's router over the fixed route table.
//
//   auto handler = api::router(state);           // served on engine.sock
//   options.body_limit = api::body_limit;         // the bindings' body limits
//   options.over_limit = api::body_over_limit;    // and the answer past them
//
// One request passes, outermost first: request logging (request_log.hpp);
// the read retry (read_retry.hpp: a read that ran out of memory runs once
// more, and a read's body is at most 1 MiB); path matching (segment by segment on the raw, still percent-encoded path;
// a literal segment beats a parameter at the same place; no trailing-slash
// or case folding); method selection (HEAD is served by GET without a body;
// another unbound method answers 405 with Allow); the path parameters,
// percent-decoded (not UTF-8: a plain-text 400); the handler. A path that
// matches nothing answers 404 {"error":"unknown endpoint"}. A binding with
// an immediate answer is answered by the router itself within its call, the
// log and the read retry applied as they would be to the handler's answer.
//
// Threads: the router is built once and never changes; it takes no lock.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/handler.hpp"
#include "engine/api/request_log.hpp"
#include "rt/http_server.hpp"

namespace tarvo_engine::api {

class EngineState;

// An answer made at once from memory on the request's own thread, which
// leaves the request as it was: the router gives it to the connection
// straight away, without a handler's Call or a reply of its own in between.
// For a route without parameters.
using Immediate = Outcome (*)(EngineState& state, const rt::http::Request& request);

// One method binding of a path, given by the family that serves it: its
// handler, or an immediate answer instead.
struct Binding {
  std::string_view method;
  std::string_view path;
  Handler handler;
  Immediate immediate = nullptr;
};

rt::http::Handler router(std::shared_ptr<EngineState> state);
// The same with the monotonic clock of the request log given (tests).
rt::http::Handler router(std::shared_ptr<EngineState> state, MonotonicClock clock);

// The largest body the request may carry: its binding's limit, or the
// 2 MiB default when no binding matches.
std::size_t body_limit(std::string_view method, std::string_view target);

// The answer to a body over that limit, which the server gives before the
// router runs: for a read, the read retry's 413 "the request is too large"
// (any body it could not have kept is refused so); for any other request the
// plain-text 413 of a body that cannot be buffered.
rt::http::Response body_over_limit(std::string_view method, std::string_view target);

// The route a request target reaches, with its parameters percent-decoded;
// none when no pattern matches. A parameter that is not UTF-8 once decoded
// gives `invalid_param` (its name) and no value.
struct RouteMatch {
  std::string_view pattern;
  std::vector<PathParam> params;
  std::optional<std::string_view> invalid_param;
};
std::optional<RouteMatch> match_route(std::string_view target);

// How many paths and bindings the router holds (the table's, checked at
// build time against the bindings the families supply).
struct RouterCounts {
  std::size_t paths = 0, bindings = 0, built = 0;  // built: bindings served by a family's own handler
};
RouterCounts router_counts();

}  // namespace tarvo_engine::api
