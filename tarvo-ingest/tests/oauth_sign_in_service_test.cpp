#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_sign_in.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/oauth/attempt.hpp"
#include "ingest/oauth/sign_in.hpp"
#include "oauth_fixture.hpp"
#include "test_authority.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using error::ErrorKind;
using test_support::Reply;

http::Url url(const std::string& text) {
  auto u = http::parse_url(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(http::Url{});
}

std::expected<oauth::Tokens, error::IngestError> exchange(const oauth::SignIn& sign_in,
                                                          const oauth::ExchangeClient& client, oauth::SignInGrant grant,
                                                          std::string service = "google_ads") {
  return test_support::run(test_support::runtime(), sign_in.token(client, service, "Google Ads", std::move(grant)));
}

TEST(OauthSignInRoutes, ResolveAgainstTheBaseAddress) {
  struct Case {
    const char* base;
    const char* service;
    const char* route;  // "" when refused
    const char* error = "";
  } cases[] = {
      {"https://signin.example/", "google_ads", "https://signin.example/api/local/oauth/google_ads/token"},
      {"https://signin.example", "shop", "https://signin.example/api/local/oauth/shop/token"},
      {"https://signin.example/v2/app?x=1#f", "shop", "https://signin.example/v2/api/local/oauth/shop/token"},
      {"https://signin.example/v2/", "meta_2", "https://signin.example/v2/api/local/oauth/meta_2/token"},
      {"mailto:someone@example.com", "shop", "", "mailto://someone@example.com is not a base URL"},
      {"https://signin.example/", "../admin", "", "../admin is not a sign-in service name"},
      {"https://signin.example/", "Shop", "", "Shop is not a sign-in service name"},
      {"https://signin.example/", "shop?x=1", "", "shop?x=1 is not a sign-in service name"},
      {"https://signin.example/", "", "", " is not a sign-in service name"},
  };
  for (const auto& c : cases) {
    // A URL without a hierarchical path, as a mailto link is.
    auto base = std::string_view(c.base).starts_with("mailto:")
                    ? std::optional<http::Url>(http::Url{.scheme = "mailto", .path = "someone@example.com"})
                    : http::parse_url(c.base);
    ASSERT_TRUE(base) << c.base;
    auto route = oauth::SignIn(*base).route(c.service, "token");
    if (*c.route) {
      ASSERT_TRUE(route) << c.base << " " << route.error().message;
      EXPECT_EQ(route->text(), c.route);
    } else {
      ASSERT_FALSE(route) << c.base << " " << c.service;
      EXPECT_EQ(route.error().message, c.error);
      EXPECT_EQ(route.error().kind, ErrorKind::Internal);
    }
  }
}

TEST(OauthSignInRoutes, AuthorizeUrlCarriesStateChallengeAndAccess) {
  oauth::SignIn sign_in(url("https://signin.example/"));
  oauth::Attempt a{.service = "google_ads", .state = "tl1.s t", .verifier = "v", .access = {}};
  auto plain = sign_in.authorize_url(a);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text(), "https://signin.example/api/local/oauth/google_ads/authorize?state=tl1.s+t&code_challenge=" +
                               a.challenge());
  a.access = {"a", "b"};
  auto with_access = sign_in.authorize_url(a);
  ASSERT_TRUE(with_access);
  EXPECT_TRUE(with_access->query.ends_with("&access=a%2Cb")) << with_access->query;
  a.service = "x/../../admin";
  EXPECT_FALSE(sign_in.authorize_url(a));
}

