#include <gtest/gtest.h>

#include "ingest/manifest/auth.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;

struct Doc {
  AuthSpec auth;
};
const decode::Struct<Doc>& decode_shape(decode::Tag<Doc>) {
  static const auto s = decode::Struct<Doc>("Manifest", decode::Unknown::Refuse).defaulted("auth", &Doc::auth);
  return s;
}

AuthSpec auth_of(std::string_view yaml) {
  auto doc = decode_yaml<Doc>(yaml);
  EXPECT_TRUE(doc) << yaml << ": " << doc.error();
  return doc ? doc->auth : AuthSpec{};
}

constexpr const char* kKinds =
    "one of `none`, `api_key`, `bearer`, `basic`, `oauth2`, `client_credentials`, `refresh_token`, "
    "`token_login`, `oidc_signin`, `gcp_service_account`";

}  // namespace

TEST(AuthSpec, NoneForms) {
  for (const char* yaml : {"{}", "auth: {type: none}", "auth: {type: none, token: x, scope: y}", "auth: [none]"}) {
    EXPECT_EQ(auth_of(yaml).type_name(), "none") << yaml;
  }
}

TEST(AuthSpec, TagMayStandAnywhereAndListFormMatchesMap) {
  auto a = auth_of("auth: {token: \"{{ secrets.access_token }}\", type: bearer}");
  auto b = auth_of("auth: [bearer, \"{{ secrets.access_token }}\"]");
  ASSERT_TRUE(std::holds_alternative<AuthSpec::Bearer>(a.kind));
  ASSERT_TRUE(std::holds_alternative<AuthSpec::Bearer>(b.kind));
  EXPECT_EQ(std::get<AuthSpec::Bearer>(a.kind).token, "{{ secrets.access_token }}");
  EXPECT_EQ(std::get<AuthSpec::Bearer>(b.kind).token, "{{ secrets.access_token }}");
}

TEST(AuthSpec, ApiKeyAndBasic) {
  auto a = auth_of("auth: {type: api_key, in: query, name: api_key, value: \"12345\"}");
  const auto& k = std::get<AuthSpec::ApiKey>(a.kind);
  EXPECT_EQ(k.in, KeyLocation::Query);
  EXPECT_EQ(k.name, "api_key");
  EXPECT_EQ(k.value, "12345");
  // Inside the buffered section an enumeration also takes a single key over an empty map.
  a = auth_of("auth: {type: api_key, in: {header: {}}, name: X-Key, value: v}");
  EXPECT_EQ(std::get<AuthSpec::ApiKey>(a.kind).in, KeyLocation::Header);
  a = auth_of("auth: {type: basic, username: u, password: p}");
  EXPECT_EQ(std::get<AuthSpec::Basic>(a.kind).password, "p");
}

