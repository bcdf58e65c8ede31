// engine/mcp/protocol.hpp: one MCP session over newline-delimited JSON-RPC
// on a pair of file descriptors (the process's standard input and output).
//
//   Session session(runtime, info, handler);
//   auto served = session.serve(STDIN_FILENO, STDOUT_FILENO);
//   if (!served) ...   // the input ended before a first request
//
// The session owns the protocol: `initialize` with its version echo, the
// per-request `_meta` of 2026-07-28 and `server/discover`, `ping`,
// `notifications/cancelled`, batches of 2025-03-26 and -32601 for methods
// nobody serves. Every other request goes to the handler, each in a task of
// its own on the runtime, so a slow call holds back no other.
//
// Threads: serve() reads on the calling thread, which must not be one of the
// runtime's workers; one writer thread writes every answer, one line each.
// The handler is called on the runtime's workers, possibly for several
// requests at once. serve() returns once the input has ended and every
// request in flight has been answered or cancelled, or once the reader of
// the output has gone away, which cancels every request in flight.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contracts/json_value.hpp"
#include "errs/error.hpp"

namespace rt {
class Runtime;
}

namespace tarvo_engine::mcp {

using tarvo_contracts::JsonValue;

// The JSON-RPC error codes of this server.
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;
inline constexpr int kUnsupportedVersion = -32022;

// The protocol versions this server speaks, oldest first.
inline constexpr const char* kModernVersion = "2026-07-28";
const std::vector<std::string>& supported_versions();
// What `initialize` answers for a requested version: the version itself when
// it is one of the four of the initialize handshake, else "2025-11-25".
std::string negotiated_version(std::string_view requested);

// An error answer of a request, without `data`.
struct RpcError {
  int code = kInternalError;
  std::string message;
};

// What a request tells its handler about the peer.
struct RequestContext {
  std::optional<std::string> client_name;  // clientInfo.name of initialize, or of the request's _meta
  std::string version;                     // the protocol version this request is answered under
};

// The server's own description for `initialize` and `server/discover`.
struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
  JsonValue capabilities;  // an object
};

// Answers one request of a method the session does not own: the result
// object, an error, or nothing when the method is not served (-32601).
using HandlerResult = std::optional<std::expected<JsonValue, RpcError>>;
using Handler =
    std::function<boost::asio::awaitable<HandlerResult>(std::string method, JsonValue params, RequestContext context)>;

class Session {
 public:
  Session(rt::Runtime& runtime, ServerInfo info, Handler handler);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves until `in` ends or nobody reads `out`. Fails when it ends before
  // a first request.
  std::expected<void, errs::Error> serve(int in, int out);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo_engine::mcp
