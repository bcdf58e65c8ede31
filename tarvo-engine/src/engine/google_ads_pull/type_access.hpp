// engine/google_ads_pull/type_access.hpp: the one way to the Google Ads
// resource type list of the current API version: the stored list when there
// is a current one, else a list built from Google's discovery document and
// stored.
//
//   auto version = google_ads_pull::api_version();   // the built-in connector's vars.api_version
//   auto list = google_ads_pull::load_types(state);   // on the blocking pool: SQLite and HTTP
//   if (!list) answer(502, list.error().message());
//
// A stored list is never refreshed for its age; only one written without a
// format is read again, and kept when Google cannot be reached. Failures are
// plain sentences whose outermost message is the one to show.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/google_ads_types/type_list.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::google_ads_pull {

// Google's public Google Ads API address.
inline constexpr std::string_view default_google_ads_base = "https://googleads.googleapis.com";

// "Google Ads connector unavailable" or "Google Ads API version unavailable"
// when the built-in connector does not say.
std::expected<std::string, errs::Error> api_version();

// The discovery document's address for `version` under `base` (its trailing
// slashes dropped).
std::string discovery_url(std::string_view base, std::string_view version);

// Reads the discovery document and builds the list (blocking).
std::expected<google_ads_types::TypeList, errs::Error> read_discovery(api::EngineState& state,
                                                                      std::string_view version);

// The list of the current API version (blocking).
std::expected<google_ads_types::TypeList, errs::Error> load_types(api::EngineState& state);

}  // namespace tarvo_engine::google_ads_pull
