// The engine client's kept connections, on a scripted engine that counts the
// connections it accepts and the requests it reads.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine/mcp/client.hpp"
#include "rt/asio.hpp"
#include "support/mcp_folder.hpp"
#include "support/mcp_session.hpp"

namespace {

using namespace tarvo_engine::mcp;
using test::await;

// What the scripted engine does with one request.
struct Turn {
  std::string answer;  // written as it is; empty: the connection is closed unanswered
  bool close_after = false;
};

// An engine on a Unix socket that reads HTTP requests one at a time on every
// connection and answers each as `script` says, given the request line and
// how many requests all connections have read before it.
class ScriptedEngine {
 public:
  using Script = std::function<Turn(const std::string& request_line, int index)>;

  ScriptedEngine(const std::filesystem::path& socket, Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0) return;
        std::lock_guard lock(mutex_);
        ++accepted_;
        open_.push_back(conn);
        serving_.emplace_back([this, conn] { serve(conn); });
      }
    });
  }
  ~ScriptedEngine() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    close_open();
    for (auto& t : serving_) t.join();
  }

  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Every connection closed by the engine, as its idle time-out would.
  void close_open() {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void serve(int conn) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto head_end = buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        auto n = ::read(conn, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::size_t length = 0;
      auto at = buffer.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(buffer.substr(at + 16));
      if (buffer.size() < head_end + 4 + length) {
        auto n = ::read(conn, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buffer.substr(0, buffer.find("\r\n"));
      buffer.erase(0, head_end + 4 + length);
      int index = 0;
      {
        std::lock_guard lock(mutex_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(line);
      }
      Turn turn = script_(line, index);
      if (turn.answer.empty()) break;
      (void)::write(conn, turn.answer.data(), turn.answer.size());
      if (turn.close_after) break;
    }
    ::shutdown(conn, SHUT_RDWR);
  }

  Script script_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  int accepted_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> serving_;
  std::vector<std::string> requests_;
};

std::string ok(std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra, body);
}

class McpClientPool : public test::McpFolder {};

TEST_F(McpClientPool, AKeptConnectionCarriesTheNextRequests) {
  ScriptedEngine engine(socket(), [](const std::string&, int i) { return Turn{ok(fmt::format("{{\"n\":{}}}", i))}; });
  auto client = EngineClient::create(socket()).value();
  auto acting = client.acting_as("t");  // a copy shares the kept connections
  auto first = await(*runtime, client.get("/v1/a"));
  auto second = await(*runtime, acting.post("/v1/b", JsonValue(test::Json{{"x", 1}})));
  auto third = await(*runtime, client.patch("/v1/c", JsonValue(test::Json::object())));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->get()["n"], 0);
  EXPECT_EQ(second->get()["n"], 1);
  EXPECT_EQ(third->get()["n"], 2);
  EXPECT_EQ(engine.accepted(), 1);
  // Another client keeps connections of its own.
  ASSERT_TRUE(await(*runtime, EngineClient::create(socket()).value().get("/v1/d")));
  EXPECT_EQ(engine.accepted(), 2);
}

