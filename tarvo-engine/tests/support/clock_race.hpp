// support/clock_race.hpp: another writer's change made at the moment an
// operation first reads the control database's clock, for the tests of
// operations that check what is stored and then write.
//
//   test::AtFirstClockRead other(db, [&] { delete_saved_metric(db, "m"); });
//   auto saved = save_target(env, "m", target);   // its clock read runs the delete
//   other.join();
//   test::AtFirstClockRead later(db, [&] { return stored(db); }, [&] { apps(db); });
//
// An operation reads the clock to stamp its write, after its checks. When
// the control database's lock is free at that read, the check and the write
// run under holds of their own, and the other writer runs there and then,
// between them; when the operation holds the lock across both, the other
// writer waits for it to end. Either way the reading thread goes on only
// once the other writer has finished or is waiting for the lock: no timing
// decides where the change lands.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/control/control_db.hpp"

namespace test {

class AtFirstClockRead {
 public:
  AtFirstClockRead(tarvo_engine::control::ControlDb& db, std::function<void()> other,
                   std::chrono::system_clock::time_point at = std::chrono::system_clock::now())
      : AtFirstClockRead(
            db, [] { return true; }, std::move(other), at) {}
  // At the first read at which `when` holds, for an operation whose first
  // reads come before the state the other writer is to meet. `when` runs on
  // the reading thread, within its hold when it has one, and may read the
  // database.
  AtFirstClockRead(tarvo_engine::control::ControlDb& db, std::function<bool()> when, std::function<void()> other,
                   std::chrono::system_clock::time_point at = std::chrono::system_clock::now())
      : db_(db), at_(at), state_(std::make_shared<State>()) {
    state_->other = std::move(other);
    // The clock holds the shared state, not this object: a reading of the
    // clock on another thread as this object goes finds it still there.
    db_.set_clock([&db = db_, state = state_, at = at_, when = std::move(when)] {
      if (!state->fired.load() && when() && !state->fired.exchange(true)) run_other(db, state);
      return at;
    });
  }
  ~AtFirstClockRead() {
    join();
    db_.set_clock([at = at_] { return at; });
  }
  AtFirstClockRead(const AtFirstClockRead&) = delete;
  AtFirstClockRead& operator=(const AtFirstClockRead&) = delete;

  // Waits for the other writer to end (nothing when the clock was not read).
  void join() {
    std::thread other;
    {
      std::lock_guard lock(state_->mutex);
      other = std::move(state_->thread);
    }
    if (other.joinable()) other.join();
  }
  // Whether the clock was read; and whether the other writer ran at once,
  // the lock being free when it was.
  bool fired() const { return state_->fired.load(); }
  bool ran_at_once() const { return state_->ran_at_once.load(); }

 private:
  struct State {
    std::function<void()> other;
    std::atomic<bool> fired{false};
    std::atomic<bool> ran_at_once{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool settled = false;  // the other writer finished, or waits for the lock
    std::thread thread;    // the other writer's, under the mutex
  };

  static void run_other(tarvo_engine::control::ControlDb& db, const std::shared_ptr<State>& state) {
    std::thread started([&db, state] {
      bool free = false;
      {
        // Only a try: a lock held by the reading thread is not waited for.
        tarvo_engine::control::ControlDb::Claim probe(db);
        free = static_cast<bool>(probe);
      }
      // With the lock free the reading thread waits below, so nothing of
      // its own runs before the other writer is done.
      if (free) {
        state->other();
        state->ran_at_once = true;
      }
      {
        std::lock_guard lock(state->mutex);
        state->settled = true;
      }
      state->changed.notify_all();
      if (!free) state->other();
    });
    std::unique_lock lock(state->mutex);
    state->thread = std::move(started);
    state->changed.wait(lock, [&] { return state->settled; });
  }

  tarvo_engine::control::ControlDb& db_;
  std::chrono::system_clock::time_point at_;
  std::shared_ptr<State> state_;
};

}  // namespace test
