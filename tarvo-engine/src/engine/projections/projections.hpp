// engine/projections/projections.hpp: the engine's projections of mapped
// rows and Mixpanel exports into canonical events and customer records, as
// the event model asks for them (tarvo_canonical::Services).
//
//   projections::Projections services({{source_id, "woocommerce"}});   // owners' names
//   tarvo_model::events::keep(with_warehouse, sources, scope, services);
//   const auto& plain = projections::services();   // owners named "source"
//
// The canonical-events library's own implementation; this folder only holds
// the engine's shared instance. Safe from any thread.
#pragma once
#include "canonical/projections.hpp"

namespace tarvo_engine::projections {

using Projections = tarvo_canonical::Projections;

// One shared instance that knows no owners' names.
const Projections& services();

}  // namespace tarvo_engine::projections
