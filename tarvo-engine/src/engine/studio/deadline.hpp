// engine/studio/deadline.hpp: a time limit on the statements of one DuckDB connection.
//
//   auto deadline = studio::Deadline::start(conn, std::chrono::seconds(30));
//   auto r = conn.query(sql);  // fails with DuckDB's interrupt error once the limit passes
//   // leaving the scope stops the watchdog
//
// A stop token given to start stops the statements as the limit does, once
// its stop is asked: the request that wanted them has gone, and nobody will
// read what they give.
//
// Threads: the deadline runs one watchdog thread that only interrupts the
// connection; the connection itself stays with its owner's thread.
#pragma once
#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

#include "engine/studio/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::studio {

// The time limit of Studio's statements.
inline constexpr std::chrono::milliseconds kTimeLimit{30'000};

class Deadline {
 public:
  // Starts the watchdog. Once `limit` has passed, it interrupts whatever
  // runs on the connection and keeps interrupting statements started after
  // that, until the deadline is dropped.
  // The same from the moment `stop` is asked, should that come first.
  static Deadline start(duck::Connection& connection, std::chrono::milliseconds limit, std::stop_token stop = {});

  Deadline(Deadline&&) noexcept;
  Deadline& operator=(Deadline&&) noexcept;
  // Stops the watchdog at once and waits for its thread.
  ~Deadline();

  // Whether the limit has passed, so that what ran was interrupted; a stop
  // asked before it does not count.
  bool expired() const;

  struct State;

 private:
  explicit Deadline(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarvo_engine::studio
