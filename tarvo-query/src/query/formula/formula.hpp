// query/formula/formula.hpp: the expression language of formula measures.
//
// The capital letters A to J name the query's measures by position, DAYS
// the number of days in the reporting period; numbers, + - * / and
// parentheses do the rest ("(A+B)/DAYS"). Numbers stay the text written.
// Every error is a QueryError of kind InvalidQuery with a sentence for the
// user, and reading stops at the first.
//
// Saved metrics write the same language in an older form that stored
// definitions still hold: no DAYS, a letter may name any measure while
// parsing (the caller judges positions), identifiers end only at a letter,
// and its own refusal texts. `read_formula` reads either form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/error/query_error.hpp"

namespace tarvo_query::formula {

struct FormulaToken {
  enum class Kind : std::uint8_t { MeasureLetter, Days, Number, Plus, Minus, Star, Slash, LParen, RParen };
  Kind kind = Kind::Plus;
  char letter = 0;     // MeasureLetter
  std::string number;  // Number: the literal's text
  friend bool operator==(const FormulaToken&, const FormulaToken&) = default;
};

struct FormulaExpr;
using FormulaExprPtr = std::unique_ptr<FormulaExpr>;

struct FormulaExpr {
  struct Measure {
    std::size_t position = 0;  // 0 for A
  };
  struct Days {};
  struct Number {
    std::string text;
  };
  struct Neg {
    FormulaExprPtr operand;
  };
  enum class Op : std::uint8_t { Add, Sub, Mul, Div };
  struct Operation {
    Op op = Op::Add;
    FormulaExprPtr left;
    FormulaExprPtr right;
  };
  std::variant<Measure, Days, Number, Neg, Operation> node;
};

enum class Form : std::uint8_t { Query, SavedMetric };

std::expected<std::vector<FormulaToken>, error::QueryError> tokenize(std::string_view expression);
// `measure_count`: how many measures a letter may name (those before the formula).
std::expected<FormulaExpr, error::QueryError> parse_formula(std::string_view expression, std::size_t measure_count);
std::expected<void, error::QueryError> validate_formula_expression(std::string_view expression,
                                                                   std::size_t measure_count);

// The text as given (no trimming) in either form; the error is the sentence
// users see. `measure_count` binds only the query form.
std::expected<FormulaExpr, std::string> read_formula(std::string_view expression, Form form, std::size_t measure_count);
// The value of a number's text: the digits with at most one point, read as
// the nearest double ("5." and ".5" too).
double number_value(std::string_view text);

}  // namespace tarvo_query::formula
