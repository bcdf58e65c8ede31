#include "ingest/oauth/credentials.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/this_coro.hpp>

#include "ingest/http/transport.hpp"
#include "ingest/oauth/grants.hpp"
#include "ingest/oauth/oidc_signin.hpp"
#include "ingest/oauth/token_login.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/secrets.hpp"

namespace tarvo_ingest::oauth {

using error::ErrorKind;
using error::IngestError;
using Result = std::expected<void, IngestError>;
namespace chrono = std::chrono;

TokenStore::~TokenStore() = default;

const std::shared_ptr<TokenStore>& CredentialKind::store() const {
  static const std::shared_ptr<TokenStore> none;
  return std::visit(
      [](const auto& k) -> const std::shared_ptr<TokenStore>& {
        if constexpr (requires { k.store; }) {
          return k.store;
        } else {
          return none;
        }
      },
      value);
}

// What every Credentials of one stored record shares: one renewal at a time,
// the set last renewed and its lifetime, so a set another job stored is
// judged like one this job obtained, and the refresh token that renewal
// went with, spent once a rotating provider answered it.
struct SourceRenewals {
  limits::Permits lock{1};
  std::mutex mutex;
  std::optional<Tokens> last;
  std::optional<chrono::nanoseconds> lifetime;
  std::optional<std::string> spent;
  // How that renewal went (where, and as which client): only a renewal made
  // the same way stands for another's.
  std::string renewer;
};

namespace {

constexpr std::string_view kTarget = "tarvo_ingest::oauth";

std::shared_ptr<SourceRenewals> renewals_of(const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<SourceRenewals>> by_key;
  std::lock_guard l(mutex);
  for (auto it = by_key.begin(); it != by_key.end();) {
    it = it->second.expired() ? by_key.erase(it) : std::next(it);
  }
  auto& slot = by_key[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<SourceRenewals>();
    slot = held;
  }
  return held;
}

// Holds one permit for the rest of a scope, also when the coroutine is
// abandoned while it waits further on.
class Holding {
 public:
  Holding() = default;
  explicit Holding(limits::Permits& permits) : permits_(&permits) {}
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;
  ~Holding() {
    if (permits_) permits_->release();
  }

 private:
  limits::Permits* permits_ = nullptr;
};

boost::asio::awaitable<bool> take(limits::Permits& permits) {
  if (permits.try_acquire()) co_return true;
  co_return co_await permits.acquire();
}

// `at` minus `now`, held at the ends of the nanosecond range: clamped
// instants lie further apart than it holds, and a wrapped difference would
// make a long-expired token look fresh.
chrono::nanoseconds until(Instant at, Instant now) {
  std::int64_t left = 0;
  if (__builtin_sub_overflow(at.time_since_epoch().count(), now.time_since_epoch().count(), &left)) {
    return at > now ? chrono::nanoseconds::max() : chrono::nanoseconds::min();
  }
  return chrono::nanoseconds(left);
}

// Where and as whom credentials renew: their service and every setting of
// their kind that goes into the renewal's requests or the reading of their
// answers, each with its length before it, so two texts differ whenever one
// setting does.
std::string renewer_of(const std::string& service, const CredentialKind& kind) {
  std::string out;
  auto add = [&out](std::string_view part) {
    out += std::to_string(part.size());
    out += ':';
    out += part;
  };
  auto add_optional = [&add](const std::optional<std::string>& part) { add(part ? "+" + *part : "-"); };
  auto add_choice = [&add](auto choice) { add(std::to_string(static_cast<int>(choice))); };
  auto add_pairs = [&add](const Pairs& pairs) {
    add(std::to_string(pairs.size()));
    for (const auto& [name, value] : pairs) {
      add(name);
      add(value);
    }
  };
  add(service);
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, CredentialKind::Oauth2>) {
          add(k.sign_in.base().text());
        } else if constexpr (std::is_same_v<K, CredentialKind::RefreshToken>) {
          add(k.token_url.text());
          add(k.client_id);
          add_optional(k.client_secret);
          add_optional(k.scope);
          add_choice(k.client_auth);
          add_choice(k.token_field);
        } else if constexpr (std::is_same_v<K, CredentialKind::TokenLogin>) {
          add(k.login_url.text());
          add_choice(k.body_format);
          add_pairs(k.body);
          add(k.token_path);
          add_optional(k.refresh_token_path);
          add_optional(k.expires_in_path);
          add_optional(k.refresh_url ? std::optional<std::string>(k.refresh_url->text()) : std::nullopt);
          add_pairs(k.refresh_body);
        } else if constexpr (std::is_same_v<K, CredentialKind::OidcSignin>) {
          add(k.authorize_url.text());
          add(k.signin_url.text());
          add(k.token_url.text());
          add(k.client_id);
          add_optional(k.client_secret);
          add(k.redirect_uri);
          add(k.scope);
          add_pairs(k.signin_form);
          add_choice(k.client_auth);
          add_choice(k.token_field);
        }
      },
      kind.value);
  return out;
}

