#include "query/strategies/mod.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/sql/sql_text.hpp"
#include "query/time/zone.hpp"

namespace tarvo_query::strategies {

namespace {

using error::QueryError;
using spec::EntityDataType;

const spec::PropertyRef* property_of(const spec::SemanticFieldRef& field) {
  return std::get_if<spec::PropertyRef>(&field.ref);
}

bool is_ads_or_aggregate(EntityDataType t) { return t == EntityDataType::Ads || t == EntityDataType::Aggregate; }

std::string quoted_column(std::string_view name) { return fmt::format("src.\"{}\"", name); }

}  // namespace

std::expected<std::string, QueryError> table_column_expr(const catalog::PhysicalTable& table, std::string_view column,
                                                         MissingColumn missing) {
  if (table.has_column(column)) {
    if (!sql::is_valid_identifier(column))
      return std::unexpected(QueryError::invalid_query(fmt::format("Invalid column identifier: \"{}\"", column)));
    return quoted_column(column);
  }
  switch (missing) {
    case MissingColumn::NullDouble:
      return std::string("CAST(NULL AS DOUBLE)");
    case MissingColumn::NullVarchar:
      return std::string("CAST(NULL AS VARCHAR)");
    case MissingColumn::Error:
      break;
  }
  return std::unexpected(
      QueryError::missing_field(fmt::format("Table {}.{} has no column \"{}\".", table.schema, table.table, column)));
}

std::string measure_number_sql(const catalog::PhysicalTable& table, std::string_view column, std::string_view expr) {
  const auto type = table.column_types.find(std::string(column));
  if (table.has_column(column) && type != table.column_types.end() && type->second.starts_with("DECIMAL"))
    return std::string(expr);
  return fmt::format("TRY_CAST(({}) AS DOUBLE)", expr);
}

std::expected<std::string, QueryError> hierarchy_or_column_expr(const catalog::PhysicalTable& table,
                                                                std::string_view column) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs = {{
      {"v_ad_name", "v_ad_id"},
      {"v_campaign_name", "v_campaign_id"},
      {"v_ad_group_name", "v_ad_group_id"},
  }};
  const auto* pair = std::find_if(kPairs.begin(), kPairs.end(), [&](const auto& p) { return p.first == column; });
  if (pair == kPairs.end()) return table_column_expr(table, column, MissingColumn::NullVarchar);
  const bool has_name = table.has_column(pair->first);
  const bool has_id = table.has_column(pair->second);
  if (!has_name && !has_id) return std::string("CAST(NULL AS VARCHAR)");
  auto name = has_name ? table_column_expr(table, pair->first, MissingColumn::Error) : std::string();
  if (!name) return name;
  auto id = has_id ? table_column_expr(table, pair->second, MissingColumn::Error) : std::string();
  if (!id) return id;
  if (has_name && has_id) return fmt::format("COALESCE(CAST({} AS VARCHAR), CAST({} AS VARCHAR))", *name, *id);
  return fmt::format("CAST({} AS VARCHAR)", has_name ? *name : *id);
}

std::expected<std::string, QueryError> escaped_source_predicate(std::string_view source_id) {
  auto literal = sql::sql_string(source_id);
  if (!literal) return literal;
  return fmt::format("src.\"source_id\" = {}", *literal);
}

std::string entity_date_range_predicate(std::string_view column_expr, std::chrono::year_month_day first_day,
                                        std::chrono::year_month_day last_day) {
  const auto after = std::chrono::year_month_day(std::chrono::sys_days(last_day) + std::chrono::days(1));
  return fmt::format("{0} >= DATE '{1}' AND {0} < DATE '{2}'", column_expr, time::format_date(first_day),
                     time::format_date(after));
}

bool is_marketing_touch_property(std::string_view name) {
  return name == "utm_source" || name == "utm_medium" || name == "utm_campaign" || name == "utm_term" ||
         name == "utm_content";
}

bool is_marketing_touch_field(const spec::SemanticFieldRef& field) {
  const auto* p = property_of(field);
  return p && p->entity_id == "marketing_touch" && is_marketing_touch_property(p->property);
}

bool supports_property_for_measure(std::string_view entity_id, EntityDataType data_type,
                                   const spec::SemanticFieldRef& field) {
  const auto* p = property_of(field);
  if (!p) return true;
  if (p->entity_id == entity_id) return true;
  if (data_type == EntityDataType::Aggregate)
    return entity_id == "aggregate:ads:ad_data" && is_marketing_touch_field(field);
  if (data_type == EntityDataType::Ads) return p->entity_id == "ads" || is_marketing_touch_field(field);
  return false;
}

std::string_view display_name(EntityDataType data_type) {
  switch (data_type) {
    case EntityDataType::Users:
      return "Users";
    case EntityDataType::Groups:
      return "Groups";
    case EntityDataType::Ads:
      return "Ads";
    case EntityDataType::SearchConsole:
      return "SearchConsole";
    case EntityDataType::Aggregate:
      return "Aggregate";
  }
  return "Users";
}

std::expected<std::vector<spec::QueryFilterV2>, QueryError> filters_for_entity_measure(
    std::span<const spec::QueryFilterV2> report_filters, std::string_view entity_id, EntityDataType data_type,
    std::span<const spec::QueryFilterV2> measure_filters) {
  auto applies = [&](const spec::QueryFilterV2& f) {
    if (is_ads_or_aggregate(data_type) && is_marketing_touch_field(f.field)) return true;
    return property_of(f.field) != nullptr && supports_property_for_measure(entity_id, data_type, f.field);
  };
  for (const auto& f : measure_filters) {
    if (!applies(f)) {
      return std::unexpected(QueryError::missing_field(
          fmt::format("Measure filter \"{}\" does not belong to entity \"{}\".", f.id, entity_id)));
    }
  }
  std::vector<spec::QueryFilterV2> out;
  for (const auto& f : report_filters)
    if (applies(f)) out.push_back(f);
  out.insert(out.end(), measure_filters.begin(), measure_filters.end());
  return out;
}

