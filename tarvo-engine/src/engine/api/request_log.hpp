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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/http_server.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::api {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The "request" span with the method and route as the blocking pool opens
// it; the router's RequestScope below opens the very same span.
slog::Span request_span(std::string_view method, std::string_view route);

// The router's "request" span of one request on this thread, open while
// the router calls the request's handler. An answer given through `hold`
// within it is given once the span has closed, so that its event is written
// outside the span, as an answer given from the blocking pool is. Most
// requests write no event, so the span's fields are made only for an event
// written within it. The route must outlive the scope (the router's routes
// are those of its table).
class RequestScope {
 public:
  RequestScope(std::string_view method, std::string_view route);
  ~RequestScope();  // closes the span, then gives the held answers in turn
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // The scope open on this thread; none outside the router's call.
  static RequestScope* current();
  void hold(rt::http::Reply reply, rt::http::Response response);

 private:
  static std::vector<slog::Field> fields(const void* scope);

  std::string method_;
  std::string_view route_;
  std::optional<slog::Span> span_;
  RequestScope* outer_;
  std::vector<std::pair<rt::http::Reply, rt::http::Response>> held_;
};

// Writes the event of one answered request, if any is due.
void log_outcome(std::string_view method, std::string_view route, unsigned status, std::chrono::nanoseconds elapsed);

// Wraps the request's reply so that the answer is logged by its status and
// time when it is given; the answer itself passes unchanged.
rt::http::Reply log_requests(std::string method, std::string route, rt::http::Reply reply, MonotonicClock clock);

}  // namespace tarvo_engine::api
