#include "ingest/run/read_memory.hpp"

#include <fmt/format.h>

#include "ingest/http/cancellable.hpp"

namespace tarvo_ingest::run {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

OwnHold& OwnHold::operator=(OwnHold&& other) noexcept {
  if (this != &other) {
    release();
    own_ = other.own_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void OwnHold::track(const memory::Reservation& reservation) {
  if (!own_) return;
  const std::uint64_t now = std::uint64_t{reservation.permits()} * kKiB;
  if (now > bytes_) own_->add(now - bytes_);
  if (now < bytes_) own_->sub(bytes_ - now);
  bytes_ = now;
}

void OwnHold::release() {
  if (own_ && bytes_ != 0) own_->sub(bytes_);
  bytes_ = 0;
}

boost::asio::awaitable<std::expected<bool, error::IngestError>> grow_within(memory::Reservation& reservation,
                                                                            std::uint64_t more, std::uint64_t limit,
                                                                            const std::atomic<bool>& cancel,
                                                                            const OwnMemory* own, OwnHold* hold,
                                                                            bool may_wait) {
  using Out = std::expected<bool, error::IngestError>;
  if (cancel.load(std::memory_order_relaxed)) co_return Out(std::unexpected(limits::canceled()));
  if (reservation.try_grow(more)) {
    if (hold) hold->track(reservation);
    co_return Out(true);
  }
  if (!may_wait) co_return Out(false);
  for (;;) {
    while (own && own->make_room && own->make_room()) {
      if (reservation.try_grow(more)) {
        if (hold) hold->track(reservation);
        co_return Out(true);
      }
    }
    const std::uint64_t wanted = reservation.bytes() + more;
    // The reservation itself may already be counted as the read's own.
    const std::uint64_t mine = own ? own->held() - (hold ? hold->bytes() : 0) : 0;
    if (!own || div_ceil(wanted, kKiB) > limit / kKiB || mine + div_ceil(wanted, kKiB) * kKiB <= limit) break;
    bool settled = false;
    if (own->settle) {
      // Named apart from the co_await: g++ 12 mishandles temporaries in a
      // full-expression that holds one.
      auto wait = own->settle();
      auto ended = co_await limits::cancellable(cancel, std::move(wait));
      if (!ended) co_return Out(std::unexpected(std::move(ended.error())));
      settled = *ended;
    }
    if (!settled) {
      reservation.refused(wanted);
      co_return Out(std::unexpected(error::IngestError{
          error::ErrorKind::Capacity, fmt::format("The data needs {} MB, more than this job's memory budget of {} MB.",
                                                  div_ceil(mine + wanted, kMiB), limit / kMiB)}));
    }
    if (reservation.try_grow(more)) {
      if (hold) hold->track(reservation);
      co_return Out(true);
    }
  }
  auto grown = co_await limits::cancellable(cancel, reservation.grow(more));
  if (!grown) co_return Out(std::unexpected(std::move(grown.error())));
  // A wait given up because the job was cancelled ends as the cancel, not as
  // the abandoned wait's own failure.
  if (!*grown && cancel.load(std::memory_order_relaxed)) co_return Out(std::unexpected(limits::canceled()));
  if (!*grown) co_return Out(std::unexpected(std::move(grown->error())));
  if (hold) hold->track(reservation);
  co_return Out(true);
}

}  // namespace tarvo_ingest::run
