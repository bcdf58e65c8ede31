// ingest/oauth/token_login.hpp: tokens from a login with stored login details
// (the `token_login` kind), refreshed where the connector offers it.
//
//   auto tokens = co_await oauth::token_login_renew(settings, client, refresh_token, "Shop");
//
// The routine saves a new set with a refresh token through the kind's store
// itself; the renewal frame does not save for this kind.
#pragma once
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "ingest/oauth/kind.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

boost::asio::awaitable<std::expected<Tokens, error::IngestError>> token_login_renew(
    const CredentialKind::TokenLogin& settings, const ExchangeClient& client, std::string_view refresh_token,
    std::string_view provider);

}  // namespace tarvo_ingest::oauth
