// ingest/oauth/kind.hpp: the seven renewal methods of connector credentials,
// each with its settings, as the builder prepared them from the manifest and
// the source's settings and secrets.
//
//   oauth::CredentialKind kind{oauth::CredentialKind::ClientCredentials{.token_url = url, .client_id = id, …}};
//   if (auto* cc = std::get_if<oauth::CredentialKind::ClientCredentials>(&kind.value)) …
//
// Only Oauth2, RefreshToken, TokenLogin and OidcSignin carry a store; for
// Oauth2 it is required. Plain values, fixed once the credentials are shared.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ingest/bigquery/service_account_key.hpp"
#include "ingest/http/url.hpp"
#include "ingest/manifest/auth.hpp"
#include "ingest/oauth/control_plane.hpp"
#include "ingest/oauth/sign_in.hpp"
#include "ingest/oauth/token_store.hpp"

namespace tarvo_ingest::oauth {

using manifest::ClientAuth;
using manifest::LoginBodyFormat;
using manifest::TokenField;
// (name, value) texts in the manifest's order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct CredentialKind {
  struct Oauth2 {
    SignIn sign_in;
    std::shared_ptr<TokenStore> store;
  };
  struct ClientCredentials {
    http::Url token_url;
    std::string client_id;
    std::string client_secret;
    ClientAuth client_auth = ClientAuth::Body;
  };
  struct RefreshToken {
    http::Url token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> scope;
    ClientAuth client_auth = ClientAuth::Body;
    TokenField token_field = TokenField::AccessToken;
    std::shared_ptr<TokenStore> store;
  };
  struct TokenLogin {
    http::Url login_url;
    LoginBodyFormat body_format = LoginBodyFormat::Form;
    Pairs body;
    std::string token_path;
    std::optional<std::string> refresh_token_path;
    std::optional<std::string> expires_in_path;
    std::optional<http::Url> refresh_url;
    Pairs refresh_body;
    std::shared_ptr<TokenStore> store;
  };
  struct OidcSignin {
    http::Url authorize_url;
    http::Url signin_url;
    http::Url token_url;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string redirect_uri;
    std::string scope;
    Pairs signin_form;
    ClientAuth client_auth = ClientAuth::Body;
    TokenField token_field = TokenField::AccessToken;
    std::shared_ptr<TokenStore> store;
  };
  struct GcpServiceAccount {
    http::Url token_url;
    bigquery::ServiceAccountKey key;
    std::string scope;
  };
  struct ControlPlane {
    ControlPlaneToken token;
  };

  std::variant<Oauth2, ClientCredentials, RefreshToken, TokenLogin, OidcSignin, GcpServiceAccount, ControlPlane> value;

  // The kind's store, or null.
  const std::shared_ptr<TokenStore>& store() const;
};

}  // namespace tarvo_ingest::oauth
