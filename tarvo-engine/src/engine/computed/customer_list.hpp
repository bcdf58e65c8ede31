// engine/computed/customer_list.hpp: the built-in Customers model
// (`models.customers`), kept in step with identity's output.
//
//   keep_customer_list(state, /*present=*/true);    // after identity published
//   keep_customer_list(state, /*present=*/false);   // identity has nothing to resolve
//
// It lives here because the Customers view carries the event aggregates'
// columns, which are the computed properties'. Runs under the engine's
// kept-models lock and takes the warehouse writer's lock inside it.
// Blocking: run on the blocking pool.
#pragma once
#include <expected>

#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::computed {

inline constexpr const char* kCustomersKey = "customers";

// With `present` the model "Customers" is added, or its SQL and inputs
// replaced when they changed: the Customers view with its drift recorded,
// reading models.customer_source_records and the User Features' relations.
// Without, an existing model is removed.
std::expected<void, errs::Error> keep_customer_list(api::EngineState& state, bool present);

// The Customers model's view made again from the aggregates as they are
// now, when the model is there; nothing when identity has not published it.
std::expected<void, errs::Error> refresh_customer_list(api::EngineState& state);

}  // namespace tarvo_engine::computed
