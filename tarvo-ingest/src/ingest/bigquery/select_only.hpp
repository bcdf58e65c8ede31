// ingest/bigquery/select_only.hpp: whether a SQL text is one SELECT query in
// BigQuery's SQL, so that text a user types can only read.
//
//   if (auto ok = bigquery::check_select(sql); !ok) return refuse(400, ok.error());
//   // "The query must be one SELECT statement; it holds more than one."
//
// The text is read as BigQuery reads it: comments ("--", "#", "/* */"),
// quoted texts (single, double and triple quotes, raw and bytes prefixes) and
// back-quoted names are skipped whole, so a semicolon or keyword inside them
// counts for nothing and one hidden after a comment counts. One statement is
// left after a single trailing semicolon; it must begin (after any opening
// parentheses) with SELECT or WITH, which in BigQuery only ever start a query.
//
// Pure; safe from any thread.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace tarvo_ingest::bigquery {

inline constexpr std::string_view kQueryEmpty = "The query is empty. Write one SELECT statement.";
inline constexpr std::string_view kQuerySeveral = "The query must be one SELECT statement; it holds more than one.";
inline constexpr std::string_view kQueryNotSelect =
    "The query must be one SELECT statement; a warehouse read in place only runs queries that read.";
inline constexpr std::string_view kQueryUnclosed = "The query has a quote or a comment that is never closed.";

// Nothing when the text is one SELECT statement; else the sentence above
// that says why not.
std::expected<void, std::string> check_select(std::string_view sql);

}  // namespace tarvo_ingest::bigquery
