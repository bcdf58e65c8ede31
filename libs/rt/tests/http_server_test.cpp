#include "rt/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rt/http_client.hpp"
#include "rt/runtime.hpp"
#include "text/case.hpp"

namespace {

using namespace std::chrono_literals;
using rt::http::Reply;
using rt::http::Request;
using rt::http::Response;

constexpr auto kWait = 10s;
constexpr int kWaitMs = 10'000;

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(kWait) == std::future_status::ready;
}

std::optional<std::string> header_of(const Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (text::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// One answer as read off a raw connection.
struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers, lower-cased
  std::string body;
};

// A hand-driven client connection, for what the one-shot client cannot show:
// keep-alive, exact bytes, malformed requests, idle connections.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) error_ = errno;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int connect_error() const { return error_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one answer: its header, then as many body bytes as its
  // Content-Length says (none when `head_only`).
  std::optional<RawAnswer> read_answer(bool head_only = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawAnswer a;
    a.head = text::ascii_lower(pending_.substr(0, end + 4));
    pending_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    std::size_t length = 0;
    if (auto at = a.head.find("content-length: "); at != std::string::npos) {
      length = std::stoul(a.head.substr(at + 16));
    }
    if (head_only) length = 0;
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return a;
  }

  // Sends the request, ends the sending side and reads everything the server
  // sends until it closes.
  std::string exchange_whole(std::string_view request) {
    send(request);
    ::shutdown(fd_, SHUT_WR);
    while (fill()) {}
    return std::exchange(pending_, {});
  }

  // Whether the server closed its end, seen without reading anything (what
  // a client that does not read sees), waiting a bounded time for it.
  bool hung_up() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, kWaitMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  // Whether the server sent something or closed, right now, without waiting.
  bool answered_now() {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return !pending_.empty() || ::poll(&p, 1, 0) == 1;
  }

  // Whether the server closed the connection (end of stream with nothing
  // more sent), waiting a bounded time for it.
  bool closed_by_peer() {
    if (!pending_.empty()) return false;
    return !fill() && pending_.empty() && eof_;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  int error_ = 0;
  bool eof_ = false;
  std::string pending_;
};

// Waits until pred() holds, at most kWait.
template <class F>
bool test_eventually(F pred) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string get(std::string_view target) { return fmt::format("GET {} HTTP/1.1\r\nHost: engine\r\n\r\n", target); }

class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    path = fmt::format("/tmp/rt-{}-{}.sock", ::getpid(), counter++);
    std::filesystem::remove(path);
    auto r = rt::Runtime::create({.workers = 2});
    ASSERT_TRUE(r) << r.error().chain();
    runtime = std::move(*r);
  }

  void TearDown() override {
    stop.request_stop();
    if (server.joinable()) server.join();
    runtime.reset();
    std::filesystem::remove(path);
  }

  // Serves on a thread of its own; `outcome` gets "" for a normal end, or
  // the error chain.
  void start(rt::http::Handler handler, rt::http::ServeOptions options = {}) {
    auto listener = rt::http::listen_unix(*runtime, path);
    ASSERT_TRUE(listener) << listener.error().message();
    server = std::thread([this, l = std::move(*listener), h = std::move(handler), o = std::move(options)]() mutable {
      auto r = rt::http::serve(*runtime, std::move(l), std::move(h), std::move(o), stop);
      done.set_value(r ? std::string() : r.error().chain());
    });
  }

  // Answers with what it was asked, and counts its calls.
  rt::http::Handler echo() {
    return [this](Request&& req, Reply reply) {
      ++calls;
      auto thing = req.header("x-THING");
      reply(Response{201,
                     {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Echo", "yes"}},
                     fmt::format("{} {} [{}] {}", req.method, req.target, req.body, thing ? *thing : "-")});
    };
  }

  std::unique_ptr<rt::Runtime> runtime;
  std::filesystem::path path;
  rt::http::StopSource stop;
  std::thread server;
  std::promise<std::string> done;
  std::future<std::string> outcome = done.get_future();
  std::atomic<int> calls{0};
};

TEST_F(HttpServer, AnswersRequests) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::vector<rt::http::Header> headers;
    const char* echoed;
  } cases[] = {
      {"GET", "/v1/status?x=1&y=%20z", "", {}, "GET /v1/status?x=1&y=%20z [] -"},
      {"POST", "/v1/items", R"({"a":1})", {{"X-Thing", "hello"}}, R"(POST /v1/items [{"a":1}] hello)"},
      {"DELETE", "/v1/items/7", "", {}, "DELETE /v1/items/7 [] -"},
  };
  start(echo());
  for (auto& c : cases) {
    auto r = rt::http::request_unix(path, c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 201u) << c.target;
    EXPECT_EQ(r->body, c.echoed);
    EXPECT_EQ(header_of(*r, "x-echo"), "yes");
    EXPECT_EQ(header_of(*r, "content-length"), std::to_string(r->body.size()));
  }
}

TEST_F(HttpServer, ResponseHelpersSetTheContentType) {
  start([](Request&& req, Reply reply) {
    reply(req.target == "/json" ? Response::json(200, "{}") : Response::text(404, "Not here"));
  });
  struct Case {
    const char* target;
    unsigned status;
    const char* type;
  } cases[] = {{"/json", 200, "application/json"}, {"/text", 404, "text/plain; charset=utf-8"}};
  for (auto& c : cases) {
    auto r = rt::http::request_unix(path, "GET", c.target);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(header_of(*r, "content-type"), c.type);
  }
}

