#include "query/bridge/prepare.hpp"

#include <algorithm>
#include <set>

#include <date/tz.h>
#include <fmt/format.h>

#include "query/bridge/blocks.hpp"
#include "query/bridge/segmentation.hpp"
#include "query/compile/native.hpp"
#include "query/compile/result_options.hpp"
#include "query/planner/planner.hpp"
#include "query/render/aggregate.hpp"
#include "query/render/expr.hpp"
#include "query/sql/sql_text.hpp"
#include "query/time/bucket.hpp"
#include "query/time/calendar.hpp"
#include "query/time/zone.hpp"

namespace tarvo_query::bridge {
namespace {

using error::QueryError;
using ir::FieldRef;
using ir::SqlParam;
using result::ColumnDataType;
using result::ColumnRole;
using std::chrono::sys_seconds;
template <class T>
using Result = std::expected<T, QueryError>;

// What every branch but native compilation starts from.
struct Window {
  const date::time_zone* zone = nullptr;
  time::DateRange range;
  sys_seconds start;  // S, included
  sys_seconds end;    // E, excluded
};

Result<Window> window_of(const spec::QuerySpecV2& spec, const QueryContext& context) {
  auto zone = time::find_zone(context.timezone);
  if (!zone)
    return std::unexpected(
        QueryError::invalid_query(fmt::format("Unknown reporting timezone \"{}\".", context.timezone)));
  const auto& tr = spec.time_range;
  time::RangeRequest request{
      tr.preset, tr.start, tr.end, tr.fiscal_year_start_month,
      tr.start_of_week ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*tr.start_of_week)) : std::nullopt};
  auto range = time::resolve_time_range(request, **zone, context.now);
  if (!range) return std::unexpected(std::move(range.error()));
  auto [s, e] = time::utc_timestamp_bounds(range->start, range->end, **zone);
  return Window{*zone, *range, s, e};
}

std::optional<catalog::TableRef> override_of(const QueryContext& context, const char* name) {
  auto at = context.table_overrides.find(name);
  if (at == context.table_overrides.end()) return std::nullopt;
  return at->second;
}

std::vector<catalog::TableRef> one_table(const catalog::PhysicalTable& t) { return {t.table_ref()}; }

// A column lost to a repeated id would answer with the wrong numbers.
Result<void> unique_ids(const spec::QuerySpecV2& spec) {
  std::set<std::string> seen;
  for (const auto& d : spec.dimensions)
    if (!seen.insert(d.id).second)
      return std::unexpected(
          QueryError::invalid_query(fmt::format("The id \"{}\" names more than one dimension or measure.", d.id)));
  for (const auto& m : spec.measures)
    if (!seen.insert(m.id()).second)
      return std::unexpected(
          QueryError::invalid_query(fmt::format("The id \"{}\" names more than one dimension or measure.", m.id())));
  return {};
}

// Plans and renders once as a check; execution plans the kept query again.
Result<PreparedQuery> plan_tail(ir::LogicalQuery query, registry::SemanticRegistry registry,
                                std::vector<result::QueryResultColumn> columns, std::vector<catalog::TableRef> tables,
                                const QueryContext& context) {
  auto plan = planner::plan_query(query, registry);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto rendered = render::render_plan(*plan);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  CompiledQuery compiled{context.result_row_limit, std::nullopt, std::move(rendered->sql),
                         std::move(columns),       {},           std::move(tables)};
  return PreparedQuery{PreparedQuery::Plan{std::move(compiled), std::move(query), std::move(registry)}};
}

Result<std::vector<ir::FilterExpr>> lowered(registry::SemanticRegistry& registry, std::string_view dataset,
                                            const Columns& columns, const std::vector<spec::QueryFilterV2>& filters) {
  std::vector<ir::FilterExpr> out;
  for (const auto& f : filters) {
    auto expr = lower_filter(registry, dataset, columns, f);
    if (!expr) return std::unexpected(std::move(expr.error()));
    if (*expr) out.push_back(std::move(**expr));
  }
  return out;
}

bool has(const catalog::PhysicalTable& t, std::string_view c) { return t.has_column(c); }

// The column an events table keeps its time in: event_time, else timestamp,
// else event_ms (epoch milliseconds).
std::optional<std::string> events_time_column(const catalog::PhysicalTable& t) {
  for (const char* c : {"event_time", "timestamp", "event_ms"})
    if (has(t, c)) return c;
  return std::nullopt;
}

// An instant as a bound of that column: milliseconds for event_ms, else UTC text.
SqlParam time_bound(std::string_view column, sys_seconds at) {
  if (column == "event_ms") return SqlParam{std::int64_t{at.time_since_epoch().count()} * 1000};
  return SqlParam{timestamp_text(at)};
}

