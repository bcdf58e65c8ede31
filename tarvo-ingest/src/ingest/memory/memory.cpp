/*
 * Keeps each job's memory within a limit and gathers the figures that reports show. A Reservation
 * turns bytes into KiB permits from its job's semaphore, and the job's atomics record what is
 * held, the most held and the most that a refused growth needed. The semaphore alone decides
 * whether memory is granted; the atomics only report. Snapshot::now joins those figures with the
 * heap count and the readings of a MachineFacts, and to_json_text writes them out.
 */
#include "ingest/memory/memory.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "ingest/memory/counters.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::memory {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kBudgetFloor = 64 * kMiB;
constexpr std::uint64_t kBudgetCeiling = 6 * kGiB;
// A limit of 0 is raised to this, which gives a job 1024 permits.
constexpr std::uint64_t kJobFloor = kMiB;
// A reservation counts its permits in 32 bits, so no account is larger than
// that many KiB (about 4 TiB, far above any budget the engine gives).
constexpr std::uint64_t kJobCeiling = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} * kKiB;

// The levels of the system's pressure reading.
constexpr std::uint32_t kLevelNormal = 1;
constexpr std::uint32_t kLevelWarning = 2;
constexpr std::uint32_t kLevelCritical = 4;

// Linux reports pressure as the share of recent time in which some task
// stalled waiting for memory; these bounds on the ten-second average stand
// for the normal, warning and critical levels.
constexpr double kStallWarning = 10.0;
constexpr double kStallCritical = 40.0;

// Rounds up without computing n + d - 1, which would wrap for an n near 2^64. div_ceil(1025, 1024)
// is 1 + 1 = 2, and div_ceil(0, 1024) is 0.
std::uint64_t div_ceil(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

std::optional<std::uint64_t> page_size() {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(page);
}

// The number after `key` (and any blanks) in the text of a /proc file.
std::optional<double> number_after(const std::string& text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = text.data() + at + key.size();
  const char* end = text.data() + text.size();
  while (begin != end && (*begin == ' ' || *begin == '\t')) ++begin;
  double value = 0;
  // from_chars skips no blanks itself, hence the loop above, and ignores the locale, so the
  // decimal point is always a dot. It stops at the first character that is not part of the number:
  // "16384 kB" gives 16384.
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  return value;
}

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of 0.
std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

class ThisMachine final : public MachineFacts {
 public:
  std::optional<std::uint64_t> memory_size() const override {
    long pages = sysconf(_SC_PHYS_PAGES);
    auto page = page_size();
    if (pages > 0 && page) return static_cast<std::uint64_t>(pages) * *page;
    // The fallback when sysconf gives no page count or page size; MemTotal is in KiB.
    auto text = read_text("/proc/meminfo");
    if (!text) return std::nullopt;
    auto kib = number_after(*text, "MemTotal:");
    if (!kib || *kib < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*kib) * kKiB;
  }

  // The sending loop asks before every request; the kernel recomputes the
  // ten-second average only every two seconds, so a reading younger than
  // half a second is as good as a fresh one and saves a file read.
  std::optional<std::uint32_t> pressure_level() const override {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const std::int64_t read_at = pressure_read_at_.load(std::memory_order_acquire);
    // kNever is tested first: there is no kept reading before the first store, and subtracting the
    // smallest 64-bit value from the clock's time would overflow.
    if (read_at != kNever && now - read_at < kPressureKeptMs) {
      const std::int64_t kept = pressure_kept_.load(std::memory_order_relaxed);
      // A failed reading is kept too, as -1, so a system without the pressure file is also asked
      // at most about twice a second by a single caller.
      return kept < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(kept));
    }
    auto level = read_pressure();
    // The level is stored before its time, and the release store of the time pairs with the
    // acquire load above: a thread that sees the new time also sees this level or a later one.
    // Threads that find the reading old at the same moment each read the file.
    pressure_kept_.store(level ? static_cast<std::int64_t>(*level) : -1, std::memory_order_relaxed);
    pressure_read_at_.store(now, std::memory_order_release);
    return level;
  }

  std::optional<std::uint64_t> footprint() const override {
    auto text = read_text("/proc/self/statm");
    auto page = page_size();
    if (!text || !page) return std::nullopt;
    // The second figure is the resident set, in pages.
    std::istringstream in(*text);
    std::uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    // 2560 resident pages of 4096 bytes make 10 MiB.
    return resident * *page;
  }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kPressureKeptMs = 500;

  static std::optional<std::uint32_t> read_pressure() {
    auto text = read_text("/proc/pressure/memory");
    if (!text) return std::nullopt;
    auto some = text->find("some ");
    if (some == std::string::npos) return std::nullopt;
    // The file's "full" line has an avg10 figure as well; starting the search at "some " picks the
    // right one.
    auto stall = number_after(text->substr(some), "avg10=");
    if (!stall) return std::nullopt;
    // Each bound belongs to the level above it: 9.99 is normal, 10.0 is warning and 40.0 is
    // critical.
    if (*stall < kStallWarning) return kLevelNormal;
    if (*stall < kStallCritical) return kLevelWarning;
    return kLevelCritical;
  }

  // The last reading (-1: none could be made) and when it was made.
  mutable std::atomic<std::int64_t> pressure_kept_{-1};
  mutable std::atomic<std::int64_t> pressure_read_at_{kNever};
};

