#include "ingest/memory/memory.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::memory {
namespace {

using error::ErrorKind;
using error::IngestError;
using Grown = std::expected<void, IngestError>;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

struct FakeMachine final : MachineFacts {
  std::optional<std::uint64_t> memory;
  std::optional<std::uint32_t> level;
  std::optional<std::uint64_t> process;
  std::optional<std::uint64_t> memory_size() const override { return memory; }
  std::optional<std::uint32_t> pressure_level() const override { return level; }
  std::optional<std::uint64_t> footprint() const override { return process; }
};

// Runs `grow` on the context's thread; the answer is filled once it is done.
struct Growth {
  std::optional<Grown> result;
};

std::shared_ptr<Growth> grow(boost::asio::io_context& ctx, Reservation& r, std::uint64_t more) {
  auto g = std::make_shared<Growth>();
  boost::asio::co_spawn(
      ctx, [&r, more, g]() -> boost::asio::awaitable<void> { g->result = co_await r.grow(more); },
      boost::asio::detached);
  ctx.restart();
  ctx.poll();
  return g;
}

TEST(IngestError, KindsInTheirOrderWithTheirTexts) {
  const std::vector<std::string> texts = {"auth",     "credential", "permission", "config", "validation", "not_found",
                                          "data",     "schema",     "rate_limit", "server", "timeout",    "transient",
                                          "capacity", "internal",   "canceled",   "empty"};
  ASSERT_EQ(texts.size(), error::kErrorKindCount);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(error::kind_text(kind), texts[i]);
    bool retryable = kind == ErrorKind::RateLimit || kind == ErrorKind::Server || kind == ErrorKind::Timeout ||
                     kind == ErrorKind::Transient;
    EXPECT_EQ(error::retryable(kind), retryable) << texts[i];
    EXPECT_EQ((IngestError{kind, "x"}.retryable()), retryable) << texts[i];
  }
}

TEST(EngineBudget, AQuarterOfTheMachineBetween64MiBAnd6GiB) {
  struct Case {
    std::optional<std::uint64_t> memory;
    std::uint64_t budget;
  } cases[] = {
      {8 * kGiB, 2 * kGiB},  {16 * kGiB, 4 * kGiB},    {32 * kGiB, 6 * kGiB},   {64 * kGiB, 6 * kGiB},
      {24 * kGiB, 6 * kGiB}, {128 * kMiB, 64 * kMiB},  {256 * kMiB, 64 * kMiB}, {1, 64 * kMiB},
      {0, 6 * kGiB},         {std::nullopt, 6 * kGiB},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.memory = c.memory;
    EXPECT_EQ(engine_budget(m), c.budget) << c.memory.value_or(12345);
  }
}

TEST(JobMemory, LimitIsAtLeastOneMiB) {
  boost::asio::io_context ctx;
  struct Case {
    std::uint64_t asked;
    std::uint64_t limit;
  } cases[] = {{0, kMiB}, {kMiB, kMiB}, {kMiB + 1, kMiB + 1}, {64 * kMiB, 64 * kMiB}};
  for (const auto& c : cases) {
    auto job = JobMemory::create(ctx.get_executor(), c.asked);
    EXPECT_EQ(job->limit(), c.limit) << c.asked;
    EXPECT_EQ(job->used(), 0u);
    EXPECT_EQ(job->peak(), 0u);
    EXPECT_FALSE(job->paused());
  }
}

TEST(JobMemory, APartKiBOfTheLimitGivesNoPermit) {
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), kMiB + 1);
  Reservation r(job);
  auto whole = grow(ctx, r, kMiB);  // 1,024 permits: all there are
  ASSERT_TRUE(whole->result && *whole->result);
  EXPECT_EQ(r.permits(), 1024u);
  auto more = grow(ctx, r, 1);
  ASSERT_TRUE(more->result);
  ASSERT_FALSE(*more->result);
  EXPECT_EQ(more->result->error().kind, ErrorKind::Capacity);
  EXPECT_EQ(more->result->error().message, "The data needs 2 MB, more than this job's memory budget of 1 MB.");
}

