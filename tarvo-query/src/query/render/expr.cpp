/*
 * Renders the pieces of a statement: field references, filters, measures, time windows and sort
 * lists. Field rendering goes through resolve, which maps a reference to its binding and table
 * alias for the scope in use, and the binding's type then decides which casts surround the field
 * and its placeholder. Functions that take params append a value for each placeholder they write,
 * in text order, so callers must place the returned pieces in the order they asked for them. After
 * an error params may hold values from the part already rendered and should be dropped with it.
 */
#include "query/render/expr.hpp"

#include <cmath>

#include <fmt/format.h>

#include "query/filters/predicate.hpp"
#include "query/sql/sql_text.hpp"

namespace tarvo_query::render {
namespace {

using error::QueryError;
using ir::FieldRef;
using registry::FieldBinding;
using registry::ValueType;

// The binding a reference resolves to, with its table alias.
struct Resolved {
  // Borrowed from the dataset or the scope's bindings, which must outlive this struct. Null means
  // a column of a subquery's output, for which no type is known.
  const FieldBinding* binding = nullptr;
  std::string alias;
};

std::expected<Resolved, QueryError> in_dataset(const registry::DatasetDef& dataset, const std::string& alias,
                                               const std::string& column) {
  auto field = dataset.field(column);
  if (!field) return std::unexpected(std::move(field.error()));
  return Resolved{&field->get().binding, alias};
}

// Subquery scopes resolve to no binding (a column of the subquery's output).
std::expected<Resolved, QueryError> resolve(const FieldScope& scope, const FieldRef& field) {
  const auto* local = std::get_if<FieldRef::Local>(&field.ref);
  const auto* join = std::get_if<FieldRef::Join>(&field.ref);
  if (const auto* keyed = std::get_if<FieldScope::Keyed>(&scope.scope)) {
    // The key is built from the whole reference, so local and joined fields take the same path
    // here and need no split.
    auto key = field.binding_key();
    auto at = keyed->bindings->find(key);
    if (at == keyed->bindings->end())
      return std::unexpected(QueryError::execution(fmt::format("Unbound field reference key \"{}\".", key)));
    return Resolved{&at->second.binding, at->second.table_alias};
  }
  if (std::holds_alternative<FieldScope::Subquery>(scope.scope)) {
    if (join)
      return std::unexpected(
          QueryError::unsupported(fmt::format("Subquery cannot resolve join edge \"{}\".", join->edge)));
    return Resolved{};
  }
  if (const auto* single = std::get_if<FieldScope::Single>(&scope.scope)) {
    if (join)
      return std::unexpected(
          QueryError::unsupported(fmt::format("Single dataset cannot resolve join edge \"{}\".", join->edge)));
    // Reading local without a test is sound because joins were refused just above, and a reference
    // is either local or a join.
    return in_dataset(*single->dataset, single->alias, local->column);
  }
  const auto& cohort = std::get<FieldScope::Cohort>(scope.scope);
  // A local reference belongs to the cohort's first dataset. A joined one belongs to the second,
  // and only if it names the cohort's own edge.
  if (local) return in_dataset(*cohort.first, cohort.first_alias, local->column);
  if (join->edge != cohort.edge)
    return std::unexpected(QueryError::unsupported(
        fmt::format("Cohort join edge \"{}\" does not match \"{}\".", join->edge, cohort.edge)));
  return in_dataset(*cohort.second, cohort.second_alias, join->column);
}

bool is_text_json(const Resolved& r) {
  const auto* json = r.binding ? std::get_if<FieldBinding::Json>(&r.binding->binding) : nullptr;
  return json != nullptr && json->value_type == ValueType::Text;
}

bool is_number(const ir::SqlParam& p) {
  return std::holds_alternative<std::int64_t>(p.value) || std::holds_alternative<double>(p.value);
}

// Numbers kept as JSON text meet numeric and boolean values as numbers and
// booleans, not as text that compares digit by digit.
std::string typed_for(const Resolved& r, std::string_view field_sql, const std::vector<const ir::SqlParam*>& values) {
  // The empty check matters: with no values both flags below would stay true and the field would
  // be cast to a number for no reason.
  if (!is_text_json(r) || values.empty()) return std::string(field_sql);
  bool numbers = true, booleans = true;
  for (const auto* v : values) {
    numbers = numbers && is_number(*v);
    booleans = booleans && std::holds_alternative<bool>(v->value);
  }
  // TRY_CAST yields NULL for a text that does not convert, so such a row drops out of the
  // comparison instead of failing the query. A list that mixes numbers with texts leaves the field
  // as text.
  if (numbers) return fmt::format("TRY_CAST({} AS DOUBLE)", field_sql);
  if (booleans) return fmt::format("TRY_CAST({} AS BOOLEAN)", field_sql);
  return std::string(field_sql);
}

// A text that reads as a finite number is the number an ordering compares a
// JSON text field with, as native compilation reads it: as texts, "9" > "25".
std::optional<double> ordering_number(const Resolved& r, const ir::SqlParam& value) {
  const auto* text = std::get_if<std::string>(&value.value);
  if (!is_text_json(r) || text == nullptr) return std::nullopt;
  auto number = filters::read_float(*text);
  // Infinity and NaN are left as texts, so the comparison stays a textual one for them.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::expected<std::string, QueryError> render_resolved(const FieldRef& field, const Resolved& r,
                                                       const FieldScope& scope) {
  if (r.binding) return r.binding->render_sql(r.alias);
  // Both std::get calls hold because resolve leaves the binding null only for a subquery scope,
  // and there it has already refused joins.
  auto alias = quote_name(std::get<FieldScope::Subquery>(scope.scope).alias, "subquery alias");
  if (!alias) return alias;
  auto column = quote_name(std::get<FieldRef::Local>(field.ref).column, "column");
  if (!column) return column;
  return fmt::format("{}.{}", *alias, *column);
}

const char* comparison_operator(ir::FilterOp op) {
  switch (op) {
    case ir::FilterOp::Eq:
      return "=";
    case ir::FilterOp::Neq:
      return "<>";
    case ir::FilterOp::Gt:
      return ">";
    case ir::FilterOp::Gte:
      return ">=";
    case ir::FilterOp::Lt:
      return "<";
    // Stands for Lte; predicate calls this only for the six comparison operators.
    default:
      return "<=";
  }
}

// The sql holds exactly one placeholder and bound is its value, so the two must be used together.
struct DayComparison {
  std::string sql;
  ir::SqlParam bound;
};

// An ordering with a date or a date-time written as text, on a field that
// holds times (or a JSON member that may), as native compilation compares them: a
// date compares the field's day, so that "on or before" a day keeps the
// whole of it; a date-time written with a zone is the UTC instant it names.
std::optional<DayComparison> ordering_day(const Resolved& r, std::optional<ValueType> type, std::string_view field_sql,
                                          ir::FilterOp op, const ir::SqlParam& value) {
  const auto* text = std::get_if<std::string>(&value.value);
  const bool stamped = type == ValueType::Timestamp;
  if (text == nullptr || (!stamped && !is_text_json(r))) return std::nullopt;
  // A JSON member may hold anything, so it is read with TRY_CAST and becomes NULL when it is no
  // time. A real timestamp field needs no cast.
  const std::string field = stamped ? std::string(field_sql) : fmt::format("TRY_CAST({} AS TIMESTAMP)", field_sql);
  // For <= 2024-03-05 on a timestamp field, a row at 18:30 that day is cut to its day and kept;
  // compared as an instant it would be later than midnight and lost.
  if (filters::is_iso_date(*text))
    return DayComparison{fmt::format("CAST({} AS DATE) {} CAST(? AS DATE)", field, comparison_operator(op)), value};
  if (!filters::is_timestamp_shape(*text)) return std::nullopt;
  std::string instant = filters::utc_time_text(*text);
  // Nothing was converted, so the ordinary path with its CAST(? AS TIMESTAMP) placeholder serves a
  // timestamp field. A JSON field goes on, since it still needs its own cast.
  if (stamped && instant == *text) return std::nullopt;
  return DayComparison{fmt::format("{} {} CAST(? AS TIMESTAMP)", field, comparison_operator(op)),
                       ir::SqlParam{std::move(instant)}};
}

// Writes one condition and pushes its values. Null tests and empty lists push nothing, so the
// number of values depends on the operator and on the values given.
std::expected<std::string, QueryError> predicate(const ir::FilterExpr::Predicate& p, const FieldScope& scope,
                                                 Params& params) {
  auto resolved = resolve(scope, p.field);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto field = render_resolved(p.field, *resolved, scope);
  if (!field) return field;
  auto type = field_value_type(scope, p.field);
  switch (p.op) {
    case ir::FilterOp::Eq:
    case ir::FilterOp::Neq:
    case ir::FilterOp::Gt:
    case ir::FilterOp::Gte:
    case ir::FilterOp::Lt:
    case ir::FilterOp::Lte: {
      if (p.values.empty()) return std::unexpected(QueryError::invalid_query("Comparison filter requires a value."));
      const auto& value = p.values.front();
      // Equality with null asks whether the field is missing, as on the native road.
      if (std::holds_alternative<ir::SqlParam::Null>(value.value) && p.op == ir::FilterOp::Eq)
        return fmt::format("{} IS NULL", *field);
      if (std::holds_alternative<ir::SqlParam::Null>(value.value) && p.op == ir::FilterOp::Neq)
        return fmt::format("{} IS NOT NULL", *field);
      // A copy, because an ordering may replace the text with a number while the plan stays
      // unchanged.
      ir::SqlParam bound = value;
      if (p.op != ir::FilterOp::Eq && p.op != ir::FilterOp::Neq) {
        // Dates are tried before numbers, and both only for orderings: equality keeps the value as
        // it was given.
        if (auto day = ordering_day(*resolved, type, *field, p.op, value)) {
          params.push_back(std::move(day->bound));
          return std::move(day->sql);
        }
        // On a JSON text field, > "25" binds 25.0, and typed_for then sees a number and casts the
        // field to DOUBLE, so 9 is correctly below 25.
        if (auto number = ordering_number(*resolved, value)) bound = ir::SqlParam{*number};
      }
      params.push_back(bound);
      return fmt::format("{} {} {}", typed_for(*resolved, *field, {&bound}), comparison_operator(p.op),
                         param_placeholder(bound, type));
    }
    case ir::FilterOp::In:
    case ir::FilterOp::NotIn: {
      const bool negated = p.op == ir::FilterOp::NotIn;
      // No value can match an empty list, so In is false for every row and NotIn true, even where
      // the field is NULL.
      if (p.values.empty()) return std::string(negated ? "TRUE" : "FALSE");
      // A null in the list asks for the missing values, as equality with
      // null does: IN (…, NULL) would never be true for them, and NOT IN
      // (…, NULL) never true at all.
      std::vector<const ir::SqlParam*> values;
      bool nulls = false;
      std::string placeholders;
      for (const auto& v : p.values) {
        if (std::holds_alternative<ir::SqlParam::Null>(v.value)) {
          nulls = true;
          continue;
        }
        // Pointers into the plan's own list, which stays put for the length of this call. Nulls
        // are left out here and get no placeholder.
        values.push_back(&v);
        if (!placeholders.empty()) placeholders += ", ";
        placeholders += param_placeholder(v, type);
        params.push_back(v);
      }
      const std::string null_test = fmt::format("{} IS {}NULL", *field, negated ? "NOT " : "");
      if (values.empty()) return null_test;
      std::string list_test =
          fmt::format("{} {} ({})", typed_for(*resolved, *field, values), negated ? "NOT IN" : "IN", placeholders);
      if (!nulls) return list_test;
      // In with 1 and null gives (f IN (?) OR f IS NULL) with one value; NotIn gives (f NOT IN (?)
      // AND f IS NOT NULL). The outer parentheses keep the OR whole when the caller joins it with
      // AND.
      return fmt::format("({} {} {})", list_test, negated ? "AND" : "OR", null_test);
    }
    case ir::FilterOp::IsNull:
      return fmt::format("{} IS NULL", *field);
    case ir::FilterOp::IsNotNull:
      return fmt::format("{} IS NOT NULL", *field);
    case ir::FilterOp::Contains:
      if (p.values.empty()) return std::unexpected(QueryError::invalid_query("Contains filter requires a value."));
      params.push_back(p.values.front());
      // Both sides are lowered, so the match ignores case, and the cast to VARCHAR lets non-text
      // fields be searched.
      return fmt::format("CONTAINS(LOWER(CAST({} AS VARCHAR)), LOWER(CAST(? AS VARCHAR)))", *field);
  }
  return std::unexpected(QueryError::invalid_query("Comparison filter requires a value."));
}

// Sums and averages of numbers kept as JSON text read them as numbers.
std::expected<std::string, QueryError> numeric_field(const FieldScope& scope, const FieldRef& field) {
  auto resolved = resolve(scope, field);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto sql = render_resolved(field, *resolved, scope);
  // Only JSON text is cast; a failed render or a field of another type is handed back as it is.
  if (!sql || !is_text_json(*resolved)) return sql;
  return fmt::format("TRY_CAST({} AS DOUBLE)", *sql);
}

}  // namespace

std::expected<std::string, QueryError> quote_name(std::string_view name, std::string_view kind) {
  return sql::quote_ident(name, kind);
}

std::expected<std::string, QueryError> render_field_ref(const FieldScope& scope, const FieldRef& field) {
  auto resolved = resolve(scope, field);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return render_resolved(field, *resolved, scope);
}

// A field that does not resolve gives no type rather than an error. Callers here resolve or render
// the same field first, so the error is reported there.
std::optional<ValueType> field_value_type(const FieldScope& scope, const FieldRef& field) {
  auto resolved = resolve(scope, field);
  if (!resolved || resolved->binding == nullptr) return std::nullopt;
  return resolved->binding->value_type();
}

// Only texts are cast, and only for time and date fields; a number or a text for any other type
// keeps a plain question mark.
std::string param_placeholder(const ir::SqlParam& value, std::optional<ValueType> type) {
  if (std::holds_alternative<std::string>(value.value)) {
    if (type == ValueType::Timestamp) return "CAST(? AS TIMESTAMP)";
    if (type == ValueType::Date) return "CAST(? AS DATE)";
  }
  return "?";
}

std::expected<std::string, QueryError> render_filter(const ir::FilterExpr& filter, const FieldScope& scope,
                                                     Params& params) {
  if (const auto* p = std::get_if<ir::FilterExpr::Predicate>(&filter.node)) return predicate(*p, scope, params);
  const bool all = std::holds_alternative<ir::FilterExpr::And>(filter.node);
  const auto& children =
      all ? std::get<ir::FilterExpr::And>(filter.node).children : std::get<ir::FilterExpr::Or>(filter.node).children;
  // The neutral value of each connective: an empty And lets every row through, an empty Or none.
  if (children.empty()) return std::string(all ? "TRUE" : "FALSE");
  std::string joined;
  // Children are rendered left to right, which keeps their pushed values in step with their
  // placeholders.
  for (const auto& child : children) {
    auto text = render_filter(child, scope, params);
    if (!text) return text;
    if (!joined.empty()) joined += all ? " AND " : " OR ";
    joined += *text;
  }
  return fmt::format("({})", joined);
}

std::expected<std::string, QueryError> render_measure_expr(const ir::MeasureExpr& expr, const FieldScope& scope,
                                                           Params& params) {
  using M = ir::MeasureExpr;
  // The format strings are passed as variables, so fmt::runtime is needed to skip the compile-time
  // check. They must hold exactly one {}.
  auto wrap = [&](const char* format, const FieldRef& field) -> std::expected<std::string, QueryError> {
    auto sql = render_field_ref(scope, field);
    if (!sql) return sql;
    return fmt::format(fmt::runtime(format), *sql);
  };
  // Like wrap, but through numeric_field, so that JSON text is added up as numbers.
  auto numeric = [&](const char* format, const FieldRef& field) -> std::expected<std::string, QueryError> {
    auto sql = numeric_field(scope, field);
    if (!sql) return sql;
    return fmt::format(fmt::runtime(format), *sql);
  };
  if (std::holds_alternative<M::CountAll>(expr.node)) return std::string("COUNT(*)");
  if (const auto* m = std::get_if<M::Count>(&expr.node)) return wrap("COUNT({})", m->field);
  if (const auto* m = std::get_if<M::CountDistinct>(&expr.node)) return wrap("COUNT(DISTINCT {})", m->field);
  if (const auto* m = std::get_if<M::Sum>(&expr.node)) return numeric("SUM({})", m->field);
  if (const auto* m = std::get_if<M::Avg>(&expr.node)) return numeric("AVG({})", m->field);
  if (const auto* m = std::get_if<M::Min>(&expr.node)) return wrap("MIN({})", m->field);
  if (const auto* m = std::get_if<M::Max>(&expr.node)) return wrap("MAX({})", m->field);
  if (const auto* m = std::get_if<M::SumProduct>(&expr.node)) {
    auto left = render_field_ref(scope, m->left);
    if (!left) return left;
    auto right = render_field_ref(scope, m->right);
    if (!right) return right;
    // Both factors are made DOUBLE, so the product is a floating-point one whatever the fields'
    // own types.
    return fmt::format("SUM(CAST({} AS DOUBLE) * CAST({} AS DOUBLE))", *left, *right);
  }
  if (const auto* m = std::get_if<M::Filtered>(&expr.node)) {
    // The inner measure must be rendered before the filter, as its placeholders come first in the
    // text.
    auto inner = render_measure_expr(*m->inner, scope, params);
    if (!inner) return inner;
    auto filter = render_filter(m->filter, scope, params);
    if (!filter) return filter;
    return fmt::format("{} FILTER (WHERE {})", *inner, *filter);
  }
  const auto& arith = std::get<M::Arith>(expr.node);
  auto left = render_measure_expr(*arith.left, scope, params);
  if (!left) return left;
  auto right = render_measure_expr(*arith.right, scope, params);
  if (!right) return right;
  return render_arith(arith.op, *left, *right);
}

// Each operand is printed once and left before right, so the values pushed for them still match.
// The inner parentheses keep nested arithmetic grouped.
std::string render_arith(ir::ArithOp op, std::string_view left, std::string_view right) {
  switch (op) {
    case ir::ArithOp::Add:
      return fmt::format("(({}) + ({}))", left, right);
    case ir::ArithOp::Sub:
      return fmt::format("(({}) - ({}))", left, right);
    case ir::ArithOp::Mul:
      return fmt::format("(({}) * ({}))", left, right);
    case ir::ArithOp::Div:
      break;
  }
  // Division is done in DOUBLE, so 7 by 2 is 3.5, and NULLIF turns a zero divisor into NULL,
  // making the result NULL rather than an error or infinity.
  return fmt::format("(CAST(({}) AS DOUBLE) / NULLIF(CAST(({}) AS DOUBLE), 0))", left, right);
}

std::expected<WindowSql, QueryError> render_time_window(const FieldRef& field, const ir::SqlParam& start,
                                                        const ir::SqlParam& end, bool end_exclusive,
                                                        const FieldScope& scope) {
  auto sql = render_field_ref(scope, field);
  if (!sql) return std::unexpected(std::move(sql.error()));
  auto type = field_value_type(scope, field);
  // For integers 1 and 10 this is f >= ? AND f <= ?, or f < ? with an exclusive end. It carries no
  // outer parentheses, so callers that combine it with OR must add them. The values are always
  // start, then end.
  return WindowSql{fmt::format("{0} >= {1} AND {0} {2} {3}", *sql, param_placeholder(start, type),
                               end_exclusive ? "<" : "<=", param_placeholder(end, type)),
                   {start, end}};
}

// Limits a measure to one window by adding the test to its aggregate's FILTER clause, which lets
// two periods be measured side by side in one SELECT.
std::expected<std::string, QueryError> render_windowed_measure(const ir::MeasureExpr& expr, const WindowSql& window,
                                                               const FieldScope& scope, Params& params) {
  if (const auto* m = std::get_if<ir::MeasureExpr::Filtered>(&expr.node)) {
    auto inner = render_measure_expr(*m->inner, scope, params);
    if (!inner) return inner;
    auto filter = render_filter(m->filter, scope, params);
    if (!filter) return filter;
    // The measure's own filter stands before the window in the combined clause, so the window's
    // values are appended after it.
    params.insert(params.end(), window.params.begin(), window.params.end());
    return fmt::format("{} FILTER (WHERE ({}) AND ({}))", *inner, *filter, window.sql);
  }
  // FILTER belongs to an aggregate call, not to a sum of two, so the window is pushed down to both
  // operands. A ratio SUM(a) / COUNT(*) gets the test twice, and its values twice.
  if (const auto* m = std::get_if<ir::MeasureExpr::Arith>(&expr.node)) {
    auto left = render_windowed_measure(*m->left, window, scope, params);
    if (!left) return left;
    auto right = render_windowed_measure(*m->right, window, scope, params);
    if (!right) return right;
    return render_arith(m->op, *left, *right);
  }
  // Any other measure is a plain aggregate without a FILTER clause, so the window can be its whole
  // filter.
  auto plain = render_measure_expr(expr, scope, params);
  if (!plain) return plain;
  params.insert(params.end(), window.params.begin(), window.params.end());
  return fmt::format("{} FILTER (WHERE {})", *plain, window.sql);
}

// Sorts by output alias, not by expression, so an alias must name a selected column. An empty list
// gives an empty string; the caller must then leave out ORDER BY.
std::expected<std::string, QueryError> render_order_by(const std::vector<ir::SortExpr>& order_by) {
  std::string out;
  for (const auto& sort : order_by) {
    auto alias = quote_name(sort.alias, "order alias");
    if (!alias) return alias;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", *alias, sort.descending ? "DESC" : "ASC");
  }
  return out;
}

}  // namespace tarvo_query::render
