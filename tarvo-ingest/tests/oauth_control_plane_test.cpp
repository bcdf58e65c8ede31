#include <gtest/gtest.h>

#include "fake_control_plane.hpp"
#include "ingest/oauth/control_plane.hpp"
#include "ingest/oauth/credentials.hpp"
#include "oauth_fixture.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using error::ErrorKind;
using test_support::Reply;

oauth::ControlPlaneToken source(const test_support::FakeControlPlane& plane, std::string key = "dp-key") {
  return oauth::ControlPlaneToken{.url = *http::parse_url(plane.url()), .api_secret = std::move(key)};
}

std::expected<oauth::Tokens, error::IngestError> ask(const oauth::ControlPlaneToken& token,
                                                     const oauth::ExchangeClient& client,
                                                     std::optional<std::string> rejected = std::nullopt) {
  return test_support::run(test_support::runtime(), token.access_token(client, "Shopify", std::move(rejected)));
}

TEST(OauthControlPlane, SendsTheKeyAndTheRefusedToken) {
  test_support::FakeControlPlane plane("dp-key");
  auto client = test_support::exchange_client(plane.url());
  ASSERT_TRUE(ask(source(plane), client));
  ASSERT_TRUE(ask(source(plane), client, "cp-access-1"));
  auto calls = plane.provider().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, "{}");
  EXPECT_EQ(calls[1].body, R"({"refused_access_token":"cp-access-1"})");
  for (const auto& c : calls) {
    EXPECT_EQ(c.target, "/sources/src-1/token");
    EXPECT_EQ(c.header("x-api-secret"), "dp-key");
    EXPECT_EQ(c.header("x-actor"), "tarvo-dataplane");
    EXPECT_EQ(c.header("content-type"), "application/json");
  }
}

TEST(OauthControlPlane, AnswersAndRefusals) {
  test_support::FakeControlPlane plane("dp-key");
  auto client = test_support::exchange_client(plane.url());
  const auto now = client.now();
  const auto minute = oauth::after(now, 60);
  const char* without = "Tarvo answered without Shopify's token.";
  struct Case {
    Reply reply;
    const char* access;  // nullptr when refused
    oauth::Instant expires_at{};
    const char* error = "";
    ErrorKind kind = ErrorKind::Transient;
    std::optional<std::uint16_t> status = std::nullopt;
  } cases[] = {
      {Reply::json(
           200,
           R"({"credentials":{"access_token":"t1","refresh_token":"r"},"expires_at":"2030-01-01T02:00:00+02:00"})"),
       "t1", *oauth::parse_rfc3339("2030-01-01T00:00:00Z")},
      {Reply::json(200, R"({"credentials":{"access_token":"t1"}})"), "t1", minute},
      {Reply::json(200, R"({"credentials":{"access_token":"t1"},"expires_at":null})"), "t1", minute},
      {Reply::json(200, R"({"credentials":{"access_token":"t1"},"expires_at":"2001-01-01T00:00:00Z"})"), "t1",
       *oauth::parse_rfc3339("2001-01-01T00:00:00Z")},
      {Reply::json(200, R"({"credentials":{"access_token":""}})"), nullptr, {}, without},
      {Reply::json(200, R"({"credentials":{"access_token":7}})"), nullptr, {}, without},
      {Reply::json(200, R"({"credentials":"t1"})"), nullptr, {}, without},
      {Reply::json(200, R"({"expires_at":"2030-01-01T00:00:00Z"})"), nullptr, {}, without},
      {Reply::json(200, R"({"credentials":{"access_token":"t1"},"expires_at":"tomorrow"})"), nullptr, {}, without},
      {Reply{200, {{"Content-Type", "text/html"}}, "<html></html>"}, nullptr, {}, without},
      // Credentials nested past any token answer's depth are no answer: they
      // would be copied and written again once a level.
      {Reply::json(200, R"({"credentials":{"access_token":"t1","x":)" + std::string(200000, '[') +
                            std::string(200000, ']') + "}}"),
       nullptr,
       {},
       without},
      {Reply::json(403, R"({"detail":{"message":"Key revoked"}})"),
       nullptr,
       {},
       "Tarvo refused the data plane's key for Shopify's token (Key revoked).",
       ErrorKind::Credential,
       403},
      {Reply::json(401, R"({"detail":""})"),
       nullptr,
       {},
       "Tarvo refused the data plane's key for Shopify's token ().",
       ErrorKind::Credential,
       401},
      {Reply::json(404, R"({"detail":"No such source"})"),
       nullptr,
       {},
       "Tarvo has no Shopify token for this source (No such source).",
       ErrorKind::Config,
       404},
      {Reply::json(404, R"({"detail":{"code":1}})"),
       nullptr,
       {},
       "Tarvo has no Shopify token for this source (404 Not Found).",
       ErrorKind::Config,
       404},
      {Reply::json(400, "{}"),
       nullptr,
       {},
       "Tarvo has no Shopify token for this source (400 Bad Request).",
       ErrorKind::Config,
       400},
      {Reply{409, {}, ""},
       nullptr,
       {},
       "Shopify no longer accepts this sign-in (409 Conflict). Reconnect Shopify.",
       ErrorKind::Auth,
       409},
      {Reply::json(429, R"({"detail":"later"})"),
       nullptr,
       {},
       "Tarvo is busy. The next sync tries again.",
       ErrorKind::RateLimit,
       429},
      {Reply{502, {{"Content-Type", "text/html"}}, "<html></html>"},
       nullptr,
       {},
       "Tarvo failed to give Shopify's token (502): 502 Bad Gateway",
       ErrorKind::Transient,
       502},
      // A head whose body is then cut: an answer, judged with its body unread.
      {Reply::cut(200, R"({"credentials":{"access_token":"t1"}})"), nullptr, {}, without},
      {Reply::cut(409, R"({"detail":"revoked")"),
       nullptr,
       {},
       "Shopify no longer accepts this sign-in (409 Conflict). Reconnect Shopify.",
       ErrorKind::Auth,
       409},
  };
  for (const auto& c : cases) {
    plane.provider().then(c.reply);
    auto got = ask(source(plane), client);
    if (c.access) {
      ASSERT_TRUE(got) << c.reply.body << ": " << got.error().message;
      EXPECT_EQ(got->access_token, c.access);
      EXPECT_EQ(got->refresh_token, "");
      EXPECT_FALSE(got->token_secret);
      EXPECT_EQ(got->expires_at, c.expires_at) << c.reply.body;
    } else {
      ASSERT_FALSE(got) << c.reply.body;
      EXPECT_EQ(got.error().message, c.error) << c.reply.body;
      EXPECT_EQ(got.error().kind, c.kind) << c.reply.body;
      EXPECT_EQ(got.error().status, c.status) << c.reply.body;
    }
  }
}

