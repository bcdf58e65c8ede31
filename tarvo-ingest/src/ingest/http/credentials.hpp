// ingest/http/credentials.hpp: what the connector HTTP client needs of a
// source's credentials, and nothing more (the credentials themselves, with
// their renewal by authentication kind, are oauth::Credentials).
//
//   if (auto ok = co_await holder->fresh(std::nullopt); !ok) co_return ok.error();
//   request.set_header("Authorization", "Bearer " + holder->held_access_token());
//
// A request that goes through the connector's token exchange carries the
// exchanged token (`access_token`); every other request carries the held
// access token, never the exchanged one.
//
// Threads: shared by reference count by all of a run's requests; every
// member may be called from any task at once.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/permits.hpp"
#include "ingest/http/url.hpp"

namespace tarvo_ingest::http {

class Transport;

// What the sign route needs of a sign-in service session.
struct SigningSession {
  std::string service;
  std::string sign_in_base;  // the service's base address, as text
  std::shared_ptr<Transport> transport;
  std::string access_token;
  std::optional<std::string> token_secret;
  // Scheme, host and port reachable over plain http (a local test service);
  // the service is asked over https everywhere else.
  std::optional<Url> plain_http_origin{};
  // The bound of the sign request, until the answer's body has been read.
  std::chrono::milliseconds timeout{30'000};
};

class TokenHolder {
 public:
  virtual ~TokenHolder();

  // Makes the held access token worth sending, renewing it when it is
  // missing, due, or (given) the token a provider just refused.
  virtual boost::asio::awaitable<std::expected<void, error::IngestError>> fresh(
      std::optional<std::string> rejected) = 0;

  // The exchanged token when one is set, else the held access token.
  virtual std::string access_token() const = 0;
  // The held access token alone.
  virtual std::string held_access_token() const = 0;
  virtual std::optional<std::string> exchanged() const = 0;
  virtual void set_exchanged(std::string token) = 0;
  // Held by the exchange step while it reads and replaces the exchanged token.
  virtual limits::Permits& exchange_lock() = 0;
  // The connector's display name.
  virtual const std::string& provider_name() const = 0;
  // A session of the sign-in service; none for every other kind.
  virtual std::optional<SigningSession> signing() const = 0;
};

}  // namespace tarvo_ingest::http
