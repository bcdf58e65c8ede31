// ingest/run/line_rows.hpp: the lines of a spool file and their rows, made a
// batch of lines at a time on several threads and handed on in line order.
//
//   run::LineReader reader(fd);                        // closes fd
//   run::LineBatch batch;
//   run::LineRows maker{.program = program, .context = row_context};
//   for (;;) {
//     auto read = batch.fill(reader, run::batch_bytes(slice.budget));   // an errno value on failure
//     if (!read) …;
//     if (*read == 0) break;                           // the end of the file
//     co_await run::make_rows(runtime, maker, batch);  // or maker.make(batch, &runtime) off the async workers
//     for (auto& row : batch.rows) …                   // one optional row per line, in line order
//   }
//
// Threads: a reader and a batch belong to one task. `LineRows::make` runs
// the maker on several threads at once (a column program is read-only) and
// borrows the maker and the batch only until it returns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/manifest/columns/program.hpp"

namespace rt {
class Runtime;
}

namespace tarvo_ingest::run {

using Json = nlohmann::ordered_json;

// Lines and bytes of one batch. Each batch costs a hop to the blocking pool
// and the waking of the other threads (45-60 us a hop on a loaded machine),
// so batches are large: 1,000,000 records of the load benchmark (about 280
// bytes each) took 1.32/1.08 s to become rows on 4 threads in batches of 512
// lines, 0.98/1.60 s in batches of 1,024 and 1.08/1.06 s in batches of 2,048
// (3.4 s on one thread). The rows of a batch have no memory reserved until
// they are buffered, see `batch_bytes`.
inline constexpr std::size_t kBatchLines = 2'048;
inline constexpr std::size_t kBatchBytes = 1 << 20;
// The most threads that make the rows of one batch, the calling one
// included. Measured as above: 6 threads made the million rows in 0.91/0.92 s
// against 1.06/1.08 s for 4, a small gain for half as many cores again taken
// from the warehouse's own threads.
inline constexpr unsigned kRowThreads = 4;
// A batch of fewer bytes is made on the calling thread alone, without a hop
// to the blocking pool (a page of a few records): 64 of the benchmark's lines
// (17 KB) took 190 us alone and 235-280 us with a hop, 128 lines (35 KB)
// about 390 us alone and 350-365 us on 4 threads.
inline constexpr std::size_t kInlineBytes = 32 * 1024;

// The bytes of lines one batch may hold beside a slice of this budget: the
// rows of a batch have no memory reserved until they are buffered, so they
// stay within the slice budget by the same eight bytes per line byte.
std::size_t batch_bytes(std::uint64_t slice_budget);

// A spooled line without the space, tab, line feed, form feed and carriage
// return at its ends.
std::string_view trim_line(std::string_view s);

// The longest line a job of this memory limit can hold as a row: the row of
// a line takes 8 bytes per line byte, in whole KiB of the limit. A longer
// line is refused as it is read, not once it has been held and parsed.
std::uint64_t line_bound(std::uint64_t job_limit);

// Lines of a file through one 1 MiB buffer, none longer than `most_bytes`.
class LineReader {
 public:
  explicit LineReader(int fd, std::uint64_t most_bytes = UINT64_MAX);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed into `line` (emptied first); false
  // at the end of the file; errors as an errno value. A line longer than the
  // bound is read to its end without being kept and fails with EFBIG, its
  // length in `long_line`; the reader goes on after it.
  std::expected<bool, int> next(std::string& line);
  // The length of the last line refused for its length.
  std::uint64_t long_line() const { return long_line_; }

 private:
  std::expected<bool, int> too_long(std::uint64_t length);

  int fd_;
  std::uint64_t most_;
  std::uint64_t long_line_ = 0;
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// Lines read together and, once made, their rows. The line buffers are kept
// from one batch to the next.
struct LineBatch {
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  // The first `count` are this batch's lines.
  std::vector<std::string> lines;
  std::size_t count = 0;
  // Bytes of those lines, line feeds left out.
  std::size_t bytes = 0;
  // After making: one entry per line, none for a line that gives no row.
  std::vector<std::optional<Json>> rows;

  // Reads the next lines, up to kBatchLines lines or until they hold
  // `max_bytes` bytes (at least one line); the number read, 0 at the end of
  // the file, or an errno value (EFBIG for a line past the reader's bound).
  // Rows of the last batch are dropped.
  std::expected<std::size_t, int> fill(LineReader& reader, std::size_t max_bytes);
  // Whether making its rows is worth other threads.
  bool parallel() const { return bytes >= kInlineBytes && count > 1; }
};

// What makes the row of a line: the stream's column program (none without a
// transform) and the row context, borrowed.
struct LineRows {
  const columns::Program* program = nullptr;
  columns::RowContext context;

  // The row of one line: trimmed of ASCII white space; through the program
  // when valid UTF-8, else parsed as a JSON object; none for anything else.
  std::optional<Json> row(std::string_view line) const;
  // Makes the batch's rows: on the calling thread, joined for a batch worth
  // it by up to kRowThreads - 1 threads of the runtime's blocking pool (none
  // without a runtime). Each line's row is the one `row` gives; the calling
  // thread waits for the others, so it must not be an async worker. An
  // exception from a row is thrown here once every part has ended.
  void make(LineBatch& batch, rt::Runtime* runtime) const;
};

// Makes the batch's rows from a coroutine: a batch worth other threads on
// the blocking pool (the coroutine waits without holding its thread), a
// small one on the calling thread.
boost::asio::awaitable<void> make_rows(rt::Runtime& runtime, const LineRows& maker, LineBatch& batch);

}  // namespace tarvo_ingest::run
