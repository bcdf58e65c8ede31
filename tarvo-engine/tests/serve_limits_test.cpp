// The engine API under clients that hold on to it: a served engine on a
// private workspace, in process with short limits and as the executable.
#include <csignal>
#include <future>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "engine/platform/keychain_file.hpp"
#include "engine/server/body_budget.hpp"
#include "engine/server/serve.hpp"
#include "ingest/memory/memory.hpp"
#include "rt/http_client.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"
#include "support/process.hpp"

namespace {

using namespace tarvo_engine;
using namespace std::chrono_literals;

constexpr int kWaitMs = 20'000;

// One answer as read off a raw connection.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// A client connection driven by hand: half-sent requests, clients that do
// not read, exact bytes.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends what the socket takes without waiting for the server to read.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_without_waiting(std::string_view data) {
    (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  std::optional<RawAnswer> read_answer() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawAnswer a;
    a.head = pending_.substr(0, end + 4);
    std::transform(a.head.begin(), a.head.end(), a.head.begin(), [](unsigned char c) { return std::tolower(c); });
    pending_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    std::size_t length = 0;
    if (auto at = a.head.find("content-length: "); at != std::string::npos) length = std::stoul(a.head.substr(at + 16));
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return a;
  }

  // Whether the server sent something or closed, right now, without waiting.
  bool answered_now() {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return !pending_.empty() || ::poll(&p, 1, 0) == 1;
  }

  // The server closed the connection with nothing more sent.
  bool closed_by_peer() { return pending_.empty() && !fill() && pending_.empty() && eof_; }

  // The server closed its end, seen without reading.
  bool hung_up() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, kWaitMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

std::string get(std::string_view target) { return fmt::format("GET {} HTTP/1.1\r\nHost: engine\r\n\r\n", target); }

bool status_answers(const std::filesystem::path& socket) {
  auto r = rt::http::request_unix(socket, "GET", "/v1/status");
  return r && r->status == 200u;
}

// serve_engine on a private workspace, in this process, with the given
// limits; stopped with SIGTERM as the app stops it.
class ServeLimits : public ::testing::Test {
 protected:
  void serve(rt::http::Limits limits) {
    runtime = std::move(*rt::Runtime::create({.workers = 2, .blocking_threads = 4}));
    served = std::async(std::launch::async, [this, limits] {
      return server::serve_engine(*runtime, folder(),
                                  {.retry_interval = 20ms,
                                   .http = limits,
                                   .keychain = std::make_shared<platform::FileKeychain>(dir.path() / "keychain")});
    });
    // An answer means the server runs, and with it the signal handler.
    ASSERT_TRUE(test::eventually([&] { return status_answers(socket()); }));
  }

  // SIGTERM, then the outcome of serve_engine, or a failure when it does
  // not end in time.
  ::testing::AssertionResult stopped() {
    std::raise(SIGTERM);
    if (served.wait_for(20s) != std::future_status::ready) {
      return ::testing::AssertionFailure() << "serving did not end";
    }
    auto r = served.get();
    if (!r) return ::testing::AssertionFailure() << r.error().chain();
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    if (served.valid()) {
      std::raise(SIGTERM);
      served.wait();
    }
    if (runtime) runtime->shutdown();
  }

  std::filesystem::path folder() const { return dir.path() / "ws"; }
  std::filesystem::path socket() const { return folder() / "engine.sock"; }

