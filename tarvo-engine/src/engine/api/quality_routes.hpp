// engine/api/quality_routes.hpp: the data-quality routes: creating, changing,
// deleting and running checks, and a model's checks with their newest
// results.
//
// Every handler does its control-database and warehouse work in one body on
// the blocking pool, in the order the routes document: the kind, the name,
// the settings (validated, then fitted to the warehouse), the target, the
// name's uniqueness, then the store and a first run. A check that blocks
// data cannot be made or set by an AI tool (actor header "agent:..."), since
// it stops models, pushes and reads until it passes.
#pragma once
#include <vector>

#include "engine/api/router.hpp"

namespace tarvo_engine::api::quality_routes {

std::vector<Binding> bindings();

}  // namespace tarvo_engine::api::quality_routes
