// engine/jobs/output.hpp: the run sink of a source sync, which loads the sync's
// rows into the warehouse on a connection of the job's own.
//
//   auto output = jobs::Output::create(state, "shop", source_id);
//   co_await run::run_connector_streams(job, *output, run_state, events, hooks);
//   output->stats();   // {"accounts": 2, "stats": 0}: rows written per stream, in first-counted order
//
// The load steps are the warehouse sink's (ingest/duckdb): the output only
// gives them a connection cloned from the workspace's warehouse writer on
// first use and kept for the whole job, so that one job's long merges never
// hold the writer, and counts what each stream wrote. Every row that the
// sync loads carries the output's one load time. The run's state store
// (jobs::WatermarkState) saves each stream's watermark after its window is
// committed; the warehouse keeps the window's cursor row beside its rows, so
// that a watermark the control database lost (the job died between the two)
// is given back to the next sync rather than its window appended twice.
//
// Threads: `count`, `stats` and `on_warehouse_wait` may be called from any
// thread at any time. The steps may be awaited from several stream tasks at
// once; their DuckDB work runs on the blocking pool, one statement sequence
// at a time per output.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"
#include "ingest/run/sink.hpp"

namespace rt {
class Runtime;
}
namespace duck {
class Connection;
}
namespace tarvo_ingest::duckdb {
class DuckDbSink;
}
namespace tarvo_ingest::run {
struct LocalRow;
struct TotalsQuery;
}  // namespace tarvo_ingest::run
namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::jobs {

class Output final : public tarvo_ingest::run::Sink {
 public:
  // Told true just before the job waits for a warehouse writer that another
  // job holds, and false once it has its own connection.
  using WaitNotice = std::function<void(bool waiting)>;
  // Makes the job's own connection on the blocking pool; calls the notice
  // around a wait, when it has to wait.
  using Connect = std::function<std::expected<duck::Connection, errs::Error>(const WaitNotice& notice)>;

  // The output of a sync of `source_id` whose connector's tables are named
  // after `connector`; its load time is now. It holds the state for its
  // whole life.
  static std::shared_ptr<Output> create(std::shared_ptr<api::EngineState> state, std::string connector,
                                        std::string source_id);
  // The same, with the connection made by `connect` on `runtime`'s
  // blocking pool.
  static std::shared_ptr<Output> create(rt::Runtime& runtime, Connect connect, std::string connector,
                                        std::string source_id);
  ~Output() override;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  const std::string& source_id() const { return source_id_; }
  const std::string& connector() const { return connector_; }
  // RFC 3339 with microseconds and a Z, the same for every row of the sync.
  const std::string& load_time() const { return load_time_; }

  // Adds `rows` to the stream's count, listing the stream at the end when it
  // is new; a stored value that is not a signed 64-bit integer counts as 0.
  void count(std::string_view stream, std::uint64_t rows);
  // A copy of the counts: stream name to rows written, in first-counted
  // order.
  nlohmann::ordered_json stats() const;
  // The table schemas the sync loads with, by key, in place of the
  // registry's (a workspace connector's version); before the first step.
  void pin_schemas(std::unordered_map<std::string, std::string> schemas);
  // Whom to tell about a wait for the warehouse writer.
  void on_warehouse_wait(WaitNotice notice);
  // Takes the job's own connection now (waiting for the writer when another
  // job holds it), so that a sync has its warehouse before it starts.
  boost::asio::awaitable<std::expected<void, tarvo_ingest::error::IngestError>> connect();

  // The warehouse side of a sync's verification: the totals query on the
  // job's connection.
  boost::asio::awaitable<std::expected<std::vector<tarvo_ingest::run::LocalRow>, std::string>> daily_totals(
      tarvo_ingest::run::TotalsQuery query);

  // The run's sink steps.
  boost::asio::awaitable<std::expected<void, tarvo_ingest::error::IngestError>> prepare_table(
      tarvo_ingest::run::SinkTarget& target) override;
  // The warehouse sink takes the slice's batch as it is.
  bool takes_batches() const override { return true; }
  boost::asio::awaitable<std::expected<std::uint64_t, tarvo_ingest::error::IngestError>> write_slice(
      tarvo_ingest::run::SinkTarget& target, tarvo_ingest::run::SliceRows& slice) override;
  void will_move_cursor(tarvo_ingest::run::SinkTarget& target, std::string_view cursor) override;
  boost::asio::awaitable<std::expected<std::uint64_t, tarvo_ingest::error::IngestError>> commit_window(
      tarvo_ingest::run::SinkTarget& target) override;
  boost::asio::awaitable<void> abandon_window(tarvo_ingest::run::SinkTarget& target) override;
  boost::asio::awaitable<
      std::expected<std::optional<tarvo_ingest::run::CommittedCursor>, tarvo_ingest::error::IngestError>>
  committed_cursor(tarvo_ingest::run::SinkTarget& target) override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, tarvo_ingest::error::IngestError>>
  committed_file_mark(tarvo_ingest::run::SinkTarget& target) override;
  boost::asio::awaitable<std::expected<std::optional<std::vector<std::string>>, tarvo_ingest::error::IngestError>>
  column_values(std::string_view stream, std::string_view column, std::optional<std::string_view> skip_prefix,
                std::optional<tarvo_ingest::run::ColumnUnless> unless) override;

  struct Slot;

 private:
  struct Counts;
  Output(rt::Runtime& runtime, Connect connect, std::string connector, std::string source_id);

  // The warehouse sink on the job's connection, made on first use; a failed
  // attempt leaves the slot empty for the next step to try again.
  boost::asio::awaitable<std::expected<tarvo_ingest::duckdb::DuckDbSink*, tarvo_ingest::error::IngestError>>
  connected();

  std::shared_ptr<api::EngineState> state_;
  rt::Runtime& runtime_;
  std::string connector_;
  std::string source_id_;
  std::string load_time_;
  std::unordered_map<std::string, std::string> schemas_;
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<Counts> counts_;
};

}  // namespace tarvo_engine::jobs
