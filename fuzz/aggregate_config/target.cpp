// Fuzz target: a stored event-aggregate definition read and checked as the
// computed-property callers read it, then written as the per-person SQL and
// the Customers columns.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string_view>

#include "decode/json_reader.hpp"
#include "model/aggregates/aggregates.hpp"

namespace aggregates = tarvo_model::aggregates;

void fuzz::run_one(std::string_view input) {
  auto doc = decode::read_json(input);
  if (!doc) return;
  auto config = aggregates::config(*doc);
  if (!config) {
    if (config.error().message().empty()) std::abort();  // every refusal is a sentence
    return;
  }
  const auto& a = config->event_aggregate;
  if (config->dimension.empty() || config->dimension.size() > 64 || a.event_name.empty()) std::abort();
  if (a.source_ids && a.source_ids->empty()) std::abort();  // an empty list never reaches the SQL
  if ((a.measure == "sum") != a.property.has_value()) std::abort();
  auto sql = aggregates::values_sql({*config, *config});
  auto [columns, join] = aggregates::customer_columns_sql({*config});
  // Nothing the user wrote may carry a NUL byte into the statement.
  if (sql.find('\0') != std::string::npos || columns.find('\0') != std::string::npos) std::abort();
  volatile std::size_t seen = sql.size() + join.size();
  (void)seen;
}
