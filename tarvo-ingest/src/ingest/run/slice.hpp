// ingest/run/slice.hpp: the rows of a read on their way to the sink, held
// under the job's memory account.
//
//   run::SliceRows slice(job.memory);                         // budget: a quarter of the limit, ≤ 64 MiB
//   if (auto ok = co_await run::buffer_row(std::move(row), slice, line.size()); !ok) …  // may wait for memory
//   if (slice.full()) co_await run::write_slice(sink, target, slice);   // rows out, memory back
//
// A reader writes its slice as soon as it holds 10,000 rows or its
// reservation reaches the budget, and once more (even empty) at the end of
// every read.
//
// Threads: a slice belongs to the one task that fills it.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/memory/memory.hpp"

namespace tarvo_ingest::run {

class Sink;
struct SinkTarget;

// Rows per slice before it is written.
inline constexpr std::size_t kSliceRows = 10'000;
// The most bytes one slice may hold: 64 MiB.
inline constexpr std::uint64_t kSliceBudgetCap = 67'108'864;

// A quarter of the job's memory limit, at most 64 MiB.
std::uint64_t slice_budget(std::uint64_t job_limit);

struct SliceRows {
  // An empty slice on the job's account, with the budget of its limit.
  // With the job's stop flag, a wait for memory ends when the job is
  // canceled ("Canceled.").
  explicit SliceRows(std::shared_ptr<memory::JobMemory> memory,
                     std::shared_ptr<const std::atomic<bool>> stop = nullptr);
  SliceRows(SliceRows&&) noexcept;
  SliceRows& operator=(SliceRows&&) noexcept;
  ~SliceRows();

  // Rows not yet written; each an ordered JSON object. The slice's rows are
  // these, then those of the batch: rows made of records still in their
  // document go into the batch while no row is in the list, and a row put
  // in the list takes the batch's rows in first (`push_row`).
  std::vector<nlohmann::ordered_json> rows;
  columns::RowBatch batch;
  // Covers the buffered rows; grown by `buffer_row`.
  memory::Reservation reservation;
  std::uint64_t budget = 0;
  // Rows handed to the sink so far.
  std::uint64_t written = 0;

  // The rows not yet written, in the list and in the batch.
  std::size_t size() const { return rows.size() + batch.size(); }
  // Appends a row after every row the slice holds.
  void push_row(nlohmann::ordered_json row);
  // Whether the slice is due to be written.
  bool full() const;
  // Drops the rows still held and gives their memory back.
  void clear();
  std::shared_ptr<memory::JobMemory> memory() const { return memory_; }
  const std::shared_ptr<const std::atomic<bool>>& stop() const { return stop_; }

 private:
  std::shared_ptr<memory::JobMemory> memory_;
  std::shared_ptr<const std::atomic<bool>> stop_;
};

// Reserves 8 bytes per byte of `hint` (at least 8) for the row, waiting
// while the job's memory is in use elsewhere, then appends it. On failure the
// row is dropped: kind capacity when one reservation would exceed the whole
// job limit, "memory budget closed" when the account was closed. It never
// writes the slice.
boost::asio::awaitable<std::expected<void, error::IngestError>> buffer_row(nlohmann::ordered_json row, SliceRows& slice,
                                                                           std::uint64_t hint);

// Hands the slice's rows to the sink (the batch's as JSON objects in `rows`
// to a sink that takes no batches) and returns the number it wrote; the
// slice is empty and its memory given back afterwards whatever the sink
// did, and `written` grows by the rows written.
boost::asio::awaitable<std::expected<std::uint64_t, error::IngestError>> write_slice(Sink& sink, SinkTarget& target,
                                                                                     SliceRows& slice);

}  // namespace tarvo_ingest::run
