/*
 * Feeds formula texts to formula::compile and checks what comes back: the SQL, its result type and
 * the properties it reads, or the refusal's message and position. Most tests walk a table of rows
 * in one loop, usually with a fresh resolver for each row. The early tests compare the SQL as
 * text, so a change in how a construct is written shows up there first. A later group runs the SQL
 * against a one-row table t and compares the resulting cell, with std::nullopt standing for NULL.
 * The remaining tests cover nesting depth, stack use, formula::check with its JSON, and the
 * reading of its request body.
 */
#include "model/formula/formula.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "model/formula/check.hpp"
#include "support/warehouse.hpp"

namespace formula = tarvo_model::formula;
using formula::FormulaType;

namespace {

// One row of the exact-text table. The SQL is a std::string because rows with dates are joined at
// run time from pieces made by instant(), while the formulas are plain literals.
struct Written {
  const char* formula;
  std::string sql;
  FormulaType type;
};

// The SQL of `x` read as a date and time.
std::string instant(std::string_view x) {
  // Putting `x` in a one-element list lets the lambda use the value several times while the SQL of
  // `x` is written once; [1] takes the element back out, as DuckDB lists count from 1. A value
  // that is no text, or a text shaped like a plain date or time with at most a final Z, is cast
  // straight to TIMESTAMP. Other texts go through TIMESTAMPTZ first, so that an offset such as
  // -05:00 shifts the time instead of being lost. TRY_CAST turns an unreadable text into NULL.
  return "list_transform([" + std::string(x) +
         "], lambda __v: CASE WHEN typeof(__v) <> 'VARCHAR' OR regexp_full_match(CAST(__v AS VARCHAR), "
         "'\\s*[0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]+)?)?Z?)?\\s*') THEN TRY_CAST(__v AS "
         "TIMESTAMP) ELSE CAST(TRY_CAST(CAST(__v AS VARCHAR) AS TIMESTAMPTZ) AS TIMESTAMP) END)[1]";
}

// The function list exactly as the unknown-function message prints it. Names and order both
// matter, since the rows for foo(1) and AND(1) compare the whole message; a function added to the
// compiler's list has to be added here at the same place.
std::string all_functions() {
  return "round, if, coalesce, is_set, days_between, abs, floor, ceil, min, max, lower, upper, trim, length, "
         "concat, contains, now, url_path, url_host, regexp_extract, regexp_replace";
}

// Records every name the compiler asks for, in order.
struct CountingResolver final : formula::PropertyResolver {
  // Holds repeats too: a name asked for twice appears twice, which is what lets the tests below
  // count calls.
  std::vector<std::string> asked;
  std::string resolve(std::string_view name) override {
    // Copied into a string because a string_view does not own its characters and the list is read
    // after compile has returned.
    asked.emplace_back(name);
    return std::string(name);
  }
};

}  // namespace

