// ingest/run/read_memory.hpp: the memory one read holds for itself, so that it
// never waits for memory that only it could give back.
//
//   run::OwnMemory own;                                   // one per read of a window
//   run::OwnHold hold(&own);                              // travels with a page
//   auto grown = co_await run::grow_within(page_memory, 8 * n, job->limit(), cancel, &own, &hold);
//   if (!grown) co_return grown.error();                  // "Canceled." or a capacity sentence
//
// A read keeps pages for itself: first pages read ahead for the contexts
// after the one being written, the parent page whose children are read, the
// page being handed on. When a reservation must wait for memory and what the
// read holds itself, with the growth, is more than the job's whole budget, no
// other work can ever give enough back: the growth fails at once with a
// capacity error instead of waiting for ever. Every wait ends when the job is
// cancelled.
//
// Threads: an OwnMemory is shared by the tasks of one read; its count is a
// relaxed atomic. An OwnHold belongs to one task at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/memory/memory.hpp"

namespace tarvo_ingest::run {

class OwnMemory {
 public:
  // Gives back memory the read holds but can have again later (first pages
  // read ahead, which are then asked for in their turn); true when it gave
  // something back. Called only by the task that reads in order.
  std::function<bool()> make_room;
  // Waits until one page read ahead that is still arriving, and so cannot
  // be given back yet, has ended; false at once when none is. Called only
  // by the task that reads in order, when nothing else would make room.
  std::function<boost::asio::awaitable<bool>()> settle;

  std::uint64_t held() const { return bytes_.load(std::memory_order_relaxed); }
  void add(std::uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::uint64_t n) { bytes_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> bytes_{0};
};

// Bytes counted on an OwnMemory while the hold lives.
class OwnHold {
 public:
  OwnHold() = default;
  explicit OwnHold(OwnMemory* own) : own_(own) {}
  OwnHold(OwnHold&& other) noexcept : own_(other.own_), bytes_(other.bytes_) { other.bytes_ = 0; }
  OwnHold& operator=(OwnHold&& other) noexcept;
  ~OwnHold() { release(); }

  // Counts the reservation's KiB as it stands now.
  void track(const memory::Reservation& reservation);
  void release();
  std::uint64_t bytes() const { return bytes_; }

 private:
  OwnMemory* own_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// Grows `reservation` (on a job whose budget is `limit` bytes) by `more`
// bytes: at once when the memory is free, else after the read gave back what
// it can have again, else by waiting (cancellably) for memory that others
// give back, unless what the read holds itself makes the wait hopeless (a
// page read ahead that is still arriving is waited for first: once it has
// ended it can be given back). `hold`, when given,
// tracks the reservation afterwards; `may_wait` false refuses to wait at
// all (first pages read ahead give up instead): the result is then false.
boost::asio::awaitable<std::expected<bool, error::IngestError>> grow_within(memory::Reservation& reservation,
                                                                            std::uint64_t more, std::uint64_t limit,
                                                                            const std::atomic<bool>& cancel,
                                                                            const OwnMemory* own, OwnHold* hold,
                                                                            bool may_wait = true);

}  // namespace tarvo_ingest::run
