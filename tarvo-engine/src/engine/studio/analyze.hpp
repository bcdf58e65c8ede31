// engine/studio/analyze.hpp: the check of an SQL text that Studio and the
// data-quality checks run: exactly one SELECT, read by DuckDB's own parser.
//
//   auto a = studio::analyze_with(conn, "SELECT * FROM raw.orders;");
//   if (!a) return refuse(studio::message(a.error()));   // "Only SELECT statements are allowed."
//   conn.query(a->statement);                             // the statement as DuckDB renders it back
//
// The statement that runs is DuckDB's rendering of the parsed tree, so
// comments and trailing text never reach the warehouse. Table functions that
// run SQL given as text (query), read a table named in text (query_table) or
// read files are refused, since the tables they reach are not the ones the
// statement names. Blocking (DuckDB): run on the blocking pool.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/studio/deadline.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::studio {

// A schema-qualified warehouse table; the schema is empty when the
// statement does not name one.
struct TableRef {
  std::string schema;
  std::string table;
  bool operator==(const TableRef&) const = default;
};

struct Analysis {
  std::string statement;         // as DuckDB renders the parsed statement
  std::vector<TableRef> tables;  // the tables it names, each once, in order
};

std::expected<Analysis, StudioError> analyze_with(duck::Connection& conn, std::string_view sql);

}  // namespace tarvo_engine::studio
