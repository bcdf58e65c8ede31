// engine/api/google_ads_routes.hpp: the Ads Manager's routes under
// /v1/ads/google-types and /v1/ads/google/{id}/: the resource type list, the
// mirrored objects of a Google Ads source and a fetch waiting beside them.
//
// Every per-source route first passes `open_source` (403 while Ads Manager is
// off, 404 for anything but a Google Ads source); the type routes pass
// `current_types`, which may read Google's discovery document, so it runs on
// the blocking pool like the control-database work.
#pragma once
#include <expected>
#include <string_view>
#include <vector>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "engine/control/sources.hpp"
#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::api::google_ads_routes {

std::vector<Binding> bindings();

// The Google Ads source `id`, or the refusal to answer with (blocking).
std::expected<control::sources::Source, ApiError> open_source(EngineState& state, std::string_view id);
// The type list of the current API version, or 403 / 502 (blocking).
std::expected<google_ads_types::TypeList, ApiError> current_types(EngineState& state);

void resource_type(Call call);
void objects_summary(Call call);
void objects(Call call);
void fetch(Call call);
void drafts(Call call);
void edit_drafts(Call call);
void undo(Call call);
void redo(Call call);
void revert(Call call);
void pull_state(Call call);
void start_pull(Call call);
void suggest_locations(Call call);
void stats(Call call);
void merge(Call call);
void discard(Call call);

}  // namespace tarvo_engine::api::google_ads_routes
