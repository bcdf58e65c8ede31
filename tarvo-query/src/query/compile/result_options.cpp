#include "query/compile/result_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/filters/predicate.hpp"
#include "query/sql/sql_text.hpp"

namespace tarvo_query::compile {
namespace {

using error::QueryError;
using result::QueryResultColumn;

template <class T>
using Result = std::expected<T, QueryError>;

// The columns that hold a measure's own value (not a comparison of it).
std::vector<const QueryResultColumn*> measure_columns(const std::vector<QueryResultColumn>& columns,
                                                      std::string_view measure_id) {
  std::vector<const QueryResultColumn*> out;
  for (const auto& c : columns)
    if (c.measure_id == measure_id && !c.comparison) out.push_back(&c);
  return out;
}

bool numeric(const QueryResultColumn& c) { return c.data_type == result::ColumnDataType::Number; }

spec::FilterOperator operator_of(spec::ResultFilterOperator op) {
  using R = spec::ResultFilterOperator;
  using F = spec::FilterOperator;
  switch (op) {
    case R::Eq:
      return F::Eq;
    case R::Neq:
      return F::Neq;
    case R::Gt:
      return F::Gt;
    case R::Gte:
      return F::Gte;
    case R::Lt:
      return F::Lt;
    case R::Lte:
      return F::Lte;
    case R::Between:
      return F::Between;
    case R::IsSet:
      return F::IsSet;
    case R::IsNotSet:
      return F::IsNotSet;
  }
  return F::Eq;
}

// The value of a result filter as a query filter's value; nothing for the
// operators that take none, an error sentence for a wrong or unusable one.
Result<std::optional<spec::FilterValue>> filter_value(const spec::QueryResultFilter& f) {
  using R = spec::ResultFilterOperator;
  auto bad = [&] {
    return std::unexpected(
        QueryError::invalid_query(fmt::format("Result filter \"{}\" requires a valid numeric value or range.", f.id)));
  };
  if (f.op == R::IsSet || f.op == R::IsNotSet) return std::optional<spec::FilterValue>();
  if (!f.value) return bad();
  if (f.op == R::Between) {
    const auto* range = std::get_if<spec::ResultRange>(&f.value->value);
    if (!range || !std::isfinite(range->low) || !std::isfinite(range->high) || range->low > range->high) return bad();
    return spec::FilterValue{std::vector<spec::FilterScalar>{{range->low}, {range->high}}};
  }
  const double* number = std::get_if<double>(&f.value->value);
  if (!number || !std::isfinite(*number)) return bad();
  return spec::FilterValue{*number};
}

Result<std::string> result_filter_predicate(const std::vector<QueryResultColumn>& columns,
                                            const spec::QueryResultFilter& f) {
  const auto matched = measure_columns(columns, f.measure_id);
  if (matched.size() != 1)
    return std::unexpected(QueryError::invalid_query(
        fmt::format("Result filter measure \"{}\" is unavailable or ambiguous in this result.", f.measure_id)));
  if (!numeric(*matched[0]))
    return std::unexpected(
        QueryError::invalid_query(fmt::format("Result filter measure \"{}\" must be numeric.", f.measure_id)));
  auto value = filter_value(f);
  if (!value) return std::unexpected(std::move(value.error()));
  auto field = sql::quote_ident(matched[0]->key, "result filter field");
  if (!field) return std::unexpected(std::move(field.error()));
  const spec::QueryFilterV2 filter{
      f.id, {spec::PropertyRef{std::string(), matched[0]->key}}, operator_of(f.op), std::move(*value)};
  auto predicate = filters::compile_filter_predicate(filter, *field);
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  return fmt::format("({})", *predicate);
}

std::optional<result::ColumnComparison> comparison_of(const std::optional<spec::OrderComparison>& c) {
  if (!c) return std::nullopt;
  return *c == spec::OrderComparison::Previous ? result::ColumnComparison::Previous
                                               : result::ColumnComparison::ChangePct;
}

}  // namespace

std::optional<std::uint64_t> result_limit(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> row_limit) {
  // One row past the row limit tells the runner that the result was cut.
  const auto past = [](std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; };
  if (limit && row_limit) return std::min(*limit, past(*row_limit));
  if (limit) return limit;
  if (row_limit) return past(*row_limit);
  return std::nullopt;
}

std::expected<Statement, QueryError> apply_result_options(const Statement& statement,
                                                          const spec::QueryResultOptions& options,
                                                          std::optional<std::uint64_t> row_limit) {
  const auto& columns = statement.columns;
  std::vector<std::string> predicates;
  for (const auto& f : options.filters.value_or(std::vector<spec::QueryResultFilter>{})) {
    auto predicate = result_filter_predicate(columns, f);
    if (!predicate) return std::unexpected(std::move(predicate.error()));
    predicates.push_back(std::move(*predicate));
  }

  std::string rank_clause;
  if (options.rank_by) {
    const auto matched = measure_columns(columns, *options.rank_by);
    if (matched.size() != 1 || !numeric(*matched[0]))
      return std::unexpected(QueryError::invalid_query("Rank requires one available numeric measure."));
    if (std::any_of(columns.begin(), columns.end(), [](const auto& c) { return c.key == "result_rank"; }))
      return std::unexpected(QueryError::invalid_query("Rank output conflicts with an existing result column."));
    auto key = sql::quote_ident(matched[0]->key, "rank field");
    if (!key) return std::unexpected(std::move(key.error()));
    rank_clause = fmt::format(", RANK() OVER (ORDER BY {} DESC NULLS LAST) AS result_rank", *key);
  }

  const bool has_comparisons =
      std::any_of(columns.begin(), columns.end(), [](const auto& c) { return c.comparison.has_value(); });
  std::vector<std::string> sort_items;
  std::set<std::string> sorted;
  for (const auto& entry : options.order_by.value_or(std::vector<spec::QueryResultOrderBy>{})) {
    const bool by_dimension = entry.kind == spec::OrderKind::Dimension;
    const auto wanted = comparison_of(entry.comparison);
    std::vector<const QueryResultColumn*> candidates;
    for (const auto& c : columns) {
      const bool match = by_dimension ? (c.dimension_id == entry.id && !c.comparison)
                                      : (c.measure_id == entry.id && c.comparison == wanted);
      if (match) candidates.push_back(&c);
    }
    if (candidates.size() == 1) {
      auto key = sql::quote_ident(candidates[0]->key, "sort field");
      if (!key) return std::unexpected(std::move(key.error()));
      sorted.insert(candidates[0]->key);
      sort_items.push_back(
          fmt::format("{} {} NULLS LAST", *key, entry.direction == spec::SortDirection::Desc ? "DESC" : "ASC"));
      continue;
    }
    // A comparison sort in a result without comparison columns sorts by nothing.
    if (!has_comparisons && entry.comparison && !by_dimension && measure_columns(columns, entry.id).size() == 1)
      continue;
    return std::unexpected(
        QueryError::invalid_query(fmt::format("Sort {} \"{}\" is unavailable or ambiguous in this result.",
                                              by_dimension ? "Dimension" : "Measure", entry.id)));
  }
  for (const auto& c : columns) {
    if (c.role != result::ColumnRole::Dimension || sorted.contains(c.key)) continue;
    auto key = sql::quote_ident(c.key, "sort field");
    if (!key) return std::unexpected(std::move(key.error()));
    sort_items.push_back(fmt::format("{} ASC NULLS LAST", *key));
  }

  Statement out = statement;
  if (options.rank_by)
    out.columns.push_back({.key = "result_rank",
                           .label = "Rank",
                           .role = result::ColumnRole::Measure,
                           .data_type = result::ColumnDataType::Number,
                           .chartable = false});
  const auto limit = result_limit(options.limit, row_limit);
  out.ctes.push_back(fmt::format("ordered_query_result AS (\n{}\n)", statement.final_select));
  out.final_select =
      fmt::format("SELECT *{} FROM ordered_query_result{}{}{}", rank_clause,
                  predicates.empty() ? std::string() : fmt::format("\nWHERE {}", fmt::join(predicates, " AND ")),
                  sort_items.empty() ? std::string() : fmt::format("\nORDER BY {}", fmt::join(sort_items, ", ")),
                  limit ? fmt::format("\nLIMIT {}", *limit) : std::string());
  return out;
}

}  // namespace tarvo_query::compile
