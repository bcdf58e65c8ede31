// query/compile/formulas.hpp: formula measures as columns of a natively
// compiled result.
//
//   auto x = compile::formula_sql(tree, zero, false, days);   // "(CASE WHEN … measure_1 … END)"
//   compile::add_formulas(statement, inputs);                  // formula_source_2, … measure_2
//
// A formula reads the columns of the result before it: each one wraps the
// running final SELECT in a CTE formula_source_{n} and adds measure_{n}
// (with a comparison also measure_{n}_prev, through formula_values_{n}, and
// measure_{n}_change_pct). Errors are InvalidQuery values; the first ends
// the stage.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/compile/statement.hpp"
#include "query/error/query_error.hpp"
#include "query/formula/formula.hpp"
#include "query/spec/query_spec.hpp"
#include "query/time/calendar.hpp"

namespace tarvo_query::compile {

// The SQL of the DAYS term, or why it has none.
using DaysText = std::function<std::expected<std::string, error::QueryError>()>;

// The expression of a formula tree over the result's measure columns (their
// _prev columns with `previous`; each reference as COALESCE(…, 0) with `zero`).
std::expected<std::string, error::QueryError> formula_sql(const formula::FormulaExpr& tree, bool zero, bool previous,
                                                          const DaysText& days);

struct FormulaInputs {
  const spec::QuerySpecV2& spec;
  std::size_t base_count = 0;  // the governed measures before the first formula
  time::DateRange current;
  std::optional<time::DateRange> comparison;
  std::string reporting_timezone;
};

// Adds every formula of the document after its base measures to the
// statement, with one resolution entry each.
std::expected<void, error::QueryError> add_formulas(Statement& statement,
                                                    std::vector<result::ResolutionEntry>& resolution,
                                                    const FormulaInputs& inputs);

}  // namespace tarvo_query::compile
