// The route table and the router's matching, method and refusal rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "api/route_table.hpp"
#include "api_fixture.hpp"
#include "slog.hpp"

namespace {

using namespace tarvo_engine;

TEST(RouteTable, HoldsEveryBindingOnce) {
  std::map<std::string_view, int> methods;
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  std::set<std::string_view> paths;
  int bindings = 0, with_id = 0;
  for (const auto& family : api::route_table()) {
    for (const auto& route : family.routes) {
      EXPECT_TRUE(paths.insert(route.path).second) << route.path;
      EXPECT_TRUE(route.path.starts_with("/v1/")) << route.path;
      EXPECT_FALSE(route.path.ends_with("/")) << route.path;
      for (auto m : route.methods) {
        EXPECT_TRUE(pairs.insert({m, route.path}).second) << m << " " << route.path;
        ++methods[m];
        ++bindings;
        if (route.path.find("{id}") != std::string_view::npos) ++with_id;
      }
    }
  }
  EXPECT_EQ(api::route_table().size(), 25u);
  EXPECT_EQ(paths.size(), 220u);
  EXPECT_EQ(bindings, 285);
  EXPECT_EQ(with_id, 164);
  EXPECT_EQ(methods, (std::map<std::string_view, int>{{"GET", 111}, {"POST", 104}, {"DELETE", 28}, {"PATCH", 26},
                                                      {"PUT", 16}}));
  auto counts = api::router_counts();
  EXPECT_EQ(counts.paths, 220u);
  EXPECT_EQ(counts.bindings, 285u);
  // The status, connector list, settings and update routes are served here.
  EXPECT_EQ(counts.built, 8u);
}

TEST(RouteMatching, LiteralsBeatParametersAndNothingIsFolded) {
  struct Case {
    const char* target;
    const char* pattern;  // nullptr: no route
  } cases[] = {
      {"/v1/tasks/sidebar", "/v1/tasks/sidebar"},
      {"/v1/tasks/search", "/v1/tasks/search"},
      {"/v1/tasks/reorder", "/v1/tasks/reorder"},
      {"/v1/tasks/empty-trash", "/v1/tasks/empty-trash"},
      {"/v1/tasks/t1", "/v1/tasks/{id}"},
      {"/v1/task-areas/reorder", "/v1/task-areas/reorder"},
      {"/v1/chats/presentations", "/v1/chats/presentations"},
      {"/v1/chats/c1", "/v1/chats/{id}"},
      {"/v1/metrics/inputs", "/v1/metrics/inputs"},
      {"/v1/metrics/alerts/events", "/v1/metrics/alerts/events"},
      {"/v1/metrics/m1/alerts", "/v1/metrics/{id}/alerts"},
      {"/v1/metrics/alerts/alerts", "/v1/metrics/{id}/alerts"},
      {"/v1/computed-properties/check", "/v1/computed-properties/check"},
      {"/v1/workspace-connectors/validate", "/v1/workspace-connectors/validate"},
      {"/v1/custom-destinations/validate", "/v1/custom-destinations/validate"},
      {"/v1/destinations/d1/syncs/preview", "/v1/destinations/{id}/syncs/preview"},
      {"/v1/destinations/d1/syncs/s1", "/v1/destinations/{id}/syncs/{sync}"},
      {"/v1/status?verbose=1", "/v1/status"},
      {"/v1/status/", nullptr},
      {"/v1/Status", nullptr},
      {"/v1/sources/", nullptr},
      {"/v1/sources//tables", nullptr},
      {"/v1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto m = api::match_route(c.target);
    if (!c.pattern) {
      EXPECT_FALSE(m) << c.target;
    } else {
      ASSERT_TRUE(m) << c.target;
      EXPECT_EQ(m->pattern, c.pattern) << c.target;
    }
  }
}

TEST(RouteMatching, ParametersArePercentDecodedAfterMatching) {
  auto m = api::match_route("/v1/sources/a%2Fb/tables/t%20x/preview");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pattern, "/v1/sources/{id}/tables/{table}/preview");
  ASSERT_EQ(m->params.size(), 2u);
  EXPECT_EQ(m->params[0].name, "id");
  EXPECT_EQ(m->params[0].value, "a/b");
  EXPECT_EQ(m->params[1].name, "table");
  EXPECT_EQ(m->params[1].value, "t x");
  EXPECT_FALSE(m->invalid_param);
  // A "%" without two hex digits stays as written.
  auto kept = api::match_route("/v1/sources/100%");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->params[0].value, "100%");
  auto bad = api::match_route("/v1/sources/%FF");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->invalid_param, "id");
}

TEST(BodyLimits, TwoLargerBindingsAndTheImageUpload) {
  EXPECT_EQ(api::body_limit("POST", "/v1/metrics"), 2'097'152u);
  EXPECT_EQ(api::body_limit("PUT", "/v1/sources/s1/csv"), 52'428'800u);
  EXPECT_EQ(api::body_limit("POST", "/v1/chats/c1/attachments"), 22'020'096u);
  EXPECT_EQ(api::body_limit("POST", "/v1/social/posts/p1/media"), 8'388'609u);
  // Another method of the same path keeps the default.
  EXPECT_EQ(api::body_limit("GET", "/v1/chats/c1/attachments"), 2'097'152u);
  EXPECT_EQ(api::body_limit("POST", "/v1/nope"), 2'097'152u);
}