bool refused_sign_in(ErrorKind kind) {
  return kind == ErrorKind::Auth || kind == ErrorKind::Credential || kind == ErrorKind::Permission;
}

// Runs a store call on the blocking pool: stores may block (the Keychain).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> off_worker(const ExchangeClient& client, F fn) {
  if (!client.runtime) co_return fn();
  co_return co_await rt::blocking(*client.runtime, std::move(fn));
}

}  // namespace

Credentials::Credentials(std::string service_, std::string provider_, CredentialKind kind_, ExchangeClient client_,
                         Tokens tokens)
    : service(std::move(service_)),
      provider(std::move(provider_)),
      kind(std::move(kind_)),
      client(std::move(client_)),
      held_{std::move(tokens), std::nullopt} {
  if (const auto& store = kind.store()) source_ = renewals_of(store->key());
}

Credentials::~Credentials() = default;

std::shared_ptr<Credentials> Credentials::create(std::string service, std::string provider, SignIn sign_in,
                                                 ExchangeClient client, std::shared_ptr<TokenStore> store,
                                                 Tokens tokens) {
  CredentialKind kind{CredentialKind::Oauth2{std::move(sign_in), std::move(store)}};
  return std::shared_ptr<Credentials>(
      new Credentials(std::move(service), std::move(provider), std::move(kind), std::move(client), std::move(tokens)));
}

std::shared_ptr<Credentials> Credentials::client_credentials(std::string provider, ExchangeClient client,
                                                             http::Url token_url, std::string client_id,
                                                             std::string client_secret) {
  CredentialKind kind{CredentialKind::ClientCredentials{std::move(token_url), std::move(client_id),
                                                        std::move(client_secret), ClientAuth::Body}};
  return std::shared_ptr<Credentials>(
      new Credentials("client_credentials", std::move(provider), std::move(kind), std::move(client), Tokens{}));
}

std::shared_ptr<Credentials> Credentials::refresh_token(std::string provider, ExchangeClient client,
                                                        http::Url token_url, std::string client_id,
                                                        std::optional<std::string> client_secret,
                                                        std::string refresh_token, ClientAuth client_auth,
                                                        TokenField token_field, std::optional<std::string> scope,
                                                        std::shared_ptr<TokenStore> store) {
  CredentialKind kind{CredentialKind::RefreshToken{std::move(token_url), std::move(client_id), std::move(client_secret),
                                                   std::move(scope), client_auth, token_field, std::move(store)}};
  return std::shared_ptr<Credentials>(new Credentials("refresh_token", std::move(provider), std::move(kind),
                                                      std::move(client),
                                                      Tokens{.refresh_token = std::move(refresh_token)}));
}

