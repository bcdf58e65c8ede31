// canonical/bq.cpp: the BigQuery-like macros.
#include "canonical/bq.hpp"

#include <string>

#include "duck/duck.hpp"

namespace tarvo_canonical::bq {

namespace {

// Each macro is one statement; the comment above it says which BigQuery
// expression it stands for.
constexpr std::string_view kScript = R"sql(-- TRIM: Unicode white space at both ends (DuckDB's trim strips spaces only).
CREATE OR REPLACE MACRO bq_trim(x) AS regexp_replace(x, '^[\s\x{0B}\x{85}\p{Z}]+|[\s\x{0B}\x{85}\p{Z}]+$', '', 'g');
-- A value's text, NULL when it is blank.
CREATE OR REPLACE MACRO bq_text(x) AS CASE WHEN bq_trim(CAST(x AS VARCHAR)) = '' THEN NULL ELSE CAST(x AS VARCHAR) END;
-- An identifier's text: trimmed, NULL when blank or the text null.
CREATE OR REPLACE MACRO bq_identifier(x) AS CASE WHEN bq_trim(CAST(x AS VARCHAR)) = '' OR lower(bq_trim(CAST(x AS VARCHAR))) = 'null' THEN NULL ELSE bq_trim(CAST(x AS VARCHAR)) END;
-- JSON_VALUE of one extracted value: scalars as text, objects, arrays and null as NULL.
CREATE OR REPLACE MACRO bq_json_value(j) AS CASE WHEN j IS NULL OR json_type(j) IN ('OBJECT', 'ARRAY', 'NULL') THEN NULL
  ELSE json_extract_string(j, '$') END;
-- TO_JSON_STRING of a STRING field.
CREATE OR REPLACE MACRO bq_json_str(x) AS COALESCE(CAST(to_json(CAST(x AS VARCHAR)) AS VARCHAR), 'null');
-- TO_JSON_STRING of a TIMESTAMP field: no fraction on a whole second, milliseconds when whole, else microseconds.
CREATE OR REPLACE MACRO bq_json_ts(t) AS CASE WHEN t IS NULL THEN 'null' ELSE '"' || strftime(t, '%Y-%m-%dT%H:%M:%S') ||
  CASE WHEN (epoch_us(t) % 1000000 + 1000000) % 1000000 = 0 THEN ''
    WHEN (epoch_us(t) % 1000000 + 1000000) % 1000000 % 1000 = 0 THEN '.' || lpad(CAST((epoch_us(t) % 1000000 + 1000000) % 1000000 // 1000 AS VARCHAR), 3, '0')
    ELSE '.' || lpad(CAST((epoch_us(t) % 1000000 + 1000000) % 1000000 AS VARCHAR), 6, '0') END || 'Z"' END;
-- A TIMESTAMP WITH TIME ZONE, or a TIMESTAMP read as UTC, as a plain UTC TIMESTAMP whatever the session's zone.
CREATE OR REPLACE MACRO bq_ts_utc(x) AS make_timestamp(epoch_us(TRY_CAST(
  CAST(x AS VARCHAR) || CASE WHEN typeof(x) = 'TIMESTAMP' THEN '+00' ELSE '' END AS TIMESTAMPTZ)));
-- A field of TO_JSON(STRUCT(...)).
CREATE OR REPLACE MACRO bq_json_field(x) AS CASE WHEN typeof(x) IN ('TIMESTAMP WITH TIME ZONE', 'TIMESTAMP') THEN CAST(bq_json_ts(bq_ts_utc(x)) AS JSON) ELSE to_json(x) END;
-- CAST(x AS STRING): a timestamp in UTC with the fraction of TO_JSON_STRING, "+00" unless it is a plain TIMESTAMP.
CREATE OR REPLACE MACRO bq_string(x) AS CASE WHEN typeof(x) IN ('TIMESTAMP WITH TIME ZONE', 'TIMESTAMP') THEN strftime(bq_ts_utc(x), '%Y-%m-%d %H:%M:%S') ||
  CASE WHEN (epoch_us(bq_ts_utc(x)) % 1000000 + 1000000) % 1000000 = 0 THEN ''
    WHEN (epoch_us(bq_ts_utc(x)) % 1000000 + 1000000) % 1000000 % 1000 = 0 THEN '.' || lpad(CAST((epoch_us(bq_ts_utc(x)) % 1000000 + 1000000) % 1000000 // 1000 AS VARCHAR), 3, '0')
    ELSE '.' || lpad(CAST((epoch_us(bq_ts_utc(x)) % 1000000 + 1000000) % 1000000 AS VARCHAR), 6, '0') END ||
  CASE WHEN typeof(x) = 'TIMESTAMP' THEN '' ELSE '+00' END ELSE CAST(x AS VARCHAR) END;
-- ROUND(x, n): a DOUBLE or FLOAT near a half rounds half away from zero on its exact binary value.
CREATE OR REPLACE MACRO bq_round(x, n) AS CASE WHEN typeof(x) NOT IN ('DOUBLE', 'FLOAT') THEN round(x, n)
  WHEN abs(abs(x * power(10, n) - trunc(x * power(10, n))) - 0.5) > 1e-12 * greatest(1, abs(x * power(10, n))) THEN round(x, n)
  ELSE COALESCE(CAST(CAST(round(TRY_CAST(printf('%.30f', CAST(x AS DOUBLE)) AS DECIMAL(38, 30)), n) AS VARCHAR) AS DOUBLE),
    CAST(CAST(round(TRY_CAST(printf('%.20f', CAST(x AS DOUBLE)) AS DECIMAL(38, 20)), n) AS VARCHAR) AS DOUBLE), round(x, n)) END;
-- NET.HOST: the host without scheme, user information and port, as written.
CREATE OR REPLACE MACRO bq_net_host(u) AS NULLIF(regexp_extract(u, '^(?:[a-zA-Z][a-zA-Z0-9+.-]*:)?(?://)?(?:[^@/?#]*@)?(\[[^\]]*\]|[^:/?#]*)', 1), '');
-- SAFE_CAST(x AS NUMERIC).
CREATE OR REPLACE MACRO bq_numeric(x) AS TRY_CAST(x AS DECIMAL(38, 9));
-- SAFE_CAST(s AS BOOL): only true and false, in any case.
CREATE OR REPLACE MACRO bq_bool(s) AS CASE lower(s) WHEN 'true' THEN true WHEN 'false' THEN false END;
-- SAFE_CAST(s AS INT64): decimal digits or 0x hexadecimal, an optional sign, nothing else.
CREATE OR REPLACE MACRO bq_int64(s) AS CASE WHEN regexp_full_match(s, '[+-]?([0-9]+|0[xX][0-9a-fA-F]+)') THEN TRY_CAST(s AS BIGINT) END;
-- SAFE_CAST(s AS FLOAT64).
CREATE OR REPLACE MACRO bq_float64(s) AS TRY_CAST(s AS DOUBLE);
-- SAFE_CAST(s AS DATE): a date alone, without a time after it.
CREATE OR REPLACE MACRO bq_date(s) AS CASE WHEN regexp_full_match(s, '[0-9]{1,4}-[0-9]{1,2}-[0-9]{1,2}') THEN TRY_CAST(s AS DATE) END;
-- SAFE_CAST(s AS TIMESTAMP): its zone offset applied, a plain UTC TIMESTAMP.
CREATE OR REPLACE MACRO bq_timestamp(s) AS make_timestamp(epoch_us(TRY_CAST(s AS TIMESTAMPTZ)));
-- JSON_KEYS: the top-level keys and every nested key as a dotted path, sorted; none inside arrays.
CREATE OR REPLACE MACRO bq_json_keys(j) AS CASE WHEN j IS NULL THEN NULL WHEN json_type(j) <> 'OBJECT' THEN CAST([] AS VARCHAR[])
  ELSE list_sort(list_distinct(list_concat(json_keys(j), CASE WHEN contains(substr(CAST(j AS VARCHAR), 2), '{')
    THEN (SELECT COALESCE(list(substr(fullkey, 3)), CAST([] AS VARCHAR[])) FROM json_tree(j) WHERE fullkey <> '$' AND NOT regexp_matches(fullkey, '\[[0-9]+\]'))
    ELSE CAST([] AS VARCHAR[]) END))) END;
-- JSON_TYPE, in BigQuery's names.
CREATE OR REPLACE MACRO bq_json_type(j) AS CASE json_type(j) WHEN 'VARCHAR' THEN 'string' WHEN 'OBJECT' THEN 'object' WHEN 'ARRAY' THEN 'array'
  WHEN 'BOOLEAN' THEN 'boolean' WHEN 'NULL' THEN 'null' WHEN 'BIGINT' THEN 'number' WHEN 'UBIGINT' THEN 'number' WHEN 'DOUBLE' THEN 'number' END;
-- APPROX_TOP_COUNT, exact: the n most frequent values, NULL counted as one value.
CREATE OR REPLACE MACRO bq_approx_top_count(x, n) AS CASE WHEN count(*) = 0 THEN NULL ELSE list_transform(list_slice(list_reverse_sort(list_concat(
  list_transform(map_entries(histogram(x)), e -> {'count': CAST(e.value AS BIGINT), 'value': e.key}),
  CASE WHEN count(*) > count(x) THEN [{'count': count(*) - count(x), 'value': NULL}] ELSE [] END)), 1, n),
  s -> {'value': s.value, 'count': s.count}) END;
-- STRING(x): a JSON string's text, NULL for other JSON, CAST(x AS STRING) for any other value.
CREATE OR REPLACE MACRO bq_string_of(x) AS CASE WHEN typeof(x) = 'JSON' THEN CASE WHEN json_type(TRY_CAST(x AS JSON)) = 'VARCHAR' THEN json_extract_string(TRY_CAST(x AS JSON), '$') END ELSE bq_string(x) END;
-- The member of a JSON object with exactly that name, also one that begins with "$" or "/".
CREATE OR REPLACE MACRO bq_json_member(j, k) AS json_extract(j, '$."' || replace(replace(k, '\', '\\'), '"', '\"') || '"');
)sql";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run of the program and
// callers need not copy it. The text creates ordinary macros; install_temp derives the temporary
// form from the same script, so both define the same bodies.
std::string_view script() { return kScript; }

// Creates the macros as temporary ones, which in DuckDB belong to the connection and vanish with
// it, leaving nothing in the database file. Each connection that needs them this way must
// therefore be passed here once. A repeated call is fine, because OR REPLACE overwrites the
// earlier definitions. The statement head "CREATE OR REPLACE MACRO bq_trim(x)" becomes "CREATE OR
// REPLACE TEMP MACRO bq_trim(x)"; names and bodies stay as they are.
std::expected<void, errs::Error> install_temp(duck::Connection& conn) {
  // The match is exact, with these capitals and single spaces. A macro added to the script with
  // another spelling, such as a plain CREATE MACRO, would be passed over and created as a lasting
  // object, so new statements must begin with just this text.
  constexpr std::string_view from = "CREATE OR REPLACE MACRO";
  // Works on a copy, because the script itself is constant and script() hands out the unchanged
  // text.
  std::string batch(kScript);
  // Each search starts where the last replacement left off, so the script is scanned once from
  // front to back. When no further head is found, find returns npos and the loop ends.
  for (auto at = batch.find(from); at != std::string::npos; at = batch.find(from, at)) {
    batch.replace(at, from.size(), "CREATE OR REPLACE TEMP MACRO");
    // Moves on by the length of the old text, 23 characters, although the new one has 28. That
    // lands on the word MACRO inside the replacement, five characters before its end, and no new
    // match can begin there before the next statement. The replaced text cannot match again
    // either, since TEMP now separates REPLACE from MACRO.
    at += from.size();
  }
  // The whole script goes over in one call, with its statements in the order written. Macros that
  // others build on come first: bq_trim stands before bq_text, and bq_ts_utc before bq_json_field
  // and bq_string. As all of them are rewritten, the temporary macros call one another and do not
  // depend on lasting ones in the database.
  auto done = conn.query(batch);
  // Passes the database's error on unchanged. No transaction is opened here and nothing is dropped
  // on this path, so a caller should not count on either a full or an empty set of macros after a
  // failure.
  if (!done) return std::unexpected(std::move(done.error()));
  // Creating macros yields no rows of interest, so the query's result is dropped and only success
  // is reported.
  return {};
}

}  // namespace tarvo_canonical::bq