TEST_F(HttpServer, KeepsTheConnectionForAnotherRequest) {
  start(echo());
  RawConnection conn(path);
  ASSERT_EQ(conn.connect_error(), 0);
  conn.send(get("/first"));
  auto first = conn.read_answer();
  ASSERT_TRUE(first);
  conn.send("POST /second HTTP/1.1\r\nHost: engine\r\nContent-Length: 2\r\n\r\nhi");
  auto second = conn.read_answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->body, "GET /first [] -");
  EXPECT_EQ(second->body, "POST /second [hi] -");
  EXPECT_EQ(first->head.find("connection: close"), std::string::npos);
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(HttpServer, ServesTheRequestsOfAKeptConnectionOnALaneThreadOfItsOwn) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  start([&](Request&& req, Reply reply) {
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(req.target, std::this_thread::get_id());
    }
    reply(Response::text(200, "ok"));
  });
  // Both connections are open at once: the second is given the lane the
  // first does not hold. The first request of each is served where it was
  // accepted, the rest on the connection's lane.
  RawConnection a(path), b(path);
  ASSERT_EQ(a.connect_error(), 0);
  ASSERT_EQ(b.connect_error(), 0);
  for (int i = 0; i < 20; ++i) {
    for (auto* conn : {&a, &b}) {
      conn->send(get(conn == &a ? "/a" : "/b"));
      ASSERT_TRUE(conn->read_answer());
    }
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 40u);
  std::optional<std::thread::id> thread_a, thread_b;
  std::size_t index = 0;
  for (const auto& [target, id] : seen) {
    if (index++ < 2) continue;  // the first of each
    auto& thread = target == "/a" ? thread_a : thread_b;
    if (!thread) thread = id;
    EXPECT_EQ(*thread, id) << target << " " << index;
  }
  ASSERT_TRUE(thread_a && thread_b);
  EXPECT_NE(*thread_a, *thread_b);
}

TEST_F(HttpServer, RefusesABodyOverTheLimitWithoutCallingTheHandler) {
  std::mutex m;
  std::vector<std::string> asked;
  rt::http::ServeOptions options{[&](std::string_view method, std::string_view target) -> std::size_t {
    std::lock_guard lock(m);
    asked.push_back(fmt::format("{} {}", method, target));
    return target.starts_with("/small") ? 8 : 1024;
  }};
  start(echo(), std::move(options));
  struct Case {
    const char* target;
    std::size_t size;
    unsigned status;
  } cases[] = {{"/small?q=1", 9, 413}, {"/small", 8, 201}, {"/big", 100, 201}};
  for (auto& c : cases) {
    int before = calls.load();
    auto r = rt::http::request_unix(path, "POST", c.target, std::string(c.size, 'x'));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, c.status) << c.target << " " << c.size;
    EXPECT_EQ(calls.load() - before, c.status == 413 ? 0 : 1) << c.target;
    if (c.status == 413) {
      EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
    }
  }
  std::lock_guard lock(m);
  EXPECT_EQ(asked.front(), "POST /small?q=1");
}

TEST_F(HttpServer, RefusesAChunkedBodyOverTheLimit) {
  start(echo(), {[](std::string_view, std::string_view) -> std::size_t { return 8; }});
  RawConnection conn(path);
  conn.send(
      "POST /x HTTP/1.1\r\nHost: engine\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n");
  auto a = conn.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServer, AnswersABodyOverTheLimitAsTheOptionsSayAndCloses) {
  rt::http::ServeOptions options{[](std::string_view, std::string_view) -> std::size_t { return 8; }};
  options.over_limit = [](std::string_view method, std::string_view target) -> Response {
    if (target.starts_with("/throws")) throw std::runtime_error("no answer");
    if (!target.starts_with("/read"))
      return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    return Response::json(400, fmt::format(R"({{"error":"{} {} is too large"}})", method, target));
  };
  start(echo(), std::move(options));
  const std::string plain = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    std::string request;
    std::string body;
    std::string type;
  } cases[] = {
      {"POST /read?q=1 HTTP/1.1\r\nHost: engine\r\nContent-Length: 9\r\n\r\n123456789",
       R"({"error":"POST /read?q=1 is too large"})", "application/json"},
      {"GET /read HTTP/1.1\r\nHost: engine\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
       R"({"error":"GET /read is too large"})", "application/json"},
      {"PUT /read HTTP/1.1\r\nHost: engine\r\nExpect: 100-continue\r\nContent-Length: 50\r\n\r\n",
       R"({"error":"PUT /read is too large"})", "application/json"},
      {"POST /other HTTP/1.1\r\nHost: engine\r\nContent-Length: 9\r\n\r\n123456789", plain,
       "text/plain; charset=utf-8"},
      {"POST /throws HTTP/1.1\r\nHost: engine\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n", plain,
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    RawConnection conn(path);
    conn.send(c.request);
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, 413) << c.request;
    EXPECT_EQ(a->body, c.body) << c.request;
    EXPECT_NE(a->head.find("content-type: " + c.type + "\r\n"), std::string::npos) << a->head;
    EXPECT_NE(a->head.find("connection: close\r\n"), std::string::npos) << a->head;
    EXPECT_TRUE(conn.closed_by_peer()) << c.request;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServer, AnswersContinueOnlyForABodyWithinTheLimit) {
  start(echo(), {[](std::string_view, std::string_view) -> std::size_t { return 8; }});
  RawConnection fits(path);
  fits.send("POST /x HTTP/1.1\r\nHost: engine\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = fits.read_answer();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  fits.send("hello");
  auto final_answer = fits.read_answer();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->body, "POST /x [hello] -");

  RawConnection too_big(path);
  too_big.send("POST /x HTTP/1.1\r\nHost: engine\r\nExpect: 100-continue\r\nContent-Length: 50\r\n\r\n");
  auto refused = too_big.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(too_big.closed_by_peer());
}

