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
#include <memory>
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

// The staging table's own columns, beside the schema's: a schema column of
// one of these names (in any case) would be named twice there.
inline constexpr std::string_view kStageColumns[] = {"_seq", "_unknown", "_latest"};

}  // namespace tarvo_ingest::duckdb

namespace tarvo_ingest::columns {
class RowBatch;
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

// The slices of one window staged through one appender that stays open
// between them. DuckDB copies rows that are written into a staging table
// holding rows already once more, unless they come a row group (122,880
// rows) at a time; the appender hands them over that way, once it holds
// 204,800 rows and at `flush`. Numbering, texts and failures are those of
// `stage_rows_by`; until `flush`, some rows staged may not be in the table
// yet (and a failure to write them may be reported by a later call).
//
//   auto stager = Stager::open(conn, "shop_abc_orders", schema.columns, sink.load_time(), "updated_at");
//   stager->stage(slice_rows);   // per slice, on the same connection
//   stager->flush();             // before anything reads the staging table
//
// Threads: as the connection's; used under its lock.
class Stager {
 public:
  // Creates the staging table when it is missing and reads where its
  // "_seq" numbering goes on.
  static std::expected<Stager, errs::Error> open(duck::Connection& connection, std::string_view table,
                                                 std::span<const schema::Column> columns, std::string_view load_time,
                                                 std::optional<std::string_view> latest_by);
  // Appends one staging row per record, in order; the records may go once
  // it returns.
  std::expected<std::size_t, errs::Error> stage(std::span<const nlohmann::ordered_json> rows);
  // The same for the rows of a batch, staged as the rows it makes.
  std::expected<std::size_t, errs::Error> stage(const columns::RowBatch& batch);
  // Writes every row staged so far into the staging table.
  std::expected<void, errs::Error> flush();

  Stager(Stager&&) noexcept;
  Stager& operator=(Stager&&) noexcept;
  // Flushes what is left (DuckDB's appender does), ignoring a failure.
  ~Stager();

  struct State;

 private:
  explicit Stager(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Drops the staging table of raw table `table` when there is one.
std::expected<void, errs::Error> drop_stage(duck::Connection& connection, std::string_view table);

}  // namespace tarvo_ingest::duckdb
