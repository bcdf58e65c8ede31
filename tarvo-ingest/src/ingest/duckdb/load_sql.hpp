// ingest/duckdb/load_sql.hpp: the SQL texts every load step shares: quoting, the
// staging table's name, the typed value of a staged text (its load
// expression) and the check that names a column whose text does not convert.
//
//   load_expression(column);   // TRY_CAST("price" AS DOUBLE)
//   load_expressions(columns); // {"TRY_CAST(\"price\" AS DOUBLE) AS \"price\"", ...}
//   cast_expressions(columns); // {"CASE WHEN \"price\" IS NOT NULL AND ... THEN 'price' END", ...}
//
// Typing happens set-wise inside DuckDB over whole staging tables; every
// expression yields NULL, never an error, for a text that does not convert.
// The builders are pure.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/schema/table_schema.hpp"

namespace tarvo_ingest::duckdb {

// 'text' with every inner single quote doubled.
std::string literal(std::string_view text);

// "_stage_" followed by the raw table's unqualified name.
std::string stage_name(std::string_view table);
// The staging table of raw table `table` in the connection's temporary
// catalog: temp.main."_stage_t".
std::string stage_ref(std::string_view table);

// A text read as the instant it names, a TIMESTAMP in the connection's zone
// (UTC): through TIMESTAMPTZ when it carries an offset or a zone, which the
// plain cast drops; a plain date and time, or one ending in Z, by the
// cheaper plain cast, which reads it the same. NULL when it cannot be read.
std::string text_instant(std::string_view text);

// The typed value of the column's staged text. An integer column takes only
// whole numbers: a fractional text is no integer, so it stays NULL rather
// than being rounded.
std::string load_expression(const schema::Column& column);
// "<load expression> AS <column>" per column, in order.
std::vector<std::string> load_expressions(std::span<const schema::Column> columns);
// The column's name as a text when its staged text is present but does not
// convert, else NULL.
std::string misfit_check(const schema::Column& column);
// The misfit checks of the columns that can fail to convert (all but plain
// STRING columns), in order.
std::vector<std::string> cast_expressions(std::span<const schema::Column> columns);
// For a RECORD column (or a list of them): the condition that `json`, its
// value as JSON, holds what its typed value leaves out without a word: a
// member that its record type does not name, or a list or record inside it
// given a value that is not an array or an object, at any depth; false when
// it holds none, and empty for a column of any other type.
std::string undeclared_member(const schema::Column& column, const std::string& json);
// For a RECORD or REPEATED column: the condition that a member or element
// of `json`, its value as JSON, holds a value (not null) that `typed`, its
// typed value, reads as NULL because it does not convert to its type, at
// any depth; empty for a column of any other kind, or one whose values all
// read any value (STRING and JSON).
std::string unconverted_member(const schema::Column& column, const std::string& json, const std::string& typed);

}  // namespace tarvo_ingest::duckdb
