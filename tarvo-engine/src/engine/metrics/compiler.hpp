// engine/metrics/compiler.hpp: a saved metric's definition compiled into
// DuckDB SQL: one series query (date, value per date bucket) and one total.
//
//   MetricCompileContext ctx{.visiting = {metric.id}, .catalog = &catalog, .saved_metrics = &by_id,
//                            .range = {"2025-03-01", "2025-03-31"}, .time_zone = "Europe/Paris",
//                            .grain = spec::MetricTimeGrain::Week};
//   auto compiled = compile_metric_spec(*definition, ctx);
//   if (!compiled && compiled.error().kind == MetricCompileError::Kind::NotExecutable) show_reason(...);
//
// The compiler only builds text: it reads the catalog view and the other
// saved metrics and runs nothing. Every name and value reaches the SQL
// through the shared quoting of sqltext; a NUL byte, which SQL text cannot
// carry, is refused. References to other saved metrics are compiled once per
// compilation, at most `kMaxReferenceDepth` deep, and the SQL of one metric
// is bounded by `kMaxSqlBytes`. A pure function, safe from several threads.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/metrics/dates.hpp"
#include "engine/metrics/spec.hpp"

namespace tarvo_engine::control::metrics {
struct SavedMetric;
}

namespace tarvo_engine::metrics {

// What the compiler and the builder read of the workspace: tables by
// qualified name ("models.events") with their columns in order, the
// reporting time zone and currency, the events with their properties, and
// the keys the semantic registry lists the events under, with the event
// name each stands for. A table that is not listed is absent.
struct MetricCatalog {
  std::map<std::string, std::vector<std::string>, std::less<>> tables;
  std::string time_zone = "UTC";
  std::optional<std::string> currency;
  std::map<std::string, std::vector<std::string>, std::less<>> events;
  std::map<std::string, std::string, std::less<>> event_keys;

  const std::vector<std::string>* columns(std::string_view qualified) const;
  // The event a definition names: a registry key stands for its event's
  // name; any other text is the name itself.
  std::string_view event_name(std::string_view named) const;
};

using SavedMetricsById = std::map<std::string, control::metrics::SavedMetric, std::less<>>;

inline constexpr std::size_t kMaxReferenceDepth = 16;
inline constexpr std::size_t kMaxSqlBytes = 1 << 20;

struct MetricCompileContext {
  std::vector<std::string> visiting;  // saved-metric ids being compiled, outermost first
  const MetricCatalog* catalog = nullptr;
  const SavedMetricsById* saved_metrics = nullptr;
  dates::DateRange range;
  std::string time_zone;
  spec::MetricTimeGrain grain = spec::MetricTimeGrain::Day;
};

struct CompiledMeasure {
  std::string series_sql;
  std::string total_sql;
  std::optional<std::uint8_t> percent_scale;
  std::optional<int> money;  // its values are amounts of money, averaged to these places
};

struct CompiledMetric {
  std::string series_sql;
  std::string total_sql;
  std::optional<std::uint8_t> percent_scale;
  spec::SeriesKind series_kind = spec::SeriesKind::Additive;
  std::optional<int> money;  // as the measure's
};

struct MetricCompileError {
  // NotExecutable: valid, kept, but not runnable here (or the data is
  // missing); Failed: the definition or its inputs are wrong.
  enum class Kind : std::uint8_t { NotExecutable, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

std::expected<CompiledMetric, MetricCompileError> compile_metric_spec(const spec::MetricQuerySpecV2& definition,
                                                                      const MetricCompileContext& context);

// The column of an event's local date in a grouped statement.
inline constexpr const char* kGroupedDateColumn = "__local_date";

// One event or Ads measure of a definition written as an aggregate over the
// rows of its table, for a statement that groups the rows itself (by
// breakdown values): every filter, source and the range are in `condition`,
// which each aggregate call of `value` carries as its FILTER clause. What a
// grouped statement cannot apply (first events only, a qualification rule,
// an over-time statistic, a users or referenced measure) is refused with a
// sentence rather than left out. An event measure's range reads the row's
// local date from the column `kGroupedDateColumn`, which the statement
// computes once per row (`date` over a span that holds the range):
//   FROM (SELECT e.*, <local date> AS __local_date FROM "models"."events" AS e) AS e
struct GroupedMeasure {
  enum class Table : std::uint8_t { Events, Ads };
  Table table = Table::Events;
  std::string relation;   // the quoted table, read under the alias e or a
  std::string date;       // a row's local date
  std::string condition;  // the rows the measure reads, its range included
  std::string value;      // the aggregate expression
  bool uses_customers = false;
  std::optional<std::uint8_t> percent_scale;
};

std::expected<GroupedMeasure, MetricCompileError> compile_grouped_measure(const spec::MetricQuerySpecV2& definition,
                                                                          const spec::QueryMeasureV2& measure,
                                                                          const MetricCompileContext& context);

// What an event measure's aggregation (any letter case, its aliases too)
// computes; `Unknown` for one the compiler refuses.
enum class EventAggregation { Sum, Statistic, Count, Users, Distinct, Unknown };
EventAggregation event_aggregation(std::string_view aggregation);

// The local calendar date of a UTC timestamp expression in the zone, over
// the report's days: a shift by the offset (in minutes, or seconds for an
// old local mean time) that follows every change of the zone between
// `first` and `last`, or the plain date for UTC and names that are no zone.
std::string local_date_expr(std::string_view expr, std::string_view time_zone, dates::Date first, dates::Date last);
// The same days as bounds on the stored instants, "expr >= TIMESTAMP '…' AND
// expr < TIMESTAMP '…'": the first instant of `first` in the zone and the
// first of the day after `last`. They give the rows whose local date is in
// the range, but let DuckDB skip what lies outside by the column's
// statistics instead of working out the date of every row.
std::string instant_bounds(std::string_view expr, std::string_view time_zone, dates::Date first, dates::Date last);
std::string truncate_to_grain(std::string_view expr, spec::MetricTimeGrain grain);

}  // namespace tarvo_engine::metrics