TEST(OauthSignInToken, AnswersAndRefusals) {
  test_support::FakeSignIn service;
  auto client = test_support::exchange_client(service.base_url());
  oauth::SignIn sign_in(url(service.base_url()));
  const auto now = client.now();
  using std::chrono::seconds;
  struct Case {
    Reply reply;
    const char* access;  // the answer's access token; nullptr when refused
    const char* refresh = "";
    std::optional<std::string> secret = std::nullopt;
    std::chrono::seconds lifetime = seconds(0);
    const char* error = "";
    ErrorKind kind = ErrorKind::Transient;
    std::optional<std::uint16_t> status = std::nullopt;
  } cases[] = {
      {Reply::json(200, R"({"access_token":"a1"})"), "a1", "held-refresh", std::nullopt, seconds(3'153'600'000)},
      {Reply::json(200, R"({"access_token":"a1","refresh_token":"r2","expires_in":3600,"token_secret":"s"})"), "a1",
       "r2", "s", seconds(3600)},
      // An empty refresh token in the answer never replaces the held one.
      {Reply::json(200, R"({"access_token":"a1","refresh_token":"","expires_in":0})"), "a1", "held-refresh",
       std::nullopt, seconds(0)},
      {Reply::json(200, R"({"access_token":"a1","expires_in":-60,"x":1})"), "a1", "held-refresh", std::nullopt,
       seconds(-60)},
      {Reply::json(200, R"({"access_token":"a1","expires_in":null})"), "a1", "held-refresh", std::nullopt,
       seconds(3'153'600'000)},
      {Reply::json(200, R"({"access_token":""})"), "", "held-refresh", std::nullopt, seconds(3'153'600'000)},
      // A lifetime past the range of instants is clamped, not a crash.
      {Reply::json(200, R"({"access_token":"a1","expires_in":9223372036854775807})"), "a1", "held-refresh",
       std::nullopt, seconds(9223372036854775807)},
      {Reply::json(200, R"({"access_token":"a1","expires_in":"3600"})"), nullptr, "", std::nullopt, seconds(0),
       "The sign-in service answered without tokens."},
      {Reply::json(200, R"({"access_token":"a1","expires_in":3600.0})"), nullptr, "", std::nullopt, seconds(0),
       "The sign-in service answered without tokens."},
      {Reply::json(200, R"({"access_token":"a1","refresh_token":null})"), nullptr, "", std::nullopt, seconds(0),
       "The sign-in service answered without tokens."},
      {Reply::json(200, R"({"access_token":"a1","access_token":"a2"})"), nullptr, "", std::nullopt, seconds(0),
       "The sign-in service answered without tokens."},
      {Reply::json(200, R"({"refresh_token":"r"})"), nullptr, "", std::nullopt, seconds(0),
       "The sign-in service answered without tokens."},
      {Reply{200, {{"Content-Type", "text/html"}}, "<html></html>"}, nullptr, "", std::nullopt, seconds(0),
       "The sign-in service answered without tokens."},
      {Reply{200, {}, ""}, nullptr, "", std::nullopt, seconds(0), "The sign-in service answered without tokens."},
      {Reply::json(400, R"({"error":"invalid_grant","message":"Token revoked"})"), nullptr, "", std::nullopt,
       seconds(0), "Google Ads no longer accepts this sign-in (Token revoked). Reconnect Google Ads.", ErrorKind::Auth,
       400},
      {Reply::json(400, R"({"error":"invalid_grant"})"), nullptr, "", std::nullopt, seconds(0),
       "Google Ads no longer accepts this sign-in (invalid_grant). Reconnect Google Ads.", ErrorKind::Auth, 400},
      {Reply{400, {}, ""}, nullptr, "", std::nullopt, seconds(0),
       "Google Ads no longer accepts this sign-in (). Reconnect Google Ads.", ErrorKind::Auth, 400},
      {Reply::json(429, R"({"message":"slow down"})"), nullptr, "", std::nullopt, seconds(0),
       "The sign-in service is busy. The next sync tries again.", ErrorKind::RateLimit, 429},
      {Reply::json(500, R"({"error":"server_error","message":""})"), nullptr, "", std::nullopt, seconds(0),
       "The sign-in service failed (500): server_error", ErrorKind::Transient, 500},
      {Reply{502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"}, nullptr, "", std::nullopt, seconds(0),
       "The sign-in service failed (502): ", ErrorKind::Transient, 502},
      {Reply::json(401, R"({"error":"unauthorized"})"), nullptr, "", std::nullopt, seconds(0),
       "The sign-in service failed (401): unauthorized", ErrorKind::Transient, 401},
      {Reply::json(403, "{}"), nullptr, "", std::nullopt, seconds(0),
       "The sign-in service failed (403): ", ErrorKind::Transient, 403},
  };
  for (const auto& c : cases) {
    service.provider().then(c.reply);
    auto got = exchange(sign_in, client, oauth::RefreshGrant{"held-refresh"});
    if (c.access) {
      ASSERT_TRUE(got) << c.reply.body << ": " << got.error().message;
      EXPECT_EQ(got->access_token, c.access) << c.reply.body;
      EXPECT_EQ(got->refresh_token, c.refresh) << c.reply.body;
      EXPECT_EQ(got->token_secret, c.secret) << c.reply.body;
      EXPECT_EQ(got->expires_at, oauth::after(now, c.lifetime.count())) << c.reply.body;
    } else {
      ASSERT_FALSE(got) << c.reply.body;
      EXPECT_EQ(got.error().message, c.error) << c.reply.body;
      EXPECT_EQ(got.error().kind, c.kind) << c.reply.body;
      EXPECT_EQ(got.error().status, c.status) << c.reply.body;
    }
  }
}

// An answer whose head came and whose body then failed (cut, or the
// exchange's time-out while it was read) did arrive: without a body it holds
// no tokens, and a refusal is read as one with empty texts.
TEST(OauthSignInToken, AnAnswerWhoseBodyNeverCameIsJudgedByItsStatus) {
  test_support::FakeSignIn service;
  auto client = test_support::exchange_client(service.base_url());
  // Shortened from its 30 s, so that a stalled body ends the exchange soon;
  // the head comes at once.
  client.exchange_bound = std::chrono::seconds(2);
  oauth::SignIn sign_in(url(service.base_url()));
  struct Case {
    Reply reply;
    const char* error;
    ErrorKind kind;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {Reply::cut(200, R"({"access_token":"a1")"), "The sign-in service answered without tokens.", ErrorKind::Transient,
       std::nullopt},
      {Reply::stalled(200, R"({"access_token":"a1")"), "The sign-in service answered without tokens.",
       ErrorKind::Transient, std::nullopt},
      {Reply::cut(400, R"({"message":"Token revoked")"),
       "Google Ads no longer accepts this sign-in (). Reconnect Google Ads.", ErrorKind::Auth, 400},
      {Reply::cut(429, "{"), "The sign-in service is busy. The next sync tries again.", ErrorKind::RateLimit, 429},
      {Reply::cut(502, R"({"error":"bad")"), "The sign-in service failed (502): ", ErrorKind::Transient, 502},
      {Reply{.hang_up = true}, "Could not reach the sign-in service.", ErrorKind::Transient, std::nullopt},
  };
  for (const auto& c : cases) {
    service.provider().then(c.reply);
    auto got = exchange(sign_in, client, oauth::RefreshGrant{"held-refresh"});
    ASSERT_FALSE(got) << c.reply.body;
    EXPECT_EQ(got.error().message, c.error) << c.reply.body;
    EXPECT_EQ(got.error().kind, c.kind) << c.reply.body;
    EXPECT_EQ(got.error().status, c.status) << c.reply.body;
  }
}

TEST(OauthSignInToken, GrantsAreJsonWithTheirKeysInOrder) {
  test_support::FakeSignIn service;
  auto client = test_support::exchange_client(service.base_url());
  oauth::SignIn sign_in(url(service.base_url()));
  service.provider().then(Reply::json(200, R"({"access_token":"a"})"));
  service.provider().then(Reply::json(200, R"({"access_token":"a"})"));
  ASSERT_TRUE(exchange(sign_in, client, oauth::RefreshGrant{""}));
  ASSERT_TRUE(exchange(sign_in, client, oauth::CodeGrant{"c", "v"}));
  auto calls = service.provider().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/local/oauth/google_ads/token");
  EXPECT_EQ(calls[0].body, R"({"grant_type":"refresh_token","refresh_token":""})");
  EXPECT_EQ(calls[1].body, R"({"grant_type":"authorization_code","code":"c","code_verifier":"v"})");
  for (const auto& call : calls) {
    EXPECT_EQ(call.header("content-type"), "application/json");
    EXPECT_FALSE(call.has_header("authorization"));
  }
}

TEST(OauthSignInToken, RefusesToSendCredentialsInTheClear) {
  test_support::FakeSignIn service;
  // No plain origin: an ordinary run.
  auto client = test_support::exchange_client(std::nullopt);
  auto got = exchange(oauth::SignIn(url(service.base_url())), client, oauth::RefreshGrant{"r"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The connector tried to call " + service.base_url() +
                                     "api/local/oauth/google_ads/token over plain http, which is not allowed.");
  EXPECT_EQ(service.provider().call_count(), 0u);
  // A service name that is no plain name never reaches the service either.
  auto local = test_support::exchange_client(service.base_url());
  auto odd = exchange(oauth::SignIn(url(service.base_url())), local, oauth::RefreshGrant{"r"}, "a/../b");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "a/../b is not a sign-in service name");
  EXPECT_EQ(service.provider().call_count(), 0u);
}

TEST(OauthSignInToken, WorksOverHttpsAndReportsAnAbsentService) {
  test_support::TestAuthority ca;
  http::trust_test_authority(ca.ca_file());
  test_support::FakeSignIn service(&ca);
  auto client = test_support::exchange_client(std::nullopt);
  std::string refresh = service.grant("google_ads");
  auto got = exchange(oauth::SignIn(url(service.base_url())), client, oauth::RefreshGrant{refresh});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->refresh_token, refresh);  // the keep policy answers without one
  EXPECT_TRUE(service.current_access("google_ads", got->access_token));

  std::string gone = service.base_url();
  {
    test_support::FakeSignIn closed;
    gone = closed.base_url();
  }
  auto local = test_support::exchange_client(gone);
  auto unreachable = exchange(oauth::SignIn(url(gone)), local, oauth::RefreshGrant{"r"});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message, "Could not reach the sign-in service. Check this Mac's internet connection.");
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Transient);
  EXPECT_FALSE(unreachable.error().status);
}

TEST(OauthSignInFlow, BrowserSignInEndsWithTokens) {
  test_support::FakeSignIn service;
  auto client = test_support::exchange_client(service.base_url());
  oauth::SignIn sign_in(url(service.base_url()));
  auto attempt = oauth::Attempt::create("google_ads");
  ASSERT_TRUE(attempt);
  auto chosen = std::move(*attempt).with_access({"ads"});
  auto authorize = sign_in.authorize_url(chosen);
  ASSERT_TRUE(authorize);
  // The browser's part: the service answers the authorize page with a
  // redirect back to the app.
  http::Request open;
  open.url = authorize->text();
  auto page = test_support::run(test_support::runtime(), client.transport->perform(std::move(open)));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 302);
  auto code = chosen.code(*page->header("location"));
  ASSERT_TRUE(code) << code.error().message;
  auto tokens = exchange(sign_in, client, oauth::CodeGrant{*code, chosen.verifier});
  ASSERT_TRUE(tokens) << tokens.error().message;
  EXPECT_TRUE(service.current_access("google_ads", tokens->access_token));
  EXPECT_FALSE(tokens->refresh_token.empty());
  EXPECT_EQ(service.authorize_queries().at(0).find(chosen.verifier), std::string::npos);
  // A code is good once, and only with its own verifier.
  auto again = exchange(sign_in, client, oauth::CodeGrant{*code, chosen.verifier});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Google Ads no longer accepts this sign-in (Unknown code). Reconnect Google Ads.");
}

}  // namespace
