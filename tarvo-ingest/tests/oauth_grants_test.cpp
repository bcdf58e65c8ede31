#include <algorithm>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/http/form.hpp"
#include "ingest/oauth/grants.hpp"
#include "support/exchange_fixture.hpp"
#include "support/google_token_endpoint.hpp"
#include "support/test_authority.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvo_ingest;
using error::ErrorKind;
using oauth::ClientAuth;
using oauth::Instant;
using oauth::TokenField;
using oauth::Tokens;
using test_support::Call;
using test_support::ExchangeFixture;
using test_support::Reply;

// What a grant should give: a token set (lifetime in seconds from the
// fixture's clock) or an error.
struct Expect {
  std::string access;
  std::string refresh;
  std::int64_t lifetime = 0;
  std::string message{};
  ErrorKind kind = ErrorKind::Internal;
  std::optional<std::uint16_t> status{};
};

Expect token(std::string access, std::string refresh, std::int64_t lifetime) {
  return {std::move(access), std::move(refresh), lifetime};
}
Expect refused(std::string message, ErrorKind kind, std::optional<std::uint16_t> status) {
  return {"", "", 0, std::move(message), kind, status};
}

void check(const std::expected<Tokens, error::IngestError>& got, const Expect& want, Instant now,
           const std::string& label) {
  if (want.message.empty()) {
    ASSERT_TRUE(got) << label << ": " << got.error().message;
    EXPECT_EQ(got->access_token, want.access) << label;
    EXPECT_EQ(got->refresh_token, want.refresh) << label;
    EXPECT_EQ(got->token_secret, std::nullopt) << label;
    EXPECT_EQ(got->expires_at, now + std::chrono::seconds(want.lifetime)) << label;
    return;
  }
  ASSERT_FALSE(got) << label;
  EXPECT_EQ(got.error().message, want.message) << label;
  EXPECT_EQ(got.error().kind, want.kind) << label;
  EXPECT_EQ(got.error().status, want.status) << label;
  EXPECT_FALSE(got.error().later) << label;
  EXPECT_EQ(got.error().body, std::nullopt) << label;
}

auto refresh(ExchangeFixture& x, TokenField field = TokenField::AccessToken) {
  return test_support::run(x.runtime,
                           oauth::refresh_token_grant(x.client, x.url("/token"), "cid", std::string("cs"), std::nullopt,
                                                      "rt-sent", "Shop", ClientAuth::Body, field));
}