// Pins the exact SQL for operators, functions, literals and property names. A bare property takes
// its kind from its surroundings: in `a == 1` it is read as DOUBLE, in `'a' = b` as VARCHAR, and
// in `a = b`, where neither side has a kind, both are compared as VARCHAR. Alone it is text, and
// so is a lone null.
TEST(FormulaCompile, WritesEachNodeKind) {
  // A divisor is tested against 0 before dividing, so the short form writes it twice: `1/0`
  // becomes CASE WHEN (0) = 0 THEN NULL. The long form uses list_filter instead, which leaves an
  // empty list for a zero divisor; its element [1] is NULL, and so is the quotient.
  const Written cases[] = {
      {"if(price > 100, 'big', 'small')", "(CASE WHEN (TRY_CAST(price AS DOUBLE) > 100) THEN 'big' ELSE 'small' END)",
       FormulaType::Text},
      {"days_between(first_seen_at, now())",
       "date_diff('day', CAST(" + instant("first_seen_at") +
           " AS DATE), CAST(CAST(get_current_timestamp() AS TIMESTAMP) AS DATE))",
       FormulaType::Number},
      {"price", "CAST(price AS VARCHAR)", FormulaType::Text},
      {"null", "CAST(NULL AS VARCHAR)", FormulaType::Text},
      {"1/0", "(CASE WHEN (0) = 0 THEN NULL ELSE CAST(1 AS DOUBLE) / (0) END)", FormulaType::Number},
      {"'a' = b", "('a' = CAST(b AS VARCHAR))", FormulaType::Boolean},
      {"a = b", "(CAST(a AS VARCHAR) = CAST(b AS VARCHAR))", FormulaType::Boolean},
      {"a < now()", "(" + instant("a") + " < CAST(get_current_timestamp() AS TIMESTAMP))", FormulaType::Boolean},
      {"coalesce(a, null, 0)", "COALESCE(TRY_CAST(a AS DOUBLE), NULL, 0)", FormulaType::Number},
      {"coalesce('none', 1)", "COALESCE('none', CAST(1 AS VARCHAR))", FormulaType::Text},
      {"round(x, 2)", "ROUND(TRY_CAST(x AS DOUBLE), 2)", FormulaType::Number},
      {"round(x)", "ROUND(TRY_CAST(x AS DOUBLE), 0)", FormulaType::Number},
      {"round(x, 2.0)", "ROUND(TRY_CAST(x AS DOUBLE), 2)", FormulaType::Number},
      {"min(a, 3)",
       "(CASE WHEN (TRY_CAST(a AS DOUBLE)) IS NULL OR (3) IS NULL THEN NULL ELSE LEAST(TRY_CAST(a AS DOUBLE), 3) END)",
       FormulaType::Number},
      {"max(1, 2)", "(CASE WHEN (1) IS NULL OR (2) IS NULL THEN NULL ELSE GREATEST(1, 2) END)", FormulaType::Number},
      {"concat(a, 'x')", "(CAST(a AS VARCHAR) || 'x')", FormulaType::Text},
      {"regexp_extract(u, 'id=(\\d+)')",
       "list_transform([CAST(u AS VARCHAR)], lambda __v: CASE WHEN regexp_matches(__v, 'id=(\\d+)') THEN "
       "regexp_extract(__v, 'id=(\\d+)', 1) END)[1]",
       FormulaType::Text},
      {"regexp_extract(u, 'id=\\d+')",
       "list_transform([CAST(u AS VARCHAR)], lambda __v: CASE WHEN regexp_matches(__v, 'id=\\d+') THEN "
       "regexp_extract(__v, 'id=\\d+', 0) END)[1]",
       FormulaType::Text},
      {"regexp_replace(u, 'it''s', '\\1')", "regexp_replace(CAST(u AS VARCHAR), 'it''s', '\\1', 'g')",
       FormulaType::Text},
      {"-5", "(-5)", FormulaType::Number},
      {"-(-2)", "(-(-2))", FormulaType::Number},
      {"+2", "2", FormulaType::Number},
      {"-a * b", "((-TRY_CAST(a AS DOUBLE)) * TRY_CAST(b AS DOUBLE))", FormulaType::Number},
      // Literals, and values that keep a literal's type, are DOUBLEs in + - *.
      {"-2 * 0.5", "(CAST((-2) AS DOUBLE) * 0.5e0)", FormulaType::Number},
      {"x * 1e16 + length(x)", "((TRY_CAST(x AS DOUBLE) * 1e16) + length(CAST(x AS VARCHAR)))", FormulaType::Number},
      {"not a = b", "(NOT (CAST(a AS VARCHAR) = CAST(b AS VARCHAR)))", FormulaType::Boolean},
      {"not not x", "(NOT (NOT TRY_CAST(x AS BOOLEAN)))", FormulaType::Boolean},
      {"a or b and c", "(TRY_CAST(a AS BOOLEAN) OR (TRY_CAST(b AS BOOLEAN) AND TRY_CAST(c AS BOOLEAN)))",
       FormulaType::Boolean},
      {"1 - 2 - 3", "((1e0 - 2e0) - 3e0)", FormulaType::Number},
      {"8 / 4 / 2",
       "(CASE WHEN (2) = 0 THEN NULL ELSE CAST((CASE WHEN (4) = 0 THEN NULL ELSE CAST(8 AS DOUBLE) / (4) END) AS "
       "DOUBLE) / (2) END)",
       FormulaType::Number},
      // A long divisor is written once, as a long value of min or max is.
      {"1 / (a + 1234567890 + 1234567890 + 1234567890 + 1234567890 + 1234567890 + 1234567890 + 1234567890 + 1234567890 "
       "+ 1234567890)",
       "(CAST(1 AS DOUBLE) / list_filter([(((((((((TRY_CAST(a AS DOUBLE) + 1234567890e0) + 1234567890e0) + 1"
       "234567890e0) + 1234567890e0) + 1234567890e0) + 1234567890e0) + 1234567890e0) + 1234567890e0) + 12345"
       "67890e0)], lambda __d: __d <> 0)[1])",
       FormulaType::Number},
      {"1 + 2 * 3 = 7", "((1e0 + (2e0 * 3e0)) = 7)", FormulaType::Boolean},
      {"1 * 2 + 3", "((1e0 * 2e0) + 3e0)", FormulaType::Number},
      {"a and b or c", "((TRY_CAST(a AS BOOLEAN) AND TRY_CAST(b AS BOOLEAN)) OR TRY_CAST(c AS BOOLEAN))",
       FormulaType::Boolean},
      {"not a and b", "((NOT TRY_CAST(a AS BOOLEAN)) AND TRY_CAST(b AS BOOLEAN))", FormulaType::Boolean},
      {"a or not b", "(TRY_CAST(a AS BOOLEAN) OR (NOT TRY_CAST(b AS BOOLEAN)))", FormulaType::Boolean},
      {"1 < 2 and 3 >= 4", "((1 < 2) AND (3 >= 4))", FormulaType::Boolean},
      {"(1 < 2) = true", "((1 < 2) = TRUE)", FormulaType::Boolean},
      {"a == 1", "(TRY_CAST(a AS DOUBLE) = 1)", FormulaType::Boolean},
      {"a <> 'x'", "(CAST(a AS VARCHAR) != 'x')", FormulaType::Boolean},
      {"TRUE", "TRUE", FormulaType::Boolean},
      {"is_set(a)", "COALESCE(TRIM(CAST(a AS VARCHAR)) <> '', FALSE)", FormulaType::Boolean},
      {"ABS(x)", "ABS(TRY_CAST(x AS DOUBLE))", FormulaType::Number},
      {"upper('a')", "UPPER('a')", FormulaType::Text},
      {"length(a)", "length(CAST(a AS VARCHAR))", FormulaType::Number},
      {"contains(a, 'b')", "(strpos(CAST(a AS VARCHAR), 'b') > 0)", FormulaType::Boolean},
      {"days_between('2024-01-01', d)",
       "date_diff('day', CAST(" + instant("'2024-01-01'") + " AS DATE), CAST(" + instant("d") + " AS DATE))",
       FormulaType::Number},
      {"if(c, null, 2)", "(CASE WHEN TRY_CAST(c AS BOOLEAN) THEN NULL ELSE 2 END)", FormulaType::Number},
      {"`or`", "CAST(or AS VARCHAR)", FormulaType::Text},
      {"`first name`", "CAST(first name AS VARCHAR)", FormulaType::Text},
      {"'it''s'", "'it''s'", FormulaType::Text},
      {".5", "0.5", FormulaType::Number},
      {"url_host(u)",
       "LOWER(list_transform([CAST(u AS VARCHAR)], lambda __v: CASE WHEN regexp_matches(__v, "
       "'^[a-zA-Z][a-zA-Z0-9+.-]*://(?:[^@/?#]*@)?([^/?#:]*)') THEN regexp_extract(__v, "
       "'^[a-zA-Z][a-zA-Z0-9+.-]*://(?:[^@/?#]*@)?([^/?#:]*)', 1) END)[1])",
       FormulaType::Text},
      {"url_path(u)",
       "regexp_replace(regexp_replace(list_transform([CAST(u AS VARCHAR)], lambda __v: CASE WHEN "
       "regexp_matches(__v, '^(?:[a-zA-Z][a-zA-Z0-9+.-]*://[^/?#]*)?([^?#]*)') THEN regexp_extract(__v, "
       "'^(?:[a-zA-Z][a-zA-Z0-9+.-]*://[^/?#]*)?([^?#]*)', 1) END)[1], '(.)/+$', '\\1'), '^$', '/')",
       FormulaType::Text},
      // Unicode white space between tokens: no-break space, ideographic space, next line.
      {"1\u00a0+\u30002\u0085", "(1e0 + 2e0)", FormulaType::Number},
  };
  for (const auto& c : cases) {
    // Names go into the SQL just as this resolver returns them, without quoting: `first name`
    // gives CAST(first name AS VARCHAR). That does no harm here because the SQL is only compared,
    // not run.
    formula::PassThroughResolver names;
    auto f = formula::compile(c.formula, names);
    // ASSERT ends the whole test at the first formula that fails to compile, since the lines after
    // it dereference f. The streamed f.error() is evaluated only on failure, when there is an
    // error to read.
    ASSERT_TRUE(f) << c.formula << ": " << f.error().message;
    EXPECT_EQ(f->sql, c.sql) << c.formula;
    EXPECT_EQ(f->type, c.type) << c.formula;
  }
}

