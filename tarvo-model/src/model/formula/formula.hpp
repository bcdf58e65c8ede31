// model/formula/formula.hpp: the formula language of computed properties and its
// compilation to one DuckDB SQL expression.
//
//   formula::PassThroughResolver names;
//   auto f = formula::compile("if(price > 100, 'big', 'small')", names);
//   f->sql;         // (CASE WHEN (TRY_CAST(price AS DOUBLE) > 100) THEN 'big' ELSE 'small' END)
//   f->type;        // FormulaType::Text
//   f->properties;  // {"price"}
//
// A formula either compiles or yields exactly one FormulaError, a sentence
// for the user and the 0-based position, in Unicode characters, it points
// at. A compile is pure in-memory work on the calling thread; the resolver
// is borrowed for that one call.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "text/regex.hpp"

namespace tarvo_model::formula {

// The most characters a formula may have.
inline constexpr std::size_t kMaxChars = 2000;
// The deepest nesting (parentheses, calls, signs, `not`, operator chains)
// a formula may have, so that parsing and translating stay within any
// thread's stack.
inline constexpr std::size_t kMaxDepth = 256;

enum class FormulaType { Number, Text, Boolean, Date, Unknown };

// "a number", "text", "true/false", "a date" (Unknown reads as text).
std::string_view kind_phrase(FormulaType t);
// "number", "text", "boolean", "date"; Unknown is reported as "text".
std::string_view result_word(FormulaType t);

struct FormulaError {
  std::string message;
  std::size_t position = 0;  // in Unicode characters, from 0

  // The display text is the message alone.
  const std::string& text() const { return message; }
  friend bool operator==(const FormulaError&, const FormulaError&) = default;
};

struct CompiledFormula {
  std::string sql;
  std::vector<std::string> properties;   // distinct, in order of first appearance
  FormulaType type = FormulaType::Text;  // never Unknown
};

// Turns a property name, exactly as written in the formula, into the SQL
// that reads it. Called once per property node, left to right; a resolver
// with state (numbering names, say) serves one compile only.
class PropertyResolver {
 public:
  virtual ~PropertyResolver() = default;
  virtual std::string resolve(std::string_view name) = 0;
};

// The name itself as the column: for checks, whose SQL is never run.
class PassThroughResolver final : public PropertyResolver {
 public:
  std::string resolve(std::string_view name) override { return std::string(name); }
};

std::expected<CompiledFormula, FormulaError> compile(std::string_view text, PropertyResolver& resolver);

// Why the warehouse cannot read a pattern, as the end of a sentence: "a “(”
// is never closed." The formula's and the grouping rules' refusals share it.
std::string pattern_fault_reason(const text::RegexFault& fault);

// The SQL text of a number literal: whole values below 10^15 as integers,
// any other in the shortest form that reads back to the same double.
std::string number_sql(double v);

}  // namespace tarvo_model::formula
