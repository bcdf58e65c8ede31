// engine/metrics/query_data/statements.hpp: the one SQL statement of a
// governed query and the reading of its rows.
//
//   auto sql = series_sql(measures, "2025-03-01", "2025-03-31", MetricTimeGrain::Day, catalog, saved);
//   auto b = breakdown_sql(measures, {"utm_source"}, "2025-03-01", "2025-03-31", std::nullopt, catalog);
//   auto rows = query_rows(env, b->sql, 2, {.keep = 100});   // the first 100 rows, all of them counted
//
// Without breakdowns every measure with a definition goes through the saved
// metric compiler and is joined onto a spine of dates; with breakdowns each
// measure becomes one aggregate over the events or the Ads rows, carrying
// the same conditions the compiler gives it (its definition's and its own
// filters, sources, the range in the reporting zone's local dates), with
// what a grouped statement cannot apply refused by name. Formulas are
// computed from the measures before them.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/node.hpp"
#include "engine/metrics/compiler.hpp"
#include "engine/metrics/operations.hpp"
#include "engine/metrics/query_data/measures.hpp"

namespace tarvo_engine::metrics::query_data {

std::expected<std::string, std::string> series_sql(const std::vector<GovernedMeasure>& measures, std::string_view from,
                                                   std::string_view to, std::optional<spec::MetricTimeGrain> grain,
                                                   const MetricCatalog& catalog, const SavedMetricsById& saved);

struct BreakdownStatement {
  std::string sql;
  std::vector<std::string> columns;  // the breakdown columns' names, in request order
};

std::expected<BreakdownStatement, std::string> breakdown_sql(const std::vector<GovernedMeasure>& measures,
                                                             const std::vector<std::string>& breakdowns,
                                                             std::string_view from, std::string_view to,
                                                             std::optional<spec::MetricTimeGrain> grain,
                                                             const MetricCatalog& catalog);

// The totals of every measure over each period in one statement (one pass
// over the rows per period), one row of period-major columns (period 0's
// measures first), when every measure with a definition is one aggregate
// over the same rows; none when some measure needs the series statement.
// What each column holds is what the series statement without a grain
// gives for that period.
std::optional<std::string> combined_totals_sql(const std::vector<GovernedMeasure>& measures,
                                               const std::vector<dates::DateRange>& periods,
                                               const MetricCatalog& catalog);

using Row = std::vector<decode::Node>;
// Whether a row goes before another.
using RowOrder = std::function<bool(const Row&, const Row&)>;

struct RowWindow {
  // Keep this many rows (all when none): the first ones, or with `order`
  // the first ones of a stable sort of all rows.
  std::optional<std::size_t> keep;
  RowOrder order;
};

struct ReadRows {
  std::vector<Row> rows;
  std::size_t total = 0;  // every row the statement gave
};

// Runs the statement on a new warehouse reader under the environment's
// statement limit, reading the first `column_count` columns of each row as
// JSON values (numbers, texts, booleans, null; other types as their text).
// Only the window's rows are held while reading. Fails with the kind
// Invalid when DuckDB refuses the statement itself, Warehouse when no reader
// opens, OutOfMemory, or Timeout when the limit stopped it.
std::expected<ReadRows, MetricError> query_rows(MetricsEnv& env, const std::string& sql, std::size_t column_count,
                                                const RowWindow& window = {});

}  // namespace tarvo_engine::metrics::query_data