TEST(OauthRefreshGrant, AnswersAndRefusals) {
  struct Case {
    Reply reply;
    TokenField field;
    Expect expect;
  } cases[] = {
      {Reply::json(200, R"({"access_token":"at","expires_in":3599})"), TokenField::AccessToken,
       token("at", "rt-sent", 3599)},
      {Reply::json(200, R"({"access_token":"at","refresh_token":"rt-new","expires_in":7200,"scope":"x"})"),
       TokenField::AccessToken, token("at", "rt-new", 7200)},
      // No refresh token in the answer, or an empty one: the sent one stays.
      {Reply::json(200, R"({"access_token":"at","refresh_token":""})"), TokenField::AccessToken,
       token("at", "rt-sent", 3600)},
      {Reply::json(200, R"({"access_token":"at","expires_in":null})"), TokenField::AccessToken,
       token("at", "rt-sent", 3600)},
      {Reply::json(200, R"({"access_token":"at","expires_in":0})"), TokenField::AccessToken,
       token("at", "rt-sent", 60)},
      {Reply::json(200, R"({"access_token":"at","expires_in":59})"), TokenField::AccessToken,
       token("at", "rt-sent", 60)},
      {Reply::json(200, R"({"access_token":"at","expires_in":-100})"), TokenField::AccessToken,
       token("at", "rt-sent", 60)},
      {Reply::json(200, R"({"access_token":"at","expires_in":61})"), TokenField::AccessToken,
       token("at", "rt-sent", 61)},
      {Reply::json(200, R"({"access_token":"at","id_token":"id"})"), TokenField::IdToken, token("id", "rt-sent", 3600)},
      {Reply::json(200, R"({"access_token":"at"})"), TokenField::IdToken,
       refused("Shop answered the token refresh without an id_token.", ErrorKind::Auth, std::nullopt)},
      {Reply::json(200, "{}"), TokenField::AccessToken,
       refused("Shop answered the token refresh without an access_token.", ErrorKind::Auth, std::nullopt)},
      {Reply::json(200, R"({"access_token":""})"), TokenField::AccessToken,
       refused("Shop answered the token refresh without an access_token.", ErrorKind::Auth, std::nullopt)},
      {Reply{.status = 200, .body = "<html>ok</html>"}, TokenField::AccessToken,
       refused("Shop answered the token refresh without valid JSON.", ErrorKind::Transient, std::nullopt)},
      {Reply::json(200, R"({"access_token":"at","expires_in":3600.0})"), TokenField::AccessToken,
       refused("Shop answered the token refresh without valid JSON.", ErrorKind::Transient, std::nullopt)},
      {Reply::json(200, R"({"access_token":"at","expires_in":"3600"})"), TokenField::AccessToken,
       refused("Shop answered the token refresh without valid JSON.", ErrorKind::Transient, std::nullopt)},
      {Reply::json(200, R"({"access_token":"at","access_token":"at"})"), TokenField::AccessToken,
       refused("Shop answered the token refresh without valid JSON.", ErrorKind::Transient, std::nullopt)},
      {Reply::json(200, R"({"access_token":"at"} {})"), TokenField::AccessToken,
       refused("Shop answered the token refresh without valid JSON.", ErrorKind::Transient, std::nullopt)},
      {Reply::json(400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"),
       TokenField::AccessToken,
       refused("Shop refused the refresh token: Token has been expired or revoked.", ErrorKind::Auth, 400)},
      {Reply::json(400, R"({"error":"invalid_grant"})"), TokenField::AccessToken,
       refused("Shop refused the refresh token: invalid_grant", ErrorKind::Auth, 400)},
      {Reply{.status = 403}, TokenField::AccessToken,
       refused("Shop refused the refresh token: 403 Forbidden", ErrorKind::Auth, 403)},
      {Reply::json(401, R"({"error":"a","error":"b"})"), TokenField::AccessToken,
       refused("Shop refused the refresh token: 401 Unauthorized", ErrorKind::Auth, 401)},
      {Reply::json(429, R"({"error":"slow_down"})"), TokenField::AccessToken,
       refused("Shop is busy. The next sync tries again.", ErrorKind::RateLimit, 429)},
      {Reply{.status = 500, .body = "oops"}, TokenField::AccessToken,
       refused("Shop's token refresh failed (500): 500 Internal Server Error", ErrorKind::Transient, 500)},
      {Reply{.status = 599}, TokenField::AccessToken,
       refused("Shop's token refresh failed (599): 599 <unknown status code>", ErrorKind::Transient, 599)},
  };
  ExchangeFixture x;
  for (const auto& c : cases) {
    x.provider.then(c.reply);
    auto got = refresh(x, c.field);
    check(got, c.expect, x.now(), c.reply.body);
  }
}

TEST(OauthRefreshGrant, SendsTheFormTheClientAuthenticationAsks) {
  struct Case {
    std::optional<std::string> secret;
    std::optional<std::string> scope;
    ClientAuth auth;
    const char* body;
    const char* authorization;
  } cases[] = {
      {"cs", std::nullopt, ClientAuth::Body,
       "grant_type=refresh_token&refresh_token=r%2B1&client_id=cid&client_secret=cs", ""},
      {std::nullopt, " a b ", ClientAuth::Body,
       "grant_type=refresh_token&refresh_token=r%2B1&scope=+a+b+&client_id=cid", ""},
      {"", "\t \u00a0", ClientAuth::Body, "grant_type=refresh_token&refresh_token=r%2B1&client_id=cid", ""},
      {"c:s", "read", ClientAuth::Basic, "grant_type=refresh_token&refresh_token=r%2B1&scope=read",
       "Basic Y2lkOmM6cw=="},
      {std::nullopt, std::nullopt, ClientAuth::Basic, "grant_type=refresh_token&refresh_token=r%2B1", "Basic Y2lkOg=="},
  };
  ExchangeFixture x;
  x.provider.script([](const Call&) { return Reply::json(200, R"({"access_token":"at"})"); });
  for (const auto& c : cases) {
    auto got =
        test_support::run(x.runtime, oauth::refresh_token_grant(x.client, x.url("/token"), "cid", c.secret, c.scope,
                                                                "r+1", "Shop", c.auth, TokenField::AccessToken));
    ASSERT_TRUE(got) << got.error().message;
    auto call = x.provider.calls().back();
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.body, c.body);
    EXPECT_EQ(call.header("Authorization"), c.authorization);
    EXPECT_EQ(call.header("Accept"), "application/json");
    EXPECT_EQ(call.header("Content-Type"), "application/x-www-form-urlencoded");
  }
}

