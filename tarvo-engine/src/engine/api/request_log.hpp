// engine/api/request_log.hpp: the engine API's sparse request log.
//
// No line is written per request. Every request is handled inside a span
// "request" with its method and route; a request answered with a server
// error (500 to 599) writes one error event, and any other request that took
// five whole seconds or more writes one warn event, except client errors
// (400 to 499), which are never logged here. Target "tarvo_engine::api".
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "rt/http_server.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::api {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The "request" span with the method and route, in the one form both the
// router and the blocking pool open it.
slog::Span request_span(std::string_view method, std::string_view route);

// Writes the event of one answered request, if any is due.
void log_outcome(std::string_view method, std::string_view route, unsigned status, std::chrono::nanoseconds elapsed);

// Wraps the request's reply so that the answer is logged by its status and
// time when it is given; the answer itself passes unchanged.
rt::http::Reply log_requests(std::string method, std::string route, rt::http::Reply reply, MonotonicClock clock);

}  // namespace tarvo_engine::api
