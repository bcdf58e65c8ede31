#include "testkit/sign_in/sign_in.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/oauth/attempt.hpp"
#include "ingest/oauth/pkce.hpp"
#include "text/percent.hpp"

namespace tarvo_testkit::sign_in {

namespace {

using OJson = nlohmann::ordered_json;

Reply reply(std::uint16_t status, OJson body) { return Reply{status, std::make_shared<const OJson>(std::move(body))}; }

Reply not_found() { return reply(404, {{"error", "not_found"}, {"message", "No such sign-in service."}}); }

std::string string_member(const OJson& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

SignInState::SignInState(std::optional<sheet::SignIn> spec) : spec_(std::move(spec)) {}

bool SignInState::issued(std::string_view token) const {
  std::string t(token);
  return access_tokens_.contains(t) || issued_refresh_.contains(t) ||
         std::any_of(token_secrets_.begin(), token_secrets_.end(), [&](const auto& p) { return p.second == t; });
}

std::vector<std::string> SignInState::issued_tokens() const {
  std::vector<std::string> out(access_tokens_.begin(), access_tokens_.end());
  out.insert(out.end(), issued_refresh_.begin(), issued_refresh_.end());
  for (const auto& [token, secret] : token_secrets_) out.push_back(secret);
  return out;
}

OJson SignInState::issue() {
  ++tokens_issued_;
  std::string access = fmt::format("{}{:04}", spec_ ? spec_->token_prefix : std::string(), tokens_issued_);
  std::string refresh = std::string(kRefreshPrefix) + access;
  access_tokens_.insert(access);
  refresh_tokens_.insert(refresh);
  issued_refresh_.insert(refresh);
  OJson out{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", spec_ ? spec_->expires_in : 0}};
  if (spec_ && spec_->signing) {
    std::string secret = "tsec_" + access;
    token_secrets_[access] = secret;
    out["token_secret"] = secret;
  }
  return out;
}

namespace {

// "METHOD /path k=v&k=v" with the parameters sorted: what a signature is for.
std::string signed_request(std::string_view method, std::string_view path,
                           std::vector<std::pair<std::string, std::string>> params) {
  std::sort(params.begin(), params.end());
  std::string out = fmt::format("{} {} ", method, path);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += '&';
    out += params[i].first + "=" + params[i].second;
  }
  return out;
}

// The path of an address ("https://host/12/x" gives "/12/x").
std::string_view path_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  auto slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
}

}  // namespace

Reply SignInState::sign(std::string_view service, const OJson& body) {
  if (!serves(service) || !spec_->signing) return not_found();
  std::string access = string_member(body, "access_token");
  std::string secret = string_member(body, "token_secret");
  auto known = token_secrets_.find(access);
  if (!accepts(access) || known == token_secrets_.end() || known->second != secret) {
    return reply(401, {{"error", "invalid_token"}, {"message", "This token pair was not issued by the sign-in."}});
  }
  std::string method = string_member(body, "method"), url = string_member(body, "url");
  auto params_at = body.is_object() ? body.find("params") : body.end();
  if (method.empty() || url.empty() || params_at == body.end() || !params_at->is_object()) {
    return reply(400, {{"error", "invalid_request"}, {"message", "method, url and params are required"}});
  }
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [k, v] : params_at->items()) params.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  std::string signature = fmt::format("kitsig{}", ++signatures_issued_);
  signed_[signature] = signed_request(method, path_of(url), std::move(params));
  return reply(
      200, {{"authorization", fmt::format("OAuth oauth_consumer_key=\"kitconsumer\", oauth_nonce=\"kitnonce{}\", "
                                          "oauth_signature=\"{}\", oauth_signature_method=\"HMAC-SHA1\", "
                                          "oauth_timestamp=\"1767225600\", oauth_token=\"{}\", oauth_version=\"1.0\"",
                                          signatures_issued_, signature, access)}});
}

bool SignInState::verifies(std::string_view oauth_params, std::string_view method, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& query) const {
  std::map<std::string, std::string> given;
  while (!oauth_params.empty()) {
    while (!oauth_params.empty() && (oauth_params.front() == ' ' || oauth_params.front() == ',')) {
      oauth_params.remove_prefix(1);
    }
    auto eq = oauth_params.find("=\"");
    if (eq == std::string_view::npos) break;
    auto close = oauth_params.find('"', eq + 2);
    if (close == std::string_view::npos) return false;
    given[std::string(oauth_params.substr(0, eq))] = std::string(oauth_params.substr(eq + 2, close - eq - 2));
    oauth_params.remove_prefix(close + 1);
  }
  auto token = given.find("oauth_token");
  auto signature = given.find("oauth_signature");
  if (token == given.end() || signature == given.end() || !accepts(token->second)) return false;
  auto made = signed_.find(signature->second);
  return made != signed_.end() && made->second == signed_request(method, path, query);
}

std::expected<std::string, Reply> SignInState::authorize(std::string_view service,
                                                         std::optional<std::string_view> state,
                                                         std::optional<std::string_view> code_challenge) {
  if (!serves(service)) return std::unexpected(not_found());
  constexpr std::string_view prefix = tarvo_ingest::oauth::kStatePrefix;
  if (!state || !state->starts_with(prefix) || !code_challenge || code_challenge->empty()) {
    return std::unexpected(
        reply(400, {{"error", "invalid_request"}, {"message", "state and code_challenge are required"}}));
  }
  ++codes_issued_;
  std::string code = fmt::format("{}{}", kCodePrefix, codes_issued_);
  codes_[code] = std::string(*code_challenge);
  // Form encoding: a space is "+", other reserved bytes are escaped.
  return fmt::format("tarvo://oauth/{}?state={}&code={}", service, text::percent_encode(*state, {}, true),
                     text::percent_encode(code, {}, true));
}

Reply SignInState::token(std::string_view service, const OJson& body) {
  if (!serves(service)) return not_found();
  OJson refused = spec_->refused && *spec_->refused ? OJson(**spec_->refused)
                                                    : OJson{{"error", "invalid_grant"}, {"message", "refused"}};
  auto grant = body.is_object() ? body.find("grant_type") : body.end();
  std::string kind = body.is_object() && grant != body.end() && grant->is_string() ? grant->get<std::string>() : "";
  if (kind == "authorization_code") {
    std::string code = string_member(body, "code");
    std::string verifier = string_member(body, "code_verifier");
    auto pending = codes_.find(code);
    // An attempt uses the code up, whether or not it succeeds.
    std::optional<std::string> challenge;
    if (pending != codes_.end()) {
      challenge = pending->second;
      codes_.erase(pending);
    }
    if (challenge && tarvo_ingest::oauth::challenge_of(verifier) == *challenge) return reply(200, issue());
    return reply(400, {{"error", "invalid_grant"}, {"message", "This sign-in code does not belong to this sign-in."}});
  }
  if (kind == "refresh_token") {
    std::string presented = string_member(body, "refresh_token");
    if (spec_->refresh == sheet::Refresh::Refuse || !refresh_tokens_.contains(presented)) {
      return reply(400, std::move(refused));
    }
    OJson answer = issue();
    if (spec_->refresh == sheet::Refresh::Keep) {
      answer["refresh_token"] = presented;
    } else {
      refresh_tokens_.erase(presented);
    }
    return reply(200, std::move(answer));
  }
  return reply(400, {{"error", "invalid_request"}, {"message", "not a token request"}});
}

}  // namespace tarvo_testkit::sign_in
