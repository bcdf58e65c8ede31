// engine/server/serve.hpp: `tarvo-engine serve`: start-up, serving and shutdown.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "errs/error.hpp"
#include "rt/http_server.hpp"

namespace rt {
class Runtime;
}

namespace tarvo_engine::workspace {
struct WorkspacePaths;
}

namespace tarvo_engine::platform {
class KeychainItems;
}

namespace tarvo_engine::server {

// Creates the engine socket engine.sock in the workspace root: an old file
// there is removed, the socket is bound and listening, and its mode is 0600.
std::expected<rt::http::Listener, errs::Error> bind(rt::Runtime& runtime, const workspace::WorkspacePaths& paths);

struct ServeOptions {
  // How long to wait before trying again while another engine serves the
  // folder.
  std::chrono::milliseconds retry_interval{30'000};
  // What one client may hold of the engine API: time-outs, the drain's
  // bound, the connection cap and the budget of buffered request bodies.
  rt::http::Limits http;
  // Where the workspace's secrets are kept; none: the system's secret store.
  std::shared_ptr<platform::KeychainItems> keychain;
};

// The async workers the engine runs with.
unsigned api_workers();

// Whether a request is still served on a connection past the cap: the
// status route, so that clients can see that the engine lives.
bool served_past_cap(std::string_view method, std::string_view target);

// Brings the engine up in order, serves the engine API until SIGTERM or
// SIGINT, drains, removes the socket and returns. Blocks the calling thread.
std::expected<void, errs::Error> serve_engine(rt::Runtime& runtime, const std::filesystem::path& folder,
                                              ServeOptions options = {});

}  // namespace tarvo_engine::server
