#include "engine/metrics/operations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <date/tz.h>
#include <fmt/format.h>

#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "duck/duck.hpp"
#include "engine/catalog/catalog.hpp"
#include "engine/control/alerts.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/models.hpp"
#include "engine/control/quality.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/metrics/alerts.hpp"
#include "engine/quality/quality.hpp"
#include "engine/semantic/contract.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/studio/analyze.hpp"
#include "engine/studio/deadline.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics {
namespace {

namespace cm = control::metrics;
using Unexpected = std::unexpected<MetricError>;

MetricError invalid(std::string s) { return errs::failure(MetricErrorKind::Invalid, std::move(s)); }
MetricError from_store(cm::MetricStoreError e) {
  return errs::failure(
      e.kind == cm::MetricStoreErrorKind::Invalid ? MetricErrorKind::Invalid : MetricErrorKind::Storage,
      std::move(e.error));
}
MetricError warehouse(errs::Error e) { return errs::failure(MetricErrorKind::Warehouse, std::move(e)); }

// DuckDB giving up on memory or time fails the operation; other refusals of
// a metric's own SQL only make the metric not computable.
std::optional<MetricError> fatal(const errs::Error& e) {
  switch (duck::kind(e)) {
    case duck::ErrorKind::OutOfMemory:
      return errs::failure(MetricErrorKind::OutOfMemory, e);
    case duck::ErrorKind::Interrupted:
      return errs::failure(MetricErrorKind::Timeout,
                           errs::Error(std::string(studio::message(studio::StudioError::Interrupted))).caused_by(e));
    default:
      return std::nullopt;
  }
}

std::expected<duck::Connection, MetricError> open_reader(MetricsEnv& env) {
  auto r = env.reader();
  if (!r) return Unexpected(warehouse(std::move(r.error())));
  return std::move(*r);
}

// One statement under the deadline.
std::expected<duck::Result, errs::Error> bounded(duck::Connection& c, const std::string& sql,
                                                 std::chrono::milliseconds limit) {
  auto deadline = studio::Deadline::start(c, limit);
  return c.query(sql);
}

// The distinct sources and names of the events table, as the registry
// lists them when the engine's catalog is not at hand.
std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error> event_sources(
    duck::Connection& reader, const std::string& key, const std::vector<std::string>* cols,
    std::chrono::milliseconds limit) {
  std::vector<std::pair<std::string, std::string>> out;
  auto has = [&](std::string_view c) {
    return cols != nullptr && std::find(cols->begin(), cols->end(), c) != cols->end();
  };
  if (!has("event_name") || !has("source_id")) return out;
  auto dot = key.find('.');
  auto rows = bounded(reader,
                      fmt::format("SELECT DISTINCT CAST(source_id AS VARCHAR), CAST(event_name AS VARCHAR) FROM {} "
                                  "WHERE source_id IS NOT NULL AND event_name IS NOT NULL ORDER BY 1, 2",
                                  sqltext::qualified(key.substr(0, dot), key.substr(dot + 1))),
                      limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (std::size_t i = 0; i < rows->row_count(); ++i) {
    auto source = rows->text(i, 0);
    auto name = rows->text(i, 1);
    if (source && *source && name && *name) out.emplace_back(std::move(**source), std::move(**name));
  }
  return out;
}

SavedMetricsById by_id(std::vector<cm::SavedMetric> all) {
  SavedMetricsById out;
  for (auto& m : all) {
    std::string id = m.id;
    out.emplace(std::move(id), std::move(m));
  }
  return out;
}

// The semantic registry publishes a metric under the identity of its id,
// where a UUID counts in either case and an opaque id stands for itself. A
// given id whose identity another item holds (the users, ads or attribution
// entity, a computed property, another metric) made every registry read
// fail on the repeated identity, or, for two spellings of one UUID, showed
// one of the two metrics.
std::expected<void, MetricError> registry_identity_free(MetricsEnv& env, std::string_view id) {
  if (id.empty()) return {};
  const std::string identity = semantic::contract::registry_identity(fmt::format("metric:{}", id));
  auto metrics = cm::saved_metrics(*env.control);
  if (!metrics) return Unexpected(from_store(std::move(metrics.error())));
  for (const auto& m : *metrics) {
    if (m.id != id && semantic::contract::registry_identity(fmt::format("metric:{}", m.id)) == identity)
      return Unexpected(invalid(fmt::format("A metric with the id {} already exists.", m.id)));
  }
  bool taken = false;
  for (const char* fixed : {"users", "ads", "attribution"})
    taken = taken || semantic::contract::registry_identity(fixed) == identity;
  if (!taken) {
    auto computed = control::computed_properties(*env.control);
    if (!computed) return Unexpected(errs::failure(MetricErrorKind::Storage, std::move(computed.error())));
    for (const auto& p : *computed) {
      taken = taken || semantic::contract::registry_identity(fmt::format("computed:{}", p.id)) == identity;
    }
  }
  if (taken) return Unexpected(invalid(fmt::format("The id {} names another item of the semantic registry.", id)));
  return {};
}

}  // namespace

MetricsEnv MetricsEnv::of(api::EngineState& state) {
  MetricsEnv env;
  env.control = &state.control();
  env.reader = [&state]() -> std::expected<duck::Connection, errs::Error> {
    auto reader = state.workspace().reader();
    if (!reader) return reader;
    if (auto held = warehouse::hold_in_utc(*reader); !held) return std::unexpected(std::move(held.error()));
    return reader;
  };
  env.machine_zone = state.machine_zone();
  env.guard = [&state](duck::Connection& reader,
                       const std::string& sql) -> std::expected<std::optional<errs::Error>, errs::Error> {
    // Reading the statement's tables costs a parse: only when a check blocks.
    auto blocks = control::failing_blocks(state.control());
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    if (blocks->empty()) return std::optional<errs::Error>();
    auto tables = studio::tables_named(reader, sql);
    if (!tables) return std::unexpected(errs::Error(studio::message(tables.error())));
    auto block = quality::read_block(state, *tables);
    if (!block) return std::unexpected(std::move(block.error()));
    if (!*block) return std::optional<errs::Error>();
    std::string sentence = (*block)->message();
    return std::optional<errs::Error>(errs::Error::with(std::move(**block), std::move(sentence)));
  };
  env.listed_events =
      [&state](
          duck::Connection& reader) -> std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error> {
    auto events = catalog::listed_events(state.catalog(), reader, state.control());
    if (!events) return std::unexpected(std::move(events.error()));
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : *events) out.emplace_back(std::move(e.source_id), std::move(e.event_name));
    return out;
  };
  env.listed_properties =
      [&state](duck::Connection& reader) -> std::expected<std::vector<std::array<std::string, 3>>, errs::Error> {
    auto properties = catalog::listed_properties(state.catalog(), reader, state.control(), std::nullopt);
    if (!properties) return std::unexpected(std::move(properties.error()));
    std::vector<std::array<std::string, 3>> out;
    out.reserve(properties->size());
    for (auto& p : *properties) out.push_back({std::move(p.source_id), std::move(p.event_name), std::move(p.property)});
    return out;
  };
  return env;
}