// Besides the wording, the rows pin which fault wins when a formula has several. The length is
// checked before the characters, so 2001 exclamation marks get the length message and not the one
// about a forbidden character.
TEST(FormulaCompile, RefusesWithMessageAndPosition) {
  struct Case {
    std::string formula;
    std::string message;
    // Counted from 0. A fault at the end points one past the last character, so `1 +` gives 3; a
    // wrong number of arguments points at the function's name; a wrong kind points at the operand.
    // In `if(c, 1, 'x')` the first branch makes the result a number, so the text at 9 is the one
    // refused.
    std::size_t position;
  } cases[] = {
      {std::string(2001, '1'), "A formula can be at most 2000 characters.", 2000},
      {std::string(2001, '!'), "A formula can be at most 2000 characters.", 2000},
      {"", "Write a formula.", 0},
      {"   ", "Write a formula.", 0},
      {"\u3000\u00a0", "Write a formula.", 0},
      {"1.", "\u201c.\u201d isn't allowed in a formula.", 1},
      {"1e400", "That number is too large.", 0},
      {"2 + 1e400", "That number is too large.", 4},
      {"1e9223372036854775807", "That number is too large.", 0},
      {"(1e99999999999999999999999", "That number is too large.", 1},
      {"'abc", "This text is missing its closing quote.", 0},
      {"` `", "Empty property name.", 0},
      {"`a", "This property name is missing its closing `.", 0},
      {"a ! b", "\u201c!\u201d isn't allowed in a formula.", 2},
      {"a % b", "\u201c%\u201d isn't allowed in a formula.", 2},
      {"a \"b\"", "\u201c\"\u201d isn't allowed in a formula.", 2},
      // Positions count characters, not bytes.
      {"'\u00e9t\u00e9' + \u00fc", "\u201c\u00fc\u201d isn't allowed in a formula.", 8},
      {"'\u00e9' * 2", "Expected a number here, not text.", 0},
      {"caf\u00e9", "\u201c\u00e9\u201d isn't allowed in a formula.", 3},
      {"AND(1)", "There is no function and(). Use one of: " + all_functions() + ".", 0},
      {"and", "\u201cand\u201d needs something on both sides.", 0},
      {"1 + not x", "\u201cnot\u201d needs something on both sides.", 4},
      {"Or b", "\u201cOr\u201d needs something on both sides.", 0},
      {"a Or", "The formula ends too early.", 4},
      {"a = b = c", "Unexpected text here.", 6},
      {"not a = b = c", "Unexpected text here.", 10},
      {"not a + 1 * 2 < 3 < 4", "Unexpected text here.", 18},
      {"a = not b", "\u201cnot\u201d needs something on both sides.", 4},
      {"2x", "Unexpected text here.", 1},
      {"1 2", "Unexpected text here.", 2},
      {"`a`(1)", "Unexpected text here.", 3},
      {"1 +", "The formula ends too early.", 3},
      {"round(", "The formula ends too early.", 6},
      {"(1", "Expected \u201c)\u201d here.", 2},
      {"round(x 2)", "Expected \u201c)\u201d here.", 8},
      {"*2", "Unexpected \u201c*\u201d here.", 0},
      {"1 + ,", "Unexpected \u201c,\u201d here.", 4},
      {"round(x, 11)", "round() digits must be a whole number from 0 to 10.", 9},
      {"round(x, 1.5)", "round() digits must be a whole number from 0 to 10.", 9},
      {"round(x, -1)", "round() digits must be a whole number from 0 to 10.", 9},
      {"round('a', 1)", "Expected a number here, not text.", 6},
      {"regexp_extract(x, '(a)(b)')", "regexp_extract() pattern can have at most one (group).", 18},
      {"regexp_extract(x, '(?P<k>a)(b)')", "regexp_extract() pattern can have at most one (group).", 18},
      {"regexp_replace(x, '(?=a)', '')", "Patterns can\u2019t use lookarounds or backreferences.", 18},
      {"regexp_replace(x, '(a)\\1', '')", "Patterns can\u2019t use lookarounds or backreferences.", 18},
      {"regexp_replace(x, '(?<n>a)', '')", "Patterns can\u2019t use lookarounds or backreferences.", 18},
      {"regexp_extract(x, 'a)')", "Not a valid pattern: a)", 18},
      {"regexp_extract(x, '(a')", "Not a valid pattern: (a", 18},
      {"regexp_extract(x, '[a')", "Not a valid pattern: [a", 18},
      {"regexp_extract(x, '[]')", "Not a valid pattern: []", 18},
      {"regexp_extract(x, y)", "The pattern must be text in quotes.", 18},
      // Patterns DuckDB's regular-expression engine refuses.
      {"regexp_extract(name, '*')", "Not a valid pattern: \u201c*\u201d has nothing before it to repeat.", 21},
      {"regexp_replace(name, 'a{2000}', 'x')",
       "Not a valid pattern: \u201c{2000}\u201d repeats more than 1000 times or counts down.", 21},
      {"regexp_extract(x, 'a{2,1}')",
       "Not a valid pattern: \u201c{2,1}\u201d repeats more than 1000 times or counts down.", 18},
      {"regexp_extract(x, 'a**')", "Not a valid pattern: \u201c**\u201d repeats a repeat.", 18},
      {"regexp_replace(x, '\\q', '')", "Not a valid pattern: \u201c\\q\u201d is not a known escape.", 18},
      {"regexp_extract(x, 'a\\')", "Not a valid pattern: it ends in a lone \u201c\\\u201d.", 18},
      {"regexp_extract(x, '[z-a]')", "Not a valid pattern: \u201cz-a\u201d is not a valid character class or range.",
       18},
      {"regexp_extract(x, '(?x)')", "Not a valid pattern: \u201c(?x\u201d is not a known group or flag.", 18},
      {"regexp_replace(x, 'a', y)", "regexp_replace() replacement must be text in quotes.", 23},
      // The replacement is looked at before the first argument.
      {"regexp_replace('a' * 2, 'a', y)", "regexp_replace() replacement must be text in quotes.", 29},
      {"foo(1)", "There is no function foo(). Use one of: " + all_functions() + ".", 0},
      {"abs(1, 2)", "abs() takes 1 value.", 0},
      {"if(a, b)", "if() takes 3 values.", 0},
      {"now(1)", "now() takes 0 values.", 0},
      {"min(1)", "min() takes 2 or more values.", 0},
      {"ROUND()", "round() takes 1 or 2 values.", 0},
      {"if(1, 2, 3)", "Expected true/false here, not a number.", 3},
      {"1 = '1'", "Expected a number here, not text.", 4},
      {"'a' * 2", "Expected a number here, not text.", 0},
      {"if(c, 1, 'x')", "Expected a number here, not text.", 9},
      {"true + 1", "Expected a number here, not true/false.", 0},
      {"now() = true", "Expected a date here, not true/false.", 8},
      {"not 1", "Expected true/false here, not a number.", 4},
      // Inside a comparison, an operand's own fault comes before any conversion.
      {"'a' = (1 + 'b')", "Expected a number here, not text.", 11},
  };
  for (const auto& c : cases) {
    formula::PassThroughResolver names;
    auto f = formula::compile(c.formula, names);
    // The mirror of the check above: f->sql is read only if the formula compiled after all, so the
    // failure shows what it was turned into.
    ASSERT_FALSE(f) << c.formula << " compiled to " << f->sql;
    EXPECT_EQ(f.error().message, c.message) << c.formula;
    EXPECT_EQ(f.error().position, c.position) << c.formula;
    // text() has to give the bare message, without the position added.
    EXPECT_EQ(f.error().text(), c.message);
  }
}

