// ingest/oauth/oidc_signin.hpp: signing in again without a browser at an
// OpenID Connect server, after the refresh token was refused.
//
//   auto tokens = co_await oauth::oidc_signin_renew(settings, client, refresh_token, "Shop");
#pragma once
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "ingest/oauth/kind.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

boost::asio::awaitable<std::expected<Tokens, error::IngestError>> oidc_signin_renew(
    const CredentialKind::OidcSignin& settings, const ExchangeClient& client, std::string_view refresh_token,
    std::string_view provider);

}  // namespace tarvo_ingest::oauth