TEST(OauthRefreshGrant, FailuresWithoutAnAnswer) {
  ExchangeFixture x;
  std::string gone;
  {
    test_support::FakeProvider closed;
    gone = closed.base_url();
  }
  oauth::ExchangeClient client = x.client;
  client.plain_http_origin = http::parse_url(gone);
  auto unreachable = test_support::run(
      x.runtime, oauth::refresh_token_grant(client, *http::parse_url(gone + "/token"), "cid", std::nullopt,
                                            std::nullopt, "rt", "Shop", ClientAuth::Body, TokenField::AccessToken));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message,
            "Could not reach Shop to refresh the token. Check this Mac's internet connection.");
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Transient);
  EXPECT_EQ(unreachable.error().status, std::nullopt);
  EXPECT_TRUE(unreachable.error().detail);

  // Credentials never travel over plain http outside a test origin.
  client.plain_http_origin.reset();
  auto plain = test_support::run(
      x.runtime, oauth::refresh_token_grant(client, x.url("/token?code=1"), "cid", std::nullopt, std::nullopt, "rt",
                                            "Shop", ClientAuth::Body, TokenField::AccessToken));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message,
            "The connector tried to call " + x.provider.base_url() + "/token over plain http, which is not allowed.");
  EXPECT_EQ(plain.error().kind, ErrorKind::Config);
  EXPECT_EQ(x.provider.call_count(), 0u);
}

// An answer whose head came and whose body then failed (cut, or the
// exchange's time-out while it was read) did arrive: it is judged by its
// status with its body unread, never as a provider out of reach.
TEST(OauthRefreshGrant, AnAnswerWhoseBodyNeverCameIsJudgedByItsStatus) {
  struct Case {
    Reply reply;
    Expect expect;
  } cases[] = {
      {Reply::cut(200, R"({"access_token":"at")"),
       refused("Shop answered the token refresh without valid JSON.", ErrorKind::Transient, std::nullopt)},
      {Reply::stalled(200, R"({"access_token":"at")"),
       refused("Shop answered the token refresh without valid JSON.", ErrorKind::Transient, std::nullopt)},
      {Reply::cut(400, R"({"error":"invalid_grant")"),
       refused("Shop refused the refresh token: 400 Bad Request", ErrorKind::Auth, 400)},
      {Reply::cut(429, "{"), refused("Shop is busy. The next sync tries again.", ErrorKind::RateLimit, 429)},
      {Reply::cut(503, R"({"error":)"),
       refused("Shop's token refresh failed (503): 503 Service Unavailable", ErrorKind::Transient, 503)},
      // No head at all: the provider was out of reach.
      {Reply{.hang_up = true},
       refused("Could not reach Shop to refresh the token.", ErrorKind::Transient, std::nullopt)},
  };
  ExchangeFixture x;
  // Shortened from its 30 s, so that a stalled body ends the exchange soon;
  // the head comes at once.
  x.client.exchange_bound = 2s;
  for (const auto& c : cases) {
    x.provider.then(c.reply);
    check(refresh(x), c.expect, x.now(), c.reply.body);
  }
}

TEST(OauthRefreshGrant, WorksOverHttpsWithoutAnOverride) {
  test_support::TestAuthority ca;
  ExchangeFixture x(&ca);
  x.provider.then(Reply::json(200, R"({"access_token":"tls","expires_in":120})"));
  auto got = refresh(x);
  check(got, token("tls", "rt-sent", 120), x.now(), "https");
}

auto client_grant(ExchangeFixture& x, ClientAuth auth = ClientAuth::Body) {
  return test_support::run(x.runtime, oauth::client_token(x.client, x.url("/token"), "cid", "c s", auth, "Shop"));
}

