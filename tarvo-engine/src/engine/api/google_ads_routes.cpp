#include "engine/api/google_ads_routes.hpp"

#include <nlohmann/json.hpp>

#include "engine/api/mirror_snapshot.hpp"
#include "engine/api/requests.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_pull/type_access.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::api::google_ads_routes {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kAdsManagerOff = "Ads Manager is off. Turn it on in Settings ▸ Experimental.";

bool ads_manager_on(EngineState& state) { return state.ads_manager_switch().read(state.control()); }

// The source's own `currency_code` when it is text, else what the last pull recorded.
Json currency(const control::sources::Source& source, const std::optional<control::google_ads::PullRecord>& pull) {
  auto config = Json::parse(source.config, nullptr, /*allow_exceptions=*/false);
  if (config.is_object()) {
    auto it = config.find("currency_code");
    if (it != config.end() && it->is_string()) return *it;
  }
  if (pull && pull->currency) return *pull->currency;
  return nullptr;
}

}  // namespace

std::expected<control::sources::Source, ApiError> open_source(EngineState& state, std::string_view id) {
  if (!ads_manager_on(state)) return std::unexpected(ApiError(403, kAdsManagerOff));
  auto source = control::sources::source(state.control(), id);
  if (!source) return std::unexpected(ApiError::internal(source.error()));
  if (!*source || (*source)->connector != "google_ads")
    return std::unexpected(ApiError(404, "Choose a connected Google Ads source."));
  return std::move(**source);
}

std::expected<google_ads_types::TypeList, ApiError> current_types(EngineState& state) {
  if (!ads_manager_on(state)) return std::unexpected(ApiError(403, kAdsManagerOff));
  auto list = google_ads_pull::load_types(state);
  if (!list) return std::unexpected(ApiError(502, list.error().message()));
  return std::move(*list);
}

void resource_type(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto list = current_types(*c.state);
    if (!list) return std::unexpected(std::move(list.error()));
    auto it = list->resources.find(c.param("resource"));
    if (it == list->resources.end()) return std::unexpected(ApiError(404, "Google Ads has no such type."));
    return json_answer(200, google_ads_types::to_json(it->second));
  });
}

void objects_summary(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto pull = [&] {
      control::ControlDb::Hold hold(c.state->control());
      return control::google_ads::pull_record(hold.connection(), source->id);
    }();
    if (!pull) return std::unexpected(ApiError::internal(pull.error()));
    Json names = Json::object();
    if (*pull)
      for (const auto& [key, name] : (*pull)->place_names) names[key] = name;
    return json_value(200, Json{{"currency", currency(*source, *pull)}, {"placeNames", std::move(names)}});
  });
}

void objects(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto read = [&] {
      control::ControlDb::Hold hold(c.state->control());
      return control::google_ads::objects(hold.connection(), source->id, c.param("resource"));
    }();
    if (!read) return std::unexpected(ApiError::internal(read.error()));
    Json out = Json::array();
    for (const auto& o : *read) out.push_back(control::google_ads::to_json(o));
    return json_value(200, out);
  });
}

void fetch(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto snapshot = read_mirror_snapshot(c.state->control(), source->id);
    if (!snapshot) return std::unexpected(ApiError::internal(snapshot.error()));
    if (!*snapshot) return json_value(200, Json(nullptr));
    const auto& fetch = (*snapshot)->fetch;
    return json_value(200, Json{{"customerId", fetch.customer_id},
                                {"apiVersion", fetch.api_version},
                                {"fetchedAt", fetch.fetched_at},
                                {"summary", google_ads_edits::to_json((*snapshot)->summary)}});
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/ads/google-types/{resource}", resource_type},
      {"GET", "/v1/ads/google/{id}/objects", objects_summary},
      {"GET", "/v1/ads/google/{id}/objects/{resource}", objects},
      {"GET", "/v1/ads/google/{id}/fetch", fetch},
  };
}

}  // namespace tarvo_engine::api::google_ads_routes