TEST(AuthSpec, Oauth2DefaultsAndSections) {
  auto a = auth_of("auth: {type: oauth2, service: meta}");
  const auto& o = std::get<AuthSpec::Oauth2>(a.kind);
  EXPECT_EQ(o.service, "meta");
  EXPECT_FALSE(o.account);
  EXPECT_FALSE(o.refresh_before_days);
  EXPECT_TRUE(o.access.empty());
  EXPECT_FALSE(o.header);
  EXPECT_FALSE(o.exchange);
  EXPECT_FALSE(o.sign);

  a = auth_of(R"(auth:
  type: oauth2
  service: hubspot
  refresh_before_days: 14
  header: Access-Token
  sign: true
  access:
    organic: {label: Organic, description: Reads organic posts.}
    leads: {label: Lead form access, description: Reads lead forms.}
  account:
    request: {url: /account-info/v3/details, method: {GET: {}}}
    values: {portal_id: "{{ response.portalId }}", account_id: "{{ response.id }}"}
  exchange:
    when: config.page_id
    request: {url: "/{{ config.page_id }}", params: {fields: access_token}, budget: api}
    token: access_token
)");
  const auto& p = std::get<AuthSpec::Oauth2>(a.kind);
  EXPECT_EQ(p.refresh_before_days, 14u);
  EXPECT_EQ(p.header, "Access-Token");
  EXPECT_TRUE(p.sign);
  ASSERT_EQ(p.access.size(), 2u);
  EXPECT_EQ(p.access[0].first, "organic");
  EXPECT_EQ(p.access[1].second.label, "Lead form access");
  ASSERT_TRUE(p.account);
  EXPECT_EQ(p.account->request.url, "/account-info/v3/details");
  EXPECT_EQ(p.account->values.at(0).first, "portal_id");
  ASSERT_TRUE(p.exchange);
  EXPECT_EQ(p.exchange->when, "config.page_id");
  EXPECT_EQ(p.exchange->request.budget, "api");
  EXPECT_EQ(p.exchange->token, "access_token");

  a = auth_of("auth: {type: oauth2, service: s, account: {request: {url: /a}, values: {}}}");
  EXPECT_TRUE(std::get<AuthSpec::Oauth2>(a.kind).account->values.empty());
  a = auth_of("auth: [oauth2, s, null, null, {}, null, null]");
  EXPECT_FALSE(std::get<AuthSpec::Oauth2>(a.kind).sign);
}

TEST(AuthSpec, TokenKindsTakeTheirDefaults) {
  auto a = auth_of("auth: {type: refresh_token, token_url: t, client_id: c, refresh_token: r}");
  const auto& r = std::get<AuthSpec::RefreshToken>(a.kind);
  EXPECT_FALSE(r.client_secret);
  EXPECT_FALSE(r.header);
  EXPECT_EQ(r.client_auth, ClientAuth::Body);
  EXPECT_EQ(r.token_field, TokenField::AccessToken);
  EXPECT_FALSE(r.scope);

  a = auth_of("auth: {type: token_login, login_url: l}");
  const auto& t = std::get<AuthSpec::TokenLogin>(a.kind);
  EXPECT_EQ(t.body_format, LoginBodyFormat::Form);
  EXPECT_TRUE(t.body.empty());
  EXPECT_TRUE(t.refresh_body.empty());
  EXPECT_EQ(t.token_path, "access_token");
  EXPECT_EQ(t.expires_in_path, "expires_in");
  EXPECT_FALSE(t.refresh_token_path || t.refresh_url || t.header);
  a = auth_of("auth: {type: token_login, login_url: l, expires_in_path: null, body_format: json}");
  EXPECT_EQ(std::get<AuthSpec::TokenLogin>(a.kind).expires_in_path, std::nullopt);
  EXPECT_EQ(std::get<AuthSpec::TokenLogin>(a.kind).body_format, LoginBodyFormat::Json);

  a = auth_of(
      "auth: {type: oidc_signin, authorize_url: a, signin_url: s, token_url: t, client_id: c, "
      "signin_form: {username: u, password: p, orgname: o}, token_field: id_token}");
  const auto& o = std::get<AuthSpec::OidcSignin>(a.kind);
  EXPECT_EQ(o.redirect_uri, "apiaccount://callback");
  EXPECT_EQ(o.scope, "openid");
  EXPECT_FALSE(o.client_secret);
  EXPECT_EQ(o.token_field, TokenField::IdToken);
  EXPECT_EQ(o.signin_form.at(2).first, "orgname");

  a = auth_of("auth: {type: gcp_service_account, key: \"{{ secrets.service_account_json }}\"}");
  const auto& g = std::get<AuthSpec::GcpServiceAccount>(a.kind);
  EXPECT_EQ(g.scope.size(), 49u);
  EXPECT_TRUE(g.scope.ends_with("/auth/bigquery.readonly"));
  EXPECT_EQ(g.token_url.size(), 35u);
  EXPECT_TRUE(g.token_url.ends_with("/token"));

  a = auth_of("auth: {type: client_credentials, token_url: t, client_id: c, client_secret: s, header: null}");
  EXPECT_FALSE(std::get<AuthSpec::ClientCredentials>(a.kind).header);
  a = auth_of("auth: [client_credentials, t, c, s, null]");
  EXPECT_EQ(std::get<AuthSpec::ClientCredentials>(a.kind).client_auth, ClientAuth::Body);
}

