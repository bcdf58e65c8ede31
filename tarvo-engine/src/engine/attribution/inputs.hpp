// engine/attribution/inputs.hpp: the attribution inputs declared on stored
// SQL models. Each input is a warehouse table of its own in schema `models`,
// named after the input, that a model's SQL reads like any other table; the
// declarations are rows of the control database (`control/attribution_inputs`).
//
//   auto name = inputs::table_name(input.id);              // "attribution_input_3f2a…"
//   if (auto ran = inputs::ensure_for_model(state, id); !ran) fail(ran.error());  // before a stored run
//   inputs::drop_table(state, input.id);                   // before its model goes
//
// This engine does not calculate attribution yet, so an input's table cannot
// be built: `ensure` fails for every input, and a stored model that declares
// inputs cannot run. A model without inputs is not affected. Blocking (the
// control database and the warehouse): run on the blocking pool.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "engine/control/attribution_inputs.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::attribution::inputs {

inline constexpr std::string_view kTablePrefix = "attribution_input_";
inline constexpr std::string_view kNotCalculated = "attribution inputs cannot be calculated by this engine yet";

// "attribution_input_" and the input id with every hyphen left out.
std::string table_name(std::string_view input_id);
// The table as SQL text: models."attribution_input_…".
std::string table_sql(std::string_view input_id);

// Drops the input's table on the workspace's shared warehouse connection,
// under its lock; a table that is not there is no error.
std::expected<void, errs::Error> drop_table(api::EngineState& state, std::string_view input_id);

// Brings the input's table up to date with what it reads; whether it was
// built. Fails with kNotCalculated: there is no attribution statement to
// build it from in this engine.
std::expected<bool, errs::Error> ensure(api::EngineState& state, const control::AttributionInput& input);

// `ensure` for each input declared on the model, oldest first. The first
// failure ends it, as "Attribution input {table name} could not be
// calculated" over the build's error; a model without inputs passes.
std::expected<void, errs::Error> ensure_for_model(api::EngineState& state, const std::string& model_id);

}  // namespace tarvo_engine::attribution::inputs