TEST(OauthControlPlane, FailsWithoutSendingWhatMayNotBeSent) {
  test_support::FakeControlPlane plane("dp-key");
  auto client = test_support::exchange_client(plane.url());
  auto bad_key = ask(source(plane, "dp\r\nX-Evil: 1"), client);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message, "Could not reach Tarvo for Shopify's token.");
  EXPECT_EQ(bad_key.error().kind, ErrorKind::Transient);
  auto in_the_clear = ask(source(plane), test_support::exchange_client(std::nullopt));
  ASSERT_FALSE(in_the_clear);
  EXPECT_EQ(in_the_clear.error().message,
            "The connector tried to call " + plane.url() + " over plain http, which is not allowed.");
  EXPECT_EQ(plane.provider().call_count(), 0u);
  plane.provider().then(Reply{.hang_up = true});
  auto hung_up = ask(source(plane), client);
  ASSERT_FALSE(hung_up);
  EXPECT_EQ(hung_up.error().message, "Could not reach Tarvo for Shopify's token.");
  EXPECT_FALSE(hung_up.error().status);
}

TEST(OauthControlPlane, CredentialsAskOnFirstUseAndHideTheKey) {
  test_support::FakeControlPlane plane("dp-key-secret");
  slog::Capture logs;
  auto creds = oauth::Credentials::from_control_plane("shopify", "Shopify", test_support::exchange_client(plane.url()),
                                                      source(plane, "dp-key-secret"));
  EXPECT_EQ(creds->access_token(), "");
  auto ok = test_support::run(test_support::runtime(), creds->fresh(std::nullopt));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(creds->access_token(), plane.current());
  // A refused token is asked for again with its value.
  auto again = test_support::run(test_support::runtime(), creds->fresh(plane.current()));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(plane.bodies().back(), R"({"refused_access_token":"cp-access-1"})");
  auto secrets = creds->secret_values();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "dp-key-secret"), secrets.end());
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "cp-access-2"), secrets.end());
  EXPECT_EQ(logs.count("renewed an access token"), 2u);
  test_support::expect_no_secret(logs, {"dp-key-secret", "cp-access-1", "cp-access-2"});
}

}  // namespace
