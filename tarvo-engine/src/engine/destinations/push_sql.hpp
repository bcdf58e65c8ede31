// engine/destinations/push_sql.hpp: the SQL texts of a push to BigQuery:
// what reads rows out of the local warehouse, and the scripts that fold a
// staging table into its target in the user's dataset.
//
//   push::bigquery_type("DECIMAL(38,10)");            // "BIGNUMERIC"
//   push::merge_sql(bq, "orders", "_tarvo_stage_orders", {"id", "v"}, {"id"});
//   if (auto bad = push::writable_name(name)) refuse(*bad);
//
// BigQuery names go between backquotes as they are, so every table and
// column name is first checked with `writable_name`: one that holds a
// backquote or a line break is refused rather than written into a script.
// Pure; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_engine::destinations::bigquery {
class BigQuery;
}

namespace tarvo_engine::destinations::push {

// The prefix of a target's staging table, in the target's dataset.
inline constexpr std::string_view kStagePrefix = "_tarvo_stage_";

// None when the name may go between backquotes; else the sentence
// "{what} {name} holds a backquote or a line break, which BigQuery names cannot
// hold here." with `what` "Table" or "Column".
std::optional<std::string> writable_name(std::string_view what, std::string_view name);

// Each name in backquotes, joined with ", ".
std::string column_list(const std::vector<std::string>& names);
// "schema"."name" for DuckDB: the name's double quotes doubled, the schema
// (a fixed one: raw or models) as it is.
std::string qualified(std::string_view schema, std::string_view name);

// The row-matching conditions of the MERGE that takes staged rows (alias S)
// into a BigQuery table (alias T), one per key column in order:
// T.`key` IS NOT DISTINCT FROM S.`key`, a backslash before every backslash
// and backtick of the name; null keys match.
std::vector<std::string> merge_conditions(const std::vector<std::string>& keys);
// The conditions joined with " AND ", the MERGE's ON clause.
std::string merge_on(const std::vector<std::string>& keys);

// MERGE by the keys (null keys match null keys): matched rows take every
// column of the staging row, others are inserted.
std::string merge_sql(const bigquery::BigQuery& bq, std::string_view target, std::string_view staging,
                      const std::vector<std::string>& columns, const std::vector<std::string>& keys);
// One transaction: the target's rows of the staging rows' dates go, then
// the staging rows are inserted; rows with a null date are never deleted.
std::string replace_dates_sql(const bigquery::BigQuery& bq, std::string_view target, std::string_view staging,
                              const std::vector<std::string>& columns, std::string_view date_column);
// One transaction: every target row goes, then the staging rows come in.
std::string replace_all_sql(const bigquery::BigQuery& bq, std::string_view target, std::string_view staging,
                            const std::vector<std::string>& columns);
// One transaction: the staging rows are added to the target.
std::string append_sql(const bigquery::BigQuery& bq, std::string_view target, std::string_view staging,
                       const std::vector<std::string>& columns);

// The BigQuery type of a DuckDB column type (trimmed, case folded).
const char* bigquery_type(std::string_view duckdb_type);

// DuckDB: each row of the table as one JSON object text.
std::string full_export(std::string_view qualified_table);
// Appends one exported row as a line BigQuery loads unchanged: DuckDB writes
// a double that is no finite number as the bare words NaN, Infinity and
// -Infinity, which are no JSON, so they go as the texts "NaN", "inf" and
// "-inf" that BigQuery reads as those doubles; and a column's integer beyond
// 2^53 - 1 either way goes as its decimal text, as BigQuery asks of integers
// JSON numbers cannot carry exactly; a fraction DuckDB writes without its
// leading zero (a DECIMAL whose scale is its width, as .5) gets it. Everything
// else is copied as it is.
void append_loadable(std::string& out, std::string_view row);
// DuckDB: the rows whose load time lies in (?1, ?2].
std::string window_export(std::string_view qualified_table, std::string_view load_time_column);
// DuckDB: the rows whose load time is at most ?1 or unknown: a whole table
// up to the mark its probe read, so rows an import adds after the probe are
// left to the window of the next push.
std::string upto_export(std::string_view qualified_table, std::string_view load_time_column);
// DuckDB: the newest load time as text (or `now` quoted when the table has
// no load-time column), then the row count.
std::string probe(std::string_view qualified_table, const std::optional<std::string>& load_time_column,
                  std::string_view now);

}  // namespace tarvo_engine::destinations::push
