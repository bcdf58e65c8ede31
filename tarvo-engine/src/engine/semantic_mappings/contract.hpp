// engine/semantic_mappings/contract.hpp: whether a mapping may be stored, and
// keeping the modelled layer in step after one changed.
//
//   if (auto r = validate_contract("event", mapping); !r) refuse(r.error());
//   if (auto r = check_view(state, record); !r) refuse(r.error());   // prepares, never runs
//   refresh_models(state, "event");
//
// Blocking (the view proof opens a warehouse reader of its own): run on the
// blocking pool.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/control/semantic_mappings.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::semantic_mappings {

// Nothing when the mapping names every field its data type cannot do
// without (only the keys count); else the sentence that names them.
std::expected<void, errs::Error> validate_contract(std::string_view data_type,
                                                   const std::vector<std::pair<std::string, std::string>>& mapping);

// The SQL `check_view` prepares: the part the built-in models select from
// the mapped relation (for People, its projection of the mapped columns).
// Pure; refuses a mapping value holding a NUL byte.
std::expected<std::string, errs::Error> proof_sql(const control::SemanticMapping& record);

// Proves, without running anything, that the mapped relation still builds
// the part SQL the built-in models select from it: "This mapping would
// break its view: …" with DuckDB's short sentence when it does not.
std::expected<void, errs::Error> check_view(api::EngineState& state, const control::SemanticMapping& record);

// Brings the built-in models in step after a mapping of the data type
// changed; Events, People and Aggregate Data only.
std::expected<void, errs::Error> refresh_models(api::EngineState& state, std::string_view data_type);

}  // namespace tarvo_engine::semantic_mappings
