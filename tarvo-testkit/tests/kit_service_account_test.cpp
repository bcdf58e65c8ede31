// Google's token endpoint for service accounts as the kit plays it: a JWT
// signed with the key of an account the kit issued trades for a token that
// passes as a provider credential; anything else gets Google's refusal.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/bigquery/service_account_key.hpp"
#include "ingest/http/form.hpp"
#include "kit_http.hpp"
#include "text/base64.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;

constexpr const char* kSheet = R"(
provider: bigquery
docs: https://cloud.google.com/bigquery/docs/reference/rest
hosts: [bigquery.googleapis.com, oauth2.googleapis.com]
auth:
  header: Authorization
  schemes: [Bearer]
  refused: {status: 401, message: Request had invalid authentication credentials.}
  service_account:
    post: /token
    docs: https://developers.google.com/identity/protocols/oauth2/service-account
    audience: https://oauth2.googleapis.com/token
    scopes: [https://www.googleapis.com/auth/bigquery, https://www.googleapis.com/auth/bigquery.readonly]
    project: kit-analytics
    expires_in: 3599
    refused: {status: 400, body: {error: invalid_grant, error_description: Invalid JWT Signature.}}
    expired:
      status: 400
      body: {error: invalid_grant, error_description: 'Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. Check your iat and exp values in the JWT claim.'}
    bad_scope: {status: 400, body: {error: invalid_scope, error_description: Invalid OAuth scope or ID token audience provided.}}
errors: {body: {error: {message: "{{ message }}"}}, unknown_params: refuse}
endpoints:
  me: {get: /v1/me, docs: d, kind: object, fixture: me}
)";

const kit_http::Fixtures kMe{{"me", Json{{"id", "u1"}}}};
constexpr const char* kAudience = "https://oauth2.googleapis.com/token";
constexpr const char* kScope = "https://www.googleapis.com/auth/bigquery.readonly";
const std::vector<std::string> kForm{"Content-Type: application/x-www-form-urlencoded"};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

tarvo_ingest::bigquery::ServiceAccountKey issued_key(Kit& kit) {
  auto account = kit.shared().issue_service_account();
  EXPECT_TRUE(account) << (account ? "" : account.error().chain());
  // The key file reads as the engine reads a user's.
  auto key = tarvo_ingest::bigquery::ServiceAccountKey::parse(account ? account->key_json : "");
  EXPECT_TRUE(key) << (key ? "" : key.error().message);
  return std::move(*key);
}

std::string grant(std::string_view assertion) {
  return "grant_type=" + tarvo_ingest::http::form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
         "&assertion=" + tarvo_ingest::http::form_encode(assertion);
}

// The assertion with its claims replaced, keeping the signature made for
// the old ones.
std::string with_claims(const std::string& assertion, const Json& claims) {
  auto dot1 = assertion.find('.');
  auto dot2 = assertion.rfind('.');
  return assertion.substr(0, dot1) + "." + text::base64url(claims.dump()) + assertion.substr(dot2);
}

TEST(KitServiceAccount, AnAssertionSignedByAnIssuedKeyTradesForATokenThatPassesAsAKey) {
  Kit kit(kSheet, kMe);
  auto key = issued_key(kit);
  EXPECT_EQ(key.client_email(), "bigquery-kit-sa-0001@kit-analytics.iam.gserviceaccount.com");
  EXPECT_EQ(key.project_id(), "kit-analytics");
  auto assertion = key.assertion(kScope, kAudience, now_seconds());
  ASSERT_TRUE(assertion);

  auto got = kit.send("/token", kForm, "POST", grant(*assertion));
  EXPECT_EQ(got.status, 200);
  // Google's documented answer: the token, its lifetime and its type.
  EXPECT_EQ(got.body, R"({"access_token":"bigquery-kit-tkn--0001","expires_in":3599,"token_type":"Bearer"})");
  EXPECT_EQ(kit.send("/v1/me", {"Authorization: Bearer bigquery-kit-tkn--0001"}).status, 200);
  EXPECT_EQ(kit.send("/v1/me", {"Authorization: Bearer bigquery-kit-tkn--0002"}).status, 401);
  // The same assertion may be traded again within its hour.
  EXPECT_EQ(kit.send("/token", kForm, "POST", grant(*assertion)).json()["access_token"], "bigquery-kit-tkn--0002");
}