std::optional<MetricError> held_back(MetricsEnv& env, duck::Connection& reader, const std::string& sql) {
  if (!env.guard) return std::nullopt;
  auto refused = env.guard(reader, sql);
  if (!refused) return warehouse(std::move(refused.error()).context("checking the data-quality blocks"));
  if (!*refused) return std::nullopt;
  return errs::failure(MetricErrorKind::Blocked, std::move(**refused));
}

dates::Date workspace_today(std::string_view time_zone, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  const date::time_zone* zone = nullptr;
  if (!time_zone.empty() && time_zone != "localtime") {
    try {
      zone = date::locate_zone(time_zone);
    } catch (const std::exception&) {
      zone = nullptr;
    }
  }
  if (zone != nullptr) secs += zone->get_info(secs).offset;
  return dates::Date(floor<days>(secs));
}

dates::Date workspace_today(std::string_view time_zone) {
  return workspace_today(time_zone, std::chrono::system_clock::now());
}

std::expected<MetricCatalog, MetricError> workspace_catalog(MetricsEnv& env) {
  auto reader = open_reader(env);
  if (!reader) return Unexpected(std::move(reader.error()));
  return workspace_catalog(env, *reader);
}

std::expected<MetricCatalog, MetricError> workspace_catalog(MetricsEnv& env, duck::Connection& reader) {
  MetricCatalog catalog;
  auto zone = control::reporting_time_zone(*env.control, env.machine_zone);
  if (!zone) return Unexpected(errs::failure(MetricErrorKind::Storage, std::move(zone.error())));
  catalog.time_zone = std::move(*zone);
  auto currency = control::setting(*env.control, "reporting_currency");
  if (!currency) return Unexpected(errs::failure(MetricErrorKind::Storage, std::move(currency.error())));
  catalog.currency = *currency;
  auto cols = bounded(reader,
                      "SELECT table_schema || '.' || table_name, column_name FROM information_schema.columns "
                      "WHERE table_catalog = current_database() ORDER BY table_schema, table_name, ordinal_position",
                      env.statement_limit);
  if (!cols) {
    if (auto f = fatal(cols.error())) return Unexpected(std::move(*f));
    return Unexpected(warehouse(std::move(cols.error()).context("reading the warehouse catalogue")));
  }
  for (std::size_t i = 0; i < cols->row_count(); ++i) {
    auto t = cols->text(i, 0);
    auto c = cols->text(i, 1);
    if (!t || !c || !*t || !*c) continue;
    catalog.tables[**t].push_back(**c);
  }
  // The events and the property names of a bounded sample of their rows.
  std::string key = catalog.columns("models.events") ? "models.events" : "tarvo.canonical_events";
  const auto* event_cols = catalog.columns(key);
  // With the registry's lists at hand, the events and their properties are
  // the registry's; a sample of the rows stands in only without them.
  const bool sampled = !env.listed_properties;
  if (sampled && event_cols != nullptr &&
      std::find(event_cols->begin(), event_cols->end(), "event_name") != event_cols->end()) {
    auto dot = key.find('.');
    std::string table = sqltext::qualified(key.substr(0, dot), key.substr(dot + 1));
    bool props = std::find(event_cols->begin(), event_cols->end(), "properties") != event_cols->end();
    std::string sql = props
                          ? fmt::format(
                                "SELECT event_name, k FROM (SELECT DISTINCT CAST(event_name AS VARCHAR) AS event_name, "
                                "unnest(list_concat(COALESCE(json_keys(TRY_CAST(properties AS JSON)), []), [NULL])) AS "
                                "k FROM (SELECT "
                                "event_name, properties FROM {} LIMIT 10000)) ORDER BY 1, 2",
                                table)
                          : fmt::format("SELECT DISTINCT CAST(event_name AS VARCHAR), NULL FROM {} LIMIT 10000", table);
    if (auto rows = bounded(reader, sql, env.statement_limit)) {
      for (std::size_t i = 0; i < rows->row_count(); ++i) {
        auto name = rows->text(i, 0);
        if (!name || !*name) continue;
        auto& list = catalog.events[**name];
        auto k = rows->text(i, 1);
        if (k && *k) list.push_back(**k);
      }
    } else if (auto f = fatal(rows.error())) {
      return Unexpected(std::move(*f));
    }
  }
  auto listed =
      env.listed_events ? env.listed_events(reader) : event_sources(reader, key, event_cols, env.statement_limit);
  if (!listed) {
    if (auto f = fatal(listed.error())) return Unexpected(std::move(*f));
    return Unexpected(warehouse(std::move(listed.error()).context("listing the events")));
  }
  for (const auto& [source_id, name] : *listed) {
    if (name == "$all" || name == "$user") continue;
    catalog.event_keys.emplace(semantic::contract::event_key(source_id, name), name);
    // An event whose rows all lie past the sample is the registry's too.
    catalog.events.try_emplace(name);
  }
  return catalog;
}