std::shared_ptr<Credentials> Credentials::token_login(std::string provider, ExchangeClient client, http::Url login_url,
                                                      LoginBodyFormat body_format, Pairs body, std::string token_path,
                                                      std::optional<std::string> refresh_token_path,
                                                      std::optional<std::string> expires_in_path,
                                                      std::optional<http::Url> refresh_url, Pairs refresh_body,
                                                      std::string refresh_token, std::shared_ptr<TokenStore> store) {
  CredentialKind kind{CredentialKind::TokenLogin{
      std::move(login_url), body_format, std::move(body), std::move(token_path), std::move(refresh_token_path),
      std::move(expires_in_path), std::move(refresh_url), std::move(refresh_body), std::move(store)}};
  return std::shared_ptr<Credentials>(new Credentials("token_login", std::move(provider), std::move(kind),
                                                      std::move(client),
                                                      Tokens{.refresh_token = std::move(refresh_token)}));
}

std::shared_ptr<Credentials> Credentials::oidc_signin(std::string provider, ExchangeClient client,
                                                      http::Url authorize_url, http::Url signin_url,
                                                      http::Url token_url, std::string client_id,
                                                      std::optional<std::string> client_secret,
                                                      std::string redirect_uri, std::string scope, Pairs signin_form,
                                                      ClientAuth client_auth, TokenField token_field,
                                                      std::string refresh_token, std::shared_ptr<TokenStore> store) {
  CredentialKind kind{CredentialKind::OidcSignin{std::move(authorize_url), std::move(signin_url), std::move(token_url),
                                                 std::move(client_id), std::move(client_secret),
                                                 std::move(redirect_uri), std::move(scope), std::move(signin_form),
                                                 client_auth, token_field, std::move(store)}};
  return std::shared_ptr<Credentials>(new Credentials("oidc_signin", std::move(provider), std::move(kind),
                                                      std::move(client),
                                                      Tokens{.refresh_token = std::move(refresh_token)}));
}

std::shared_ptr<Credentials> Credentials::gcp_service_account(std::string provider, ExchangeClient client,
                                                              http::Url token_url, bigquery::ServiceAccountKey key,
                                                              std::string scope) {
  CredentialKind kind{CredentialKind::GcpServiceAccount{std::move(token_url), std::move(key), std::move(scope)}};
  return std::shared_ptr<Credentials>(
      new Credentials("gcp_service_account", std::move(provider), std::move(kind), std::move(client), Tokens{}));
}

std::shared_ptr<Credentials> Credentials::from_control_plane(std::string service, std::string provider,
                                                             ExchangeClient client, ControlPlaneToken token) {
  CredentialKind kind{CredentialKind::ControlPlane{std::move(token)}};
  return std::shared_ptr<Credentials>(
      new Credentials(std::move(service), std::move(provider), std::move(kind), std::move(client), Tokens{}));
}

Credentials::Held Credentials::held() const {
  std::shared_lock l(mutex_);
  return held_;
}

Tokens Credentials::tokens() const {
  std::shared_lock l(mutex_);
  return held_.tokens;
}

void Credentials::install(Held held) {
  std::unique_lock l(mutex_);
  held_ = std::move(held);
}

std::string Credentials::access_token() const {
  std::shared_lock l(mutex_);
  return exchanged_ ? *exchanged_ : held_.tokens.access_token;
}

std::string Credentials::held_access_token() const {
  std::shared_lock l(mutex_);
  return held_.tokens.access_token;
}

std::optional<std::string> Credentials::exchanged() const {
  std::shared_lock l(mutex_);
  return exchanged_;
}

void Credentials::set_exchanged(std::string token) {
  std::unique_lock l(mutex_);
  exchanged_ = std::move(token);
}

std::vector<std::string> Credentials::secret_values() const {
  std::vector<std::string> out;
  {
    std::shared_lock l(mutex_);
    out = {held_.tokens.access_token, held_.tokens.refresh_token, exchanged_.value_or(std::string())};
    if (held_.tokens.token_secret) out.push_back(*held_.tokens.token_secret);
  }
  if (const auto* cp = std::get_if<CredentialKind::ControlPlane>(&kind.value)) out.push_back(cp->token.api_secret);
  return out;
}