Result<PreparedQuery> prepare_hierarchy(const spec::QuerySpecV2& spec, const QueryContext& context) {
  // Each row's mark of the totals it belongs to is a column of the answer;
  // a breakdown or measure of the same id would lose its values to it.
  const auto marks = [](const std::string& id) { return id == render::kGroupingColumn; };
  if (std::any_of(spec.dimensions.begin(), spec.dimensions.end(), [&](const auto& d) { return marks(d.id); }) ||
      std::any_of(spec.measures.begin(), spec.measures.end(), [&](const auto& m) { return marks(m.id()); }))
    return std::unexpected(QueryError::invalid_query(
        fmt::format("The id \"{}\" is the column that marks a breakdown hierarchy's totals: give the dimension or "
                    "measure another id.",
                    render::kGroupingColumn)));
  auto window = window_of(spec, context);
  if (!window) return std::unexpected(std::move(window.error()));
  auto registry = registry::SemanticRegistry::from_catalog(context.catalog);
  const bool ads = !spec.entities.empty() && (spec.entities[0].kind == spec::SemanticEntityKind::Ads ||
                                              spec.entities[0].kind == spec::SemanticEntityKind::Marketing);
  auto table = ads ? context.catalog.resolve_ads(override_of(context, "ads"))
                   : context.catalog.resolve_events(override_of(context, "events"));
  if (!table) return std::unexpected(std::move(table.error()));
  const catalog::PhysicalTable& t = *table;
  const std::string dataset = ads ? "ad_data" : "events";
  register_table_dataset(registry, dataset, t);

  ir::AggregateQuery q;
  std::vector<result::QueryResultColumn> columns;
  for (const auto& d : spec.dimensions) {
    const auto* property = std::get_if<spec::PropertyRef>(&d.field.ref);
    if (property == nullptr) continue;
    ensure_field(registry, dataset, t.columns, property->property);
    q.dimensions.push_back({d.id, {ir::DimKind::Field{FieldRef::local(property->property)}}});
    columns.push_back(
        result_column(d.id, d.label.value_or(property->property), ColumnRole::Dimension, ColumnDataType::String));
  }
  if (q.dimensions.empty())
    return std::unexpected(QueryError::invalid_query("Breakdown hierarchy requires at least one property dimension."));
  for (const auto& m : spec.measures) {
    const auto* entity = std::get_if<spec::EntityMeasure>(&m.measure);
    if (entity == nullptr) continue;
    const auto& a = entity->aggregation;
    ir::MeasureExpr expr;
    auto field_for = [&](const std::string& name) {
      ensure_field(registry, dataset, t.columns, name);
      return FieldRef::local(name);
    };
    if (a == "count" || a == "total") {
      expr.node = ir::MeasureExpr::CountAll{};
    } else if (a == "sum" || a == "avg") {
      if (!entity->property)
        return std::unexpected(
            QueryError::invalid_query(fmt::format("Measure \"{}\" requires a property.", entity->id)));
      auto f = field_for(*entity->property);
      if (a == "sum")
        expr.node = ir::MeasureExpr::Sum{f};
      else
        expr.node = ir::MeasureExpr::Avg{f};
    } else if (a == "unique" || a == "count_distinct") {
      expr.node = ir::MeasureExpr::CountDistinct{
          entity->property ? field_for(*entity->property) : FieldRef::local(person_key_field(registry, dataset, t))};
    } else {
      return std::unexpected(QueryError::unsupported(fmt::format("Unsupported hierarchy aggregation \"{}\".", a)));
    }
    q.measures.push_back({entity->id, std::move(expr)});
    columns.push_back(result_column(entity->id, entity->display_name.value_or(entity->id), ColumnRole::Measure,
                                    ColumnDataType::Number));
  }
  if (ads && has(t, "v_date")) {
    q.filters.push_back(
        predicate(FieldRef::local("v_date"), ir::FilterOp::Gte, {SqlParam{date_text(window->range.start)}}));
    q.filters.push_back(
        predicate(FieldRef::local("v_date"), ir::FilterOp::Lte, {SqlParam{date_text(window->range.end)}}));
  } else if (auto time = events_time_column(t)) {
    // The range holds whatever the table keeps its time in, as in a funnel:
    // the engine's own events keep it as `timestamp`.
    const auto field = FieldRef::local(*time);
    q.filters.push_back(predicate(field, ir::FilterOp::Gte, {time_bound(*time, window->start)}));
    q.filters.push_back(predicate(field, ir::FilterOp::Lt, {time_bound(*time, window->end)}));
  } else if (!ads) {
    // Without a time the range could not hold, and the whole table would answer for it.
    return std::unexpected(QueryError::missing_field("Events table has no event_time, timestamp, or event_ms column."));
  }
  // Deleted rows stay out of every report, hierarchies too.
  if (has(t, "is_deleted")) q.filters.push_back(not_deleted());
  auto filters = lowered(registry, dataset, t.columns, spec.filters);
  if (!filters) return std::unexpected(std::move(filters.error()));
  q.filters.insert(q.filters.end(), filters->begin(), filters->end());
  std::vector<std::vector<std::uint32_t>> sets;
  for (std::size_t n = q.dimensions.size() + 1; n-- > 0;) {
    std::vector<std::uint32_t> set;
    for (std::uint32_t i = 0; i < n; ++i) set.push_back(i);
    sets.push_back(std::move(set));
  }
  q.grouping_sets = std::move(sets);
  for (const auto& d : q.dimensions) q.order_by.push_back({d.alias, false});
  // One row past the limit tells the run that the limit cut the answer.
  q.limit = compile::result_limit(std::nullopt, context.result_row_limit);
  q.source.source = ir::AggregateSource::Dataset{dataset};
  return plan_tail({std::move(q)}, std::move(registry), std::move(columns), one_table(t), context);
}

