// ingest/manifest/auth.hpp: how a connector's source authenticates (`auth`).
//
//   auth: {type: api_key, in: query, name: api_key, value: "{{ secrets.api_key }}"}
//   auth: {type: oauth2, service: meta, sign: true}
//   auth: [bearer, "{{ secrets.access_token }}"]      # the list form: kind, then keys in order
//
// The key `type` chooses one of ten kinds; it may stand anywhere in the map.
// Settings are kept as written (templates are rendered by the run). The
// section is taken whole before its kind is decoded, so every error stands
// at the path of `auth` itself, except an unknown or non-text kind name,
// which stands at `auth.type` (`auth[0]` in the list form). The kind `none`
// ignores any other key; every other kind refuses keys outside its table.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/request_spec.hpp"

namespace tarvo_ingest::manifest {

// `in` of `api_key`: the credential goes in a request header or a query parameter.
enum class KeyLocation : std::uint8_t { Header, Query };
// `client_auth`: client id and secret go in the token request's body, or as Basic auth.
enum class ClientAuth : std::uint8_t { Body, Basic };
// `token_field`: which token of the token endpoint's answer is the access token.
enum class TokenField : std::uint8_t { AccessToken, IdToken };
// `body_format` of `token_login`: the login body form-encoded, or as JSON.
enum class LoginBodyFormat : std::uint8_t { Form, Json };

// The defaults of the token kinds' keys; each call gives a fresh text.
std::string default_token_path();         // "access_token"
std::string default_expires_in_path();    // "expires_in"
std::string default_oidc_scope();         // "openid"
std::string default_oidc_redirect_uri();  // "apiaccount://callback"
// Google's read-only BigQuery scope and OAuth 2.0 token endpoint, the
// defaults of `gcp_service_account`.
std::string default_gcp_scope();
std::string default_gcp_token_url();

// An extra grant of `oauth2` that a stream can require by name.
struct AccessSpec {
  std::string label;
  std::string description;
};

// How `oauth2` reads the signed-in account's details.
struct AccountSpec {
  RequestSpec request;
  Ordered<std::string> values;  // name -> template over `response`
};

// A request that trades the signed-in token for another one.
struct ExchangeSpec {
  std::string when;  // an expression over the template context
  RequestSpec request;
  std::string token;  // where the new token stands in the answer
};

struct AuthSpec {
  struct None {};
  struct ApiKey {
    KeyLocation in = KeyLocation::Header;
    std::string name;
    std::string value;
  };
  struct Bearer {
    std::string token;
  };
  struct Basic {
    std::string username;
    std::string password;
  };
  struct Oauth2 {
    std::string service;
    std::optional<AccountSpec> account;
    std::optional<std::uint32_t> refresh_before_days;
    Ordered<AccessSpec> access;
    std::optional<std::string> header;
    std::optional<ExchangeSpec> exchange;
    bool sign = false;
  };
  struct ClientCredentials {
    std::string token_url;
    std::string client_id;
    std::string client_secret;
    std::optional<std::string> header;
    ClientAuth client_auth = ClientAuth::Body;
  };
  struct RefreshToken {
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string refresh_token;
    std::optional<std::string> header;
    ClientAuth client_auth = ClientAuth::Body;
    TokenField token_field = TokenField::AccessToken;
    std::optional<std::string> scope;
  };
  struct TokenLogin {
    std::string login_url;
    LoginBodyFormat body_format = LoginBodyFormat::Form;
    Ordered<std::string> body;
    std::string token_path = default_token_path();
    std::optional<std::string> refresh_token_path;
    // Missing: "expires_in"; written as null: none.
    std::optional<std::string> expires_in_path = default_expires_in_path();
    std::optional<std::string> refresh_url;
    Ordered<std::string> refresh_body;
    std::optional<std::string> header;
  };
  struct OidcSignin {
    std::string authorize_url;
    std::string signin_url;
    std::string token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string redirect_uri = default_oidc_redirect_uri();
    std::string scope = default_oidc_scope();
    Ordered<std::string> signin_form;
    ClientAuth client_auth = ClientAuth::Body;
    TokenField token_field = TokenField::AccessToken;
    std::optional<std::string> header;
  };
  struct GcpServiceAccount {
    std::string key;  // the service account's key as JSON text
    std::string scope = default_gcp_scope();
    std::string token_url = default_gcp_token_url();
  };

  // The kinds in declared order; a manifest without `auth` is `None`.
  std::variant<None, ApiKey, Bearer, Basic, Oauth2, ClientCredentials, RefreshToken, TokenLogin, OidcSignin,
               GcpServiceAccount>
      kind;

  // The kind's `type` name ("none", "api_key", ...).
  std::string_view type_name() const;
};

const KindShape<AuthSpec>& decode_shape(decode::Tag<AuthSpec>);
const decode::Enum<KeyLocation>& decode_shape(decode::Tag<KeyLocation>);
const decode::Enum<ClientAuth>& decode_shape(decode::Tag<ClientAuth>);
const decode::Enum<TokenField>& decode_shape(decode::Tag<TokenField>);
const decode::Enum<LoginBodyFormat>& decode_shape(decode::Tag<LoginBodyFormat>);
// The sections of `oauth2`, as read inside the buffered `auth` value.
const decode::Struct<AccessSpec>& decode_shape(decode::Tag<AccessSpec>);
const decode::Struct<AccountSpec>& decode_shape(decode::Tag<AccountSpec>);
const decode::Struct<ExchangeSpec>& decode_shape(decode::Tag<ExchangeSpec>);

}  // namespace tarvo_ingest::manifest
