#include "engine/google_ads_pull/type_access.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "slog/slog.hpp"
#include "text/percent.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

constexpr std::string_view kTarget = "tarvo_engine::google_ads_types";
constexpr auto discovery_timeout = std::chrono::seconds(60);

std::expected<std::optional<google_ads_types::TypeList>, errs::Error> stored(api::EngineState& state,
                                                                             std::string_view version) {
  control::ControlDb::Hold hold(state.control());
  return control::google_ads::load_types(hold.connection(), version);
}

std::expected<void, errs::Error> store(api::EngineState& state, const google_ads_types::TypeList& list) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto at = tarvo_contracts::timestamp::format_whole_seconds(now, tarvo_contracts::timestamp::Suffix::Z);
  control::ControlDb::Hold hold(state.control());
  return control::google_ads::save_types(hold.connection(), list, at);
}

}  // namespace

std::expected<std::string, errs::Error> api_version() {
  auto connector = tarvo_ingest::catalog::find("google_ads");
  if (!connector) return std::unexpected(errs::Error("Google Ads connector unavailable"));
  for (const auto& [name, value] : connector->manifest.vars)
    if (name == "api_version") return value;
  return std::unexpected(errs::Error("Google Ads API version unavailable"));
}

std::string discovery_url(std::string_view base, std::string_view version) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/$discovery/rest?version=" + text::percent_encode(version, {}, true);
}

std::expected<google_ads_types::TypeList, errs::Error> read_discovery(api::EngineState& state,
                                                                      std::string_view version) {
  const auto& base = state.overrides().google_ads_base;
  http_client::Request request{.method = "GET",
                               .url = discovery_url(base ? *base : default_google_ads_base, version),
                               .timeout = std::chrono::milliseconds(discovery_timeout)};
  auto answer = state.client()->send(request);
  if (!answer)
    return std::unexpected(std::move(answer.error()).context("Could not reach Google to read the Google Ads types."));
  if (answer->status >= 400) {
    return std::unexpected(errs::Error(fmt::format("HTTP status {}", answer->status))
                               .context("Google did not return the Google Ads types."));
  }
  auto doc = nlohmann::ordered_json::parse(answer->body, nullptr, false);
  if (doc.is_discarded()) {
    return std::unexpected(
        errs::Error("the body is not JSON").context("Google returned an unreadable Google Ads type list."));
  }
  return google_ads_types::parse(doc, version);
}

std::expected<google_ads_types::TypeList, errs::Error> load_types(api::EngineState& state) {
  auto version = api_version();
  if (!version) return std::unexpected(std::move(version.error()));
  auto kept = stored(state, *version);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept && (*kept)->format != 0) return std::move(**kept);
  auto fresh = read_discovery(state, *version);
  if (!fresh) {
    if (!*kept) return std::unexpected(std::move(fresh.error()));
    slog::warn(kTarget, "kept the stored Google Ads type list; reading it again failed: " + fresh.error().chain(),
               {slog::num("format", static_cast<std::uint64_t>((*kept)->format))});
    return std::move(**kept);
  }
  // Names the pull learnt earlier survive the new list.
  if (*kept) fresh->selectable = std::move((*kept)->selectable);
  if (auto saved = store(state, *fresh); !saved) return std::unexpected(std::move(saved.error()));
  return fresh;
}

}  // namespace tarvo_engine::google_ads_pull