Result<PreparedQuery> prepare_funnel(const spec::QuerySpecV2& spec, const spec::CanonicalFunnelConfigV2& config,
                                     const QueryContext& context) {
  // A step that must not happen cannot be told to the funnel kernel yet;
  // ignoring it would count conversions it should not.
  if (!config.disqualifying_events.empty())
    return std::unexpected(QueryError::unsupported("Funnels with disqualifying events are not supported yet."));
  auto window = window_of(spec, context);
  if (!window) return std::unexpected(std::move(window.error()));
  auto table = context.catalog.resolve_events(override_of(context, "events"));
  if (!table) return std::unexpected(std::move(table.error()));
  const catalog::PhysicalTable& t = *table;
  auto registry = registry::SemanticRegistry::from_catalog(context.catalog);
  register_table_dataset(registry, "events", t);

  static constexpr std::uint64_t unit_ms[] = {1000, 60000, 3600000, 86400000};
  const std::uint64_t w =
      std::uint64_t{config.conversion_window.value} * unit_ms[static_cast<std::size_t>(config.conversion_window.unit)];
  // The window's end must stay a date-time the warehouse can compare with.
  const sys_seconds last = std::chrono::sys_days(std::chrono::year(9999) / 12 / 31);
  if (w / 1000 > static_cast<std::uint64_t>((last - window->end).count()))
    return std::unexpected(QueryError::invalid_query(
        "The conversion window reaches past the last date the warehouse can hold; choose a shorter window."));
  const sys_seconds e_prime = window->end + std::chrono::seconds(w / 1000);
  std::string entity = person_key_field(registry, "events", t);
  if (config.counting == spec::FunnelCounting::Sessions && has(t, "session_id")) {
    // Events mapped from a table carry no session: each person's events
    // without one are counted as that person's, as on a table without
    // sessions, rather than left out of every step. A table that names no
    // person counts its sessions alone.
    const std::string person = person_key_sql(t, "{alias}");
    entity = "session_id";
    if (has(t, "user_id") || person != "{alias}.\"user_id\"") {
      entity = "__tarvo_session";
      registry.datasets.at("events").fields.insert_or_assign(
          entity, registry::FieldDef{entity,
                                     {registry::FieldBinding::Expression{
                                         fmt::format("COALESCE('session:' || NULLIF(CAST({{alias}}.\"session_id\" AS "
                                                     "VARCHAR), ''), 'person:' || CAST({} AS VARCHAR))",
                                                     person),
                                         registry::ValueType::Text}}});
    }
  }
  const auto time_column = events_time_column(t);
  if (!time_column)
    return std::unexpected(QueryError::missing_field("Events table has no event_time, timestamp, or event_ms column."));
  const std::string time_field = *time_column;
  if (!has(t, "event_name"))
    return std::unexpected(QueryError::missing_field("Events table has no event_name column."));
  std::optional<std::string> constant;
  if (config.hold_constant)
    if (const auto* p = std::get_if<spec::PropertyRef>(&config.hold_constant->ref)) {
      ensure_field(registry, "events", t.columns, p->property);
      constant = p->property;
    }
  std::optional<std::string> breakdown;
  for (const auto& d : spec.dimensions)
    if (const auto* p = std::get_if<spec::PropertyRef>(&d.field.ref)) {
      ensure_field(registry, "events", t.columns, p->property);
      breakdown = p->property;
      break;
    }
  auto bound = [&](sys_seconds at) { return time_bound(time_field, at); };
  const auto time = FieldRef::local(time_field);
  std::vector<ir::FilterExpr> filters{predicate(time, ir::FilterOp::Gte, {bound(window->start)}),
                                      predicate(time, ir::FilterOp::Lt, {bound(e_prime)})};
  if (has(t, "is_deleted")) filters.push_back(not_deleted());
  auto rest = lowered(registry, "events", t.columns, spec.filters);
  if (!rest) return std::unexpected(std::move(rest.error()));
  filters.insert(filters.end(), rest->begin(), rest->end());
  std::vector<ir::FunnelStepIr> steps;
  for (std::size_t i = 0; i < config.steps.size(); ++i) {
    const auto& step = config.steps[i];
    std::vector<ir::FilterExpr> own;
    if (i == 0) own.push_back(predicate(time, ir::FilterOp::Lt, {bound(window->end)}));
    auto lowered_own =
        lowered(registry, "events", t.columns, step.filters.value_or(std::vector<spec::QueryFilterV2>{}));
    if (!lowered_own) return std::unexpected(std::move(lowered_own.error()));
    own.insert(own.end(), lowered_own->begin(), lowered_own->end());
    steps.push_back({step.label.value_or(step.event_name), step.event_name, std::move(own)});
  }
  ir::FunnelQuery q{"events",
                    entity,
                    time_field,
                    "event_name",
                    std::move(steps),
                    std::move(filters),
                    constant,
                    breakdown,
                    w,
                    config.allow_same_time.value_or(false),
                    config.counting == spec::FunnelCounting::TotalEntries,
                    2};
  std::vector<result::QueryResultColumn> columns;
  if (breakdown)
    columns.push_back(result_column("breakdown", *breakdown, ColumnRole::Dimension, ColumnDataType::String));
  columns.push_back(result_column("step", "Step", ColumnRole::Dimension, ColumnDataType::Number));
  columns.push_back(result_column("event", "Event", ColumnRole::Dimension, ColumnDataType::String));
  columns.push_back(result_column("users", "Users", ColumnRole::Measure, ColumnDataType::Number));
  columns.push_back(
      result_column("conversion_overall", "Overall Conversion %", ColumnRole::Measure, ColumnDataType::Number));
  columns.push_back(
      result_column("conversion_from_previous", "Step Conversion %", ColumnRole::Measure, ColumnDataType::Number));
  columns.push_back(result_column("median_seconds_from_previous", "Median Step Seconds", ColumnRole::Measure,
                                  ColumnDataType::Number));
  return plan_tail({std::move(q)}, std::move(registry), std::move(columns), one_table(t), context);
}

