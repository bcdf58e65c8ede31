// engine/metrics/operations.hpp: what the metric routes, alerts and AI tools
// do with saved metrics: create, update, detail, targets, evaluation,
// preview, the list with summaries and the builder's inputs.
//
//   metrics::MetricsEnv env = metrics::MetricsEnv::of(state);
//   auto eval = metrics::evaluate_metric(env, id, {.from = "2025-03-01", .to = "2025-03-31", .compare = "mom"});
//   if (eval && *eval) answer(metrics::evaluation_json(**eval));
//
// A metric whose definition does not parse, compile or run is not an error:
// the evaluation says it is not computable and why. The operation fails only
// on its surroundings: the control database, the warehouse reader, request
// values, and DuckDB running out of memory or past the statement limit
// (`OutOfMemory`, `Timeout`), which no reason could describe. Every
// warehouse statement runs under a deadline (30 seconds by default).
//
// Blocking: run on the blocking pool. Each call opens its own readers; the
// steps of one operation are separate control-database transactions.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/node.hpp"
#include "engine/control/metrics.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/metrics/compiler.hpp"
#include "engine/metrics/dates.hpp"
#include "errs/failure.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::metrics {

// Invalid: a request value or definition was refused (the sentence says
// which); Storage: the control database; Warehouse: the reader or a
// statement outside a metric's own SQL; OutOfMemory and Timeout: DuckDB gave
// up on a metric's statement.
// Blocked: a failing blocking check holds back what the metric reads; the
// error carries the check (`quality::Block`) as its payload.
enum class MetricErrorKind : std::uint8_t { Invalid, Storage, Warehouse, OutOfMemory, Timeout, Blocked };
using MetricError = errs::Failure<MetricErrorKind>;

