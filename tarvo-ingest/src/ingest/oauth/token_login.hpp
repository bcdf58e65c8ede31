// ingest/oauth/token_login.hpp: tokens from a login with stored login details
// (the `token_login` kind), refreshed where the connector offers it.
//
//   auto tokens = co_await oauth::token_login_renew(settings, client, refresh_token, "Shop");
//   oauth::json_path_str(answer, "data.token");   // the trimmed text there, or none
//   oauth::json_path_i64(answer, "expires_in");   // 3600 for 3600 or " 3600 ", none for 3600.0
//
// A renewal refreshes first when the connector names a refresh request and a
// refresh token is held; a refused refresh (400, 401, 403) falls back to one
// login, any other failure ends the renewal. The routine saves a new set with
// a refresh token through the kind's store itself, on the blocking pool; the
// renewal frame does not save for this kind. Requests go over https only
// (plain http only toward a test origin), 30 s each, never retried.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/url.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "ingest/oauth/kind.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

boost::asio::awaitable<std::expected<Tokens, error::IngestError>> token_login_renew(
    const CredentialKind::TokenLogin& settings, const ExchangeClient& client, std::string_view refresh_token,
    std::string_view provider);

// One login or refresh request and its answer read at the dotted paths.
boost::asio::awaitable<std::expected<Tokens, error::IngestError>> post_login(
    const ExchangeClient& client, const http::Url& url, LoginBodyFormat body_format, const Pairs& pairs,
    std::string_view token_path, const std::optional<std::string>& refresh_token_path,
    const std::optional<std::string>& expires_in_path, std::string_view fallback_refresh_token,
    std::string_view provider);

// The value at a dotted path: pieces are object keys only (never array
// indexes); empty pieces are skipped; no pieces is the whole answer.
std::optional<std::string> json_path_str(const nlohmann::ordered_json& answer, std::string_view path);
std::optional<std::int64_t> json_path_i64(const nlohmann::ordered_json& answer, std::string_view path);

}  // namespace tarvo_ingest::oauth