  test::TempDir dir;
  slog::Capture capture;
  std::unique_ptr<rt::Runtime> runtime;
  std::future<std::expected<void, errs::Error>> served;
};

TEST_F(ServeLimits, SigtermEndsWithinTheDrainBoundWhileClientsHoldOn) {
  // Time-outs far longer than the test: only the drain's bound can end it.
  serve({.read_timeout = 600s, .idle_timeout = 600s, .write_timeout = 600s, .drain_timeout = 300ms});
  RawClient half(socket());
  half.send("GET /v1/status HTTP/1.1\r\nHost: eng");
  RawClient deaf(socket());
  std::string many;
  for (int i = 0; i < 5000; ++i) many += get("/v1/status");
  deaf.send_without_waiting(many);
  ASSERT_TRUE(status_answers(socket()));

  ASSERT_TRUE(stopped());
  EXPECT_TRUE(half.hung_up());
  EXPECT_TRUE(deaf.hung_up());
  EXPECT_FALSE(std::filesystem::exists(socket()));
  EXPECT_EQ(capture.count("engine stopped"), 1u);
}

TEST_F(ServeLimits, ConnectionsThatSendNothingOrStallAreClosed) {
  serve({.read_timeout = 100ms, .idle_timeout = 100ms});
  const std::string stalls[] = {
      "",
      "GET /v1/status HTTP/1.1\r\nHo",
      "PATCH /v1/settings HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{",
  };
  for (const auto& sent : stalls) {
    RawClient c(socket());
    c.send(sent);
    EXPECT_TRUE(c.closed_by_peer()) << sent;
  }
  RawClient kept(socket());
  kept.send(get("/v1/status"));
  auto a = kept.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(kept.closed_by_peer());
  EXPECT_TRUE(stopped());
}

TEST_F(ServeLimits, PastTheConnectionCapOnlyStatusAnswers) {
  serve({.max_connections = 3});
  // The connections of the start-up check go away in their own time: a
  // place is held once its connection is kept open after its answer.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(test::eventually([&] {
      auto c = std::make_unique<RawClient>(socket());
      c->send(get("/v1/status"));
      auto a = c->read_answer();
      if (!a || a->head.find("connection: close") != std::string::npos) return false;
      held.push_back(std::move(c));
      return true;
    }));
  }
  struct Case {
    const char* target;
    int status;
  } cases[] = {{"/v1/settings", 503}, {"/v1/nope", 503}, {"/v1/status", 200}};
  for (const auto& c : cases) {
    RawClient past(socket());
    past.send(get(c.target));
    auto a = past.read_answer();
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, c.status) << c.target;
    if (c.status == 503) {
      EXPECT_EQ(a->body, "Service Unavailable: too many open connections; try again shortly");
    }
    EXPECT_TRUE(past.closed_by_peer()) << c.target;
  }
  held.clear();
  EXPECT_TRUE(test::eventually([&] {
    auto r = rt::http::request_unix(socket(), "GET", "/v1/settings");
    return r && r->status == 200u;
  }));
  EXPECT_TRUE(stopped());
}

TEST_F(ServeLimits, BodiesPastTheBudgetAreRefusedWhileStatusAnswers) {
  serve({.body_budget = 1024 * 1024});
  const std::string head =
      "PATCH /v1/settings HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\nContent-Length: ";
  auto hold = [&] {
    auto holder = std::make_unique<RawClient>(socket());
    holder->send(head + "1000000\r\n\r\n{\"timeZone\":");
    return holder;
  };
  auto holder = hold();
  const std::string small_body = "{\"timeZone\":\"" + std::string(100'000, 'x') + "\"}";
  // Wait until the held body is counted: the probe is refused. A probe
  // counted before the holder's header has the holder refused instead; then
  // a new holder is sent.
  ASSERT_TRUE(test::eventually([&] {
    if (holder->answered_now()) holder = hold();
    RawClient probe(socket());
    probe.send(head + std::to_string(small_body.size()) + "\r\n\r\n" + small_body);
    auto a = probe.read_answer();
    return a && a->status == 503;
  }));
  EXPECT_TRUE(status_answers(socket()));
  RawClient refused(socket());
  refused.send(head + std::to_string(small_body.size()) + "\r\n\r\n" + small_body);
  auto a = refused.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->body, "Service Unavailable: too many request bodies are being received; try again shortly");

  // The held body's bytes come back with its connection.
  holder.reset();
  EXPECT_TRUE(test::eventually([&] {
    auto r = rt::http::request_unix(socket(), "PATCH", "/v1/settings", R"({"timeZone":"Europe/Paris"})",
                                    {{"Content-Type", "application/json"}});
    return r && r->status == 200u;
  }));
  EXPECT_TRUE(stopped());
}

TEST(ServeBodyBudget, BodiesAreChargedToTheEngineMemoryAccount) {
  boost::asio::io_context ctx;
  auto account = tarvo_ingest::memory::JobMemory::create(ctx.get_executor(), 1024 * 1024);
  auto budget = server::body_budget(account);
  auto first = budget->hold();
  EXPECT_TRUE(first->grow(600 * 1024));
  EXPECT_EQ(account->used(), 600u * 1024);
  auto second = budget->hold();
  EXPECT_FALSE(second->grow(600 * 1024));
  EXPECT_TRUE(second->grow(100));
  EXPECT_EQ(account->used(), 601u * 1024);
  first.reset();
  EXPECT_EQ(account->used(), 1024u);
  EXPECT_EQ(account->peak(), 601u * 1024);
}