std::optional<http::SigningSession> Credentials::signing() const {
  const auto* oauth2 = std::get_if<CredentialKind::Oauth2>(&kind.value);
  if (!oauth2) return std::nullopt;
  Tokens t = tokens();
  return http::SigningSession{service,
                              oauth2->sign_in.base().text(),
                              client.transport,
                              std::move(t.access_token),
                              std::move(t.token_secret),
                              client.plain_http_origin,
                              client.exchange_bound};
}

chrono::nanoseconds Credentials::margin(const Held& held) const {
  // A token that lives shorter than twice the margin would otherwise be due
  // from the moment it arrives, and renewed before every request.
  if (held.lifetime && *held.lifetime / 2 < refresh_before) return *held.lifetime / 2;
  return refresh_before;
}

boost::asio::awaitable<std::expected<Tokens, IngestError>> Credentials::renew(const Tokens& basis,
                                                                              std::optional<std::string> rejected) {
  const std::string& refresh = basis.refresh_token;
  if (auto* k = std::get_if<CredentialKind::Oauth2>(&kind.value)) {
    co_return co_await k->sign_in.token(client, service, refresh, provider);
  }
  if (auto* k = std::get_if<CredentialKind::ClientCredentials>(&kind.value)) {
    co_return co_await client_token(client, k->token_url, k->client_id, k->client_secret, k->client_auth, provider);
  }
  if (auto* k = std::get_if<CredentialKind::RefreshToken>(&kind.value)) {
    co_return co_await refresh_token_grant(client, k->token_url, k->client_id, k->client_secret, k->scope, refresh,
                                           provider, k->client_auth, k->token_field);
  }
  if (auto* k = std::get_if<CredentialKind::TokenLogin>(&kind.value)) {
    co_return co_await token_login_renew(*k, client, refresh, provider);
  }
  if (auto* k = std::get_if<CredentialKind::OidcSignin>(&kind.value)) {
    co_return co_await oidc_signin_renew(*k, client, refresh, provider);
  }
  if (auto* k = std::get_if<CredentialKind::GcpServiceAccount>(&kind.value)) {
    // The secrets the run hides, hidden in Google's answer before it is cut.
    std::vector<std::string> hidden = source_secrets;
    for (auto& v : secret_values()) hidden.push_back(std::move(v));
    co_return co_await service_account_token(client, k->token_url, k->key, k->scope, provider, hidden);
  }
  const auto& k = std::get<CredentialKind::ControlPlane>(kind.value);
  co_return co_await k.token.access_token(client, provider, std::move(rejected));
}

std::optional<Result> Credentials::held_back(const Held& held, bool rejected) const {
  std::lock_guard l(failures_mutex_);
  if (!failures_) return std::nullopt;
  if (failures_->refused) return Result(std::unexpected(failures_->last));
  if (client.now_ms() >= failures_->pause_until_ms) return std::nullopt;
  // Within the pause a still valid token serves on; otherwise the last
  // failure stands for this one.
  if (!rejected && until(held.tokens.expires_at, client.now()) > chrono::nanoseconds::zero()) return Result{};
  return Result(std::unexpected(failures_->last));
}

void Credentials::failed(const IngestError& error) {
  std::lock_guard l(failures_mutex_);
  Failures next = failures_.value_or(Failures{});
  next.last = error;
  next.in_a_row = std::min<std::uint32_t>(next.in_a_row + 1, 32);
  next.refused = refused_sign_in(error.kind);
  // 30 s, 60 s, 120 s, … up to the longest pause.
  auto pause = chrono::duration_cast<chrono::milliseconds>(kRetryPause);
  const auto longest = chrono::duration_cast<chrono::milliseconds>(kLongestRetryPause);
  for (std::uint32_t i = 1; i < next.in_a_row && pause < longest; ++i) pause *= 2;
  next.pause_until_ms = client.now_ms() + std::min(pause, longest).count();
  failures_ = std::move(next);
}

