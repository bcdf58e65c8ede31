// ingest/run/reads.hpp: reading one window of a stream into its sink.
//
//   auto read = co_await run::read_slices(fetch, split, shortest, context, sink);
//   if (!read) …                       // a Stop: canceled, an error, or "read in smaller parts"
//   read->stopped;                     // the job's stop flag was seen
//   read->rows;                        // rows written by this read
//
// `read_slices` chooses how the stream's records are had (an uploaded CSV
// file, a BigQuery query, a provider report job, a line-by-line download, or
// paged requests of one context, of every partition value, of every parent
// record or of key slices) and hands the rows to the sink in slices of at
// most 10,000 rows and a quarter of the job's memory. Lists of contexts are
// read with up to four first pages in flight, while the rows reach the sink
// strictly context after context, in list order.
//
// Memory: every page, pending lookup batch and buffered row holds a
// reservation on the job's account. A read never waits for memory that it
// holds itself (pages read ahead, the parent page, its own row slice): a
// first page read ahead whose memory is not free is left for its turn, and a
// wait that only the read itself could end fails with a capacity error.
// Every wait ends when the job is cancelled.
//
// Threads: one call runs as one task (its read-ahead requests run beside it
// and hand their pages over through channels); the row slice is only used
// by that task.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/run/page_read.hpp"
#include "ingest/run/read_memory.hpp"
#include "ingest/run/slice.hpp"
#include "ingest/run/stop.hpp"

namespace tarvo_ingest::manifest::sections {
struct SplitSpec;
struct SliceSpec;
}  // namespace tarvo_ingest::manifest::sections

namespace tarvo_ingest::run {

struct Fetch;
struct Reader;
class Sink;
struct SinkTarget;

// What one read of a window gave: whether the job was asked to stop, the
// rows written, and whether a trial run's page limit cut a reader short (the
// window was not read whole).
struct SliceRead {
  bool stopped = false;
  std::uint64_t rows = 0;
  bool truncated = false;
};

// `split` is the window's split rule, `shortest` the same rule once the
// window cannot be split further; `context` the stream's context for the
// window.
boost::asio::awaitable<Step<SliceRead>> read_slices(const Fetch& fetch, const manifest::sections::SplitSpec* split,
                                                    const manifest::sections::SplitSpec* shortest,
                                                    const nlohmann::ordered_json& context, Sink& sink);

// What the reader-based reads of one `read_slices` call share.
struct ReadState {
  ReadState(const Fetch& fetch, Sink& sink);

  const Fetch& fetch;
  Sink& sink;
  SinkTarget& target;
  SliceRows slice;
  OwnMemory own;
  // The row slice counted as the read's own memory.
  OwnHold slice_hold;
  std::uint64_t rows = 0;
  // Records dropped because they were not JSON objects.
  std::uint64_t not_objects = 0;
  // Warnings shown on the job (lookups refused for one id, …).
  std::uint64_t notes = 0;
  // A reader's page limit ended it while its provider named a next page.
  bool truncated = false;
  // The window's split rules, which the reads of each partition value take
  // (a parent's children never split).
  const manifest::sections::SplitSpec* split = nullptr;
  const manifest::sections::SplitSpec* shortest = nullptr;
  // The window's split rules for the pages of a parent request read over
  // the window, when the stream's records come from them: a window the
  // parent's first page refuses as too large is read in halves.
  const manifest::sections::SplitSpec* parent_split = nullptr;
};

// Shows a warning on the job, redacted, and counts it.
void note(ReadState& state, std::string text);

// Reads the contexts in order, up to four first pages in flight. Gives
// whether the job's stop flag was seen.
boost::asio::awaitable<Step<bool>> read_partitions(ReadState& state, std::vector<nlohmann::ordered_json> contexts);
// Reads one reader from its first page to its end.
boost::asio::awaitable<Step<bool>> read_window(ReadState& state, Reader& reader);
// Reads a window too large to read at once in parts, each starting after
// the key of the last record of the part before (`slice.after`).
boost::asio::awaitable<Step<bool>> read_key_slices(ReadState& state, const manifest::sections::SliceSpec& slices,
                                                   const nlohmann::ordered_json& context);
// The page loop of one reader; `first` is a page read ahead, if any.
boost::asio::awaitable<Step<bool>> run_stream_window(ReadState& state, Reader& reader, std::optional<Records> first);
// One record into the row slice, the slice written when it is due.
boost::asio::awaitable<Step<bool>> write_record(ReadState& state, nlohmann::ordered_json record,
                                                std::chrono::system_clock::time_point fetched_at,
                                                const nlohmann::ordered_json& context, std::uint64_t hint);
// Writes the slice (also when empty) and counts its rows.
boost::asio::awaitable<Step<bool>> flush_slice(ReadState& state);

}  // namespace tarvo_ingest::run