TEST(FormulaCompile, AcceptsExactlyTheLongestFormula) {
  // 1 + 1998 + 1 = 2000 characters, exactly the limit. The formula is still wrong, because two
  // numbers stand side by side, and getting that later fault proves that the length check let it
  // through.
  std::string longest = "1" + std::string(1998, ' ') + "2";
  formula::PassThroughResolver names;
  auto f = formula::compile(longest, names);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "Unexpected text here.");  // past the length check
  // 1999 spaces and one digit, 2000 characters again. Leading white space counts towards the limit
  // even though it has no effect on the result.
  std::string ok = std::string(1999, ' ') + "1";
  EXPECT_TRUE(formula::compile(ok, names));
  // Characters, not bytes: 2000 two-byte letters inside a text literal.
  std::string wide = "'";
  // 1998 letters and two quotes make 2000 characters but 1998 * 2 + 2 = 3998 bytes, so a limit
  // counted in bytes would refuse this text.
  for (int i = 0; i < 1998; ++i) wide += "\u00e9";
  wide += "'";
  auto w = formula::compile(wide, names);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->type, FormulaType::Text);
}

// Names are compared with their case, so price and Price are two properties, while a name in
// backquotes is the same property as the bare word. Backquotes also allow characters a bare word
// can't hold, as in `total $`, and are not part of the listed name.
TEST(FormulaCompile, ListsEachPropertyOnceInOrderOfFirstAppearance) {
  struct Case {
    const char* formula;
    std::vector<std::string> properties;
  } cases[] = {
      {"price > 10 and price < 20", {"price"}},
      {"price + Price + `price`", {"price", "Price"}},
      {"if(c, a, b) = coalesce(b, d)", {"c", "a", "b", "d"}},
      {"1 + 2", {}},
      {"`total $`", {"total $"}},
  };
  for (const auto& c : cases) {
    formula::PassThroughResolver names;
    auto f = formula::compile(c.formula, names);
    ASSERT_TRUE(f) << c.formula;
    EXPECT_EQ(f->properties, c.properties) << c.formula;
  }
}

