#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_oidc.hpp"
#include "ingest/http/form.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/oauth/oidc_signin.hpp"
#include "memory_token_store.hpp"
#include "oauth_fixture.hpp"
#include "test_authority.hpp"
#include "test_clock.hpp"
#include "text/base64.hpp"

namespace {

using namespace tarvo_ingest;
using error::ErrorKind;
using test_support::Reply;

const char* kNoCode =
    "Acme sign-in did not return an authorization code ({}). Check your username, password, organization, and client "
    "ID.";

std::string no_code(const std::string& detail) {
  std::string s = kNoCode;
  return s.replace(s.find("{}"), 2, detail);
}

oauth::CredentialKind::OidcSignin settings(const std::string& authorize, const std::string& signin,
                                           const std::string& token) {
  return oauth::CredentialKind::OidcSignin{.authorize_url = *http::parse_url(authorize),
                                           .signin_url = *http::parse_url(signin),
                                           .token_url = *http::parse_url(token),
                                           .client_id = "client-1",
                                           .client_secret = "client-secret-1",
                                           .redirect_uri = "apiaccount://callback",
                                           .scope = "openid",
                                           .signin_form = {{"username", "ana"}, {"password", "secret-password"}},
                                           .client_auth = oauth::ClientAuth::Body,
                                           .token_field = oauth::TokenField::AccessToken,
                                           .store = nullptr};
}

oauth::CredentialKind::OidcSignin settings(const test_support::FakeOidc& oidc) {
  return settings(oidc.authorize_url(), oidc.signin_url(), oidc.token_url());
}

std::expected<oauth::Tokens, error::IngestError> renew(const oauth::CredentialKind::OidcSignin& s,
                                                       const oauth::ExchangeClient& client, std::string refresh = "") {
  return test_support::run(test_support::runtime(), oauth::oidc_signin_renew(s, client, refresh, "Acme"));
}

std::string value_of(const http::Pairs& pairs, const std::string& name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(OauthOidcSignin, SignsInWithTheFormAndTheSessionCookie) {
  test_support::FakeOidc oidc;
  auto client = test_support::exchange_client(oidc.authorize_url());
  slog::Capture logs;
  auto got = renew(settings(oidc), client);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(oidc.sign_ins(), 1u);
  EXPECT_TRUE(got->access_token.starts_with("oidc-access-"));
  EXPECT_TRUE(got->refresh_token.starts_with("oidc-refresh-"));
  EXPECT_EQ(got->expires_at, oauth::after(client.now(), 3600));
  auto calls = oidc.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The authorize query, in its order.
  auto q = http::form_pairs(calls[0].query);
  std::vector<std::string> names;
  for (const auto& [k, v] : q) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "scope", "redirect_uri", "code_challenge",
                                             "code_challenge_method"}));
  EXPECT_EQ(calls[0].query.find("state="), std::string::npos);
  // The form carries the session cookie only: the other one is for another path.
  EXPECT_EQ(calls[1].body, "username=ana&password=secret-password");
  EXPECT_EQ(calls[1].header("cookie"), "sid=1");
  // The code exchange, without cookies.
  auto form = http::form_pairs(calls[2].body);
  names.clear();
  for (const auto& [k, v] : form) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "code", "code_verifier", "redirect_uri", "client_id",
                                             "client_secret"}));
  EXPECT_EQ(value_of(form, "redirect_uri"), "apiaccount://callback");
  EXPECT_EQ(value_of(form, "code_verifier").size(), 43u);
  EXPECT_FALSE(calls[2].has_header("cookie"));
  EXPECT_EQ(calls[2].header("accept"), "application/json");
  test_support::expect_no_secret(
      logs, {"secret-password", "client-secret-1", got->access_token, got->refresh_token, value_of(form, "code")});
}

TEST(OauthOidcSignin, TheAuthorizeHostsCookiesNeverGoToAnotherHost) {
  test_support::TestAuthority ca;
  http::trust_test_authority(ca.ca_file());
  test_support::FakeOidc oidc({}, &ca);
  // A test run (a plain origin is named, though every address here is https).
  auto client = test_support::exchange_client("http://127.0.0.1:9");
  auto elsewhere = renew(settings(oidc.authorize_url(), oidc.signin_url("localhost"), oidc.token_url()), client);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, no_code("No session"));
  EXPECT_EQ(elsewhere.error().status, 401);
  auto calls = oidc.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].has_header("cookie"));
  auto same_host = renew(settings(oidc), client);
  ASSERT_TRUE(same_host) << same_host.error().message;
}

