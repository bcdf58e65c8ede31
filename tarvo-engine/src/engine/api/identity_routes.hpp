// engine/api/identity_routes.hpp: customer identity on the engine API: the
// switch and the status, a fresh full run, the identity settings page, a
// source table's columns, the identity column mappings, the trust order, the
// per-value record cap, new ID systems and the User mapping of a model.
//
// Each handler reads its path, query or body first, then runs its operation
// on the blocking pool. An operation's refusal answers 400 with its sentence
// and causes; a fault of the control database or the warehouse is the
// engine's and answers as internal (500, or 503 when memory ran out). After
// a change of the column mappings or of a User mapping, a new identity run
// is asked for when identity is on, on the same blocking task; that request
// never changes the answer.
#pragma once
#include <vector>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::api::identity_routes {

std::vector<Binding> bindings();

// Asks for an identity run unless `identity_enabled` is exactly "false"; a
// setting that cannot be read asks for nothing. Never fails.
void rerun(EngineState& state);

}  // namespace tarvo_engine::api::identity_routes
