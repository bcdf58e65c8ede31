#include "engine/api/source_access.hpp"

#include <nlohmann/json.hpp>

#include "engine/jobs/usage_store.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::api {

using Json = nlohmann::ordered_json;

connectors::Access access_for(EngineState& state, std::string_view source_id, const Json& config, const Json& secrets) {
  const auto& paths = state.workspace().paths();
  return connectors::Access{.spool = paths.spool(),
                            .files = paths.files(),
                            .source_id = std::string(source_id),
                            .config = &config,
                            .secrets = &secrets,
                            .runtime = &state.runtime(),
                            .overrides = &state.overrides(),
                            .usage = std::make_shared<jobs::ControlUsage>(state.shared_from_this()),
                            .limiter = state.limiter()};
}

std::expected<Json, ApiError> stored_secrets(EngineState& state, std::string_view source_id) {
  auto loaded = state.secrets()->load(sign_in::source_record(source_id));
  if (loaded) return std::move(*loaded);
  if (secrets::is_missing(loaded.error())) return Json::object();
  if (secrets::is_waiting(loaded.error())) {
    return std::unexpected(ApiError(
        409, "Waiting for the Keychain. Click Always Allow in the macOS prompt for tarvo-engine, then try again."));
  }
  return std::unexpected(ApiError::internal(
      errs::Error("reading the credentials from the Keychain").caused_by(std::move(loaded.error()))));
}

}  // namespace tarvo_engine::api
