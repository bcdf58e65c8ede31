// engine/api/studio_routes.hpp: the data catalog routes of Studio: the events
// each source delivered and the properties they carry.
//
//   GET /v1/catalog/events                      -> {"data": [CatalogEvent…]}
//   GET /v1/catalog/event-properties?event=…   -> {"data": [CatalogProperty…]}
//
// Both read through the engine's catalog cache with a warehouse reader of
// their own, add source names and the user's definitions, and answer 500
// with the error's text when a read fails. The other Studio routes are not
// in this engine yet.
//
// Threads: the handlers run their reads on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "engine/catalog/catalog.hpp"

namespace tarvo_engine::api::studio_routes {

std::vector<Binding> bindings();

// Blocking: the lists the routes answer.
std::expected<std::vector<catalog::CatalogEvent>, errs::Error> listed_events(EngineState& state);
std::expected<std::vector<catalog::CatalogProperty>, errs::Error> listed_properties(
    EngineState& state, std::optional<std::string_view> event);

}  // namespace tarvo_engine::api::studio_routes
