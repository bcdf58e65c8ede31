#include "query/strategies/aggregate.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/filters/predicate.hpp"
#include "query/sql/sql_text.hpp"

namespace tarvo_query::strategies {

namespace {

using catalog::AggregateReportSpec;
using catalog::AggregateRollup;
using error::QueryError;

// A positional division that gives NULL for a zero or NULL denominator.
std::string guarded_ratio(std::string_view denominator, std::string_view numerator) {
  return fmt::format(
      "CASE WHEN ({0}) IS NULL OR ({0}) = 0 THEN NULL ELSE CAST(({1}) AS DOUBLE) / CAST(({0}) AS DOUBLE) END",
      denominator, numerator);
}

QueryError no_such(const AggregateReportSpec& report, std::string_view what, std::string_view name) {
  return QueryError::missing_field(fmt::format("{} has no {} \"{}\".", report.label, what, name));
}

bool has_field(const AggregateReportSpec& report, std::string_view name) {
  return std::any_of(report.fields.begin(), report.fields.end(), [&](const auto& f) { return f.name == name; });
}

std::expected<std::string, QueryError> field_expr(const AggregateReportSpec& report, std::string_view name) {
  if (name == "v_source") return sql::sql_string(report.label);
  if (report.source == "ads" && report.dataset == "ad_data") {
    if (name == "v_ad_name" || name == "v_campaign_name" || name == "v_ad_group_name")
      return hierarchy_or_column_expr(report.table, name);
    if (is_marketing_touch_property(name)) {
      auto column = table_column_expr(report.table, name, MissingColumn::NullVarchar);
      if (!column) return column;
      return fmt::format("NULLIF(CAST(({}) AS VARCHAR), '')", *column);
    }
  }
  auto e = table_column_expr(report.table, name, MissingColumn::NullVarchar);
  if (!e) return e;
  const auto field =
      std::find_if(report.fields.begin(), report.fields.end(), [&](const auto& f) { return f.name == name; });
  if (field == report.fields.end()) return std::unexpected(no_such(report, "field", name));
  switch (field->value_kind) {
    case catalog::AggregateValueKind::LowerCode:
      return fmt::format("LOWER(TRIM(CAST({} AS VARCHAR)))", *e);
    case catalog::AggregateValueKind::UpperCode:
      return fmt::format("UPPER(TRIM(CAST({} AS VARCHAR)))", *e);
    default:
      return e;
  }
}

std::string_view property_name(const spec::SemanticFieldRef& field) {
  const auto* p = std::get_if<spec::PropertyRef>(&field.ref);
  return p ? std::string_view(p->property) : std::string_view();
}

}  // namespace

std::expected<MeasureStrategyOutput, QueryError> compile_aggregate_measure(const MeasureContext& ctx,
                                                                           const catalog::RegisteredReports& registered,
                                                                           const spec::QueryMeasureV2& measure) {
  const auto* m = std::get_if<spec::EntityMeasure>(&measure.measure);
  if (!m || m->data_type != spec::EntityDataType::Aggregate)
    return std::unexpected(QueryError::invalid_query("Expected an Aggregate Data measure."));
  if (m->page_group) return std::unexpected(QueryError::unsupported("SEO Group page matching is not supported yet."));
  if (auto ok = assert_dimension_compatibility(ctx.dimensions, measure); !ok) return std::unexpected(ok.error());
  if (!m->property)
    return std::unexpected(QueryError::invalid_query("Aggregate Data measure requires a metric property."));
  auto resolved = ctx.catalog.resolve_aggregate(m->entity_id, ctx.registered_table, registered);
  if (!resolved) return std::unexpected(resolved.error());
  const AggregateReportSpec& report = *resolved;

  const auto metric = std::find_if(report.fields.begin(), report.fields.end(),
                                   [&](const auto& f) { return f.name == *m->property && f.is_metric; });
  if (metric == report.fields.end()) return std::unexpected(no_such(report, "metric", *m->property));
  if (!metric->rollup)
    return std::unexpected(QueryError::unsupported(
        fmt::format("{} rolls up as nothing, which Aggregate Data queries do not support.", metric->label)));

  std::vector<std::string> parts;
  std::string aggregate;
  switch (*metric->rollup) {
    case AggregateRollup::Sum:
    case AggregateRollup::Latest:
      parts = {metric->name};
      aggregate = "SUM(__part_0)";
      break;
    case AggregateRollup::Ratio:
      if (!metric->numerator)
        return std::unexpected(QueryError::invalid_query(fmt::format("{} has no numerator.", metric->label)));
      if (!metric->denominator)
        return std::unexpected(QueryError::invalid_query(fmt::format("{} has no denominator.", metric->label)));
      if (!has_field(report, *metric->numerator)) return std::unexpected(no_such(report, "field", *metric->numerator));
      if (!has_field(report, *metric->denominator))
        return std::unexpected(no_such(report, "field", *metric->denominator));
      parts = {*metric->numerator, *metric->denominator};
      aggregate = guarded_ratio("SUM(__part_1)", "SUM(__part_0)");
      break;
    case AggregateRollup::WeightedAverage:
      if (!metric->weight)
        return std::unexpected(QueryError::invalid_query(fmt::format("{} has no weight.", metric->label)));
      if (!has_field(report, *metric->weight)) return std::unexpected(no_such(report, "field", *metric->weight));
      parts = {metric->name, *metric->weight};
      aggregate = guarded_ratio("SUM(__part_1)", "SUM(__part_0 * __part_1)");
      break;
    default:
      return std::unexpected(
          QueryError::unsupported(fmt::format("{} has no supported Aggregate Data roll-up.", metric->label)));
  }

  auto filters = filters_for_entity_measure(ctx.report_filters, m->entity_id, m->data_type, m->filters);
  if (!filters) return std::unexpected(filters.error());
  if (ctx.previous && !ctx.comparison)
    return std::unexpected(QueryError::invalid_query("Previous comparison bounds are missing."));
  const time::DateRange range = ctx.previous ? *ctx.comparison : ctx.current;
  const catalog::PhysicalTable& table = report.table;
  auto date_column = table_column_expr(table, "v_date", MissingColumn::Error);
  if (!date_column) return std::unexpected(date_column.error());
  const std::string date_expr = fmt::format("CAST({} AS DATE)", *date_column);

  std::vector<std::string> select;
  for (std::size_t k = 0; k < ctx.dimensions.size(); ++k) {
    const auto& d = ctx.dimensions[k];
    std::expected<std::string, QueryError> expr;
    if (std::holds_alternative<spec::TimeRef>(d.field.ref)) {
      expr = project_daily_time_dimension(date_expr, d, ctx);
    } else {
      expr = field_expr(report, property_name(d.field));
      if (expr) expr = apply_dimension_normalization(std::move(*expr), d);
    }
    if (!expr) return std::unexpected(expr.error());
    select.push_back(fmt::format("{} AS {}", *expr, sql::machine_key("dimension", k)));
  }
  for (std::size_t j = 0; j < parts.size(); ++j) {
    auto value = table_column_expr(table, parts[j], MissingColumn::NullDouble);
    if (!value) return std::unexpected(value.error());
    // A product of two decimals could pass DECIMAL's width; the weighted average multiplies as doubles.
    const bool weighted = *metric->rollup == AggregateRollup::WeightedAverage;
    select.push_back(fmt::format(
        "{} AS __part_{}",
        weighted ? fmt::format("TRY_CAST(({}) AS DOUBLE)", *value) : measure_number_sql(table, parts[j], *value), j));
  }
  select.push_back(fmt::format("{} AS __entity_date", date_expr));

  std::vector<std::string> where;
  where.push_back(entity_date_range_predicate(*date_column, range.start, range.end));
  if (m->source_id && !m->source_id->empty()) {
    if (!table.has_column("source_id")) {
      return std::unexpected(QueryError::missing_field(fmt::format(
          "Table {}.{} has no source_id column to filter source \"{}\".", table.schema, table.table, *m->source_id)));
    }
    auto source = escaped_source_predicate(*m->source_id);
    if (!source) return std::unexpected(source.error());
    where.push_back(std::move(*source));
  }
  for (const auto& f : *filters) {
    auto field = field_expr(report, property_name(f.field));
    if (!field) return std::unexpected(field.error());
    auto predicate = filters::compile_filter_predicate(f, *field);
    if (!predicate) return std::unexpected(predicate.error());
    where.push_back(std::move(*predicate));
  }

  auto table_text = sql::quote_table(table.schema, table.table);
  if (!table_text) return std::unexpected(table_text.error());
  const std::string source_sql = fmt::format("SELECT\n  {}\nFROM {} src\nWHERE {}", fmt::join(select, ",\n  "),
                                             *table_text, fmt::join(where, "\n  AND "));

  MeasureStrategyOutput out;
  const std::string suffix = ctx.previous ? "_previous" : "";
  if (*metric->rollup == AggregateRollup::Latest) {
    // A latest value cannot be summed over days: total each day per
    // breakdown, then keep the latest day's total.
    const std::string latest_suffix = suffix + "_latest_rows";
    const std::string day_column[] = {"__entity_date"};
    out.ctes =
        aggregate_ctes(ctx.position, ctx.dimensions.size(), source_sql, "SUM(__part_0)", day_column, {}, latest_suffix);
    std::vector<std::string> groups;
    for (std::size_t d = 0; d < ctx.dimensions.size(); ++d) groups.push_back(sql::machine_key("dimension", d));
    const std::string joined = fmt::format("{}", fmt::join(groups, ", "));
    const std::string measure = sql::machine_key("measure", ctx.position);
    out.ctes.push_back(fmt::format("{} AS (\nSELECT\n  {}arg_max(value, __entity_date) AS value\nFROM {}{}\n)",
                                   measure + suffix, groups.empty() ? "" : fmt::format("{},\n  ", joined),
                                   measure + latest_suffix,
                                   groups.empty() ? "" : fmt::format("\nGROUP BY {}", joined)));
  } else {
    out.ctes = aggregate_ctes(ctx.position, ctx.dimensions.size(), source_sql, aggregate, {}, {}, suffix);
  }
  out.resolution = strategy_resolution(*m, "aggregate", fmt::format("{} \u00b7 {}", report.label, metric->label),
                                       table.table_ref(), ctx);
  out.tables.push_back(table.table_ref());
  return out;
}

}  // namespace tarvo_query::strategies
