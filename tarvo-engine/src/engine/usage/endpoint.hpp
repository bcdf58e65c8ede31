// engine/usage/endpoint.hpp: where usage events go, and the sender task.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/version/version.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_engine::control {
class ControlDb;
}
namespace tarvo_engine::http_client {
class Client;
}

namespace tarvo_engine::usage {

class Usage;

// The analytics service's ingestion address, a build setting.
std::string default_endpoint();

// A debug engine sends only to the override; a release engine ignores it and
// sends to the service's own address only while it serves the per-user
// workspace folder.
std::optional<std::string> endpoint(BuildKind kind, const std::filesystem::path& folder,
                                    const std::optional<std::filesystem::path>& user_root,
                                    const std::optional<std::string>& override_base);

// Starts the sender task on the runtime; without an endpoint it ends at once.
// `owner` keeps `usage` and `db` alive for as long as the task runs; batches
// go out through the engine's HTTP client.
void run(rt::Runtime& runtime, std::shared_ptr<void> owner, Usage& usage, control::ControlDb& db,
         std::shared_ptr<const http_client::Client> client);

}  // namespace tarvo_engine::usage