TEST_F(HttpServer, HeadSendsTheHeadersOfTheBodyButNoBody) {
  std::mutex m;
  std::vector<std::string> methods;
  start([&](Request&& req, Reply reply) {
    {
      std::lock_guard lock(m);
      methods.push_back(req.method);
    }
    reply(Response::text(200, "hello"));
  });
  RawConnection conn(path);
  conn.send("HEAD /page HTTP/1.1\r\nHost: engine\r\n\r\n");
  auto head = conn.read_answer(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_NE(head->head.find("content-length: 5\r\n"), std::string::npos) << head->head;
  // Any body byte of the HEAD answer would show up in front of this one.
  conn.send(get("/page"));
  auto next = conn.read_answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "hello");

  auto r = rt::http::request_unix(path, "HEAD", "/page");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(header_of(*r, "content-length"), "5");
  std::lock_guard lock(m);
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "HEAD"}));
}

TEST_F(HttpServer, WritesTheAnswersHeadByteForByteWhateverItsHeaders) {
  std::vector<rt::http::Header> many;
  for (int i = 0; i < 20; ++i) many.push_back({fmt::format("X-{}", i), "v"});
  start([&](Request&& req, Reply reply) {
    const std::string& t = req.target;
    if (t == "/json") return reply(Response::json(200, "{}"));
    if (t == "/repeated")
      return reply(Response{200, {{"X-A", "1"}, {"Content-Type", "text/plain"}, {"x-a", "2"}}, "ab"});
    if (t == "/padded") return reply(Response{201, {{"X-Pad", "  v \t"}, {"X-Empty", ""}}, "c"});
    if (t == "/left-out") return reply(Response{200, {{"Bad Name", "x"}, {"Content-Length", "9"}, {"X-B", "y"}}, "d"});
    if (t == "/none") return reply(Response{204, {{"X-C", "z"}}, "ignored"});
    if (t == "/odd") return reply(Response{299, {}, "e"});
    if (t == "/many") return reply(Response{200, many, "f"});
    reply(Response::text(404, "no"));
  });
  std::string many_head;
  for (int i = 0; i < 20; ++i) many_head += fmt::format("X-{}: v\r\n", i);
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /json HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"GET /json HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"},
      {"GET /json HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"GET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}"},
      {"HEAD /json HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
      {"GET /repeated HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nab"},
      {"GET /padded HTTP/1.1\r\n\r\n", "HTTP/1.1 201 Created\r\nX-Pad: v\r\nX-Empty: \r\nContent-Length: 1\r\n\r\nc"},
      {"GET /left-out HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nX-B: y\r\nContent-Length: 1\r\n\r\nd"},
      {"GET /none HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-C: z\r\n\r\n"},
      {"GET /odd HTTP/1.1\r\n\r\n", "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 1\r\n\r\ne"},
      {"GET /many HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n" + many_head + "Content-Length: 1\r\n\r\nf"},
  };
  for (const auto& c : cases) {
    RawConnection conn(path);
    ASSERT_EQ(conn.connect_error(), 0);
    EXPECT_EQ(conn.exchange_whole(c.request), c.answer) << c.request;
  }
}

TEST_F(HttpServer, RefusesMalformedRequestsAndCloses) {
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n", 431},
      // One field of 64 KiB, well within the section's limit.
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n" + std::string(64 * 1024, 'X') + ": a\r\n\r\n", 431},
      // A body whose length nobody knows: what follows it must not be read
      // as another request.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
  };
  start(echo());
  for (auto& c : cases) {
    RawConnection conn(path);
    conn.send(c.request);
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << c.request.substr(0, 40);
    EXPECT_EQ(a->status, c.status) << c.request.substr(0, 40);
    EXPECT_TRUE(conn.closed_by_peer()) << c.request.substr(0, 40);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServer, AnswersForAHandlerThatFails) {
  start([](Request&& req, Reply reply) {
    if (req.target == "/throws") throw std::runtime_error("no such table");
    if (req.target == "/drops") return;
    if (req.target == "/twice") {
      reply(Response::text(200, "first"));
      reply(Response::text(200, "second"));
      return;
    }
    reply(Response::text(200, "fine"));
  });
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"/throws", 500, "Internal Server Error"},
      {"/drops", 500, "Internal Server Error"},
      {"/twice", 200, "first"},
      {"/fine", 200, "fine"},
  };
  for (auto& c : cases) {
    auto r = rt::http::request_unix(path, "GET", c.target);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
}