std::int64_t bucket_index(std::chrono::year_month_day anchor, std::chrono::year_month_day day, std::uint8_t grain) {
  const std::int64_t days = time::days_between(anchor, day);
  const std::int64_t months =
      (int(day.year()) - int(anchor.year())) * 12 + (int(unsigned(day.month())) - int(unsigned(anchor.month())));
  switch (grain) {
    case 0:
      return days;
    case 1:
      return days / 7;
    case 2:
      return months;
    case 3:
      return months / 3;
    default:
      return int(day.year()) - int(anchor.year());
  }
}

constexpr std::int64_t kDayMicros = 86'400'000'000;

// The microseconds from `anchor`'s local midnight to the local time of the
// stored instant `tt`: the instant moved by the window's offsets, each in
// force from its change on (worked out once, not per row). The statement
// reads no row before the range's first local midnight, on or after the
// anchor, so the difference is never negative and integer division floors it.
std::string local_micros_since(std::string_view tt, sys_seconds start, sys_seconds end, const date::time_zone& zone,
                               std::chrono::year_month_day anchor) {
  const auto spans = time::tz_spans_in_window(start, end, zone);
  auto micros = [](const time::TzSpan& span) { return std::int64_t{span.offset_minutes} * 60'000'000; };
  std::string offset;
  if (spans.size() > 1) {
    offset = " + CASE";
    for (std::size_t i = 0; i + 1 < spans.size(); ++i)
      offset += fmt::format(" WHEN CAST({} AS TIMESTAMP) < TIMESTAMP '{}' THEN {}", tt,
                            time::format_utc(spans[i + 1].start), micros(spans[i]));
    offset += fmt::format(" ELSE {} END", micros(spans.back()));
  } else if (spans[0].offset_minutes != 0) {
    offset = fmt::format(" + {}", micros(spans[0]));
  }
  const std::int64_t since = std::chrono::sys_days(anchor).time_since_epoch().count() * kDayMicros;
  return fmt::format("(epoch_us(CAST({} AS TIMESTAMP)){} - {})", tt, offset, since);
}