// What the operations use of the engine: the control database, a source of
// warehouse readers (held in UTC, `warehouse::hold_in_utc`, so that the
// reporting zone alone decides which day an event falls on), the clock, the machine's zone (which the reporting zone
// falls back to), the registry's events and the statement limit.
struct MetricsEnv {
  control::ControlDb* control = nullptr;
  std::function<std::expected<duck::Connection, errs::Error>()> reader;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  control::MachineZone machine_zone;
  // The events the semantic registry lists, as source id and event name, read
  // on the catalog's reader; none: the distinct pairs of the events table.
  std::function<std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error>(duck::Connection&)>
      listed_events;
  // The properties the semantic registry lists, as source id, event name and
  // property name, read on the catalog's reader; none: the keys of a sample
  // of the events table's rows.
  std::function<std::expected<std::vector<std::array<std::string, 3>>, errs::Error>(duck::Connection&)>
      listed_properties;
  std::chrono::milliseconds statement_limit{30'000};
  // The refusal of a statement that reads data a failing blocking check
  // holds back (its sentence, the check as payload), or none; unset: every
  // statement runs.
  std::function<std::expected<std::optional<errs::Error>, errs::Error>(duck::Connection&, const std::string& sql)>
      guard;

  static MetricsEnv of(api::EngineState& state);
};

// The catalog view of the workspace: the warehouse's tables with their
// columns, the reporting zone (`control::reporting_time_zone`), the currency
// setting, and every listed event; without the registry's property list,
// each with the property names seen in a sample of the events table's rows
// (the builder's inputs read the registry's own).
std::expected<MetricCatalog, MetricError> workspace_catalog(MetricsEnv& env);
// The same, read on a reader the caller holds (one `env.reader()` gave).
std::expected<MetricCatalog, MetricError> workspace_catalog(MetricsEnv& env, duck::Connection& reader);

// The refusal of `sql` when the env's guard holds it back (or fails), or
// none.
std::optional<MetricError> held_back(MetricsEnv& env, duck::Connection& reader, const std::string& sql);

// Today's date in the zone (UTC when the name is not a zone).
dates::Date workspace_today(std::string_view time_zone, std::chrono::system_clock::time_point now);
dates::Date workspace_today(std::string_view time_zone);

std::expected<dates::DateRange, std::string> resolve_metric_range(const std::optional<std::string>& from,
                                                                  const std::optional<std::string>& to,
                                                                  std::optional<std::int64_t> days, dates::Date today);

struct MetricSeriesPoint {
  std::string date;
  double value = 0;
  friend bool operator==(const MetricSeriesPoint&, const MetricSeriesPoint&) = default;
};

struct MetricSeriesResult {
  std::optional<double> total;
  std::vector<MetricSeriesPoint> series;
  std::optional<std::string> reason;
  std::optional<std::string> sql;
  bool computable = false;
  bool cumulative = false;
};

// Parses, compiles and runs one definition; a definition that does not parse
// or compile, or a statement DuckDB refuses, is not computable. Only DuckDB
// running out of memory or being interrupted fails. Without `with_total`
// the total's own statement is not run and `total` stays empty (a caller
// that reads only the series spends one statement, not two).
std::expected<MetricSeriesResult, MetricError> run_metric_series(
    duck::Connection& reader, const decode::Node& definition, std::string_view format, const dates::DateRange& range,
    spec::MetricTimeGrain grain, const MetricCatalog& catalog, const SavedMetricsById& saved,
    const std::optional<std::string>& metric_id, std::chrono::milliseconds statement_limit = std::chrono::seconds(30),
    bool with_total = true);

// A definition compiled for its series, before it runs.
struct CompiledSeries {
  std::string series_sql;
  std::string total_sql;
  double scale = 1;  // 100 for a percentage written as a fraction
  bool cumulative = false;
};

// The first half of `run_metric_series`: the parse and the compile, or why
// the definition is not computable.
std::expected<CompiledSeries, std::string> compile_metric_series(
    const decode::Node& definition, std::string_view format, const dates::DateRange& range, spec::MetricTimeGrain grain,
    const MetricCatalog& catalog, const SavedMetricsById& saved, const std::optional<std::string>& metric_id);
// The second half: the compiled statements run, with the same outcomes.
std::expected<MetricSeriesResult, MetricError> read_metric_series(duck::Connection& reader,
                                                                  const CompiledSeries& compiled,
                                                                  std::chrono::milliseconds statement_limit,
                                                                  bool with_total);
// The series of several compiled definitions read by one statement, each
// one's points as `read_metric_series` gives them without the total, in the
// order given. None when that statement fails in any way: each is then to be
// read alone, which tells which one fails and how.
std::optional<std::vector<std::vector<MetricSeriesPoint>>> read_series_together(
    duck::Connection& reader, const std::vector<const CompiledSeries*>& compiled,
    std::chrono::milliseconds statement_limit);

struct MetricComparison {
  dates::ComparisonMode mode = dates::ComparisonMode::Off;
  dates::DateRange range;
  std::optional<double> total;
  std::optional<double> delta;
  std::optional<double> delta_percent;
  std::vector<MetricSeriesPoint> series;
};

struct MetricEvaluation {
  bool computable = false;
  std::optional<std::string> reason;
  dates::DateRange range;
  spec::MetricTimeGrain grain = spec::MetricTimeGrain::Day;
  std::string timezone;  // the reporting zone whose days the dates are
  std::optional<double> total;
  bool empty = true;
  std::vector<MetricSeriesPoint> series;
  std::optional<MetricComparison> comparison;
  std::vector<dates::MetricTargetProgress> targets;
  std::optional<std::string> sql;
};

struct EvaluateRequest {
  std::optional<std::int64_t> days;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> grain;
  std::optional<std::string> compare;
  std::optional<std::string> compare_from;
  std::optional<std::string> compare_to;
  std::optional<std::string> as_of;
};

struct PreviewMetricRequest {
  decode::Node definition;
  std::optional<std::int64_t> days;
  std::optional<std::string> format;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> grain;
  std::optional<std::string> compare;
  std::optional<std::string> compare_from;
  std::optional<std::string> compare_to;
};

std::expected<std::optional<MetricEvaluation>, MetricError> evaluate_metric(MetricsEnv& env, std::string_view id,
                                                                            const EvaluateRequest& request);
std::expected<MetricEvaluation, MetricError> preview_metric(MetricsEnv& env, const PreviewMetricRequest& request);

struct SavedMetricListItem {
  control::metrics::SavedMetric metric;
  MetricEvaluation summary;
  std::size_t target_count = 0;
  control::metrics::MetricAlertCounts alert_counts;
};
std::expected<std::vector<SavedMetricListItem>, MetricError> list_metrics_with_summaries(MetricsEnv& env,
                                                                                         std::int64_t days,
                                                                                         dates::ComparisonMode mode);

struct SavedMetricDetail {
  control::metrics::SavedMetric metric;
  std::vector<control::metrics::MetricTarget> targets;
  std::vector<std::string> alerts;  // each rule's JSON object, in creation order
  bool executable = false;
  std::optional<std::string> unavailable_reason;
};

std::expected<std::optional<SavedMetricDetail>, MetricError> get_metric_detail(MetricsEnv& env, std::string_view id);
std::expected<SavedMetricDetail, MetricError> create_metric(MetricsEnv& env,
                                                            const control::metrics::SavedMetricInput& input);
std::expected<std::optional<SavedMetricDetail>, MetricError> update_metric(
    MetricsEnv& env, std::string_view id, const control::metrics::SavedMetricPatch& patch);
std::expected<control::metrics::MetricTarget, MetricError> save_target(MetricsEnv& env, std::string_view metric_id,
                                                                       const control::metrics::MetricTargetInput& in);
std::expected<std::vector<control::metrics::TargetScheduleEntry>, MetricError> load_model_target_schedule(
    MetricsEnv& env, std::string_view model_id, std::string_view date_column, std::string_view value_column);

struct MetricBuilderModelOption {
  std::string id;
  std::string name;
  std::string slug;
  std::vector<std::string> columns;
};
struct MetricBuilderInputs {
  std::vector<std::string> events;
  std::vector<std::string> event_properties;
  std::vector<std::string> customer_properties;
  std::vector<std::string> ads_properties;
  bool has_events = false;
  bool has_customers = false;
  bool has_ads = false;
  std::vector<MetricBuilderModelOption> models;
  std::string timezone;
  std::optional<std::string> currency;
};
std::expected<MetricBuilderInputs, MetricError> builder_inputs(MetricsEnv& env);

// The JSON answers, keys in order.
std::string evaluation_json(const MetricEvaluation& e);
std::string detail_json(const SavedMetricDetail& d);
std::string list_json(const std::vector<SavedMetricListItem>& items);
std::string builder_inputs_json(const MetricBuilderInputs& b);

}  // namespace tarvo_engine::metrics
