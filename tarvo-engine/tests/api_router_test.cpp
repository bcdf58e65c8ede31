// The route table and the router's matching, method and refusal rules.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "api_fixture.hpp"
#include "engine/api/read_retry.hpp"
#include "engine/api/route_table.hpp"
#include "engine/api/status_routes.hpp"
#include "slog/slog.hpp"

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
  EXPECT_EQ(methods,
            (std::map<std::string_view, int>{{"GET", 111}, {"POST", 104}, {"DELETE", 28}, {"PATCH", 26}, {"PUT", 16}}));
  auto counts = api::router_counts();
  EXPECT_EQ(counts.paths, 220u);
  EXPECT_EQ(counts.bindings, 285u);
  // The status, connector list, settings, update, usage, job, source,
  // sign-in, workspace-connector, data-quality, saved-metric (the governed
  // query included), data catalog, semantic registry, semantic-mapping,
  // structured query, outside MCP server, marketing report and saved report
  // routes are served, and Studio's table, query, model, computed-property,
  // definition and customer routes, the to-do, decision, app and memory
  // routes, the attribution and identity routes, the chats with their attachments,
  // presentations and to-do runs, the own-key turn, the chat's set-up,
  // models, Codex sign-in and provider keys, the social routes, the
  // Google Ads type list with its fitted views, the type and mirror reads,
  // drafts, pulls and the choice of a pulled copy, place suggestions,
  // statistics and publishing, the destination routes, the sync and
  // custom-destination routes, and an app's new destination: all of them.
  EXPECT_EQ(counts.built, 285u);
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
  // Each target twice in a row and the whole table twice: a path matched
  // just before answers as it did, and never for the next path.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      for (int again = 0; again < 2; ++again) {
        auto m = api::match_route(c.target);
        if (!c.pattern) {
          EXPECT_FALSE(m) << c.target;
        } else {
          ASSERT_TRUE(m) << c.target;
          EXPECT_EQ(m->pattern, c.pattern) << c.target;
          EXPECT_EQ(m->params.empty(), std::string_view(c.pattern).find('{') == std::string_view::npos) << c.target;
        }
      }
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

TEST_F(Router, NoBindingIsLeftToTheNotAvailableAnswer) {
  auto counts = api::router_counts();
  EXPECT_EQ(counts.built, counts.bindings);
  // The last family to be served: an app's new destination.
  auto r = ask("POST", "/v1/apps/a1/destinations", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"App not found."})");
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
  EXPECT_EQ(at_limit->status, 400u);  // read, and refused by its family as no JSON
  auto over = rt::http::request_unix(served.socket(), "POST", "/v1/metrics", std::string(2'097'153, ' '), json);
  ASSERT_TRUE(over) << over.error().chain();
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
  auto csv = rt::http::request_unix(served.socket(), "PUT", "/v1/sources/s1/csv", std::string(3 << 20, 'x'), json);
  ASSERT_TRUE(csv) << csv.error().chain();
  EXPECT_EQ(csv->status, 404u);  // read whole under the route's own limit, then answered
  EXPECT_EQ(csv->body, R"({"error":"Source 's1' not found."})");
}

TEST_F(Router, OverTheSocketAReadPastTheServersLimitGetsTheReadsAnswer) {
  test::Served served(*runtime_, dir_.path() / "api.sock", handler_);
  const std::string json_refusal = R"({"error":"the request is too large"})";
  const std::string plain_refusal = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    const char* method;
    const char* target;
    std::size_t size;
    std::string body;
    const char* type;
  } cases[] = {
      // Past the read's own limit, within the server's: the read retry answers.
      {"POST", "/v1/query", 1'572'864, json_refusal, "application/json"},
      // Past the server's limit too: still the read's answer.
      {"POST", "/v1/query", 2'097'153, json_refusal, "application/json"},
      {"POST", "/v1/query/compile?x=1", 3 << 20, json_refusal, "application/json"},
      {"POST", "/v1/query/execute", 2'097'153, json_refusal, "application/json"},
      {"GET", "/v1/status", 3 << 20, json_refusal, "application/json"},
      {"GET", "/v1/nope", 2'097'153, json_refusal, "application/json"},
      // Not a read: the plain refusal of a body that cannot be buffered.
      {"POST", "/v1/metrics", 2'097'153, plain_refusal, "text/plain; charset=utf-8"},
      {"DELETE", "/v1/query", 2'097'153, plain_refusal, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = rt::http::request_unix(served.socket(), c.method, c.target, std::string(c.size, ' '),
                                    {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 413u) << c.method << " " << c.target << " " << c.size;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target << " " << c.size;
    EXPECT_EQ(header(*r, "Content-Type"), c.type) << c.method << " " << c.target;
  }
  // The server still serves after the refusals.
  auto status = rt::http::request_unix(served.socket(), "GET", "/v1/status");
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->status, 200u);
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

TEST_F(Router, ASlowAnswerIsLoggedWithItsMethodRouteAndSpan) {
  // A clock that moves six seconds between the request and its answer. An
  // answer given within the router's call is logged inside the request's
  // span; one given from the blocking pool after the span there has closed.
  auto now = std::make_shared<std::atomic<int>>(0);
  auto clock = [now] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(6 * (*now)++); };
  handler_ = api::router(state_, clock);
  struct Case {
    const char* method;
    const char* target;
    const char* line;
  } cases[] = {
      {"GET", "/v1/status",
       " WARN request{method=GET route=/v1/status}: tarvo_engine::api: slow request method=GET route=/v1/status "
       "status=200 ms=6000"},
      {"HEAD", "/v1/status?x=1",
       " WARN request{method=HEAD route=/v1/status}: tarvo_engine::api: slow request method=HEAD route=/v1/status "
       "status=200 ms=6000"},
      {"GET", "/v1/connectors",
       " WARN tarvo_engine::api: slow request method=GET route=/v1/connectors status=200 ms=6000"},
  };
  for (const auto& c : cases) {
    slog::Capture cap(slog::Level::Warn);
    auto r = ask(c.method, c.target);
    EXPECT_EQ(r.status, 200u) << c.target;
    auto records = cap.records();
    ASSERT_EQ(records.size(), 1u) << c.method << " " << c.target;
    EXPECT_EQ(records[0].line, c.line);
  }
}

