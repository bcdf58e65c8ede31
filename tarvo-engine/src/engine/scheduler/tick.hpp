// engine/scheduler/tick.hpp: one planning pass of scheduled work.
//
//   StateWorld world(state);                       // or a test's own world
//   auto started = scheduler::tick(world, now);    // the ids of the jobs it started
//
// A pass finds the sources whose streams are due, lets the run-rules planner
// decide what may run, starts at most one scheduled sync (the others wait
// for later passes, 30 seconds apart), then routes pending orchestrator
// events. An update hold stops the starts; the events are still routed. Everything it touches goes through a TickWorld,
// so a pass can be run against fakes. Blocking: run it on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/scheduler/schedules.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::scheduler {

// The refusal of a source that syncs already: passed over without a line.
inline constexpr const char* kAlreadySyncing = "This source is already syncing.";

class TickWorld {
 public:
  virtual ~TickWorld() = default;
  // Whether an app update holds scheduled work back now.
  virtual bool holding() = 0;
  // Starts again the work an update stopped; the ids of what started.
  virtual std::vector<std::string> resume() = 0;
  virtual std::expected<std::vector<Source>, errs::Error> sources() = 0;
  virtual std::expected<std::vector<Stream>, errs::Error> streams(const Source& source) = 0;
  virtual bool is_running(const std::string& source_id) = 0;
  // The new job's id, or the refusal's sentence.
  virtual std::expected<std::string, std::string> start_sync(const std::string& source_id, const std::string& trigger,
                                                             std::optional<std::vector<std::string>> streams) = 0;
  virtual std::expected<void, errs::Error> route_events(Time now) = 0;
  // The model tables' own scheduled runs; their job ids.
  virtual std::vector<std::string> model_tables(Time now) = 0;
};

// Never fails: what goes wrong is logged and the pass goes on or ends.
std::vector<std::string> tick(TickWorld& world, Time now);

}  // namespace tarvo_engine::scheduler