// Another MachineFacts may answer any number, so a level such as 3 becomes Unknown and is not
// rounded to a neighbour.
Pressure pressure_of(std::optional<std::uint32_t> level) {
  if (!level) return Pressure::Unknown;
  switch (*level) {
    case kLevelNormal:
      return Pressure::Normal;
    case kLevelWarning:
      return Pressure::Warning;
    case kLevelCritical:
      return Pressure::Critical;
    default:
      return Pressure::Unknown;
  }
}

// A failed exchange reloads `seen`, so the loop ends either with `value` stored or with another
// thread's value at least as large in place. The peak therefore never falls.
void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

}  // namespace

std::string_view pressure_text(Pressure pressure) {
  switch (pressure) {
    case Pressure::Normal:
      return "normal";
    case Pressure::Warning:
      return "warning";
    case Pressure::Critical:
      return "critical";
    case Pressure::Unknown:
      break;
  }
  return "unknown";
}

MachineFacts::~MachineFacts() = default;

// Built on the first call, which the language makes thread-safe. All callers share one instance
// and so one kept pressure reading.
const MachineFacts& machine() {
  static const ThisMachine facts;
  return facts;
}

std::uint64_t engine_budget(const MachineFacts& facts) {
  auto size = facts.memory_size();
  if (!size || *size == 0) return kBudgetCeiling;
  // A machine with 8 GiB gets 2 GiB, one with 128 MiB gets 64 MiB rather than 32, and one with 32
  // GiB gets 6 GiB rather than 8.
  return std::clamp(*size / 4, kBudgetFloor, kBudgetCeiling);
}

std::optional<std::uint64_t> heap_bytes() {
  if (!counters::counted.load(std::memory_order_relaxed)) return std::nullopt;
  return counters::allocated.load(std::memory_order_relaxed);
}

// JobMemory

JobMemory::JobMemory(boost::asio::any_io_executor executor, std::uint64_t limit)
    : limit_(std::clamp(limit, kJobFloor, kJobCeiling)),
      permits_(std::make_unique<rt::Semaphore>(std::move(executor), static_cast<std::size_t>(limit_ / kKiB))) {}

// Defined here because the header only declares rt::Semaphore, and unique_ptr needs the complete
// type to delete it.
JobMemory::~JobMemory() = default;

std::shared_ptr<JobMemory> JobMemory::create(boost::asio::any_io_executor executor, std::uint64_t limit) {
  // make_shared could not reach the private constructor. Each reservation shares ownership, so the
  // account outlives the permits drawn from it.
  return std::shared_ptr<JobMemory>(new JobMemory(std::move(executor), limit));
}

// May exceed what the permits cover by less than 1 KiB: a limit of 1 MiB and 500 bytes is reported
// in full but gives 1024 permits.
std::uint64_t JobMemory::limit() const { return limit_; }
std::uint64_t JobMemory::used() const { return used_.load(std::memory_order_relaxed); }
std::uint64_t JobMemory::peak() const { return peak_.load(std::memory_order_relaxed); }

std::uint64_t JobMemory::needed() const { return needed_.load(std::memory_order_relaxed); }
bool JobMemory::paused() const { return paused_.load(std::memory_order_relaxed); }
// The flag only informs; neither grow nor try_grow looks at it.
void JobMemory::set_paused(bool paused) { paused_.store(paused, std::memory_order_relaxed); }
// A growth that fits in permits already held still succeeds afterwards, since it never reaches the
// semaphore.
void JobMemory::close() { permits_->close(); }

// Reservation

Reservation::Reservation(std::shared_ptr<JobMemory> job) : job_(std::move(job)) {}

// The source is left without a job or permits: its release does nothing and its later growths
// fail.
Reservation::Reservation(Reservation&& other) noexcept
    : job_(std::move(other.job_)), bytes_(std::exchange(other.bytes_, 0)), permits_(std::exchange(other.permits_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // Must come before job_ is replaced, so that the permits go back to the job they were taken
    // from.
    release();
    job_ = std::move(other.job_);
    bytes_ = std::exchange(other.bytes_, 0);
    permits_ = std::exchange(other.permits_, 0);
  }
  return *this;
}

Reservation::~Reservation() { release(); }

std::uint64_t Reservation::bytes() const { return bytes_; }
std::uint32_t Reservation::permits() const { return permits_; }

void Reservation::release() noexcept {
  if (!job_ || permits_ == 0) return;
  // Lowered before the permits go back. In the other order a waiter could take them and add its
  // bytes while these still count, pushing the recorded peak above what was really held.
  job_->used_.fetch_sub(std::uint64_t{permits_} * kKiB, std::memory_order_relaxed);
  job_->permits_->release(permits_);
  permits_ = 0;
  bytes_ = 0;
}