TEST(OauthOidcSignin, OrdinaryRunsSignInOverHttpsToPublicAddressesOnly) {
  test_support::FakeOidc plain;
  auto in_the_clear = renew(settings(plain), test_support::exchange_client(std::nullopt));
  ASSERT_FALSE(in_the_clear);
  EXPECT_EQ(in_the_clear.error().message,
            "The connector tried to call " + plain.authorize_url() + " over plain http, which is not allowed.");
  test_support::TestAuthority ca;
  http::trust_test_authority(ca.ca_file());
  test_support::FakeOidc secure({}, &ca);
  auto local = renew(settings(secure), test_support::exchange_client(std::nullopt));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message, "Could not reach Acme authorize endpoint. Check this Mac's internet connection.");
  EXPECT_EQ(local.error().detail.value_or(""),
            "Couldn't connect to server: refused private or local address 127.0.0.1");
  EXPECT_EQ(secure.provider().call_count(), 0u);
  EXPECT_EQ(plain.provider().call_count(), 0u);
}

TEST(OauthOidcSignin, RefreshTokenFirst) {
  struct Case {
    const char* name;
    int refresh_status;  // 200: the server holds the refresh token
    std::size_t calls;
    bool signed_in;
    bool logged;
    const char* error = "";
  } cases[] = {
      {"accepted", 200, 1, false, false},
      {"refused", 400, 4, true, true},
      {"busy", 429, 1, false, false, "Acme is busy. The next sync tries again."},
      {"failing", 500, 1, false, false, "Acme's token refresh failed (500): 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    test_support::FakeOidc oidc;
    auto client = test_support::exchange_client(oidc.authorize_url());
    std::string refresh = "held-refresh";
    if (c.refresh_status == 200) {
      refresh = oidc.grant();
    } else if (c.refresh_status != 400) {
      oidc.provider().then(Reply::json(c.refresh_status, "not json"));
    }
    slog::Capture logs;
    auto got = renew(settings(oidc), client, refresh);
    EXPECT_EQ(oidc.provider().call_count(), c.calls) << c.name;
    EXPECT_EQ(oidc.sign_ins(), c.signed_in ? 1u : 0u) << c.name;
    EXPECT_EQ(logs.count("OIDC refresh token expired or rejected; re-signing in with credentials"), c.logged ? 1u : 0u)
        << c.name;
    if (*c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    }
    test_support::expect_no_secret(logs, {refresh, "secret-password", "client-secret-1"});
  }
}

TEST(OauthOidcSignin, SignInAnswers) {
  const std::string code_url = "apiaccount://callback?code=c%2B1&state=x";
  struct Case {
    Reply authorize;
    Reply signin;
    const char* code;  // the code sent to the token endpoint; nullptr when the sign-in fails
    std::string error = "";
    ErrorKind kind = ErrorKind::Auth;
    std::optional<std::uint16_t> status = std::nullopt;
  } cases[] = {
      {Reply::redirect(302, "/login"), Reply::redirect(302, code_url), "c+1"},
      {Reply{401, {}, ""}, Reply::redirect(303, "/cb?code=c2"), "c2"},
      {Reply{200, {}, ""}, Reply::json(200, R"({"redirectUrl":"apiaccount://callback?code=c3"})"), "c3"},
      {Reply{200, {}, ""}, Reply::json(200, R"({"redirectUrl":5,"code":"c4"})"), "c4"},
      {Reply{200, {}, ""}, Reply::json(200, R"({"redirect_url":"apiaccount://callback","code":""})"), nullptr,
       no_code("200 OK"), ErrorKind::Auth, 200},
      {Reply{200, {}, ""}, Reply{302, {{"Location", "/cb?code=&code=c5"}}, R"({"code":"c6"})"}, "c6"},
      {Reply{200, {}, ""}, Reply::json(401, R"({"message":"Invalid credentials"})"), nullptr,
       no_code("Invalid credentials"), ErrorKind::Auth, 401},
      {Reply{200, {}, ""}, Reply{200, {{"Content-Type", "text/html"}}, "<html>login</html>"}, nullptr,
       no_code("200 OK"), ErrorKind::Auth, 200},
      {Reply{200, {}, ""}, Reply::json(429, R"({"error":"slow"})"), nullptr, no_code("slow"), ErrorKind::RateLimit,
       429},
      {Reply{200, {}, ""}, Reply::json(502, R"({"message":5})"), nullptr, no_code("502 Bad Gateway"),
       ErrorKind::Transient, 502},
      {Reply{503, {}, ""}, Reply{}, nullptr, "Acme authorize endpoint returned 503 Service Unavailable.",
       ErrorKind::Transient},
      {Reply{429, {}, ""}, Reply{}, nullptr, "Acme authorize endpoint returned 429 Too Many Requests.",
       ErrorKind::RateLimit},
      {Reply{.hang_up = true}, Reply{}, nullptr, "Could not reach Acme authorize endpoint.", ErrorKind::Transient},
  };
  for (const auto& c : cases) {
    test_support::FakeProvider p;
    p.then(c.authorize);
    p.then(c.signin);
    p.then(Reply::json(200, R"({"access_token":"a"})"));
    auto client = test_support::exchange_client(p.base_url());
    auto got = renew(settings(p.base_url() + "/authorize", p.base_url() + "/login", p.base_url() + "/token"), client);
    if (c.code) {
      ASSERT_TRUE(got) << c.signin.body << ": " << got.error().message;
      auto calls = p.calls();
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(value_of(http::form_pairs(calls[2].body), "code"), c.code) << c.signin.body;
    } else {
      ASSERT_FALSE(got) << c.signin.body;
      EXPECT_EQ(got.error().message, c.error) << c.signin.body;
      EXPECT_EQ(got.error().kind, c.kind) << c.signin.body;
      EXPECT_EQ(got.error().status, c.status) << c.signin.body;
    }
  }
}

// An answer whose head came and whose body then failed (cut, or the
// exchange's time-out while it was read) did arrive: the sign-in goes on
// from its status and headers, with a body that reads as empty.
TEST(OauthOidcSignin, AnAnswerWhoseBodyNeverCameGoesOnFromItsHead) {
  const Reply code = Reply::redirect(302, "apiaccount://callback?code=c1");
  const Reply tokens = Reply::json(200, R"({"access_token":"a"})");
  struct Case {
    Reply authorize;
    Reply signin;
    Reply token;
    const char* code;  // the code sent to the token endpoint; nullptr when the sign-in fails
    std::string error = "";
    ErrorKind kind = ErrorKind::Auth;
    std::optional<std::uint16_t> status = std::nullopt;
    const char* cookie = "";  // the sign-in post's Cookie header
  } cases[] = {
      // The authorize answer's cookie still goes with the sign-in post.
      {Reply::cut(302, "<html>", {{"Location", "/login"}, {"Set-Cookie", "sid=s1; Path=/"}}), code, tokens, "c1", "",
       ErrorKind::Auth, std::nullopt, "sid=s1"},
      {Reply::cut(503, "<html>"), code, tokens, nullptr, "Acme authorize endpoint returned 503 Service Unavailable.",
       ErrorKind::Transient},
      {Reply{200, {}, ""}, Reply::cut(302, "{", {{"Location", "apiaccount://callback?code=c2"}}), tokens, "c2"},
      {Reply{200, {}, ""}, Reply::cut(401, R"({"message":"Invalid credentials")"), tokens, nullptr,
       no_code("401 Unauthorized"), ErrorKind::Auth, 401},
      {Reply{200, {}, ""}, Reply::stalled(200, R"({"code":"c3")"), tokens, nullptr, no_code("200 OK"), ErrorKind::Auth,
       200},
      {Reply{200, {}, ""}, code, Reply::cut(200, R"({"access_token":"a")"), nullptr,
       "Acme token response did not include `access_token`.", ErrorKind::Transient},
      {Reply{200, {}, ""}, code, Reply::cut(400, R"({"error":"invalid_grant")"), nullptr,
       "Acme token exchange failed (400 Bad Request).", ErrorKind::Auth, 400},
  };
  for (const auto& c : cases) {
    test_support::FakeProvider p;
    p.then(c.authorize);
    p.then(c.signin);
    p.then(c.token);
    auto client = test_support::exchange_client(p.base_url());
    // Shortened from its 30 s, so that a stalled body ends the exchange
    // soon; the head comes at once.
    client.exchange_bound = std::chrono::seconds(2);
    auto got = renew(settings(p.base_url() + "/authorize", p.base_url() + "/login", p.base_url() + "/token"), client);
    const std::string label = c.authorize.body + " / " + c.signin.body + " / " + c.token.body;
    if (c.code) {
      ASSERT_TRUE(got) << label << ": " << got.error().message;
      auto calls = p.calls();
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(value_of(http::form_pairs(calls[2].body), "code"), c.code) << label;
      EXPECT_EQ(calls[1].header("Cookie"), c.cookie) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message, c.error) << label;
      EXPECT_EQ(got.error().kind, c.kind) << label;
      EXPECT_EQ(got.error().status, c.status) << label;
    }
  }
}

TEST(OauthOidcSignin, TokenAnswers) {
  struct Case {
    Reply reply;
    oauth::TokenField field = oauth::TokenField::AccessToken;
    const char* access = nullptr;  // nullptr when refused
    const char* refresh = "";
    std::int64_t lifetime = 60;
    const char* error = "";
    ErrorKind kind = ErrorKind::Transient;
    std::optional<std::uint16_t> status = std::nullopt;
  } cases[] = {
      {Reply::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":1209600})"),
       oauth::TokenField::AccessToken, "a", "r", 1209600},
      {Reply::json(200, R"({"access_token":"a","id_token":"i"})"), oauth::TokenField::IdToken, "i"},
      {Reply::json(200, R"({"access_token":"a","expires_in":"3600"})"), oauth::TokenField::AccessToken, "a"},
      {Reply::json(200, R"({"access_token":"a","expires_in":9223372036854775807})"), oauth::TokenField::AccessToken,
       "a", "", 9223372036854775807},
      {Reply::json(200, R"({"access_token":"a","expires_in":3600.0})"), oauth::TokenField::AccessToken, "a"},
      {Reply::json(200, R"({"access_token":"a","expires_in":0})"), oauth::TokenField::AccessToken, "a"},
      {Reply::json(200, R"({"access_token":"a","expires_in":-5,"refresh_token":""})"), oauth::TokenField::AccessToken,
       "a"},
      {Reply::json(200, R"({"access_token":"a"})"), oauth::TokenField::IdToken, nullptr, "", 0,
       "Acme token response did not include `id_token`."},
      {Reply::json(200, R"({"access_token":""})"), oauth::TokenField::AccessToken, nullptr, "", 0,
       "Acme token response did not include `access_token`."},
      {Reply{200, {}, "<html/>"}, oauth::TokenField::AccessToken, nullptr, "", 0,
       "Acme token response did not include `access_token`."},
      {Reply::json(400, R"({"error":"invalid_grant"})"), oauth::TokenField::AccessToken, nullptr, "", 0,
       "Acme token exchange failed (invalid_grant).", ErrorKind::Auth, 400},
      {Reply::json(401, R"({"error":"x","error_description":""})"), oauth::TokenField::AccessToken, nullptr, "", 0,
       "Acme token exchange failed ().", ErrorKind::Auth, 401},
      {Reply::json(404, "{}"), oauth::TokenField::AccessToken, nullptr, "", 0,
       "Acme token exchange failed (404 Not Found).", ErrorKind::Transient, 404},
      {Reply::json(429, "{}"), oauth::TokenField::AccessToken, nullptr, "", 0,
       "Acme token exchange failed (429 Too Many Requests).", ErrorKind::RateLimit, 429},
  };
  for (const auto& c : cases) {
    test_support::FakeProvider p;
    p.then(Reply{200, {}, ""});
    p.then(Reply::redirect(302, "apiaccount://callback?code=c1"));
    p.then(c.reply);
    auto client = test_support::exchange_client(p.base_url());
    auto s = settings(p.base_url() + "/authorize", p.base_url() + "/login", p.base_url() + "/token");
    s.token_field = c.field;
    auto got = renew(s, client);
    if (c.access) {
      ASSERT_TRUE(got) << c.reply.body << ": " << got.error().message;
      EXPECT_EQ(got->access_token, c.access) << c.reply.body;
      EXPECT_EQ(got->refresh_token, c.refresh) << c.reply.body;
      EXPECT_EQ(got->expires_at, oauth::after(client.now(), c.lifetime)) << c.reply.body;
    } else {
      ASSERT_FALSE(got) << c.reply.body;
      EXPECT_EQ(got.error().message, c.error) << c.reply.body;
      EXPECT_EQ(got.error().kind, c.kind) << c.reply.body;
      EXPECT_EQ(got.error().status, c.status) << c.reply.body;
    }
  }
}

// A token endpoint that quotes the code and the PKCE verifier back in its
// refusal: the error shows neither, whatever the status.
TEST(OauthOidcSignin, ATokenRefusalShowsNeitherTheCodeNorTheVerifier) {
  for (const int status : {400, 500}) {
    test_support::FakeProvider p;
    p.script([status](const test_support::Call& c) {
      if (c.path == "/authorize") return Reply{200, {}, ""};
      if (c.path == "/login") return Reply::redirect(302, "apiaccount://callback?code=c0de-echoed-1");
      auto form = http::form_pairs(c.body);
      return Reply::json(status,
                         nlohmann::json{{"error_description", "code " + value_of(form, "code") + " and verifier " +
                                                                  value_of(form, "code_verifier")}}
                             .dump());
    });
    auto client = test_support::exchange_client(p.base_url());
    auto got = renew(settings(p.base_url() + "/authorize", p.base_url() + "/login", p.base_url() + "/token"), client);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Acme token exchange failed (code [redacted] and verifier [redacted]).") << status;
  }
}

TEST(OauthOidcSignin, ClientAuthentication) {
  struct Case {
    oauth::ClientAuth auth;
    std::optional<std::string> secret;
    const char* body_end;
    const char* authorization;
  } cases[] = {
      {oauth::ClientAuth::Basic, "s:1", "redirect_uri=apiaccount%3A%2F%2Fcallback", "client-1:s:1"},
      {oauth::ClientAuth::Basic, std::nullopt, "redirect_uri=apiaccount%3A%2F%2Fcallback", "client-1:"},
      {oauth::ClientAuth::Body, "", "client_id=client-1&client_secret=", ""},
      {oauth::ClientAuth::Body, std::nullopt, "client_id=client-1", ""},
  };
  for (const auto& c : cases) {
    test_support::FakeProvider p;
    p.then(Reply{200, {}, ""});
    p.then(Reply::redirect(302, "apiaccount://callback?code=c1"));
    p.then(Reply::json(200, R"({"access_token":"a"})"));
    auto s = settings(p.base_url() + "/authorize", p.base_url() + "/login", p.base_url() + "/token");
    s.client_auth = c.auth;
    s.client_secret = c.secret;
    ASSERT_TRUE(renew(s, test_support::exchange_client(p.base_url())));
    auto token_call = p.calls().at(2);
    EXPECT_TRUE(token_call.body.ends_with(c.body_end)) << token_call.body;
    if (*c.authorization) {
      EXPECT_EQ(token_call.header("authorization"), "Basic " + text::base64(c.authorization));
      EXPECT_EQ(token_call.body.find("client_id"), std::string::npos);
    } else {
      EXPECT_FALSE(token_call.has_header("authorization"));
    }
  }
}

TEST(OauthOidcSignin, CredentialsSaveOnlySetsWithARefreshToken) {
  test_support::FakeOidc oidc;
  auto store = std::make_shared<test_support::MemoryTokenStore>();
  auto s = settings(oidc);
  auto creds = oauth::Credentials::oidc_signin(
      "Acme", test_support::exchange_client(oidc.authorize_url()), s.authorize_url, s.signin_url, s.token_url,
      s.client_id, s.client_secret, s.redirect_uri, s.scope, s.signin_form, s.client_auth, s.token_field, "", store);
  slog::Capture logs;
  auto ok = test_support::run(test_support::runtime(), creds->fresh(std::nullopt));
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_EQ(store->saved().size(), 1u);
  EXPECT_EQ(store->saved()[0], creds->tokens());
  test_support::expect_no_secret(logs,
                                 {"secret-password", creds->tokens().access_token, creds->tokens().refresh_token});
}

}  // namespace
