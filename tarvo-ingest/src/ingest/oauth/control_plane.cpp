#include "ingest/oauth/control_plane.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/oauth/answers.hpp"
#include "ingest/oauth/grants.hpp"

namespace tarvo_ingest::oauth {

using error::ErrorKind;
using error::IngestError;

namespace {

// A header value may not hold a line break or another control character
// (HTTP, RFC 9110 section 5.5); the key is never sent at all then.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

IngestError with_status(ErrorKind kind, std::string message, std::uint16_t status) {
  IngestError e{kind, std::move(message)};
  e.status = status;
  return e;
}

// What a refusal says: detail.message, else detail, else the status line.
std::string refusal_detail(std::string_view body, std::uint16_t status) {
  auto doc = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto detail = doc.find("detail");
    if (detail != doc.end()) {
      if (detail->is_object()) {
        auto message = detail->find("message");
        if (message != detail->end() && message->is_string()) return message->get<std::string>();
      }
      if (detail->is_string()) return detail->get<std::string>();
    }
  }
  return status_line(status);
}

}  // namespace

boost::asio::awaitable<std::expected<Tokens, IngestError>> ControlPlaneToken::access_token(
    const ExchangeClient& client, std::string_view provider, std::optional<std::string> rejected) const {
  using Out = std::expected<Tokens, IngestError>;
  if (auto ok = exchange_address_ok(client, url); !ok) co_return Out(std::unexpected(std::move(ok.error())));
  std::string unreachable = fmt::format("Could not reach Tarvo for {}'s token", provider);
  if (!header_value_ok(api_secret)) {
    http::TransportFailure bad{http::TransportFailure::Kind::Other, "the data plane's key is not a header value", {}};
    co_return Out(std::unexpected(http::transport(unreachable, bad)));
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (rejected) body["refused_access_token"] = std::move(*rejected);
  http::Request request;
  request.method = "POST";
  request.url = url.text();
  request.headers = {
      {"X-API-Secret", api_secret}, {"X-Actor", "tarvo-dataplane"}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.timeout = client.exchange_bound;
  auto answer = co_await client.transport->perform(std::move(request));
  // An answer whose body then failed (cut, or the time-out while it was
  // read) did arrive: it is judged by its status, its body unread.
  if (!answer && !answer.error().head) co_return Out(std::unexpected(http::transport(unreachable, answer.error())));
  std::uint16_t status = answer ? answer->status : answer.error().head->status;
  std::optional<std::string> body_text = answer ? std::optional(answer->body.text()) : std::nullopt;
  const std::string text = body_text.value_or(std::string());
  if (status >= 200 && status <= 299) {
    IngestError without{ErrorKind::Transient, fmt::format("Tarvo answered without {}'s token.", provider)};
    auto read = body_text ? read_answer<ControlPlaneAnswer>(text) : std::nullopt;
    if (!read) co_return Out(std::unexpected(std::move(without)));
    auto credentials = nlohmann::ordered_json::parse(read->credentials, nullptr, false);
    auto token = credentials.is_object() ? credentials.find("access_token") : credentials.end();
    if (!credentials.is_object() || token == credentials.end() || !token->is_string() ||
        token->get_ref<const std::string&>().empty()) {
      co_return Out(std::unexpected(std::move(without)));
    }
    Tokens tokens;
    tokens.access_token = token->get<std::string>();
    // A token handed without an expiry is asked for again within a minute.
    tokens.expires_at = read->expires_at ? *read->expires_at : after(client.now(), 60);
    co_return Out(std::move(tokens));
  }
  std::string detail = refusal_detail(text, status);
  switch (status) {
    case 400:
    case 404:
      co_return Out(std::unexpected(with_status(
          ErrorKind::Config, fmt::format("Tarvo has no {} token for this source ({}).", provider, detail), status)));
    case 401:
    case 403:
      co_return Out(std::unexpected(with_status(
          ErrorKind::Credential,
          fmt::format("Tarvo refused the data plane's key for {}'s token ({}).", provider, detail), status)));
    case 409:
      co_return Out(std::unexpected(with_status(
          ErrorKind::Auth, fmt::format("{0} no longer accepts this sign-in ({1}). Reconnect {0}.", provider, detail),
          status)));
    case 429: {
      IngestError busy{ErrorKind::RateLimit, "Tarvo is busy. The next sync tries again."};
      busy.status = status;
      co_return Out(std::unexpected(std::move(busy)));
    }
    default:
      co_return Out(std::unexpected(
          with_status(ErrorKind::Transient,
                      fmt::format("Tarvo failed to give {}'s token ({}): {}", provider, status, detail), status)));
  }
}

}  // namespace tarvo_ingest::oauth
