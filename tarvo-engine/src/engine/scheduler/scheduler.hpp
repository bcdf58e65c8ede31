// engine/scheduler/scheduler.hpp: the scheduler task, the engine's clock for
// unattended work.
//
//   scheduler::run(state);   // once, at start-up; it runs for the life of the process
//
// Every 30 seconds the task makes one pass on the blocking pool: it notes
// whether the Mac is online, starts the scheduled sync that is due (the
// tick), refreshes the exchange rates when due, and runs the other periodic
// work the engine has. A pass never overlaps the next one, and a pass longer
// than the period is followed at once by the next, never by a burst.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/scheduler/schedules.hpp"
#include "engine/update/update.hpp"
#include "errs/error.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_ingest::limits {
class Clock;
}
namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::scheduler {

inline constexpr std::chrono::seconds kPeriod{30};

// When passes start. The first is due at once; after a pass that started at
// `now` the next is due one period after its own due time, or one period
// after `now` when that due time had already gone by (a missed tick). The
// times are the wall clock's, which may be set back: a next pass more than
// one period after `now` is due one period after `now`, so that the passes
// never wait for the clock to catch up.
class PassTimer {
 public:
  explicit PassTimer(Time start, std::chrono::nanoseconds period = kPeriod) : due_(start), period_(period) {}
  Time due() const { return due_; }
  void started(Time now) {
    due_ = (now > due_ ? now : due_) + period_;
    if (due_ - now > period_) due_ = now + period_;
  }
  // How long to wait at `now` for the next pass: at most one period.
  std::chrono::nanoseconds wait(Time now) const {
    auto left = due_ - now;
    return left > period_ ? period_ : left;
  }

 private:
  Time due_;
  std::chrono::nanoseconds period_;
};

// The pieces of one pass, run one after another. A piece the engine does not
// have is left empty and skipped.
struct Pieces {
  // Writes the job endings the control database refused when they happened.
  std::function<void()> endings;
  std::function<bool()> online;
  std::function<bool()> holding;  // asked again before each piece it pauses
  std::function<std::vector<std::string>(Time)> tick;
  // The sizes of the lists of posts started and held back.
  std::function<std::pair<std::size_t, std::size_t>(Time)> social;
  std::function<std::expected<bool, errs::Error>(Time)> rates_due;
  std::function<void()> rates_apply;
  std::function<void()> chat;
  std::function<void(Time)> alerts;
};

// One pass (blocking). Offline, only the kept endings, the chat and the
// alerts run; an update hold pauses the social posts, the rates and the
// alerts, never the tick (which honours the hold itself). No failure of a
// piece ends the pass.
void run_pass(const Pieces& pieces, const std::function<Time()>& clock);

// The pieces of the engine's own state.
Pieces pieces(std::shared_ptr<api::EngineState> state);

// The scheduler task: waits for each pass's time on `clock` and runs the
// pass on the runtime's blocking pool, for ever. Tests give a clock whose
// sleeps move its time at once.
boost::asio::awaitable<void> loop(rt::Runtime& runtime, std::shared_ptr<const Pieces> pieces,
                                  std::shared_ptr<tarvo_ingest::limits::Clock> clock);

// Starts the scheduler task on the state's runtime with the system clock;
// nothing waits for it or stops it but the runtime's shutdown.
void run(std::shared_ptr<api::EngineState> state);

// The engine's starts of syncs and pushes, for the work an update stopped.
update::Starters starters(api::EngineState& state);

}  // namespace tarvo_engine::scheduler