class Router : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }
};

TEST_F(Router, UnknownPathsAnswerTheUnknownEndpoint) {
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/v1/nope"}, {"POST", "/v1/nope"}, {"GET", "/v1/status/"}, {"GET", "/v1/Status"}, {"GET", "/"}}) {
    auto r = ask(method, target);
    EXPECT_EQ(r.status, 404u) << method << " " << target;
    EXPECT_EQ(r.body, R"({"error":"unknown endpoint"})") << target;
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
  }
}

TEST_F(Router, UnboundMethodsAnswer405WithAllow) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  } cases[] = {
      {"POST", "/v1/status", "GET,HEAD"},
      {"PUT", "/v1/sources/s1", "GET,HEAD,PATCH,DELETE"},
      {"DELETE", "/v1/settings", "GET,HEAD,PATCH"},
      {"GET", "/v1/update/install-now", "POST"},
      {"OPTIONS", "/v1/ads/google/a1/pull", "POST,GET,HEAD"},
  };
  for (const auto& c : cases) {
    auto r = ask(c.method, c.target);
    EXPECT_EQ(r.status, 405u) << c.method << " " << c.target;
    EXPECT_EQ(header(r, "Allow"), c.allow) << c.target;
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(Router, FamiliesNotBuiltYetSayWhat) {
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/v1/sources"}, {"DELETE", "/v1/sources/s1"}, {"GET", "/v1/tasks/sidebar"}, {"POST", "/v1/query"}}) {
    auto r = ask(method, target);
    EXPECT_EQ(r.status, 501u) << target;
    EXPECT_EQ(r.body, R"({"error":"This part of the engine is not available yet."})");
  }
}

TEST_F(Router, ParametersThatAreNotUtf8AreRefusedInPlainText) {
  auto r = ask("GET", "/v1/sources/%C3%28");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Invalid URL: Invalid UTF-8 in `id`");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Router, OverTheSocketHeadAndBodyLimits) {
  test::Served served(*runtime_, dir_.path() / "api.sock", handler_);
  auto get = rt::http::request_unix(served.socket(), "GET", "/v1/status");
  ASSERT_TRUE(get) << get.error().chain();
  auto head = rt::http::request_unix(served.socket(), "HEAD", "/v1/status");
  ASSERT_TRUE(head) << head.error().chain();
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(header(*head, "Content-Type"), "application/json");
  EXPECT_EQ(header(*head, "Content-Length"), std::to_string(get->body.size()));

  std::vector<rt::http::Header> json = {{"Content-Type", "application/json"}};
  auto at_limit = rt::http::request_unix(served.socket(), "POST", "/v1/metrics", std::string(2'097'152, ' '), json);
  ASSERT_TRUE(at_limit) << at_limit.error().chain();
  EXPECT_EQ(at_limit->status, 501u);  // read, and answered by its family
  auto over = rt::http::request_unix(served.socket(), "POST", "/v1/metrics", std::string(2'097'153, ' '), json);
  ASSERT_TRUE(over) << over.error().chain();
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
  auto csv = rt::http::request_unix(served.socket(), "PUT", "/v1/sources/s1/csv", std::string(3 << 20, 'x'), json);
  ASSERT_TRUE(csv) << csv.error().chain();
  EXPECT_EQ(csv->status, 501u);
}

TEST(RequestLog, ServerErrorsAndSlowAnswersOnly) {
  using std::chrono::milliseconds;
  struct Case {
    unsigned status;
    milliseconds elapsed;
    const char* message;  // nullptr: nothing written
    slog::Level level;
  } cases[] = {
      {200, milliseconds(4999), nullptr, slog::Level::Info},
      {200, milliseconds(5000), "slow request", slog::Level::Warn},
      {200, milliseconds(6001), "slow request", slog::Level::Warn},
      {404, milliseconds(10'000), nullptr, slog::Level::Info},
      {499, milliseconds(7'000), nullptr, slog::Level::Info},
      {503, milliseconds(1), "request answered with an error", slog::Level::Error},
      {500, milliseconds(6'000), "request answered with an error", slog::Level::Error},
  };
  for (const auto& c : cases) {
    slog::Capture cap;
    api::log_outcome("GET", "/v1/sources/{id}", c.status, c.elapsed);
    auto records = cap.records();
    if (!c.message) {
      EXPECT_TRUE(records.empty()) << c.status << " " << c.elapsed.count();
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.status;
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, "tarvo_engine::api");
    EXPECT_THAT(records[0].line, ::testing::HasSubstr(fmt::format("method=GET route=/v1/sources/{{id}} status={} ms={}",
                                                                  c.status, c.elapsed.count())));
  }
}

TEST_F(Router, AnswersAreTimedWithTheGivenClock) {
  // A clock that moves six seconds between the request and its answer.
  auto now = std::make_shared<std::atomic<int>>(0);
  auto clock = [now] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(6 * (*now)++); };
  handler_ = api::router(state_, clock);
  slog::Capture cap;
  auto r = ask("GET", "/v1/connectors");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(cap.count("slow request"), 1u);
  cap.clear();
  ask("GET", "/v1/nope");  // a client error, however slow
  EXPECT_EQ(cap.count("slow request"), 0u);
}

}  // namespace
