#include "ingest/run/slice.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ingest/http/cancellable.hpp"
#include "ingest/manifest/columns/program.hpp"
#include "ingest/run/sink.hpp"

namespace tarvo_ingest::run {

std::uint64_t slice_budget(std::uint64_t job_limit) { return std::min(job_limit / 4, kSliceBudgetCap); }

SliceRows::SliceRows(std::shared_ptr<memory::JobMemory> memory, std::shared_ptr<const std::atomic<bool>> stop)
    : reservation(memory),
      budget(memory ? slice_budget(memory->limit()) : kSliceBudgetCap),
      memory_(memory),
      stop_(std::move(stop)) {
  rows.reserve(64);
}

SliceRows::SliceRows(SliceRows&&) noexcept = default;
SliceRows& SliceRows::operator=(SliceRows&&) noexcept = default;
SliceRows::~SliceRows() = default;

bool SliceRows::full() const { return size() >= kSliceRows || reservation.bytes() >= budget; }

void SliceRows::push_row(nlohmann::ordered_json row) {
  if (!batch.empty()) batch.take_rows(rows);
  rows.push_back(std::move(row));
}

void SliceRows::clear() {
  columns::release_rows(rows);
  batch.clear();
  reservation = memory::Reservation(memory_);
}

boost::asio::awaitable<std::expected<void, error::IngestError>> buffer_row(nlohmann::ordered_json row, SliceRows& slice,
                                                                           std::uint64_t hint) {
  const std::uint64_t bytes = 8 * std::max<std::uint64_t>(hint, 1);
  if (!slice.reservation.try_grow(bytes)) {
    // The memory is held elsewhere (or the row is too big): wait, but not
    // past a cancel of the job.
    std::expected<void, error::IngestError> grown;
    if (slice.stop()) {
      auto wait = slice.reservation.grow(bytes);
      auto waited = co_await limits::cancellable(*slice.stop(), std::move(wait));
      grown = waited ? std::move(*waited) : std::unexpected(std::move(waited.error()));
      // A wait cut short by the cancel ends as the cancel, whatever the
      // abandoned wait said.
      if (!grown && slice.stop()->load(std::memory_order_relaxed)) grown = std::unexpected(limits::canceled());
    } else {
      grown = co_await slice.reservation.grow(bytes);
    }
    if (!grown) co_return std::unexpected(std::move(grown.error()));
  }
  slice.push_row(std::move(row));
  co_return std::expected<void, error::IngestError>{};
}

boost::asio::awaitable<std::expected<std::uint64_t, error::IngestError>> write_slice(Sink& sink, SinkTarget& target,
                                                                                     SliceRows& slice) {
  if (!slice.batch.empty() && !sink.takes_batches()) slice.batch.take_rows(slice.rows);
  auto written = co_await sink.write_slice(target, slice);
  // A sink that left rows or memory behind must not make the next slice
  // look full or hold the job's memory.
  slice.clear();
  if (written) slice.written += *written;
  co_return written;
}

}  // namespace tarvo_ingest::run
