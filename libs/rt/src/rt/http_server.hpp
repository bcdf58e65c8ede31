// rt/http_server.hpp: an HTTP/1.1 server on a Unix-domain stream socket (or,
// for test fakes, a TCP socket on 127.0.0.1).
//
//   auto listener = rt::http::listen_unix(runtime, "/tmp/x.sock");
//   rt::http::StopSource stop;            // stop.request_stop() from anywhere
//   auto served = rt::http::serve(runtime, std::move(*listener),
//       [](rt::http::Request&& req, rt::http::Reply reply) {
//         reply(rt::http::Response::json(200, R"({"ok":true})"));
//       },
//       {}, stop);
//
// Each connection is served as a task of its own on the runtime (a
// connection kept for more requests goes on on one of its lanes, rt::Lane,
// when one can be had); requests on one connection are answered in order
// (keep-alive per HTTP/1.1). The handler is called on the connection's
// thread, one of the runtime's own, and must not block: it answers by calling
// Reply exactly once, then or later, from any thread. An answer given within
// the call is written before the call returns, as much of it as the socket
// takes at once. A Reply dropped without being called answers 500; a second
// call is ignored. While an answer is awaited after the call, a client that
// closes its end is seen at once and told to the handler through
// Request::client_gone; the answer is still written, as before, for
// whatever of the connection is left to take it.
//
// Answers the server gives by itself, closing the connection after them:
// 400 for a request that does not parse or whose Transfer-Encoding does not
// end in chunked, 431 for a header section over 256 KiB or a single header
// field of 64 KiB or more, 413 ("Failed to buffer the request body: length
// limit exceeded", or the answer ServeOptions::over_limit makes) for a body
// over the request's limit (the handler is not called), 503 for a
// connection past the cap or a body the body budget has no room for, 500
// when the handler throws. HEAD requests reach the handler as "HEAD"; the
// answer carries the headers and the Content-Length of the handler's body,
// but no body. Content-Length (and the framing headers) are always set by
// the server.
//
// Limits keep one client from holding the server: a request head or body
// that makes no progress for the read time-out, a keep-alive connection idle
// for the idle time-out, and an answer the client does not read for the
// write time-out are closed; the body bytes buffered across all connections
// are counted against a budget.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "errs/error.hpp"

namespace rt {
class Runtime;
}

namespace rt::http {

struct Header {
  std::string name, value;
};

struct Request {
  std::string method;           // "GET", as received
  std::string target;           // raw request target, path + "?" + query, not decoded
  std::vector<Header> headers;  // as received, in order
  std::string body;
  // Asked to stop once the client has closed its end of the connection
  // while the answer is still being made (an answer given later than the
  // handler's call): nobody is left to read it, and work that only makes
  // the answer may end early. Bytes of a next request the client sends
  // meanwhile end the watch; a connection past them is not watched.
  std::stop_token client_gone;
  // The first header of that name, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // Content-Length is set by the server
  std::string body;
  static Response json(unsigned status, std::string body);  // Content-Type: application/json
  static Response text(unsigned status, std::string body);  // Content-Type: text/plain; charset=utf-8
};

using Reply = std::function<void(Response)>;  // call exactly once, from any thread
using Handler = std::function<void(Request&&, Reply)>;
// The largest body a request may carry, decided from its method and target
// before the body is read.
using BodyLimit = std::function<std::size_t(std::string_view method, std::string_view target)>;

// The body limit when ServeOptions gives none: 2 MiB.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// Counts the request body bytes buffered across all connections. Each
// request with a body takes a hold, grows it as the body arrives and drops it
// once the request is answered. Thread-safe.
class BodyBudget {
 public:
  class Hold {
   public:
    virtual ~Hold();  // gives back everything the hold took
    // Takes `more` bytes without waiting; false, taking nothing, when the
    // budget has no room for them now.
    virtual bool grow(std::size_t more) = 0;
  };
  virtual ~BodyBudget();
  virtual std::unique_ptr<Hold> hold() = 0;
};

// A budget of its own, of `limit` bytes.
std::shared_ptr<BodyBudget> counted_budget(std::size_t limit);

// What one client may hold of the server. The defaults are the engine's.
struct Limits {
  // A request head or body that sends nothing for this long is closed.
  std::chrono::milliseconds read_timeout{30'000};
  // A connection waiting for its next request is closed after this long.
  std::chrono::milliseconds idle_timeout{60'000};
  // An answer the client takes nothing of for this long is dropped with the
  // connection.
  std::chrono::milliseconds write_timeout{30'000};
  // After a stop, the longest the server waits for its connections; the
  // ones still open then are closed.
  std::chrono::milliseconds drain_timeout{30'000};
  // Connections served at once. A few more are let in to be answered 503
  // (or served once, when `served_past_cap` says so); past those a new
  // connection is answered 503 at once.
  std::size_t max_connections = 512;
  // The body bytes buffered across all connections, when ServeOptions gives
  // no budget of its own.
  std::size_t body_budget = 128 * 1024 * 1024;
};

struct ServeOptions {
  BodyLimit body_limit;
  Limits limits;
  // Requests still served, one per connection, on a connection past the cap:
  // those a client needs to see that the server lives.
  std::function<bool(std::string_view method, std::string_view target)> served_past_cap;
  // Where buffered bodies are counted; none counts them against
  // limits.body_budget.
  std::shared_ptr<BodyBudget> body_budget;
  // The answer to a request whose body is over its limit, decided from its
  // method and target; none (or one that throws) answers 413 in plain text.
  // The status is the server's: 413 whatever the answer says.
  std::function<Response(std::string_view method, std::string_view target)> over_limit;
};

// Asks a running serve() to stop. Thread-safe; a stop asked before serve()
// starts makes it return at once.
class StopSource {
 public:
  void request_stop();
  bool stop_requested() const;
  std::stop_token token() const;

 private:
  std::stop_source source_;
};

class Listener;

// Binds a listening socket at the path and registers it with the runtime.
// The path must not exist (removing an old socket file is the caller's
// business); its permissions are the process's defaults. A path too long for
// a Unix socket address fails with std::errc::filename_too_long.
std::expected<Listener, std::error_code> listen_unix(Runtime& runtime, const std::filesystem::path& path);

// Binds a listening TCP socket on 127.0.0.1 only (port 0: any free port,
// read back with Listener::port). For fakes that stand in for outside
// services; the engine itself serves on its Unix socket.
std::expected<Listener, std::error_code> listen_loopback(Runtime& runtime, std::uint16_t port = 0);

// Serves until `stop` is triggered, then stops accepting, closes idle
// connections and those whose request head is not complete, lets every other
// connection finish the request it is serving, waits for them at most the
// drain time-out (closing those still open then), and returns. Blocks the
// calling thread, which must not be an async worker. Fails when accepting
// fails in a way that cannot be retried ("accepting a connection: …", after
// the same drain), or when the runtime shuts down underneath it.
std::expected<void, errs::Error> serve(Runtime& runtime, Listener listener, Handler handler, ServeOptions options,
                                       StopSource& stop);

// A bound, listening Unix socket. Closing it (destroying it) leaves the
// socket file in place. Destroy it before the runtime.
class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  const std::filesystem::path& path() const;  // empty for a TCP listener
  std::uint16_t port() const;                 // 0 for a Unix socket

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  friend std::expected<Listener, std::error_code> listen_unix(Runtime&, const std::filesystem::path&);
  friend std::expected<Listener, std::error_code> listen_loopback(Runtime&, std::uint16_t);
  friend std::expected<void, errs::Error> serve(Runtime&, Listener, Handler, ServeOptions, StopSource&);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rt::http
