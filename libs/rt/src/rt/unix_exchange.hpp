// rt/unix_exchange.hpp: the words of one HTTP/1.1 exchange over a Unix
// socket under one deadline that covers it whole: the request, and which of
// three things a failure was, the deadline first: it passed, no connection
// came about (no socket file, nobody accepting), or the exchange broke off in
// some other way. The engine's MCP client (engine/mcp/client.hpp) carries its
// exchanges in these words.
#pragma once
#include <string>
#include <vector>

#include "rt/http_server.hpp"

namespace rt::http {

struct Exchange {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, sent as given
  std::vector<Header> headers;
  std::string body;
};

enum class ExchangeFailure { TimedOut, NoConnection, BrokeOff };

struct ExchangeError {
  ExchangeFailure kind;
  std::string description;  // the transport's own words
};

}  // namespace rt::http