std::expected<void, QueryError> assert_dimension_compatibility(std::span<const spec::QueryDimensionV2> dimensions,
                                                               const spec::QueryMeasureV2& measure) {
  const auto* m = std::get_if<spec::EntityMeasure>(&measure.measure);
  if (!m) return {};
  for (const auto& d : dimensions) {
    if (std::holds_alternative<spec::AudienceRef>(d.field.ref)) {
      return std::unexpected(QueryError::invalid_query(
          fmt::format("{} measures cannot use an audience breakdown.", display_name(m->data_type))));
    }
    if (is_marketing_touch_field(d.field)) {
      if (is_ads_or_aggregate(m->data_type)) continue;
      return std::unexpected(QueryError::invalid_query("UTM dimensions are not available for this measure."));
    }
    const auto* p = property_of(d.field);
    if (!p) continue;  // a time field
    if (!supports_property_for_measure(m->entity_id, m->data_type, d.field)) {
      return std::unexpected(
          QueryError::missing_field(fmt::format("Dimension \"{}\" belongs to entity \"{}\", not \"{}\".",
                                                d.label.value_or(p->property), p->entity_id, m->entity_id)));
    }
  }
  return {};
}

std::expected<std::string, QueryError> project_daily_time_dimension(std::string_view date_expr,
                                                                    const spec::QueryDimensionV2& dimension,
                                                                    const MeasureContext& ctx) {
  const auto* t = std::get_if<spec::TimeRef>(&dimension.field.ref);
  const auto grain = t ? static_cast<time::Grain>(t->grain) : time::Grain::Day;
  auto bucket = time::bucket_date_sql(date_expr, grain, ctx.calendar, ctx.current, ctx.comparison, ctx.comparison_mode,
                                      ctx.previous);
  if (!bucket) return bucket;
  if (grain == time::Grain::Hour && !dimension.date_grouping) {
    // An hour is answered as the instant it starts, as the events' hours are.
    auto zone = time::find_zone(ctx.reporting_timezone);
    if (!zone) return std::unexpected(std::move(zone.error()));
    const auto [from, to] = time::utc_timestamp_bounds(ctx.current.start, ctx.current.end, **zone);
    return time::utc_of_local_sql(*bucket, from, to, **zone);
  }
  return apply_date_grouping_on_time_dim(std::move(*bucket), dimension);
}

std::expected<std::string, QueryError> apply_date_grouping_on_time_dim(std::string expr,
                                                                       const spec::QueryDimensionV2& dimension) {
  if (!dimension.date_grouping) return expr;
  switch (*dimension.date_grouping) {
    case spec::DateGrouping::HourOfDay:
      return fmt::format("printf('%02d:00', EXTRACT(HOUR FROM CAST(({}) AS TIMESTAMP)))", expr);
    case spec::DateGrouping::DayOfWeek:
      return fmt::format("strftime(CAST(({}) AS DATE), '%A')", expr);
    default:
      return std::unexpected(QueryError::invalid_query("Unsupported dateGrouping on time breakdown."));
  }
}

std::string apply_dimension_normalization(std::string expr, const spec::QueryDimensionV2& dimension) {
  if (dimension.text_normalization == spec::TextNormalization::LowercaseTrim)
    return fmt::format("LOWER(TRIM(CAST(({}) AS VARCHAR)))", expr);
  return expr;
}

std::vector<std::string> aggregate_ctes(std::size_t i, std::size_t dimension_count, std::string_view source_sql,
                                        std::string_view aggregate_expr,
                                        std::span<const std::string> extra_group_columns, std::string_view where,
                                        std::string_view suffix) {
  std::vector<std::string> groups;
  for (std::size_t d = 0; d < dimension_count; ++d) groups.push_back(sql::machine_key("dimension", d));
  groups.insert(groups.end(), extra_group_columns.begin(), extra_group_columns.end());
  const std::string source = sql::machine_key("measure_source", i) + std::string(suffix);
  const std::string measure = sql::machine_key("measure", i) + std::string(suffix);
  std::string prefix, grouping;
  if (!groups.empty()) {
    const std::string joined = fmt::format("{}", fmt::join(groups, ", "));
    prefix = fmt::format("{},\n  ", joined);
    grouping = fmt::format("\nGROUP BY {}", joined);
  }
  const std::string where_part = where.empty() ? std::string() : fmt::format("\nWHERE {}", where);
  return {fmt::format("{} AS (\n{}\n)", source, source_sql),
          fmt::format("{} AS (\nSELECT\n  {}{} AS value\nFROM {}{}{}\n)", measure, prefix, aggregate_expr, source,
                      where_part, grouping)};
}

result::ResolutionEntry strategy_resolution(const spec::EntityMeasure& measure, std::string kind,
                                            std::string semantic_name, const spec::TableRef& table,
                                            const MeasureContext& ctx) {
  result::ResolutionEntry e;
  e.measure_id = measure.id;
  e.kind = std::move(kind);
  e.semantic_name = std::move(semantic_name);
  e.reporting_timezone = ctx.reporting_timezone;
  const std::string qualified = fmt::format("{}.{}", table.schema, table.table);
  e.bindings.push_back(
      {.mapping_id = fmt::format("duckdb:{}", qualified), .table_ref = qualified, .source_id = measure.source_id});
  return e;
}

}  // namespace tarvo_query::strategies