TEST(Reservation, GrowsInWholeKiB) {
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), kMiB);
  Reservation r(job);
  EXPECT_EQ(r.bytes(), 0u);
  EXPECT_EQ(r.permits(), 0u);
  struct Step {
    std::uint64_t more;
    std::uint64_t bytes;
    std::uint32_t permits;
    std::uint64_t used;
  } steps[] = {
      {1, 1, 1, 1024},
      {1023, 1024, 1, 1024},
      {0, 1024, 1, 1024},
      {1, 1025, 2, 2048},
      {10 * kKiB, 11 * kKiB + 1, 12, 12 * kKiB},
  };
  for (const auto& s : steps) {
    auto g = grow(ctx, r, s.more);
    ASSERT_TRUE(g->result) << "waited for " << s.more;
    EXPECT_TRUE(*g->result);
    EXPECT_EQ(r.bytes(), s.bytes);
    EXPECT_EQ(r.permits(), s.permits);
    EXPECT_EQ(job->used(), s.used);
    EXPECT_EQ(job->peak(), s.used);
  }
}

TEST(Reservation, MoreThanTheLimitFailsAtOnceAndChangesNothing) {
  boost::asio::io_context ctx;
  struct Case {
    std::uint64_t limit;
    std::uint64_t held;
    std::uint64_t more;
    const char* message;
  } cases[] = {
      {kMiB, 0, kMiB + 1, "The data needs 2 MB, more than this job's memory budget of 1 MB."},
      {kMiB, 1000, kMiB, "The data needs 2 MB, more than this job's memory budget of 1 MB."},
      {16 * kMiB + 5, 0, 40 * kMiB + 1, "The data needs 41 MB, more than this job's memory budget of 16 MB."},
      {kMiB, 1, UINT64_MAX, "The data needs 17592186044416 MB, more than this job's memory budget of 1 MB."},
  };
  for (const auto& c : cases) {
    auto job = JobMemory::create(ctx.get_executor(), c.limit);
    Reservation r(job);
    if (c.held) {
      ASSERT_TRUE(grow(ctx, r, c.held)->result);
    }
    auto before_bytes = r.bytes();
    auto before_permits = r.permits();
    auto g = grow(ctx, r, c.more);
    ASSERT_TRUE(g->result) << c.message;
    ASSERT_FALSE(*g->result);
    EXPECT_EQ(g->result->error().kind, ErrorKind::Capacity);
    EXPECT_EQ(g->result->error().message, c.message);
    EXPECT_EQ(r.bytes(), before_bytes);
    EXPECT_EQ(r.permits(), before_permits);
    EXPECT_EQ(job->used(), before_permits * kKiB);
  }
}

TEST(Reservation, ASecondReservationWaitsUntilTheFirstIsReleased) {
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), kMiB);
  auto first = std::make_unique<Reservation>(job);
  Reservation second(job);
  ASSERT_TRUE(grow(ctx, *first, 600 * kKiB)->result);
  EXPECT_EQ(job->used(), 614'400u);

  auto waiting = grow(ctx, second, 600 * kKiB);
  EXPECT_FALSE(waiting->result);
  EXPECT_EQ(second.permits(), 0u);

  first.reset();
  EXPECT_EQ(job->used(), 0u);
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(waiting->result);
  EXPECT_TRUE(*waiting->result);
  EXPECT_EQ(second.permits(), 600u);
  EXPECT_EQ(job->used(), 614'400u);
  EXPECT_EQ(job->peak(), 614'400u);
}

TEST(Reservation, TryGrowTakesOnlyWhatIsFreeAtOnce) {
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), kMiB);
  Reservation first(job), second(job);
  EXPECT_TRUE(first.try_grow(600 * kKiB));
  EXPECT_EQ(job->used(), 614'400u);
  // Not free now: nothing is taken and nothing waits.
  EXPECT_FALSE(second.try_grow(600 * kKiB));
  EXPECT_EQ(second.permits(), 0u);
  EXPECT_EQ(second.bytes(), 0u);
  EXPECT_TRUE(second.try_grow(424 * kKiB));
  EXPECT_EQ(job->used(), kMiB);
  // Within the permits already held.
  EXPECT_TRUE(first.try_grow(0));
  EXPECT_FALSE(Reservation(job).try_grow(kMiB + 1));
  {
    Reservation none(nullptr);
    EXPECT_FALSE(none.try_grow(1));
  }
  Reservation third(job);
  first = Reservation(job);
  EXPECT_TRUE(third.try_grow(600 * kKiB));
  EXPECT_EQ(job->peak(), kMiB);
  job->close();
  EXPECT_FALSE(first.try_grow(1));
}

TEST(Reservation, WaitersAreServedInArrivalOrder) {
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), kMiB);
  auto holder = std::make_unique<Reservation>(job);
  ASSERT_TRUE(grow(ctx, *holder, 900 * kKiB)->result);
  Reservation big(job), small(job);
  auto first = grow(ctx, big, 800 * kKiB);
  // 124 KiB are free, but the earlier waiter goes first.
  auto second = grow(ctx, small, 100 * kKiB);
  EXPECT_FALSE(first->result);
  EXPECT_FALSE(second->result);
  holder.reset();
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(first->result && second->result);
  EXPECT_EQ(big.permits(), 800u);
  EXPECT_EQ(small.permits(), 100u);
  EXPECT_EQ(job->used(), 900 * kKiB);
  EXPECT_EQ(job->peak(), 900 * kKiB);
}

