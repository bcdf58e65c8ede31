#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/oauth/tokens.hpp"

namespace {

using tarvo_ingest::oauth::after;
using tarvo_ingest::oauth::Instant;
using tarvo_ingest::oauth::kLatest;
using tarvo_ingest::oauth::parse_rfc3339;
using tarvo_ingest::oauth::rfc3339;
using tarvo_ingest::oauth::Tokens;
using Json = nlohmann::ordered_json;
namespace chrono = std::chrono;

Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return chrono::sys_days(chrono::year(y) / mo / d) + chrono::hours(h) + chrono::minutes(mi) + chrono::seconds(s) +
         chrono::nanoseconds(ns);
}

TEST(OauthTokenSecrets, WritesTheSecretFormInItsOrder) {
  struct Case {
    Tokens tokens;
    const char* json;
  } cases[] = {
      {{"at", "rt", std::nullopt, at(2025, 3, 1, 10, 20, 30)},
       R"({"access_token":"at","refresh_token":"rt","expires_at":"2025-03-01T10:20:30+00:00"})"},
      {{"at", "", "ts", at(2025, 3, 1, 10, 20, 30, 500'000'000)},
       R"({"access_token":"at","refresh_token":"","expires_at":"2025-03-01T10:20:30.500+00:00","token_secret":"ts"})"},
      {{"", "", std::nullopt, at(2025, 3, 1, 10, 20, 30, 250'000)},
       R"({"access_token":"","refresh_token":"","expires_at":"2025-03-01T10:20:30.000250+00:00"})"},
      {{"a", "r", std::nullopt, at(2025, 3, 1, 10, 20, 30, 7)},
       R"({"access_token":"a","refresh_token":"r","expires_at":"2025-03-01T10:20:30.000000007+00:00"})"},
      {{"", "", std::nullopt, Instant{}},
       R"({"access_token":"","refresh_token":"","expires_at":"1970-01-01T00:00:00+00:00"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tokens.to_secrets().dump(), c.json);
    EXPECT_EQ(Tokens::from_secrets(c.tokens.to_secrets()), c.tokens) << c.json;
  }
}

TEST(OauthTokenSecrets, ReadsOnlyACompleteSet) {
  struct Case {
    const char* json;
    std::optional<Tokens> tokens;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2024-01-01T01:00:00+02:00"})",
       Tokens{"a", "r", std::nullopt, at(2023, 12, 31, 23, 0, 0)}},
      {R"({"other":1,"access_token":"","refresh_token":"","expires_at":"2024-01-01T00:00:00Z","token_secret":7})",
       Tokens{"", "", std::nullopt, at(2024, 1, 1, 0, 0, 0)}},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2024-01-01T00:00:00.25-01:30","token_secret":"s"})",
       Tokens{"a", "r", "s", at(2024, 1, 1, 1, 30, 0, 250'000'000)}},
      {R"({"access_token":"a","expires_at":"2024-01-01T00:00:00Z"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":5,"expires_at":"2024-01-01T00:00:00Z"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1704067200})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"1704067200"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2024-01-01"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2024-01-01T00:00:00"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2024-02-30T00:00:00Z"})", std::nullopt},
      {R"({"access_token":null,"refresh_token":"r","expires_at":"2024-01-01T00:00:00Z"})", std::nullopt},
      {R"(["a","r","2024-01-01T00:00:00Z"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tokens::from_secrets(Json::parse(c.json)), c.tokens) << c.json;
  }
  auto shifted = Tokens::from_secrets(Json::parse(cases[0].json));
  EXPECT_EQ(shifted->to_secrets()["expires_at"], "2023-12-31T23:00:00+00:00");
}

TEST(OauthTokenSecrets, FarLifetimesClampToTextsThatReadBack) {
  const Instant now = at(2026, 1, 1, 0, 0, 0);
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {3600, "2026-01-01T01:00:00+00:00"},
      {-5, "2025-12-31T23:59:55+00:00"},
      {std::numeric_limits<std::int64_t>::max(), "2262-01-01T00:00:00+00:00"},
      {std::numeric_limits<std::int64_t>::min(), "1678-01-01T00:00:00+00:00"},
      {300LL * 365 * 86400, "2262-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    Tokens t{"a", "r", std::nullopt, after(now, c.seconds)};
    auto secrets = t.to_secrets();
    EXPECT_EQ(secrets["expires_at"], c.text) << c.seconds;
    EXPECT_EQ(Tokens::from_secrets(secrets), t) << c.seconds;
  }
  // Texts beyond the range read as its bound rather than failing.
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59+00:00"), kLatest);
}

}  // namespace
