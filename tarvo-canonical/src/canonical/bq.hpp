// canonical/bq.hpp: DuckDB macros that read and write values as BigQuery
// does, which the canonical-event SQL calls by name.
//
//   if (auto made = bq::install_temp(conn); !made) return made.error();
//   conn.query("SELECT bq_round(2.5::DOUBLE, 0), bq_trim(chr(160) || 'a')");  // 3, 'a'
//
// DuckDB differs from BigQuery in trimming (spaces only), blank and "null"
// texts, the text of JSON values and timestamps, safe casts (DuckDB reads
// "t" as a boolean and "1.5" as an integer) and rounding (on the decimal
// text, not the binary value); the projections are written against
// BigQuery's meanings. The macros are temporary: each connection that runs
// canonical SQL installs them; installing again replaces them.
#pragma once
#include <expected>
#include <string_view>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_canonical::bq {

// The 22 "CREATE OR REPLACE MACRO" statements, in their order: bq_trim,
// bq_text, bq_identifier, bq_json_value, bq_json_str, bq_json_ts, bq_ts_utc,
// bq_json_field, bq_string, bq_round, bq_net_host, bq_numeric, bq_bool,
// bq_int64, bq_float64, bq_date, bq_timestamp, bq_json_keys, bq_json_type,
// bq_approx_top_count, bq_string_of, bq_json_member.
std::string_view script();

// Runs the script, each macro made TEMP, as one batch; DuckDB's error,
// unchanged, on failure.
std::expected<void, errs::Error> install_temp(duck::Connection& conn);

}  // namespace tarvo_canonical::bq
