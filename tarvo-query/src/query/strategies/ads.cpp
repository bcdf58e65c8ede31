#include "query/strategies/ads.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/filters/predicate.hpp"
#include "query/sql/sql_text.hpp"
#include "text/trim.hpp"

namespace tarvo_query::strategies {

namespace {

using error::QueryError;

std::expected<std::string, QueryError> ad_property_expr(const catalog::PhysicalTable& table,
                                                        const spec::SemanticFieldRef& field) {
  const auto* p = std::get_if<spec::PropertyRef>(&field.ref);
  const std::string property = p ? p->property : std::string();
  if (is_marketing_touch_field(field)) {
    auto column = table_column_expr(table, property, MissingColumn::NullVarchar);
    if (!column) return column;
    return fmt::format("NULLIF(CAST(({}) AS VARCHAR), '')", *column);
  }
  return hierarchy_or_column_expr(table, property);
}

}  // namespace

std::expected<MeasureStrategyOutput, QueryError> compile_ads_measure(const MeasureContext& ctx,
                                                                     const spec::QueryMeasureV2& measure) {
  const auto* m = std::get_if<spec::EntityMeasure>(&measure.measure);
  if (!m || m->data_type != spec::EntityDataType::Ads)
    return std::unexpected(QueryError::invalid_query("Expected an Ads measure."));
  if (auto ok = assert_dimension_compatibility(ctx.dimensions, measure); !ok) return std::unexpected(ok.error());
  if (!m->property || text::trim_unicode(*m->property).empty()) {
    return std::unexpected(
        QueryError::invalid_query(fmt::format("Ad aggregation \"{}\" requires a field.", m->aggregation)));
  }
  const std::string& property = *m->property;
  auto table_ref = ctx.catalog.resolve_ads(ctx.registered_table);
  if (!table_ref) return std::unexpected(table_ref.error());
  const catalog::PhysicalTable& table = table_ref->get();
  auto filters = filters_for_entity_measure(ctx.report_filters, "ads", m->data_type, m->filters);
  if (!filters) return std::unexpected(filters.error());

  auto date_column = table_column_expr(table, "v_date", MissingColumn::Error);
  if (!date_column) return std::unexpected(date_column.error());
  const std::string date_expr = fmt::format("CAST({} AS DATE)", *date_column);
  if (ctx.previous && !ctx.comparison)
    return std::unexpected(QueryError::invalid_query("Previous comparison bounds are missing."));
  const time::DateRange range = ctx.previous ? *ctx.comparison : ctx.current;

  std::vector<std::string> select;
  for (std::size_t k = 0; k < ctx.dimensions.size(); ++k) {
    const auto& d = ctx.dimensions[k];
    std::expected<std::string, QueryError> expr;
    if (std::holds_alternative<spec::TimeRef>(d.field.ref)) {
      expr = project_daily_time_dimension(date_expr, d, ctx);
    } else {
      expr = ad_property_expr(table, d.field);
      if (expr) expr = apply_dimension_normalization(std::move(*expr), d);
    }
    if (!expr) return std::unexpected(expr.error());
    select.push_back(fmt::format("{} AS {}", *expr, sql::machine_key("dimension", k)));
  }
  select.push_back(fmt::format("{} AS __entity_date", date_expr));
  auto value_column = table_column_expr(table, property, MissingColumn::NullDouble);
  if (!value_column) return std::unexpected(value_column.error());
  select.push_back(fmt::format("{} AS __value", measure_number_sql(table, property, *value_column)));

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
    auto field = ad_property_expr(table, f.field);
    if (!field) return std::unexpected(field.error());
    auto predicate = filters::compile_filter_predicate(f, *field);
    if (!predicate) return std::unexpected(predicate.error());
    where.push_back(std::move(*predicate));
  }

  auto table_text = sql::quote_table(table.schema, table.table);
  if (!table_text) return std::unexpected(table_text.error());
  const std::string source_sql = fmt::format("SELECT\n  {}\nFROM {} src\nWHERE {}", fmt::join(select, ",\n  "),
                                             *table_text, fmt::join(where, "\n  AND "));

  std::string aggregate;
  if (m->aggregation == "sum")
    aggregate = "SUM(__value)";
  else if (m->aggregation == "avg")
    aggregate = "AVG(__value)";
  else if (m->aggregation == "min")
    aggregate = "MIN(__value)";
  else if (m->aggregation == "max")
    aggregate = "MAX(__value)";
  else
    return std::unexpected(QueryError::invalid_query(
        fmt::format("The Query Engine does not support ad aggregation \"{}\".", m->aggregation)));

  MeasureStrategyOutput out;
  out.ctes = aggregate_ctes(ctx.position, ctx.dimensions.size(), source_sql, aggregate, {}, {},
                            ctx.previous ? "_previous" : "");
  out.resolution = strategy_resolution(*m, "ads", property, table.table_ref(), ctx);
  out.tables.push_back(table.table_ref());
  return out;
}

}  // namespace tarvo_query::strategies
