// ingest/oauth/oidc_signin.hpp: signing in again without a browser at an
// OpenID Connect server, after the refresh token was refused.
//
//   auto tokens = co_await oauth::oidc_signin_renew(settings, client, refresh_token, "Shop");
//
// The held refresh token is tried first; only a refused one (or none) leads
// to the sign-in: the authorize page, the login form posted with the cookies
// the page set (kept to their host and path, cookies.hpp), and the code
// exchange with PKCE. The authorize page and the form go through a client of
// the call's own that follows no redirect and, outside a test run, reaches
// public addresses only; every exchange is https (plain http only toward a
// test origin) and bounded to 30 s. Saves and logs no secret.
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
