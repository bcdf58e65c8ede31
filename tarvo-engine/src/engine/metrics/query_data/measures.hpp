// engine/metrics/query_data/measures.hpp: what one measure of a governed
// query means: a saved metric, an event, the users entity or a formula over
// the measures before it, turned into a definition document the statement
// builders compile.
//
//   auto m = resolve_measure(measure_json, 0, saved, request.filters, catalog.event_keys);
//   // {"event": "purchase", "agg": "sum", "property": "value"} -> a definition labelled "purchase (sum)"
//
// A pure function over its inputs; a refusal is one sentence.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "decode/node.hpp"
#include "engine/control/metrics.hpp"

namespace tarvo_engine::metrics::query_data {

struct GovernedMeasure {
  struct Definition {
    std::string label;
    std::string format;
    std::optional<std::string> unit;
    std::optional<std::string> metric_id;
    decode::Node spec;                       // a whole definition document
    std::optional<decode::Node> definition;  // the answer's `definitions` entry
  };
  struct Formula {
    std::string expression;
    std::string label;
    std::string format;
    std::optional<std::string> unit;
  };
  std::variant<Definition, Formula> kind;

  const std::string& label() const;
  const std::string& format() const;
  const std::optional<std::string>& unit() const;
};

// The keys the semantic registry lists the workspace's events under, with
// the event name each stands for.
using EventCatalogue = std::map<std::string, std::string, std::less<>>;

std::expected<GovernedMeasure, std::string> resolve_measure(
    const decode::Node& measure, std::size_t index, const std::vector<control::metrics::SavedMetric>& saved_metrics,
    const std::vector<decode::Node>& filters, const EventCatalogue& events);

}  // namespace tarvo_engine::metrics::query_data
