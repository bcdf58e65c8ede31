#include "ingest/oauth/oidc_signin.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/oauth/cookies.hpp"
#include "ingest/oauth/grants.hpp"
#include "ingest/oauth/pkce.hpp"
#include "slog/slog.hpp"
#include "text/base64.hpp"
#include "text/case.hpp"
#include "text/secrets.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::oauth {

using error::ErrorKind;
using error::IngestError;
using Json = nlohmann::ordered_json;

namespace {

bool refused_sign_in(ErrorKind kind) {
  return kind == ErrorKind::Auth || kind == ErrorKind::Credential || kind == ErrorKind::Permission;
}

// An answer as far as it came: a failure after its head (a cut body, or
// the time-out while the body was read) leaves the status and headers, and a
// body that reads as empty.
struct Heard {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (text::iequals(n, name)) return &v;
    }
    return nullptr;
  }
};

std::optional<Heard> heard(std::expected<http::Answer, http::TransportFailure>& answer) {
  if (answer) return Heard{answer->status, std::move(answer->headers), answer->body.text()};
  if (answer.error().head) return Heard{answer.error().head->status, std::move(answer.error().head->headers), {}};
  return std::nullopt;
}

IngestError made(ErrorKind kind, std::string message, std::optional<std::uint16_t> status = std::nullopt) {
  IngestError e{kind, std::move(message)};
  e.status = status;
  return e;
}