TEST_F(Router, WorkOnTheBlockingPoolLogsInsideTheRequestSpan) {
  slog::Capture cap;
  auto r = patch_settings(R"({"chatEnabled":false})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto records = cap.records();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    EXPECT_THAT(record.line, ::testing::HasSubstr(" request{method=PATCH route=/v1/settings}: ")) << record.line;
  }
}

// A chain after the read retry that runs out of memory on its first calls.
struct Flaky {
  int failures = 1;  // how many calls answer out of memory
  std::vector<rt::http::Request> seen;
  std::vector<std::chrono::steady_clock::time_point> seen_at;
  std::mutex mutex;
};

rt::http::Response retried(rt::Runtime& runtime, const std::shared_ptr<Flaky>& flaky, std::string method,
                           std::string target, std::string body = {}) {
  auto next = std::make_shared<const rt::http::Handler>([flaky](rt::http::Request&& req, rt::http::Reply reply) {
    std::lock_guard lock(flaky->mutex);
    flaky->seen.push_back(req);
    flaky->seen_at.push_back(std::chrono::steady_clock::now());
    if (static_cast<int>(flaky->seen.size()) <= flaky->failures) {
      reply(api::ApiError::out_of_memory("Out of Memory Error: failed to allocate").into_response());
    } else {
      reply(rt::http::Response::json(200, "{}"));
    }
  });
  rt::http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  auto done = std::make_shared<std::promise<rt::http::Response>>();
  auto answered = done->get_future();
  api::read_retry::retry_out_of_memory(
      runtime, std::move(req), [done](rt::http::Response r) { done->set_value(std::move(r)); }, next);
  return answered.get();
}

TEST_F(Router, ReadsThatRanOutOfMemoryRunOnceMore) {
  struct Case {
    const char* method;
    const char* target;
    int failures;
    unsigned status;
    std::size_t calls;
  } cases[] = {
      {"GET", "/v1/tables", 1, 200, 2},
      {"GET", "/v1/tables", 2, 503, 2},  // the second answer stands, whatever it is
      {"GET", "/v1/tables", 0, 200, 1},
      {"POST", "/v1/query", 1, 200, 2},
      {"POST", "/v1/query/compile?x=1", 1, 200, 2},
      {"POST", "/v1/query/execute", 1, 200, 2},
      {"POST", "/v1/metrics", 1, 503, 1},  // not a read
      {"PATCH", "/v1/settings", 1, 503, 1},
  };
  for (const auto& c : cases) {
    auto flaky = std::make_shared<Flaky>();
    flaky->failures = c.failures;
    slog::Capture cap;
    auto r = retried(*runtime_, flaky, c.method, c.target, "{\"a\":1}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    ASSERT_EQ(flaky->seen.size(), c.calls) << c.method << " " << c.target;
    EXPECT_EQ(cap.count("a read ran out of memory; trying it once more"), c.calls - 1);
    for (const auto& seen : flaky->seen) {
      EXPECT_EQ(seen.method, c.method);
      EXPECT_EQ(seen.target, c.target);
      EXPECT_EQ(seen.body, "{\"a\":1}");
    }
  }
}

// The repeat waits for the memory peak to pass, and the warning names the
// path that ran out of memory (without its query string).
TEST_F(Router, AReadRunsOnceMoreAfterAPauseAndTheWarningNamesItsPath) {
  struct Case {
    const char* method;
    const char* target;
    const char* path;
  } cases[] = {
      {"GET", "/v1/tables?limit=3", "/v1/tables"},
      {"POST", "/v1/query/execute", "/v1/query/execute"},
  };
  for (const auto& c : cases) {
    auto flaky = std::make_shared<Flaky>();
    flaky->failures = 2;
    slog::Capture cap(slog::Level::Warn);
    auto r = retried(*runtime_, flaky, c.method, c.target, "{}");
    EXPECT_EQ(r.status, 503u) << c.target;
    ASSERT_EQ(flaky->seen_at.size(), 2u) << c.target;
    EXPECT_GE(flaky->seen_at[1] - flaky->seen_at[0], api::read_retry::kRepeatWait) << c.target;
    EXPECT_EQ(cap.count("a read ran out of memory; trying it once more"), 1u) << c.target;
    for (const auto& record : cap.records()) {
      if (record.level != slog::Level::Warn) continue;
      EXPECT_THAT(record.line, ::testing::EndsWith(fmt::format(" path=\"{}\"", c.path))) << record.line;
    }
  }
}

TEST_F(Router, ReadsWithBodiesOverOneMebibyteAreRefused) {
  auto flaky = std::make_shared<Flaky>();
  auto r = retried(*runtime_, flaky, "POST", "/v1/query", std::string(api::read_retry::kReadBodyLimit + 1, ' '));
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, R"({"error":"the request is too large"})");
  EXPECT_TRUE(flaky->seen.empty());
  r = retried(*runtime_, flaky, "POST", "/v1/query", std::string(api::read_retry::kReadBodyLimit, ' '));
  EXPECT_EQ(r.status, 200u);
  // Other requests keep the router's own limits.
  flaky->failures = 0;
  r = retried(*runtime_, flaky, "POST", "/v1/metrics", std::string(api::read_retry::kReadBodyLimit + 1, ' '));
  EXPECT_EQ(r.status, 200u);
}