Result<PreparedQuery> prepare_retention(const spec::QuerySpecV2& spec, const spec::RetentionConfigV2& config,
                                        const QueryContext& context) {
  // The kernel counts people; answering that for a retention of value
  // would show counts as amounts.
  if (config.value_basis && *config.value_basis != spec::ValueBasis::Count)
    return std::unexpected(QueryError::unsupported(
        "Retention by value is not supported yet: choose the count basis, which counts returning people."));
  auto window = window_of(spec, context);
  if (!window) return std::unexpected(std::move(window.error()));
  auto table = context.catalog.resolve_events(override_of(context, "events"));
  if (!table) return std::unexpected(std::move(table.error()));
  const catalog::PhysicalTable& t = *table;
  // Whole numbers are counted as they are stored; any other key as its text.
  const std::string entity = person_key_sql(t, "t0");
  const std::string key = person_key_is_integer(t) ? entity : fmt::format("CAST({} AS VARCHAR)", entity);
  std::string time_column = has(t, "event_time") ? "event_time" : has(t, "timestamp") ? "timestamp" : "";
  if (time_column.empty())
    return std::unexpected(
        QueryError::missing_field("Retention requires event_time (or timestamp) on the events table."));
  if (!has(t, "event_name"))
    return std::unexpected(QueryError::missing_field("Retention requires event_name on the events table."));
  const auto grain = static_cast<std::uint8_t>(config.granularity);
  // Weeks follow the range's start of week; without one they stay Monday's.
  const auto& week_day = spec.time_range.start_of_week;
  const unsigned week_start = week_day ? static_cast<unsigned>(*week_day) : 1;
  auto buckets = cohort_buckets(window->range.start, window->range.end, grain, config.periods, week_start);
  auto [s, e] = time::utc_timestamp_bounds(window->range.start, buckets.observation_end, *window->zone);
  auto quoted_time = sql::quote_ident(time_column, "time column");
  if (!quoted_time) return std::unexpected(std::move(quoted_time.error()));
  const std::string tt = "t0." + *quoted_time;
  const auto anchor = bucket_start(window->range.start, grain, week_start);
  std::string index;
  if (grain <= 1) {
    // Days and weeks (from any start of week: the anchor is one) as whole units of local time since the anchor.
    index = fmt::format("CAST({} // {} AS INTEGER)", local_micros_since(tt, s, e, *window->zone, anchor),
                        grain == 0 ? kDayMicros : 7 * kDayMicros);
  } else {
    const std::string local = time::local_ts_case_sql(tt, s, e, *window->zone);
    static constexpr const char* bucket_forms[] = {"CAST(date_trunc('month', CAST({} AS DATE)) AS DATE)",
                                                   "CAST(date_trunc('quarter', CAST({} AS DATE)) AS DATE)",
                                                   "CAST(date_trunc('year', CAST({} AS DATE)) AS DATE)"};
    static constexpr const char* index_forms[] = {"CAST(datediff('month', DATE '{}', {}) AS INTEGER)",
                                                  "CAST(datediff('month', DATE '{}', {}) // 3 AS INTEGER)",
                                                  "CAST(datediff('year', DATE '{}', {}) AS INTEGER)"};
    const std::size_t g = std::min<std::size_t>(grain, 4) - 2;
    index =
        fmt::format(fmt::runtime(index_forms[g]), date_text(anchor), fmt::format(fmt::runtime(bucket_forms[g]), local));
  }
  auto table_text = sql::quote_table(t.schema, t.table);
  if (!table_text) return std::unexpected(std::move(table_text.error()));
  const std::string deletion = has(t, "is_deleted") ? "\n  AND COALESCE(t0.\"is_deleted\", FALSE) = FALSE" : "";
  // The query's filters keep the events a cohort is formed of and the
  // returns alike, as a funnel's keep its steps; their values are bound
  // after the statement's own.
  auto registry = registry::SemanticRegistry::from_catalog(context.catalog);
  register_table_dataset(registry, "events", t);
  auto kept = lowered(registry, "events", t.columns, spec.filters);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::string filtered;
  std::vector<SqlParam> filter_params;
  const render::FieldScope scope{render::FieldScope::Single{"t0", &registry.datasets.at("events")}};
  for (const auto& f : *kept) {
    auto where = render::render_filter(f, scope, filter_params);
    if (!where) return std::unexpected(std::move(where.error()));
    filtered += fmt::format("\n  AND ({})", *where);
  }
  // Rows are read to the end of the last cohort's periods, but a cohort
  // event counts only on or before the range's last day: someone whose
  // first one came later is in no cohort of the range.
  const auto cohort_end = time::utc_timestamp_bounds(window->range.start, window->range.end, *window->zone).second;
  std::string statement = fmt::format(
      "SELECT\n  {5} AS entity_key,\n  {1} AS bucket_index,\n  CAST((CASE WHEN t0.\"event_name\" = "
      "? AND {3} < CAST(? AS TIMESTAMP) "
      "THEN 1 ELSE 0 END) | (CASE WHEN t0.\"event_name\" = ? THEN 2 ELSE 0 END) AS UTINYINT) AS role_mask\nFROM {2} "
      "t0\nWHERE {0} IS NOT NULL\n  AND {3} >= CAST(? AS TIMESTAMP)\n  AND {3} < CAST(? AS TIMESTAMP)\n  AND "
      "t0.\"event_name\" IN (?, ?){4}{6}",
      entity, index, *table_text, tt, deletion, key, filtered);
  std::vector<SqlParam> params{{config.cohort_event},   {timestamp_text(cohort_end)}, {config.returning_event},
                               {timestamp_text(s)},     {timestamp_text(e)},          {config.cohort_event},
                               {config.returning_event}};
  params.insert(params.end(), filter_params.begin(), filter_params.end());
  std::vector<result::QueryResultColumn> columns{
      result_column("cohort_date", "Cohort Date", ColumnRole::Dimension, ColumnDataType::Date),
      result_column("period", "Period", ColumnRole::Dimension, ColumnDataType::Number),
      result_column("cohort_size", "Cohort Size", ColumnRole::Measure, ColumnDataType::Number),
      result_column("retained_users", "Retained Users", ColumnRole::Measure, ColumnDataType::Number),
      result_column("retention_pct", "Retention %", ColumnRole::Measure, ColumnDataType::Number)};
  const auto today = time::today_in(*window->zone, context.now);
  PreparedQuery::Retention r{
      CompiledQuery{context.result_row_limit, std::nullopt, std::move(statement), std::move(columns), {}, one_table(t)},
      std::move(params),
      std::move(buckets.labels),
      config.periods,
      static_cast<std::uint8_t>(config.retention_type),
      bucket_index(anchor, today, grain)};
  return PreparedQuery{std::move(r)};
}

