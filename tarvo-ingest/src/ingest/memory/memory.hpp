// ingest/memory/memory.hpp: the engine's memory budget and the jobs' memory accounts.
//
//   auto job = JobMemory::create(executor, 64 << 20);
//   Reservation r(job);
//   if (auto grown = co_await r.grow(page.size()); !grown) co_return grown.error();
//   // … hold the page; the permits return to the job when r goes out of scope
//   Snapshot s = Snapshot::now(*job);  // for progress reports
//
// A job's account holds one permit per KiB of its limit. A reservation takes
// permits as it grows (waiting, without blocking a thread, while the job's
// other reservations hold them) and gives them all back when it is released.
//
// Threads: a JobMemory is shared by all of a job's tasks and may be used from
// any thread; its counters are lock-free atomics that readers may see a
// moment old. A Reservation belongs to one task at a time.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"

namespace rt {
class Semaphore;
}

namespace tarvo_ingest::memory {

// The system's memory pressure.
enum class Pressure : std::uint8_t { Normal, Warning, Critical, Unknown };

// "normal", "warning", "critical", "unknown": the text wherever a pressure is
// written.
std::string_view pressure_text(Pressure pressure);

// What the memory reports read of the machine and the process. Tests stand in
// for the machine with their own.
class MachineFacts {
 public:
  virtual ~MachineFacts();
  // The machine's physical memory in bytes; none when it cannot be read.
  virtual std::optional<std::uint64_t> memory_size() const = 0;
  // The system's memory pressure level: 1 normal, 2 warning, 4 critical
  // (other values mean nothing known); none when it cannot be read.
  virtual std::optional<std::uint32_t> pressure_level() const = 0;
  // This process's physical memory footprint in bytes; none when it cannot
  // be read.
  virtual std::optional<std::uint64_t> footprint() const = 0;
};

// This machine and this process.
const MachineFacts& machine();

// The engine-wide budget in bytes: a quarter of the machine's memory, at
// least 64 MiB and at most 6 GiB; 6 GiB when the memory size is unknown.
std::uint64_t engine_budget(const MachineFacts& facts = machine());

// The heap bytes counted by the counting allocator; none in a process that
// does not allocate through it.
std::optional<std::uint64_t> heap_bytes();

class JobMemory {
 public:
  // An account with `limit` bytes, raised to at least 1 MiB, and one permit
  // per whole KiB of it. Waiting reservations resume on `executor`.
  static std::shared_ptr<JobMemory> create(boost::asio::any_io_executor executor, std::uint64_t limit);
  ~JobMemory();
  JobMemory(const JobMemory&) = delete;
  JobMemory& operator=(const JobMemory&) = delete;

  std::uint64_t limit() const;
  // Bytes held by the job's reservations, a whole number of KiB.
  std::uint64_t used() const;
  // The most bytes the job's reservations have held at once; never falls.
  std::uint64_t peak() const;
  // The most bytes the job would have held at once had a growth refused for
  // passing its limit been made (see Reservation::refused); 0 while none
  // was. Never falls. A job refused memory tells by it what it needed, so
  // that its next run can be given that.
  std::uint64_t needed() const;
  // Whether the job is waiting for memory. The job's runner sets it; progress
  // reports name the wait "memory" while it is set.
  bool paused() const;
  void set_paused(bool paused);
  // Fails every waiting and every later growth that needs permits with
  // "memory budget closed".
  void close();

 private:
  friend class Reservation;
  JobMemory(boost::asio::any_io_executor executor, std::uint64_t limit);

  std::uint64_t limit_;
  std::unique_ptr<rt::Semaphore> permits_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> needed_{0};
  std::atomic<bool> paused_{false};
};

// Memory a piece of work holds, drawn from its job. It starts empty, only
// grows, and returns everything when it is released.
class Reservation {
 public:
  explicit Reservation(std::shared_ptr<JobMemory> job);
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation();

  // Grows the reservation by `more` bytes, waiting for permits while the
  // job's other reservations hold them (first come, first served). Fails at
  // once, changing nothing, with kind capacity when the total would exceed
  // the job's limit, and with kind internal ("memory budget closed") when the
  // job's account was closed.
  boost::asio::awaitable<std::expected<void, error::IngestError>> grow(std::uint64_t more);
  // Grows the same way without waiting: false, changing nothing, when the
  // permits are not free at once (or another reservation waits for them),
  // when the total would exceed the job's limit, or when the account was
  // closed.
  bool try_grow(std::uint64_t more);
  // Notes on the job that this reservation was refused growing to `wanted`
  // bytes by its limit: the job needed them beside what its other
  // reservations hold. `grow` notes its own refusals; readers that refuse
  // an answer before asking (a declared length, a line too long) call this.
  void refused(std::uint64_t wanted);

  // The bytes asked for so far.
  std::uint64_t bytes() const;
  // KiB permits held: at least the bytes asked for, rounded up to KiB.
  std::uint32_t permits() const;

 private:
  void release() noexcept;

  std::shared_ptr<JobMemory> job_;
  std::uint64_t bytes_ = 0;
  std::uint32_t permits_ = 0;
};

// A point-in-time report of a job's and the process's memory.
struct Snapshot {
  std::optional<std::uint64_t> process_bytes;  // none when the footprint cannot be read
  std::optional<std::uint64_t> heap_bytes;     // none without the counting allocator
  std::uint64_t job_bytes = 0;
  std::uint64_t job_budget_bytes = 0;
  Pressure pressure = Pressure::Unknown;

  static Snapshot now(const JobMemory& job, const MachineFacts& facts = machine());
};

// The compact JSON object of a snapshot, always with its five keys in this
// order: job_bytes, job_budget_bytes, process_bytes, heap_bytes, pressure (an
// absent figure is null).
std::string to_json_text(const Snapshot& snapshot);

}  // namespace tarvo_ingest::memory