TEST(OauthClientCredentialsGrant, AnswersAndRefusals) {
  struct Case {
    Reply reply;
    Expect expect;
  } cases[] = {
      {Reply::json(200, R"({"access_token":"at","expires_in":3600,"token_type":"bearer"})"), token("at", "", 3600)},
      {Reply::json(200, R"({"access_token":"","expires_in":0})"), token("", "", 0)},
      {Reply::json(200, R"({"access_token":"at"})"),
       refused("Shop answered the token request without a token.", ErrorKind::Transient, std::nullopt)},
      {Reply::json(200, R"({"access_token":"at","expires_in":"3600"})"),
       refused("Shop answered the token request without a token.", ErrorKind::Transient, std::nullopt)},
      {Reply::json(200, R"({"access_token":"at","expires_in":3599.5})"),
       refused("Shop answered the token request without a token.", ErrorKind::Transient, std::nullopt)},
      {Reply::json(200, R"({"access_token":"at","access_token":"b","expires_in":1})"),
       refused("Shop answered the token request without a token.", ErrorKind::Transient, std::nullopt)},
      {Reply::json(401, R"({"error":"invalid_client","error_description":"Client authentication failed."})"),
       refused("Shop refused this app's client ID and secret: Client authentication failed.", ErrorKind::Auth, 401)},
      {Reply::json(401, R"({"error":"invalid_client","error_description":""})"),
       refused("Shop refused this app's client ID and secret: invalid_client", ErrorKind::Auth, 401)},
      {Reply{.status = 401, .body = "<html>no</html>"},
       refused("Shop refused this app's client ID and secret: 401 Unauthorized", ErrorKind::Auth, 401)},
      {Reply::json(400, "{}"),
       refused("Shop refused this app's client ID and secret: 400 Bad Request", ErrorKind::Auth, 400)},
      {Reply::json(429, R"({"error":"x"})"),
       refused("Shop is busy. The next sync tries again.", ErrorKind::RateLimit, 429)},
      {Reply{.status = 503},
       refused("Shop's token request failed (503): 503 Service Unavailable", ErrorKind::Transient, 503)},
      // A head whose body is then cut: an answer, judged with its body unread.
      {Reply::cut(200, R"({"access_token":"at")"),
       refused("Shop answered the token request without a token.", ErrorKind::Transient, std::nullopt)},
      {Reply::cut(401, R"({"error":"invalid_client")"),
       refused("Shop refused this app's client ID and secret: 401 Unauthorized", ErrorKind::Auth, 401)},
  };
  ExchangeFixture x;
  for (const auto& c : cases) {
    x.provider.then(c.reply);
    check(client_grant(x), c.expect, x.now(), c.reply.body);
  }
}

TEST(OauthClientCredentialsGrant, SendsNoScopeAndAuthenticatesAsAsked) {
  ExchangeFixture x;
  x.provider.script([](const Call&) { return Reply::json(200, R"({"access_token":"at","expires_in":60})"); });
  ASSERT_TRUE(client_grant(x, ClientAuth::Body));
  auto body = x.provider.calls().back();
  EXPECT_EQ(body.body, "grant_type=client_credentials&client_id=cid&client_secret=c+s");
  EXPECT_FALSE(body.has_header("Authorization"));
  EXPECT_EQ(body.header("Accept"), "application/json");
  ASSERT_TRUE(client_grant(x, ClientAuth::Basic));
  auto basic = x.provider.calls().back();
  EXPECT_EQ(basic.body, "grant_type=client_credentials");
  EXPECT_EQ(basic.header("Authorization"), "Basic Y2lkOmMgcw==");

  std::string gone;
  {
    test_support::FakeProvider closed;
    gone = closed.base_url();
  }
  oauth::ExchangeClient client = x.client;
  client.plain_http_origin = http::parse_url(gone);
  auto unreachable = test_support::run(
      x.runtime, oauth::client_token(client, *http::parse_url(gone + "/t"), "cid", "cs", ClientAuth::Body, "Shop"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message,
            "Could not reach Shop for an access token. Check this Mac's internet connection.");
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Transient);
}

const test_support::TestServiceAccount& account() {
  static test_support::TestServiceAccount a("grants@project-1.iam.gserviceaccount.com");
  return a;
}