TEST(Reservation, ReleasingGivesBackExactlyWhatItTookAndPeakStays) {
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), 4 * kMiB);
  Reservation kept(job);
  ASSERT_TRUE(grow(ctx, kept, 100)->result);  // one KiB
  {
    Reservation passing(job);
    ASSERT_TRUE(grow(ctx, passing, 3000)->result);  // three KiB
    EXPECT_EQ(job->used(), 4 * kKiB);
  }
  EXPECT_EQ(job->used(), 1 * kKiB);
  EXPECT_EQ(job->peak(), 4 * kKiB);

  Reservation moved = std::move(kept);
  EXPECT_EQ(kept.permits(), 0u);
  EXPECT_EQ(moved.permits(), 1u);
  moved = Reservation(job);  // the replaced reservation is released
  EXPECT_EQ(job->used(), 0u);
  EXPECT_EQ(job->peak(), 4 * kKiB);

  Reservation empty(job);  // holds nothing, releases nothing
}

TEST(Reservation, ARefusalTellsTheJobWhatItNeeded) {
  // What the job would have held: the refused reservation's wanted bytes
  // beside what its other reservations hold; the most of it stays.
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), kMiB);
  EXPECT_EQ(job->needed(), 0u);
  Reservation other(job);
  ASSERT_TRUE(grow(ctx, other, 100 * kKiB)->result);
  Reservation refused(job);
  ASSERT_TRUE(grow(ctx, refused, 200 * kKiB)->result);
  auto g = grow(ctx, refused, 3 * kMiB);
  ASSERT_TRUE(g->result);
  ASSERT_FALSE(*g->result);
  EXPECT_EQ(job->needed(), 100 * kKiB + 200 * kKiB + 3 * kMiB);
  EXPECT_EQ(job->peak(), 300 * kKiB) << "a refusal holds nothing";
  refused.refused(2 * kMiB);  // less than before: the figure stays
  EXPECT_EQ(job->needed(), 100 * kKiB + 200 * kKiB + 3 * kMiB);
  Reservation(job).refused(UINT64_MAX);
  EXPECT_EQ(job->needed(), UINT64_MAX);
}

TEST(Reservation, AClosedBudgetFailsWaitersAndLaterGrowth) {
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), kMiB);
  Reservation holder(job), waiter(job);
  ASSERT_TRUE(grow(ctx, holder, 1000 * kKiB - 100)->result);  // 1,000 permits, 100 bytes spare
  auto waiting = grow(ctx, waiter, 100 * kKiB);
  EXPECT_FALSE(waiting->result);

  job->close();
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(waiting->result);
  ASSERT_FALSE(*waiting->result);
  EXPECT_EQ(waiting->result->error().kind, ErrorKind::Internal);
  EXPECT_EQ(waiting->result->error().message, "memory budget closed");
  EXPECT_EQ(waiter.permits(), 0u);

  auto later = grow(ctx, waiter, 1);
  ASSERT_TRUE(later->result);
  ASSERT_FALSE(*later->result);
  EXPECT_EQ(later->result->error().message, "memory budget closed");

  // Growth within the permits already held needs nothing from the budget.
  auto within = grow(ctx, holder, 10);
  ASSERT_TRUE(within->result);
  EXPECT_TRUE(*within->result);
}

