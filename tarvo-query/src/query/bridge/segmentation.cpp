/*
 * Turns a segmentation spec into an aggregate query over the events table, plans it, renders it to
 * SQL and returns the compiled result together with the logical query and the registry. Zone,
 * refused settings, time range and table are checked first, so the later steps can rely on them.
 * The loops over dimensions and measures then fill the query and the result columns in step,
 * registering the fields they name as they go. Planning comes last because it takes that registry.
 * A failure at any step returns at once as an error, with nothing partial handed out.
 */
#include "query/bridge/segmentation.hpp"

#include <fmt/format.h>

#include "query/bridge/blocks.hpp"
#include "query/compile/result_options.hpp"
#include "query/planner/planner.hpp"
#include "query/render/aggregate.hpp"
#include "query/time/bucket.hpp"
#include "query/time/calendar.hpp"
#include "query/time/zone.hpp"
#include "text/trim.hpp"

namespace tarvo_query::bridge {
namespace {

using error::QueryError;
using ir::FieldRef;
using ir::SqlParam;
using result::ColumnDataType;
using result::ColumnRole;
template <class T>
using Result = std::expected<T, QueryError>;

QueryError not_yet(std::string_view key) {
  return QueryError::unsupported(fmt::format("Segment reports over events do not support \"{}\" yet.", key));
}

// The first setting the plan form cannot answer, by its key.
std::optional<QueryError> refused(const spec::QuerySpecV2& spec) {
  // If both comparison settings are present, the message names "compare".
  if (spec.compare || spec.comparison_time_range) return not_yet(spec.compare ? "compare" : "comparisonTimeRange");
  if (spec.result_options) return not_yet("resultOptions");
  // std::get throws when the config holds another report's alternative, so the caller must already
  // have routed a segmentation spec here.
  const auto& config = std::get<spec::SegmentationConfig>(spec.report.config);
  if (config.missing_value_policy == spec::MissingValuePolicy::Zero) return not_yet("missingValuePolicy");
  for (const auto& d : spec.dimensions) {
    if (d.date_grouping) return not_yet("dateGrouping");
    if (d.text_normalization) return not_yet("textNormalization");
    if (d.value_grouping) return not_yet("valueGrouping");
  }
  for (const auto& m : spec.measures) {
    switch (m.kind()) {
      case spec::MeasureKind::Formula:
        return not_yet("formula");
      case spec::MeasureKind::Metric:
        return not_yet("metric");
      case spec::MeasureKind::Audience:
        return not_yet("audience");
      case spec::MeasureKind::Event: {
        const auto& e = std::get<spec::EventMeasure>(m.measure);
        // An explicit false counts as not set here, whereas the other event settings are refused
        // as soon as they are present.
        if (e.first_time_only.value_or(false)) return not_yet("firstTimeOnly");
        if (e.member_qualification) return not_yet("memberQualification");
        if (e.over_time) return not_yet("overTime");
        if (e.source_id) return not_yet("sourceId");
        if (e.source_ids) return not_yet("sourceIds");
        break;
      }
      case spec::MeasureKind::Entity: {
        const auto& e = std::get<spec::EntityMeasure>(m.measure);
        if (e.over_time) return not_yet("overTime");
        if (e.source_id) return not_yet("sourceId");
        break;
      }
    }
  }
  return std::nullopt;
}

// Converts by underlying value alone, so both enums must give each grain the same number.
time::Grain grain_of(spec::TimeGrain g) { return static_cast<time::Grain>(static_cast<std::uint8_t>(g)); }

// Indexed by the enumerator's value: 0 gives "hour", 2 gives "week". The array must keep the order
// of time::Grain and grow along with it.
const char* grain_name(time::Grain g) {
  static constexpr const char* names[] = {"hour", "day", "week", "month", "quarter", "year"};
  return names[static_cast<std::size_t>(g)];
}

}  // namespace

std::expected<PreparedQuery, QueryError> prepare_events_segmentation(const spec::QuerySpecV2& spec,
                                                                     const QueryContext& context) {
  // The zone is looked up before the refusals, so an unknown timezone is reported even when the
  // spec also holds an unsupported setting.
  auto zone = time::find_zone(context.timezone);
  if (!zone)
    return std::unexpected(
        QueryError::invalid_query(fmt::format("Unknown reporting timezone \"{}\".", context.timezone)));
  if (auto refusal = refused(spec)) return std::unexpected(std::move(*refusal));
  const auto& tr = spec.time_range;
  // The range is resolved for all_time too, because the local time and bucket SQL are built from
  // its bounds. Only the two time filters near the end are left out.
  const bool all_time = tr.preset == "all_time";
  time::RangeRequest request{
      tr.preset, tr.start, tr.end, tr.fiscal_year_start_month,
      tr.start_of_week ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*tr.start_of_week)) : std::nullopt};
  auto range = time::resolve_time_range(request, **zone, context.now);
  if (!range) return std::unexpected(std::move(range.error()));
  const auto [from, to] = time::utc_timestamp_bounds(range->start, range->end, **zone);
  auto override_ref = context.table_overrides.contains("events")
                          ? std::optional<catalog::TableRef>(context.table_overrides.at("events"))
                          : std::nullopt;
  auto table = context.catalog.resolve_events(override_ref);
  if (!table) return std::unexpected(std::move(table.error()));
  const catalog::PhysicalTable& t = *table;
  // event_time wins when the table has both columns. The chosen name feeds the bucket expressions,
  // the names of the bucket fields and the range filters, so all three read the same column.
  const std::string time_column = t.has_column("event_time")  ? "event_time"
                                  : t.has_column("timestamp") ? "timestamp"
                                                              : "";
  if (time_column.empty())
    return std::unexpected(QueryError::missing_field("Events table has no event_time or timestamp column."));
  auto registry = registry::SemanticRegistry::from_catalog(context.catalog);
  // Must come before the lookup below, since at() only finds a dataset that is already registered.
  register_table_dataset(registry, "events", t);
  auto& events = registry.datasets.at("events");

  ir::AggregateQuery q;
  std::vector<result::QueryResultColumn> columns;
  std::optional<std::string> time_alias;
  const auto calendar = time::calendar_of(request);
  // Each day keeps its own UTC offset, so a bucket never straddles a clock change.
  const std::string utc = fmt::format("{{alias}}.\"{}\"", time_column);
  // The doubled braces in the format string come out as a literal {alias}, so event_time gives
  // {alias}."event_time", with the alias left as a placeholder. The local form is built on top of
  // that expression.
  const std::string local = time::local_ts_case_sql(utc, from, to, **zone);
  for (const auto& d : spec.dimensions) {
    if (const auto* p = std::get_if<spec::PropertyRef>(&d.field.ref)) {
      ensure_field(registry, "events", t.columns, p->property);
      q.dimensions.push_back({d.id, {ir::DimKind::Field{FieldRef::local(p->property)}}});
      columns.push_back(
          result_column(d.id, d.label.value_or(p->property), ColumnRole::Dimension, ColumnDataType::String));
    } else if (const auto* tm = std::get_if<spec::TimeRef>(&d.field.ref)) {
      const auto grain = grain_of(tm->grain);
      // Hours are cut from the UTC expression and typed as Timestamp, while coarser grains are cut
      // from the local one and typed as Date.
      auto bucket = grain == time::Grain::Hour
                        ? std::expected<std::string, QueryError>(time::hour_start_sql(utc, from, to, **zone))
                        : time::bucket_date_sql(local, grain, calendar, *range, std::nullopt, std::nullopt, false);
      if (!bucket) return std::unexpected(std::move(bucket.error()));
      // A weekly grain on event_time is registered as event_time_week_bucket. Two time dimensions
      // of one grain share that name and the same expression, so the second assignment changes
      // nothing; their aliases still differ by dimension id.
      const std::string name = fmt::format("{}_{}_bucket", time_column, grain_name(grain));
      events.fields.insert_or_assign(
          name, registry::FieldDef{name,
                                   {registry::FieldBinding::Expression{*bucket, grain == time::Grain::Hour
                                                                                    ? registry::ValueType::Timestamp
                                                                                    : registry::ValueType::Date}}});
      q.dimensions.push_back({d.id, {ir::DimKind::Field{FieldRef::local(name)}}});
      columns.push_back(result_column(d.id, d.label.value_or("Period"), ColumnRole::Dimension, ColumnDataType::Date));
      // With several time dimensions the last one becomes the leading sort key, and the earlier
      // ones sort at the end with the other breakdowns.
      time_alias = d.id;
    }
  }

  // Counted in a pass of their own, because where an event name goes depends on the totals and not
  // on the measures seen so far.
  std::size_t event_measures = 0, entity_measures = 0;
  for (const auto& m : spec.measures) {
    event_measures += m.kind() == spec::MeasureKind::Event;
    entity_measures += m.kind() == spec::MeasureKind::Entity;
  }
  // Holds the name when it may filter the whole query. A query-wide filter would also cut the rows
  // that other measures count, so with measures on "signup" and "purchase" the event count is 2,
  // this stays empty and each name becomes a filter of its own measure.
  std::optional<std::string> query_event;
  for (const auto& m : spec.measures) {
    const auto* event = std::get_if<spec::EventMeasure>(&m.measure);
    const auto* entity = std::get_if<spec::EntityMeasure>(&m.measure);
    if (event == nullptr && entity == nullptr) continue;
    const std::string& id = event ? event->id : entity->id;
    const std::string& aggregation = event ? event->aggregation : entity->aggregation;
    const auto& property = event ? event->property : entity->property;
    // Registers the column before returning the reference, so that the registry knows each
    // property a measure reads by the time the plan is made.
    auto field_for = [&](const std::string& name) {
      ensure_field(registry, "events", t.columns, name);
      return FieldRef::local(name);
    };
    ir::MeasureExpr expr;
    // Sum and average fall back to a property called "value" when the measure names none.
    if (aggregation == "sum") {
      expr.node = ir::MeasureExpr::Sum{field_for(property.value_or("value"))};
    } else if (aggregation == "avg") {
      expr.node = ir::MeasureExpr::Avg{field_for(property.value_or("value"))};
    } else if (aggregation == "count" || aggregation == "total") {
      // Counts rows; a property given with the measure plays no part.
      expr.node = ir::MeasureExpr::CountAll{};
    } else if (aggregation == "unique" || aggregation == "count_distinct") {
      // With a property this counts its distinct values, without one the distinct values of the
      // table's person key.
      expr.node = ir::MeasureExpr::CountDistinct{property ? field_for(*property)
                                                          : FieldRef::local(person_key_field(registry, "events", t))};
    } else {
      return std::unexpected(
          QueryError::unsupported(fmt::format("Unsupported events aggregation \"{}\".", aggregation)));
    }
    std::vector<ir::FilterExpr> own;
    if (event) {
      // The name is trimmed before the comparison, so " * " behaves like "*". An empty name and
      // the two wildcards add no condition.
      const auto name = std::string(text::trim_unicode(event->event_name));
      if (!name.empty() && name != "__all__" && name != "*") {
        // The one event measure of a query names the events of the whole query;
        // beside entity measures it keeps to its own.
        if (event_measures == 1 && entity_measures == 0)
          query_event = name;
        else
          own.push_back(predicate(FieldRef::local("event_name"), ir::FilterOp::Eq, {SqlParam{name}}));
      }
    }
    auto measure_filters = event ? &event->filters : &entity->filters;
    for (const auto& f : *measure_filters) {
      auto lowered = lower_filter(registry, "events", t.columns, f);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      // A filter can lower to nothing without being an error, and is then skipped.
      if (*lowered) own.push_back(std::move(**lowered));
    }
    if (!own.empty()) {
      ir::FilterExpr filter = own.size() == 1 ? std::move(own[0]) : ir::FilterExpr{ir::FilterExpr::And{std::move(own)}};
      // A lone filter is used as it is and several are joined with And. The old expression is
      // moved into a temporary before the assignment, which lets expr be both source and target.
      expr = ir::MeasureExpr{ir::MeasureExpr::Filtered{std::move(filter), std::move(expr)}};
    }
    const auto label = event ? event->label : entity->label;
    q.measures.push_back({id, std::move(expr)});
    columns.push_back(result_column(id, label.value_or(id), ColumnRole::Measure, ColumnDataType::Number));
  }
  // A report without measures still answers, with a row count. This also guarantees that the sort
  // further down finds a first measure.
  if (q.measures.empty()) {
    // The count is a column of the answer beside the breakdowns; one of
    // them of the same id would lose its values to it.
    for (const auto& d : q.dimensions)
      if (d.alias == "count")
        return std::unexpected(QueryError::invalid_query(
            "The id \"count\" is the column of the count a report without measures gives: give the dimension "
            "another id."));
    q.measures.push_back({"count", {ir::MeasureExpr::CountAll{}}});
    columns.push_back(result_column("count", "Count", ColumnRole::Measure, ColumnDataType::Number));
  }

  if (query_event)
    q.filters.push_back(predicate(FieldRef::local("event_name"), ir::FilterOp::Eq, {SqlParam{*query_event}}));
  // The range is half-open: an event exactly at the start is in, one exactly at the end is out.
  if (!all_time) {
    q.filters.push_back(predicate(FieldRef::local(time_column), ir::FilterOp::Gte, {SqlParam{timestamp_text(from)}}));
    q.filters.push_back(predicate(FieldRef::local(time_column), ir::FilterOp::Lt, {SqlParam{timestamp_text(to)}}));
  }
  // Added only when the column exists, as the condition would otherwise name a column the table
  // lacks.
  if (t.has_column("is_deleted")) q.filters.push_back(not_deleted());
  for (const auto& f : spec.filters) {
    auto lowered = lower_filter(registry, "events", t.columns, f);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    if (*lowered) q.filters.push_back(std::move(**lowered));
  }
  // The sort runs by time bucket, then first measure, then the remaining breakdowns. Dimensions
  // country and day with a measure total sort by day, total, country.
  if (time_alias) q.order_by.push_back({*time_alias, false});
  q.order_by.push_back({q.measures.front().alias, true});
  // Rows tied on those go by their breakdown values, so that a limit keeps
  // the same rows on every run over the same data.
  for (const auto& d : q.dimensions)
    if (!time_alias || d.alias != *time_alias) q.order_by.push_back({d.alias, false});
  // One row past the limit tells the run that the limit cut the answer.
  q.limit = compile::result_limit(std::nullopt, context.result_row_limit);
  // The name must match the dataset registered above, under which the fields were added as well.
  q.source.source = ir::AggregateSource::Dataset{"events"};

  ir::LogicalQuery logical{std::move(q)};
  auto plan = planner::plan_query(logical, registry);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto rendered = render::render_plan(*plan);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  // The compiled query keeps the caller's own limit, not the raised one in the plan. No breakdown
  // limit is set and the resolution list stays empty.
  CompiledQuery compiled{context.result_row_limit, std::nullopt, std::move(rendered->sql),
                         std::move(columns),       {},           {t.table_ref()}};
  // The logical query and the registry are moved out only here, after planning has read them both.
  return PreparedQuery{PreparedQuery::Plan{std::move(compiled), std::move(logical), std::move(registry)}};
}

}  // namespace tarvo_query::bridge