TEST_F(HttpServer, StopWaitsForTheRequestInFlightAndClosesIdleConnections) {
  std::promise<Reply> slow;
  auto slow_f = slow.get_future();
  start([&](Request&& req, Reply reply) {
    if (req.target == "/slow") {
      slow.set_value(std::move(reply));
      return;
    }
    reply(Response::text(200, "quick"));
  });

  RawConnection idle(path);
  idle.send(get("/quick"));
  ASSERT_TRUE(idle.read_answer());  // accepted and served: now idle

  auto in_flight = std::async(std::launch::async, [&] { return rt::http::request_unix(path, "GET", "/slow"); });
  ASSERT_TRUE(ready(slow_f));
  Reply reply = slow_f.get();

  stop.request_stop();
  EXPECT_TRUE(idle.closed_by_peer());
  RawConnection late(path);
  EXPECT_EQ(late.connect_error(), ECONNREFUSED);
  // The answer is still owed, so serving cannot have ended.
  EXPECT_NE(outcome.wait_for(0s), std::future_status::ready);

  std::thread([&] { reply(Response::text(200, "slow but sure")); }).join();
  ASSERT_TRUE(ready(in_flight));
  auto r = in_flight.get();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->body, "slow but sure");
  EXPECT_EQ(header_of(*r, "connection"), "close");
  ASSERT_TRUE(ready(outcome));
  EXPECT_EQ(outcome.get(), "");
}

rt::http::ServeOptions with_limits(rt::http::Limits limits) {
  rt::http::ServeOptions o;
  o.limits = limits;
  return o;
}

// Requests sent in one burst are answered in the order they came, whether
// the handler answers at once, later from another thread or through a copy of
// its Reply (the other copies dropped unused); the kept connection is still
// closed once it has been idle for the idle time-out.
TEST_F(HttpServer, AnswersAPipelinedBurstInOrderAndStillClosesWhenIdle) {
  std::mutex mutex;
  std::vector<std::thread> later;
  start(
      [&](Request&& req, Reply reply) {
        auto body = fmt::format("{} {} [{}]", req.method, req.target, req.body);
        if (req.target.starts_with("/later")) {
          std::lock_guard lock(mutex);
          later.emplace_back([reply = std::move(reply), body = std::move(body)] { reply(Response::json(200, body)); });
          return;
        }
        if (req.target.starts_with("/copied")) {
          Reply copy = reply;
          Reply unused = reply;
          reply = nullptr;
          copy(Response::text(202, body));
          return;
        }
        reply(Response::text(200, body));
      },
      with_limits({.idle_timeout = 300ms}));
  std::string burst;
  std::vector<std::pair<int, std::string>> expected;
  for (int i = 0; i < 30; ++i) {
    switch (i % 4) {
      case 0:
        burst += get(fmt::format("/now/{}", i));
        expected.emplace_back(200, fmt::format("GET /now/{} []", i));
        break;
      case 1:
        burst += get(fmt::format("/later/{}", i));
        expected.emplace_back(200, fmt::format("GET /later/{} []", i));
        break;
      case 2:
        burst += fmt::format("POST /copied/{} HTTP/1.1\r\nHost: engine\r\nContent-Length: 3\r\n\r\nb{:02}", i, i);
        expected.emplace_back(202, fmt::format("POST /copied/{} [b{:02}]", i, i));
        break;
      default:
        burst += fmt::format(
            "POST /now/{} HTTP/1.1\r\nHost: engine\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nc{}\r\n0\r\n\r\n", i,
            i % 10);
        expected.emplace_back(200, fmt::format("POST /now/{} [c{}]", i, i % 10));
    }
  }
  RawConnection conn(path);
  ASSERT_EQ(conn.connect_error(), 0);
  conn.send(burst);
  for (const auto& [status, body] : expected) {
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << body;
    EXPECT_EQ(a->status, status) << body;
    EXPECT_EQ(a->body, body);
    EXPECT_EQ(a->head.find("connection: close"), std::string::npos) << body;
  }
  conn.send(get("/now/last"));
  auto last = conn.read_answer();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "GET /now/last []");
  const auto idle_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn.closed_by_peer());
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 250ms);
  std::lock_guard lock(mutex);
  for (auto& t : later) t.join();
}

// Requests whose answers a handler gives later, from a thread of its own,
// held until the test lets them go; each request's client_gone is kept.
class HeldAnswers {
 public:
  rt::http::Handler handler() {
    return [this](Request&& req, Reply reply) {
      if (!req.target.starts_with("/held")) {
        reply(Response::text(200, req.target));
        return;
      }
      std::lock_guard lock(mutex_);
      held_.push_back({req.target, req.client_gone, std::move(reply)});
      changed_.notify_all();
    };
  }
  // Waits, a bounded time, until `n` requests are held.
  bool wait_for_held(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return held_.size() >= n; });
  }
  std::stop_token gone(std::size_t i) {
    std::lock_guard lock(mutex_);
    return held_.at(i).gone;
  }
  void answer(std::size_t i) {
    Reply reply;
    std::string target;
    {
      std::lock_guard lock(mutex_);
      reply = std::exchange(held_.at(i).reply, nullptr);
      target = held_.at(i).target;
    }
    std::thread([reply = std::move(reply), target] { reply(Response::text(200, target)); }).join();
  }

 private:
  struct Held {
    std::string target;
    std::stop_token gone;
    Reply reply;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Held> held_;
};

// Waits, a bounded time, until the token's stop is asked.
bool stop_seen(const std::stop_token& token) {
  auto seen = std::make_shared<std::promise<void>>();
  auto f = seen->get_future();
  std::stop_callback on_stop(token, [seen] { seen->set_value(); });
  return ready(f);
}

