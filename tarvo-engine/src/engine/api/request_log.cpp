#include "engine/api/request_log.hpp"

#include "slog/slog.hpp"

namespace tarvo_engine::api {

namespace {
constexpr const char* kTarget = "tarvo_engine::api";
constexpr std::chrono::seconds kSlow{5};
}  // namespace

slog::Span request_span(std::string_view method, std::string_view route) {
  return slog::Span("request", {slog::disp("method", method), slog::disp("route", route)});
}

namespace {
thread_local RequestScope* t_scope = nullptr;
}  // namespace

RequestScope::RequestScope(std::string_view method, std::string_view route)
    : method_(method), route_(route), span_(std::in_place, "request", &RequestScope::fields, this), outer_(t_scope) {
  t_scope = this;
}

std::vector<slog::Field> RequestScope::fields(const void* scope) {
  const auto& s = *static_cast<const RequestScope*>(scope);
  return {slog::disp("method", s.method_), slog::disp("route", s.route_)};
}

RequestScope::~RequestScope() {
  t_scope = outer_;
  span_.reset();
  for (auto& [reply, response] : held_) {
    try {
      reply(std::move(response));
    } catch (const std::exception& e) {
      slog::error(kTarget, "an answer could not be given", {slog::disp("error", e.what())});
    }
  }
}

RequestScope* RequestScope::current() { return t_scope; }

void RequestScope::hold(rt::http::Reply reply, rt::http::Response response) {
  held_.emplace_back(std::move(reply), std::move(response));
}

void log_outcome(std::string_view method, std::string_view route, unsigned status, std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  auto whole = duration_cast<seconds>(elapsed);
  auto ms = static_cast<std::uint64_t>(whole.count()) * 1000 +
            static_cast<std::uint64_t>((elapsed - whole).count()) / 1'000'000;
  if (status >= 500 && status <= 599) {
    slog::error(
        kTarget, "request answered with an error",
        {slog::disp("method", method), slog::disp("route", route), slog::num("status", status), slog::num("ms", ms)});
  } else if (whole >= kSlow && !(status >= 400 && status <= 499)) {
    slog::warn(
        kTarget, "slow request",
        {slog::disp("method", method), slog::disp("route", route), slog::num("status", status), slog::num("ms", ms)});
  }
}

rt::http::Reply log_requests(std::string method, std::string route, rt::http::Reply reply, MonotonicClock clock) {
  auto start = clock();
  return [method = std::move(method), route = std::move(route), reply = std::move(reply), clock = std::move(clock),
          start](rt::http::Response response) {
    auto elapsed = clock() - start;
    log_outcome(method, route, response.status, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    reply(std::move(response));
  };
}

}  // namespace tarvo_engine::api