// Keeps permits_ at no less than bytes_ rounded up to KiB. With 1000 bytes and one permit held, 24
// more bytes need nothing new, while 25 make 1025 bytes and take a second permit. The reservation
// must neither move nor be destroyed during the wait, because the coroutine changes its fields on
// resuming, and it keeps its earlier permits meanwhile.
boost::asio::awaitable<std::expected<void, error::IngestError>> Reservation::grow(std::uint64_t more) {
  using Result = std::expected<void, error::IngestError>;
  if (!job_)
    co_return std::unexpected(error::IngestError{error::ErrorKind::Internal, "memory reservation without a job"});
  JobMemory& job = *job_;
  // Capped instead of wrapped: a wrapped sum would look small and be granted, while the capped one
  // is above every limit.
  std::uint64_t wanted = more > std::numeric_limits<std::uint64_t>::max() - bytes_
                             ? std::numeric_limits<std::uint64_t>::max()
                             : bytes_ + more;
  std::uint64_t needed = div_ceil(wanted, kKiB);
  // Checked before waiting, since the job could never gather that many permits.
  if (needed > job.limit_ / kKiB) {
    refused(wanted);
    // The need is rounded up and the budget down, so 1 byte over 64 MiB reads as 65 MB against 64
    // MB, not as two equal figures.
    co_return std::unexpected(error::IngestError{
        error::ErrorKind::Capacity, fmt::format("The data needs {} MB, more than this job's memory budget of {} MB.",
                                                div_ceil(wanted, kMiB), job.limit_ / kMiB)});
  }
  if (needed <= permits_) {
    bytes_ = wanted;
    co_return Result{};
  }
  // The cast loses nothing: the check above and kJobCeiling keep `needed` within 32 bits.
  auto missing = static_cast<std::uint32_t>(needed - permits_);
  if (!co_await job.permits_->acquire(missing)) {
    co_return std::unexpected(error::IngestError{error::ErrorKind::Internal, "memory budget closed"});
  }
  // The permits are this reservation's now; they go back when it is released.
  permits_ += missing;
  // fetch_add answers the total before the addition, so the same amount is added again to get the
  // total after it.
  std::uint64_t used =
      job.used_.fetch_add(std::uint64_t{missing} * kKiB, std::memory_order_relaxed) + std::uint64_t{missing} * kKiB;
  raise_to(job.peak_, used);
  bytes_ = wanted;
  co_return Result{};
}

bool Reservation::try_grow(std::uint64_t more) {
  if (!job_) return false;
  JobMemory& job = *job_;
  // Unlike grow, a refusal here is not noted in the job's needed_; a caller that wants that calls
  // refused itself.
  if (more > std::numeric_limits<std::uint64_t>::max() - bytes_) return false;
  std::uint64_t wanted = bytes_ + more;
  std::uint64_t needed = div_ceil(wanted, kKiB);
  if (needed > job.limit_ / kKiB) return false;
  if (needed > permits_) {
    auto missing = static_cast<std::uint32_t>(needed - permits_);
    if (!job.permits_->try_acquire(missing)) return false;
    permits_ += missing;
    std::uint64_t used =
        job.used_.fetch_add(std::uint64_t{missing} * kKiB, std::memory_order_relaxed) + std::uint64_t{missing} * kKiB;
    raise_to(job.peak_, used);
  }
  bytes_ = wanted;
  return true;
}

void Reservation::refused(std::uint64_t wanted) {
  if (!job_) return;
  // The job's other reservations: what it holds less this one's permits.
  const std::uint64_t used = job_->used_.load(std::memory_order_relaxed);
  // `wanted` already includes what this reservation holds, so that part is taken out. With 30 MiB
  // used by the job, 10 of them here, and 70 wanted, the job needed 20 + 70 = 90 MiB.
  const std::uint64_t mine = std::uint64_t{permits_} * kKiB;
  const std::uint64_t others = used > mine ? used - mine : 0;
  raise_to(job_->needed_, wanted > std::numeric_limits<std::uint64_t>::max() - others
                              ? std::numeric_limits<std::uint64_t>::max()
                              : others + wanted);
}

// Snapshot

Snapshot Snapshot::now(const JobMemory& job, const MachineFacts& facts) {
  // The figures are read one after another while other threads go on, so they may not belong to
  // exactly the same moment.
  Snapshot s;
  s.process_bytes = facts.footprint();
  // Qualified because inside Snapshot the bare name means the field.
  s.heap_bytes = memory::heap_bytes();
  s.job_bytes = job.used();
  s.job_budget_bytes = job.limit();
  s.pressure = pressure_of(facts.pressure_level());
  return s;
}

std::string to_json_text(const Snapshot& snapshot) {
  auto optional = [](const std::optional<std::uint64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps the order of insertion, so these assignments fix the order of the keys.
  nlohmann::ordered_json j;
  j["job_bytes"] = snapshot.job_bytes;
  j["job_budget_bytes"] = snapshot.job_budget_bytes;
  j["process_bytes"] = optional(snapshot.process_bytes);
  j["heap_bytes"] = optional(snapshot.heap_bytes);
  j["pressure"] = pressure_text(snapshot.pressure);
  return j.dump();
}

}  // namespace tarvo_ingest::memory
