/*
 * Renders formula trees as SQL and stacks each formula measure on the statement compiled so far.
 * add_formulas first rejects date breakdowns that do not fit, then takes the formulas in spec
 * order: parse, render through formula_sql, move the running final SELECT into a CTE, and select
 * from it with one more column. With a comparison the same tree is rendered a second time over the
 * _prev columns. The Statement and the resolution list are changed in place, so each formula sees
 * the columns that earlier ones added.
 */
#include "query/compile/formulas.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/compile/periods.hpp"
#include "query/sql/sql_text.hpp"

namespace tarvo_query::compile {
namespace {

using error::QueryError;
using formula::FormulaExpr;
template <class T>
using Result = std::expected<T, QueryError>;

// The longest divisor written out more than once.
constexpr std::size_t kTwiceAtMost = 160;

// Recursive visitor that returns one SQL fragment per node; the first error ends the walk and
// comes back unchanged. It holds the DAYS callback by reference, so a Writer must not outlive it.
struct Writer {
  bool zero;
  bool previous;
  const DaysText& days;

  Result<std::string> operator()(const FormulaExpr& e) const {
    return std::visit([this](const auto& node) { return write(node); }, e.node);
  }
  Result<std::string> write(const FormulaExpr::Measure& m) const {
    // With position 1, previous and zero both set, this gives COALESCE(measure_1_prev, 0). Without
    // zero a NULL stays NULL and carries through the arithmetic.
    std::string column = sql::machine_key("measure", m.position);
    if (previous) column += "_prev";
    return zero ? fmt::format("COALESCE({}, 0)", column) : column;
  }
  Result<std::string> write(const FormulaExpr::Days&) const { return days(); }
  Result<std::string> write(const FormulaExpr::Number& n) const { return fmt::format("CAST({} AS DOUBLE)", n.text); }
  Result<std::string> write(const FormulaExpr::Neg& n) const {
    auto x = (*this)(*n.operand);
    if (!x) return x;
    // The parentheses keep a double negation as (-(-x)); two adjacent minus signs would start an
    // SQL comment.
    return fmt::format("(-{})", *x);
  }
  Result<std::string> write(const FormulaExpr::Operation& o) const {
    // The left side is rendered first, so when both sides fail the left error is the one reported.
    auto left = (*this)(*o.left);
    if (!left) return left;
    auto right = (*this)(*o.right);
    if (!right) return right;
    const char* sign = "+";
    switch (o.op) {
      case FormulaExpr::Op::Add:
        break;
      case FormulaExpr::Op::Sub:
        sign = "-";
        break;
      case FormulaExpr::Op::Mul:
        sign = "*";
        break;
      // In the long form a divisor of 0 or NULL is filtered out, and reading element 1 of the
      // empty list gives NULL in DuckDB, so the quotient is NULL and the row survives.
      case FormulaExpr::Op::Div:
        // A long divisor is written once, kept only when it is neither zero
        // nor NULL: the CASE writes it three times, which in a nest of
        // divisions (A/(A/(A/…))) triples the text at each level.
        if (right->size() > kTwiceAtMost)
          return fmt::format("(CAST(({}) AS DOUBLE) / list_filter([CAST(({}) AS DOUBLE)], lambda __d: __d <> 0)[1])",
                             *left, *right);
        return fmt::format("({})", sql::safe_divide(*left, *right));
    }
    // The casts make the arithmetic floating point whatever the column types are. The outer
    // parentheses keep a negated sum whole: without them the minus would bind to the first operand
    // alone.
    return fmt::format("(CAST({} AS DOUBLE) {} CAST({} AS DOUBLE))", *left, sign, *right);
  }
};

// Looks at tokens rather than raw text. Text that does not tokenize counts as having no DAYS here;
// add_formulas parses the same expression later and returns that error.
bool uses_days(std::string_view expression) {
  auto tokens = formula::tokenize(expression);
  return tokens && std::any_of(tokens->begin(), tokens->end(),
                               [](const auto& t) { return t.kind == formula::FormulaToken::Kind::Days; });
}

// Null when the measure is not a formula. The index is not checked, so n must be below the number
// of measures.
const spec::FormulaMeasure* formula_at(const spec::QuerySpecV2& spec, std::size_t n) {
  return std::get_if<spec::FormulaMeasure>(&spec.measures[n].measure);
}

Result<void> check_periods(const FormulaInputs& in) {
  const auto& dims = in.spec.dimensions;
  const bool dated = std::any_of(dims.begin(), dims.end(), is_date_breakdown);
  if (!dated) return {};
  if (std::any_of(dims.begin(), dims.end(), [](const auto& d) { return is_date_breakdown(d) && d.date_grouping; }))
    return std::unexpected(
        QueryError::invalid_query("Period days need calendar periods, not Hour of Day or Day of Week."));
  const bool hourly = std::any_of(dims.begin(), dims.end(), [](const auto& d) {
    const auto* t = std::get_if<spec::TimeRef>(&d.field.ref);
    return t && t->grain == spec::TimeGrain::Hour;
  });
  if (!hourly) return {};
  // Hourly breakdowns are refused only if some formula really contains DAYS; other formulas may
  // still be split by hour.
  for (std::size_t n = in.base_count; n < in.spec.measures.size(); ++n) {
    const auto* f = formula_at(in.spec, n);
    if (f && uses_days(f->expression))
      return std::unexpected(
          QueryError::invalid_query("DAYS counts whole days, so it cannot be used with an Hour Date breakdown."));
  }
  return {};
}

// The key uses the position among all measures, not among formulas: after two base measures the
// first formula is measure_2, the same name add_formulas gives the SQL column.
result::QueryResultColumn formula_column(const spec::QueryMeasureV2& measure, const spec::FormulaMeasure& f,
                                         std::size_t n) {
  result::QueryResultColumn c{.key = sql::machine_key("measure", n),
                              .label = measure.display_label(),
                              .role = result::ColumnRole::Measure,
                              .data_type = result::ColumnDataType::Number,
                              .measure_id = f.id,
                              .format = f.format};
  if (f.format) c.percent_scale = f.format->percent_scale;
  return c;
}

}  // namespace

std::expected<std::string, QueryError> formula_sql(const FormulaExpr& tree, bool zero, bool previous,
                                                   const DaysText& days) {
  return Writer{zero, previous, days}(tree);
}

std::expected<void, QueryError> add_formulas(Statement& statement, std::vector<result::ResolutionEntry>& resolution,
                                             const FormulaInputs& in) {
  // Runs before anything is appended, so this error leaves the statement untouched. Later errors
  // can leave it partly extended, and the caller must then discard it.
  if (auto ok = check_periods(in); !ok) return ok;
  const auto& spec = in.spec;
  const bool compare = spec.compare.has_value();
  // Evaluated only when the writer meets a DAYS node, so a formula without DAYS cannot fail on its
  // period.
  const DaysText current_days = [&]() -> Result<std::string> {
    return period_days_current(spec.time_range, in.current, spec.dimensions);
  };
  for (std::size_t n = in.base_count; n < spec.measures.size(); ++n) {
    const auto* f = formula_at(spec, n);
    if (f == nullptr) continue;
    const bool zero = f->missing_value_policy == spec::MissingValuePolicy::Zero;
    const std::string column = sql::machine_key("measure", n);
    auto tree = formula::parse_formula(f->expression, n);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto current = formula_sql(*tree, zero, false, current_days);
    if (!current) return std::unexpected(std::move(current.error()));
    const std::string source = fmt::format("formula_source_{}", n);
    // The old SELECT must be saved before the next line overwrites it. For n = 2 it becomes
    // formula_source_2, and the new SELECT passes all its columns through and adds measure_2. The
    // number in the name keeps stacked formulas apart.
    statement.ctes.push_back(fmt::format("{} AS (\n{}\n)", source, statement.final_select));
    statement.final_select = fmt::format("SELECT\n  {0}.*,\n  {1} AS {2}\nFROM {0}", source, *current, column);
    const auto own = formula_column(spec.measures[n], *f, n);
    statement.columns.push_back(own);

    if (compare) {
      // Set through the callback while formula_sql renders the tree, so it has a meaning only
      // after that call. It is declared per formula, so one formula's need for the join does not
      // leak into the next.
      bool needs_cte = false;
      const DaysText previous_days = [&]() -> Result<std::string> {
        return period_days_previous(in.comparison, spec.dimensions, spec.time_range, in.current, needs_cte);
      };
      auto previous = formula_sql(*tree, zero, true, previous_days);
      if (!previous) return std::unexpected(std::move(previous.error()));
      const std::string previous_source = source + "_previous";
      const std::string values = fmt::format("formula_values_{}", n);
      statement.ctes.push_back(fmt::format("{} AS (\n{}\n)", previous_source, statement.final_select));
      std::string join;
      if (needs_cte) {
        const std::string days_name = fmt::format("formula_period_days_previous_{}", n);
        auto days = period_days_previous_cte(days_name, previous_source, spec.dimensions, spec.time_range, in.current,
                                             *in.comparison, spec.compare);
        if (!days) return std::unexpected(std::move(days.error()));
        statement.ctes.push_back(std::move(days->cte));
        // The term names the CTE unnumbered; each formula has its own.
        std::string text = std::move(*previous);
        // The dot is matched but not replaced: for n = 2 the prefix turns into
        // formula_period_days_previous_2 and the dot stays. The search resumes behind the inserted
        // name and its dot.
        const std::string_view plain = "formula_period_days_previous.";
        for (auto at = text.find(plain); at != std::string::npos; at = text.find(plain, at + days_name.size() + 1))
          text.replace(at, plain.size() - 1, days_name);
        *previous = std::move(text);
        // A left join, so a row without a matching period keeps its place and gets NULL days
        // instead of disappearing.
        join = fmt::format("\nLEFT JOIN {} ON {}", days_name, fmt::join(days->join_conditions, " AND "));
      }
      statement.ctes.push_back(fmt::format("{0} AS (\nSELECT {1}.*, {2} AS {3}_prev\nFROM {1}{4}\n)", values,
                                           previous_source, *previous, column, join));
      // The change is computed one level above the CTE that defines the _prev column, where both
      // values can be read by name. A ratio of 0.12344 is shown as 12.34.
      statement.final_select =
          fmt::format("SELECT {0}.*, ROUND(CAST(({1}) * 100.0 AS DOUBLE), 2) AS {2}_change_pct\nFROM {0}", values,
                      change_expression(column), column);
      // Pushed in the order of the SELECT: value, previous value, change.
      statement.columns.push_back(previous_column(own));
      statement.columns.push_back(change_column(own));
    }
    resolution.push_back({.measure_id = f->id,
                          .kind = "formula",
                          .semantic_name = spec.measures[n].display_label(),
                          .reporting_timezone = in.reporting_timezone});
  }
  return {};
}

}  // namespace tarvo_query::compile
