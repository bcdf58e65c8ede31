#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "google_token_endpoint.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/job.hpp"
#include "ingest/template/templates.hpp"
#include "memory_token_store.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;

struct Built {
  run::Expected<std::shared_ptr<oauth::Credentials>> creds;
};

struct Source {
  std::string auth;
  Json secrets = Json::object();
  std::optional<std::string> override_origin{};
  run::SignInAccess access{};
  std::string hosts = "[api.example.test, auth.example.test, 10.0.0.5]";
};

run::Expected<std::shared_ptr<oauth::Credentials>> build(const Source& src,
                                                         const std::vector<std::string>& templated = {}) {
  auto m = test_support::manifest("hosts: " + src.hosts + "\nauth: " + src.auth + "\n");
  Json config = Json{{"region", "eu"}};
  std::optional<http::Url> origin;
  if (src.override_origin) origin = http::parse_url(*src.override_origin);
  auto store = std::make_shared<test_support::MemoryTokenStore>();
  run::CredentialSources sources{.manifest = m,
                                 .secrets = src.secrets,
                                 .override_origin = origin,
                                 .access = src.access,
                                 .runtime = test_support::runtime(),
                                 .transport = nullptr,
                                 .token_store = store};
  template_::Templates templates;
  Json base{{"config", config},
            {"source", {{"id", "s1"}}},
            {"now", "2026-01-01T00:00:00+00:00"},
            {"vars", Json::object()},
            {"cursor", nullptr}};
  return run::build_credentials(sources, templates, base, templated);
}

const char* kClient =
    "{type: client_credentials, token_url: 'https://auth.example.test/token', client_id: '{{ secrets.id }}', "
    "client_secret: '{{ secrets.secret }}'}";
const char* kRefresh =
    "{type: refresh_token, token_url: 'https://auth.example.test/token', client_id: '{{ secrets.id }}', "
    "refresh_token: '{{ secrets.rt }}'}";
const char* kOidc =
    "{type: oidc_signin, authorize_url: 'https://auth.example.test/authorize', signin_url: "
    "'https://auth.example.test/login', token_url: 'https://auth.example.test/token', client_id: '{{ secrets.id }}'}";

TEST(RunCredentials, RefusedSettingsByKind) {
  struct Case {
    Source source;
    error::ErrorKind kind;
    const char* message;
  } cases[] = {
      {{kClient, {{"id", "c1"}, {"secret", ""}}},
       error::ErrorKind::Auth,
       "This Shop source has no client ID and secret. Add them in Settings."},
      {{kRefresh, {{"id", "c1"}, {"rt", "  \t"}}},
       error::ErrorKind::Auth,
       "This Shop source has no client ID and refresh token. Add them in Settings."},
      {{kOidc, {{"id", " "}}}, error::ErrorKind::Auth, "This Shop source has no client ID. Add it in Settings."},
      {{"{type: gcp_service_account, key: '{{ secrets.key }}', token_url: 'https://auth.example.test/token'}",
        {{"key", ""}}},
       error::ErrorKind::Auth,
       "This Shop source has no Service Account JSON key. Add it in Settings."},
      {{"{type: gcp_service_account, key: '{{ secrets.key }}', token_url: 'https://auth.example.test/token'}",
        {{"key", "{not json"}}},
       error::ErrorKind::Credential,
       "Service account JSON is not valid JSON."},
      {{"{type: oauth2, service: shop}"}, error::ErrorKind::Auth, "Not signed in to Shop. Reconnect it."},
      {{"{type: oauth2, service: shop}",
        {{"access_token", "at"}},
        std::nullopt,
        {run::SignInAccess::StoredTokens{oauth::SignIn(*http::parse_url("https://signin.example.test"))}}},
       error::ErrorKind::Auth,
       "Not signed in to Shop. Reconnect it."},
      {{"{type: client_credentials, token_url: 'https://evil.test/token', client_id: a, client_secret: b}"},
       error::ErrorKind::Config,
       "The connector's token URL is on evil.test, which is not in its hosts."},
      {{"{type: client_credentials, token_url: 'not a url', client_id: a, client_secret: b}"},
       error::ErrorKind::Config,
       "auth.token_url is not a URL."},
      {{"{type: client_credentials, token_url: 'https://10.0.0.5/token', client_id: a, client_secret: b}"},
       error::ErrorKind::Config,
       "Refused connection to private or local address 10.0.0.5."},
      {{"{type: oidc_signin, authorize_url: 'https://evil.test/a', signin_url: 'https://auth.example.test/l', "
        "token_url: 'https://auth.example.test/t', client_id: x}"},
       error::ErrorKind::Config,
       "The connector's auth.authorize_url is on evil.test, which is not in its hosts."},
      {{"{type: token_login, login_url: '/login', body: {u: x}}"},
       error::ErrorKind::Config,
       "auth.login_url is not a URL."},
      {{"{type: client_credentials, token_url: 'https://auth.example.test/token', client_id: '{{ secrets.id ', "
        "client_secret: b}"},
       error::ErrorKind::Config,
       ""},
  };
  for (const auto& c : cases) {
    auto got = build(c.source);
    ASSERT_FALSE(got) << c.source.auth;
    EXPECT_EQ(got.error().kind, c.kind) << c.source.auth;
    if (*c.message) {
      EXPECT_EQ(got.error().message, c.message) << c.source.auth;
    } else {
      EXPECT_EQ(got.error().message.rfind("template `{{ secrets.id `: ", 0), 0u) << got.error().message;
    }
  }
}

