// engine/studio/analyze.hpp: the check of an SQL text that Studio, saved
// models and the data-quality checks run: exactly one SELECT over the
// warehouse tables Studio may read, read by DuckDB's own parser.
//
//   auto a = studio::analyze_with(conn, "SELECT * FROM orders;");
//   if (!a) return refuse(studio::message(a.error()));   // "Only SELECT statements are allowed."
//   conn.query(a->sql);      // SELECT * FROM raw.orders, as DuckDB renders it back
//   a->tables;               // {raw, orders}
//
// The statement that runs is DuckDB's rendering of the parsed tree, every
// table in it carrying its schema, so comments and trailing text never
// reach the warehouse. Readable are the tables and views of `raw` and
// `models`, the canonical events and the customer list; a name without a
// schema is looked up in `raw`, then `models`. The only table functions are
// range, generate_series and unnest, whose rows come from their arguments;
// every other one reaches tables, settings or files the statement does not
// name, or changes the database (checkpoint). Refused too are the functions
// that read the settings or the catalogue, or change the database
// (current_setting, pg_get_viewdef, nextval). A Studio query may also read
// attribution_credits(...), which the caller's `credits` turns into a
// subquery; without it (saved models, checks) the call is refused.
// Blocking (DuckDB): run on the blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/studio/deadline.hpp"
#include "engine/studio/error.hpp"
#include "engine/studio/table_ref.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::studio {

struct Analysis {
  std::string sql;               // as DuckDB renders the checked statement, without a trailing semicolon
  std::vector<TableRef> tables;  // the tables it reads, each once, sorted
  // From analyze_for_count only: the statement without its outermost ORDER
  // BY when that is all that follows it, for counting its rows without
  // sorting them; otherwise `sql` itself.
  std::string count_sql;
  // From analyze_for_count only: whether counting may start alongside the
  // page at no great cost when the count turns out unneeded. Only for an
  // ordered, plain filter of one warehouse table (no grouping, aggregate,
  // window, subquery or common table expression), whose count is one more
  // scan of that table and whose page is the cheaper top of its order.
  bool count_alongside = false;
  // From analyze_for_count only: the first key of the order, when a far
  // page may start from a range of it instead of sorting every row before
  // it. Only where count_alongside holds, the order is ascending, its first
  // key is a column of the statement by its name alone (no star, no alias
  // of that name), and every function in it gives the same value for the
  // same arguments, so the statement read twice in one transaction gives
  // the same rows.
  struct LeadingKey {
    std::string column;  // as written
    bool nulls_first = false;
    TableRef table;  // the one table the statement reads, whose column it is
  };
  std::optional<LeadingKey> leading_key;
  // From analyze_for_count only: the checked statement as DuckDB's parser
  // reads it (JSON), for in_one_order.
  std::string tree;
  // From analyze_for_count only: whether its rows, unordered, come in the
  // order one warehouse table keeps them (a plain filter of one table, as
  // for count_alongside, with no DISTINCT), which is the same on every run.
  bool stored_order = false;
};

// The named arguments of one attribution_credits(...) call: model,
// conversion, start_date, end_date, lookback_days, method, or the names
// written with `name := value`, lower-cased.
using CreditArgs = std::map<std::string, std::variant<std::int64_t, std::string>>;
// Builds the SELECT statement of the credits a call asks for.
using Credits = std::function<std::expected<std::string, errs::Error>(const CreditArgs&)>;

std::expected<Analysis, StudioError> analyze_with(duck::Connection& conn, std::string_view sql,
                                                  const Credits& credits = {});

// As analyze_with, and also the statement that counts its rows
// (`count_sql`), rendered in the same step as `sql`.
std::expected<Analysis, StudioError> analyze_for_count(duck::Connection& conn, std::string_view sql,
                                                       const Credits& credits = {});

// The statement of an analysis (from analyze_for_count) whose `columns`
// result columns come in one order however often it runs, so that its
// pages neither repeat nor leave out rows: DuckDB gives grouped, joined,
// distinct and windowed rows in whatever order its threads finish, and rows
// of equal sort keys in any order. Its own order goes first, every result
// column (or, over one stored table, the table's row id) after it; a
// statement without an order is ordered by every result column, unless its
// rows come in the order of one stored table. The statement itself where
// its order is already one (ORDER BY ALL) or it has no columns.
std::expected<std::string, StudioError> in_one_order(duck::Connection& conn, const Analysis& analysis,
                                                     std::size_t columns);

// The schema-qualified tables and views one statement the engine wrote
// itself names, each once, sorted, as DuckDB's parser reads them (names in
// text literals are not tables). No checks: for statements no user wrote.
std::expected<std::vector<TableRef>, StudioError> tables_named(duck::Connection& conn, std::string_view sql);

}  // namespace tarvo_engine::studio
