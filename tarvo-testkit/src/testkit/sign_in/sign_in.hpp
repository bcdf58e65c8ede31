// testkit/sign_in/sign_in.hpp: the kit's stand-in for the sign-in service, so
// that an OAuth connector signs in and renews its token against the kit.
//
//   SignInState s(sheet.sign_in);
//   auto to = s.authorize("acme", "tl1.x", challenge);   // "tarvo://oauth/acme?state=tl1.x&code=code_1"
//   auto got = s.token("acme", body);                      // {200, {"access_token": …, …}}
//   s.issue();                                             // a pair as if a sign-in had happened
//
// Tokens and codes are made from counters and the sheet's prefix, never
// stored ahead of time. A refresh follows the sheet's policy: `rotate`
// accepts a refresh token once, `keep` for the life of the kit, `refuse`
// never. The state sits in the kit state and is used under its lock.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testkit/sheet/sheet.hpp"

namespace tarvo_testkit::sign_in {

// The starts of refresh tokens and authorization codes.
inline constexpr std::string_view kRefreshPrefix = "rt_";
inline constexpr std::string_view kCodePrefix = "code_";

// A status and its JSON body.
struct Reply {
  std::uint16_t status = 200;
  std::shared_ptr<const nlohmann::ordered_json> body;
};

class SignInState {
 public:
  explicit SignInState(std::optional<sheet::SignIn> spec);

  // A new token pair: {"access_token", "refresh_token", "expires_in"}.
  // Needs the sheet's sign-in block.
  nlohmann::ordered_json issue();
  // The redirect address of a granted authorize step, or its refusal.
  std::expected<std::string, Reply> authorize(std::string_view service, std::optional<std::string_view> state,
                                              std::optional<std::string_view> code_challenge);
  // The token step: an authorization code with its PKCE verifier, or a
  // refresh token.
  Reply token(std::string_view service, const nlohmann::ordered_json& body);

  bool accepts(std::string_view access_token) const { return access_tokens_.contains(std::string(access_token)); }
  // The sign step: {method, url, params, access_token, token_secret} of an
  // issued pair gives {"authorization": "OAuth …"} for that request.
  Reply sign(std::string_view service, const nlohmann::ordered_json& body);
  // Whether an OAuth header's parameters ("oauth_token=\"…\", …") carry an
  // issued token and the signature handed out for this method, path and
  // query.
  bool verifies(std::string_view oauth_params, std::string_view method, std::string_view path,
                const std::vector<std::pair<std::string, std::string>>& query) const;
  // Whether the text is a token the emulation issued: the call log masks it.
  bool issued(std::string_view token) const;
  // Every access and refresh token the emulation issued.
  std::vector<std::string> issued_tokens() const;
  const std::optional<sheet::SignIn>& spec() const { return spec_; }

 private:
  bool serves(std::string_view service) const { return spec_ && spec_->service == service; }

  std::optional<sheet::SignIn> spec_;
  std::set<std::string> access_tokens_;
  std::set<std::string> refresh_tokens_;
  std::set<std::string> issued_refresh_;
  std::map<std::string, std::string> codes_;
  std::map<std::string, std::string> token_secrets_;  // access token -> its secret
  std::map<std::string, std::string> signed_;         // signature -> the request it signs
  std::uint32_t signatures_issued_ = 0;
  std::uint32_t codes_issued_ = 0;
  std::uint32_t tokens_issued_ = 0;
};

}  // namespace tarvo_testkit::sign_in
