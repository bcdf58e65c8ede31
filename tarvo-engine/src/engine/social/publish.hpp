// engine/social/publish.hpp: publishing the social posts that came due.
//
//   auto summary = social::publish::tick(state, now);   // each scheduler pass
//
// This engine cannot publish to a network yet, so a due post stays
// scheduled and the summary's lists stay empty; the tick still reads the due
// posts so that a store that cannot be read is logged. Blocking: run on the
// blocking pool.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::social::publish {

struct TickSummary {
  std::vector<std::string> started;  // ids of the posts whose publishing began
  std::vector<std::string> waiting;  // ids of the posts held back for the user
};

// Logs its own failures ("could not list the due posts: {}").
TickSummary tick(api::EngineState& state, std::chrono::system_clock::time_point now);

}  // namespace tarvo_engine::social::publish
