// ingest/duckdb/duckdb_sink.hpp: the run sink that loads a connector run into a
// warehouse: what it holds, its table schemas and its raw table names.
//
//   auto conn = tarvo_ingest::duckdb::open_in_memory();
//   DuckDbSink sink(std::move(*conn), "shopify", source_id);
//   auto schema = sink.load_schema("shopify/source/orders");   // TableSchema or IngestError
//   sink.table("orders");                                     // shopify_3f2a9c1b4d5e_orders
//
// As the run's sink (run::Sink) it stages every slice of a window (through
// one Stager per window, so DuckDB takes the rows a row group at a time),
// merges the window when it is committed and drops it when it is abandoned; each
// step hands its DuckDB work to the blocking pool as one task, which holds
// the connection's lock for its whole work and runs to its end even when the
// step awaiting it is dropped.
//
// Threads: everything but the connection is fixed when the sink is made and
// may be read from any thread. The connection is used under its lock only
// (SharedConnection), by one blocking task at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/duckdb/schema_statement.hpp"
#include "ingest/duckdb/shared_connection.hpp"
#include "ingest/duckdb/stage.hpp"
#include "ingest/duckdb/window_cursor.hpp"
#include "ingest/error/ingest_error.hpp"
#include "ingest/run/sink.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/schema/table_schema.hpp"

namespace rt {
class Runtime;
}

namespace tarvo_ingest::duckdb {

// A UTC moment as RFC 3339 text with six fractional digits and a Z
// (2025-01-31T09:15:02.123456Z), the form of a sink's load time.
std::string load_time_text(std::chrono::system_clock::time_point moment);

class DuckDbSink final : public run::Sink {
 public:
  // Takes the connection (from `open` or `open_in_memory`) for the sink's
  // whole life; the load time is now, the place the local warehouse.
  DuckDbSink(duck::Connection connection, std::string connector, std::string source_id);

  // The same sink with these inline schemas (schema name to JSON text) in
  // place of its own; they shadow built-in schemas of the same name.
  DuckDbSink with_inline_schemas(schema::SchemaTexts schemas) &&;
  // The same sink with this load time in place of its own, for a load that
  // spans several sinks' connections but is one load.
  DuckDbSink with_load_time(std::string load_time) &&;
  // The same sink with the runtime whose blocking pool its steps use known
  // from the start, so that `column_values` answers before any stream of
  // this sink was prepared.
  DuckDbSink on_runtime(rt::Runtime& runtime) &&;

  // The table schema of that name: an inline one when the sink has it
  // (a text that does not read is a config error "invalid inline schema
  // {}: {}"), else the built-in one (its lookup's failure as an internal
  // error).
  std::expected<schema::TableSchema, error::IngestError> load_schema(std::string_view name) const;
  // The unquoted raw table name of a stream with this table name part.
  std::string table(std::string_view table_part) const;

  const std::string& connector() const { return connector_; }
  const std::string& source_id() const { return source_id_; }
  const std::string& load_time() const { return load_time_; }
  const Place& place() const { return place_; }
  const std::shared_ptr<SharedConnection>& connection() const { return connection_; }
  const schema::SchemaTexts& inline_schemas() const { return inline_schemas_; }

  // The load steps (duckdb_sink_steps.cpp). `will_move_cursor` keeps the
  // cursor for the window's commit, which writes it as the stream's cursor
  // row in the transaction of the window's rows (window_cursor.hpp);
  // `committed_cursor` reads that row back; a task's file mark is kept the
  // same way, and `committed_file_mark` reads it back.
  boost::asio::awaitable<std::expected<void, error::IngestError>> prepare_table(run::SinkTarget& target) override;
  bool takes_batches() const override { return true; }
  boost::asio::awaitable<std::expected<std::uint64_t, error::IngestError>> write_slice(run::SinkTarget& target,
                                                                                       run::SliceRows& slice) override;
  void will_move_cursor(run::SinkTarget& target, std::string_view cursor) override;
  boost::asio::awaitable<std::expected<std::uint64_t, error::IngestError>> commit_window(
      run::SinkTarget& target) override;
  boost::asio::awaitable<void> abandon_window(run::SinkTarget& target) override;
  boost::asio::awaitable<std::expected<std::optional<run::CommittedCursor>, error::IngestError>> committed_cursor(
      run::SinkTarget& target) override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, error::IngestError>> committed_file_mark(
      run::SinkTarget& target) override;
  boost::asio::awaitable<std::expected<std::optional<std::vector<std::string>>, error::IngestError>> column_values(
      std::string_view stream, std::string_view column, std::optional<std::string_view> skip_prefix,
      std::optional<run::ColumnUnless> unless) override;

  // What the steps learn of the run as it goes: the raw table of each
  // prepared stream and, from the first preparation on, of every stream of
  // the run's manifest (for `column_values`), and the runtime whose blocking
  // pool the steps use.
  struct Seen {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> tables;  // stream name -> raw table
    rt::Runtime* runtime = nullptr;
    // Raw table -> the cursor its open window moves to, once announced.
    std::map<std::string, PendingCursor, std::less<>> cursors;
    // Raw table -> the stager of its open window. Used only by the steps'
    // tasks, under the connection's lock (not `mutex`).
    std::map<std::string, Stager, std::less<>> stagers;
  };

 private:
  std::string connector_;
  std::string source_id_;
  std::string load_time_;
  Place place_;
  std::shared_ptr<SharedConnection> connection_;
  schema::SchemaTexts inline_schemas_;
  std::shared_ptr<Seen> seen_;
};

}  // namespace tarvo_ingest::duckdb
