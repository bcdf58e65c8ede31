// ingest/oauth/exchange_client.hpp: the HTTP client that token exchanges go through.
//
//   auto client = oauth::connector_exchange_client(rt, run_override_base);
//   if (auto ok = oauth::exchange_address_ok(client, url); !ok) co_return std::unexpected(ok.error());
//   auto answer = co_await client.transport->perform(std::move(request));
//
// Token, login, sign-in and control-plane exchanges carry credentials, so
// they go over https only; plain http is allowed toward `plain_http_origin`
// alone, the local stand-in of a test run. `clock` is the time that expiry
// instants and back-offs are measured on. Shared read-only by the
// credentials that hold it.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/clock.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/tokens.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_ingest::http {
class Transport;
}

namespace tarvo_ingest::oauth {

struct ExchangeClient {
  // Blocking work of a renewal (saving a token set) runs on its pool.
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<http::Transport> transport;
  // Scheme, host and port reachable over plain http (a local test service).
  std::optional<http::Url> plain_http_origin;
  // None: the system's clock.
  std::shared_ptr<limits::Clock> clock;
  // The bound of one whole exchange, from connecting until the answer's body
  // has been read; a test shortens it.
  std::chrono::milliseconds exchange_bound{30'000};

  Instant now() const;
  std::int64_t now_ms() const;
};

// The process-wide connector client: the override one, with plain http
// allowed toward the override's origin, when a run has an override base.
ExchangeClient connector_exchange_client(rt::Runtime& runtime, const std::optional<http::Url>& override_base);

// Refuses an address that is not https, unless it has the origin of
// `plain_http_origin`: "The connector tried to call {} over plain http,
// which is not allowed." (kind config).
std::expected<void, error::IngestError> exchange_address_ok(const ExchangeClient& client, const http::Url& address);

}  // namespace tarvo_ingest::oauth
