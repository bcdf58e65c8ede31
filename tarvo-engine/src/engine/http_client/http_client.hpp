// engine/http_client/http_client.hpp: the engine's own client for calls to outside
// services.
//
//   auto client = http_client::Client::create({.user_agent = "TarvoLocal/0.3.16"});
//   auto r = (*client)->send({.method = "GET", .url = "https://example.com/rates.json.gz"});
//   if (r) use(r->status, r->body);
//
// One client serves the whole engine: every copy of the shared pointer uses
// the same connection and DNS caches, so repeated calls to one service reuse
// their connections. libcurl's global set-up runs once per process, on the
// first create.
//
// Threads: send blocks (run it on the blocking pool) and may be called from
// many threads at once.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_engine::http_client {

struct Header {
  std::string name, value;
  // A credential: its value is never written to a log or an error text.
  bool sensitive = false;
};

struct Options {
  std::string user_agent;
  std::chrono::seconds connect_timeout{15};
  // The longest wait for the next bytes of an answer; there is no limit on
  // the whole exchange.
  std::chrono::seconds read_timeout{300};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // A limit on the whole exchange for this call, on top of the client's.
  std::optional<std::chrono::milliseconds> timeout;
  // The most bytes of body taken; a longer answer ends the call with an
  // error whose SendFailure says so, before the rest is read.
  std::optional<std::size_t> max_body;
  // Asked about every 25 ms while the call runs; true abandons it at once,
  // closing its connection, with an error whose SendFailure says aborted.
  std::function<bool()> abort;
  // False: a redirect is the answer, not followed.
  bool follow_redirects = true;
  // Sent at most once, on a connection of its own. libcurl sends a request
  // again, unasked, when a connection it reused closes before any answer
  // arrives; for a request that makes something (a post, an ad), the
  // service may have made it already, and it would be made twice.
  bool once = false;
  // Addresses the host must be reached at, as "host:port:address" (a name
  // checked once and then pinned, so a second lookup cannot lead elsewhere).
  std::vector<std::string> pinned;
};

// The payload of every send error: how far the exchange got.
struct SendFailure {
  bool answered = false;   // the final answer's status line had arrived
  bool too_large = false;  // the body went past the request's max_body
  bool aborted = false;    // the request's abort check said so
  // Timed out, or could not resolve, connect or send: worth another try.
  bool transient = false;
  // Some of the request had been written to the connection.
  bool sent = false;
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;  // of the final answer, in order
  std::string body;
};

class Client {
 public:
  // Fails only when libcurl cannot be set up.
  static std::expected<std::shared_ptr<Client>, errs::Error> create(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // Any HTTP status is a success; a failure to connect, send or read is an
  // error ("GET https://… " over libcurl's reason, with a SendFailure).
  // Redirects are followed, at most ten; those of a request carrying a
  // sensitive header only while they stay on its URL's scheme, host and
  // port (one that leaves them is the answer).
  std::expected<Response, errs::Error> send(const Request& request) const;

  struct Shared;

 private:
  Client(Options options, std::unique_ptr<Shared> shared);
  // One exchange; with `redirect`, where a redirect answer points, when it does.
  std::expected<Response, errs::Error> send_one(const Request& request, bool follow, std::string* redirect) const;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

// The standard reason phrase of an HTTP status ("Service Unavailable"), for
// the texts that name an outside service's answer; empty for a status
// without one, since the clients keep none of their own.
std::string_view reason_phrase(unsigned status);

}  // namespace tarvo_engine::http_client
