// engine/models/lineage.hpp: what one model reads and what reads it, from the
// recorded inputs (nothing is parsed again, the warehouse is not touched).
//
//   auto l = models::lineage(state, id);   // upstream: sources, models, tables; downstream: models
//   to_json(*l);                            // {"upstream": [...], "downstream": [...]}
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/control/sources.hpp"
#include "engine/studio/error.hpp"
#include "engine/studio/table_ref.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::models {

struct LineageNode {
  std::string schema;
  std::string table;
  std::string kind;               // "source", "model" or "table"
  std::optional<std::string> id;  // none for a table
  std::string name;

  bool operator==(const LineageNode&) const = default;
};

struct Lineage {
  std::vector<LineageNode> upstream;
  std::vector<LineageNode> downstream;
};

// One input as a node: a raw table of the first source (in the order given)
// whose raw-table prefix begins its name, a model's view, else a table.
std::expected<LineageNode, errs::Error> lineage_input_node(api::EngineState& state, const studio::TableRef& input,
                                                           const std::vector<control::sources::Source>& sources);

std::expected<Lineage, studio::StudioError> lineage(api::EngineState& state, const std::string& model_id);

nlohmann::ordered_json to_json(const LineageNode& node);
nlohmann::ordered_json to_json(const Lineage& lineage);

}  // namespace tarvo_engine::models
