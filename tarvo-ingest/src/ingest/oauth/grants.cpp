#include "ingest/oauth/grants.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/oauth/answers.hpp"
#include "text/base64.hpp"
#include "text/secrets.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::oauth {

using error::ErrorKind;
using error::IngestError;
using Out = std::expected<Tokens, IngestError>;

namespace {

IngestError with_status(ErrorKind kind, std::string message, std::uint16_t status) {
  IngestError e{kind, std::move(message)};
  e.status = status;
  return e;
}

http::Request form_post(const ExchangeClient& client, const http::Url& url, const http::Pairs& form) {
  http::Request r;
  r.method = "POST";
  r.url = url.text();
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = http::form_text(form);
  r.timeout = client.exchange_bound;
  return r;
}

void basic_auth(http::Request& r, std::string_view id, std::string_view secret) {
  r.headers.emplace_back("Authorization", "Basic " + text::base64(fmt::format("{}:{}", id, secret)));
}

bool ok_status(std::uint16_t s) { return s >= 200 && s <= 299; }

// The detail of a refusal: its description, else its error, else the status line.
std::string reason(std::string_view description, std::string_view error, std::uint16_t status) {
  if (!description.empty()) return std::string(description);
  if (!error.empty()) return std::string(error);
  return status_line(status);
}

// A grant answered outside 200-299: 400, 401 and 403 refuse what was sent
// (`refused`), 429 asks to wait, anything else failed (`failed`).
IngestError refused_grant(std::uint16_t status, std::string_view provider, std::string refused, std::string failed) {
  if (status == 400 || status == 401 || status == 403) return with_status(ErrorKind::Auth, std::move(refused), status);
  if (status == 429) {
    return with_status(ErrorKind::RateLimit, fmt::format("{} is busy. The next sync tries again.", provider), status);
  }
  return with_status(ErrorKind::Transient, std::move(failed), status);
}

}  // namespace

std::string status_line(std::uint16_t status) {
  std::string_view phrase;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non-Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Content Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Content";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      phrase = "<unknown status code>";
      break;
  }
  return fmt::format("{} {}", status, phrase);
}

boost::asio::awaitable<Out> refresh_token_grant(const ExchangeClient& client, const http::Url& token_url,
                                                std::string_view client_id,
                                                const std::optional<std::string>& client_secret,
                                                const std::optional<std::string>& scope, std::string_view refresh_token,
                                                std::string_view provider, ClientAuth client_auth,
                                                TokenField token_field) {
  if (auto ok = exchange_address_ok(client, token_url); !ok) co_return std::unexpected(std::move(ok.error()));
  http::Pairs form{{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}};
  if (scope && !text::trim_unicode(*scope).empty()) form.emplace_back("scope", *scope);
  if (client_auth == ClientAuth::Body) {
    form.emplace_back("client_id", std::string(client_id));
    if (client_secret && !client_secret->empty()) form.emplace_back("client_secret", *client_secret);
  }
  http::Request request = form_post(client, token_url, form);
  request.headers.emplace_back("Accept", "application/json");
  if (client_auth == ClientAuth::Basic) basic_auth(request, client_id, client_secret.value_or(std::string()));
  auto answer = co_await client.transport->perform(std::move(request));
  // An answer whose body then failed (cut, or the time-out while it was
  // read) did arrive: it is judged by its status, its body unread.
  if (!answer && !answer.error().head) {
    co_return std::unexpected(
        http::transport(fmt::format("Could not reach {} to refresh the token", provider), answer.error()));
  }
  const std::uint16_t status = answer ? answer->status : answer.error().head->status;
  const std::optional<std::string> body = answer ? std::optional(answer->body.text()) : std::nullopt;
  if (!ok_status(status)) {
    auto refusal = read_refusal<RefreshTokenRefusal>(body.value_or(std::string()));
    const std::string why = reason(refusal.error_description, refusal.error, status);
    co_return std::unexpected(refused_grant(status, provider,
                                            fmt::format("{} refused the refresh token: {}", provider, why),
                                            fmt::format("{}'s token refresh failed ({}): {}", provider, status, why)));
  }
  auto read = body ? read_answer<RefreshTokenAnswer>(*body) : std::nullopt;
  if (!read) {
    co_return std::unexpected(
        IngestError{ErrorKind::Transient, fmt::format("{} answered the token refresh without valid JSON.", provider)});
  }
  const bool id = token_field == TokenField::IdToken;
  const auto& chosen = id ? read->id_token : read->access_token;
  if (!chosen || chosen->empty()) {
    co_return std::unexpected(IngestError{ErrorKind::Auth, fmt::format("{} answered the token refresh without an {}.",
                                                                       provider, id ? "id_token" : "access_token")});
  }
  // An answer without a new refresh token leaves the one that was sent in force.
  std::string refresh =
      read->refresh_token && !read->refresh_token->empty() ? *read->refresh_token : std::string(refresh_token);
  std::int64_t lifetime = read->expires_in ? std::max<std::int64_t>(*read->expires_in, 60) : 3600;
  co_return Tokens{.access_token = *chosen,
                   .refresh_token = std::move(refresh),
                   .token_secret = std::nullopt,
                   .expires_at = after(client.now(), lifetime)};
}

