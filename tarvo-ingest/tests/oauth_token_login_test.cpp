#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_provider.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/oauth/token_login.hpp"
#include "memory_token_store.hpp"
#include "oauth_fixture.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using error::ErrorKind;
using Json = nlohmann::ordered_json;
using test_support::Reply;

oauth::CredentialKind::TokenLogin settings(const test_support::FakeProvider& p,
                                           std::shared_ptr<oauth::TokenStore> store = nullptr) {
  oauth::CredentialKind::TokenLogin s{.login_url = *http::parse_url(p.base_url() + "/login"),
                                      .body_format = oauth::LoginBodyFormat::Form,
                                      .body = {{"user", "ana"}, {"password", "pw-secret"}},
                                      .token_path = "data.token",
                                      .refresh_token_path = "data.refresh",
                                      .expires_in_path = "expires_in",
                                      .refresh_url = *http::parse_url(p.base_url() + "/refresh"),
                                      .refresh_body = {{"grant", "refresh"}, {"token", "{{ refresh_token }}"}},
                                      .store = std::move(store)};
  return s;
}

std::expected<oauth::Tokens, error::IngestError> renew(const oauth::CredentialKind::TokenLogin& s,
                                                       const oauth::ExchangeClient& client, std::string refresh) {
  return test_support::run(test_support::runtime(), oauth::token_login_renew(s, client, refresh, "Acme"));
}

TEST(OauthTokenLoginPaths, ReadTextsAndIntegers) {
  auto answer = Json::parse(R"({"data":{"token":"  t1 ","blank":"   ","n":7,"list":[{"token":"x"}],
    "ttl":" 3600 ","plus":"+20","neg":"-5","frac":3600.0,"exp":"3.6e3","big":9223372036854775808,
    "max":"9223372036854775807","over":"9223372036854775808","inner":"36 00","sign":"-"}})");
  struct Case {
    const char* path;
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
  } cases[] = {
      {"data.token", "t1", std::nullopt},
      {".data..token.", "t1", std::nullopt},
      {"data.blank", std::nullopt, std::nullopt},
      {"data.n", std::nullopt, 7},
      {"data.list.0.token", std::nullopt, std::nullopt},
      {"data.missing", std::nullopt, std::nullopt},
      {"data.token.deeper", std::nullopt, std::nullopt},
      {"data.ttl", "3600", 3600},
      {"data.plus", "+20", 20},
      {"data.neg", "-5", -5},
      {"data.frac", std::nullopt, std::nullopt},
      {"data.exp", "3.6e3", std::nullopt},
      {"data.big", std::nullopt, std::nullopt},
      {"data.max", "9223372036854775807", 9223372036854775807},
      {"data.over", "9223372036854775808", std::nullopt},
      {"data.inner", "36 00", std::nullopt},
      {"data.sign", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth::json_path_str(answer, c.path), c.text) << c.path;
    EXPECT_EQ(oauth::json_path_i64(answer, c.path), c.integer) << c.path;
  }
  EXPECT_EQ(oauth::json_path_str(Json(" whole "), ""), "whole");
  EXPECT_EQ(oauth::json_path_str(Json(" whole "), "..."), "whole");
}

TEST(OauthTokenLogin, BodiesInTheirFormat) {
  test_support::FakeProvider p;
  p.script([](const test_support::Call&) { return Reply::json(200, R"({"data":{"token":"t"}})"); });
  auto client = test_support::exchange_client(p.base_url());
  auto url = *http::parse_url(p.base_url() + "/login");
  oauth::Pairs pairs = {{"a", "1"}, {"b", "2 3"}, {"a", "3"}};
  for (auto format : {oauth::LoginBodyFormat::Json, oauth::LoginBodyFormat::Form}) {
    ASSERT_TRUE(test_support::run(test_support::runtime(), oauth::post_login(client, url, format, pairs, "data.token",
                                                                             std::nullopt, std::nullopt, "", "Acme")));
  }
  auto calls = p.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"a":"3","b":"2 3"})");
  EXPECT_EQ(calls[0].header("content-type"), "application/json");
  EXPECT_EQ(calls[1].body, "a=1&b=2+3&a=3");
  EXPECT_EQ(calls[1].header("content-type"), "application/x-www-form-urlencoded");
  for (const auto& c : calls) EXPECT_EQ(c.header("accept"), "application/json");
}

