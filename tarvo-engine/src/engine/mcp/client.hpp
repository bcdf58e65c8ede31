// engine/mcp/client.hpp: the MCP tools' client of the engine API, HTTP/1.1
// with JSON bodies on the engine's Unix socket.
//
//   auto client = EngineClient::create(folder / "engine.sock").value();
//   auto acting = client.acting_as("Claude Code");        // sends x-qel-actor "agent:Claude Code"
//   auto status = co_await acting.get("/v1/status");      // JsonValue or EngineError
//   if (!status) return status.error().message;           // a sentence for the AI model
//
// Every request carries `x-qel-client` "mcp" and waits at most its route's
// deadline (timeout_for). A client and its copies keep a few idle
// connections to the engine open and send on one of them when they can; a
// request a kept connection could not deliver (the engine closed it while it
// was idle) is sent once more on a new connection, and only when the engine
// cannot have acted on it. Otherwise a request is tried once. Every failure
// is an EngineError whose message is a sentence: the engine's own `error`
// text, or one of this client's (time-out, not running, broke off,
// unreadable, "answered {}").
//
// Threads: a client is a small value, copied into concurrent calls; the
// requests are awaited on the runtime's workers and never block them.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "contracts/json_value.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::mcp {

using tarvo_contracts::JsonValue;

struct EngineError {
  std::string message;
  std::optional<std::uint16_t> status;  // absent when no answer came
  bool timed_out = false;
  // The request went out and its answer broke off: the engine may have acted.
  bool broke_off = false;
  // The request did not all go out (its time ran out first): the engine
  // cannot have acted on it.
  bool unsent = false;

  // "not in the Data Catalog", 404.
  static EngineError not_found();
  // The message reworded for an item of `kind` named `id` by the AI model:
  // 404, 422 and 502 get sentences of their own, anything else stays.
  std::string about(std::string_view kind, std::string_view id) const;
};

// The text with white space trimmed and a final full stop added unless it
// ends in one, "!" or "?".
std::string sentence(std::string_view text);
// The path without its query string.
std::string_view route(std::string_view path);
// The whole seconds a request of the route may take.
unsigned timeout_for(std::string_view route);
// An answer body read as JSON: null when empty, bytes that are not UTF-8 read
// as U+FFFD, or "The qel engine answered something unreadable: ..." when the
// text is not one JSON document.
std::expected<JsonValue, std::string> answer_value(std::string_view body);

class ConnectionPool;

class EngineClient {
 public:
  // How long a request of a route may take; timeout_for unless a test says.
  using Deadline = std::function<std::chrono::milliseconds(std::string_view route)>;

  static std::expected<EngineClient, errs::Error> create(std::filesystem::path socket, Deadline deadline = {});

  // A client that asks in the name of `name`: trimmed, without control
  // characters, cut to 80 characters, "AI client" when nothing is left.
  EngineClient acting_as(std::string_view name) const;
  std::string actor_name() const;
  const std::filesystem::path& socket() const { return socket_; }

  boost::asio::awaitable<std::expected<JsonValue, EngineError>> get(std::string path) const;
  boost::asio::awaitable<std::expected<JsonValue, EngineError>> del(std::string path) const;
  boost::asio::awaitable<std::expected<JsonValue, EngineError>> post(std::string path, JsonValue body) const;
  boost::asio::awaitable<std::expected<JsonValue, EngineError>> put(std::string path, JsonValue body) const;
  boost::asio::awaitable<std::expected<JsonValue, EngineError>> patch(std::string path, JsonValue body) const;

  // A 2xx answer's body as it came, for a caller that reads a large answer
  // a piece at a time; every other outcome is the error post() and get()
  // give. The caller reads the body with answer_value's rules, and a body
  // answer_value does not read is EngineError{its message, status}.
  struct Text {
    std::uint16_t status = 0;
    std::string body;
  };
  boost::asio::awaitable<std::expected<Text, EngineError>> get_text(std::string path) const;
  boost::asio::awaitable<std::expected<Text, EngineError>> post_text(std::string path, JsonValue body) const;

 private:
  EngineClient(std::filesystem::path socket, Deadline deadline, std::shared_ptr<ConnectionPool> pool)
      : socket_(std::move(socket)), deadline_(std::move(deadline)), pool_(std::move(pool)) {}
  boost::asio::awaitable<std::expected<JsonValue, EngineError>> send(std::string method, std::string path,
                                                                     std::optional<std::string> body) const;
  boost::asio::awaitable<std::expected<Text, EngineError>> send_text(std::string method, std::string path,
                                                                     std::optional<std::string> body) const;

  std::filesystem::path socket_;
  std::optional<std::string> actor_;
  Deadline deadline_;
  std::shared_ptr<ConnectionPool> pool_;  // shared by the copies
};

}  // namespace tarvo_engine::mcp
