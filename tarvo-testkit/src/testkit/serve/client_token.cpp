// The provider's token endpoint (the client-credentials and refresh grants), and what the three file
// downloads share.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/serve/handlers.hpp"
#include "testkit/serve/shared.hpp"

namespace tarvo_testkit::serve {

namespace {

using OJson = nlohmann::ordered_json;

// The last value of a form field; none when it is absent.
const std::string* last(const Pairs& form, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : form) {
    if (n == name) found = &v;
  }
  return found;
}

}  // namespace

std::optional<rt::http::Response> client_token(Shared& shared, const Request& request, std::string_view raw_body) {
  const auto& auth = shared.sheet.auth;
  if (request.method != "POST") return std::nullopt;
  // One token path may serve both grants; the form's grant_type picks.
  const bool cc_path = auth.client_credentials && request.path == auth.client_credentials->post;
  const bool rt_path = auth.refresh_token && request.path == auth.refresh_token->post;
  if (!cc_path && !rt_path) return std::nullopt;
  Pairs form = decode_form(raw_body);
  auto field = [&](std::string_view name) {
    const std::string* v = last(form, name);
    return v ? *v : std::string();
  };
  const bool refresh = rt_path && (!cc_path || field("grant_type") == "refresh_token");
  const auto& grant = refresh ? *auth.refresh_token : *auth.client_credentials;
  std::string id, secret;
  if (!grant.basic) {
    id = field("client_id");
    secret = field("client_secret");
  } else if (!last(form, "client_secret")) {
    // With Basic authorization a secret in the form is refused.
    if (auto pair = basic_credentials(request.headers)) std::tie(id, secret) = *pair;
  }
  const std::string refresh_token = field("refresh_token");
  bool grant_type = field("grant_type") == (refresh ? "refresh_token" : "client_credentials");
  auto token = shared.with_state([&](KitState& s) -> std::optional<std::string> {
    if (!grant_type || id.empty() || secret.empty()) return std::nullopt;
    auto pair = std::pair(id, secret);
    if (std::find(s.clients.begin(), s.clients.end(), pair) == s.clients.end()) return std::nullopt;
    // A refresh token is good only with the client it was issued to.
    if (refresh && std::find(s.refresh_tokens.begin(), s.refresh_tokens.end(), std::pair(refresh_token, id)) ==
                       s.refresh_tokens.end()) {
      return std::nullopt;
    }
    ++s.client_tokens;
    std::string t = fmt::format("{}{}{:04}", shared.sheet.provider, kTokenInfix, s.client_tokens);
    s.keys.push_back(t);
    return t;
  });
  if (!token) {
    unsigned status = grant.refused.status;
    return rt::http::Response::json(status >= 100 && status <= 999 ? status : 500,
                                    grant.refused.body ? grant.refused.body->dump() : "null");
  }
  OJson body{{"access_token", *token}, {"expires_in", grant.expires_in}};
  // The refresh token stays in force, and the answer names it again.
  if (refresh) body["refresh_token"] = refresh_token;
  for (const auto& [name, value] : grant.answer) body[name] = value ? *value : OJson(nullptr);
  return rt::http::Response::json(200, body.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

rt::http::Response file_response(unsigned status, std::string body, std::string_view content_type) {
  rt::http::Response r;
  r.status = status >= 100 && status <= 999 ? status : 500;
  r.headers.push_back({"Content-Type", std::string(content_type)});
  r.body = std::move(body);
  return r;
}

}  // namespace tarvo_testkit::serve
