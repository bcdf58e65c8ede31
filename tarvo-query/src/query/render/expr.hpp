// query/render/expr.hpp: the pieces every rendered statement shares: field
// references in a scope, predicates, aggregates, time windows, ORDER BY.
//
//   std::vector<ir::SqlParam> params;
//   render::FieldScope scope{render::FieldScope::Keyed{&bindings}};
//   auto where = render::render_filter(filter, scope, params);   // "\"t0\".\"country\" = ?", params += 'DE'
//
// Values reach DuckDB only as bound parameters, appended in the order of
// their "?" in the text; names only as validated, double-quoted identifiers
// or through the registry's field bindings. Pure text functions over
// borrowed plan data: the scope's pointers must outlive the call.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/error/query_error.hpp"
#include "query/ir/ir.hpp"
#include "query/registry/registry.hpp"

namespace tarvo_query::render {

struct RenderedSql {
  std::string sql;
  std::vector<ir::SqlParam> params;  // one per "?", in text order
  std::vector<std::string> tables;
  std::vector<std::string> join_edges;
  friend bool operator==(const RenderedSql&, const RenderedSql&) = default;
};

// How a FieldRef resolves. The pointers are borrowed from the plan.
struct FieldScope {
  struct Keyed {
    const std::map<std::string, ir::BoundField>* bindings;
  };
  struct Subquery {
    std::string alias;
  };
  struct Single {
    std::string alias;
    const registry::DatasetDef* dataset;
  };
  struct Cohort {
    std::string first_alias;
    const registry::DatasetDef* first;
    std::string second_alias;
    const registry::DatasetDef* second;
    std::string edge;
  };
  std::variant<Keyed, Subquery, Single, Cohort> scope;
};

using Params = std::vector<ir::SqlParam>;

// The name in double quotes, or "Invalid {kind} identifier: \"{name}\"".
std::expected<std::string, error::QueryError> quote_name(std::string_view name, std::string_view kind);

std::expected<std::string, error::QueryError> render_field_ref(const FieldScope& scope, const ir::FieldRef& field);
std::optional<registry::ValueType> field_value_type(const FieldScope& scope, const ir::FieldRef& field);
// CAST(? AS TIMESTAMP) or CAST(? AS DATE) for a text against such a field, else ?.
std::string param_placeholder(const ir::SqlParam& value, std::optional<registry::ValueType> type);

std::expected<std::string, error::QueryError> render_filter(const ir::FilterExpr& filter, const FieldScope& scope,
                                                            Params& params);
std::expected<std::string, error::QueryError> render_measure_expr(const ir::MeasureExpr& expr, const FieldScope& scope,
                                                                  Params& params);
std::string render_arith(ir::ArithOp op, std::string_view left, std::string_view right);

struct WindowSql {
  std::string sql;
  Params params;  // the start, then the end
};
std::expected<WindowSql, error::QueryError> render_time_window(const ir::FieldRef& field, const ir::SqlParam& start,
                                                               const ir::SqlParam& end, bool end_exclusive,
                                                               const FieldScope& scope);
// The measure counted only inside the window (each aggregate with its own
// FILTER and its own copy of the window's parameters).
std::expected<std::string, error::QueryError> render_windowed_measure(const ir::MeasureExpr& expr,
                                                                      const WindowSql& window, const FieldScope& scope,
                                                                      Params& params);
std::expected<std::string, error::QueryError> render_order_by(const std::vector<ir::SortExpr>& order_by);

}  // namespace tarvo_query::render