// The value of a key of a JSON object, or null when there is none.
const Json* key_of(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::string basic(std::string_view id, std::string_view secret) {
  return "Basic " + text::base64(fmt::format("{}:{}", id, secret));
}

// The code of the sign-in answer: its Location, else the body's redirect
// address, else the body's `code`.
std::optional<std::string> code_of(const std::optional<std::string>& location, const Json& body) {
  if (location) {
    if (auto code = extract_code_from_url(*location)) return code;
  }
  for (const char* key : {"redirectUrl", "redirect_url", "location"}) {
    if (const Json* v = key_of(body, key)) {
      if (v->is_string()) {
        if (auto code = extract_code_from_url(v->get_ref<const std::string&>())) return code;
      }
      break;
    }
  }
  if (const Json* v = key_of(body, "code"); v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
    return v->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::expected<Tokens, IngestError>> oidc_signin_renew(const CredentialKind::OidcSignin& s,
                                                                             const ExchangeClient& client,
                                                                             std::string_view refresh_token,
                                                                             std::string_view provider) {
  using Out = std::expected<Tokens, IngestError>;
  // 1. The refresh token first: a sign-in is only for a refused one.
  if (!refresh_token.empty()) {
    std::optional<std::string> scope;
    if (!s.scope.empty()) scope = s.scope;
    auto refreshed = co_await refresh_token_grant(client, s.token_url, s.client_id, s.client_secret, scope,
                                                  refresh_token, provider, s.client_auth, s.token_field);
    if (refreshed || !refused_sign_in(refreshed.error().kind)) co_return refreshed;
    slog::info("tarvo_ingest::oauth", "OIDC refresh token expired or rejected; re-signing in with credentials",
               {slog::disp("provider", provider)});
  }
  for (const auto* url : {&s.authorize_url, &s.signin_url, &s.token_url}) {
    if (auto ok = exchange_address_ok(client, *url); !ok) co_return Out(std::unexpected(std::move(ok.error())));
  }
  // 2. PKCE.
  auto verifier = random_text();
  if (!verifier) {
    co_return Out(std::unexpected(made(ErrorKind::Transient, fmt::format("PKCE RNG failed: {}", verifier.error()))));
  }
  std::string challenge = challenge_of(*verifier);
  // 3. A client of this sign-in's own: it follows no redirect, and outside a
  // test run it reaches public addresses only, like every connector request.
  if (!client.runtime) {
    co_return Out(std::unexpected(made(ErrorKind::Transient, "HTTP client error: no runtime to run on")));
  }
  auto signin_client = http::Transport::create(*client.runtime, {.public_only = !client.plain_http_origin.has_value()});
  // 4. The authorize request.
  http::Url authorize = s.authorize_url;
  std::string query = http::form_text({{"response_type", "code"},
                                       {"client_id", s.client_id},
                                       {"scope", s.scope},
                                       {"redirect_uri", s.redirect_uri},
                                       {"code_challenge", challenge},
                                       {"code_challenge_method", "S256"}});
  authorize.query = authorize.query.empty() ? query : authorize.query + "&" + query;
  Cookies jar;
  {
    http::Request request;
    request.url = authorize.text();
    request.timeout = client.exchange_bound;
    auto performed = co_await signin_client->perform(std::move(request));
    auto answer = heard(performed);
    if (!answer) {
      co_return Out(std::unexpected(
          http::transport(fmt::format("Could not reach {} authorize endpoint", provider), performed.error())));
    }
    collect_set_cookies(answer->headers, authorize, jar);
    std::uint16_t status = answer->status;
    if (status == 429 || (status >= 500 && status <= 599)) {
      co_return Out(
          std::unexpected(made(status == 429 ? ErrorKind::RateLimit : ErrorKind::Transient,
                               fmt::format("{} authorize endpoint returned {}.", provider, status_line(status)))));
    }
  }
  // 5. The sign-in post, with the cookies that may go to its address.
  std::optional<std::string> location;
  std::uint16_t signin_status = 0;
  Json signin_body;
  {
    http::Request request;
    request.method = "POST";
    request.url = s.signin_url.text();
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (auto cookies = cookie_header(jar, s.signin_url); !cookies.empty()) {
      request.headers.emplace_back("Cookie", std::move(cookies));
    }
    request.body = http::form_text(s.signin_form);
    request.timeout = client.exchange_bound;
    auto performed = co_await signin_client->perform(std::move(request));
    auto answer = heard(performed);
    if (!answer) {
      co_return Out(std::unexpected(
          http::transport(fmt::format("Could not reach {} sign-in endpoint", provider), performed.error())));
    }
    signin_status = answer->status;
    if (const std::string* l = answer->header("location"); l && http::visible_ascii(*l)) location = *l;
    signin_body = Json::parse(text::utf8_lossy(answer->body), nullptr, false);
  }
  // 6. The authorization code.
  auto code = code_of(location, signin_body);
  if (!code) {
    std::string detail = status_line(signin_status);
    for (const char* key : {"message", "error_description", "error"}) {
      if (const Json* v = key_of(signin_body, key)) {
        if (v->is_string()) detail = v->get<std::string>();
        break;
      }
    }
    ErrorKind kind = signin_status == 429                             ? ErrorKind::RateLimit
                     : (signin_status >= 500 && signin_status <= 599) ? ErrorKind::Transient
                                                                      : ErrorKind::Auth;
    co_return Out(std::unexpected(made(kind,
                                       fmt::format("{} sign-in did not return an authorization code ({}). Check your "
                                                   "username, password, organization, and client ID.",
                                                   provider, detail),
                                       signin_status)));
  }
  // 7. The code exchange, on the shared client and without the cookies.
  http::Pairs form = {{"grant_type", "authorization_code"},
                      {"code", *code},
                      {"code_verifier", *verifier},
                      {"redirect_uri", s.redirect_uri}};
  http::Request request;
  request.method = "POST";
  request.url = s.token_url.text();
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  if (s.client_auth == ClientAuth::Basic) {
    request.headers.emplace_back("Authorization", basic(s.client_id, s.client_secret.value_or("")));
  } else {
    form.emplace_back("client_id", s.client_id);
    if (s.client_secret) form.emplace_back("client_secret", *s.client_secret);
  }
  request.body = http::form_text(form);
  request.timeout = client.exchange_bound;
  auto performed = co_await client.transport->perform(std::move(request));
  auto answer = heard(performed);
  if (!answer) {
    co_return Out(std::unexpected(
        http::transport(fmt::format("Could not reach {} token endpoint", provider), performed.error())));
  }
  std::uint16_t status = answer->status;
  Json doc = Json::parse(answer->body, nullptr, false);
  if (doc.is_discarded()) doc = nullptr;
  // 8. The token answer.
  if (status < 200 || status > 299) {
    std::string detail = status_line(status);
    if (const Json* v = key_of(doc, "error_description"); v && v->is_string()) {
      detail = v->get<std::string>();
    } else if (const Json* e = key_of(doc, "error"); e && e->is_string()) {
      detail = e->get<std::string>();
    }
    // The exchange's own secrets, should the endpoint quote them back.
    const std::string sent[] = {*code, *verifier};
    detail = text::SecretHider(sent).hide(detail);
    ErrorKind kind = (status == 400 || status == 401 || status == 403) ? ErrorKind::Auth
                     : status == 429                                   ? ErrorKind::RateLimit
                                                                       : ErrorKind::Transient;
    co_return Out(std::unexpected(made(kind, fmt::format("{} token exchange failed ({}).", provider, detail), status)));
  }
  const char* token_key = s.token_field == TokenField::IdToken ? "id_token" : "access_token";
  const Json* token = key_of(doc, token_key);
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    co_return Out(std::unexpected(
        made(ErrorKind::Transient, fmt::format("{} token response did not include `{}`.", provider, token_key))));
  }
  Tokens tokens;
  tokens.access_token = token->get<std::string>();
  const Json* refresh = key_of(doc, "refresh_token");
  tokens.refresh_token = refresh && refresh->is_string() && !refresh->get_ref<const std::string&>().empty()
                             ? refresh->get<std::string>()
                             : std::string(refresh_token);
  std::int64_t lifetime = 60;
  if (const Json* e = key_of(doc, "expires_in")) {
    if (e->is_number_unsigned()) {
      auto u = e->get<std::uint64_t>();
      if (u >= 1 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        lifetime = static_cast<std::int64_t>(u);
      }
    } else if (e->is_number_integer() && e->get<std::int64_t>() >= 1) {
      lifetime = e->get<std::int64_t>();
    }
  }
  tokens.expires_at = after(client.now(), lifetime);
  co_return Out(std::move(tokens));
}

}  // namespace tarvo_ingest::oauth