TEST(OauthServiceAccountGrant, AnswersAndRefusals) {
  auto key = bigquery::ServiceAccountKey::parse(account().key_json());
  ASSERT_TRUE(key);
  ExchangeFixture x;  // only for the clock
  test_support::GoogleTokenEndpoint google(account());
  oauth::ExchangeClient client = x.client;
  client.plain_http_origin = http::parse_url(google.provider().base_url());
  const std::string page(1000, 'x');
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";
  struct Case {
    Reply reply;
    Expect expect;
  } cases[] = {
      {Reply::json(200, R"({"access_token":"ya29","expires_in":3599})"), token("ya29", "", 3599)},
      {Reply::json(200, R"({"access_token":"ya29"})"), token("ya29", "", 3600)},
      {Reply::json(200, R"({"access_token":"ya29","expires_in":3599.5})"), token("ya29", "", 3600)},
      {Reply::json(200, R"({"access_token":"ya29","expires_in":"3599"})"), token("ya29", "", 3600)},
      {Reply::json(200, R"({"access_token":"ya29","expires_in":null})"), token("ya29", "", 3600)},
      {Reply::json(200, R"({"access_token":"ya29","expires_in":18446744073709551615})"), token("ya29", "", 3600)},
      {Reply::json(200, R"({"access_token":"ya29","expires_in":-5})"), token("ya29", "", -5)},
      // Invalid UTF-8 is replaced, not refused.
      {Reply::json(200, "{\"access_token\":\"ya\xff\"}"), token("ya\xEF\xBF\xBD", "", 3600)},
      {Reply{.status = 401, .body = "bad \xff"},
       refused("Google refused the service account key for Shop (401): bad \xEF\xBF\xBD", ErrorKind::Auth, 401)},
      {Reply{.status = 200}, refused("Google OAuth token response was not JSON", ErrorKind::Internal, std::nullopt)},
      {Reply::json(200, R"({"access_token":""})"),
       refused("Google OAuth token response lacked access_token", ErrorKind::Internal, std::nullopt)},
      {Reply::json(200, R"({"access_token":5})"),
       refused("Google OAuth token response lacked access_token", ErrorKind::Internal, std::nullopt)},
      {Reply::json(400, R"({"error":"invalid_grant"})"),
       refused(R"(Google refused the service account key for Shop (400): {"error":"invalid_grant"})", ErrorKind::Auth,
               400)},
      {Reply{.status = 429, .body = "slow"},
       refused("Google refused the service account key for Shop (429): slow", ErrorKind::Transient, 429)},
      {Reply{.status = 500, .body = page},
       refused("Google refused the service account key for Shop (500): " + page.substr(0, 300), ErrorKind::Transient,
               500)},
      {Reply{.status = 403, .body = accents},
       refused("Google refused the service account key for Shop (403): " + accents.substr(0, 600), ErrorKind::Auth,
               403)},
      // A head whose body is then cut: an answer, its body the empty text.
      {Reply::cut(200, R"({"access_token":"ya29")"),
       refused("Google OAuth token response was not JSON", ErrorKind::Internal, std::nullopt)},
      {Reply::cut(401, "bad"),
       refused("Google refused the service account key for Shop (401): ", ErrorKind::Auth, 401)},
  };
  for (const auto& c : cases) {
    google.answer(c.reply);
    auto got = test_support::run(
        x.runtime, oauth::service_account_token(client, *http::parse_url(google.token_url()), *key, "scope-a", "Shop"));
    check(got, c.expect, x.now(), c.reply.body.substr(0, 60));
  }
  // Every assertion held under the account's key, named Google as its
  // audience although it went to another address, and was issued now.
  auto claims = google.assertions();
  ASSERT_EQ(claims.size(), std::size(cases));
  const std::int64_t now_s = x.clock->now_ms() / 1000;
  EXPECT_EQ(claims[0]["iss"], account().client_email());
  EXPECT_EQ(claims[0]["scope"], "scope-a");
  EXPECT_EQ(claims[0]["aud"], "https://oauth2.googleapis.com/token");
  EXPECT_EQ(claims[0]["iat"], now_s);
  EXPECT_EQ(claims[0]["exp"], now_s + 3600);
}

