// engine/attribution/credits.hpp: the attribution statement behind Studio's
// table function attribution_credits.
//
//   auto text = credits::statement(state, {{"model", "Last touch"}, {"start_date", "2026-01-01"}});
//   // the edge rows of the model's statement, to stand in the call's place
//
// The call names a saved model (by name, id or current version id; the
// default one when it names none), and may narrow its conversions and period
// or replace its lookback and method. Every refusal is one sentence that
// begins with the function's name; the settings', grouping's and statement's
// own errors pass through. Reads the control database and the warehouse:
// run on the blocking pool.
#pragma once
#include <expected>
#include <string>

#include "engine/studio/analyze.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::attribution::credits {

std::expected<std::string, errs::Error> statement(api::EngineState& state, const studio::CreditArgs& args);

}  // namespace tarvo_engine::attribution::credits