// The text of a cohort configuration key, when it is one.
std::optional<std::string> config_text(const spec::CohortConfig& config, std::string_view key) {
  if (config.value.kind != decode::Kind::Mapping) return std::nullopt;
  for (const auto& entry : config.value.entries())
    if (entry.key.view() == key) {
      if (entry.value.kind == decode::Kind::String) return std::string(entry.value.text());
      return std::nullopt;
    }
  return std::nullopt;
}

Result<PreparedQuery> prepare_cohort(const spec::QuerySpecV2& spec, const spec::CohortConfig& config,
                                     const QueryContext& context) {
  auto window = window_of(spec, context);
  if (!window) return std::unexpected(std::move(window.error()));
  auto table = context.catalog.resolve_events(override_of(context, "events"));
  if (!table) return std::unexpected(std::move(table.error()));
  const catalog::PhysicalTable& events = *table;
  const auto* people = context.catalog.resolve_first(catalog::people_candidates());
  if (people == nullptr) return std::unexpected(people_table_error());
  auto granularity = config_text(config, "granularity");
  // A month or quarter cohort would silently come out weekly.
  if (granularity && *granularity != "day" && *granularity != "week")
    return std::unexpected(QueryError::invalid_query(
        fmt::format("Cohort granularity \"{}\" is not supported; use \"day\" or \"week\".", *granularity)));
  auto registry = registry::SemanticRegistry::from_catalog(context.catalog);
  register_table_dataset(registry, "events", events);
  register_table_dataset(registry, "people", *people);
  // A cohort counts the people it joins to the people table, so it counts
  // them by the key of that join and not by an event's own ids.
  const std::string person_key = person_key_column(events.columns);
  // The engine's own events keep their time as `timestamp`; events kept by
  // the day are counted by their day whatever other time they carry. A
  // `timestamp` column of numbers or texts holds no time to bucket.
  const auto& event_fields = registry.datasets.at("events").fields;
  const auto stamp = event_fields.find("timestamp");
  const bool stamped = has(events, "timestamp") && stamp != event_fields.end() &&
                       stamp->second.binding.value_type() == registry::ValueType::Timestamp;
  const std::string time_field = has(events, "event_time")  ? "event_time"
                                 : has(events, "event_day") ? "event_day"
                                 : stamped                  ? "timestamp"
                                                            : "event_day";
  std::string cohort_field = config_text(config, "cohortField")
                                 .value_or(people->has_column("first_seen_at") ? "first_seen_at" : "first_seen_day");
  const std::int32_t grain = time_field == "event_day" ? 2 : granularity == "day" ? 0 : 1;
  // A time held as a day is that day in every zone, as a first day is.
  const auto timed = event_fields.find(time_field);
  const bool time_in_days = time_field != "event_day" && timed != event_fields.end() &&
                            timed->second.binding.value_type() == registry::ValueType::Date;
  // Buckets follow each day's own offset: a window across a clock change
  // has more than one.
  using B = registry::FieldBinding;
  std::string bucket_time = time_field, bucket_cohort = cohort_field;
  if (grain != 2 && !time_in_days) {
    bucket_time = "local_event_time";
    registry.datasets.at("events").fields.insert_or_assign(
        bucket_time,
        registry::FieldDef{bucket_time,
                           {B::Expression{time::local_ts_case_sql(fmt::format("{{alias}}.\"{}\"", time_field),
                                                                  window->start, window->end, *window->zone),
                                          registry::ValueType::Timestamp}}});
  }
  // Events counted by the day they hold meet their people on a day too.
  const bool day_events = time_field == "event_day" && timed != event_fields.end() &&
                          timed->second.binding.value_type() == registry::ValueType::Date;
  if (grain != 2 || day_events) {
    // A cohort's instant, whichever column holds it, falls on the local day
    // its people's events are counted on.
    auto& people_fields = registry.datasets.at("people").fields;
    const auto held = people_fields.find(cohort_field);
    if (held != people_fields.end() && people->has_column(cohort_field) &&
        held->second.binding.value_type() == registry::ValueType::Timestamp) {
      auto quoted = sql::quote_ident(cohort_field, "cohort field");
      if (!quoted) return std::unexpected(std::move(quoted.error()));
      bucket_cohort = "local_" + cohort_field;
      // The range bounds a first-seen instant alone; any other field's
      // instants may lie in any year, and each takes the offset in force at
      // it: those of the zone from 1900 to ten years past the range.
      const bool in_range = cohort_field == "first_seen_at";
      const sys_seconds from =
          in_range ? window->start : sys_seconds(std::chrono::sys_days(std::chrono::year(1900) / 1 / 1));
      const sys_seconds to =
          in_range ? window->end
                   : window->end + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::years(10));
      std::string local = time::local_ts_case_sql("{alias}." + *quoted, from, to, *window->zone);
      if (grain == 2) local = fmt::format("CAST({} AS DATE)", local);
      people_fields.insert_or_assign(
          bucket_cohort,
          registry::FieldDef{bucket_cohort,
                             {B::Expression{std::move(local),
                                            grain == 2 ? registry::ValueType::Date : registry::ValueType::Timestamp}}});
    }
  }
  std::vector<ir::FilterExpr> filters;
  if (time_in_days) {
    filters.push_back(
        predicate(FieldRef::local(time_field), ir::FilterOp::Gte, {SqlParam{date_text(window->range.start)}}));
    filters.push_back(
        predicate(FieldRef::local(time_field), ir::FilterOp::Lte, {SqlParam{date_text(window->range.end)}}));
  } else if (time_field != "event_day") {
    filters.push_back(
        predicate(FieldRef::local(time_field), ir::FilterOp::Gte, {SqlParam{timestamp_text(window->start)}}));
    filters.push_back(
        predicate(FieldRef::local(time_field), ir::FilterOp::Lt, {SqlParam{timestamp_text(window->end)}}));
  }
  if (cohort_field == "first_seen_at") {
    const auto seen = FieldRef::join("person", "first_seen_at");
    const auto held = registry.datasets.at("people").fields.find(cohort_field);
    if (held != registry.datasets.at("people").fields.end() &&
        held->second.binding.value_type() == registry::ValueType::Date) {
      // Days are the range's own days: its UTC instants would cut them where
      // the zone's midnight falls on the UTC calendar.
      filters.push_back(predicate(seen, ir::FilterOp::Gte, {SqlParam{date_text(window->range.start)}}));
      filters.push_back(predicate(seen, ir::FilterOp::Lte, {SqlParam{date_text(window->range.end)}}));
    } else {
      filters.push_back(predicate(seen, ir::FilterOp::Gte, {SqlParam{timestamp_text(window->start)}}));
      filters.push_back(predicate(seen, ir::FilterOp::Lt, {SqlParam{timestamp_text(window->end)}}));
    }
  }
  if (auto event = config_text(config, "eventName"))
    filters.push_back(predicate(FieldRef::local("event_name"), ir::FilterOp::Eq, {SqlParam{*event}}));
  if (has(events, "is_deleted")) filters.push_back(not_deleted());
  auto rest = lowered(registry, "events", events.columns, spec.filters);
  if (!rest) return std::unexpected(std::move(rest.error()));
  filters.insert(filters.end(), rest->begin(), rest->end());
  ir::CohortQuery q{"events",
                    person_key,
                    bucket_time,
                    "person",
                    bucket_cohort,
                    std::move(filters),
                    {{"cohort_bucket", false}, {"activity_bucket", false}},
                    grain,
                    0};
  std::vector<result::QueryResultColumn> columns{
      result_column("activity_bucket", "Activity Bucket", ColumnRole::Dimension, ColumnDataType::Date),
      result_column("cohort_bucket", "Cohort Bucket", ColumnRole::Dimension, ColumnDataType::Date),
      result_column("active_people", "Active People", ColumnRole::Measure, ColumnDataType::Number)};
  return plan_tail({std::move(q)}, std::move(registry), std::move(columns), {events.table_ref(), people->table_ref()},
                   context);
}

