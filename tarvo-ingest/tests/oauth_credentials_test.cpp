#include <gtest/gtest.h>

#include "ingest/oauth/credentials.hpp"
#include "support/exchange_fixture.hpp"
#include "support/google_token_endpoint.hpp"
#include "support/memory_token_store.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvo_ingest;
using oauth::Credentials;
using oauth::Tokens;

http::Url url(const char* text) { return *http::parse_url(text); }

TEST(OauthCredentialsValues, EachConstructorSetsItsKindServiceAndStartingSet) {
  test_support::ExchangeFixture x;
  auto store = std::make_shared<test_support::MemoryTokenStore>();
  test_support::TestServiceAccount account;
  auto key = bigquery::ServiceAccountKey::parse(account.key_json());
  ASSERT_TRUE(key);
  Tokens held{"at", "rt", "ts", oauth::from_unix_ms(0) + 1h};
  struct Case {
    std::shared_ptr<Credentials> creds;
    const char* service;
    std::size_t kind;
    Tokens tokens;
  } cases[] = {
      {Credentials::create("shopify", "Shop", oauth::SignIn(url("https://sign-in.test/")), x.client, store, held),
       "shopify", 0, held},
      {Credentials::client_credentials("Shop", x.client, url("https://a.test/t"), "id", "secret"), "client_credentials",
       1, Tokens{}},
      {Credentials::refresh_token("Shop", x.client, url("https://a.test/t"), "id", std::nullopt, "rt-1",
                                  oauth::ClientAuth::Basic, oauth::TokenField::IdToken, "read", nullptr),
       "refresh_token", 2, Tokens{.refresh_token = "rt-1"}},
      {Credentials::token_login("Shop", x.client, url("https://a.test/login"), oauth::LoginBodyFormat::Json,
                                {{"user", "u"}}, "data.token", std::nullopt, std::nullopt, std::nullopt, {}, "rt-2",
                                store),
       "token_login", 3, Tokens{.refresh_token = "rt-2"}},
      {Credentials::oidc_signin("Shop", x.client, url("https://id.test/authorize"), url("https://id.test/login"),
                                url("https://id.test/token"), "id", std::nullopt, "apiaccount://callback", "openid", {},
                                oauth::ClientAuth::Body, oauth::TokenField::IdToken, "", nullptr),
       "oidc_signin", 4, Tokens{}},
      {Credentials::gcp_service_account("Shop", x.client, url("https://oauth2.googleapis.com/token"), *key,
                                        "https://www.googleapis.com/auth/bigquery.readonly"),
       "gcp_service_account", 5, Tokens{}},
      {Credentials::from_control_plane("shopify", "Shop", x.client,
                                       oauth::ControlPlaneToken{url("https://cp.test/token"), "cp-key"}),
       "shopify", 6, Tokens{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.creds->service, c.service);
    EXPECT_EQ(c.creds->provider, "Shop");
    EXPECT_EQ(c.creds->kind.value.index(), c.kind) << c.service;
    EXPECT_EQ(c.creds->tokens(), c.tokens) << c.service;
    EXPECT_EQ(c.creds->tokens().expires_at, oauth::Instant{} + (c.kind == 0 ? 1h : 0h));
    EXPECT_EQ(c.creds->refresh_before, 300s);
    EXPECT_EQ(c.creds->exchanged(), std::nullopt);
    EXPECT_EQ(c.creds->access_token(), c.tokens.access_token);
  }
  EXPECT_EQ(std::get<oauth::CredentialKind::ClientCredentials>(cases[1].creds->kind.value).client_auth,
            oauth::ClientAuth::Body);
  EXPECT_EQ(cases[0].creds->kind.store(), store);
  EXPECT_EQ(cases[2].creds->kind.store(), nullptr);
  EXPECT_EQ(cases[5].creds->kind.store(), nullptr);
  ASSERT_TRUE(cases[0].creds->signing());
  EXPECT_EQ(cases[0].creds->signing()->token_secret, "ts");
  EXPECT_FALSE(cases[2].creds->signing());
}

TEST(OauthCredentialsValues, TheExchangedTokenAndTheSecretValues) {
  test_support::ExchangeFixture x;
  auto store = std::make_shared<test_support::MemoryTokenStore>();
  auto creds = Credentials::create("shopify", "Shop", oauth::SignIn(url("https://sign-in.test/")), x.client, store,
                                   Tokens{"at", "rt", "ts", oauth::Instant{}});
  EXPECT_EQ(creds->secret_values(), (std::vector<std::string>{"at", "rt", "", "ts"}));
  creds->set_exchanged("");
  EXPECT_EQ(creds->access_token(), "");
  EXPECT_EQ(creds->held_access_token(), "at");
  creds->set_exchanged("page");
  EXPECT_EQ(creds->access_token(), "page");
  EXPECT_EQ(creds->secret_values(), (std::vector<std::string>{"at", "rt", "page", "ts"}));

  auto cp = Credentials::from_control_plane("shopify", "Shop", x.client,
                                            oauth::ControlPlaneToken{url("https://cp.test/token"), "cp-key"});
  EXPECT_EQ(cp->secret_values(), (std::vector<std::string>{"", "", "", "cp-key"}));
}

TEST(OauthCredentialsValues, RenewalsRefusePlainHttpOutsideATestOrigin) {
  test_support::ExchangeFixture x;
  oauth::ExchangeClient client = x.client;
  client.plain_http_origin.reset();
  auto creds = Credentials::client_credentials("Shop", client, x.url("/token"), "id", "secret");
  auto r = test_support::run(x.runtime, creds->fresh(std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "The connector tried to call " + x.provider.base_url() + "/token over plain http, which is not allowed.");
  EXPECT_EQ(x.provider.call_count(), 0u);
}

TEST(OauthCredentialsValues, PlainHttpGoesOnlyToTheRunsOverrideOrigin) {
  auto& rt = test_support::runtime();
  auto client = oauth::connector_exchange_client(rt, url("http://127.0.0.1:4100/base/"));
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:4100/token", true},    {"https://auth.example.com/token", true},
      {"http://127.0.0.1:4101/token", false},   {"http://localhost:4100/token", false},
      {"http://auth.example.com/token", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth::exchange_address_ok(client, url(c.address)).has_value(), c.allowed) << c.address;
  }
  auto ordinary = oauth::connector_exchange_client(rt, std::nullopt);
  EXPECT_FALSE(oauth::exchange_address_ok(ordinary, url("http://127.0.0.1:4100/token")));
  EXPECT_TRUE(oauth::exchange_address_ok(ordinary, url("https://127.0.0.1:4100/token")));
}

// A refused service account shows the start of Google's answer: a secret
// of the source that the answer echoes is hidden whole, wherever the cut
// falls.
TEST(OauthCredentialsValues, AServiceAccountRefusalShowsNoPieceOfASecret) {
  test_support::TestServiceAccount account("keys@project-1.iam.gserviceaccount.com");
  auto key = bigquery::ServiceAccountKey::parse(account.key_json());
  ASSERT_TRUE(key);
  test_support::ExchangeFixture x;
  test_support::GoogleTokenEndpoint google(account);
  oauth::ExchangeClient client = x.client;
  client.plain_http_origin = http::parse_url(google.provider().base_url());
  const std::string secret = "sk_live/4eC39Hq+LyjWDarjtT1zdp7dc";
  const std::string pad(290, 'x');
  struct Case {
    test_support::Reply reply;
    std::string shown;
  } cases[] = {
      {{.status = 400, .body = pad + secret}, pad + "[redacted]"},
      {test_support::Reply::json(400, R"({"error":")" + pad.substr(10) + secret + R"("})"),
       R"({"error":")" + pad.substr(10) + "[redacted]"},
      {test_support::Reply::json(
           400, R"({"error":"invalid_grant","error_description":"key sk_live\u002F4eC39Hq\u002BLyjWDarjtT1zdp7dc"})"),
       R"({"error":"invalid_grant","error_description":"key [redacted]"})"},
      {{.status = 400,
        .headers = {{"Content-Type", "text/html"}},
        .body = "<html><head><title>Error 400 (Bad Request)</title></head><body><p>key "
                "sk_live&#x2F;4eC39Hq&#x2B;LyjWDarjtT1zdp7dc</p></body></html>"},
       "Error 400 (Bad Request) key [redacted]"},
  };
  for (const auto& c : cases) {
    google.answer(c.reply);
    auto creds = Credentials::gcp_service_account("Shop", client, *http::parse_url(google.token_url()), *key, "s");
    creds->source_secrets = {secret};
    auto r = test_support::run(x.runtime, creds->fresh(std::nullopt));
    ASSERT_FALSE(r) << c.reply.body;
    const std::string& shown = r.error().message;
    EXPECT_EQ(shown, "Google refused the service account key for Shop (400): " + c.shown);
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      ASSERT_EQ(shown.find(secret.substr(at, 5)), std::string::npos) << secret.substr(at, 5) << " in " << shown;
    }
  }
}

}  // namespace