TEST(OauthTokenLogin, AnswersAndRefusals) {
  test_support::FakeProvider p;
  auto client = test_support::exchange_client(p.base_url());
  auto s = settings(p);
  s.refresh_url.reset();
  const auto now = client.now();
  const char* missing = "Acme login response did not include `data.token`.";
  struct Case {
    Reply reply;
    const char* access;  // nullptr when refused
    const char* refresh = "";
    std::int64_t lifetime = 0;
    const char* error = "";
    ErrorKind kind = ErrorKind::Transient;
    std::optional<std::uint16_t> status = std::nullopt;
  } cases[] = {
      {Reply::json(200, R"({"data":{"token":" t1 ","refresh":"r1"},"expires_in":3600})"), "t1", "r1", 3600},
      {Reply::json(200, R"({"data":{"token":"t1","refresh":" "},"expires_in":" 3600 "})"), "t1", "held", 3600},
      {Reply::json(200, R"({"data":{"token":"t1"},"expires_in":"+20"})"), "t1", "held", 20},
      {Reply::json(200, R"({"data":{"token":"t1"},"expires_in":0})"), "t1", "held", 60},
      {Reply::json(200, R"({"data":{"token":"t1"},"expires_in":-5})"), "t1", "held", 60},
      {Reply::json(200, R"({"data":{"token":"t1"},"expires_in":3600.0})"), "t1", "held", 60},
      {Reply::json(200, R"({"data":{"token":"t1"}})"), "t1", "held", 60},
      {Reply::json(200, R"({"data":{"token":"t1"},"expires_in":9223372036854775807})"), "t1", "held",
       9223372036854775807},
      {Reply::json(200, R"({"data":[{"token":"t1"}]})"), nullptr, "", 0, missing},
      {Reply::json(200, R"({"data":{"token":12}})"), nullptr, "", 0, missing},
      {Reply::json(200, R"({"data":{"token":"   "}})"), nullptr, "", 0, missing},
      {Reply{200, {{"Content-Type", "text/html"}}, "<html></html>"}, nullptr, "", 0, missing},
      {Reply::json(401, R"({"error":"bad","error_description":""})"), nullptr, "", 0,
       "Acme refused these login credentials (). Check your login details in Settings.", ErrorKind::Auth, 401},
      {Reply::json(400, R"({"error":{"code":1},"message":"Wrong password"})"), nullptr, "", 0,
       "Acme refused these login credentials (Wrong password). Check your login details in Settings.", ErrorKind::Auth,
       400},
      {Reply::json(403, "[]"), nullptr, "", 0,
       "Acme refused these login credentials (403 Forbidden). Check your login details in Settings.", ErrorKind::Auth,
       403},
      {Reply{500, {}, "oops"}, nullptr, "", 0,
       "Acme refused these login credentials (500 Internal Server Error). Check your login details in Settings.",
       ErrorKind::Transient, 500},
      {Reply::json(429, R"({"message":"Slow down"})"), nullptr, "", 0,
       "Acme refused these login credentials (Slow down). Check your login details in Settings.", ErrorKind::RateLimit,
       429},
      // A head whose body is then cut: an answer, its body read as null.
      {Reply::cut(200, R"({"data":{"token":"t1"})"), nullptr, "", 0, missing},
      {Reply::cut(400, R"({"message":"Wrong password")"), nullptr, "", 0,
       "Acme refused these login credentials (400 Bad Request). Check your login details in Settings.", ErrorKind::Auth,
       400},
  };
  for (const auto& c : cases) {
    p.then(c.reply);
    auto got = renew(s, client, "held");
    if (c.access) {
      ASSERT_TRUE(got) << c.reply.body << ": " << got.error().message;
      EXPECT_EQ(got->access_token, c.access) << c.reply.body;
      EXPECT_EQ(got->refresh_token, c.refresh) << c.reply.body;
      EXPECT_EQ(got->expires_at, oauth::after(now, c.lifetime)) << c.reply.body;
    } else {
      ASSERT_FALSE(got) << c.reply.body;
      EXPECT_EQ(got.error().message, c.error) << c.reply.body;
      EXPECT_EQ(got.error().kind, c.kind) << c.reply.body;
      EXPECT_EQ(got.error().status, c.status) << c.reply.body;
    }
  }
  // The login goes to the login URL with the login body each time.
  for (const auto& call : p.calls()) {
    EXPECT_EQ(call.path, "/login");
    EXPECT_EQ(call.body, "user=ana&password=pw-secret");
  }
}

