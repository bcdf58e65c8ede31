// engine/api/attribution_routes.hpp: session settings, the attribution page,
// saved models and the default model, the workspace attribution settings,
// model comparison, customer journeys, suggested exclusions and the
// attribution inputs of stored SQL models.
//
// Each handler reads its body first, then runs one operation of
// engine/attribution on the blocking pool. A refusal of the operation (a
// stale version, a bad definition, bad dates) answers 400 with its sentence
// and causes; a fault of the control database or the warehouse is the
// engine's and answers as internal (500, or 503 when memory ran out), on
// reads and writes alike. An unknown model answers 404.
#pragma once
#include <vector>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"

namespace tarvo_engine::api::attribution_routes {

std::vector<Binding> bindings();

}  // namespace tarvo_engine::api::attribution_routes
