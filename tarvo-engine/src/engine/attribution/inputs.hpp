// engine/attribution/inputs.hpp: the attribution inputs declared on stored
// SQL models. Each input is a warehouse table of its own in schema `models`,
// named after the input, holding the credit rows of one to four saved model
// versions for one shared conversion over fixed days; a model's SQL reads it
// like any other table. The declarations and the receipts of their builds
// are rows of the control database (`control/attribution_inputs`).
//
//   auto input = inputs::add(state, model_id, body);          // stored and built, or refused
//   if (auto ran = inputs::ensure_for_model(state, id); !ran) fail(ran.error());  // before a stored run
//   inputs::remove(state, model_id, input_id);                // table first, then the row
//
// A build is skipped while the fingerprint of what it reads (the
// declaration, the groupings, the settings, the session rules, the events'
// producers, identity's last run) matches its receipt and the table is
// there. Refusals carry `control::AttributionRefusal`. Blocking (the control
// database and the warehouse): run on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/attribution/definitions.hpp"
#include "engine/control/attribution_inputs.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::attribution::inputs {

inline constexpr std::string_view kTablePrefix = "attribution_input_";

struct Declaration {
  std::vector<std::string> model_version_ids;
  std::string conversion_event;
  std::string value_property;
  std::string start_date;
  std::string end_date;
  std::string reporting_timezone;
  std::optional<std::string> reporting_currency;
};

struct ScopedModel {
  std::string version_id;
  std::string channel_grouping_id;
  definitions::ModelDefinition definition;
  std::string conversion_definition_id;
};

// "attribution_input_" and the input id with every hyphen left out.
std::string table_name(std::string_view input_id);
// The table as SQL text: models."attribution_input_…".
std::string table_sql(std::string_view input_id);

std::expected<Declaration, std::string> read_declaration(const nlohmann::ordered_json& value);
nlohmann::ordered_json write(const Declaration& declaration);
// The saved versions the declaration names, each with its matching conversion.
std::expected<std::vector<ScopedModel>, errs::Error> resolve_scope(api::EngineState& state,
                                                                   const Declaration& declaration);

// Stores the input on the stored model and builds its table; when the first
// build fails, neither the row nor the table stays.
std::expected<control::AttributionInput, errs::Error> add(api::EngineState& state, std::string_view model_id,
                                                          const nlohmann::ordered_json& body);
// False when no input of this id belongs to the model; refused while the
// model's SQL reads the table.
std::expected<bool, errs::Error> remove(api::EngineState& state, std::string_view model_id, std::string_view input_id);

// Drops the input's table on the workspace's shared warehouse connection,
// under its lock; a table that is not there is no error.
std::expected<void, errs::Error> drop_table(api::EngineState& state, std::string_view input_id);

// Brings the input's table up to date with what it reads; whether it was built.
std::expected<bool, errs::Error> ensure(api::EngineState& state, const control::AttributionInput& input);

// `ensure` for each input declared on the model, oldest first. The first
// failure ends it, as "Attribution input {table name} could not be
// calculated" over the build's error; a model without inputs passes.
std::expected<void, errs::Error> ensure_for_model(api::EngineState& state, const std::string& model_id);

// The input as the routes answer it, with its table's display name.
nlohmann::ordered_json input_view(const control::AttributionInput& input);

}  // namespace tarvo_engine::attribution::inputs