TEST(OauthTokenLogin, RefreshFirstThenLoginWhenRefused) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    const char* held;
    std::vector<std::string> paths;  // the requests made, in order
    const char* access;              // nullptr when the renewal fails
    bool fell_back = false;
    const char* error = "";
  } cases[] = {
      {"refresh works",
       {Reply::json(200, R"({"data":{"token":"t-refreshed","refresh":"r2"}})")},
       "r1",
       {"/refresh"},
       "t-refreshed"},
      {"refresh refused",
       {Reply::json(401, "{}"), Reply::json(200, R"({"data":{"token":"t-login","refresh":"r3"}})")},
       "r1",
       {"/refresh", "/login"},
       "t-login",
       true},
      {"refresh failing",
       {Reply::json(503, "{}")},
       "r1",
       {"/refresh"},
       nullptr,
       false,
       "Acme refused these login credentials (503 Service Unavailable). Check your login details in Settings."},
      {"refresh unreachable",
       {Reply{.hang_up = true}},
       "r1",
       {"/refresh"},
       nullptr,
       false,
       "Could not reach Acme to sign in."},
      {"no refresh token held", {Reply::json(200, R"({"data":{"token":"t-login"}})")}, "", {"/login"}, "t-login"},
  };
  for (const auto& c : cases) {
    test_support::FakeProvider p;
    for (const auto& r : c.replies) p.then(r);
    auto client = test_support::exchange_client(p.base_url());
    slog::Capture logs;
    auto got = renew(settings(p), client, c.held);
    std::vector<std::string> paths;
    for (const auto& call : p.calls()) paths.push_back(call.path);
    EXPECT_EQ(paths, c.paths) << c.name;
    if (c.access) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->access_token, c.access) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
    EXPECT_EQ(logs.count("refresh token rejected; falling back to credential login"), c.fell_back ? 1u : 0u) << c.name;
    test_support::expect_no_secret(logs, {"pw-secret", c.held, "t-login", "t-refreshed", "r2", "r3"});
  }
}

TEST(OauthTokenLogin, RefreshBodyTakesTheHeldTokenAtEachPlaceholder) {
  test_support::FakeProvider p;
  p.then(Reply::json(200, R"({"data":{"token":"t"}})"));
  auto s = settings(p);
  s.refresh_body = {{"a", "{{ refresh_token }}:{{ refresh_token }}"}, {"b", "{{refresh_token}}"}};
  ASSERT_TRUE(renew(s, test_support::exchange_client(p.base_url()), "r 1"));
  EXPECT_EQ(p.calls().at(0).body, "a=r+1%3Ar+1&b=%7B%7Brefresh_token%7D%7D");
}

TEST(OauthTokenLogin, SavesOnlySetsWithARefreshToken) {
  test_support::FakeProvider p;
  auto store = std::make_shared<test_support::MemoryTokenStore>();
  auto s = settings(p, store);
  s.refresh_url.reset();
  auto client = test_support::exchange_client(p.base_url());
  p.then(Reply::json(200, R"({"data":{"token":"t1"}})"));
  ASSERT_TRUE(renew(s, client, ""));
  EXPECT_TRUE(store->saved().empty());
  p.then(Reply::json(200, R"({"data":{"token":"t2","refresh":"r2"}})"));
  auto saved = renew(s, client, "");
  ASSERT_TRUE(saved);
  ASSERT_EQ(store->saved().size(), 1u);
  EXPECT_EQ(store->saved()[0], *saved);
  store->fail_saves("The Keychain did not answer.");
  p.then(Reply::json(200, R"({"data":{"token":"t3","refresh":"r3"}})"));
  auto failed = renew(s, client, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The Keychain did not answer.");
}

TEST(OauthTokenLogin, CredentialsRenewAndSendNothingInTheClear) {
  test_support::FakeProvider p;
  p.then(Reply::json(200, R"({"data":{"token":"t-live","refresh":"r-live"},"expires_in":3600})"));
  auto s = settings(p);
  auto in_the_clear = renew(s, test_support::exchange_client(std::nullopt), "r1");
  ASSERT_FALSE(in_the_clear);
  EXPECT_EQ(in_the_clear.error().message,
            "The connector tried to call " + p.base_url() + "/refresh over plain http, which is not allowed.");
  EXPECT_EQ(p.call_count(), 0u);

  slog::Capture logs;
  auto creds = oauth::Credentials::token_login("Acme", test_support::exchange_client(p.base_url()), s.login_url,
                                               s.body_format, s.body, s.token_path, s.refresh_token_path,
                                               s.expires_in_path, std::nullopt, {}, "", nullptr);
  auto ok = test_support::run(test_support::runtime(), creds->fresh(std::nullopt));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(creds->access_token(), "t-live");
  auto secrets = creds->secret_values();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "r-live"), secrets.end());
  EXPECT_EQ(logs.count("renewed an access token"), 1u);
  test_support::expect_no_secret(logs, {"t-live", "r-live", "pw-secret"});
}

}  // namespace
