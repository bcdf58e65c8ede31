// ingest/duckdb/stage.hpp: staging the rows of a slice, untyped, in the
// temporary table of a stream's raw table until its window is merged.
//
//   auto n = stage_rows_by(conn, "shop_abc_orders", schema.columns, rows, sink.load_time(), "updated_at");
//   ...                                                // more slices of the window
//   drop_stage(conn, "shop_abc_orders");               // the window was given up
//
// The staging table temp.main."_stage_<table>" holds "_seq" BIGINT (arrival
// number across the window's slices), one VARCHAR per schema column,
// "_unknown" VARCHAR (the record's other fields as one JSON object) and
// "_latest" DOUBLE (the value that orders duplicates). It is private to the
// connection: run every step of a load on the same one, under its lock.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"
#include "ingest/schema/table_schema.hpp"

namespace duck {
class Connection;
}

namespace tarvo_ingest::duckdb {

// Appends one staging row per record (in slice order) and returns how many.
// No rows: returns 0 and creates nothing. `load_time` fills the schema's
// load-time column in records that lack it. DuckDB's error of the first
// statement or append that failed is returned; rows appended before it may
// remain staged, and the raw table is never touched.
std::expected<std::size_t, errs::Error> stage_rows_by(duck::Connection& connection, std::string_view table,
                                                      std::span<const schema::Column> columns,
                                                      std::span<const nlohmann::ordered_json> rows,
                                                      std::string_view load_time,
                                                      std::optional<std::string_view> latest_by);

// Drops the staging table of raw table `table` when there is one.
std::expected<void, errs::Error> drop_stage(duck::Connection& connection, std::string_view table);

}  // namespace tarvo_ingest::duckdb
