/*
 * Builds the workspace graph in three steps: list the nodes, gather candidate edges in a set, then
 * keep those whose start is a listed node. A failed read ends the build with its error, so no
 * partial graph is returned. to_json then writes the finished graph without reading anything more.
 */
#include "engine/graph/graph.hpp"

#include <set>

#include "engine/control/destination_reads.hpp"
#include "engine/control/models.hpp"
#include "engine/control/neighbours.hpp"
#include "engine/control/sources.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace tarvo_engine::graph {

std::expected<Graph, errs::Error> graph(api::EngineState& state) {
  auto& db = state.control();
  auto sources = control::sources::sources(db);
  if (!sources) return std::unexpected(std::move(sources.error()));
  auto models = control::models(db);
  if (!models) return std::unexpected(std::move(models.error()));
  auto destinations = control::destination_rows(db);
  if (!destinations) return std::unexpected(std::move(destinations.error()));

  Graph out;
  for (const auto& s : *sources) out.nodes.push_back({"source", s.id, s.name});
  for (const auto& m : *models) out.nodes.push_back({"model", m.id, m.name});
  for (const auto& d : *destinations) out.nodes.push_back({"destination", d.id, d.name});

  // Merges repeats and sorts: a model reading two tables of one source gives a single edge.
  std::set<GraphEdge> edges;
  for (const auto& m : *models) {
    const NodeRef to{"model", m.id};
    for (const auto& input : m.inputs) {
      if (input.schema == "raw") {
        for (const auto& s : *sources) {
          // The name built with an empty last part serves as a prefix, so a table is matched to
          // its source whatever follows; the first source that matches wins.
          if (input.table.starts_with(tarvo_ingest::duckdb::raw_table_name(s.connector, s.id, ""))) {
            edges.insert(GraphEdge{{"source", s.id}, to});
            break;
          }
        }
      } else if (input.schema == "models") {
        // An input whose table is no model's slug adds no edge.
        for (const auto& other : *models) {
          if (other.slug == input.table) {
            edges.insert(GraphEdge{{"model", other.id}, to});
            break;
          }
        }
      }
    }
  }
  for (const auto& d : *destinations) {
    auto reads = control::destination_reads(db, d.id);
    if (!reads) return std::unexpected(std::move(reads.error()));
    for (const auto& [kind, id] : *reads) {
      if (!id.empty()) edges.insert(GraphEdge{{kind, id}, {"destination", d.id}});
    }
  }
  // Only the start needs checking: the end of each edge is a model or destination already listed
  // as a node, while a start named by destination_reads may not be.
  std::set<NodeRef> known;
  for (const auto& n : out.nodes) known.insert({n.kind, n.id});
  for (const auto& e : edges) {
    if (known.contains(e.from)) out.edges.push_back(e);
  }
  return out;
}

nlohmann::ordered_json to_json(const Graph& graph) {
  auto ref = [](const NodeRef& r) {
    nlohmann::ordered_json j;
    j["kind"] = r.kind;
    j["id"] = r.id;
    return j;
  };
  nlohmann::ordered_json j;
  // Set as an array up front, so that a graph without nodes writes [] and not null.
  j["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : graph.nodes) {
    nlohmann::ordered_json node;
    node["kind"] = n.kind;
    node["id"] = n.id;
    node["name"] = n.name;
    j["nodes"].push_back(std::move(node));
  }
  j["edges"] = nlohmann::ordered_json::array();
  for (const auto& e : graph.edges) {
    nlohmann::ordered_json edge;
    edge["from"] = ref(e.from);
    edge["to"] = ref(e.to);
    j["edges"].push_back(std::move(edge));
  }
  return j;
}

}  // namespace tarvo_engine::graph
