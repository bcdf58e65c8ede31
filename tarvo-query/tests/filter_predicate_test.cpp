#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/filters/predicate.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query::filters {
namespace {

using spec::FilterOperator;
using spec::FilterScalar;
using spec::FilterValue;
using spec::NullValue;
using Op = FilterOperator;
using List = std::vector<FilterScalar>;

spec::QueryFilterV2 filter(Op op, std::optional<FilterValue> value) {
  return spec::QueryFilterV2{"f1", spec::SemanticFieldRef{spec::PropertyRef{"events", "x"}}, op, std::move(value)};
}
FilterValue text(std::string s) { return {std::move(s)}; }
FilterValue number(double n) { return {n}; }
FilterScalar st(std::string s) { return {std::move(s)}; }
FilterScalar sn(double n) { return {n}; }
FilterScalar snull() { return {NullValue{}}; }

TEST(FilterPredicate, EachOperatorAndValueShape) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Op op;
    std::optional<FilterValue> value;
    const char* sql;  // or the error
  } cases[] = {
      {Op::Eq, text("5"), "(CAST((E) AS VARCHAR)) = '5'"},
      {Op::Eq, text("true"), "(CAST((E) AS VARCHAR)) = 'true'"},
      {Op::Eq, text("abc"), "(E) = 'abc'"},
      {Op::Eq, text("05"), "(E) = '05'"},
      {Op::Eq, number(5), "TRY_CAST((E) AS DOUBLE) = 5"},
      {Op::Neq, number(0.25), "TRY_CAST((E) AS DOUBLE) != 0.25"},
      {Op::Eq, number(1e20), "TRY_CAST((E) AS DOUBLE) = 100000000000000000000"},
      {Op::Eq, FilterValue{true}, "TRY_CAST((E) AS BOOLEAN) = TRUE"},
      {Op::Eq, FilterValue{NullValue{}}, "(E) IS NULL"},
      {Op::Neq, FilterValue{NullValue{}}, "(E) IS NOT NULL"},
      {Op::Eq, std::nullopt, "Filter \"f1\" requires a value."},
      {Op::Eq, number(inf), "Filter \"f1\" requires a finite number."},
      {Op::Eq, FilterValue{List{st("a")}}, "Filter \"f1\" requires a scalar value."},
      {Op::Eq, text("O'Brien"), "(E) = 'O''Brien'"},
      {Op::Gt, number(3), "TRY_CAST((E) AS DOUBLE) > 3"},
      {Op::Gte, text("2024-02-01"), "CAST(TRY_CAST((E) AS TIMESTAMP) AS DATE) >= DATE '2024-02-01'"},
      {Op::Lt, text("2024-02-01 10:00:00"), "TRY_CAST((E) AS TIMESTAMP) < TIMESTAMP '2024-02-01 10:00:00'"},
      {Op::Lt, text("2024-02-01T10:00:00.250"), "TRY_CAST((E) AS TIMESTAMP) < TIMESTAMP '2024-02-01T10:00:00.250'"},
      // A time with a zone is its UTC instant.
      {Op::Gt, text("2024-02-01T10:00:00Z"), "TRY_CAST((E) AS TIMESTAMP) > TIMESTAMP '2024-02-01 10:00:00'"},
      {Op::Gt, text("2024-02-01T01:30:00+02:00"), "TRY_CAST((E) AS TIMESTAMP) > TIMESTAMP '2024-01-31 23:30:00'"},
      {Op::Lte, text("2024-02-01T22:00:00.5-0500"), "TRY_CAST((E) AS TIMESTAMP) <= TIMESTAMP '2024-02-02 03:00:00.5'"},
      {Op::Gt, text("1e3"), "TRY_CAST((E) AS DOUBLE) > 1000"},
      {Op::Gt, text("+2.5"), "TRY_CAST((E) AS DOUBLE) > 2.5"},
      {Op::Gt, text("2024-02-30"), "Filter \"f1\" requires a numeric value or a date."},
      {Op::Gt, text("2024-13-01"), "Filter \"f1\" requires a numeric value or a date."},
      {Op::Gt, text("inf"), "Filter \"f1\" requires a finite number."},
      {Op::Gt, text("1e400"), "Filter \"f1\" requires a finite number."},
      {Op::Gt, text("abc"), "Filter \"f1\" requires a numeric value or a date."},
      {Op::Gt, FilterValue{true}, "Filter \"f1\" requires a numeric value or a date."},
      {Op::Gt, FilterValue{NullValue{}}, "Filter \"f1\" requires a numeric value or a date."},
      {Op::Gt, std::nullopt, "Filter \"f1\" requires a value."},
      {Op::IsSet, FilterValue{List{}}, "(E) IS NOT NULL"},
      {Op::IsNotSet, std::nullopt, "(E) IS NULL"},
      {Op::In, FilterValue{List{sn(1), snull(), sn(2)}}, "((E) IN (1, 2) OR (E) IS NULL)"},
      {Op::NotIn, FilterValue{List{snull()}}, "(E) IS NOT NULL"},
      {Op::NotIn, FilterValue{List{st("a"), snull()}}, "((E) NOT IN ('a') AND (E) IS NOT NULL)"},
      {Op::In, FilterValue{List{st("1"), st("2")}}, "(CAST((E) AS VARCHAR)) IN ('1', '2')"},
      {Op::In, FilterValue{List{st("1"), st("x")}}, "(E) IN ('1', 'x')"},
      {Op::In, FilterValue{List{}}, "Filter \"f1\" requires at least one list value."},
      {Op::In, text("a"), "Filter \"f1\" requires at least one list value."},
      {Op::In, FilterValue{List{sn(inf)}}, "Filter numeric value must be finite."},
      {Op::Between, FilterValue{List{st("2024-01-01"), st("2024-01-31")}},
       "CAST(TRY_CAST((E) AS TIMESTAMP) AS DATE) BETWEEN DATE '2024-01-01' AND DATE '2024-01-31'"},
      // A date-time bound is met as the orderings meet it, a zone as its UTC instant.
      {Op::Between, FilterValue{List{st("2024-02-01T09:00:00+02:00"), st("2024-02-01 10:00:00")}},
       "(TRY_CAST((E) AS TIMESTAMP) >= TIMESTAMP '2024-02-01 07:00:00' AND "
       "TRY_CAST((E) AS TIMESTAMP) <= TIMESTAMP '2024-02-01 10:00:00')"},
      {Op::Between, FilterValue{List{st("2024-02-01"), st("2024-02-01T10:00:00Z")}},
       "(CAST(TRY_CAST((E) AS TIMESTAMP) AS DATE) >= DATE '2024-02-01' AND "
       "TRY_CAST((E) AS TIMESTAMP) <= TIMESTAMP '2024-02-01 10:00:00')"},
      {Op::Between, FilterValue{List{st("2024-02-01T10:00:00"), st("2024-02-30")}},
       "(E) BETWEEN '2024-02-01T10:00:00' AND '2024-02-30'"},
      {Op::Between, FilterValue{List{sn(1), st("9")}}, "TRY_CAST((E) AS DOUBLE) BETWEEN 1 AND '9'"},
      {Op::Between, FilterValue{List{st("a"), st("b")}}, "(E) BETWEEN 'a' AND 'b'"},
      // Two texts that are no dates are compared as texts, numbers or not.
      {Op::Between, FilterValue{List{st("5"), st("9")}}, "(E) BETWEEN '5' AND '9'"},
      {Op::Between, FilterValue{List{sn(9), sn(1)}}, "TRY_CAST((E) AS DOUBLE) BETWEEN 9 AND 1"},
      {Op::Between, FilterValue{List{sn(1)}}, "Filter \"f1\" requires two boundary values."},
      {Op::Between, FilterValue{List{sn(1), snull()}}, "Filter \"f1\" requires non-null boundary values."},
      {Op::Contains, FilterValue{true}, "CONTAINS(LOWER(CAST((E) AS VARCHAR)), LOWER('true'))"},
      {Op::NotContains, number(5), "NOT CONTAINS(LOWER(CAST((E) AS VARCHAR)), LOWER('5'))"},
      {Op::Contains, text(""), "Filter \"f1\" requires a value."},
      {Op::Contains, FilterValue{NullValue{}}, "Filter \"f1\" requires a value."},
      {Op::RegexContains, text("^a.*"), "REGEXP_MATCHES(CAST((E) AS VARCHAR), '^a.*')"},
      {Op::RegexNotContains, text("x"), "NOT REGEXP_MATCHES(CAST((E) AS VARCHAR), 'x')"},
      {Op::RegexContains, number(5), "Filter \"f1\" expects a string value."},
      {Op::RegexContains, FilterValue{true}, "Filter \"f1\" requires a non-empty value."},
      {Op::RegexContains, text(""), "Filter \"f1\" requires a non-empty value."},
      // A pattern DuckDB cannot read is the caller's to mend, said before the statement runs.
      {Op::RegexContains, text("("),
       "Filter \"f1\" has a value that is not a regular expression the warehouse can "
       "read (at \"(\")."},
      {Op::RegexNotContains, text("[z-a]"),
       "Filter \"f1\" has a value that is not a regular expression the "
       "warehouse can read (at \"z-a\")."},
      {Op::RegexContains, text("a{2000}"),
       "Filter \"f1\" has a value that is not a regular expression the "
       "warehouse can read (at \"{2000}\")."},
      {Op::RegexContains, text("(?i)^o'b\\w+$"), "REGEXP_MATCHES(CAST((E) AS VARCHAR), '(?i)^o''b\\w+$')"},
  };
  for (const auto& c : cases) {
    auto sql = compile_filter_predicate(filter(c.op, c.value), "E");
    std::string got = sql ? *sql : sql.error().message();
    EXPECT_EQ(got, c.sql) << spec::name_of(c.op);
    if (!sql) {
      EXPECT_EQ(sql.error().kind(), error::QueryError::Kind::InvalidQuery);
    }
  }
}

