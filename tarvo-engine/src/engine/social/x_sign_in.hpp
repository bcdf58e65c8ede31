// engine/social/x_sign_in.hpp: X channels sign in through the browser
// (OAuth 2.0 with PKCE, redirect "tarvo://oauth/x"); their tokens are renewed
// before use, one thread per channel at a time.
//
//   auto [id, url] = x::start(state, client_id);      // open `url` in the browser
//   auto pending = x::take(state, id);                  // once, within 15 minutes
//   x::keep(fields, token_answer);                      // "token", "refreshToken", "expiresAt"
//   auto fields = x::fresh(state, "social:" + channel); // renewed when 300 s or less remain
//   auto again = x::fresh(state, key, used_token);      // renewed as X refused `used_token` (a 401)
//   { auto held = x::hold_tokens(key); ... }            // no other thread renews that channel meanwhile
//
// A renewed record that the secret store could not keep is kept in memory
// under the channel's hold and used, and saving it is tried again at the
// next use, so a rotated refresh token is never lost. Tokens never reach a
// log line or an error text.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/social/networks.hpp"
#include "ingest/oauth/attempt.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::social::x {

inline constexpr std::string_view kAuthorizePage = "https://x.com/i/oauth2/authorize";
inline constexpr std::string_view kRedirect = "tarvo://oauth/x";
inline constexpr std::string_view kScope = "tweet.read tweet.write users.read media.write offline.access";
inline constexpr auto kSignInLife = std::chrono::seconds(900);

struct PendingSignIn {
  std::string client_id;
  tarvo_ingest::oauth::Attempt attempt;
  std::chrono::steady_clock::time_point started;
};

// The sign-in id and the authorization address; the system's random source
// failing is the only error.
std::expected<std::pair<std::string, std::string>, std::string> start(api::EngineState& state, std::string client_id);
std::optional<PendingSignIn> take(api::EngineState& state, const std::string& id);

// The authorization address of an attempt (spaces as %20).
std::string authorize_url(std::string_view page, std::string_view client_id,
                          const tarvo_ingest::oauth::Attempt& attempt);

// Stores the token answer in the fields at `now`; SignIn "X answered
// without a token." leaves them unchanged.
std::expected<void, SendError> keep(nlohmann::ordered_json& fields, const nlohmann::ordered_json& answer,
                                    std::chrono::system_clock::time_point now);
std::expected<void, SendError> keep(nlohmann::ordered_json& fields, const nlohmann::ordered_json& answer);

// A new sign-in of the channel, or its removal, outdates a renewal kept in
// memory for want of the secret store: the next use reads the store again.
void forget_renewal(const std::string& channel_key);

// `refused`: the token X answered 401 to; the record is renewed while it
// still holds that token, and taken as it is when another thread renewed it
// meanwhile.
std::expected<nlohmann::ordered_json, SendError> fresh(api::EngineState& state, const std::string& channel_key,
                                                       std::string_view refused = {});

class TokensHeld {
 public:
  explicit TokensHeld(std::string key) : key_(std::move(key)) {}
  TokensHeld(TokensHeld&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  TokensHeld(const TokensHeld&) = delete;
  TokensHeld& operator=(const TokensHeld&) = delete;
  TokensHeld& operator=(TokensHeld&&) = delete;
  ~TokensHeld();

 private:
  std::string key_;
};

// Waits while another thread holds the key. Blocking.
TokensHeld hold_tokens(std::string key);

}  // namespace tarvo_engine::social::x