// A client that hangs up while its answer is being made is told to the
// handler, whichever way the server was serving it; the late answer then
// goes nowhere, and the server serves the next client as ever.
TEST_F(HttpServer, TellsTheHandlerWhenTheClientHangsUpBeforeItsAnswer) {
  HeldAnswers held;
  start(held.handler());
  struct Case {
    const char* name;
    bool kept_before;  // a first request answered, so that the connection runs on a lane
  } cases[] = {{"first request", false}, {"kept connection", true}};
  std::size_t next = 0;
  for (const auto& c : cases) {
    auto conn = std::make_unique<RawConnection>(path);
    ASSERT_EQ(conn->connect_error(), 0);
    if (c.kept_before) {
      conn->send(get("/now"));
      auto a = conn->read_answer();
      ASSERT_TRUE(a) << c.name;
    }
    conn->send(get("/held"));
    ASSERT_TRUE(held.wait_for_held(next + 1)) << c.name;
    EXPECT_FALSE(held.gone(next).stop_requested()) << c.name;
    conn.reset();
    EXPECT_TRUE(stop_seen(held.gone(next))) << c.name;
    held.answer(next);
    ++next;
  }
  auto r = rt::http::request_unix(path, "GET", "/after");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->body, "/after");
}

// A client that stays is never told it has gone: its late answer comes in
// place, a request it pipelines meanwhile is read and answered after it, and
// the connection goes on for more.
TEST_F(HttpServer, AClientThatStaysGetsItsLateAnswerAndWhatItPipelinedMeanwhile) {
  HeldAnswers held;
  start(held.handler());
  RawConnection conn(path);
  ASSERT_EQ(conn.connect_error(), 0);
  conn.send(get("/held/1"));
  ASSERT_TRUE(held.wait_for_held(1));
  // Sent while the server waits for the first answer: the next request in
  // the socket, not a client going away.
  conn.send(get("/held/2"));
  EXPECT_FALSE(conn.answered_now());
  held.answer(0);
  auto first = conn.read_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "/held/1");
  EXPECT_EQ(first->head.find("connection: close"), std::string::npos);
  ASSERT_TRUE(held.wait_for_held(2));
  held.answer(1);
  auto second = conn.read_answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "/held/2");
  conn.send(get("/now"));
  auto third = conn.read_answer();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "/now");
  EXPECT_FALSE(held.gone(0).stop_requested());
  EXPECT_FALSE(held.gone(1).stop_requested());
}

// Every way a handler can answer within its call, on one kept connection
// with the requests sent in one burst: each answer whole and in its place,
// the connection going on after each but the one that asks to close.
TEST_F(HttpServer, AnswersGivenWithinTheHandlerKeepTheirBytesAndTheirOrder) {
  const std::string big(4 * 1024 * 1024, 'z');  // more than the socket takes at once
  start([&](Request&& req, Reply reply) {
    const std::string& t = req.target;
    if (t == "/plain") return reply(Response::text(200, "plain"));
    if (t == "/head") return reply(Response::text(200, "hidden"));
    if (t == "/none") return reply(Response{204, {{"X-C", "z"}}, "ignored"});
    if (t == "/invalid") return reply(Response{42, {}, "never"});
    if (t == "/repeated") return reply(Response{200, {{"X-A", "1"}, {"x-a", "2"}}, "ab"});
    if (t == "/big") return reply(Response::text(200, big));
    if (t == "/twice") {
      reply(Response::text(200, "first"));
      return reply(Response::text(200, "second"));
    }
    if (t == "/throws") {
      reply(Response::text(200, "answered"));
      throw std::runtime_error("after the answer");
    }
    if (t == "/close") return reply(Response{200, {{"Connection", "close"}}, "bye"});
    reply(Response::text(404, "no"));
  });
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string in_head;  // lower-cased
  } cases[] = {
      {get("/plain"), 200, "plain", "content-length: 5\r\n"},
      {"HEAD /head HTTP/1.1\r\nHost: engine\r\n\r\n", 200, "", "content-length: 6\r\n"},
      {get("/none"), 204, "", "x-c: z\r\n"},
      {get("/invalid"), 500, "Internal Server Error", "content-type: text/plain"},
      {get("/repeated"), 200, "ab", "x-a: 1\r\nx-a: 2\r\n"},
      {get("/big"), 200, big, "content-length: 4194304\r\n"},
      {get("/twice"), 200, "first", "content-length: 5\r\n"},
      {get("/throws"), 200, "answered", "content-length: 8\r\n"},
      {"POST /plain HTTP/1.1\r\nHost: engine\r\nContent-Length: 2\r\n\r\nhi", 200, "plain", "content-length: 5\r\n"},
      {get("/close"), 200, "bye", "connection: close\r\n"},
  };
  RawConnection conn(path);
  ASSERT_EQ(conn.connect_error(), 0);
  // The first request is served where the connection was accepted, the
  // burst where the kept connection goes on.
  conn.send(get("/plain"));
  ASSERT_TRUE(conn.read_answer());
  std::string burst;
  for (const auto& c : cases) burst += c.request;
  conn.send(burst);
  for (const auto& c : cases) {
    const bool head_only = c.request.starts_with("HEAD");
    auto a = conn.read_answer(head_only || c.status == 204);
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    EXPECT_EQ(a->body.size(), c.body.size()) << c.request;
    EXPECT_TRUE(a->body == c.body) << c.request;
    EXPECT_NE(a->head.find(c.in_head), std::string::npos) << a->head;
    if (c.status != 204 && !head_only) {
      EXPECT_NE(a->head.find(fmt::format("content-length: {}\r\n", c.body.size())), std::string::npos) << a->head;
    }
    EXPECT_EQ(a->head.find("connection: close") != std::string::npos, c.request.find("/close") != std::string::npos)
        << c.request;
  }
  EXPECT_TRUE(conn.closed_by_peer());
}

