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
// schema is looked up in `raw`, then `models`. Table functions that run SQL
// given as text (query), read a table named in text (query_table) or read
// files are refused, since the tables they reach are not the ones the
// statement names. Blocking (DuckDB): run on the blocking pool.
#pragma once
#include <expected>
#include <string>
#include <string_view>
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
};

std::expected<Analysis, StudioError> analyze_with(duck::Connection& conn, std::string_view sql);

}  // namespace tarvo_engine::studio
