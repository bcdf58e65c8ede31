// ingest/oauth/sign_in.hpp: the client of the sign-in service, which brokers
// `oauth2` sign-ins and renews their tokens.
//
//   oauth::SignIn service(*http::parse_url("https://sign-in.example.com/"));
//   auto open = service.authorize_url(attempt);             // for the browser
//   auto tokens = co_await service.token(client, "shop", "Shop", oauth::CodeGrant{code, attempt.verifier});
//   auto renewed = co_await service.token(client, "shop", refresh_token, "Shop");
//
// Routes are "api/local/oauth/{service}/{route}" under the base address; the
// service name must be a plain name (lowercase letters, digits, "_") before
// it becomes part of a path. A renewal whose answer carries no refresh token
// keeps the one it sent, so a stored refresh token is never lost. Holds the
// service's base address only; requests go through the credentials'
// exchange client, over https (plain http only toward a test origin).
// Immutable; shared by the credentials that hold it.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

struct Attempt;

// {"grant_type": "refresh_token", "refresh_token": …}
struct RefreshGrant {
  std::string refresh_token;
};
// {"grant_type": "authorization_code", "code": …, "code_verifier": …}
struct CodeGrant {
  std::string code;
  std::string code_verifier;
};
using SignInGrant = std::variant<RefreshGrant, CodeGrant>;

class SignIn {
 public:
  explicit SignIn(http::Url base) : base_(std::move(base)) {}
  const http::Url& base() const { return base_; }

  // The route's address: "{} is not a base URL" or "{} is not a sign-in
  // service name" (kind internal) when it cannot be made.
  std::expected<http::Url, error::IngestError> route(std::string_view service, std::string_view route_name) const;
  // The authorize route with `state`, `code_challenge` and, when chosen,
  // `access` (the names joined by ",").
  std::expected<http::Url, error::IngestError> authorize_url(const Attempt& attempt) const;

  // One exchange at the token route, 30 s in all, never retried.
  boost::asio::awaitable<std::expected<Tokens, error::IngestError>> token(const ExchangeClient& client,
                                                                          std::string_view service,
                                                                          std::string_view provider,
                                                                          SignInGrant grant) const;
  // Renews `service`'s tokens with the held refresh token.
  boost::asio::awaitable<std::expected<Tokens, error::IngestError>> token(const ExchangeClient& client,
                                                                          std::string_view service,
                                                                          std::string_view refresh_token,
                                                                          std::string_view provider) const;

 private:
  http::Url base_;
};

}  // namespace tarvo_ingest::oauth