TEST(JobMemory, PausedIsStoredForTheRunner) {
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), kMiB);
  job->set_paused(true);
  EXPECT_TRUE(job->paused());
  job->set_paused(false);
  EXPECT_FALSE(job->paused());
}

TEST(Snapshot, ReportsTheJobTheProcessAndThePressure) {
  boost::asio::io_context ctx;
  auto job = JobMemory::create(ctx.get_executor(), 2 * kMiB);
  Reservation r(job);
  ASSERT_TRUE(grow(ctx, r, 5000)->result);
  struct Case {
    std::optional<std::uint32_t> level;
    Pressure pressure;
    const char* text;
  } cases[] = {
      {1, Pressure::Normal, "normal"},     {2, Pressure::Warning, "warning"},
      {4, Pressure::Critical, "critical"}, {3, Pressure::Unknown, "unknown"},
      {0, Pressure::Unknown, "unknown"},   {std::nullopt, Pressure::Unknown, "unknown"},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.level = c.level;
    m.process = 123'456'789;
    auto s = Snapshot::now(*job, m);
    EXPECT_EQ(s.pressure, c.pressure);
    EXPECT_EQ(pressure_text(s.pressure), c.text);
    EXPECT_EQ(s.process_bytes, 123'456'789u);
    EXPECT_EQ(s.job_bytes, 5 * kKiB);
    EXPECT_EQ(s.job_budget_bytes, 2 * kMiB);
  }
  // This test binary does not allocate through the counting allocator.
  EXPECT_FALSE(Snapshot::now(*job, FakeMachine{}).heap_bytes);
  EXPECT_FALSE(heap_bytes());
  EXPECT_FALSE(Snapshot::now(*job, FakeMachine{}).process_bytes);
}

TEST(Snapshot, JsonHasAllFiveKeysInOrderWithNullForWhatIsAbsent) {
  struct Case {
    Snapshot snapshot;
    const char* json;
  } cases[] = {
      {{std::nullopt, std::nullopt, 0, kMiB, Pressure::Unknown},
       R"({"job_bytes":0,"job_budget_bytes":1048576,"process_bytes":null,"heap_bytes":null,"pressure":"unknown"})"},
      {{52'428'800, 1'000, 2048, 67'108'864, Pressure::Warning},
       R"({"job_bytes":2048,"job_budget_bytes":67108864,"process_bytes":52428800,"heap_bytes":1000,"pressure":"warning"})"},
      {{7, std::nullopt, 1024, kMiB, Pressure::Critical},
       R"({"job_bytes":1024,"job_budget_bytes":1048576,"process_bytes":7,"heap_bytes":null,"pressure":"critical"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.snapshot), c.json);
}

TEST(Machine, ThisMachineKnowsItsMemoryAndThisProcess) {
  const auto& m = machine();
  auto size = m.memory_size();
  ASSERT_TRUE(size);
  EXPECT_GT(*size, 0u);
  auto footprint = m.footprint();
  ASSERT_TRUE(footprint);
  EXPECT_GT(*footprint, 0u);
  EXPECT_LT(*footprint, *size);
  // Pressure may be unreadable (no pressure accounting); when read it is
  // one of the three levels.
  if (auto level = m.pressure_level()) {
    EXPECT_TRUE(*level == 1 || *level == 2 || *level == 4);
  }
  auto budget = engine_budget();
  EXPECT_GE(budget, 64 * kMiB);
  EXPECT_LE(budget, 6 * kGiB);
}

}  // namespace
}  // namespace tarvo_ingest::memory
