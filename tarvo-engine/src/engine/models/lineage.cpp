#include "engine/models/lineage.hpp"

#include "engine/control/models.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace tarvo_engine::models {

std::expected<LineageNode, errs::Error> lineage_input_node(api::EngineState& state, const studio::TableRef& input,
                                                           const std::vector<control::sources::Source>& sources) {
  if (input.schema == "raw") {
    for (const auto& s : sources) {
      if (input.table.starts_with(tarvo_ingest::duckdb::raw_table_name(s.connector, s.id, ""))) {
        return LineageNode{input.schema, input.table, "source", s.id, s.name};
      }
    }
  } else if (input.schema == "models") {
    auto id = control::model_id_by_slug(state.control(), input.table);
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id) {
      auto m = control::model(state.control(), **id);
      if (!m) return std::unexpected(std::move(m.error()));
      if (*m) return LineageNode{input.schema, input.table, "model", (*m)->id, (*m)->name};
    }
  }
  return LineageNode{input.schema, input.table, "table", std::nullopt, input.table};
}

std::expected<Lineage, studio::StudioError> lineage(api::EngineState& state, const std::string& model_id) {
  auto m = control::model(state.control(), model_id);
  if (!m) return std::unexpected(studio::StudioError::engine(m.error()));
  if (!*m) return std::unexpected(studio::StudioError::not_found("No model with this id."));
  auto sources = control::sources::sources(state.control());
  if (!sources) return std::unexpected(studio::StudioError::engine(sources.error()));
  Lineage out;
  for (const auto& input : (*m)->inputs) {
    auto node = lineage_input_node(state, input, *sources);
    if (!node) return std::unexpected(studio::StudioError::engine(node.error()));
    out.upstream.push_back(std::move(*node));
  }
  auto readers = control::model_readers(state.control(), "models", (*m)->slug);
  if (!readers) return std::unexpected(studio::StudioError::engine(readers.error()));
  for (const auto& id : *readers) {
    auto r = control::model(state.control(), id);
    if (!r) return std::unexpected(studio::StudioError::engine(r.error()));
    if (*r) out.downstream.push_back({"models", (*r)->slug, "model", (*r)->id, (*r)->name});
  }
  return out;
}

nlohmann::ordered_json to_json(const LineageNode& node) {
  nlohmann::ordered_json j;
  j["schema"] = node.schema;
  j["table"] = node.table;
  j["kind"] = node.kind;
  j["id"] = node.id ? nlohmann::ordered_json(*node.id) : nlohmann::ordered_json(nullptr);
  j["name"] = node.name;
  return j;
}

nlohmann::ordered_json to_json(const Lineage& lineage) {
  nlohmann::ordered_json j;
  j["upstream"] = nlohmann::ordered_json::array();
  for (const auto& n : lineage.upstream) j["upstream"].push_back(to_json(n));
  j["downstream"] = nlohmann::ordered_json::array();
  for (const auto& n : lineage.downstream) j["downstream"].push_back(to_json(n));
  return j;
}

}  // namespace tarvo_engine::models
