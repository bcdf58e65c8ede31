#include "engine/google_ads_pull/access.hpp"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/google_ads_pull/pull.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/http/url.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/job.hpp"
#include "rt/asio.hpp"
#include "text/secrets.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kJobMemory = 64ull * 1024 * 1024;

// The connector's endpoint: its base address without the API version
// segment its template ends in, since every path here starts with it.
std::optional<std::string> proxy_base() {
  auto connector = tarvo_ingest::catalog::find("google_ads");
  if (!connector || !connector->manifest.http.base_url) return std::nullopt;
  std::string base = *connector->manifest.http.base_url;
  if (auto brace = base.find("{{"); brace != std::string::npos) base.erase(brace);
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return std::nullopt;
  return base;
}

// Runs the token check on the async workers and waits for it here; with
// `rejected`, the token Google refused, which is renewed unless a newer one
// is held already.
std::expected<std::string, errs::Error> fresh_token(api::EngineState& state,
                                                    const std::shared_ptr<tarvo_ingest::oauth::Credentials>& creds,
                                                    std::optional<std::string> rejected = std::nullopt) {
  auto done = std::make_shared<std::promise<std::expected<void, tarvo_ingest::error::IngestError>>>();
  auto answer = done->get_future();
  rt::co_spawn_detached(state.runtime(),
                        [](std::shared_ptr<tarvo_ingest::oauth::Credentials> c,
                           std::shared_ptr<std::promise<std::expected<void, tarvo_ingest::error::IngestError>>> out,
                           std::optional<std::string> refused) -> boost::asio::awaitable<void> {
                          auto ok = co_await c->fresh(std::move(refused));
                          out->set_value(std::move(ok));
                        }(creds, done, std::move(rejected)));
  auto ok = answer.get();
  // A refusal that quotes the refresh token it was sent shows it hidden, as
  // a sync's does: a failed renewal leaves the held tokens as they were.
  if (!ok) return std::unexpected(errs::Error(text::hide_secrets(ok.error().message, creds->secret_values())));
  return creds->access_token();
}

}  // namespace

std::expected<Access, errs::Error> open_client(api::EngineState& state, const control::sources::Source& source) {
  auto config = Json::parse(source.config, nullptr, /*allow_exceptions=*/false);
  if (!config.is_object()) config = Json::object();
  auto header = manager(config);
  if (!header) return std::unexpected(std::move(header.error()));

  auto stored = state.secrets()->load("source:" + source.id);
  if (!stored && !secrets::is_missing(stored.error()))
    return std::unexpected(std::move(stored.error())
                               .context("Could not open the Source\u2019s Google sign-in. Reconnect the Source and "
                                        "try again."));
  Json secret_values = stored && stored->is_object() ? std::move(*stored) : Json::object();

  auto connector = connectors::Connector::from_id("google_ads");
  if (!connector) return std::unexpected(errs::Error("Google Ads connector unavailable"));
  connectors::Access access{.source_id = source.id,
                            .config = &config,
                            .secrets = &secret_values,
                            .runtime = &state.runtime(),
                            .overrides = &state.overrides(),
                            .limiter = state.limiter()};
  auto route = sign_in::for_source(state.overrides(), state.secrets(), source);
  if (!route) return std::unexpected(errs::Error(route.error().display()));
  access.sign_in = std::move(*route);
  auto memory = tarvo_ingest::memory::JobMemory::create(rt::executor(state.runtime()), kJobMemory);
  auto job = access.job_of(*connector, tarvo_contracts::ids::new_uuid(), std::move(memory));
  if (!job) return std::unexpected(errs::Error(job.error().display()));

  Access out{
      .job = std::move(*job), .proxy_base = proxy_base(), .endpoint = std::nullopt, .manager = std::move(*header)};
  if (auto it = state.overrides().connector_bases.find("google_ads"); it != state.overrides().connector_bases.end())
    out.endpoint = it->second;
  return out;
}

std::expected<std::string, errs::Error> request_url(const Access& access, std::string_view path) {
  if (!access.proxy_base) return std::unexpected(errs::Error("Missing Google Ads proxy"));
  auto url = tarvo_ingest::http::parse_url(*access.proxy_base + "/" + std::string(path));
  if (!url) return std::unexpected(errs::Error(*access.proxy_base + "/" + std::string(path) + " is not a URL"));
  if (access.endpoint) {
    auto to = tarvo_ingest::http::parse_url(*access.endpoint);
    if (!to || to->scheme.empty() || to->host.empty())
      return std::unexpected(errs::Error("Invalid Google Ads endpoint"));
    url->scheme = to->scheme;
    url->host = to->host;
    url->port = to->port;
  }
  return url->text();
}

Post poster(api::EngineState& state, const Access& access, std::chrono::steady_clock::time_point deadline, bool once) {
  return [&state, access, deadline, once](std::string_view path, std::string_view body,
                                          std::chrono::seconds limit) -> std::expected<PostAnswer, errs::Error> {
    // What stops a request here says why in its own words.
    auto stopped = [](const std::string& sentence) {
      return std::unexpected(errs::Error::with(StoppedShort{}, sentence));
    };
    auto late = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
    if (late()) return stopped("Google took too long to respond.");
    auto creds = tarvo_ingest::run::credentials(*access.job);
    if (!creds) return stopped(creds.error().message);
    if (!*creds) return stopped("Missing Google Ads sign-in");
    auto token = fresh_token(state, *creds);
    if (!token) return stopped(token.error().message());
    auto url = request_url(access, path);
    if (!url) return stopped(url.error().message());
    auto send = [&](const std::string& bearer) {
      http_client::Request request{
          .method = "POST",
          .url = *url,
          .headers = {{"Authorization", "Bearer " + bearer, true}, {"Content-Type", "application/json"}},
          .body = std::string(body),
          .timeout = std::chrono::milliseconds(limit),
          .abort = late,
          .once = once};
      if (access.manager) request.headers.push_back({"login-customer-id", *access.manager});
      return state.client()->send(request);
    };
    std::vector<std::string> sent{*token};
    auto answer = send(*token);
    // Google refused the token before its expiry (revoked and granted again,
    // or renewed elsewhere): renewed once and the request sent again, as the
    // syncs do; a refused request was not carried out, so this holds for a
    // request sent once too.
    if (answer && answer->status == 401 && !late()) {
      auto renewed = fresh_token(state, *creds, *token);
      if (renewed && *renewed != *token) {
        sent.push_back(*renewed);
        answer = send(*renewed);
      }
    }
    if (!answer) {
      if (late()) return stopped("Google took too long to respond.");
      return std::unexpected(std::move(answer.error()));
    }
    // A refusal that quotes the request back (a proxy's page, a gateway's
    // echo) holds the token it was sent: its readers quote the refusal.
    if (answer->status < 200 || answer->status > 299) answer->body = text::hide_secrets(answer->body, sent);
    return PostAnswer{answer->status, std::move(answer->body)};
  };
}

}  // namespace tarvo_engine::google_ads_pull
