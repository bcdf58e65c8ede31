// ingest/http/credentials.hpp: what the connector HTTP client needs of a
// source's credentials. The token and sign-in code implements `fresh` (the
// renewal by authentication kind); the held tokens, the exchanged token and
// the exchange lock live here.
//
//   if (auto ok = co_await creds->fresh(std::nullopt); !ok) co_return ok.error();
//   request.set_header("Authorization", "Bearer " + creds->access_token());
//
// Threads: shared by reference count by all of a run's requests; the token
// fields are read and written under a read-write lock.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/permits.hpp"

namespace tarvo_ingest::http {
class Transport;
}

namespace tarvo_ingest::oauth {

struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_secret;
  std::optional<std::int64_t> expires_at_ms;
};

// SignInService is the kind made for `oauth2` authentication.
enum class CredentialsKind : std::uint8_t {
  SignInService,
  ClientCredentials,
  RefreshToken,
  TokenLogin,
  OidcSignin,
  GoogleServiceAccount,
  ControlPlaneToken,
};

// The sign-in service: its base URL and the transport that reaches it.
struct SignIn {
  std::string base_url;
  std::shared_ptr<http::Transport> transport;
};

class Credentials {
 public:
  Credentials(CredentialsKind kind, std::string service, std::string display_name, SignIn sign_in, TokenSet tokens);
  virtual ~Credentials();

  // Makes the held access token worth sending, renewing it when it is
  // missing, expiring, or (given) the token a provider just refused.
  virtual boost::asio::awaitable<std::expected<void, error::IngestError>> fresh(std::optional<std::string> refused) = 0;

  // The exchanged token when one is held, else the held access token.
  std::string access_token() const;
  TokenSet tokens() const;
  void set_tokens(TokenSet tokens);
  std::optional<std::string> exchanged() const;
  void set_exchanged(std::optional<std::string> token);
  // One token exchange at a time per credentials.
  limits::Permits& exchange_lock() { return exchange_lock_; }

  const CredentialsKind kind;
  const std::string service;
  const std::string display_name;
  const SignIn sign_in;

 private:
  mutable std::shared_mutex mutex_;
  TokenSet tokens_;
  std::optional<std::string> exchanged_;
  limits::Permits exchange_lock_{1};
};

}  // namespace tarvo_ingest::oauth
