// The provider's client-credentials token endpoint, and what the three file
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
  const auto& cc = shared.sheet.auth.client_credentials;
  if (!cc || request.method != "POST" || request.path != cc->post) return std::nullopt;
  Pairs form = decode_form(raw_body);
  auto field = [&](std::string_view name) {
    const std::string* v = last(form, name);
    return v ? *v : std::string();
  };
  std::string id, secret;
  if (!cc->basic) {
    id = field("client_id");
    secret = field("client_secret");
  } else if (!last(form, "client_secret")) {
    // With Basic authorization a secret in the form is refused.
    if (auto pair = basic_credentials(request.headers)) std::tie(id, secret) = *pair;
  }
  bool grant_type = field("grant_type") == "client_credentials";
  auto token = shared.with_state([&](KitState& s) -> std::optional<std::string> {
    if (!grant_type || id.empty() || secret.empty()) return std::nullopt;
    auto pair = std::pair(id, secret);
    if (std::find(s.clients.begin(), s.clients.end(), pair) == s.clients.end()) return std::nullopt;
    ++s.client_tokens;
    std::string t = fmt::format("{}{}{:04}", shared.sheet.provider, kTokenInfix, s.client_tokens);
    s.keys.push_back(t);
    return t;
  });
  if (!token) {
    unsigned status = cc->refused.status;
    return rt::http::Response::json(status >= 100 && status <= 999 ? status : 500,
                                    cc->refused.body ? cc->refused.body->dump() : "null");
  }
  OJson body{{"access_token", *token}, {"expires_in", cc->expires_in}};
  for (const auto& [name, value] : cc->answer) body[name] = value ? *value : OJson(nullptr);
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
