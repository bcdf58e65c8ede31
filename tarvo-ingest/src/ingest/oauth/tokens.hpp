// ingest/oauth/tokens.hpp: the token set of one connection and its secret form.
//
//   oauth::Tokens t{.access_token = "at", .refresh_token = "rt", .expires_at = oauth::after(now, 3600)};
//   auto secrets = t.to_secrets();   // {"access_token":…,"refresh_token":…,"expires_at":"2025-03-01T10:20:30+00:00"}
//   auto back = oauth::Tokens::from_secrets(secrets);   // equal to t
//
// Expiry instants are UTC to the nanosecond. Sums that would leave the range
// of that type are clamped to `kEarliest`/`kLatest`, whose texts read back,
// so no lifetime a provider sends can stop the process. Plain values.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::oauth {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The bounds that clamped instants take: 1678-01-01 and 2262-01-01, UTC.
extern const Instant kEarliest;
extern const Instant kLatest;

// `at` plus whole seconds, clamped to [kEarliest, kLatest].
Instant after(Instant at, std::int64_t seconds);
// An instant from Unix milliseconds.
Instant from_unix_ms(std::int64_t ms);

// RFC 3339 text in UTC with "+00:00", seconds always, a fraction of 3, 6 or 9
// digits only when one is needed.
std::string rfc3339(Instant at);
// RFC 3339 text with any offset ("Z" too), converted to UTC and clamped;
// none for anything else.
std::optional<Instant> parse_rfc3339(std::string_view text);

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> token_secret;
  Instant expires_at{};

  // The secret form: access_token, refresh_token, expires_at, then
  // token_secret when the set has one; every value a JSON string.
  nlohmann::ordered_json to_secrets() const;
  // A set only when access_token, refresh_token and expires_at are JSON
  // strings and expires_at is RFC 3339; other keys are ignored, and a
  // token_secret that is not a string is dropped.
  static std::optional<Tokens> from_secrets(const nlohmann::ordered_json& secrets);

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

}  // namespace tarvo_ingest::oauth
