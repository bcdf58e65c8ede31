// The provider's OpenID Connect sign-in without a browser: the authorize
// page that opens a session and sets its cookie, the sign-in form that
// takes an issued account with that cookie and answers the code, and the
// token endpoint of the authorization_code (PKCE) and refresh_token grants.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/oauth/pkce.hpp"
#include "testkit/records/values.hpp"
#include "testkit/serve/handlers.hpp"
#include "testkit/serve/shared.hpp"

namespace tarvo_testkit::serve {

namespace {

using OJson = nlohmann::ordered_json;

std::string last(const Pairs& pairs, std::string_view name) {
  std::string found;
  for (const auto& [n, v] : pairs) {
    if (n == name) found = v;
  }
  return found;
}

// The value of the named cookie in the request's Cookie headers.
std::string cookie_value(const Pairs& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (header != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return {};
}

rt::http::Response answer_of(const sheet::TokenAnswer& a) {
  unsigned status = a.status >= 100 && a.status <= 999 ? a.status : 500;
  return rt::http::Response::json(status, a.body ? a.body->dump() : "null");
}

bool known_client(const KitState& s, const std::string& id) {
  return std::any_of(s.clients.begin(), s.clients.end(), [&](const auto& c) { return c.first == id; });
}

}  // namespace

std::optional<rt::http::Response> oidc_sign_in(Shared& shared, const Request& request, std::string_view raw_body) {
  const auto& spec = shared.sheet.auth.oidc_signin;
  if (!spec) return std::nullopt;
  const auto& o = *spec;
  if (request.method == "GET" && request.path == o.authorize) {
    const auto& q = request.query;
    auto session = shared.with_state([&](KitState& s) -> std::optional<std::string> {
      if (last(q, "response_type") != "code" || last(q, "code_challenge_method") != "S256" ||
          last(q, "code_challenge").empty() || last(q, "redirect_uri").empty() ||
          !known_client(s, last(q, "client_id"))) {
        return std::nullopt;
      }
      std::string sid = fmt::format("{}{}{:04}", shared.sheet.provider, kOidcSessionInfix, ++s.oidc_count);
      s.oidc_sessions[sid] = {last(q, "code_challenge"), last(q, "redirect_uri"), last(q, "client_id")};
      return sid;
    });
    if (!session) return answer_of(o.grant_refused);
    rt::http::Response r;
    r.status = 200;
    r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    r.headers.push_back({"Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly", o.cookie, *session)});
    r.body = "<!DOCTYPE html><html><body><form method=\"post\"></form></body></html>";
    return r;
  }
  if (request.method != "POST" || (request.path != o.signin && request.path != o.token)) return std::nullopt;
  Pairs form = decode_form(raw_body);
  if (request.path == o.signin) {
    const std::string sid = cookie_value(request.headers, o.cookie);
    auto redirect = shared.with_state([&](KitState& s) -> std::optional<std::string> {
      auto it = s.oidc_sessions.find(sid);
      if (it == s.oidc_sessions.end()) return std::nullopt;
      auto account = std::pair(last(form, o.user), last(form, o.password));
      if (std::find(s.oidc_accounts.begin(), s.oidc_accounts.end(), account) == s.oidc_accounts.end()) {
        return std::nullopt;
      }
      std::string code = fmt::format("{}{}{:04}", shared.sheet.provider, kOidcCodeInfix, ++s.oidc_count);
      std::string to = it->second.redirect_uri + (it->second.redirect_uri.find('?') == std::string::npos ? "?" : "&") +
                       "code=" + code;
      s.oidc_codes[code] = it->second;
      s.oidc_sessions.erase(it);
      return to;
    });
    if (!redirect) return answer_of(o.refused);
    auto body = records::eval(shared.templates, *o.signed_in, OJson{{"redirect", *redirect}});
    return rt::http::Response::json(200, body ? body->dump() : "null");
  }
  // The token endpoint.
  const std::string grant = last(form, "grant_type");
  auto issued = shared.with_state([&](KitState& s) -> std::optional<OJson> {
    std::string client = last(form, "client_id");
    if (grant == "authorization_code") {
      auto it = s.oidc_codes.find(last(form, "code"));
      if (it == s.oidc_codes.end() || it->second.redirect_uri != last(form, "redirect_uri") ||
          it->second.client_id != client ||
          tarvo_ingest::oauth::challenge_of(last(form, "code_verifier")) != it->second.challenge) {
        return std::nullopt;
      }
      s.oidc_codes.erase(it);
    } else if (grant == "refresh_token") {
      auto pair = std::pair(last(form, "refresh_token"), client);
      if (std::find(s.refresh_tokens.begin(), s.refresh_tokens.end(), pair) == s.refresh_tokens.end()) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    auto n = ++s.client_tokens;
    std::string access = fmt::format("{}{}{:04}", shared.sheet.provider, kTokenInfix, n);
    std::string id = fmt::format("{}{}{:04}", shared.sheet.provider, kIdTokenInfix, n);
    std::string refresh = fmt::format("{}{}{:04}", shared.sheet.provider, kRefreshInfix, s.refresh_tokens.size() + 1);
    s.refresh_tokens.emplace_back(refresh, client);
    s.keys.push_back(o.id_token_bearer ? id : access);
    return OJson{{"access_token", access},
                 {"token_type", "bearer"},
                 {"expires_in", o.expires_in},
                 {"id_token", id},
                 {"refresh_token", refresh}};
  });
  if (!issued) return answer_of(o.grant_refused);
  return rt::http::Response::json(200, issued->dump());
}

}  // namespace tarvo_testkit::serve
