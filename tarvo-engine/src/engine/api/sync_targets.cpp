// The list a sync's settings ask to be made on the destination.
#include "engine/api/sync_steps.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::sync_routes {

namespace dest = tarvo_ingest::destination;

boost::asio::awaitable<std::expected<dest::sync::SyncSettings, ApiError>> made_target(
    EngineState& state, const ResolvedDestination& destination, dest::sync::SyncSettings settings) {
  (void)state;
  const dest::ObjectSpec* object = nullptr;
  for (const auto& [name, spec] : destination.file->objects) {
    if (name == settings.object) object = &spec;
  }
  if (!object || !object->target || !settings.target) co_return settings;
  if (settings.target->id && !text::trim_ascii(*settings.target->id).empty()) co_return settings;
  co_return std::unexpected(ApiError(501, "This part of the engine is not available yet."));
}

}  // namespace tarvo_engine::api::sync_routes
