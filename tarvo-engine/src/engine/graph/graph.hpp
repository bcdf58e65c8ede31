// engine/graph/graph.hpp: the workspace graph: every source, model and
// destination, and an edge wherever data flows from one to another.
//
//   auto g = graph::graph(state);   // nodes: sources, models, destinations; edges sorted
//   to_json(*g);                    // {"nodes": [...], "edges": [{"from": ..., "to": ...}]}
//
// Built from the recorded model inputs and the destinations' inputs and
// syncs; only the control database is read. Blocking: the blocking pool.
#pragma once
#include <compare>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::graph {

// Ordered by kind, then id, as bytes.
struct NodeRef {
  std::string kind;  // "source", "model" or "destination"
  std::string id;

  auto operator<=>(const NodeRef&) const = default;
};

struct GraphNode {
  std::string kind;
  std::string id;
  std::string name;

  bool operator==(const GraphNode&) const = default;
};

struct GraphEdge {
  NodeRef from;
  NodeRef to;

  auto operator<=>(const GraphEdge&) const = default;
};

struct Graph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};

std::expected<Graph, errs::Error> graph(api::EngineState& state);

nlohmann::ordered_json to_json(const Graph& graph);

}  // namespace tarvo_engine::graph
