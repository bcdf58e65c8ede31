// ingest/oauth/credentials.hpp: the per-job credentials of one source: its
// renewal method, the held token set, the exchanged token and the locks that
// keep renewals and exchanges one at a time.
//
//   auto creds = oauth::Credentials::client_credentials("Shop", client, token_url, id, secret);
//   creds->refresh_before = std::chrono::days(2);      // builder adjustments, before sharing
//   if (auto ok = co_await creds->fresh(std::nullopt); !ok) co_return ok.error();
//   request.set_header("Authorization", "Bearer " + creds->held_access_token());
//
// `fresh` almost always returns after one copy of the token set and one
// reading of the clock. A due token (its time left at most `refresh_before`,
// capped at half the lifetime of a set this process obtained) or a refused
// one is renewed under the renewal lock; credentials whose token stores share
// a key also renew one at a time across credentials and read the stored set
// again first, so a set another job renewed is taken instead of renewed
// again. A forgiven failure (not auth, credential or permission, no refused
// token, the held token still valid) keeps the held token.
//
// Failed renewals are shared and held back: callers that waited while one
// failed take its outcome instead of asking again, and for a pause after
// each failure (`kRetryPause`, doubled with each failure in a row up to
// `kLongestRetryPause`, forgotten after a success) no call asks the
// provider: a still valid token serves on, else the last failure is the
// answer. A refused sign-in (auth, credential or permission) stops asking
// altogether; these credentials answer with that refusal from then on.
//
// Threads: created once, settings fixed before it is shared by reference
// count; every member may then be called from any task. The token set and the
// exchanged token sit behind a read-write lock held only for a copy.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/credentials.hpp"
#include "ingest/http/permits.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "ingest/oauth/kind.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_ingest::oauth {

// How long a failed renewal holds the next attempt back: the first pause,
// and the longest that doubling it reaches.
inline constexpr std::chrono::seconds kRetryPause{30};
inline constexpr std::chrono::seconds kLongestRetryPause{std::chrono::minutes(15)};

struct SourceRenewals;

class Credentials final : public http::TokenHolder {
 public:
  // The `oauth2` kind through the sign-in service (the design's `new`).
  static std::shared_ptr<Credentials> create(std::string service, std::string provider, SignIn sign_in,
                                             ExchangeClient client, std::shared_ptr<TokenStore> store, Tokens tokens);
  static std::shared_ptr<Credentials> client_credentials(std::string provider, ExchangeClient client,
                                                         http::Url token_url, std::string client_id,
                                                         std::string client_secret);
  static std::shared_ptr<Credentials> refresh_token(std::string provider, ExchangeClient client, http::Url token_url,
                                                    std::string client_id, std::optional<std::string> client_secret,
                                                    std::string refresh_token, ClientAuth client_auth,
                                                    TokenField token_field, std::optional<std::string> scope,
                                                    std::shared_ptr<TokenStore> store);
  static std::shared_ptr<Credentials> token_login(std::string provider, ExchangeClient client, http::Url login_url,
                                                  LoginBodyFormat body_format, Pairs body, std::string token_path,
                                                  std::optional<std::string> refresh_token_path,
                                                  std::optional<std::string> expires_in_path,
                                                  std::optional<http::Url> refresh_url, Pairs refresh_body,
                                                  std::string refresh_token, std::shared_ptr<TokenStore> store);
  static std::shared_ptr<Credentials> oidc_signin(std::string provider, ExchangeClient client, http::Url authorize_url,
                                                  http::Url signin_url, http::Url token_url, std::string client_id,
                                                  std::optional<std::string> client_secret, std::string redirect_uri,
                                                  std::string scope, Pairs signin_form, ClientAuth client_auth,
                                                  TokenField token_field, std::string refresh_token,
                                                  std::shared_ptr<TokenStore> store);
  static std::shared_ptr<Credentials> gcp_service_account(std::string provider, ExchangeClient client,
                                                          http::Url token_url, bigquery::ServiceAccountKey key,
                                                          std::string scope);
  static std::shared_ptr<Credentials> from_control_plane(std::string service, std::string provider,
                                                         ExchangeClient client, ControlPlaneToken token);

  ~Credentials() override;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // Settings: set by the constructors, adjusted by the builder, then fixed.
  std::string service;
  std::string provider;
  CredentialKind kind;
  ExchangeClient client;
  std::chrono::nanoseconds refresh_before{std::chrono::seconds(300)};
  // The source's own secret values (those the run's redactor hides): the
  // log lines of renewals hide them too, beside the tokens held here.
  std::vector<std::string> source_secrets;

  // A copy of the held token set.
  Tokens tokens() const;
  // The held access token, refresh token and exchanged token (empty when
  // none), then the token secret and the control plane's key where held:
  // the texts a run hides from every message.
  std::vector<std::string> secret_values() const;

  boost::asio::awaitable<std::expected<void, error::IngestError>> fresh(std::optional<std::string> rejected) override;
  std::string access_token() const override;
  std::string held_access_token() const override;
  std::optional<std::string> exchanged() const override;
  void set_exchanged(std::string token) override;
  limits::Permits& exchange_lock() override { return exchange_; }
  const std::string& provider_name() const override { return provider; }
  std::optional<http::SigningSession> signing() const override;

 private:
  Credentials(std::string service, std::string provider, CredentialKind kind, ExchangeClient client, Tokens tokens);

  struct Held {
    Tokens tokens;
    // How long the set was valid when this process obtained it; none for
    // a set read from stored secrets.
    std::optional<std::chrono::nanoseconds> lifetime;
  };
  Held held() const;
  std::chrono::nanoseconds margin(const Held& held) const;
  void install(Held held);
  boost::asio::awaitable<std::expected<Tokens, error::IngestError>> renew(const Tokens& basis,
                                                                          std::optional<std::string> rejected);
  // What follows the routine's answer: the save, the installation, and the
  // failure's meaning. It runs to its end once the answer is in.
  boost::asio::awaitable<std::expected<void, error::IngestError>> settle(
      std::expected<Tokens, error::IngestError> outcome, const Tokens& basis, const Tokens& second,
      const std::optional<Tokens>& read_before, bool rejected);
  // The answer of a call that must not ask the provider now (a refused
  // sign-in, or within the pause after a failure); none: it may ask.
  std::optional<std::expected<void, error::IngestError>> held_back(const Held& held, bool rejected) const;
  void failed(const error::IngestError& error);
  void succeeded();
  std::string logged(const error::IngestError& error, const Tokens& basis) const;

  mutable std::shared_mutex mutex_;
  Held held_;
  std::optional<std::string> exchanged_;
  limits::Permits refresh_{1};
  limits::Permits exchange_{1};
  std::shared_ptr<SourceRenewals> source_;
  // The failures of renewals since the last success; none while they succeed.
  struct Failures {
    error::IngestError last;
    std::uint32_t in_a_row = 0;
    bool refused = false;
    // Unix milliseconds before which no call asks again.
    std::int64_t pause_until_ms = 0;
  };
  mutable std::mutex failures_mutex_;
  std::optional<Failures> failures_;
};

}  // namespace tarvo_ingest::oauth