std::expected<dates::DateRange, std::string> resolve_metric_range(const std::optional<std::string>& from,
                                                                  const std::optional<std::string>& to,
                                                                  std::optional<std::int64_t> days, dates::Date today) {
  auto blank = [](const std::optional<std::string>& s) { return !s || text::trim_unicode(*s).empty(); };
  if (blank(from) || blank(to)) return dates::trailing_window(today, days.value_or(30), 0);
  auto f = dates::parse_date(*from);
  if (!f) return std::unexpected(std::move(f.error()));
  auto t = dates::parse_date(*to);
  if (!t) return std::unexpected(std::move(t.error()));
  if (std::chrono::sys_days(*t) < std::chrono::sys_days(*f))
    return std::unexpected(fmt::format("Date range start ({}) must be <= end ({}).", *from, *to));
  return dates::DateRange{dates::format_date(*f), dates::format_date(*t)};
}

std::expected<CompiledSeries, std::string> compile_metric_series(
    const decode::Node& definition, std::string_view format, const dates::DateRange& range, spec::MetricTimeGrain grain,
    const MetricCatalog& catalog, const SavedMetricsById& saved, const std::optional<std::string>& metric_id) {
  auto parsed = spec::parse_metric_spec(definition);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  MetricCompileContext ctx;
  if (metric_id) ctx.visiting.push_back(*metric_id);
  ctx.catalog = &catalog;
  ctx.saved_metrics = &saved;
  ctx.range = range;
  ctx.time_zone = catalog.time_zone;
  ctx.grain = grain;
  auto compiled = compile_metric_spec(*parsed, ctx);
  if (!compiled) return std::unexpected(std::move(compiled.error().message));
  CompiledSeries out;
  out.cumulative = compiled->series_kind == spec::SeriesKind::Cumulative;
  out.scale = format == "percentage" && compiled->percent_scale == 1 ? 100.0 : 1.0;
  out.series_sql = std::move(compiled->series_sql);
  out.total_sql = std::move(compiled->total_sql);
  return out;
}

namespace {

// The statement of a compiled series' points: (d, v) rows.
std::string points_sql(const CompiledSeries& compiled) {
  return fmt::format("SELECT CAST(date AS VARCHAR) AS d, CAST(value AS DOUBLE) AS v FROM ({}) AS __s",
                     compiled.series_sql);
}

// The point of the row whose date and value are the columns `first` and
// `first + 1`, scaled; none for a row without a date or a finite value.
std::expected<std::optional<MetricSeriesPoint>, errs::Error> point_of(const duck::Result& rows, std::size_t row,
                                                                      std::size_t first, double scale) {
  auto d = rows.text(row, first);
  if (!d) return std::unexpected(std::move(d.error()));
  auto v = rows.float64(row, first + 1);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*d || (*d)->empty() || !*v || !std::isfinite(**v)) return std::nullopt;
  return MetricSeriesPoint{std::move(**d), **v * scale};
}

}  // namespace

std::expected<MetricSeriesResult, MetricError> read_metric_series(duck::Connection& reader,
                                                                  const CompiledSeries& compiled,
                                                                  std::chrono::milliseconds statement_limit,
                                                                  bool with_total) {
  MetricSeriesResult out;
  out.cumulative = compiled.cumulative;
  out.sql = compiled.series_sql;
  const double scale = compiled.scale;
  auto failed = [&](const errs::Error& e) -> std::expected<MetricSeriesResult, MetricError> {
    if (auto f = fatal(e)) return Unexpected(std::move(*f));
    out.series.clear();
    out.total.reset();
    out.reason = fmt::format("Query failed: {}", e.message());
    return out;
  };
  auto series = bounded(reader, points_sql(compiled) + " ORDER BY 1", statement_limit);
  if (!series) return failed(series.error());
  for (std::size_t i = 0; i < series->row_count(); ++i) {
    auto p = point_of(*series, i, 0, scale);
    if (!p) return failed(p.error());
    if (*p) out.series.push_back(std::move(**p));
  }
  if (!with_total) {
    out.computable = true;
    return out;
  }
  auto total =
      bounded(reader, fmt::format("SELECT CAST(value AS DOUBLE) FROM ({}) AS __sum LIMIT 1", compiled.total_sql),
              statement_limit);
  if (!total) return failed(total.error());
  std::optional<double> t;
  // A total the range's own SQL leaves undefined (a ratio over a zero
  // denominator, a min over a non-finite value) stays absent: the points'
  // sum is the total of additive series only, and only stands in when the
  // total statement yields no row at all.
  if (total->row_count() > 0) {
    auto v = total->float64(0, 0);
    if (!v) return failed(v.error());
    if (*v && std::isfinite(**v)) t = **v * scale;
  } else if (!out.series.empty()) {
    if (out.cumulative) {
      t = out.series.back().value;
    } else {
      double sum = 0;
      for (const auto& p : out.series) sum += p.value;
      t = sum;
    }
  }
  out.total = t;
  out.computable = true;
  return out;
}

std::optional<std::vector<std::vector<MetricSeriesPoint>>> read_series_together(
    duck::Connection& reader, const std::vector<const CompiledSeries*>& compiled,
    std::chrono::milliseconds statement_limit) {
  // One branch per series, tagged with its place; DuckDB runs the branches
  // side by side, where separate statements would each wait for the last.
  std::string sql;
  for (std::size_t k = 0; k < compiled.size(); ++k) {
    if (k > 0) sql += " UNION ALL ";
    sql += fmt::format("SELECT {} AS k, d, v FROM ({}) AS __s{}", k, points_sql(*compiled[k]), k);
  }
  sql += " ORDER BY 1, 2";
  auto rows = bounded(reader, sql, statement_limit);
  if (!rows) return std::nullopt;
  std::vector<std::vector<MetricSeriesPoint>> out(compiled.size());
  for (std::size_t i = 0; i < rows->row_count(); ++i) {
    auto k = rows->int64(i, 0);
    if (!k || !*k || **k < 0 || static_cast<std::size_t>(**k) >= compiled.size()) return std::nullopt;
    auto at = static_cast<std::size_t>(**k);
    auto p = point_of(*rows, i, 1, compiled[at]->scale);
    if (!p) return std::nullopt;
    if (*p) out[at].push_back(std::move(**p));
  }
  return out;
}

std::expected<MetricSeriesResult, MetricError> run_metric_series(
    duck::Connection& reader, const decode::Node& definition, std::string_view format, const dates::DateRange& range,
    spec::MetricTimeGrain grain, const MetricCatalog& catalog, const SavedMetricsById& saved,
    const std::optional<std::string>& metric_id, std::chrono::milliseconds statement_limit, bool with_total) {
  auto compiled = compile_metric_series(definition, format, range, grain, catalog, saved, metric_id);
  if (!compiled) {
    MetricSeriesResult out;
    out.reason = std::move(compiled.error());
    return out;
  }
  return read_metric_series(reader, *compiled, statement_limit, with_total);
}