// An answer given within the handler's call is on its way before the
// handler returns, on the connection's first request and on its later ones.
TEST_F(HttpServer, WritesAnAnswerGivenWithinTheHandlerBeforeTheHandlerReturns) {
  std::mutex mutex;
  std::vector<std::shared_ptr<std::promise<void>>> read_by_client;
  std::vector<bool> seen_before_return;
  start([&](Request&&, Reply reply) {
    auto read = std::make_shared<std::promise<void>>();
    {
      std::lock_guard lock(mutex);
      read_by_client.push_back(read);
    }
    reply(Response::text(200, "early"));
    auto f = read->get_future();
    const bool seen = ready(f);
    std::lock_guard lock(mutex);
    seen_before_return.push_back(seen);
  });
  RawConnection conn(path);
  ASSERT_EQ(conn.connect_error(), 0);
  for (int i = 0; i < 3; ++i) {
    conn.send(get("/early"));
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, "early");
    std::lock_guard lock(mutex);
    ASSERT_EQ(read_by_client.size(), static_cast<std::size_t>(i + 1));
    read_by_client.back()->set_value();
  }
  ASSERT_TRUE(test_eventually([&] {
    std::lock_guard lock(mutex);
    return seen_before_return.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen_before_return, (std::vector<bool>{true, true, true}));
}

// A kept connection whose next request arrives in pieces: nothing is
// answered before the request is whole, then it is.
TEST_F(HttpServer, AnswersARequestThatArrivesInParts) {
  start(echo());
  RawConnection conn(path);
  ASSERT_EQ(conn.connect_error(), 0);
  conn.send(get("/first"));
  ASSERT_TRUE(conn.read_answer());
  const std::vector<std::vector<std::string>> requests = {
      {"GET /second HTTP/1.1\r\nHo", "st: engine\r\n\r\n"},
      {"POST /third HTTP/1.1\r\nHost: engine\r\nContent-Length: 4\r\n\r\nab", "cd"},
      {"POST /fourth HTTP/1.1\r\nHost: engine\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nef\r\n", "0\r\n\r\n"},
  };
  const char* answers[] = {"GET /second [] -", "POST /third [abcd] -", "POST /fourth [ef] -"};
  int served = 1;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    conn.send(requests[i][0]);
    EXPECT_FALSE(conn.answered_now()) << i;
    EXPECT_EQ(calls.load(), served) << i;
    conn.send(requests[i][1]);
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, answers[i]);
    EXPECT_EQ(calls.load(), ++served);
  }
}

TEST_F(HttpServer, ClosesAConnectionThatStopsSendingItsRequest) {
  start(echo(), with_limits({.read_timeout = 100ms}));
  const std::string partial[] = {
      "G",
      "GET /half HTTP/1.1\r\nHost: en",
      "POST /x HTTP/1.1\r\nHost: engine\r\nContent-Length: 10\r\n\r\nabc",
      "POST /x HTTP/1.1\r\nHost: engine\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
  };
  for (const auto& request : partial) {
    RawConnection conn(path);
    conn.send(request);
    EXPECT_TRUE(conn.closed_by_peer()) << request;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServer, ClosesAnIdleKeepAliveConnection) {
  start(echo(), with_limits({.idle_timeout = 100ms}));
  RawConnection conn(path);
  conn.send(get("/first"));
  auto a = conn.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head.find("connection: close"), std::string::npos);
  EXPECT_TRUE(conn.closed_by_peer());
  RawConnection silent(path);
  EXPECT_TRUE(silent.closed_by_peer());
}

// Answers of 64 KiB, so that a client that sends requests without reading
// fills its socket quickly.
rt::http::Handler big_answers() {
  return [](Request&&, Reply reply) { reply(Response::text(200, std::string(64 * 1024, 'z'))); };
}

std::string many_gets(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += get("/big");
  return out;
}

TEST_F(HttpServer, DropsAClientThatDoesNotReadItsAnswers) {
  start(big_answers(), with_limits({.write_timeout = 100ms}));
  RawConnection deaf(path);
  deaf.send(many_gets(100));
  EXPECT_TRUE(deaf.hung_up());
  auto r = rt::http::request_unix(path, "GET", "/big");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 200u);
}

TEST_F(HttpServer, DrainClosesWhatWouldHoldItAndEndsWithinItsBound) {
  std::promise<void> asked;
  auto asked_f = asked.get_future();
  std::vector<Reply> kept;
  start(
      [&](Request&& req, Reply reply) {
        if (req.target == "/never") {
          kept.push_back(std::move(reply));
          asked.set_value();
          return;
        }
        reply(Response::text(200, std::string(64 * 1024, 'z')));
      },
      with_limits({.read_timeout = 60s, .idle_timeout = 60s, .write_timeout = 60s, .drain_timeout = 300ms}));
  RawConnection half(path);
  half.send("GET /half HTTP/1.1\r\nHost: en");
  RawConnection deaf(path);
  deaf.send(many_gets(100));
  RawConnection waiting(path);
  waiting.send(get("/never"));
  ASSERT_TRUE(ready(asked_f));

  stop.request_stop();
  // Half a request head is no request yet: it goes at once.
  EXPECT_TRUE(half.closed_by_peer());
  ASSERT_TRUE(ready(outcome));
  EXPECT_EQ(outcome.get(), "");
  EXPECT_TRUE(deaf.hung_up());
  EXPECT_TRUE(waiting.closed_by_peer());
  server.join();
  kept.clear();
}

