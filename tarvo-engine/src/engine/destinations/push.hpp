// engine/destinations/push.hpp: starting destination push jobs.
#pragma once
#include <expected>
#include <string>

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::destinations {

// Starts a push of the destination and gives the new job's id, or the start
// error's sentence.
std::expected<std::string, std::string> start_push(api::EngineState& state, const std::string& destination_id,
                                                   const std::string& trigger);

}  // namespace tarvo_engine::destinations
