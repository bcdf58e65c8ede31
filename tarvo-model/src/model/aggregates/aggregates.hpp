// model/aggregates/aggregates.hpp: event aggregates, user properties that sum
// up each person's canonical events of one name (a count, the first or last
// time, or a sum), and the per-person table that holds them.
//
//   auto config = aggregates::config(*decode::read_json(stored));   // checked, or the user's sentence
//   auto sql = aggregates::values_sql({*config});
//   auto built = aggregates::build(conn, {*config});               // identity.event_aggregates
//   auto [columns, join] = aggregates::customer_columns_sql({*config});
//
// The SQL builders are pure; `inputs_ready` and `build` run on the
// connection they are given, which the caller holds for the whole call.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decode/node.hpp"
#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_model::aggregates {

struct EventAggregate {
  std::string event_name;
  std::optional<std::vector<std::string>> source_ids;  // absent: every source
  std::string measure;                                 // count, sum, first_time, last_time
  std::optional<std::string> property;                 // sum only
};

struct AggregateConfig {
  std::string dimension;  // the normalized column name on Customers
  std::string kind;
  std::string property_source;
  EventAggregate event_aggregate;
};

// The stored definition, read and checked; the sentence for the user otherwise.
std::expected<AggregateConfig, errs::Error> config(const decode::Node& definition);

// The condition over the event row `e`: its name, and its source when chosen.
std::string filter(const EventAggregate& aggregate);
// The aggregate expression of the measure, filtered.
std::string measure_sql(const EventAggregate& aggregate);
// The SELECT of every definition per person (`vuid`), one pass over the events.
std::string values_sql(const std::vector<AggregateConfig>& definitions);
// Whether the canonical events, the person identifiers and the customer list exist as tables.
std::expected<bool, errs::Error> inputs_ready(duck::Connection& conn);
// The Customers columns (each starting ", ") and the LEFT JOIN that brings them.
std::pair<std::string, std::string> customer_columns_sql(const std::vector<AggregateConfig>& definitions);
// Replaces identity.event_aggregates, or drops it when there is nothing to build from.
std::expected<void, errs::Error> build(duck::Connection& conn, const std::vector<AggregateConfig>& definitions);

}  // namespace tarvo_model::aggregates