TEST_F(McpClientPool, AnswersThatEndTheConnectionAreNotReused) {
  struct Case {
    const char* name;
    std::string answer;
    bool close_after;
  } cases[] = {
      {"Connection: close", ok("{}", "Connection: close\r\n"), false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", false},
      {"body ended by closing", "HTTP/1.1 200 OK\r\n\r\n{}", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(socket());
    ScriptedEngine engine(socket(), [&](const std::string&, int i) {
      return i == 0 ? Turn{c.answer, c.close_after} : Turn{ok("{\"again\":true}")};
    });
    auto client = EngineClient::create(socket()).value();
    auto first = await(*runtime, client.get("/v1/a"));
    ASSERT_TRUE(first) << c.name << ": " << first.error().message;
    EXPECT_TRUE(first->get().is_object()) << c.name;
    auto second = await(*runtime, client.post("/v1/b", JsonValue(test::Json::object())));
    ASSERT_TRUE(second) << c.name << ": " << second.error().message;
    EXPECT_EQ(second->get()["again"], true) << c.name;
    EXPECT_EQ(engine.accepted(), 2) << c.name;
    EXPECT_EQ(engine.requests().size(), 2u) << c.name;
  }
}

TEST_F(McpClientPool, AConnectionTheEngineClosedWhileIdleIsReplaced) {
  ScriptedEngine engine(socket(), [](const std::string&, int) { return Turn{ok("{}")}; });
  auto client = EngineClient::create(socket()).value();
  ASSERT_TRUE(await(*runtime, client.get("/v1/a")));
  engine.close_open();
  for (auto* method : {"GET", "POST", "PATCH"}) {
    auto answer = std::string(method) == "GET"
                      ? await(*runtime, client.get("/v1/b"))
                      : await(*runtime, std::string(method) == "POST" ? client.post("/v1/b", JsonValue())
                                                                      : client.patch("/v1/b", JsonValue()));
    ASSERT_TRUE(answer) << method << ": " << answer.error().message;
    engine.close_open();
  }
  EXPECT_EQ(engine.accepted(), 4);
  EXPECT_EQ(engine.requests().size(), 4u);
}

// The engine reads the second request on the kept connection and closes it
// unanswered: a GET is sent again on a new connection, a request that may
// have changed something is not, and fails as before.
TEST_F(McpClientPool, OnlyAGetTheEngineDroppedIsSentAgain) {
  for (auto* method : {"GET", "POST", "PATCH", "DELETE"}) {
    std::filesystem::remove(socket());
    ScriptedEngine engine(socket(), [](const std::string&, int i) { return i == 1 ? Turn{} : Turn{ok("{}")}; });
    auto client = EngineClient::create(socket()).value();
    ASSERT_TRUE(await(*runtime, client.get("/v1/a")));
    std::string m = method;
    auto answer = m == "GET"     ? await(*runtime, client.get("/v1/b"))
                  : m == "POST"  ? await(*runtime, client.post("/v1/b", JsonValue()))
                  : m == "PATCH" ? await(*runtime, client.patch("/v1/b", JsonValue()))
                                 : await(*runtime, client.del("/v1/b"));
    if (m == "GET") {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(engine.accepted(), 2);
      EXPECT_EQ(engine.requests(),
                (std::vector<std::string>{"GET /v1/a HTTP/1.1", "GET /v1/b HTTP/1.1", "GET /v1/b HTTP/1.1"}));
    } else {
      ASSERT_FALSE(answer) << method;
      EXPECT_EQ(answer.error().message,
                "The qel engine's answer broke off (the engine closed the connection before its answer ended). Check "
                "that the qel app is open, then try again.")
          << method;
      EXPECT_EQ(engine.accepted(), 1) << method;
      EXPECT_EQ(engine.requests().size(), 2u) << method;
    }
  }
}

// A new connection closed without an answer is a failure, not an empty
// answer, and is not tried again.
TEST_F(McpClientPool, AConnectionClosedUnansweredIsAFailure) {
  ScriptedEngine engine(socket(), [](const std::string&, int) { return Turn{}; });
  auto answer = await(*runtime, EngineClient::create(socket()).value().get("/v1/a"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "The qel engine's answer broke off (the engine closed the connection before its answer ended). Check that "
            "the qel app is open, then try again.");
  EXPECT_FALSE(answer.error().status.has_value());
  EXPECT_EQ(engine.accepted(), 1);
  EXPECT_EQ(engine.requests().size(), 1u);
}

TEST_F(McpClientPool, ParallelCallsEachHaveAConnection) {
  constexpr int kCalls = 6;
  std::mutex mutex;
  std::condition_variable all_in;
  int waiting = 0;
  // The first kCalls requests are answered only once all of them have come,
  // so none can wait for another's connection.
  ScriptedEngine engine(socket(), [&](const std::string&, int i) {
    if (i < kCalls) {
      std::unique_lock lock(mutex);
      ++waiting;
      all_in.notify_all();
      all_in.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= kCalls; });
    }
    return Turn{ok("{}")};
  });
  auto client = EngineClient::create(socket()).value();
  auto round = [&] {
    std::vector<std::future<std::expected<JsonValue, EngineError>>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(std::async(std::launch::async, [&] { return await(*runtime, client.get("/v1/a")); }));
    }
    for (auto& call : calls) {
      auto answer = call.get();
      EXPECT_TRUE(answer) << answer.error().message;
    }
  };
  round();
  EXPECT_EQ(engine.accepted(), kCalls);
  // The connections came back to the client one by one: the next round of
  // calls, one after another, needs no new one.
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(await(*runtime, client.get("/v1/b")));
  EXPECT_EQ(engine.accepted(), kCalls);
  EXPECT_EQ(engine.requests().size(), 2u * kCalls);
}

}  // namespace