TEST(OauthServiceAccountGrant, ARefusalQuotingTheGrantShowsTheAssertionHidden) {
  auto key = bigquery::ServiceAccountKey::parse(account().key_json());
  ASSERT_TRUE(key);
  ExchangeFixture x;
  // Each refusal quotes the assertion it was sent: in Google's JSON, with
  // its dots escaped, or as a gateway's page that echoes the form whole.
  struct Case {
    const char* name;
    int status;
    std::function<std::string(const std::string& assertion, const std::string& form)> body;
  } cases[] = {
      {"Google's JSON", 400,
       [](const std::string& a, const std::string&) {
         return nlohmann::json{{"error", "invalid_grant"}, {"error_description", "assertion " + a + " refused"}}.dump();
       }},
      {"escaped dots", 401,
       [](const std::string& a, const std::string&) {
         std::string escaped;
         for (char c : a) escaped += c == '.' ? std::string("\\u002e") : std::string(1, c);
         return R"({"error":"invalid_grant","error_description":"assertion )" + escaped + R"( refused"})";
       }},
      {"a gateway's page of the form", 502,
       [](const std::string&, const std::string& form) { return "upstream refused " + form + " refused"; }},
      // The signature's start falls within the quoted first 300 characters.
      {"a page that begins with it", 503, [](const std::string& a, const std::string&) { return a + " refused"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::string assertion;
    x.provider.script([&](const Call& call) {
      const std::string name = "assertion=";
      const auto at = call.body.find(name);
      std::string sent = at == std::string::npos ? std::string() : call.body.substr(at + name.size());
      sent = sent.substr(0, sent.find('&'));
      {
        std::lock_guard l(mutex);
        assertion = sent;
      }
      const std::string type = c.status >= 500 ? "text/plain" : "application/json";
      return Reply{.status = c.status, .headers = {{"Content-Type", type}}, .body = c.body(sent, call.body)};
    });
    auto got = test_support::run(x.runtime, oauth::service_account_token(x.client, x.url("/token"), *key, "s", "Shop"));
    ASSERT_FALSE(got);
    const std::string sent = [&] {
      std::lock_guard l(mutex);
      return assertion;
    }();
    ASSERT_GT(std::count(sent.begin(), sent.end(), '.'), 1) << sent;
    const std::string& message = got.error().message;
    EXPECT_TRUE(message.starts_with("Google refused the service account key for Shop (")) << message;
    // Neither whole nor in part: no start of it, nor of its signature, the
    // part only the key could make.
    EXPECT_EQ(message.find(sent.substr(0, 16)), std::string::npos) << message;
    EXPECT_EQ(message.find(sent.substr(sent.rfind('.') + 1, 16)), std::string::npos) << message;
    EXPECT_NE(message.find("[redacted] refused"), std::string::npos) << message;
  }
}

TEST(OauthServiceAccountGrant, AForeignKeyAndNoAnswer) {
  test_support::TestServiceAccount stranger("stranger@elsewhere.iam.gserviceaccount.com");
  auto foreign = bigquery::ServiceAccountKey::parse(stranger.key_json());
  ASSERT_TRUE(foreign);
  ExchangeFixture x;
  test_support::GoogleTokenEndpoint google(account());
  oauth::ExchangeClient client = x.client;
  client.plain_http_origin = http::parse_url(google.provider().base_url());
  auto got = test_support::run(
      x.runtime, oauth::service_account_token(client, *http::parse_url(google.token_url()), *foreign, "s", "Shop"));
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message,
      R"(Google refused the service account key for Shop (400): {"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
  EXPECT_EQ(got.error().kind, ErrorKind::Auth);

  std::string gone;
  {
    test_support::FakeProvider closed;
    gone = closed.base_url();
  }
  client.plain_http_origin = http::parse_url(gone);
  auto unreachable = test_support::run(
      x.runtime, oauth::service_account_token(client, *http::parse_url(gone + "/token"), *foreign, "s", "Shop"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("Could not reach Google OAuth token endpoint for Shop: "))
      << unreachable.error().message;
  EXPECT_EQ(unreachable.error().message.find("internet connection"), std::string::npos);
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Transient);
  EXPECT_EQ(unreachable.error().detail, std::nullopt);
}

}  // namespace