void Credentials::succeeded() {
  std::lock_guard l(failures_mutex_);
  failures_.reset();
}

// The failure's message with every secret of the source and of these
// credentials hidden, in each form the run's redactor finds: a provider may
// echo a token back in its refusal, and log lines are never redacted later.
std::string Credentials::logged(const IngestError& error, const Tokens& basis) const {
  std::vector<std::string> secrets = source_secrets;
  for (auto& v : secret_values()) secrets.push_back(std::move(v));
  secrets.push_back(basis.refresh_token);
  std::visit(
      [&](const auto& k) {
        if constexpr (requires { k.client_secret; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(k.client_secret)>, std::string>) {
            secrets.push_back(k.client_secret);
          } else {
            secrets.push_back(k.client_secret.value_or(std::string()));
          }
        }
      },
      kind.value);
  return text::hide_secrets(error.message, secrets);
}

boost::asio::awaitable<Result> Credentials::fresh(std::optional<std::string> rejected) {
  const Held first = held();
  if (!rejected) {
    const auto left = until(first.tokens.expires_at, client.now());
    if (left > margin(first)) co_return Result{};
  }
  if (auto answer = held_back(first, rejected.has_value())) co_return std::move(*answer);
  if (!co_await take(refresh_)) co_return Result{};
  Holding renewal(refresh_);
  const Held second = held();
  if (rejected ? second.tokens.access_token != *rejected : second.tokens != first.tokens) co_return Result{};
  // A renewal that failed while this call waited answers for it too.
  if (auto answer = held_back(second, rejected.has_value())) co_return std::move(*answer);

  std::optional<Holding> source_renewal;
  Tokens basis = second.tokens;
  const auto& store = kind.store();
  std::expected<Tokens, IngestError> outcome = std::unexpected(IngestError{});
  bool renewed_here = true;
  // The stored set this renewal began from, when one was stored.
  std::optional<Tokens> read_before;
  if (source_) {
    if (co_await take(source_->lock)) source_renewal.emplace(source_->lock);
  }
  if (store) {
    auto read = [store] { return store->load(); };
    auto stored = co_await off_worker(client, std::move(read));
    if (stored && *stored) read_before = **stored;
    if (!stored) {
      outcome = std::unexpected(std::move(stored.error()));
      renewed_here = false;
    } else if (*stored && **stored != second.tokens) {
      // Another job renewed (or the source was connected again) meanwhile.
      Held theirs{**stored, std::nullopt};
      {
        std::lock_guard l(source_->mutex);
        if (source_->last == theirs.tokens) theirs.lifetime = source_->lifetime;
      }
      const auto left = until(theirs.tokens.expires_at, client.now());
      bool usable = rejected ? theirs.tokens.access_token != *rejected : left > margin(theirs);
      if (usable) {
        install(std::move(theirs));
        succeeded();
        co_return Result{};
      }
      if (!theirs.tokens.refresh_token.empty()) basis.refresh_token = theirs.tokens.refresh_token;
    }
  }
  // Other credentials of the record, set up alike, renewed with the very
  // refresh token this renewal would send, into a store object of their own
  // that this one does not read (a pending sign-in's sets are held in
  // memory, one per request): their set is taken, or renewed from, rather
  // than the spent token sent again. Credentials set up otherwise (a check
  // of new settings) renew by their own.
  if (renewed_here && source_) {
    std::optional<Held> theirs;
    {
      std::lock_guard l(source_->mutex);
      if (source_->last && source_->spent == basis.refresh_token && *source_->last != second.tokens &&
          source_->renewer == renewer_of(service, kind)) {
        theirs = Held{*source_->last, source_->lifetime};
      }
    }
    if (theirs) {
      const auto left = until(theirs->tokens.expires_at, client.now());
      if (rejected ? theirs->tokens.access_token != *rejected : left > margin(*theirs)) {
        install(std::move(*theirs));
        succeeded();
        co_return Result{};
      }
      if (!theirs->tokens.refresh_token.empty()) basis.refresh_token = theirs->tokens.refresh_token;
    }
  }
  if (renewed_here) outcome = co_await renew(basis, rejected);
  // The provider has answered: a rotated refresh token is spent on its side
  // the moment it answered, so the new set is saved and installed even when
  // the caller is aborted meanwhile (it stops at its own next wait instead).
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr thrown;
  Result settled;
  try {
    settled = co_await settle(std::move(outcome), basis, second.tokens, read_before, rejected.has_value());
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  if (thrown) std::rethrow_exception(thrown);
  co_return settled;
}

boost::asio::awaitable<Result> Credentials::settle(std::expected<Tokens, IngestError> outcome, const Tokens& basis,
                                                   const Tokens& second, const std::optional<Tokens>& read_before,
                                                   bool rejected) {
  const auto& store = kind.store();
  const bool keeps_refresh = std::holds_alternative<CredentialKind::Oauth2>(kind.value) ||
                             std::holds_alternative<CredentialKind::RefreshToken>(kind.value);
  if (outcome && keeps_refresh && outcome->refresh_token.empty()) {
    // A stored refresh token is never replaced by an empty one.
    outcome->refresh_token = basis.refresh_token;
  }
  if (outcome && store) {
    bool save = std::holds_alternative<CredentialKind::Oauth2>(kind.value) ||
                std::holds_alternative<CredentialKind::RefreshToken>(kind.value) ||
                (std::holds_alternative<CredentialKind::OidcSignin>(kind.value) && !outcome->refresh_token.empty());
    // A set stored while the renewal ran (the source signed in again) is the
    // newer sign-in: it stays, and this renewal's set serves this run alone.
    bool replaced = false;
    if (save) {
      auto read = [store] { return store->load(); };
      auto now_stored = co_await off_worker(client, std::move(read));
      replaced = now_stored && *now_stored && (!read_before || **now_stored != *read_before);
    }
    if (save && !replaced) {
      Tokens to_save = *outcome;
      auto write = [store, to_save] { return store->save(to_save); };
      auto saved = co_await off_worker(client, std::move(write));
      if (!saved) outcome = std::unexpected(std::move(saved.error()));
    }
  }
  const Instant now = client.now();
  if (outcome) {
    Held fresh_set{std::move(*outcome), std::nullopt};
    auto lifetime = until(fresh_set.tokens.expires_at, now);
    fresh_set.lifetime = lifetime > chrono::nanoseconds::zero() ? lifetime : chrono::nanoseconds::zero();
    if (source_) {
      std::lock_guard l(source_->mutex);
      source_->last = fresh_set.tokens;
      source_->lifetime = fresh_set.lifetime;
      source_->spent = basis.refresh_token;
      source_->renewer = renewer_of(service, kind);
    }
    slog::info(kTarget, "renewed an access token", {slog::disp("service", service)});
    install(std::move(fresh_set));
    succeeded();
    co_return Result{};
  }
  IngestError& e = outcome.error();
  if (basis.refresh_token != second.refresh_token) {
    // The refresh token this renewal went with is one another job stored:
    // the run hides the held one and the source's own, not this one, should
    // the provider quote it in its refusal.
    const std::string sent[] = {basis.refresh_token};
    const text::SecretHider hider(sent);
    e.message = hider.hide(e.message);
    if (e.body) e.body = hider.hide(*e.body);
    if (e.detail) e.detail = hider.hide(*e.detail);
  }
  failed(e);
  if (refused_sign_in(e.kind) || rejected || second.expires_at <= now) co_return std::unexpected(std::move(e));
  slog::warn(kTarget, "token refresh failed; the current token is still valid",
             {slog::disp("service", service), slog::disp("error", logged(e, basis))});
  co_return Result{};
}

}  // namespace tarvo_ingest::oauth
