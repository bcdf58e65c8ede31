// ingest/oauth/grants.hpp: the OAuth 2.0 grants that renew tokens at a
// provider's token endpoint: refresh token, client credentials and the
// JWT bearer of a Google service account.
//
//   auto tokens = co_await oauth::refresh_token_grant(client, {.token_url = url, …}, refresh, "Shop");
//   if (!tokens) fail(tokens.error());   // "Shop refused the refresh token: invalid_grant"
//
// Each makes one request straight on the exchange client (no signing, rate
// limits, budgets or retries), refuses plain http outside a test origin,
// saves nothing and logs nothing; the renewal frame decides on the result's
// category. All inputs are borrowed for the call.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ingest/bigquery/service_account_key.hpp"
#include "ingest/error/ingest_error.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "ingest/oauth/kind.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

// The audience of every service-account assertion, whatever the token URL.
inline constexpr std::string_view kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";

// The status line's text: "401 Unauthorized"; "599 <unknown status code>".
std::string status_line(std::uint16_t status);

// The refresh-token grant (RFC 6749, section 6); 30 s in all. An answer
// without a refresh token keeps the one that was sent.
boost::asio::awaitable<std::expected<Tokens, error::IngestError>> refresh_token_grant(
    const ExchangeClient& client, const http::Url& token_url, std::string_view client_id,
    const std::optional<std::string>& client_secret, const std::optional<std::string>& scope,
    std::string_view refresh_token, std::string_view provider, ClientAuth client_auth, TokenField token_field);

// The client-credentials grant (RFC 6749, section 4.4); 30 s in all.
boost::asio::awaitable<std::expected<Tokens, error::IngestError>> client_token(
    const ExchangeClient& client, const http::Url& token_url, std::string_view client_id,
    std::string_view client_secret, ClientAuth client_auth, std::string_view provider);

// The JWT-bearer grant (RFC 7523) of a service account; 30 s in all. A
// refusal shows the start of Google's answer, with each of `hidden` (the
// secrets a run hides) and the assertion it sent hidden before it is cut.
boost::asio::awaitable<std::expected<Tokens, error::IngestError>> service_account_token(
    const ExchangeClient& client, const http::Url& token_url, const bigquery::ServiceAccountKey& key,
    std::string_view scope, std::string_view provider, std::span<const std::string> hidden = {});

}  // namespace tarvo_ingest::oauth