TEST(RunCredentials, TemplateKindsHaveNone) {
  for (const char* auth : {"{type: none}", "{type: bearer, token: '{{ secrets.t }}'}",
                           "{type: api_key, in: header, name: key, value: '{{ secrets.k }}'}",
                           "{type: basic, username: u, password: p}"}) {
    auto got = build({auth});
    ASSERT_TRUE(got) << auth << ": " << got.error().message;
    EXPECT_EQ(*got, nullptr) << auth;
  }
}

TEST(RunCredentials, WhatEachKindIsGiven) {
  auto cc = build({kClient, {{"id", " c1 "}, {"secret", "s1\n"}}});
  ASSERT_TRUE(cc) << cc.error().message;
  const auto& c = std::get<oauth::CredentialKind::ClientCredentials>((*cc)->kind.value);
  EXPECT_EQ(c.client_id, "c1");
  EXPECT_EQ(c.client_secret, "s1");
  EXPECT_EQ(c.token_url.text(), "https://auth.example.test/token");

  // An override origin takes the request, after the host check, and lifts
  // the address-literal refusal.
  auto local =
      build({"{type: refresh_token, token_url: 'https://10.0.0.5/oauth/token', client_id: a, refresh_token: r, "
             "scope: '{{ config.region }} ads'}",
             Json::object(), "http://127.0.0.1:4567"});
  ASSERT_TRUE(local) << local.error().message;
  const auto& r = std::get<oauth::CredentialKind::RefreshToken>((*local)->kind.value);
  EXPECT_EQ(r.token_url.text(), "http://127.0.0.1:4567/oauth/token");
  EXPECT_EQ(r.scope, "eu ads");
  EXPECT_EQ(r.client_secret, std::nullopt);

  auto login =
      build({"{type: token_login, login_url: 'https://auth.example.test/login', body: {user: '{{ secrets.u }}'}, "
             "refresh_url: 'https://auth.example.test/refresh', refresh_body: {token: '{{ secrets.refresh_token "
             "}}', user: '{{ secrets.u }}'}}",
             {{"u", "ann"}, {"refresh_token", "rt1"}}});
  ASSERT_TRUE(login) << login.error().message;
  const auto& l = std::get<oauth::CredentialKind::TokenLogin>((*login)->kind.value);
  EXPECT_EQ(l.body, (oauth::Pairs{{"user", "ann"}}));
  EXPECT_EQ(l.refresh_body, (oauth::Pairs{{"token", "{{ secrets.refresh_token }}"}, {"user", "ann"}}));
  EXPECT_EQ((*login)->tokens().refresh_token, "rt1");

  auto gcp =
      build({"{type: gcp_service_account, key: '{{ secrets.key }}', token_url: 'https://auth.example.test/token'}",
             {{"key", test_support::TestServiceAccount().key_json()}}});
  ASSERT_TRUE(gcp) << gcp.error().message;
  const auto& g = std::get<oauth::CredentialKind::GcpServiceAccount>((*gcp)->kind.value);
  EXPECT_FALSE(g.key.client_email().empty());
  EXPECT_EQ(g.scope, "https://www.googleapis.com/auth/bigquery.readonly");

  // A templated host serves https token URLs only.
  auto templated = build({"{type: client_credentials, token_url: 'https://eu.shop.test/token', client_id: a, "
                          "client_secret: b}"},
                         {"eu.shop.test"});
  EXPECT_TRUE(templated) << templated.error().message;
  auto plain = build({"{type: client_credentials, token_url: 'http://eu.shop.test/token', client_id: a, "
                      "client_secret: b}"},
                     {"eu.shop.test"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "The connector's token URL is on eu.shop.test, which is not in its hosts.");
}

TEST(RunCredentials, SignedInSources) {
  oauth::Tokens tokens{
      .access_token = "at", .refresh_token = "rt", .expires_at = oauth::from_unix_ms(1'800'000'000'000)};
  auto stored =
      build({"{type: oauth2, service: shop, refresh_before_days: 2}",
             tokens.to_secrets(),
             std::nullopt,
             {run::SignInAccess::StoredTokens{oauth::SignIn(*http::parse_url("https://signin.example.test"))}}});
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ((*stored)->tokens().access_token, "at");
  EXPECT_EQ((*stored)->refresh_before, std::chrono::seconds(2 * 86'400));

  auto service = build({"{type: oauth2, service: shop}",
                        Json::object(),
                        std::nullopt,
                        {run::SignInAccess::ServiceAccess{
                            oauth::ControlPlaneToken{*http::parse_url("https://cp.example.test/t"), "k"}}}});
  ASSERT_TRUE(service) << service.error().message;
  EXPECT_TRUE(std::holds_alternative<oauth::CredentialKind::ControlPlane>((*service)->kind.value));
}

std::shared_ptr<run::Job> job_of(const char* auth, Json secrets) {
  auto job = std::make_shared<run::Job>();
  job->id = "job-1";
  job->source = "s1";
  job->runtime = &test_support::runtime();
  job->manifest = std::make_shared<const manifest::Manifest>(
      test_support::manifest(std::string("hosts: [auth.example.test]\nauth: ") + auth + "\n"));
  job->secrets = run::shared_object(std::move(secrets));
  return job;
}

TEST(RunCredentials, OneObjectPerJob) {
  auto job = job_of(kClient, Json{{"id", "c1"}, {"secret", "s1"}});
  std::shared_ptr<oauth::Credentials> seen[2];
  std::thread a([&] { seen[0] = run::credentials(*job).value_or(nullptr); });
  std::thread b([&] { seen[1] = run::credentials(*job).value_or(nullptr); });
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(*run::credentials(*job), seen[0]);

  auto bearer = job_of("{type: bearer, token: '{{ secrets.t }}'}", Json::object());
  EXPECT_EQ(*run::credentials(*bearer), nullptr);
  EXPECT_FALSE(bearer->credentials->value && *bearer->credentials->value);

  auto missing = job_of(kClient, Json{{"id", "c1"}});
  EXPECT_FALSE(run::credentials(*missing));
  EXPECT_FALSE(missing->credentials->value && *missing->credentials->value);
}

}  // namespace