TEST(FilterPredicate, PlainDecimals) {
  for (const char* yes : {"0", "-0", "5", "-12.5", "0.25", "10"}) EXPECT_TRUE(is_plain_decimal(yes)) << yes;
  for (const char* no : {"", "-", "+1", "01", "1.", ".5", "1e3", " 1", "1 ", "0x1", "--1"})
    EXPECT_FALSE(is_plain_decimal(no)) << no;
}

TEST(FilterPredicate, NulInAValueIsRefused) {
  using namespace std::string_literals;
  auto sql = compile_filter_predicate(filter(Op::Eq, text("a\0b"s)), "E");
  ASSERT_FALSE(sql);
  EXPECT_EQ(sql.error().message(), "A query text holds a NUL byte, which SQL text cannot carry.");
}

// The typing rules as DuckDB applies them to stored text values.
TEST(FilterPredicate, RowsMatchedOnDuckDB) {
  auto conn = test::warehouse();
  ASSERT_TRUE(conn.query("CREATE TABLE t(v VARCHAR, ts TIMESTAMP, tx VARCHAR)"));
  auto added = conn.query(
      "INSERT INTO t VALUES ('5', '2024-02-01 08:30:00', '2024-02-01 08:30:00'), "
      "('5.0', '2024-02-01 07:30:00', '2024-02-01T07:30:00'), ('abc', NULL, 'soon'), (NULL, NULL, NULL)");
  ASSERT_TRUE(added) << added.error().message();
  struct Case {
    Op op;
    FilterValue value;
    const char* column;
    const char* count;
  } cases[] = {
      {Op::Eq, text("5"), "v", "1"},  // text against the text form: '5.0' differs
      {Op::Eq, number(5), "v", "2"},  // both read as 5
      {Op::Gt, number(1), "v", "2"},  // 'abc' becomes NULL, not an error
      {Op::Eq, FilterValue{NullValue{}}, "v", "1"},
      {Op::Contains, text("AB"), "v", "1"},
      {Op::Gt, text("2024-02-01T10:00:00+02:00"), "ts", "1"},  // 08:00 UTC
      {Op::Gt, text("2024-02-01T08:00:00Z"), "ts", "1"},
      // 07:00 to 08:00 UTC, and the day up to 08:00 UTC: only the row at
      // 07:30. Times without a zone are taken as written; texts that hold no
      // time are outside any span of times, not an error.
      {Op::Between, FilterValue{List{st("2024-02-01T09:00:00+02:00"), st("2024-02-01T10:00:00+02:00")}}, "ts", "1"},
      {Op::Between, FilterValue{List{st("2024-02-01"), st("2024-02-01T03:00:00-05:00")}}, "ts", "1"},
      {Op::Between, FilterValue{List{st("2024-02-01 07:00:00"), st("2024-02-01T09:00:00")}}, "ts", "2"},
      {Op::Between, FilterValue{List{st("2024-02-01T07:00:00Z"), st("2024-02-01T08:00:00Z")}}, "v", "0"},
      // Text holding times is read as times, not letter by letter: as texts,
      // "2024-02-01 08:30:00" sorts below both "2024-02-01T08:00:00Z" and
      // "2024-02-01T09:00:00+01:00" (08:00 UTC).
      {Op::Between, FilterValue{List{st("2024-02-01T08:00:00Z"), st("2024-02-01T09:00:00Z")}}, "tx", "1"},
      {Op::Between, FilterValue{List{st("2024-02-01"), st("2024-02-01T09:00:00+01:00")}}, "tx", "1"},
      // As texts, '5' and '5.0' lie between '40' and '60', and 'abc' after them.
      {Op::Between, FilterValue{List{st("40"), st("60")}}, "v", "2"},
  };
  for (const auto& c : cases) {
    auto where = compile_filter_predicate(filter(c.op, c.value), fmt::format("\"{}\"", c.column));
    ASSERT_TRUE(where);
    EXPECT_EQ(test::scalar(conn, "(SELECT COUNT(*) FROM t WHERE " + *where + ")"), c.count) << *where;
  }
}

}  // namespace
}  // namespace tarvo_query::filters
