#include "ingest/http/sign.hpp"

#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/credentials.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/url.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::http {

using error::ErrorKind;
using error::IngestError;

namespace {

// The signature in the service's answer, read as every answer of the service
// is: the whole body one JSON object holding `authorization` once, as text
// (or the same as an array by position). A member named twice leaves no
// telling which is meant, so the answer holds none.
std::optional<std::string> signature_of(std::string_view body) {
  using Json = nlohmann::json;
  int named = 0;
  auto watch = [&named](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "authorization") ++named;
    return true;
  };
  const Json doc = Json::parse(body.begin(), body.end(), watch, false);
  if (doc.is_discarded() || named > 1) return std::nullopt;
  const Json* value = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("authorization"); it != doc.end()) value = &*it;
  } else if (doc.is_array() && doc.size() == 1) {
    value = &doc.front();
  }
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

bool service_name_ok(std::string_view service) {
  if (service.empty()) return false;
  for (char c : service) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

boost::asio::awaitable<std::expected<Request, IngestError>> sign(const TokenHolder* credentials,
                                                                 std::string_view display_name, Request request) {
  using Out = std::expected<Request, IngestError>;
  if (!credentials) {
    co_return Out(
        std::unexpected(IngestError{ErrorKind::Auth, fmt::format("Not signed in to {}. Reconnect it.", display_name)}));
  }
  auto url = parse_url(request.url);
  std::map<std::string, std::string> params;
  std::string bare = request.url.substr(0, request.url.find('?'));
  if (url) {
    for (auto& [k, v] : form_pairs(url->query)) params[k] = v;
    Url no_query = *url;
    no_query.query.clear();
    no_query.fragment.clear();
    bare = no_query.text();
  }
  const std::string* type = request.header("content-type");
  if (type && type->starts_with("application/x-www-form-urlencoded") && request.body) {
    for (auto& [k, v] : form_pairs(*request.body)) params[k] = v;
  }
  auto session = credentials->signing();
  if (!session || !session->token_secret) {
    co_return Out(std::unexpected(IngestError{
        ErrorKind::Auth, fmt::format("{} needs a new sign-in. Reconnect it.", credentials->provider_name())}));
  }
  const std::string& base = session->sign_in_base;
  // The service name goes into the path: only a plain name may.
  if (!service_name_ok(session->service)) {
    co_return Out(std::unexpected(
        IngestError{ErrorKind::Internal, fmt::format("{} is not a sign-in service name", session->service)}));
  }
  std::optional<Url> route;
  {
    if (auto b = parse_url(base)) {
      Url joined = *b;
      if (!joined.path.ends_with('/')) joined.path = joined.path.substr(0, joined.path.rfind('/') + 1);
      route = resolve_url(joined, fmt::format("api/local/{}/sign", session->service));
    }
  }
  if (!route)
    co_return Out(std::unexpected(IngestError{ErrorKind::Internal, fmt::format("{} is not a base URL", base)}));
  // The request carries the access token and the token secret.
  if (auto ok = credentialed_address_ok(*route, session->plain_http_origin); !ok) {
    co_return Out(std::unexpected(std::move(ok.error())));
  }
  // The service is asked in JSON, which holds text only: a parameter of
  // other bytes (a provider's link may carry any) can't be signed.
  bool text_only = text::valid_utf8(request.method) && text::valid_utf8(bare);
  for (const auto& [k, v] : params) text_only = text_only && text::valid_utf8(k) && text::valid_utf8(v);
  if (!text_only) {
    co_return Out(std::unexpected(IngestError{
        ErrorKind::Config,
        fmt::format("The sign-in service can't sign this request to {}: its address or form holds bytes that are "
                    "not UTF-8 text.",
                    credentials->provider_name())}));
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["method"] = request.method;
  body["url"] = bare;
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  for (auto& [k, v] : params) p[k] = v;
  body["params"] = std::move(p);
  body["access_token"] = session->access_token;
  body["token_secret"] = *session->token_secret;
  Request ask;
  ask.method = "POST";
  ask.url = route->text();
  ask.headers = {{"Content-Type", "application/json"}};
  ask.body = body.dump();
  ask.timeout = session->timeout;
  auto answer = co_await session->transport->perform(std::move(ask));
  // An answer whose body then failed (cut, or the time-out while it was
  // read) did arrive: its status is judged, and its body holds no signature.
  if (!answer && !answer.error().head) {
    co_return Out(std::unexpected(transport("Could not reach the sign-in service", answer.error())));
  }
  std::uint16_t status = answer ? answer->status : answer.error().head->status;
  if (status < 200 || status > 299) {
    IngestError e;
    if (status == 400) {
      e = {ErrorKind::Config,
           fmt::format("The sign-in service won't sign this request to {}.", credentials->provider_name())};
    } else if (status == 429) {
      e = {ErrorKind::RateLimit,
           fmt::format("The sign-in service is busy signing {}'s requests.", credentials->provider_name())};
    } else {
      e = {ErrorKind::Transient, fmt::format("The sign-in service couldn't sign a request to {} ({}).",
                                             credentials->provider_name(), status)};
    }
    e.status = status;
    co_return Out(std::unexpected(std::move(e)));
  }
  auto signature = answer ? signature_of(answer->body.text()) : std::nullopt;
  if (!signature) {
    co_return Out(
        std::unexpected(IngestError{ErrorKind::Transient, "The sign-in service answered without a signature."}));
  }
  std::string authorization = std::move(*signature);
  for (unsigned char c : authorization) {
    if ((c < 32 && c != '\t') || c == 127) {
      co_return Out(std::unexpected(IngestError{ErrorKind::Internal, "the sign-in service's header is not a header"}));
    }
  }
  request.set_header("Authorization", std::move(authorization));
  co_return Out(std::move(request));
}

}  // namespace tarvo_ingest::http
