// ingest/run/sink.hpp: where a connector run's rows go. The warehouse load,
// the schema inference of a source being set up and the sync job's output
// each implement it; the run code is the same for all.
//
// The run calls the steps of one stream in this order:
//
//   co_await sink.prepare_table(target);          // once, before the first window
//   co_await sink.committed_cursor(target);       // once: a cursor committed but never saved
//   co_await sink.write_slice(target, slice);     // per slice (also empty ones)
//   sink.will_move_cursor(target, "2024-05-02");  // when the window moves the cursor
//   co_await sink.commit_window(target);          // rows written; or, when the window failed:
//   co_await sink.abandon_window(target);         // never fails
//
// The counting contract: `write_slice` adds the rows it took to the run's
// shared row counter (so progress moves while a window is read);
// `commit_window` alone corrects that counter to the rows really written,
// adds them to the task's `rows`, adds its schema drift to the task's `drift`
// and adds the time it took to the counters' write time. The stream run
// counts none of these again.
//
// A sink that keeps what it commits (the warehouse) writes the window's
// cursor, and the task's `file_mark`, in the same transaction as its rows. A process that dies (or a
// save that fails) after that commit and before the run's state store saved
// the cursor leaves the two apart; `committed_cursor` gives the run that
// cursor back, so that it does not read (and, for an append, write) the
// window again.
//
// Threads: the steps of one stream are called one at a time by the task that
// runs the stream; `column_values` may be asked while another stream's
// slices are read.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::http {
struct Counters;
}

namespace tarvo_ingest::run {

struct Job;
struct StreamTask;
struct SliceRows;
class CursorTracker;

// What a sink reaches of the stream it writes, without knowing the readers.
struct SinkTarget {
  const Job& job;
  // Name, table, schema, output settings and load mode; the commit adds to
  // its `rows` and `drift`.
  StreamTask& task;
  // Present when the stream has a cursor field: every slice write shows its
  // rows to it before loading them.
  CursorTracker* tracker = nullptr;
  http::Counters& counters;
  // The run's rows so far, shared by every stream of the run.
  std::atomic<std::uint64_t>& rows;
  // The cursor the run's state store holds for the stream (none before its
  // first); the run keeps it current after every save.
  std::optional<std::string> saved_cursor{};
};

// A window's cursor as its commit recorded it: the cursor the stream held in
// the state store before the window, and the one the window moved it to.
struct CommittedCursor {
  std::optional<std::string> from;
  std::string cursor;

  bool operator==(const CommittedCursor&) const = default;
};

// The rows of an `each.from` left out of a window's values: those whose
// `flag` column is true and whose `time` column (an RFC 3339 text) lies
// before `before`, the window's start. A row whose time is missing or not a
// time is kept: its figures may still count.
struct ColumnUnless {
  std::string flag;
  std::string time;
  std::string before;
};

class Sink {
 public:
  virtual ~Sink() = default;

  // Readies the stream's table before its first window; a failure ends the
  // stream.
  virtual boost::asio::awaitable<std::expected<void, error::IngestError>> prepare_table(SinkTarget& target) = 0;
  // Whether `write_slice` takes the rows of the slice's batch itself; a sink
  // that does not finds them made into JSON objects in the row list.
  virtual bool takes_batches() const { return false; }
  // Takes the slice's rows (leaving its row list and batch empty), gives its memory
  // reservation back and returns the number of rows taken. Also called with
  // an empty slice.
  virtual boost::asio::awaitable<std::expected<std::uint64_t, error::IngestError>> write_slice(SinkTarget& target,
                                                                                               SliceRows& slice) = 0;
  // The cursor the stream will have once its current window is committed.
  virtual void will_move_cursor(SinkTarget& target, std::string_view cursor) = 0;
  // Makes the window's rows final; returns the rows written.
  virtual boost::asio::awaitable<std::expected<std::uint64_t, error::IngestError>> commit_window(
      SinkTarget& target) = 0;
  // Drops what the window staged: its read failed, it split, or its commit
  // failed.
  virtual boost::asio::awaitable<void> abandon_window(SinkTarget& target) = 0;
  // The cursor of the stream's last committed window that moved it; none
  // from a sink that keeps no cursors (the default).
  virtual boost::asio::awaitable<std::expected<std::optional<CommittedCursor>, error::IngestError>> committed_cursor(
      SinkTarget& target);
  // The `file_mark` of the last commit of the stream's table that had one;
  // none from a sink that keeps no marks (the default).
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, error::IngestError>> committed_file_mark(
      SinkTarget& target);
  // The distinct texts of a column of another stream's rows, for an
  // `each.from`, without those beginning with `skip_prefix` and without the
  // rows `unless` leaves out; none when the sink has no values for the pair.
  virtual boost::asio::awaitable<std::expected<std::optional<std::vector<std::string>>, error::IngestError>>
  column_values(std::string_view stream, std::string_view column, std::optional<std::string_view> skip_prefix,
                std::optional<ColumnUnless> unless) = 0;
};

}  // namespace tarvo_ingest::run