TEST_F(HttpServer, AnswersConnectionsPastTheCap503AndStillServesWhatItMayServe) {
  rt::http::ServeOptions options = with_limits({.max_connections = 2});
  options.served_past_cap = [](std::string_view method, std::string_view target) {
    return method == "GET" && target == "/status";
  };
  start(echo(), std::move(options));
  auto first = std::make_unique<RawConnection>(path);
  first->send(get("/one"));
  ASSERT_TRUE(first->read_answer());
  RawConnection second(path);
  second.send(get("/two"));
  ASSERT_TRUE(second.read_answer());

  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: engine\r\n\r\n", 503},
      {"POST /status HTTP/1.1\r\nHost: engine\r\nContent-Length: 2\r\n\r\nhi", 503},
      {"GET /status HTTP/1.1\r\nHost: engine\r\n\r\n", 201},
  };
  for (const auto& c : cases) {
    RawConnection past(path);
    past.send(c.request);
    auto a = past.read_answer();
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    if (c.status == 503) {
      EXPECT_EQ(a->body, "Service Unavailable: too many open connections; try again shortly");
    }
    EXPECT_NE(a->head.find("connection: close"), std::string::npos) << c.request;
    EXPECT_TRUE(past.closed_by_peer()) << c.request;
  }

  // Past the few let in beyond the cap, a connection is told at once.
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<RawConnection>(path));
  RawConnection no_room(path);
  auto told = no_room.read_answer();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->status, 503);
  silent.clear();

  // A place that comes free is taken again.
  first.reset();
  EXPECT_TRUE(test_eventually([&] {
    auto r = rt::http::request_unix(path, "GET", "/again");
    return r && r->status == 201;
  }));
}

// A connection that holds 800 bytes of the body budget: a body declared that
// long of which only the first bytes are sent. Made when the probe (a body
// the budget has no room for beside it) is refused: the server counted the
// held body. A probe counted before the holder's header has the holder
// refused instead; then a new holder is sent.
std::unique_ptr<RawConnection> hold_800_bytes(const std::filesystem::path& path, std::size_t probe_size) {
  auto make = [&] {
    auto holder = std::make_unique<RawConnection>(path);
    holder->send("POST /held HTTP/1.1\r\nHost: engine\r\nContent-Length: 800\r\n\r\n" + std::string(100, 'a'));
    return holder;
  };
  auto holder = make();
  bool held = test_eventually([&] {
    if (holder->answered_now()) holder = make();
    RawConnection probe(path);
    probe.send("POST /probe HTTP/1.1\r\nHost: engine\r\nContent-Length: " + std::to_string(probe_size) + "\r\n\r\n" +
               std::string(probe_size, 'b'));
    auto a = probe.read_answer();
    return a && a->status == 503;
  });
  EXPECT_TRUE(held);
  return holder;
}

TEST_F(HttpServer, BodiesBeyondTheBudgetAreRefusedWhileOthersAreServed) {
  rt::http::ServeOptions options = with_limits({.body_budget = 1000});
  start(echo(), std::move(options));
  auto holder_kept = hold_800_bytes(path, 300);
  ASSERT_FALSE(::testing::Test::HasFailure());
  RawConnection& holder = *holder_kept;
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: engine\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'c'), 503},
      {"POST /x HTTP/1.1\r\nHost: engine\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" + std::string(300, 'd') +
           "\r\n0\r\n\r\n",
       503},
      {"POST /x HTTP/1.1\r\nHost: engine\r\nContent-Length: 150\r\n\r\n" + std::string(150, 'e'), 201},
      {"GET /x HTTP/1.1\r\nHost: engine\r\n\r\n", 201},
  };
  for (const auto& c : cases) {
    RawConnection conn(path);
    conn.send(c.request);
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << c.request.substr(0, 60);
    EXPECT_EQ(a->status, c.status) << c.request.substr(0, 60);
    if (c.status == 503) {
      EXPECT_EQ(a->body, "Service Unavailable: too many request bodies are being received; try again shortly");
      EXPECT_TRUE(conn.closed_by_peer());
    }
  }
  holder.send(std::string(700, 'a'));
  auto held = holder.read_answer();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 201);
  // Answered bodies give their bytes back.
  for (int i = 0; i < 3; ++i) {
    auto r = rt::http::request_unix(path, "POST", "/after", std::string(800, 'f'));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 201u);
  }
}

// A chunked body refused halfway gives back the part it took at once, while
// its connection still drains: the request after it has the room again.
TEST_F(HttpServer, ARefusedChunkedBodyGivesItsBytesBackAtOnce) {
  start(echo(), with_limits({.body_budget = 1000}));
  auto holder = hold_800_bytes(path, 300);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto begin_chunked = [&] {
    auto chunked = std::make_unique<RawConnection>(path);
    chunked->send("POST /x HTTP/1.1\r\nHost: engine\r\nTransfer-Encoding: chunked\r\n\r\n96\r\n" +
                  std::string(150, 'c') + "\r\n");
    return chunked;
  };
  auto chunked_kept = begin_chunked();
  // The first 150 bytes are counted once a 100-byte body no longer fits (a
  // probe counted first has the chunk refused instead: then it is sent
  // again).
  ASSERT_TRUE(test_eventually([&] {
    if (chunked_kept->answered_now()) chunked_kept = begin_chunked();
    RawConnection probe(path);
    probe.send("POST /probe HTTP/1.1\r\nHost: engine\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'p'));
    auto a = probe.read_answer();
    return a && a->status == 503;
  }));
  RawConnection& chunked = *chunked_kept;
  chunked.send("96\r\n" + std::string(150, 'c') + "\r\n");
  auto refused = chunked.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // The refused connection is still open; its 150 bytes are back already.
  RawConnection next(path);
  next.send("POST /x HTTP/1.1\r\nHost: engine\r\nContent-Length: 150\r\n\r\n" + std::string(150, 'e'));
  auto a = next.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 201);
}

