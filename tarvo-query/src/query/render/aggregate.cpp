/*
 * Turns a query plan into SQL text plus the values for its question marks. render_plan picks a
 * renderer by plan kind; render_aggregate builds the FROM source first, because dimensions,
 * measures and filters are resolved against the field scope that source yields. A subquery source
 * is rendered by recursion and wrapped as a derived table. Placeholders are positional, so values
 * are gathered per clause and joined at the end in the order the clauses stand in the text. The
 * first error from a helper ends the render, and no partial statement is returned.
 */
#include "query/render/aggregate.hpp"

#include <chrono>

#include <fmt/format.h>

#include "query/render/stream.hpp"
#include "query/sql/sql_text.hpp"
#include "query/time/dates.hpp"

namespace tarvo_query::render {
namespace {

using error::QueryError;

// An empty list gives an empty string; the grand-total grouping set relies on that to come out as
// ().
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Drops a carriage return at a line's end as well as the newline. A final newline adds no extra
// line, so the closing parenthesis of a subquery follows its last line directly.
std::string indent(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back("  " + std::string(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return join(lines, "\n");
}

std::expected<std::string, QueryError> day_expr(const FieldScope& scope, const ir::FieldRef& field,
                                                std::int32_t offset) {
  auto sql = render_field_ref(scope, field);
  if (!sql) return sql;
  if (offset == 0) return fmt::format("CAST({} AS DATE)", *sql);
  // The shift comes before the cast, so a row counts toward its shifted day: with an offset of
  // -300, 02:00 on 5 March becomes 21:00 on 4 March. The parentheses around the number let a
  // negative offset stand after INTERVAL.
  return fmt::format("CAST(({} + INTERVAL ({}) MINUTE) AS DATE)", *sql, offset);
}

std::expected<std::string, QueryError> dimension_sql(const FieldScope& scope, const ir::DimKind& kind) {
  if (const auto* k = std::get_if<ir::DimKind::Field>(&kind.kind)) return render_field_ref(scope, k->field);
  if (const auto* k = std::get_if<ir::DimKind::TopBucket>(&kind.kind)) {
    auto sql = render_field_ref(scope, k->field);
    if (!sql) return sql;
    // Threshold and value are printed into the text rather than bound, because the expression is
    // repeated in SELECT, GROUP BY and GROUPING() and a placeholder would need its value again at
    // each place. With both at 25, 7 stays 7 and 40 becomes 25; a NULL fails the test and stays
    // NULL through ELSE.
    return fmt::format("CASE WHEN {0} >= {1} THEN {2} ELSE {0} END", *sql, k->threshold, k->value);
  }
  if (const auto* k = std::get_if<ir::DimKind::Day>(&kind.kind)) return day_expr(scope, k->field, k->offset_minutes);
  if (const auto* k = std::get_if<ir::DimKind::Week>(&kind.kind)) {
    auto day = day_expr(scope, k->field, k->offset_minutes);
    if (!day) return day;
    // The offset is applied before truncation, so a week begins at the shifted midnight of its
    // Monday: Wednesday 6 March 2024 gives 2024-03-04.
    return fmt::format("CAST(date_trunc('week', {}) AS DATE)", *day);
  }
  const auto& k = std::get<ir::DimKind::Month>(kind.kind);
  auto day = day_expr(scope, k.field, k.offset_minutes);
  if (!day) return day;
  return fmt::format("CAST(date_trunc('month', {}) AS DATE)", *day);
}

std::optional<std::chrono::sys_days> date_of(const std::string& text) {
  // A text that is no date is an ordinary case here, so the error is dropped. sys_days counts
  // days, which lets the caller add one across a month's end.
  auto date = time::parse_iso_date(text, "");
  if (!date) return std::nullopt;
  return std::chrono::sys_days(*date);
}

// Keeps only the rows either period needs: one bounding range when the two
// periods touch or overlap, else the range and the OR of both periods.
std::expected<void, QueryError> push_comparison_filters(const ir::PeriodComparison& c, const FieldScope& scope,
                                                        std::vector<std::string>& where, Params& params) {
  const bool exclusive = c.end_exclusive;
  // Stays empty unless the four ends are all texts or all integers; without it the OR of the two
  // periods is the whole filter.
  std::optional<std::pair<ir::SqlParam, ir::SqlParam>> bounds;
  bool contiguous = false;
  auto texts = [&](const ir::SqlParam& p) { return std::get_if<std::string>(&p.value); };
  auto ints = [&](const ir::SqlParam& p) { return std::get_if<std::int64_t>(&p.value); };
  if (texts(c.current_start) && texts(c.current_end) && texts(c.previous_start) && texts(c.previous_end)) {
    const auto &cs = *texts(c.current_start), &ce = *texts(c.current_end), &ps = *texts(c.previous_start),
               &pe = *texts(c.previous_end);
    bounds = {ir::SqlParam{std::min(cs, ps)}, ir::SqlParam{std::max(ce, pe)}};
    auto a = date_of(cs), b = date_of(ce), x = date_of(ps), y = date_of(pe);
    // If one text does not parse, contiguous stays false and the OR is added, so a possible gap is
    // still filtered.
    if (a && b && x && y) {
      const auto one = std::chrono::days(1);
      // Inclusive periods touch when one starts the day after the other ends: 1 to 31 January and
      // 1 to 29 February 2024 merge into one range. Exclusive ones touch when one's end is the
      // other's start.
      contiguous = (*y >= *a && *b >= *x) || (exclusive ? *y == *a : (*y + one == *a || *b + one == *x));
    }
  } else if (ints(c.current_start) && ints(c.current_end) && ints(c.previous_start) && ints(c.previous_end)) {
    const auto cs = *ints(c.current_start), ce = *ints(c.current_end), ps = *ints(c.previous_start),
               pe = *ints(c.previous_end);
    bounds = {ir::SqlParam{std::min(cs, ps)}, ir::SqlParam{std::max(ce, pe)}};
    // Wrapping at the integers' ends is treated as not touching.
    auto plus_one = [](std::int64_t v) -> std::optional<std::int64_t> {
      if (v == INT64_MAX) return std::nullopt;
      return v + 1;
    };
    // For inclusive periods 1 to 10 and 11 to 20, 10 plus one equals 11, so the single range 1 to
    // 20 is enough. An empty optional equals no integer, which is how an end at INT64_MAX fails
    // the adjacency test.
    contiguous = (pe >= cs && ce >= ps) || (exclusive ? cs == pe : (plus_one(pe) == cs || plus_one(ce) == ps));
  }
  if (bounds) {
    auto range = render_time_window(c.field, bounds->first, bounds->second, exclusive, scope);
    if (!range) return std::unexpected(std::move(range.error()));
    where.push_back(range->sql);
    params.insert(params.end(), range->params.begin(), range->params.end());
    if (contiguous) return {};
  }
  // With a gap, the range alone would let the gap's rows in. For a current period of 11 to 20 and
  // a previous one of 1 to 5, the values pushed are 1, 20 for the range, then 11, 20, 1, 5 for the
  // OR.
  auto current = render_time_window(c.field, c.current_start, c.current_end, exclusive, scope);
  if (!current) return std::unexpected(std::move(current.error()));
  auto previous = render_time_window(c.field, c.previous_start, c.previous_end, exclusive, scope);
  if (!previous) return std::unexpected(std::move(previous.error()));
  params.insert(params.end(), current->params.begin(), current->params.end());
  params.insert(params.end(), previous->params.begin(), previous->params.end());
  where.push_back(fmt::format("(({}) OR ({}))", current->sql, previous->sql));
  return {};
}

}  // namespace

std::expected<RenderedSql, QueryError> render_aggregate(const ir::AggregatePlan& plan) {
  const auto& query = plan.query;
  // Kept apart because FROM is rendered before SELECT, while its placeholders come after those of
  // SELECT in the text.
  Params select_params, from_params, where_params;
  std::string from;
  FieldScope scope;
  if (const auto* table = std::get_if<ir::PlanSource::Table>(&plan.source.source)) {
    auto quoted = sql::quote_table(table->dataset.table.schema, table->dataset.table.table);
    if (!quoted) return std::unexpected(std::move(quoted.error()));
    auto base = quote_name(table->alias, "table alias");
    if (!base) return std::unexpected(std::move(base.error()));
    from = fmt::format("{} {}", *quoted, *base);
    // Each join is tied to the base table's alias, so joins do not chain through one another.
    // Inside this loop the name join means the joined table and hides the helper function.
    for (const auto& join : table->joins) {
      auto joined = sql::quote_table(join.dataset.table.schema, join.dataset.table.table);
      if (!joined) return std::unexpected(std::move(joined.error()));
      auto alias = quote_name(join.alias, "join alias");
      if (!alias) return std::unexpected(std::move(alias.error()));
      auto base_alias = quote_name(table->alias, "table alias");
      if (!base_alias) return std::unexpected(std::move(base_alias.error()));
      auto to = quote_name(join.edge.to_field, "join key");
      if (!to) return std::unexpected(std::move(to.error()));
      auto from_field = quote_name(join.edge.from_field, "join key");
      if (!from_field) return std::unexpected(std::move(from_field.error()));
      from += fmt::format("\n{} {} {} ON {}.{} = {}.{}",
                          join.edge.join_type == registry::JoinType::Left ? "LEFT JOIN" : "INNER JOIN", *joined, *alias,
                          *alias, *to, *base_alias, *from_field);
    }
    // The scope borrows the bindings held by the plan, so the plan must stay alive while fields
    // are rendered.
    scope.scope = FieldScope::Keyed{&table->bindings};
  } else {
    const auto& sub = std::get<ir::PlanSource::Subquery>(plan.source.source);
    auto inner = render_aggregate(*sub.plan);
    if (!inner) return inner;
    from_params = std::move(inner->params);
    auto alias = quote_name(sub.alias, "subquery alias");
    if (!alias) return std::unexpected(std::move(alias.error()));
    from = fmt::format("(\n{}\n) {}", indent(inner->sql), *alias);
    scope.scope = FieldScope::Subquery{sub.alias};
  }

  std::vector<std::string> select, group_by;
  for (const auto& dimension : query.dimensions) {
    auto expr = dimension_sql(scope, dimension.kind);
    if (!expr) return std::unexpected(std::move(expr.error()));
    auto alias = quote_name(dimension.alias, "dimension alias");
    if (!alias) return std::unexpected(std::move(alias.error()));
    // GROUP BY repeats the expression, not the alias, and grouping sets refer to it by its
    // position in this list.
    group_by.push_back(*expr);
    select.push_back(fmt::format("{} AS {}", *expr, *alias));
  }
  if (!query.comparison) {
    for (const auto& measure : query.measures) {
      auto expr = render_measure_expr(measure.expr, scope, select_params);
      if (!expr) return std::unexpected(std::move(expr.error()));
      auto alias = quote_name(measure.alias, "measure alias");
      if (!alias) return std::unexpected(std::move(alias.error()));
      select.push_back(fmt::format("{} AS {}", *expr, *alias));
    }
  } else {
    const auto& c = *query.comparison;
    // Both windows are rendered once and reused; each measure that uses one appends its own copy
    // of the window's values.
    auto current = render_time_window(c.field, c.current_start, c.current_end, c.end_exclusive, scope);
    if (!current) return std::unexpected(std::move(current.error()));
    auto previous = render_time_window(c.field, c.previous_start, c.previous_end, c.end_exclusive, scope);
    if (!previous) return std::unexpected(std::move(previous.error()));
    for (const auto& measure : query.measures) {
      auto alias = quote_name(measure.alias, "measure alias");
      if (!alias) return std::unexpected(std::move(alias.error()));
      auto previous_alias = quote_name(measure.alias + "_previous", "measure alias");
      if (!previous_alias) return std::unexpected(std::move(previous_alias.error()));
      // Rendering appends to select_params, so the current column must be rendered and listed
      // before the previous one. COUNT(*) over 11 to 20 and 1 to 10 adds 11, 20, 1, 10.
      auto now = render_windowed_measure(measure.expr, *current, scope, select_params);
      if (!now) return std::unexpected(std::move(now.error()));
      select.push_back(fmt::format("{} AS {}", *now, *alias));
      auto before = render_windowed_measure(measure.expr, *previous, scope, select_params);
      if (!before) return std::unexpected(std::move(before.error()));
      select.push_back(fmt::format("{} AS {}", *before, *previous_alias));
    }
  }
  if (query.grouping_sets && !group_by.empty()) {
    // A roll-up row holds NULL where its dimension was rolled up; the bits
    // tell that apart from a NULL value.
    select.push_back(fmt::format("GROUPING({}) AS \"{}\"", join(group_by, ", "), kGroupingColumn));
  }

  std::vector<std::string> where;
  for (const auto& filter : query.filters) {
    auto text = render_filter(filter, scope, where_params);
    if (!text) return std::unexpected(std::move(text.error()));
    where.push_back(*text);
  }
  // The measures already carry their own period tests; this one also keeps out groups with no rows
  // in either period.
  if (query.comparison) {
    auto pushed = push_comparison_filters(*query.comparison, scope, where, where_params);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }

  RenderedSql out;
  out.sql = fmt::format("SELECT\n  {}\nFROM {}", join(select, ",\n  "), from);
  // Parts are joined with a bare AND, so any part containing OR must bring its own parentheses, as
  // render_filter and push_comparison_filters do.
  if (!where.empty()) out.sql += fmt::format("\nWHERE {}", join(where, "\n  AND "));
  if (query.grouping_sets) {
    std::vector<std::string> sets;
    // With two dimensions, the sets {0, 1}, {0} and {} become (first, second), (first) and (), the
    // last being the grand total.
    for (const auto& set : *query.grouping_sets) {
      std::vector<std::string> members;
      for (auto index : set) {
        if (index >= group_by.size())
          return std::unexpected(QueryError::execution(fmt::format("Grouping set index {} has no dimension.", index)));
        members.push_back(group_by[index]);
      }
      sets.push_back(fmt::format("({})", join(members, ", ")));
    }
    out.sql += fmt::format("\nGROUP BY GROUPING SETS ({})", join(sets, ", "));
  } else if (!group_by.empty()) {
    out.sql += fmt::format("\nGROUP BY {}", join(group_by, ", "));
  }
  if (!query.order_by.empty()) {
    auto order = render_order_by(query.order_by);
    if (!order) return std::unexpected(std::move(order.error()));
    out.sql += fmt::format("\nORDER BY {}", *order);
  }
  // The order must match the text: SELECT, FROM, WHERE, then LIMIT. Swapping two of these would
  // bind values to the wrong placeholders without changing the SQL.
  out.params = std::move(select_params);
  out.params.insert(out.params.end(), from_params.begin(), from_params.end());
  out.params.insert(out.params.end(), where_params.begin(), where_params.end());
  if (query.limit) {
    out.sql += "\nLIMIT ?";
    // Clamped before the cast, since a larger unsigned value would turn negative as a signed one.
    const auto limit = std::min<std::uint64_t>(*query.limit, static_cast<std::uint64_t>(INT64_MAX));
    out.params.push_back(ir::SqlParam{static_cast<std::int64_t>(limit)});
  }
  out.tables = plan.tables;
  out.join_edges = plan.join_edges;
  return out;
}

std::expected<RenderedSql, QueryError> render_plan(const ir::QueryPlan& plan) {
  if (const auto* a = std::get_if<ir::AggregatePlan>(&plan.plan)) return render_aggregate(*a);
  if (const auto* f = std::get_if<ir::FunnelPlan>(&plan.plan)) return render_funnel_stream(*f);
  if (const auto* c = std::get_if<ir::CohortPlan>(&plan.plan)) return render_cohort_stream_sql(*c);
  return std::unexpected(QueryError::unsupported(
      "Blend queries compose multiple datasets in the engine rather than in one SQL statement."));
}

}  // namespace tarvo_query::render
