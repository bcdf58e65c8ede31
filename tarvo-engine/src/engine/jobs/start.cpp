#include "engine/jobs/start.hpp"

#include "engine/control/neighbours.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::jobs {

std::expected<std::string, std::string> start_sync(api::EngineState& state, const std::string& source_id,
                                                   const std::string& trigger,
                                                   std::optional<std::vector<std::string>> streams) {
  auto source = control::source(state.control(), source_id);
  if (!source) return std::unexpected("The engine failed: " + source.error().chain());
  if (!*source) return std::unexpected(std::string("No source with this id."));
  // The connector runs arrive in a later version of the engine; until then a
  // sync cannot start, and says so rather than pretending.
  return std::unexpected(std::string("The engine failed: source syncs are not available in this engine yet"));
}

}  // namespace tarvo_engine::jobs