TEST(CountedBudget, GivesBackWhatAHoldTook) {
  auto budget = rt::http::counted_budget(100);
  auto a = budget->hold();
  EXPECT_TRUE(a->grow(60));
  auto b = budget->hold();
  EXPECT_FALSE(b->grow(41));
  EXPECT_TRUE(b->grow(40));
  EXPECT_FALSE(b->grow(1));
  a.reset();
  EXPECT_TRUE(b->grow(60));
  EXPECT_FALSE(budget->hold()->grow(std::numeric_limits<std::size_t>::max()));
}

TEST_F(HttpServer, ReturnsAtOnceWhenStoppedBeforeServing) {
  stop.request_stop();
  start(echo());
  ASSERT_TRUE(ready(outcome));
  EXPECT_EQ(outcome.get(), "");
}

TEST_F(HttpServer, EndsWhenTheRuntimeShutsDownUnderIt) {
  std::promise<void> asked;
  auto asked_f = asked.get_future();
  Reply kept;
  start([&](Request&&, Reply reply) {
    kept = std::move(reply);  // never answered
    asked.set_value();
  });
  auto pending = std::async(std::launch::async, [&] { return rt::http::request_unix(path, "GET", "/never"); });
  ASSERT_TRUE(ready(asked_f));
  runtime->shutdown();
  ASSERT_TRUE(ready(outcome));
  EXPECT_EQ(outcome.get(), "the async runtime shut down while serving");
  ASSERT_TRUE(ready(pending));
  EXPECT_FALSE(pending.get());
  // Late answers go nowhere, even once the runtime is gone.
  kept(Response::text(200, "too late"));
  server.join();
  runtime.reset();
  kept = nullptr;
}

TEST_F(HttpServer, RefusesToBlockAnAsyncWorker) {
  auto listener = rt::http::listen_unix(*runtime, path);
  ASSERT_TRUE(listener) << listener.error().message();
  std::promise<std::string> refused;
  auto refused_f = refused.get_future();
  runtime->spawn([&] {
    auto r = rt::http::serve(*runtime, std::move(*listener), echo(), {}, stop);
    refused.set_value(r ? "served" : r.error().message());
  });
  ASSERT_TRUE(ready(refused_f));
  EXPECT_EQ(refused_f.get(), "serving must not block an async worker thread");
}

TEST(ListenUnix, FailsWithTheSystemsReason) {
  auto runtime = rt::Runtime::create({.workers = 1}).value();
  auto taken = fmt::format("/tmp/rt-{}-taken", ::getpid());
  std::ofstream(taken).put('x');
  struct Case {
    std::string path;
    std::errc error;
  } cases[] = {
      {"/tmp/" + std::string(120, 'a') + ".sock", std::errc::filename_too_long},
      {"/tmp/rt-no-such-folder/x.sock", std::errc::no_such_file_or_directory},
      {taken, std::errc::address_in_use},
      {"", std::errc::invalid_argument},
  };
  for (auto& c : cases) {
    auto l = rt::http::listen_unix(*runtime, c.path);
    ASSERT_FALSE(l) << c.path;
    EXPECT_EQ(l.error(), c.error) << c.path << ": " << l.error().message();
  }
  std::filesystem::remove(taken);
}

// A fake of an outside service listens on 127.0.0.1 only, on a port of the
// system's choosing, and is served like the Unix socket.
TEST(ListenLoopback, ServesOnTheLoopbackAddress) {
  auto runtime = rt::Runtime::create({.workers = 1}).value();
  auto listener = rt::http::listen_loopback(*runtime);
  ASSERT_TRUE(listener) << listener.error().message();
  std::uint16_t port = listener->port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(listener->path().empty());
  rt::http::StopSource stop;
  std::thread server([&, l = std::move(*listener)]() mutable {
    auto served = rt::http::serve(
        *runtime, std::move(l),
        [](rt::http::Request&& req, rt::http::Reply reply) { reply(rt::http::Response::text(200, req.target)); }, {},
        stop);
    EXPECT_TRUE(served) << served.error().chain();
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string ask = "GET /hello?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("/hello?x=1")) << got;
  stop.request_stop();
  server.join();
  // The port is taken while someone listens on it.
  auto first = rt::http::listen_loopback(*runtime);
  ASSERT_TRUE(first);
  auto again = rt::http::listen_loopback(*runtime, first->port());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::address_in_use);
}

TEST(RequestUnix, ReportsWhatItCouldNotDo) {
  struct Case {
    std::string socket;
    const char* target;
    std::string message;
  } cases[] = {
      {"/tmp/rt-nobody-listens.sock", "/v1/status", "GET /v1/status over /tmp/rt-nobody-listens.sock"},
      {"/tmp/rt-nobody-listens.sock", "v1/status", "GET v1/status over /tmp/rt-nobody-listens.sock"},
  };
  for (auto& c : cases) {
    auto r = rt::http::request_unix(c.socket, "GET", c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().causes().size(), 1u) << r.error().chain();
  }
}

}  // namespace
