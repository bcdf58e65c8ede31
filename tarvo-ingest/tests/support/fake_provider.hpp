// fake_provider.hpp: a loopback HTTP provider for connector tests.
//
//   test_support::FakeProvider provider;           // listens on 127.0.0.1, any free port
//   provider.script([](const test_support::Call& c) {
//     if (c.path == "/v1/items") return test_support::Reply::json(200, R"({"items":[]})");
//     return test_support::Reply{.status = 404};
//   });
//   auto base = provider.base_url();               // "http://127.0.0.1:40123"
//   test_support::FakeProvider tls(&authority);     // "https://127.0.0.1:40124"
//   provider.calls();                              // every request, in arrival order
//
// Answers come from the script (default: 200 with an empty body), or, when
// queued with `then`, from the queue first, one per request. Connections are
// kept alive. Threads: the provider serves on its own threads; every member
// may be called from any thread. Only 127.0.0.1 is ever bound.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct Call {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t connection = 0;  // which connection carried it, from 1

  // The first value of a header (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection without answering.
  bool hang_up = false;
  // Sent after the head, one piece at a time, `gap` apart (a slow but
  // steady provider); with `stall`, the body then stops short of its
  // declared length until the client lets go.
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
  bool stall = false;

  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
};

class TestAuthority;

class FakeProvider {
 public:
  // Plain HTTP; with an authority, HTTPS with its certificate for 127.0.0.1.
  explicit FakeProvider(const TestAuthority* tls = nullptr);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;

  void script(std::function<Reply(const Call&)> answer);
  void then(Reply reply);
  std::vector<Call> calls() const;
  std::size_t call_count() const;
  std::uint64_t connections() const { return connections_.load(); }

 private:
  void serve();
  void serve_connection(int fd, std::uint64_t id);
  Reply answer(const Call& call);

  const TestAuthority* tls_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::function<Reply(const Call&)> script_;
  std::deque<Reply> queue_;
  std::vector<Call> calls_;
};

}  // namespace test_support