TEST(KitServiceAccount, RefusesWhatNoIssuedKeySignedInGooglesWords) {
  Kit kit(kSheet, kMe);
  auto key = issued_key(kit);
  // A key the kit issued elsewhere is as good as a stranger's.
  Kit other(kSheet, kMe);
  auto stranger = issued_key(other);
  const std::int64_t now = now_seconds();
  const std::string good = *key.assertion(kScope, kAudience, now);
  const Json signature{{"error", "invalid_grant"}, {"error_description", "Invalid JWT Signature."}};
  const Json timeframe{{"error", "invalid_grant"},
                       {"error_description",
                        "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. "
                        "Check your iat and exp values in the JWT claim."}};
  const Json scope{{"error", "invalid_scope"},
                   {"error_description", "Invalid OAuth scope or ID token audience provided."}};
  Json claims{{"iss", key.client_email()}, {"scope", kScope}, {"aud", kAudience}, {"iat", now}, {"exp", now + 3600}};
  Json longer = claims;
  longer["exp"] = now + 7200;
  std::string unsigned_jwt =
      text::base64url(R"({"alg":"none","typ":"JWT"})") + "." + text::base64url(claims.dump()) + ".";
  struct Case {
    std::string body;
    Json refusal;
    const char* what;
  };
  const std::vector<Case> cases{
      {"grant_type=client_credentials&assertion=" + tarvo_ingest::http::form_encode(good), signature,
       "another grant type"},
      {grant(*stranger.assertion(kScope, kAudience, now)), signature, "an account the kit did not issue"},
      {grant(with_claims(good, longer)), signature, "claims changed after signing"},
      {grant(*key.assertion(kScope, "https://accounts.google.com/o/oauth2/token", now)), signature, "another audience"},
      {grant(unsigned_jwt), signature, "no signature"},
      {grant("not.a.jwt"), signature, "text that is no JWT"},
      {grant(""), signature, "no assertion"},
      {grant(*key.assertion(kScope, kAudience, now - 7200)), timeframe, "an assertion whose hour is over"},
      {grant(*key.assertion("https://www.googleapis.com/auth/drive", kAudience, now)), scope, "a scope not granted"},
      {grant(*key.assertion("", kAudience, now)), scope, "no scope"},
  };
  for (const auto& c : cases) {
    auto got = kit.send("/token", kForm, "POST", c.body);
    EXPECT_EQ(got.status, 400) << c.what;
    EXPECT_EQ(got.json(), c.refusal) << c.what;
  }
  EXPECT_EQ(kit.send("/token", kForm, "POST", grant(good)).status, 200);
}

TEST(KitServiceAccount, TheKeyIsMaskedInTheCallLog) {
  Kit kit(kSheet, kMe);
  auto account = kit.shared().issue_service_account();
  ASSERT_TRUE(account) << account.error().chain();
  // Each account has a key of its own.
  auto second = kit.shared().issue_service_account();
  ASSERT_TRUE(second);
  EXPECT_NE(account->private_pem, second->private_pem);
  EXPECT_EQ(second->email, "bigquery-kit-sa-0002@kit-analytics.iam.gserviceaccount.com");

  // A connector that sent the key along: refused, and logged masked.
  kit.send("/v1/me?key=" + tarvo_ingest::http::form_encode(account->private_pem) +
               "&file=" + tarvo_ingest::http::form_encode(account->key_json),
           {"Authorization: Bearer " + kit.key()});
  auto calls = kit.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string logged = calls.dump();
  EXPECT_EQ(logged.find("PRIVATE KEY"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(account->key_id), std::string::npos) << logged;
}

}  // namespace