namespace {

struct Evaluator {
  MetricsEnv& env;
  duck::Connection& reader;
  const MetricCatalog& catalog;
  const SavedMetricsById& saved;

  std::expected<MetricSeriesResult, MetricError> series(const decode::Node& definition, std::string_view format,
                                                        const dates::DateRange& range, spec::MetricTimeGrain grain,
                                                        const std::optional<std::string>& id) {
    auto compiled = compile_metric_series(definition, format, range, grain, catalog, saved, id);
    if (!compiled) {
      MetricSeriesResult out;
      out.reason = std::move(compiled.error());
      return out;
    }
    if (auto refused = held_back(env, reader, compiled->series_sql); refused) return Unexpected(std::move(*refused));
    return read_metric_series(reader, *compiled, env.statement_limit, true);
  }

  // The comparison of a computable current result.
  std::expected<std::optional<MetricComparison>, MetricError> compare(
      const decode::Node& definition, std::string_view format, const dates::DateRange& range,
      spec::MetricTimeGrain grain, const std::optional<std::string>& id, dates::ComparisonMode mode,
      const std::optional<dates::DateRange>& custom, const MetricSeriesResult& current) {
    auto other = dates::derive_comparison_range(mode, range, custom);
    if (!other) return Unexpected(invalid(std::move(other.error())));
    if (!*other) return std::optional<MetricComparison>();
    auto r = series(definition, format, **other, grain, id);
    if (!r) return Unexpected(std::move(r.error()));
    if (!r->computable) return std::optional<MetricComparison>();
    MetricComparison c{.mode = mode, .range = **other, .total = r->total, .series = std::move(r->series)};
    if (current.total && c.total) {
      c.delta = *current.total - *c.total;
      if (std::fabs(*c.total) > std::numeric_limits<double>::epsilon())
        c.delta_percent = *c.delta / std::fabs(*c.total) * 100.0;
    }
    return std::optional<MetricComparison>(std::move(c));
  }

  std::expected<std::vector<dates::MetricTargetProgress>, MetricError> targets(
      const cm::SavedMetric& metric, const decode::Node& definition, const std::vector<cm::MetricTarget>& list,
      dates::Date as_of) {
    std::vector<dates::MetricTargetProgress> out;
    for (const auto& t : list) {
      auto period = dates::target_period_for_date(as_of, t.cadence, 1, "monday");
      if (!period) return Unexpected(invalid(std::move(period.error())));
      std::vector<cm::TargetScheduleEntry> schedule = t.schedule;
      if (t.source_type == "model" && schedule.empty()) {
        if (t.source_model_id && t.source_date_column && t.source_value_column) {
          auto loaded =
              load_model_target_schedule(env, *t.source_model_id, *t.source_date_column, *t.source_value_column);
          if (loaded) {
            schedule = std::move(*loaded);
          } else if (loaded.error().kind == MetricErrorKind::OutOfMemory ||
                     loaded.error().kind == MetricErrorKind::Timeout) {
            return Unexpected(std::move(loaded.error()));
          }
        }
      }
      std::vector<dates::ScheduleValue> values;
      for (const auto& e : schedule) values.push_back({e.date, e.value});
      auto target =
          dates::target_value_for_period(t.source_type, t.target_value, values, *period, t.cadence, 1, "monday");
      std::optional<double> actual;
      std::optional<std::string> reason;
      if (target) {
        std::string end = std::min(dates::format_date(as_of), period->end);
        auto r = series(definition, metric.format, {period->start, end}, spec::MetricTimeGrain::Day, metric.id);
        // A period over blocked data has no actual value, and says why: the
        // list shows such a metric with its reason, and a target of it failed
        // the whole list.
        if (!r && r.error().kind == MetricErrorKind::Blocked) {
          MetricSeriesResult held;
          held.reason = r.error().message();
          r = std::move(held);
        }
        if (!r) return Unexpected(std::move(r.error()));
        if (r->computable)
          actual = r->total.value_or(0.0);
        else
          reason = r->reason;
      }
      auto progress = dates::evaluate_target_progress(t.id, t.cadence, t.target_type, metric.higher_is_better, *period,
                                                      as_of, actual, target, reason);
      if (!progress) return Unexpected(invalid(std::move(progress.error())));
      out.push_back(std::move(*progress));
    }
    return out;
  }
};

MetricEvaluation without_definition(const dates::DateRange& range, spec::MetricTimeGrain grain) {
  MetricEvaluation e;
  e.reason = "Metric has no definition yet.";
  e.range = range;
  e.grain = grain;
  return e;
}

MetricEvaluation evaluation_of(MetricSeriesResult r, const dates::DateRange& range, spec::MetricTimeGrain grain) {
  MetricEvaluation e;
  e.computable = r.computable;
  e.reason = std::move(r.reason);
  e.range = range;
  e.grain = grain;
  e.total = r.total;
  e.empty = r.series.empty() && !r.cumulative;
  e.series = std::move(r.series);
  e.sql = std::move(r.sql);
  return e;
}

struct Request {
  std::optional<std::int64_t> days;
  std::optional<std::string> from, to, grain, compare, compare_from, compare_to;
};

struct Resolved {
  dates::DateRange range;
  spec::MetricTimeGrain grain = spec::MetricTimeGrain::Day;
  dates::ComparisonMode mode = dates::ComparisonMode::Off;
  std::optional<dates::DateRange> custom;
};

std::expected<Resolved, MetricError> resolve(const Request& r, dates::Date as_of) {
  Resolved out;
  auto range = resolve_metric_range(r.from, r.to, r.days, as_of);
  if (!range) return Unexpected(invalid(std::move(range.error())));
  out.range = std::move(*range);
  if (r.grain) {
    auto g = spec::parse_time_grain(*r.grain);
    if (!g) return Unexpected(invalid(std::move(g.error())));
    out.grain = *g;
  }
  if (r.compare) {
    auto m = dates::parse_comparison_mode(*r.compare);
    if (!m) return Unexpected(invalid(std::move(m.error())));
    out.mode = *m;
  }
  if (r.compare_from && r.compare_to && !r.compare_from->empty() && !r.compare_to->empty())
    out.custom = dates::DateRange{*r.compare_from, *r.compare_to};
  return out;
}

std::expected<std::vector<cm::SavedMetric>, MetricError> all_metrics(MetricsEnv& env) {
  auto all = cm::saved_metrics(*env.control);
  if (!all) return Unexpected(from_store(std::move(all.error())));
  return std::move(*all);
}

}  // namespace

