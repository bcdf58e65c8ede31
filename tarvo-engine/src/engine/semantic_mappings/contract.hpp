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

#include "engine/control/identity.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_canonical {
class Services;
}

namespace tarvo_engine::semantic_mappings {

// Nothing when the mapping names every field its data type cannot do
// without (only the keys count); else the sentence that names them.
std::expected<void, errs::Error> validate_contract(std::string_view data_type,
                                                   const std::vector<std::pair<std::string, std::string>>& mapping);

// What the proof needs to know of a mapping beyond its record.
struct ProofContext {
  std::optional<std::string> owner_name;
  std::string connector = "model";  // the source's connector, "model" without one
  std::vector<identity_graph::IdSystemOption> systems;
  std::vector<control::IdentityMapping> identity;
};

// The part SQL the built-in models select from the mapped relation. With
// identity resolution's `services`, a People part is its customer records;
// without them, its projection of the mapped columns. Pure; refuses a
// mapping value holding a NUL byte.
std::expected<std::string, errs::Error> proof_sql(const control::SemanticMapping& record, const ProofContext& context,
                                                  const tarvo_canonical::Services* services);

// The canonical event rows of an Events mapping over its part SQL.
std::expected<std::string, errs::Error> event_rows_sql(const control::SemanticMapping& record,
                                                       const ProofContext& context, std::string_view part,
                                                       const tarvo_canonical::Services& services);

// Proves, without running anything, that the mapped relation still builds
// the part SQL the built-in models select from it (and, for Events with
// `services`, its canonical event rows): "This mapping would break its
// view: …" with DuckDB's short sentence when it does not.
std::expected<void, errs::Error> check_view(api::EngineState& state, const control::SemanticMapping& record,
                                            const ProofContext& context, const tarvo_canonical::Services* services);

// Brings the built-in models in step after a mapping of the data type
// changed; Events, People and Aggregate Data only.
std::expected<void, errs::Error> refresh_models(api::EngineState& state, std::string_view data_type);

}  // namespace tarvo_engine::semantic_mappings