TEST(FormulaCompile, AsksTheResolverOncePerPropertyLeftToRight) {
  // Comparisons, `if` and `coalesce` need an operand's kind before they
  // convert it; that kind comes from the one translation of the operand.
  CountingResolver r;
  // The name d sits inside a comparison, an `if` and a `coalesce`. If each of them translated its
  // operand once to learn the kind and again to write it, d would be asked for 2 * 2 * 2 = 8
  // times.
  auto f = formula::compile("if(a = b, coalesce(c, if(d, e, f)), g) < h", r);
  ASSERT_TRUE(f) << f.error().message;
  // Comparing the whole vector checks the order as well as the count, so a resolver that hands out
  // numbered aliases, for example, would number them from left to right.
  EXPECT_EQ(r.asked, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

TEST(FormulaCompile, DeepNestingCompilesOnceAndStopsAtTheLimit) {
  // if(a,if(a,…,1),1): two hundred levels compile, with one resolver call a level.
  std::string deep;
  // Each level opens in the condition's second argument, so the calls nest inside one another.
  // Work that doubled at each level would take 2^200 steps, and the test would not end.
  for (int i = 0; i < 200; ++i) deep += "if(a,";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += ",1)";
  CountingResolver r;
  auto f = formula::compile(deep, r);
  ASSERT_TRUE(f) << f.error().message;
  // The 200 calls are all for the same name a: the resolver is asked at each appearance, and
  // repeats are removed only in the compiled formula's property list.
  EXPECT_EQ(r.asked.size(), 200u);
  EXPECT_EQ(f->type, FormulaType::Number);

  const std::string limit = "This formula is nested too deeply; it can have at most 256 levels.";
  // Each position is that of the first token past the limit. 256 opening signs use up the levels,
  // so the fault is at 256, counted from 0; `not ` takes four characters, which gives 4 * 256 =
  // 1024.
  struct Case {
    std::string formula;
    std::size_t position;
  } cases[] = {
      {std::string(300, '(') + "1" + std::string(300, ')'), 256},
      {std::string(400, '-') + "1", 256},
      {[] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "not ";
         return s + "x";
       }(),
       4 * 256},
      {[] {
         std::string s = "1";
         // A chain of additions nests to the left, ((1+1)+1), and so counts as depth although it
         // has no parentheses. The plus signs stand at 1, 3, 5 and so on; 255 of them are
         // accepted, and the 256th, at 1 + 2 * 255 = 511, is refused.
         for (int i = 0; i < 300; ++i) s += "+1";
         return s;
       }(),
       1 + 2 * 255},
  };
  for (const auto& c : cases) {
    formula::PassThroughResolver names;
    auto e = formula::compile(c.formula, names);
    ASSERT_FALSE(e) << c.formula.substr(0, 40);
    EXPECT_EQ(e.error().message, limit);
    EXPECT_EQ(e.error().position, c.position) << c.formula.substr(0, 40);
  }
  // Just within the limit.
  formula::PassThroughResolver names;
  // 255 parentheses and the number inside them make 256 levels.
  EXPECT_TRUE(formula::compile(std::string(255, '(') + "1" + std::string(255, ')'), names));
}

// Whole numbers below 1e15 are written without a point, so 1.0 becomes 1. From 1e15 on they are
// written as fractions or with an exponent: 1e15 gets a final .0 and 1e16 stays 1e16. On the small
// side 0.0001 is still written out, while 1e-5 keeps its exponent.
TEST(FormulaCompile, WritesNumberLiteralsInTheirShortestForm) {
  struct Case {
    double value;
    const char* sql;
  } cases[] = {
      {0.1, "0.1"},         {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {123, "123"},
      {1.0, "1"},           {0, "0"},
      {0.5, "0.5"},         {1e-5, "1e-5"},
      {2.5e-7, "2.5e-7"},   {0.0001, "0.0001"},
      {1.5e300, "1.5e300"}, {999999999999999, "999999999999999"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(formula::number_sql(c.value), c.sql) << c.value;
  formula::PassThroughResolver names;
  // Literals read from a formula, not passed in as doubles. One too small for a double becomes 0,
  // and a zero stays 0 whatever its exponent, as in 0.000e400; only a literal that would overflow,
  // such as 1e400, is refused.
  struct Read {
    const char* formula;
    const char* sql;
  } reads[] = {{"1e15", "1000000000000000.0"},
               {"1E16", "1e16"},
               {"2e", "2"},
               {"1e-400", "0"},
               {"12.50", "12.5"},
               {"1e-9223372036854775808", "0"},
               {"0.000e400", "0"},
               {"0e99999999999999999999", "0"}};
  for (const auto& r : reads) {
    auto f = formula::compile(r.formula, names);
    // An e without digits after it is no exponent. The number ends at 2, and the word e at
    // position 1 is left over, just as x is in `2x`.
    if (std::string(r.formula) == "2e") {
      ASSERT_FALSE(f);  // 2 followed by the word e
      EXPECT_EQ(f.error().message, "Unexpected text here.");
      EXPECT_EQ(f.error().position, 1u);
      continue;
    }
    ASSERT_TRUE(f) << r.formula;
    EXPECT_EQ(f->sql, r.sql) << r.formula;
  }
}

TEST(FormulaCompile, PatternsWithClassesAndNonCapturingGroups) {
  // The limit of one capturing group holds for regexp_extract and not for regexp_replace, whose
  // row has three. The counting must therefore skip `(?:`, an escaped `\(` and a parenthesis
  // inside a class: in `[]a(](b)` the class holds ], a and (, which leaves (b) as the only group.
  // The repeat count 1000 is the largest one allowed.
  const char* accepted[] = {"regexp_extract(x, '(?:a)(b)')", "regexp_extract(x, '[(]')", "regexp_extract(x, '\\(a')",
                            "regexp_replace(x, '(a)(b)(c)', '\\3')", "regexp_extract(x, '[\\]]')",
                            "regexp_extract(x, '(?i)shop(\\d+)')", "regexp_replace(x, 'a{1000}|\\pL{2,}', '')",
                            "regexp_extract(x, '(?P<id>\\w+)')",
                            // A ] first in a class is one of its characters;
                            // a named class ends at its own :].
                            "regexp_extract(x, '[](]')", "regexp_extract(x, '[^](]')", "regexp_extract(x, '[]a(](b)')",
                            "regexp_extract(x, '[[:alpha:](]')"};
  for (const char* a : accepted) {
    formula::PassThroughResolver names;
    auto f = formula::compile(a, names);
    EXPECT_TRUE(f) << a << ": " << (f ? "" : f.error().message);
  }
}

TEST(FormulaCompile, ItsSqlRunsOnTheWarehouse) {
  // The table is made with a plain CREATE TABLE, which fails if t already exists, so each of these
  // tests needs a connection to a database without it.
  auto conn = model_test::warehouse();
  // One URL with user info, upper-case letters, a port, doubled slashes, a query and a fragment
  // makes url_host and url_path skip or cut each of these parts. The price is stored as text, as
  // the formula `price` shows by giving 150, while arithmetic and max give doubles such as 150.0.
  model_test::run(conn,
                  "CREATE TABLE t AS SELECT 'https://User@Shop.Example.com:8080/a/b//?q=1#f' AS u, '150' AS price, "
                  "NULL AS missing, '2024-01-01' AS d1, '2024-03-01 10:00:00' AS d2, '  ' AS blank");
  struct Case {
    const char* formula;
    // NULL and the empty text are different answers here. A pattern that finds nothing has to give
    // NULL, which is why the SQL tests regexp_matches first: DuckDB's regexp_extract alone would
    // give an empty text.
    std::optional<std::string> value;
  } cases[] = {
      {"url_host(u)", "shop.example.com"},
      {"url_path(u)", "/a/b"},
      {"url_path('/')", "/"},
      {"url_path('')", "/"},
      {"url_path(missing)", std::nullopt},
      {"url_host('shop.example.com/a')", std::nullopt},
      {"if(price > 100, 'big', 'small')", "big"},
      {"price / 0", std::nullopt},
      {"price / 4", "37.5"},
      {"min(price, missing)", std::nullopt},
      {"max(price, 3)", "150.0"},
      {"days_between(d1, d2)", "60"},
      {"is_set(blank)", "false"},
      {"is_set(price)", "true"},
      {"coalesce(missing, price, 0)", "150.0"},
      {"regexp_extract(u, 'q=(\\d+)')", "1"},
      {"regexp_extract(u, 'zz(\\d+)')", std::nullopt},
      // A named group is the pattern's one capturing group.
      {"regexp_extract(u, 'q=(?P<n>\\d+)')", "1"},
      {"regexp_replace(u, '(?P<k>q)=(\\d)', '\\2\\1')", "https://User@Shop.Example.com:8080/a/b//?1q#f"},
      {"regexp_replace(price, '(\\d)', '<\\1>')", "<1><5><0>"},
      {"concat(lower('AB'), 'it''s')", "abit's"},
      {"round(2.345, 2)", "2.35"},
      {"contains(u, 'Shop')", "true"},
      {"length('h\u00e9')", "2"},
      {"price", "150"},
  };
  for (const auto& c : cases) {
    formula::PassThroughResolver names;
    auto f = formula::compile(c.formula, names);
    ASSERT_TRUE(f) << c.formula << ": " << f.error().message;
    // The table has one row, so the query gives exactly one value, even for a formula that reads
    // no column.
    auto v = model_test::cell(conn, "SELECT " + f->sql + " FROM t");
    EXPECT_EQ(v, c.value) << c.formula << "\n" << f->sql;
  }
}

// Covers values on which SQL functions and plain arithmetic easily disagree. DuckDB orders nan
// above other numbers, so min(price, nan) is 150.0 and max is nan. Its LEAST and GREATEST skip
// NULLs, so without the IS NULL test in front min(price, missing) would give 150.0 instead of
// NULL. On a tie the first argument is kept, hence -0.0 for max(nz, zero).
TEST(FormulaCompile, OperatorsAnswerAsBeforeAtTheirEdges) {
  auto conn = model_test::warehouse();
  model_test::run(conn,
                  "CREATE TABLE t AS SELECT 'https://User@Shop.Example.com:8080/a/b//?q=1#f' AS u, '150' AS price, "
                  "NULL AS missing, '  ' AS blank, '' AS empty, '0' AS zero, '-0' AS nz, 'nan' AS nan, "
                  "chr(10) || '//' AS nl, 'a' || chr(10) AS nl_end, 'https://h//' AS bare, 'HTTP://A.B' AS upper_host");
  // The long rows add 0 many times, which lengthens an operand's SQL but leaves nan, NULL and zero
  // as they were, so both forms must agree. In url_path(nl) the text is a line break and two
  // slashes; the dot in `(.)/+$` does not match a line break, so it takes the first slash and
  // drops the second, leaving a line break and one slash.
  struct Case {
    const char* formula;
    std::optional<std::string> value;
  } cases[] = {
      {"price / zero", std::nullopt},
      {"price / nz", std::nullopt},
      {"price / nan", "nan"},
      {"price / missing", std::nullopt},
      {"missing / 0", std::nullopt},
      {"0 / price", "0.0"},
      {"min(price, nan)", "150.0"},
      {"max(price, nan)", "nan"},
      {"min(price, missing, 1)", std::nullopt},
      {"max(null, 1)", std::nullopt},
      // The same through the forms that write a long operand once.
      {"price / (zero + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 "
       "+ 0)",
       std::nullopt},
      {"price / (nz + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + "
       "0)",
       std::nullopt},
      {"price / (nan + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + "
       "0)",
       "nan"},
      {"price / (missing + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + "
       "0 + 0)",
       std::nullopt},
      {"min((price + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + "
       "0), (nan + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0))",
       "150.0"},
      {"max((price + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + "
       "0), (nan + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0))",
       "nan"},
      {"min((price + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + "
       "0), missing, 1)",
       std::nullopt},
      {"max((missing + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + 0 + "
       "0), 1)",
       std::nullopt},
      {"min(3, 1, 2)", "1"},
      {"max(1, 2.5)", "2.5"},
      {"max(nz, zero)", "-0.0"},
      {"min(zero, nz)", "0.0"},
      {"is_set(missing)", "false"},
      {"is_set(blank)", "false"},
      {"is_set(empty)", "false"},
      {"is_set(null)", "false"},
      {"is_set(price)", "true"},
      {"regexp_extract(u, 'x*')", ""},
      {"regexp_extract(u, 'zz')", std::nullopt},
      {"regexp_extract(u, 'Shop(X)?')", ""},
      {"regexp_extract(missing, 'a')", std::nullopt},
      {"url_path(bare)", "/"},
      {"url_path('https://h')", "/"},
      {"url_path(nl)", "\n/"},
      {"url_path(nl_end)", "a\n"},
      {"url_path(empty)", "/"},
      {"url_path('//')", "/"},
      {"url_host(upper_host)", "a.b"},
      {"url_host(missing)", std::nullopt},
  };
  for (const auto& c : cases) {
    formula::PassThroughResolver names;
    auto f = formula::compile(c.formula, names);
    ASSERT_TRUE(f) << c.formula << ": " << f.error().message;
    auto v = model_test::cell(conn, "SELECT " + f->sql + " FROM t");
    EXPECT_EQ(v, c.value) << c.formula << "\n" << f->sql;
  }
}

// An operator whose SQL repeats its operand doubles in size at each level: twenty levels would
// hold about a million copies of qty. The test bounds the length of the SQL and then checks that
// the nested value is still right.
TEST(FormulaCompile, NestedOperatorsWriteEachOperandOnce) {
  auto conn = model_test::warehouse();
  model_test::run(conn,
                  "CREATE TABLE t AS SELECT '4' AS qty, 'Ann' AS name, 'https://shop.example.com/a/b//?q=12' AS u");
  // `depth` calls of `open` around `inner`, each closed by `close`.
  auto nest = [](std::string_view open, std::string_view inner, std::string_view close, int depth) {
    // nest("1/(", "qty", ")", 2) gives 1/(1/(qty)).
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Depths and inputs are chosen so the result can be told by hand. Twenty reciprocals of 4 cancel
  // out to 4.0. url_path of /a/b is /a/b again, so it settles after one call. url_host settles on
  // NULL, because the host found by the innermost call has no scheme for the next one to match.
  struct Case {
    std::string formula;
    std::optional<std::string> value;
  } cases[] = {
      {nest("1/(", "qty", ")", 20), "4.0"},
      {nest("min(qty, ", "qty", ")", 20), "4.0"},
      {nest("max(1, ", "qty", ")", 20), "4.0"},
      {nest("is_set(", "name", ")", 20), "true"},
      {nest("regexp_extract(", "u", ", 'q=\\d+')", 16), "q=12"},
      {nest("url_host(", "u", ")", 16), std::nullopt},
      {nest("url_path(", "u", ")", 12), "/a/b"},
  };
  for (const auto& c : cases) {
    formula::PassThroughResolver names;
    auto f = formula::compile(c.formula, names);
    ASSERT_TRUE(f) << c.formula << ": " << f.error().message;
    // Linear in the formula: a few hundred characters of SQL a level at most.
    if (f->sql.size() >= 16U * 1024U) {
      ADD_FAILURE() << f->sql.size() << " characters of SQL for " << c.formula;
      continue;
    }
    auto v = model_test::cell(conn, "SELECT " + f->sql + " FROM t");
    EXPECT_EQ(v, c.value) << c.formula;
  }
}

// DuckDB reads a literal such as 100000 as a 32-bit integer, and 100000 * 100000 = 10000000000 is
// beyond 2147483647 and would fail with an overflow. Writing the operands of + - * as DOUBLEs
// avoids this, which is why the results end in .0.
TEST(FormulaCompile, ArithmeticOverLiteralsGivesTheNumber) {
  auto conn = model_test::warehouse();
  model_test::run(conn, "CREATE TABLE t AS SELECT '2' AS qty, 'Ann' AS name");
  // The rows with abs, round, floor, if, min, max and coalesce matter because these hand on the
  // type of the literal inside them, so their results need the cast as much as the literals do.
  struct Case {
    const char* formula;
    std::optional<std::string> value;
  } cases[] = {
      {"qty * (1000 * 60 * 60 * 24 * 365)", "63072000000.0"},
      {"100000 * 100000", "10000000000.0"},
      {"2147483647 + 1", "2147483648.0"},
      {"-100000 * -100000", "10000000000.0"},
      {"abs(-100000) * abs(100000)", "10000000000.0"},
      {"round(100000) * floor(100000)", "10000000000.0"},
      {"if(qty > 1, 100000, 0) * if(qty > 1, 100000, 0)", "10000000000.0"},
      {"min(100000, 200000) * max(1, 100000)", "10000000000.0"},
      {"coalesce(null, 100000) * coalesce(100000, 0)", "10000000000.0"},
      {"1000000.5 * 1000000.5 * 1000000.5", "1.00000150000075e+18"},
      {"(100000 * 100000) / 100000 - 100000", "0.0"},
      {"length(name) * 2", "6.0"},
      // Outside arithmetic a literal keeps its type.
      {"if(qty > 1, 1, 2)", "1"},
      {"round(2.345, 2)", "2.35"},
  };
  for (const auto& c : cases) {
    formula::PassThroughResolver names;
    auto f = formula::compile(c.formula, names);
    ASSERT_TRUE(f) << c.formula << ": " << f.error().message;
    auto v = model_test::cell(conn, "SELECT " + f->sql + " FROM t");
    EXPECT_EQ(v, c.value) << c.formula << "\n" << f->sql;
  }
}

// days_between counts calendar days, not spans of 24 hours: 23:59:59 and the midnight one second
// later are 1 day apart. Because both sides are cut to dates, the day on which an instant falls
// decides the answer.
TEST(FormulaCompile, DatesFromTextsAreTheInstantsTheyName) {
  auto conn = model_test::warehouse();
  // The ts, d and tz columns have real date types, which take the typeof branch of the SQL and are
  // cast without being matched against the pattern; off is a text that needs its offset applied.
  model_test::run(conn,
                  "CREATE TABLE t AS SELECT TIMESTAMP '2024-03-10 23:30:00' AS ts, DATE '2024-03-10' AS d, "
                  "TIMESTAMPTZ '2024-03-10 23:30:00+00' AS tz, '2024-03-10T23:30:00-05:00' AS off, NULL AS missing");
  // 23:30 at -05:00 is 04:30 UTC on the next day, so it is 0 days from 11 March; 01:00 at +05:30
  // is 19:30 UTC on the day before, so it is 1 day away. `2024-3-1` does not fit the two-digit
  // pattern and is read through TIMESTAMPTZ instead. `2024-02-30` fits it, but names no day and
  // gives NULL.
  struct Case {
    const char* formula;
    std::optional<std::string> value;
  } cases[] = {
      // Texts with an offset or a zone: the instant, in UTC.
      {"days_between('2024-03-10T23:30:00-05:00', '2024-03-11T04:30:00Z')", "0"},
      {"days_between(off, '2024-03-11')", "0"},
      {"days_between('2024-03-11T01:00:00+05:30', '2024-03-11')", "1"},
      {"days_between('2024-03-10 23:30:00 America/New_York', '2024-03-11')", "0"},
      {"days_between(coalesce(off, now()), '2024-03-11T04:30:00Z')", "0"},
      // Plain texts and dates, as before.
      {"days_between('2024-01-01', '2024-03-01 10:00:00')", "60"},
      {"days_between('2024-01-01T23:59:59', '2024-01-02T00:00:00')", "1"},
      {"days_between(' 2024-01-01 ', '2024-01-02')", std::nullopt},
      {"days_between('2024-01-01', '2024-01-02T10:00Z')", std::nullopt},
      {"days_between('2024-01-01', '2024-01-02T10:00:00Z')", "1"},
      {"days_between('2024-01-01 10:00:00.123456', '2024-01-03')", "2"},
      {"days_between('2024-3-1', '2024-03-02')", "1"},
      {"days_between('not a date', '2024-01-01')", std::nullopt},
      {"days_between('2024-02-30', '2024-03-01')", std::nullopt},
      {"days_between(missing, '2024-03-01')", std::nullopt},
      {"days_between(null, '2024-03-01')", std::nullopt},
      // Values that are no text, as before.
      {"days_between(ts, '2024-03-11')", "1"},
      {"days_between(d, '2024-03-11')", "1"},
      {"days_between(tz, '2024-03-11')", "1"},
  };
  for (const auto& c : cases) {
    formula::PassThroughResolver names;
    auto f = formula::compile(c.formula, names);
    ASSERT_TRUE(f) << c.formula << ": " << f.error().message;
    auto v = model_test::cell(conn, "SELECT " + f->sql + " FROM t");
    EXPECT_EQ(v, c.value) << c.formula << "\n" << f->sql;
  }
}

// check() wraps the same compiler but answers with plain values: the kind as a word, and on a
// fault the message and position.
TEST(FormulaCheck, ReportsKindAndNamesOrTheFault) {
  auto ok = formula::check("if(price > 100, 'big', 'small')");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.result_type, "text");
  EXPECT_EQ(ok.properties, (std::vector<std::string>{"price"}));
  // The JSON is compared as text, so the order of its keys counts. A good formula has resultType
  // and no message or position.
  EXPECT_EQ(formula::check_json(ok), R"({"ok":true,"resultType":"text","properties":["price"]})");

  auto early = formula::check("1 +");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.message, "The formula ends too early.");
  EXPECT_EQ(early.position, 3u);
  EXPECT_TRUE(early.properties.empty());
  // On a fault resultType is left out, while properties is still written, as an empty array.
  EXPECT_EQ(formula::check_json(early),
            R"({"ok":false,"properties":[],"message":"The formula ends too early.","position":3})");

  struct Case {
    const char* formula;
    const char* type;
  } kinds[] = {{"price * 2", "number"}, {"a > 1", "boolean"}, {"now()", "date"}, {"a", "text"}, {"null", "text"}};
  for (const auto& k : kinds) {
    auto r = formula::check(k.formula);
    EXPECT_TRUE(r.ok) << k.formula;
    EXPECT_EQ(r.result_type, k.type) << k.formula;
  }
  // A fault found after some names were read still answers no names.
  auto late = formula::check("price + 'x'");
  // The name price was already read when the text at position 8 was refused, so the list has to be
  // emptied or left unfilled on the way out.
  EXPECT_FALSE(late.ok);
  EXPECT_TRUE(late.properties.empty());
  EXPECT_EQ(late.position, 8u);
}

namespace {

// Runs `work` on a thread with a stack of `bytes` (as small as the worker
// threads of some platforms get) and waits for it.
void on_small_stack(std::size_t bytes, void (*work)()) {
  pthread_attr_t attr;
  // `work` is a bare function pointer, which can be passed through the single void* that a
  // thread's start function receives. A lambda converts to it only if it captures nothing.
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // ASSERT can stand here because the function returns void. It leaves only this helper, not the
  // test that called it.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* w) -> void* {
                  reinterpret_cast<void (*)()>(w)();
                  return nullptr;
                },
                reinterpret_cast<void*>(work)),
            0);
  // Waiting here keeps the test running until the thread's expectations have been recorded.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

// Below the 512 KiB that secondary threads get on macOS; builds with
// sanitizers or without optimisation have frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr std::size_t kSmallStack = 4096 * 1024;
#else
// 384 * 1024 = 393216 bytes is 96 pages of 4 KiB; some systems accept only whole pages as a stack
// size.
constexpr std::size_t kSmallStack = 384 * 1024;
#endif

// Recursion in the compiler uses stack for each level, so the nesting limit protects callers only
// if the deepest accepted formula still fits. Raising the limit, or adding large locals to the
// recursive functions, can make this test crash instead of fail.
TEST(FormulaCompile, TheDeepestFormulasFitASmallThreadStack) {
  on_small_stack(kSmallStack, [] {
    std::string calls, parens = std::string(255, '(') + "1" + std::string(255, ')'), nots, signs;
    // 249 nested calls, each with a condition, a nested value and a final 1, stay within the 256
    // levels.
    for (int i = 0; i < 249; ++i) calls += "if(a,";
    calls += "1";
    for (int i = 0; i < 249; ++i) calls += ",1)";
    // For `not`, the minus sign and the parentheses, 255 prefixes plus their operand reach the
    // limit of 256 exactly.
    for (int i = 0; i < 255; ++i) nots += "not ";
    nots += "x";
    signs = std::string(255, '-') + "1";
    std::string sum = "1";
    // The sum nests to the left, so anything that walks its tree recursively goes 255 additions
    // deep, even if the parser reads it in a loop.
    for (int i = 0; i < 255; ++i) sum += "+1";
    for (const std::string* f : {&calls, &parens, &nots, &signs, &sum}) {
      formula::PassThroughResolver names;
      auto c = formula::compile(*f, names);
      EXPECT_TRUE(c) << f->substr(0, 20) << ": " << (c ? "" : c.error().message);
    }
    // Past the limit the answer is the nesting message, not a crash.
    formula::PassThroughResolver names;
    // 999 + 1 + 999 = 1999 characters, just short of the length limit, so the refusal can't come
    // from the length check.
    auto deeper = formula::compile(std::string(999, '(') + "1" + std::string(999, ')'), names);
    EXPECT_FALSE(deeper);
  });
}

// The body may be an object, whose unknown keys such as `other` are ignored, or an array with the
// expression as its one element.
TEST(FormulaCheck, ReadsItsRequestBody) {
  auto body = formula::read_check_request(R"({"expression":"price * 2","other":1})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->expression, "price * 2");
  EXPECT_EQ(formula::read_check_request(R"(["1 +"])")->expression, "1 +");
  // The messages are matched word for word. A repeated key is refused instead of the last one
  // winning, and a null counts as a value of the wrong type, not as a missing field.
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({})", "missing field `expression`"},
      {R"({"expression":"a","expression":"b"})", "duplicate field `expression`"},
      {R"({"expression":5})", "invalid type: integer `5`, expected a string"},
      {R"({"expression":null})", "invalid type: null, expected a string"},
      {R"([])", "invalid length 0, expected struct FormulaCheckRequest with 1 element"},
  };
  for (const auto& c : cases) {
    auto r = formula::read_check_request(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}