TEST_F(Router, ALargeReadBodyIsRefusedBeforeItsRoute) {
  // Through the whole router, a read's 413 is the retry's JSON answer.
  auto r = ask("GET", "/v1/status", std::string(api::read_retry::kReadBodyLimit + 1, 'x'));
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, R"({"error":"the request is too large"})");
  EXPECT_EQ(header(r, "x-tarvo-internal-out-of-memory"), "<none>");
}

// A client socket connected to `path`; -1 when it could not connect.
int connect_unix(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Router, AnswersOnAKeptConnectionKeepTheirBytes) {
  // One request at a time on one connection, each answer read whole by its
  // length before the next request goes: the status answer, its HEAD, an
  // unknown path, an unbound method and the status answer again.
  test::Served served(*runtime_, dir_.path() / "api.sock", handler_);
  const int fd = connect_unix(served.socket());
  ASSERT_GE(fd, 0);
  const std::string status = api::status_json(*state_);
  auto json = [](std::string_view head, const std::string& body, bool with_body = true) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", head,
                       body.size(), with_body ? body : "");
  };
  const std::string unknown = R"({"error":"unknown endpoint"})";
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /v1/status HTTP/1.1\r\nHost: e\r\n\r\n", json("200 OK", status)},
      {"HEAD /v1/status HTTP/1.1\r\nHost: e\r\n\r\n", json("200 OK", status, false)},
      {"GET /v1/nope HTTP/1.1\r\nHost: e\r\n\r\n", json("404 Not Found", unknown)},
      {"POST /v1/status HTTP/1.1\r\nHost: e\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nContent-Length: 0\r\n\r\n"},
      {"GET /v1/status?x=1 HTTP/1.1\r\nHost: e\r\nX-Other: y\r\n\r\n", json("200 OK", status)},
      {"GET /v1/status HTTP/1.0\r\nHost: e\r\nConnection: keep-alive\r\n\r\n",
       fmt::format("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   status.size(), status)},
      {"GET /v1/status HTTP/1.1\r\nHost: e\r\n\r\n", json("200 OK", status)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    std::string got;
    char chunk[4096];
    while (got.size() < c.answer.size()) {
      auto n = ::recv(fd, chunk, std::min(sizeof(chunk), c.answer.size() - got.size()), 0);
      ASSERT_GT(n, 0) << c.request;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, c.answer) << c.request;
  }
  // Nothing more came after the last answer: the connection is still open
  // and quiet.
  char extra;
  EXPECT_EQ(::recv(fd, &extra, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(fd);
}

TEST_F(Router, KeepAliveRequestsSentTogetherAreAnsweredInOrder) {
  test::Served served(*runtime_, dir_.path() / "api.sock", handler_);
  const int fd = connect_unix(served.socket());
  ASSERT_GE(fd, 0);
  // Three requests in one write: the second and third wait in the server's
  // buffer while the first is answered.
  std::string requests =
      "GET /v1/status HTTP/1.1\r\nHost: e\r\n\r\n"
      "GET /v1/nope HTTP/1.1\r\nHost: e\r\n\r\n"
      "GET /v1/connectors HTTP/1.1\r\nHost: e\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  std::string answers;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) answers.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  auto first = answers.find("HTTP/1.1 200");
  auto second = answers.find("HTTP/1.1 404");
  auto third = answers.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(first, std::string::npos) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  ASSERT_NE(third, std::string::npos) << answers;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // The connector list is the last answer, whole.
  EXPECT_THAT(answers, ::testing::EndsWith("]}"));
  EXPECT_NE(answers.find(R"({"data":[)", third), std::string::npos);
}

}  // namespace