Result<PreparedQuery> prepare_attribution(const spec::QuerySpecV2& spec, const spec::AttributionConfigV2& config,
                                          const QueryContext& context) {
  auto window = window_of(spec, context);
  if (!window) return std::unexpected(std::move(window.error()));
  // The lookback's start must stay a date-time the warehouse can compare with.
  const sys_seconds first = std::chrono::sys_days(std::chrono::year(1) / 1 / 1);
  if (std::int64_t{config.lookback_days} * 86400 > (window->start - first).count())
    return std::unexpected(QueryError::invalid_query(
        "The lookback reaches before the first date the warehouse can hold; choose a shorter lookback."));
  const sys_seconds lookback_start = window->start - std::chrono::days(config.lookback_days);
  auto table = context.catalog.resolve_events(override_of(context, "events"));
  if (!table) return std::unexpected(std::move(table.error()));
  const catalog::PhysicalTable& t = *table;
  const std::string entity = person_key_sql(t, "t0");
  // The engine's own events keep their time as `timestamp`.
  const std::string time_column = has(t, "event_time") ? "event_time" : has(t, "timestamp") ? "timestamp" : "";
  if (time_column.empty() || !has(t, "event_name"))
    return std::unexpected(QueryError::missing_field(
        "Attribution requires event_time (or timestamp) and event_name on the events table."));
  std::string channel;
  if (has(t, config.group_by)) {
    auto quoted = sql::quote_ident(config.group_by, "group_by column");
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    channel = fmt::format("CAST(t0.{} AS VARCHAR)", *quoted);
  } else if (has(t, "properties")) {
    auto json = sql::json_extract_string_sql("t0.\"properties\"", config.group_by);
    if (!json) return std::unexpected(std::move(json.error()));
    channel = *json;
  } else {
    return std::unexpected(QueryError::missing_field(
        fmt::format("Attribution group_by field \"{}\" not found on {}.{} (and no properties JSON column).",
                    config.group_by, t.schema, t.table)));
  }
  std::string value = has(t, "value") ? "COALESCE(CAST(t0.\"value\" AS DOUBLE), 0.0)" : "0.0";
  if (config.value_property) {
    if (has(t, *config.value_property)) {
      auto quoted = sql::quote_ident(*config.value_property, "value property");
      if (!quoted) return std::unexpected(std::move(quoted.error()));
      value = fmt::format("COALESCE(TRY_CAST(t0.{} AS DOUBLE), 0.0)", *quoted);
    } else if (has(t, "properties")) {
      auto json = sql::json_extract_string_sql("t0.\"properties\"", *config.value_property);
      if (!json) return std::unexpected(std::move(json.error()));
      value = fmt::format("COALESCE(TRY_CAST({} AS DOUBLE), 0.0)", *json);
    }
  }
  auto table_text = sql::quote_table(t.schema, t.table);
  if (!table_text) return std::unexpected(std::move(table_text.error()));
  auto conversion = sql::sql_string(config.conversion_event);
  if (!conversion) return std::unexpected(std::move(conversion.error()));
  const std::string deletion = has(t, "is_deleted") ? "\n  AND COALESCE(t0.\"is_deleted\", FALSE) = FALSE" : "";
  // The query's filters keep the conversions and the touches alike; their
  // values are bound after the two bounds of the lookback and the range.
  auto registry = registry::SemanticRegistry::from_catalog(context.catalog);
  register_table_dataset(registry, "events", t);
  auto kept = lowered(registry, "events", t.columns, spec.filters);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::string filtered;
  std::vector<SqlParam> params{SqlParam{timestamp_text(lookback_start)}, SqlParam{timestamp_text(window->end)}};
  const render::FieldScope scope{render::FieldScope::Single{"t0", &registry.datasets.at("events")}};
  for (const auto& f : *kept) {
    auto where = render::render_filter(f, scope, params);
    if (!where) return std::unexpected(std::move(where.error()));
    filtered += fmt::format("\n  AND ({})", *where);
  }
  std::string statement = fmt::format(
      "SELECT\n  CAST({0} AS VARCHAR) AS entity_key,\n  epoch_us(CAST(t0.\"{6}\" AS TIMESTAMP)) AS "
      "time_us,\n  "
      "(t0.\"event_name\" = {1}) AS is_conversion,\n  CASE WHEN t0.\"event_name\" = {1} THEN {2} ELSE 0.0 END AS "
      "conversion_value,\n  {3} AS channel_val\nFROM {4} t0\nWHERE {0} IS NOT NULL\n  AND t0.\"{6}\" >= "
      "CAST(? AS TIMESTAMP)\n  AND t0.\"{6}\" < CAST(? AS TIMESTAMP)\n  AND (t0.\"event_name\" = {1} OR ({3}) "
      "IS NOT NULL){5}{7}",
      entity, *conversion, value, channel, *table_text, deletion, time_column, filtered);
  std::vector<result::QueryResultColumn> columns{
      result_column("channel", config.group_by, ColumnRole::Dimension, ColumnDataType::String),
      result_column("model", "Attribution Model", ColumnRole::Dimension, ColumnDataType::String),
      result_column("conversions", "Attributed Conversions", ColumnRole::Measure, ColumnDataType::Number),
      result_column("revenue", "Attributed Revenue", ColumnRole::Measure, ColumnDataType::Number),
      result_column("share_pct", "Share %", ColumnRole::Measure, ColumnDataType::Number)};
  PreparedQuery::Attribution a{
      CompiledQuery{context.result_row_limit, std::nullopt, std::move(statement), std::move(columns), {}, one_table(t)},
      std::move(params),
      config.models,
      config.model_version_ids.value_or(std::vector<std::string>{}),
      config.group_by,
      std::int64_t{window->start.time_since_epoch().count()} * 1000000,
      std::int64_t{config.lookback_days} * 86400000000};
  return PreparedQuery{std::move(a)};
}

}  // namespace