TEST(AuthSpec, RefusesWithTheExactLine) {
  std::string kinds = kKinds;
  struct Case {
    const char* auth;
    std::string line;
  } cases[] = {
      {"none", "auth: invalid type: string \"none\", expected internally tagged enum AuthSpec"},
      {"null", "auth: invalid type: unit value, expected internally tagged enum AuthSpec"},
      {"{token: x}", "auth: missing field `type`"},
      {"[]", "auth: missing field `type`"},
      {"{type: Bearer}", "auth.type: unknown variant `Bearer`, expected " + kinds},
      {"{type: apikey}", "auth.type: unknown variant `apikey`, expected " + kinds},
      {"{type: 3}", "auth.type: invalid type: integer `3`, expected variant identifier"},
      {"{type: null}", "auth.type: invalid type: unit value, expected variant identifier"},
      {"[nope]", "auth[0]: unknown variant `nope`, expected " + kinds},
      {"{type: bearer, token: t, scheme: s}", "auth: unknown field `scheme`, expected `token`"},
      {"{type: api_key, value: v}", "auth: missing field `in`"},
      {"{type: api_key, in: Header, name: n, value: v}",
       "auth: unknown variant `Header`, expected `header` or `query`"},
      {"{type: api_key, in: cookie, name: n, value: v}",
       "auth: unknown variant `cookie`, expected `header` or `query`"},
      {"{type: api_key, in: query, name: n, value: 12345}", "auth: invalid type: integer `12345`, expected a string"},
      {"{type: api_key, x: 1}", "auth: unknown field `x`, expected one of `in`, `name`, `value`"},
      {"{type: basic, user: u}", "auth: unknown field `user`, expected `username` or `password`"},
      {"{type: oauth2, service: s, refresh_before_days: -1}", "auth: invalid value: integer `-1`, expected u32"},
      {"{type: oauth2, service: s, sign: \"true\"}", "auth: invalid type: string \"true\", expected a boolean"},
      {"{type: oauth2, service: s, sign: null}", "auth: invalid type: unit value, expected a boolean"},
      {"{type: oauth2, service: s, access: null}", "auth: invalid type: unit value, expected a map"},
      {"{type: oauth2, service: s, access: {leads: {label: L}}}", "auth: missing field `description`"},
      {"{type: oauth2, service: s, access: {leads: [L]}}",
       "auth: invalid length 1, expected struct AccessSpec with 2 elements"},
      {"{type: oauth2, service: s, access: {leads: [L, D, x]}}",
       "auth: invalid length 3, expected 2 elements in sequence"},
      {"{type: oauth2, service: s, account: x}", "auth: invalid type: string \"x\", expected struct AccountSpec"},
      {"{type: oauth2, service: s, account: {request: {url: /a}}}", "auth: missing field `values`"},
      {"{type: oauth2, service: s, account: {request: {url: /a, method: get}, values: {}}}",
       "auth: unknown variant `get`, expected one of `GET`, `POST`, `DELETE`"},
      {"{type: oauth2, service: s, exchange: {when: w, request: {url: /x}}}", "auth: missing field `token`"},
      {"{type: oauth2, service: s, exchange: {request: {url: /x}}}", "auth: missing field `when`"},
      {"{type: oauth2, service: s, exchange: 5}", "auth: invalid type: integer `5`, expected struct ExchangeSpec"},
      {"{type: oauth2, service: s, exchange: {when: w, request: [GET, /u, {}, {}, {}, null, null, true, x], token: t}}",
       "auth: invalid length 9, expected 8 elements in sequence"},
      {"{type: client_credentials}", "auth: missing field `token_url`"},
      {"{type: client_credentials, token_url: t}", "auth: missing field `client_id`"},
      {"{type: client_credentials, token_url: t, client_id: c, client_secret: s, client_auth: post}",
       "auth: unknown variant `post`, expected `body` or `basic`"},
      {"{type: client_credentials, grant_type: x}",
       "auth: unknown field `grant_type`, expected one of `token_url`, `client_id`, `client_secret`, "
       "`header`, `client_auth`"},
      {"{type: refresh_token, token_url: t, client_id: c, refresh_token: r, token_field: refresh_token}",
       "auth: unknown variant `refresh_token`, expected `access_token` or `id_token`"},
      {"{type: token_login, login_url: l, body_format: xml}", "auth: unknown variant `xml`, expected `form` or `json`"},
      {"{type: token_login, login_url: l, token_path: null}", "auth: invalid type: unit value, expected a string"},
      {"{type: token_login, login_url: l, body: [a]}", "auth: invalid type: sequence, expected a map"},
      {"{type: token_login, login_url: l, body: null}", "auth: invalid type: unit value, expected a map"},
      {"{type: oidc_signin, client_secret: s}", "auth: missing field `authorize_url`"},
      {"{type: oidc_signin, authorize_url: a, signin_url: s, token_url: t, client_id: c, signin_form: {n: 5}}",
       "auth: invalid type: integer `5`, expected a string"},
      // The list form: too few settings name the first one that has no default.
      {"[none, x]", "auth: invalid length 1, expected 0 elements in sequence"},
      {"[bearer]", "auth: invalid length 0, expected struct variant AuthSpec::Bearer with 1 element"},
      {"[bearer, a, b, c]", "auth: invalid length 3, expected 1 element in sequence"},
      {"[api_key, header, n]", "auth: invalid length 2, expected struct variant AuthSpec::ApiKey with 3 elements"},
      {"[basic, u]", "auth: invalid length 1, expected struct variant AuthSpec::Basic with 2 elements"},
      {"[oauth2, s, null, null]", "auth: invalid length 4, expected struct variant AuthSpec::Oauth2 with 7 elements"},
      {"[oauth2, s, null, null, {}, null]",
       "auth: invalid length 5, expected struct variant AuthSpec::Oauth2 with 7 elements"},
      {"[client_credentials, t, c, s]",
       "auth: invalid length 3, expected struct variant AuthSpec::ClientCredentials with 5 elements"},
      {"[refresh_token, t, c, null, r, null]",
       "auth: invalid length 7, expected struct variant AuthSpec::RefreshToken with 8 elements"},
      {"[token_login]", "auth: invalid length 0, expected struct variant AuthSpec::TokenLogin with 9 elements"},
      {"[token_login, l]", "auth: invalid length 4, expected struct variant AuthSpec::TokenLogin with 9 elements"},
      {"[token_login, l, form, {}, p, null]",
       "auth: invalid length 6, expected struct variant AuthSpec::TokenLogin with 9 elements"},
      {"[token_login, l, form, {}, p, null, e, null]",
       "auth: invalid length 8, expected struct variant AuthSpec::TokenLogin with 9 elements"},
      {"[oidc_signin, a, s, t, c, null]",
       "auth: invalid length 10, expected struct variant AuthSpec::OidcSignin with 11 elements"},
      {"[gcp_service_account]",
       "auth: invalid length 0, expected struct variant AuthSpec::GcpServiceAccount with 3 elements"},
      {"[gcp_service_account, k, s, t, x]", "auth: invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) {
    std::string yaml = std::string("auth: ") + c.auth;
    EXPECT_EQ(problem<Doc>(yaml), c.line) << c.auth;
  }
}
