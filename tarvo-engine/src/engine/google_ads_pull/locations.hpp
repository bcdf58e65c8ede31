// engine/google_ads_pull/locations.hpp: readable names of the places that
// location criteria target, and the places Google suggests for a typed
// name. A place is "{canonical name} ({target type})".
//
//   auto ids = location_ids(objects);                  // "1023191", ... sorted as text, once each
//   auto names = place_names(post, "v23", "1234567890", ids);   // "geoTargetConstants/1023191" -> "Berlin, Germany
//   (City)" auto query = place_query("  Berlin ");             // "Berlin", or none: "Enter a place to find in Google
//   Ads." auto found = suggestions(answer_body);             // [{"key": "1023191~0", "name": ...,
//   "criterionResourceName": null}]
//
// Pure except for the reads through the given Post.
#pragma once
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/google_ads.hpp"
#include "engine/google_ads_pull/reads.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::google_ads_pull {

inline constexpr std::string_view kEnterPlace = "Enter a place to find in Google Ads.";
inline constexpr std::string_view kPlacesFailed = "Could not look up places in Google Ads. Try again.";

// The ids of every well-formed `location.geo_target_constant`.
std::set<std::string> location_ids(std::span<const control::google_ads::MirroredObject> objects);

// The names of the ids, asked 500 at a time; a row that is malformed, not
// asked for or repeated fails the whole lookup.
std::expected<control::google_ads::PlaceNames, errs::Error> place_names(const Post& post, std::string_view api_version,
                                                                        std::string_view customer_id,
                                                                        const std::set<std::string>& ids);

// The typed place trimmed; none when empty, over 256 characters or holding
// a control character.
std::optional<std::string> place_query(std::string_view query);

// The suggestion request's body.
std::string suggest_body(std::string_view query);

// The enabled, well-formed suggestions, the first of each place; none when
// the answer does not read.
std::optional<nlohmann::ordered_json> suggestions(std::string_view body);

}  // namespace tarvo_engine::google_ads_pull
