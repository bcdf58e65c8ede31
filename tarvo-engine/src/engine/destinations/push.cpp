#include "engine/destinations/push.hpp"

#include "engine/control/neighbours.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::destinations {

std::expected<std::string, std::string> start_push(api::EngineState& state, const std::string& destination_id,
                                                   const std::string& trigger) {
  auto destination = control::destination(state.control(), destination_id);
  if (!destination || !*destination) return std::unexpected(std::string("No destination with this id."));
  // Destination delivery arrives in a later version of the engine.
  return std::unexpected(std::string("The engine failed: destination pushes are not available in this engine yet"));
}

}  // namespace tarvo_engine::destinations