TEST(ServedPastCap, OnlyTheStatusRoute) {
  struct Case {
    const char* method;
    const char* target;
    bool served;
  } cases[] = {
      {"GET", "/v1/status", true},   {"HEAD", "/v1/status", true},   {"GET", "/v1/status?x=1", true},
      {"POST", "/v1/status", false}, {"GET", "/v1/settings", false}, {"GET", "/v1/status/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::served_past_cap(c.method, c.target), c.served) << c.target;
}

// The executable itself, with the limits it ships with.
class ServedEngineApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = test::engine_environment(dir);
    engine = std::make_unique<test::Process>(std::vector<std::string>{"serve", "--workspace", ws().string()}, env,
                                             dir.path() / "run");
    ASSERT_TRUE(test::eventually([&] { return status_answers(socket()); })) << engine->err();
  }
  std::filesystem::path ws() const { return dir.path() / "ws"; }
  std::filesystem::path socket() const { return ws() / "engine.sock"; }

  test::TempDir dir;
  std::unique_ptr<test::Process> engine;
};

TEST_F(ServedEngineApi, RefusesOversizeFieldsAndUnframedBodiesAndCloses) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /v1/status HTTP/1.1\r\nHost: engine\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {"PATCH /v1/settings HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: gzip\r\n\r\n" +
           get("/v1/status"),
       400},
  };
  for (const auto& c : cases) {
    RawClient conn(socket());
    conn.send(c.request);
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << c.request.substr(0, 60);
    EXPECT_EQ(a->status, c.status) << c.request.substr(0, 60);
    // Nothing after the refused request is answered.
    EXPECT_TRUE(conn.closed_by_peer()) << c.request.substr(0, 60);
  }
  EXPECT_TRUE(status_answers(socket()));
  engine->signal(SIGTERM);
  EXPECT_EQ(engine->wait(), 0) << engine->err();
}

TEST_F(ServedEngineApi, SigtermEndsAtOnceWhileAHalfSentRequestIsOpen) {
  RawClient half(socket());
  half.send("GET /v1/status HTTP/1.1\r\nHost: en");
  RawClient one_byte(socket());
  one_byte.send("G");
  RawClient silent(socket());
  ASSERT_TRUE(status_answers(socket()));
  engine->signal(SIGTERM);
  EXPECT_EQ(engine->wait(), 0) << engine->err();
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

// The app stops the engine while a sync imports an upload: the engine ends
// with 0. It crashed as it destroyed the sync's task, whose end woke the
// sync's progress reporter through a channel that the shutdown had emptied.
TEST_F(ServedEngineApi, SigtermWhileASyncImportsEndsWithZero) {
  using Json = nlohmann::ordered_json;
  auto call = [&](std::string_view method, const std::string& target, std::string body = {},
                  std::string type = "application/json") {
    return rt::http::request_unix(socket(), method, target, std::move(body), {{"Content-Type", std::move(type)}});
  };
  auto added = call("POST", "/v1/sources", R"({"connector":"csv_upload","values":{"table_name":"events"}})");
  ASSERT_TRUE(added && added->status == 201u) << (added ? added->body : added.error().chain());
  const std::string source = Json::parse(added->body)["source"]["id"];
  std::string csv = "user_id,event,happened_at,value\n";
  for (int i = 0; i < 400'000; ++i)
    csv += fmt::format("u{},purchase,2024-03-{:02}T10:00:00Z,{}.5\n", i % 5000, 1 + i % 28, i % 100);
  auto uploaded = call("PUT", "/v1/sources/" + source + "/csv", std::move(csv), "text/csv");
  ASSERT_TRUE(uploaded && uploaded->status == 200u) << (uploaded ? uploaded->body : uploaded.error().chain());
  auto sync = call("POST", "/v1/sources/" + source + "/sync");
  ASSERT_TRUE(sync && sync->status == 202u) << (sync ? sync->body : sync.error().chain());
  const std::string job = Json::parse(sync->body)["jobId"];
  // Stopped as soon as the job runs, well before its rows are in.
  ASSERT_TRUE(test::eventually([&] {
    auto row = call("GET", "/v1/jobs/" + job);
    return row && row->status == 200u && Json::parse(row->body)["status"] == "running";
  }));
  engine->signal(SIGTERM);
  EXPECT_EQ(engine->wait(), 0) << engine->err();
}

}  // namespace