std::expected<std::optional<MetricEvaluation>, MetricError> evaluate_metric(MetricsEnv& env, std::string_view id,
                                                                            const EvaluateRequest& request) {
  auto metric = cm::saved_metric(*env.control, id);
  if (!metric) return Unexpected(from_store(std::move(metric.error())));
  if (!*metric) return std::optional<MetricEvaluation>();
  auto catalog = workspace_catalog(env);
  if (!catalog) return Unexpected(std::move(catalog.error()));
  dates::Date as_of{};
  if (request.as_of) {
    auto d = dates::parse_date(*request.as_of);
    if (!d) return Unexpected(invalid(std::move(d.error())));
    as_of = *d;
  } else {
    as_of = workspace_today(catalog->time_zone, env.now());
  }
  auto resolved = resolve({request.days, request.from, request.to, request.grain, request.compare, request.compare_from,
                           request.compare_to},
                          as_of);
  if (!resolved) return Unexpected(std::move(resolved.error()));
  auto all = all_metrics(env);
  if (!all) return Unexpected(std::move(all.error()));
  const SavedMetricsById saved = by_id(std::move(*all));
  auto targets = cm::metric_targets(*env.control, id);
  if (!targets) return Unexpected(from_store(std::move(targets.error())));
  auto reader = open_reader(env);
  if (!reader) return Unexpected(std::move(reader.error()));
  const cm::SavedMetric& m = **metric;
  std::optional<decode::Node> definition;
  if (m.definition) {
    if (auto tree = decode::read_json(*m.definition)) definition = std::move(*tree);
  }
  if (!definition) {
    MetricEvaluation out = without_definition(resolved->range, resolved->grain);
    out.timezone = catalog->time_zone;
    return std::optional<MetricEvaluation>(std::move(out));
  }
  Evaluator ev{env, *reader, *catalog, saved};
  auto current = ev.series(*definition, m.format, resolved->range, resolved->grain, m.id);
  if (!current) return Unexpected(std::move(current.error()));
  std::optional<MetricComparison> comparison;
  if (current->computable) {
    auto c = ev.compare(*definition, m.format, resolved->range, resolved->grain, m.id, resolved->mode, resolved->custom,
                        *current);
    if (!c) return Unexpected(std::move(c.error()));
    comparison = std::move(*c);
  }
  auto progress = ev.targets(m, *definition, *targets, as_of);
  if (!progress) return Unexpected(std::move(progress.error()));
  MetricEvaluation out = evaluation_of(std::move(*current), resolved->range, resolved->grain);
  out.timezone = catalog->time_zone;
  out.comparison = std::move(comparison);
  out.targets = std::move(*progress);
  return std::optional<MetricEvaluation>(std::move(out));
}

std::expected<MetricEvaluation, MetricError> preview_metric(MetricsEnv& env, const PreviewMetricRequest& request) {
  auto catalog = workspace_catalog(env);
  if (!catalog) return Unexpected(std::move(catalog.error()));
  dates::Date today = workspace_today(catalog->time_zone, env.now());
  auto resolved = resolve({request.days, request.from, request.to, request.grain, request.compare, request.compare_from,
                           request.compare_to},
                          today);
  if (!resolved) return Unexpected(std::move(resolved.error()));
  auto all = all_metrics(env);
  if (!all) return Unexpected(std::move(all.error()));
  const SavedMetricsById saved = by_id(std::move(*all));
  auto reader = open_reader(env);
  if (!reader) return Unexpected(std::move(reader.error()));
  const std::string format = request.format.value_or("number");
  Evaluator ev{env, *reader, *catalog, saved};
  auto current = ev.series(request.definition, format, resolved->range, resolved->grain, std::nullopt);
  if (!current) return Unexpected(std::move(current.error()));
  std::optional<MetricComparison> comparison;
  if (current->computable) {
    auto c = ev.compare(request.definition, format, resolved->range, resolved->grain, std::nullopt, resolved->mode,
                        resolved->custom, *current);
    if (!c) return Unexpected(std::move(c.error()));
    comparison = std::move(*c);
  }
  MetricEvaluation out = evaluation_of(std::move(*current), resolved->range, resolved->grain);
  out.timezone = catalog->time_zone;
  out.comparison = std::move(comparison);
  return out;
}

