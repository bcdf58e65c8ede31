// query/catalog/aggregate.hpp: Aggregate Data reports, pre-aggregated
// marketing tables with a governed list of fields.
//
//   auto report = snapshot.resolve_aggregate("aggregate:ads:ad_data", override_ref, registered);
//
// Reports registered by the caller win over the three built-in families
// (ads, SEO, social), whose fields are fixed; the ads report also reaches
// every other column of its table as a text dimension. The result is the
// caller's own copy.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/catalog/catalog.hpp"
#include "query/error/query_error.hpp"

namespace tarvo_query::catalog {

enum class AggregateValueKind : std::uint8_t { Text, Number, Date, UpperCode, LowerCode };
// Latest: the day total of the latest day with rows (a follower count, say).
enum class AggregateRollup : std::uint8_t { Sum, Ratio, WeightedAverage, Latest };

struct AggregateFieldSpec {
  std::string name;  // the column; for a ratio a name of its own
  std::string label;
  std::optional<std::string> numerator;    // Ratio
  std::optional<std::string> denominator;  // Ratio
  std::optional<std::string> weight;       // WeightedAverage
  bool is_metric = false;
  AggregateValueKind value_kind = AggregateValueKind::Text;
  std::optional<AggregateRollup> rollup;  // none for dimensions
  friend bool operator==(const AggregateFieldSpec&, const AggregateFieldSpec&) = default;
};

struct AggregateReportSpec {
  std::string id;
  std::string label;
  std::string source;
  std::string dataset;
  PhysicalTable table;
  std::vector<AggregateFieldSpec> fields;
  friend bool operator==(const AggregateReportSpec&, const AggregateReportSpec&) = default;
};

// CatalogSnapshot::resolve_aggregate gives the registered report of that
// id, else the built-in one over its table (the table's MissingTable error
// unchanged), else Unsupported: "Aggregate Data report \"{id}\" is not
// registered."

}  // namespace tarvo_query::catalog
