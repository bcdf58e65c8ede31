#include "ingest/oauth/sign_in.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/sign.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/oauth/answers.hpp"
#include "ingest/oauth/attempt.hpp"
#include "ingest/oauth/grants.hpp"

namespace tarvo_ingest::oauth {

using error::ErrorKind;
using error::IngestError;

namespace {

// 36,500 days: the lifetime of a token the service gives without one.
constexpr std::int64_t kLifelong = 3'153'600'000;

IngestError failed(ErrorKind kind, std::string message, std::optional<std::uint16_t> status = std::nullopt) {
  IngestError e{kind, std::move(message)};
  e.status = status;
  return e;
}

}  // namespace

std::expected<http::Url, IngestError> SignIn::route(std::string_view service, std::string_view route_name) const {
  // A URL without a hierarchical path (mailto:, data:) cannot take a
  // relative reference.
  if (base_.host.empty() && !base_.path.starts_with('/')) {
    return std::unexpected(failed(ErrorKind::Internal, fmt::format("{} is not a base URL", base_.text())));
  }
  // The name becomes a path segment: only a plain one may, so no name can
  // lead the request to another route of the service.
  if (!http::service_name_ok(service)) {
    return std::unexpected(failed(ErrorKind::Internal, fmt::format("{} is not a sign-in service name", service)));
  }
  http::Url out = base_;
  std::string folder = out.path.substr(0, out.path.rfind('/') + 1);
  if (folder.empty()) folder = "/";
  out.path = fmt::format("{}api/local/oauth/{}/{}", folder, service, route_name);
  out.query.clear();
  out.fragment.clear();
  auto parsed = http::parse_url(out.text());
  if (!parsed) return std::unexpected(failed(ErrorKind::Internal, fmt::format("{} is not a base URL", base_.text())));
  return *parsed;
}

std::expected<http::Url, IngestError> SignIn::authorize_url(const Attempt& attempt) const {
  auto url = route(attempt.service, "authorize");
  if (!url) return url;
  http::Pairs pairs = {{"state", attempt.state}, {"code_challenge", attempt.challenge()}};
  if (!attempt.access.empty()) {
    std::string joined;
    for (const auto& name : attempt.access) {
      if (!joined.empty()) joined += ',';
      joined += name;
    }
    pairs.emplace_back("access", std::move(joined));
  }
  std::string query = http::form_text(pairs);
  url->query = url->query.empty() ? query : url->query + "&" + query;
  return *url;
}

boost::asio::awaitable<std::expected<Tokens, IngestError>> SignIn::token(const ExchangeClient& client,
                                                                         std::string_view service,
                                                                         std::string_view refresh_token,
                                                                         std::string_view provider) const {
  // Built apart from the co_await and returned by name: g++ 12 copies a
  // result that a temporary grant travelled with bytewise out of the frame.
  auto exchange = token(client, service, provider, SignInGrant(RefreshGrant{std::string(refresh_token)}));
  auto tokens = co_await std::move(exchange);
  co_return tokens;
}

boost::asio::awaitable<std::expected<Tokens, IngestError>> SignIn::token(const ExchangeClient& client,
                                                                         std::string_view service,
                                                                         std::string_view provider,
                                                                         SignInGrant grant) const {
  using Out = std::expected<Tokens, IngestError>;
  auto url = route(service, "token");
  if (!url) co_return Out(std::unexpected(std::move(url.error())));
  if (auto ok = exchange_address_ok(client, *url); !ok) co_return Out(std::unexpected(std::move(ok.error())));
  nlohmann::ordered_json body;
  std::string sent_refresh;
  if (auto* refresh = std::get_if<RefreshGrant>(&grant)) {
    body["grant_type"] = "refresh_token";
    body["refresh_token"] = refresh->refresh_token;
    sent_refresh = std::move(refresh->refresh_token);
  } else {
    auto& code = std::get<CodeGrant>(grant);
    body["grant_type"] = "authorization_code";
    body["code"] = std::move(code.code);
    body["code_verifier"] = std::move(code.code_verifier);
  }
  http::Request request;
  request.method = "POST";
  request.url = url->text();
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  request.timeout = client.exchange_bound;
  auto answer = co_await client.transport->perform(std::move(request));
  // An answer whose body then failed (cut, or the time-out while it was
  // read) did arrive: it is judged by its status, its body unread.
  if (!answer && !answer.error().head) {
    co_return Out(std::unexpected(http::transport("Could not reach the sign-in service", answer.error())));
  }
  std::uint16_t status = answer ? answer->status : answer.error().head->status;
  std::optional<std::string> text = answer ? std::optional(answer->body.text()) : std::nullopt;
  if (status >= 200 && status <= 299) {
    auto read = text ? read_answer<SignInTokenAnswer>(*text) : std::nullopt;
    if (!read)
      co_return Out(std::unexpected(failed(ErrorKind::Transient, "The sign-in service answered without tokens.")));
    Instant now = client.now();
    Tokens tokens;
    tokens.access_token = std::move(read->access_token);
    // A stored refresh token is never replaced by nothing: an answer
    // without one keeps the token that was sent.
    tokens.refresh_token = read->refresh_token.empty() ? std::move(sent_refresh) : std::move(read->refresh_token);
    tokens.token_secret = std::move(read->token_secret);
    tokens.expires_at = after(now, read->expires_in.value_or(kLifelong));
    co_return Out(std::move(tokens));
  }
  auto refusal = read_refusal<SignInTokenRefusal>(text.value_or(std::string()));
  const std::string& why = refusal.message.empty() ? refusal.error : refusal.message;
  if (status == 400) {
    co_return Out(std::unexpected(
        failed(ErrorKind::Auth, fmt::format("{0} no longer accepts this sign-in ({1}). Reconnect {0}.", provider, why),
               status)));
  }
  if (status == 429) {
    co_return Out(std::unexpected(
        failed(ErrorKind::RateLimit, "The sign-in service is busy. The next sync tries again.", status)));
  }
  co_return Out(std::unexpected(
      failed(ErrorKind::Transient, fmt::format("The sign-in service failed ({}): {}", status, why), status)));
}

}  // namespace tarvo_ingest::oauth
