#include "query/formula/formula.hpp"

#include <gtest/gtest.h>

namespace tarvo_query::formula {
namespace {

TEST(Formula, ValidExpressions) {
  struct Case {
    const char* expression;
    std::size_t measures;
  } cases[] = {{"A/B", 2},    {"(A+B)/2", 2}, {"A*100/B", 2}, {"-A", 1}, {"+A", 1},          {"--A", 1},
               {"A/DAYS", 1}, {"DAYS", 0},    {".5 + 5.", 0}, {"J", 10}, {" A\t+\nB\r\f", 2}};
  for (const auto& c : cases) EXPECT_TRUE(validate_formula_expression(c.expression, c.measures)) << c.expression;
}

TEST(Formula, ErrorsNameTheFault) {
  struct Case {
    const char* expression;
    std::size_t measures;
    const char* error;
  } cases[] = {
      {"A", 0, "Formula reference A has no preceding measure"},
      {"B", 1, "Formula reference B has no preceding measure"},
      {"A+", 1, "Unexpected end of formula expression."},
      {"A**B", 2, "Unexpected token Star in formula expression."},
      {"A/*B", 2, "Unexpected token Star in formula expression."},
      {"/A", 1, "Unexpected token Slash in formula expression."},
      {"()", 0, "Unexpected token RParen in formula expression."},
      {"(A+B", 2, "Unclosed '(' in formula expression."},
      {"(A B)", 2, "Unclosed '(' in formula expression."},
      {"A)", 1, "Unexpected trailing tokens in formula expression."},
      {"A B", 2, "Unexpected trailing tokens in formula expression."},
      {"2A", 1, "Unexpected trailing tokens in formula expression."},
      {"1.2.3", 0, "Unexpected trailing tokens in formula expression."},
      {"K", 10, "Unsupported character 'K' in formula expression."},
      {"days", 0, "Unsupported character 'd' in formula expression."},
      {"1e5", 0, "Unsupported character 'e' in formula expression."},
      {"A % B", 2, "Unsupported character '%' in formula expression."},
      {"A \xc3\xa9", 1, "Unsupported character '\xc3\x83' in formula expression."},
      {"AB", 2, "Unsupported identifier in formula near \"AB\"."},
      {"A1", 1, "Unsupported identifier in formula near \"A1\"."},
      {"2*A_x+1", 1, "Unsupported identifier in formula near \"A_x+1\"."},
      {"DAYSX", 0, "Unsupported identifier in formula near \"DAYSX\"."},
      {"ADAYS", 1, "Unsupported identifier in formula near \"ADAYS\"."},
      {".", 0, "Invalid numeric literal '.' in formula."},
      {"", 0, "Formula expression cannot be empty."},
      {"  \t", 0, "Formula expression cannot be empty."},
  };
  for (const auto& c : cases) {
    auto r = validate_formula_expression(c.expression, c.measures);
    ASSERT_FALSE(r) << c.expression;
    EXPECT_EQ(r.error().kind(), error::QueryError::Kind::InvalidQuery);
    EXPECT_EQ(r.error().display(), c.error) << c.expression;
  }
}

TEST(Formula, TreeKeepsPrecedenceAndNumberText) {
  auto tree = parse_formula("A - B * 2.50", 2);
  ASSERT_TRUE(tree);
  const auto& sub = std::get<FormulaExpr::Operation>(tree->node);
  EXPECT_EQ(sub.op, FormulaExpr::Op::Sub);
  EXPECT_EQ(std::get<FormulaExpr::Measure>(sub.left->node).position, 0u);
  const auto& mul = std::get<FormulaExpr::Operation>(sub.right->node);
  EXPECT_EQ(mul.op, FormulaExpr::Op::Mul);
  EXPECT_EQ(std::get<FormulaExpr::Number>(mul.right->node).text, "2.50");
  auto left = parse_formula("A-B-C", 3);
  const auto& outer = std::get<FormulaExpr::Operation>(left->node);
  EXPECT_TRUE(std::holds_alternative<FormulaExpr::Operation>(outer.left->node));  // (A-B)-C
  auto tokens = tokenize("1.2.3");
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[1].number, ".3");
}

// The saved-metric form reads the same language with the rules and texts its
// stored definitions were written against.
TEST(Formula, EachFormKeepsItsOwnRules) {
  const std::string long_number = "1" + std::string(400, '0');
  struct Case {
    std::string expression;
    const char* query;  // with one measure before the formula
    std::string saved;  // "" where the saved-metric form reads the text
  } cases[] = {
      {"A1", "Unsupported identifier in formula near \"A1\".", "Unexpected trailing token in formula expression."},
      {"A_", "Unsupported identifier in formula near \"A_\".", "Unexpected character '_' in formula expression."},
      {"AB", "Unsupported identifier in formula near \"AB\".", "Invalid identifier in formula near \"AB\"."},
      {long_number, "", "Invalid number \"" + long_number + "\"."},
      {"A \xc3\xa9", "Unsupported character '\xc3\x83' in formula expression.",
       "Unexpected character '\xc3\xa9' in formula expression."},
      {"DAYS", "", "Invalid identifier in formula near \"DAYS\"."},
      {"A B", "Unexpected trailing tokens in formula expression.", "Unexpected trailing token in formula expression."},
      {"%", "Unsupported character '%' in formula expression.", "Unexpected character '%' in formula expression."},
      {".", "Invalid numeric literal '.' in formula.", "Invalid number \".\"."},
      {"  ", "Formula expression cannot be empty.", "Unexpected end of formula expression."},
      {"B + )", "Formula reference B has no preceding measure", "Unexpected token RParen in formula expression."},
      {"J", "Formula reference J has no preceding measure", ""},
  };
  for (const auto& c : cases) {
    auto query = read_formula(c.expression, Form::Query, 1);
    EXPECT_EQ(query ? "" : query.error(), c.query) << c.expression;
    auto saved = read_formula(c.expression, Form::SavedMetric, 1);
    EXPECT_EQ(saved ? "" : saved.error(), c.saved) << c.expression;
  }
}

TEST(Formula, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(200000, '-');
  auto r = parse_formula(deep + "1", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Formula expression is nested too deeply.");
  EXPECT_FALSE(parse_formula(std::string(100000, '(') + "1", 0));
}

}  // namespace
}  // namespace tarvo_query::formula