boost::asio::awaitable<Out> client_token(const ExchangeClient& client, const http::Url& token_url,
                                         std::string_view client_id, std::string_view client_secret,
                                         ClientAuth client_auth, std::string_view provider) {
  if (auto ok = exchange_address_ok(client, token_url); !ok) co_return std::unexpected(std::move(ok.error()));
  http::Pairs form{{"grant_type", "client_credentials"}};
  if (client_auth == ClientAuth::Body) {
    form.emplace_back("client_id", std::string(client_id));
    form.emplace_back("client_secret", std::string(client_secret));
  }
  http::Request request = form_post(client, token_url, form);
  request.headers.emplace_back("Accept", "application/json");
  if (client_auth == ClientAuth::Basic) basic_auth(request, client_id, client_secret);
  auto answer = co_await client.transport->perform(std::move(request));
  // As with the refresh token: an answer whose body failed is judged unread.
  if (!answer && !answer.error().head) {
    co_return std::unexpected(
        http::transport(fmt::format("Could not reach {} for an access token", provider), answer.error()));
  }
  const std::uint16_t status = answer ? answer->status : answer.error().head->status;
  const std::optional<std::string> body = answer ? std::optional(answer->body.text()) : std::nullopt;
  if (!ok_status(status)) {
    auto refusal = read_refusal<ClientTokenRefusal>(body.value_or(std::string()));
    const std::string why = reason(refusal.error_description, refusal.error, status);
    co_return std::unexpected(
        refused_grant(status, provider, fmt::format("{} refused this app's client ID and secret: {}", provider, why),
                      fmt::format("{}'s token request failed ({}): {}", provider, status, why)));
  }
  auto read = body ? read_answer<ClientTokenAnswer>(*body) : std::nullopt;
  if (!read) {
    co_return std::unexpected(
        IngestError{ErrorKind::Transient, fmt::format("{} answered the token request without a token.", provider)});
  }
  co_return Tokens{.access_token = std::move(read->access_token),
                   .refresh_token = {},
                   .token_secret = std::nullopt,
                   .expires_at = after(client.now(), read->expires_in)};
}

boost::asio::awaitable<Out> service_account_token(const ExchangeClient& client, const http::Url& token_url,
                                                  const bigquery::ServiceAccountKey& key, std::string_view scope,
                                                  std::string_view provider, std::span<const std::string> hidden) {
  if (auto ok = exchange_address_ok(client, token_url); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::int64_t issued = client.now_ms() / 1000 - (client.now_ms() % 1000 < 0 ? 1 : 0);
  auto assertion = key.assertion(scope, kGoogleTokenEndpoint, issued);
  if (!assertion) co_return std::unexpected(std::move(assertion.error()));
  // The signed assertion is a grant for its hour, known to no later
  // redaction: a refusal that quotes the request back shows it hidden too.
  std::vector<std::string> secrets(hidden.begin(), hidden.end());
  secrets.push_back(*assertion);
  http::Request request =
      form_post(client, token_url,
                {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", std::move(*assertion)}});
  auto answer = co_await client.transport->perform(std::move(request));
  // An answer whose body then failed (cut, or timed out while it was read)
  // did arrive: it is judged by its status, its body the empty text.
  if (!answer && !answer.error().head) {
    co_return std::unexpected(
        IngestError{ErrorKind::Transient, fmt::format("Could not reach Google OAuth token endpoint for {}: {}",
                                                      provider, http::with_causes(answer.error()))});
  }
  const std::uint16_t status = answer ? answer->status : answer.error().head->status;
  const std::string body = answer ? text::utf8_lossy(answer->body.text()) : std::string();
  if (!ok_status(status)) {
    ErrorKind kind = status == 400 || status == 401 || status == 403 ? ErrorKind::Auth : ErrorKind::Transient;
    // Read as a person reads it (escapes and references decoded), hidden
    // whole, then cut: a piece of a secret is no form a later redaction
    // finds.
    const std::string* type = answer ? answer->header("Content-Type") : nullptr;
    const std::string shown = text::hide_secrets(http::readable_body(body, type ? *type : std::string()), secrets);
    co_return std::unexpected(with_status(kind,
                                          fmt::format("Google refused the service account key for {} ({}): {}",
                                                      provider, status, text::first_chars(shown, 300)),
                                          status));
  }
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    co_return std::unexpected(IngestError{ErrorKind::Internal, "Google OAuth token response was not JSON"});
  }
  const nlohmann::json* token = doc.is_object() && doc.contains("access_token") ? &doc["access_token"] : nullptr;
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    co_return std::unexpected(IngestError{ErrorKind::Internal, "Google OAuth token response lacked access_token"});
  }
  std::int64_t lifetime = 3600;
  if (doc.contains("expires_in")) {
    const auto& e = doc["expires_in"];
    if (e.is_number_integer() && !e.is_number_unsigned()) {
      lifetime = e.get<std::int64_t>();
    } else if (e.is_number_unsigned() &&
               e.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      lifetime = static_cast<std::int64_t>(e.get<std::uint64_t>());
    }
  }
  co_return Tokens{.access_token = token->get<std::string>(),
                   .refresh_token = {},
                   .token_secret = std::nullopt,
                   .expires_at = after(client.now(), lifetime)};
}

}  // namespace tarvo_ingest::oauth
