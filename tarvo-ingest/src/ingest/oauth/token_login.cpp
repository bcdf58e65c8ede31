#include "ingest/oauth/token_login.hpp"

#include <charconv>
#include <exception>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/oauth/grants.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::oauth {

using error::ErrorKind;
using error::IngestError;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kPlaceholder = "{{ refresh_token }}";

const Json* at_dotted(const Json& answer, std::string_view path) {
  const Json* current = &answer;
  while (!path.empty()) {
    auto dot = path.find('.');
    std::string_view piece = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (piece.empty()) continue;
    // A piece never indexes an array, also when it is a number.
    if (!current->is_object()) return nullptr;
    auto it = current->find(std::string(piece));
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

bool refused_sign_in(ErrorKind kind) {
  return kind == ErrorKind::Auth || kind == ErrorKind::Credential || kind == ErrorKind::Permission;
}

std::string replaced(std::string_view value, std::string_view refresh_token) {
  std::string out;
  for (;;) {
    auto at = value.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    out += value.substr(0, at);
    out += refresh_token;
    value.remove_prefix(at + kPlaceholder.size());
  }
  out += value;
  return out;
}

// The refusal's own words: error_description, error or message, unchanged,
// else the status line.
std::string refusal_detail(const Json& answer, std::uint16_t status) {
  if (answer.is_object()) {
    for (const char* key : {"error_description", "error", "message"}) {
      auto it = answer.find(key);
      if (it != answer.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return status_line(status);
}

}  // namespace

std::optional<std::string> json_path_str(const Json& answer, std::string_view path) {
  const Json* v = at_dotted(answer, path);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim_unicode(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::int64_t> json_path_i64(const Json& answer, std::string_view path) {
  const Json* v = at_dotted(answer, path);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (!v->is_string()) return std::nullopt;
  std::string_view t = text::trim_unicode(v->get_ref<const std::string&>());
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Read as the negative value, whose range is one larger, and turn it.
  std::int64_t magnitude = 0;
  for (char c : t) {
    int d = c - '0';
    if (magnitude < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    magnitude = magnitude * 10 - d;
  }
  if (negative) return magnitude;
  if (magnitude == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -magnitude;
}

boost::asio::awaitable<std::expected<Tokens, IngestError>> post_login(
    const ExchangeClient& client, const http::Url& url, LoginBodyFormat body_format, const Pairs& pairs,
    std::string_view token_path, const std::optional<std::string>& refresh_token_path,
    const std::optional<std::string>& expires_in_path, std::string_view fallback_refresh_token,
    std::string_view provider) {
  using Out = std::expected<Tokens, IngestError>;
  if (auto ok = exchange_address_ok(client, url); !ok) co_return Out(std::unexpected(std::move(ok.error())));
  http::Request request;
  request.method = "POST";
  request.url = url.text();
  request.headers = {{"Accept", "application/json"}};
  if (body_format == LoginBodyFormat::Json) {
    // A repeated name stands once, where it first came, with its last value.
    Json body = Json::object();
    for (const auto& [name, value] : pairs) body[name] = value;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
  } else {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = http::form_text(pairs);
  }
  request.timeout = client.exchange_bound;
  auto answer = co_await client.transport->perform(std::move(request));
  // An answer whose body then failed (cut, or the time-out while it was
  // read) did arrive: it is judged by its status, its body read as null.
  if (!answer && !answer.error().head) {
    co_return Out(
        std::unexpected(http::transport(fmt::format("Could not reach {} to sign in", provider), answer.error())));
  }
  std::uint16_t status = answer ? answer->status : answer.error().head->status;
  std::string text = answer ? answer->body.text() : std::string();
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) doc = nullptr;
  if (status >= 200 && status <= 299) {
    auto access = json_path_str(doc, token_path);
    if (!access) {
      co_return Out(std::unexpected(IngestError{
          ErrorKind::Transient, fmt::format("{} login response did not include `{}`.", provider, token_path)}));
    }
    std::optional<std::string> refresh;
    if (refresh_token_path) refresh = json_path_str(doc, *refresh_token_path);
    std::optional<std::int64_t> lifetime;
    if (expires_in_path) lifetime = json_path_i64(doc, *expires_in_path);
    Instant now = client.now();
    Tokens tokens;
    tokens.access_token = std::move(*access);
    tokens.refresh_token = refresh ? std::move(*refresh) : std::string(fallback_refresh_token);
    tokens.expires_at = after(now, lifetime && *lifetime > 0 ? *lifetime : 60);
    co_return Out(std::move(tokens));
  }
  IngestError e{status == 429                                       ? ErrorKind::RateLimit
                : (status == 400 || status == 401 || status == 403) ? ErrorKind::Auth
                                                                    : ErrorKind::Transient,
                fmt::format("{} refused these login credentials ({}). Check your login details in Settings.", provider,
                            refusal_detail(doc, status))};
  e.status = status;
  co_return Out(std::unexpected(std::move(e)));
}

boost::asio::awaitable<std::expected<Tokens, IngestError>> token_login_renew(const CredentialKind::TokenLogin& settings,
                                                                             const ExchangeClient& client,
                                                                             std::string_view refresh_token,
                                                                             std::string_view provider) {
  using Out = std::expected<Tokens, IngestError>;
  std::optional<Out> got;
  if (settings.refresh_url && !refresh_token.empty()) {
    Pairs pairs;
    pairs.reserve(settings.refresh_body.size());
    for (const auto& [name, value] : settings.refresh_body) pairs.emplace_back(name, replaced(value, refresh_token));
    auto refreshed =
        co_await post_login(client, *settings.refresh_url, settings.body_format, pairs, settings.token_path,
                            settings.refresh_token_path, settings.expires_in_path, refresh_token, provider);
    if (refreshed || !refused_sign_in(refreshed.error().kind)) {
      got = std::move(refreshed);
    } else {
      slog::info("tarvo_ingest::oauth", "refresh token rejected; falling back to credential login",
                 {slog::disp("provider", provider)});
    }
  }
  if (!got) {
    got = co_await post_login(client, settings.login_url, settings.body_format, settings.body, settings.token_path,
                              settings.refresh_token_path, settings.expires_in_path, refresh_token, provider);
  }
  if (!*got) co_return std::move(*got);
  if (settings.store && !(*got)->refresh_token.empty()) {
    auto write = [store = settings.store, tokens = **got] { return store->save(tokens); };
    // The store may block (the Keychain): it runs on the blocking pool. A
    // refresh token the provider just rotated is saved even when the caller
    // is aborted meanwhile: the one it replaced is spent.
    std::expected<void, IngestError> saved;
    if (client.runtime) {
      const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      std::exception_ptr thrown;
      try {
        saved = co_await rt::blocking(*client.runtime, std::move(write));
      } catch (...) {
        thrown = std::current_exception();
      }
      co_await boost::asio::this_coro::throw_if_cancelled(throws);
      if (thrown) std::rethrow_exception(thrown);
    } else {
      saved = write();
    }
    if (!saved) co_return Out(std::unexpected(std::move(saved.error())));
  }
  co_return std::move(*got);
}

}  // namespace tarvo_ingest::oauth
