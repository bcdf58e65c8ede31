// ingest/oauth/sign_in.hpp: the client of the sign-in service, which brokers
// `oauth2` sign-ins and renews their tokens.
//
//   oauth::SignIn service(*http::parse_url("https://sign-in.example.com/"));
//   auto tokens = co_await service.token(client, "shop", refresh_token, "Shop");
//
// Holds the service's base address only; requests go through the credentials'
// exchange client. Immutable; shared by the credentials that hold it.
#pragma once
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

class SignIn {
 public:
  explicit SignIn(http::Url base) : base_(std::move(base)) {}
  const http::Url& base() const { return base_; }

  // Renews `service`'s tokens with the held refresh token.
  boost::asio::awaitable<std::expected<Tokens, error::IngestError>> token(const ExchangeClient& client,
                                                                          std::string_view service,
                                                                          std::string_view refresh_token,
                                                                          std::string_view provider) const;

 private:
  http::Url base_;
};

}  // namespace tarvo_ingest::oauth
