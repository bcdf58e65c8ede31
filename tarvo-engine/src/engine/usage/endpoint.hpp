// engine/usage/endpoint.hpp: where usage events go, and the sender task.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/version/version.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::usage {

// The analytics service's ingestion address, a build setting.
std::string default_endpoint();

// A debug engine sends only to the override; a release engine ignores it and
// sends to the service's own address only while it serves the per-user
// workspace folder.
std::optional<std::string> endpoint(BuildKind kind, const std::filesystem::path& folder,
                                    const std::optional<std::filesystem::path>& user_root,
                                    const std::optional<std::string>& override_base);

// Starts the sender task on the state's runtime; without an endpoint it ends
// at once.
void run(std::shared_ptr<api::EngineState> state);

}  // namespace tarvo_engine::usage
