// testkit/serve/server.hpp: the kit's fake provider, an HTTP server on
// 127.0.0.1 over the kit's shared state.
//
//   auto server = KitServer::start(runtime, shared);     // any free port
//   server->url();             // "http://127.0.0.1:40123": where the connector sends its requests
//   server->control_url();     // "http://127.0.0.1:40123/__kit/<random>": calls, violations, scenarios
//
// The control routes ("/calls", "/violations", "/scenarios/{name}" under the
// control prefix) answer only requests whose Host names this kit's own
// address and whose path carries the kit's random prefix, so that another
// local process or a web page cannot read the calls or switch scenarios.
// Every other request is a provider call. The server stops, and its serving
// thread is joined, when the KitServer is dropped.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "errs/error.hpp"
#include "rt/http_server.hpp"
#include "testkit/serve/shared.hpp"

namespace rt {
class Runtime;
}

namespace tarvo_testkit::serve {

// Answers one request as the kit's router does; the control prefix is
// "/__kit/" followed by the kit's random part.
rt::http::Response route(Shared& shared, const rt::http::Request& request, std::string_view control_prefix,
                         std::uint16_t port);

class KitServer {
 public:
  // Binds 127.0.0.1 at `port` (none: any free port) and serves on a thread
  // of its own; the runtime must outlive the server.
  static std::expected<std::unique_ptr<KitServer>, errs::Error> start(rt::Runtime& runtime,
                                                                      std::shared_ptr<Shared> shared,
                                                                      std::optional<std::uint16_t> port = {});
  ~KitServer();
  KitServer(const KitServer&) = delete;
  KitServer& operator=(const KitServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;
  const std::string& control_prefix() const { return prefix_; }
  std::string control_url() const;
  Shared& shared() { return *shared_; }

 private:
  KitServer(std::shared_ptr<Shared> shared, std::uint16_t port, std::string prefix);

  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::string prefix_;
  rt::http::StopSource stop_;
  std::thread thread_;
};

}  // namespace tarvo_testkit::serve