std::expected<PreparedQuery, QueryError> prepare(const spec::QuerySpecV2& spec, const QueryContext& context) {
  if (auto valid = spec.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto unique = unique_ids(spec); !unique) return std::unexpected(std::move(unique.error()));
  const auto& config = spec.report.config;
  if (const auto* s = std::get_if<spec::SegmentationConfig>(&config)) {
    if (s->breakdown_hierarchy.value_or(false)) return prepare_hierarchy(spec, context);
    const bool events_only =
        !spec.entities.empty() && std::all_of(spec.entities.begin(), spec.entities.end(),
                                              [](const auto& e) { return e.kind == spec::SemanticEntityKind::Events; });
    if (events_only) return prepare_events_segmentation(spec, context);
    auto compiled = compile::compile_native(spec, s->missing_value_policy == spec::MissingValuePolicy::Zero, context);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    return PreparedQuery{PreparedQuery::Native{std::move(*compiled)}};
  }
  if (const auto* f = std::get_if<spec::CanonicalFunnelConfigV2>(&config)) return prepare_funnel(spec, *f, context);
  if (const auto* r = std::get_if<spec::RetentionConfigV2>(&config)) return prepare_retention(spec, *r, context);
  if (const auto* a = std::get_if<spec::AttributionConfigV2>(&config)) return prepare_attribution(spec, *a, context);
  return prepare_cohort(spec, std::get<spec::CohortConfig>(config), context);
}

}  // namespace tarvo_query::bridge
