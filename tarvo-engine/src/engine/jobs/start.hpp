// engine/jobs/start.hpp: starting source sync jobs.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::jobs {

// Starts a sync of the source's streams (none selected: its enabled
// streams) and gives the new job's id, or the start error's sentence.
std::expected<std::string, std::string> start_sync(api::EngineState& state, const std::string& source_id,
                                                   const std::string& trigger,
                                                   std::optional<std::vector<std::string>> streams);

}  // namespace tarvo_engine::jobs
