// Google's token endpoint for service accounts: the JWT-bearer grant
// ("Using OAuth 2.0 for Server to Server Applications").
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/serve/handlers.hpp"
#include "testkit/serve/shared.hpp"

namespace tarvo_testkit::serve {

namespace {

using OJson = nlohmann::ordered_json;

std::string last(const Pairs& form, std::string_view name) {
  std::string found;
  for (const auto& [n, v] : form) {
    if (n == name) found = v;
  }
  return found;
}

rt::http::Response answer_of(const sheet::TokenAnswer& a) {
  unsigned status = a.status >= 100 && a.status <= 999 ? a.status : 500;
  return rt::http::Response::json(status,
                                  a.body ? a.body->dump(-1, ' ', false, OJson::error_handler_t::replace) : "null");
}

}  // namespace

std::optional<rt::http::Response> service_account_token(Shared& shared, const Request& request,
                                                        std::string_view raw_body) {
  const auto& spec = shared.sheet.auth.service_account;
  if (!spec || request.method != "POST" || request.path != spec->post) return std::nullopt;
  Pairs form = decode_form(raw_body);
  if (last(form, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") return answer_of(spec->refused);
  const std::string assertion = last(form, "assertion");
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  service_account::Rule rule{.audience = spec->audience, .scopes = spec->scopes};
  auto token = shared.with_state([&](KitState& s) -> std::expected<std::string, service_account::Refusal> {
    auto email = service_account::verify(assertion, s.service_accounts, rule, now);
    if (!email) return std::unexpected(email.error());
    ++s.client_tokens;
    std::string t = fmt::format("{}{}{:04}", shared.sheet.provider, kTokenInfix, s.client_tokens);
    s.keys.push_back(t);
    return t;
  });
  if (!token) {
    switch (token.error()) {
      case service_account::Refusal::Time:
        return answer_of(spec->expired.value_or(spec->refused));
      case service_account::Refusal::Scope:
        return answer_of(spec->bad_scope.value_or(spec->refused));
      case service_account::Refusal::Refused:
        break;
    }
    return answer_of(spec->refused);
  }
  // The documented answer: the token, its lifetime and its type.
  OJson body{{"access_token", *token}, {"expires_in", spec->expires_in}, {"token_type", "Bearer"}};
  return rt::http::Response::json(200, body.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

}  // namespace tarvo_testkit::serve