std::expected<std::vector<SavedMetricListItem>, MetricError> list_metrics_with_summaries(MetricsEnv& env,
                                                                                         std::int64_t days,
                                                                                         dates::ComparisonMode mode) {
  auto all = all_metrics(env);
  if (!all) return Unexpected(std::move(all.error()));
  auto catalog = workspace_catalog(env);
  if (!catalog) return Unexpected(std::move(catalog.error()));
  dates::Date today = workspace_today(catalog->time_zone, env.now());
  dates::DateRange range = dates::trailing_window(today, days, 0);
  const SavedMetricsById saved = by_id(*all);
  auto reader = open_reader(env);
  if (!reader) return Unexpected(std::move(reader.error()));
  auto counts = cm::alert_counts_by_metric(*env.control);
  if (!counts) return Unexpected(from_store(std::move(counts.error())));
  Evaluator ev{env, *reader, *catalog, saved};
  std::vector<SavedMetricListItem> out;
  for (auto& m : *all) {
    auto targets = cm::metric_targets(*env.control, m.id);
    if (!targets) return Unexpected(from_store(std::move(targets.error())));
    SavedMetricListItem item;
    item.target_count = targets->size();
    if (auto c = counts->find(m.id); c != counts->end()) item.alert_counts = c->second;
    std::optional<decode::Node> definition;
    if (m.definition) {
      if (auto tree = decode::read_json(*m.definition)) definition = std::move(*tree);
    }
    if (!definition) {
      item.summary = without_definition(range, spec::MetricTimeGrain::Day);
    } else {
      auto current = ev.series(*definition, m.format, range, spec::MetricTimeGrain::Day, m.id);
      // A metric over blocked data shows why it has no figures; the rest
      // of the list still does.
      if (!current && current.error().kind == MetricErrorKind::Blocked) {
        MetricSeriesResult held;
        held.reason = current.error().message();
        current = std::move(held);
      }
      if (!current) return Unexpected(std::move(current.error()));
      std::optional<MetricComparison> comparison;
      if (current->computable) {
        auto c =
            ev.compare(*definition, m.format, range, spec::MetricTimeGrain::Day, m.id, mode, std::nullopt, *current);
        if (!c) return Unexpected(std::move(c.error()));
        comparison = std::move(*c);
      }
      auto progress = ev.targets(m, *definition, *targets, today);
      if (!progress) return Unexpected(std::move(progress.error()));
      item.summary = evaluation_of(std::move(*current), range, spec::MetricTimeGrain::Day);
      item.summary.comparison = std::move(comparison);
      item.summary.targets = std::move(*progress);
    }
    item.summary.timezone = catalog->time_zone;
    item.metric = std::move(m);
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<std::optional<SavedMetricDetail>, MetricError> get_metric_detail(MetricsEnv& env, std::string_view id) {
  auto metric = cm::saved_metric(*env.control, id);
  if (!metric) return Unexpected(from_store(std::move(metric.error())));
  if (!*metric) return std::optional<SavedMetricDetail>();
  auto targets = cm::metric_targets(*env.control, id);
  if (!targets) return Unexpected(from_store(std::move(targets.error())));
  auto alerts = cm::alert_rules_for_metric(*env.control, id);
  if (!alerts) return Unexpected(from_store(std::move(alerts.error())));
  SavedMetricDetail d{.metric = std::move(**metric), .targets = std::move(*targets), .alerts = std::move(*alerts)};
  if (!d.metric.definition) {
    d.unavailable_reason = "Metric has no QuerySpec v2 definition.";
  } else if (auto parsed = spec::parse_metric_spec_text(*d.metric.definition); !parsed) {
    d.unavailable_reason = std::move(parsed.error());
  } else if (d.metric.status != "active") {
    d.unavailable_reason = fmt::format("Metric status is {}.", d.metric.status);
  } else {
    d.executable = true;
  }
  return std::optional<SavedMetricDetail>(std::move(d));
}

std::expected<SavedMetricDetail, MetricError> create_metric(MetricsEnv& env, const cm::SavedMetricInput& input) {
  if (input.definition && !input.definition->is_null()) {
    if (auto parsed = spec::parse_metric_spec(*input.definition); !parsed)
      return Unexpected(invalid(std::move(parsed.error())));
  }
  if (input.id) {
    if (auto free = registry_identity_free(env, text::trim_unicode(*input.id)); !free)
      return Unexpected(std::move(free.error()));
  }
  auto created = cm::create_saved_metric(*env.control, input);
  if (!created) return Unexpected(from_store(std::move(created.error())));
  // A metric made again under the id of one deleted: those built on it,
  // whose alerts said it was missing, check it at once.
  if (auto readers = alerts::recheck_readers(env, created->id); !readers) return Unexpected(std::move(readers.error()));
  auto detail = get_metric_detail(env, created->id);
  if (!detail) return Unexpected(std::move(detail.error()));
  if (!*detail) return Unexpected(invalid("Saved metric vanished after creation."));
  return std::move(**detail);
}

std::expected<std::optional<SavedMetricDetail>, MetricError> update_metric(MetricsEnv& env, std::string_view id,
                                                                           const cm::SavedMetricPatch& patch) {
  if (patch.definition && *patch.definition && !(*patch.definition)->is_null()) {
    if (auto parsed = spec::parse_metric_spec(**patch.definition); !parsed)
      return Unexpected(invalid(std::move(parsed.error())));
  }
  auto before = cm::saved_metric(*env.control, id);
  if (!before) return Unexpected(from_store(std::move(before.error())));
  auto updated = cm::update_saved_metric(*env.control, id, patch);
  if (!updated) return Unexpected(from_store(std::move(updated.error())));
  if (!*updated) return std::optional<SavedMetricDetail>();
  // Its alerts judged the old definition: they check the new one at once,
  // where each kept its state for the rest of its period; so do those of
  // the metrics built on it.
  if (*before && (*before)->definition != (*updated)->definition) {
    if (auto reset = control::alerts::recheck_alert_rules(*env.control, id); !reset) {
      return Unexpected(from_store(std::move(reset.error())));
    }
    if (auto readers = alerts::recheck_readers(env, id); !readers) return Unexpected(std::move(readers.error()));
  }
  return get_metric_detail(env, id);
}

std::expected<std::vector<cm::TargetScheduleEntry>, MetricError> load_model_target_schedule(
    MetricsEnv& env, std::string_view model_id, std::string_view date_column, std::string_view value_column) {
  auto model = control::model(*env.control, model_id);
  if (!model) return Unexpected(errs::failure(MetricErrorKind::Storage, std::move(model.error())));
  if (!*model) return Unexpected(invalid(fmt::format("Target model \"{}\" was not found.", model_id)));
  auto reader = open_reader(env);
  if (!reader) return Unexpected(std::move(reader.error()));
  // A date column of instants (a month's start kept as a time with its
  // zone) names the day of each instant in the workspace's zone, as every
  // figure counts its days; read in UTC, a local midnight east of Greenwich
  // fell on the day before, in the period before. Dates and plain times
  // read the same in any zone; a name that is no zone stays in UTC.
  auto zone = control::reporting_time_zone(*env.control, env.machine_zone);
  if (!zone) return Unexpected(errs::failure(MetricErrorKind::Storage, std::move(zone.error())));
  if (!zone->empty() && *zone != "localtime" && !sqltext::has_nul(*zone)) {
    bool known = false;
    try {
      known = date::locate_zone(*zone) != nullptr;
    } catch (const std::exception&) {
      known = false;
    }
    if (known) {
      if (auto set = reader->query("SET TimeZone = " + sqltext::literal(*zone)); !set) {
        if (auto f = fatal(set.error())) return Unexpected(std::move(*f));
      }
    }
  }
  // The columns are named by the person: one the model's table lacks is
  // told as such, not as the binder's refusal of the statement below.
  auto columns = bounded(*reader,
                         fmt::format("SELECT column_name FROM information_schema.columns WHERE table_catalog = "
                                     "current_database() AND table_schema = 'models' AND table_name = {}",
                                     sqltext::literal((*model)->slug)),
                         env.statement_limit);
  if (!columns) {
    if (auto f = fatal(columns.error())) return Unexpected(std::move(*f));
    return Unexpected(warehouse(std::move(columns.error())));
  }
  if (columns->row_count() == 0)
    return Unexpected(invalid(fmt::format("Target model \"{}\" has no table yet: run it first.", model_id)));
  for (std::string_view wanted : {date_column, value_column}) {
    bool found = false;
    for (std::size_t i = 0; i < columns->row_count() && !found; ++i) {
      auto name = columns->text(i, 0);
      found = name && *name && text::ascii_lower(**name) == text::ascii_lower(wanted);
    }
    if (!found) return Unexpected(invalid(fmt::format("Target model \"{}\" has no column \"{}\".", model_id, wanted)));
  }
  std::string date = sqltext::identifier(date_column);
  std::string value = sqltext::identifier(value_column);
  std::string table = sqltext::qualified("models", (*model)->slug);
  // Rows of one day come by value: the day alone left their order to the
  // sort of the moment, and the first of them is the one its period takes.
  // A value that reads as NaN or infinite ("NaN", "Infinity") is no target:
  // kept, it was stored as null, and the stored schedule then read as empty.
  std::string sql = fmt::format(
      "SELECT CAST(TRY_CAST({0} AS DATE) AS VARCHAR) AS d, TRY_CAST({1} AS DOUBLE) AS v FROM {2} WHERE TRY_CAST({0} "
      "AS DATE) IS NOT NULL AND isfinite(TRY_CAST({1} AS DOUBLE)) ORDER BY 1, 2 LIMIT 5000",
      date, value, table);
  if (sqltext::has_nul(sql))
    return Unexpected(invalid("A target column name holds a NUL byte, which SQL text cannot carry."));
  auto rows = bounded(*reader, sql, env.statement_limit);
  if (!rows) {
    if (auto f = fatal(rows.error())) return Unexpected(std::move(*f));
    return Unexpected(warehouse(std::move(rows.error())));
  }
  std::vector<cm::TargetScheduleEntry> out;
  for (std::size_t i = 0; i < rows->row_count(); ++i) {
    auto d = rows->text(i, 0);
    auto v = rows->float64(i, 1);
    if (!d) return Unexpected(warehouse(std::move(d.error())));
    if (!v) return Unexpected(warehouse(std::move(v.error())));
    if (!*d || !*v) continue;
    out.push_back({std::move(**d), **v});
  }
  return out;
}

std::expected<cm::MetricTarget, MetricError> save_target(MetricsEnv& env, std::string_view metric_id,
                                                         const cm::MetricTargetInput& in) {
  auto metric = cm::saved_metric(*env.control, metric_id);
  if (!metric) return Unexpected(from_store(std::move(metric.error())));
  if (!*metric) return Unexpected(invalid(fmt::format("Metric \"{}\" was not found.", metric_id)));
  cm::MetricTargetInput target = in;
  if (in.source_type == "model" && in.schedule.empty() && in.source_model_id && in.source_date_column &&
      in.source_value_column) {
    auto schedule =
        load_model_target_schedule(env, *in.source_model_id, *in.source_date_column, *in.source_value_column);
    if (!schedule) return Unexpected(std::move(schedule.error()));
    target.schedule = std::move(*schedule);
  }
  // The metric is looked up again under the hold of the write: one deleted
  // meanwhile (the schedule read from the warehouse takes a while) is then
  // told as above, not failed on the foreign key of its targets.
  control::ControlDb::Hold hold(*env.control);
  auto still = cm::saved_metric(*env.control, metric_id);
  if (!still) return Unexpected(from_store(std::move(still.error())));
  if (!*still) return Unexpected(invalid(fmt::format("Metric \"{}\" was not found.", metric_id)));
  auto saved = cm::save_metric_target(*env.control, metric_id, target);
  if (!saved) return Unexpected(from_store(std::move(saved.error())));
  return std::move(*saved);
}

namespace {

// The property names the registry gives each listed event: those every
// event has, then the properties listed for its source and name. Only the
// builder's inputs read them; an evaluation does not pay for the listing.
std::expected<void, MetricError> registry_event_properties(MetricsEnv& env, duck::Connection& reader,
                                                           MetricCatalog& catalog) {
  auto listed = env.listed_events(reader);
  if (!listed) {
    if (auto f = fatal(listed.error())) return Unexpected(std::move(*f));
    return Unexpected(warehouse(std::move(listed.error()).context("listing the events")));
  }
  auto properties = env.listed_properties(reader);
  if (!properties) {
    if (auto f = fatal(properties.error())) return Unexpected(std::move(*f));
    return Unexpected(warehouse(std::move(properties.error()).context("listing the event properties")));
  }
  static constexpr std::string_view kEveryEvent[] = {"timestamp", "event_name", "user_id", "insert_id",
                                                     "value",     "currency",   "vuid"};
  std::set<std::pair<std::string_view, std::string_view>> registered;
  for (const auto& [source_id, name] : *listed) {
    if (name == "$all" || name == "$user") continue;
    registered.emplace(source_id, name);
    auto& list = catalog.events[name];
    for (auto p : kEveryEvent) list.emplace_back(p);
  }
  for (const auto& [source_id, name, property] : *properties) {
    if (registered.contains({source_id, name})) catalog.events[name].push_back(property);
  }
  return {};
}

}  // namespace

std::expected<MetricBuilderInputs, MetricError> builder_inputs(MetricsEnv& env) {
  auto reader = open_reader(env);
  if (!reader) return Unexpected(std::move(reader.error()));
  auto catalog = workspace_catalog(env, *reader);
  if (!catalog) return Unexpected(std::move(catalog.error()));
  if (env.listed_events && env.listed_properties) {
    if (auto read = registry_event_properties(env, *reader, *catalog); !read)
      return Unexpected(std::move(read.error()));
  }
  MetricBuilderInputs b;
  std::set<std::string> events;
  std::set<std::string> props{"value", "currency", "user_id", "source_id"};
  for (const auto& [name, properties] : catalog->events) {
    events.insert(name);
    for (const auto& p : properties)
      if (p != "event_name" && p != "timestamp" && p != "insert_id") props.insert(p);
  }
  b.events.assign(events.begin(), events.end());
  b.event_properties.assign(props.begin(), props.end());
  if (const auto* c = catalog->columns("models.customers")) {
    for (const auto& col : *c)
      if (col != "properties") b.customer_properties.push_back(col);
  }
  if (const auto* a = catalog->columns("models.ads")) b.ads_properties = *a;
  b.has_events = catalog->columns("models.events") != nullptr || catalog->columns("tarvo.canonical_events") != nullptr;
  b.has_customers = catalog->columns("models.customers") != nullptr;
  b.has_ads = catalog->columns("models.ads") != nullptr;
  auto models = control::models(*env.control);
  if (!models) return Unexpected(errs::failure(MetricErrorKind::Storage, std::move(models.error())));
  for (const auto& m : *models) {
    if (!m.enabled || m.tarvo_model) continue;
    MetricBuilderModelOption option{m.id, m.name, m.slug, {}};
    if (const auto* cols = catalog->columns("models." + m.slug)) {
      option.columns = *cols;
    } else {
      auto reader = open_reader(env);
      if (!reader) return Unexpected(std::move(reader.error()));
      std::string sql = fmt::format("DESCRIBE SELECT * FROM {} LIMIT 0", sqltext::qualified("models", m.slug));
      if (!sqltext::has_nul(sql)) {
        if (auto rows = bounded(*reader, sql, env.statement_limit)) {
          for (std::size_t i = 0; i < rows->row_count(); ++i) {
            auto c = rows->text(i, 0);
            if (!c || !*c) {
              option.columns.clear();
              break;
            }
            option.columns.push_back(**c);
          }
        }
      }
    }
    b.models.push_back(std::move(option));
  }
  b.timezone = catalog->time_zone;
  b.currency = catalog->currency;
  return b;
}

namespace {

void write_points(decode::JsonWriter& w, const std::vector<MetricSeriesPoint>& points) {
  w.begin_array();
  for (const auto& p : points) w.begin_object().member("date", p.date).member("value", p.value).end_object();
  w.end_array();
}

void write_progress(decode::JsonWriter& w, const dates::MetricTargetProgress& p) {
  w.begin_object().member("planId", p.plan_id).member("cadence", p.cadence).member("targetType", p.target_type);
  w.member("status", p.status).member("periodStart", p.period_start).member("periodEnd", p.period_end);
  w.member("asOf", p.as_of).member("actualValue", p.actual_value).member("targetValue", p.target_value);
  w.member("achievementPercent", p.achievement_percent).member("timeElapsedPercent", p.time_elapsed_percent);
  w.member("paceDeltaPercent", p.pace_delta_percent).member("reason", p.reason).end_object();
}

void write_evaluation(decode::JsonWriter& w, const MetricEvaluation& e) {
  w.begin_object().member("computable", e.computable).member("reason", e.reason);
  w.member("from", e.range.from).member("to", e.range.to).member("grain", spec::name_of(e.grain));
  w.member("timezone", e.timezone).member("total", e.total).member("empty", e.empty).key("series");
  write_points(w, e.series);
  w.key("comparison");
  if (e.comparison) {
    const auto& c = *e.comparison;
    w.begin_object().member("mode", dates::name_of(c.mode)).member("from", c.range.from).member("to", c.range.to);
    w.member("total", c.total).member("delta", c.delta).member("deltaPercent", c.delta_percent).key("series");
    write_points(w, c.series);
    w.end_object();
  } else {
    w.null();
  }
  w.key("targets").begin_array();
  for (const auto& t : e.targets) write_progress(w, t);
  w.end_array();
  w.member("sql", e.sql).end_object();
}

}  // namespace

std::string evaluation_json(const MetricEvaluation& e) {
  decode::JsonWriter w;
  write_evaluation(w, e);
  return w.take();
}

std::string detail_json(const SavedMetricDetail& d) {
  decode::JsonWriter w;
  w.begin_object().key("metric");
  cm::write_json(w, d.metric);
  w.key("targets").begin_array();
  for (const auto& t : d.targets) cm::write_json(w, t);
  w.end_array().key("alerts").begin_array();
  for (const auto& a : d.alerts) w.raw(a);
  w.end_array();
  w.member("executable", d.executable).member("unavailableReason", d.unavailable_reason).end_object();
  return w.take();
}

std::string list_json(const std::vector<SavedMetricListItem>& items) {
  decode::JsonWriter w;
  w.begin_array();
  for (const auto& item : items) {
    w.begin_object();
    cm::write_members(w, item.metric);
    w.key("summary");
    write_evaluation(w, item.summary);
    w.member("targetCount", static_cast<std::uint64_t>(item.target_count)).key("alertCounts").begin_object();
    const auto& c = item.alert_counts;
    w.member("total", c.total).member("active", c.active).member("firing", c.firing);
    w.member("cantCheck", c.cant_check).member("outOfSync", c.out_of_sync).end_object();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string builder_inputs_json(const MetricBuilderInputs& b) {
  decode::JsonWriter w;
  auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    w.key(key).begin_array();
    for (const auto& s : items) w.value(s);
    w.end_array();
  };
  w.begin_object();
  list("events", b.events);
  list("eventProperties", b.event_properties);
  list("customerProperties", b.customer_properties);
  list("adsProperties", b.ads_properties);
  w.member("hasEvents", b.has_events).member("hasCustomers", b.has_customers).member("hasAds", b.has_ads);
  w.key("models").begin_array();
  for (const auto& m : b.models) {
    w.begin_object().member("id", m.id).member("name", m.name).member("slug", m.slug);
    list("columns", m.columns);
    w.end_object();
  }
  w.end_array();
  w.member("timezone", b.timezone).member("currency", b.currency).end_object();
  return w.take();
}

}  // namespace tarvo_engine::metrics
