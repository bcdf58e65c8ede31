// support/served_engine.hpp: an engine state over an opened workspace, served
// on a socket of its own for the life of the object, as `serve` serves it.
//
//   bench_support::ServedEngine engine(*runtime, std::move(*ws), dir / "engine.sock");
//   if (!engine.listening()) return 1;
//   KeepAliveClient client(engine.socket());
#pragma once
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/api/router.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"
#include "support/socket_client.hpp"

namespace bench_support {

class ServedEngine {
 public:
  ServedEngine(rt::Runtime& runtime, std::unique_ptr<tarvo_engine::workspace::Workspace> ws,
               std::filesystem::path socket)
      : socket_(std::move(socket)) {
    tarvo_engine::api::StartOptions options;
    options.assertion = std::make_unique<NoSleep>();
    options.budget = 256 << 20;
    options.keychain = own_keychain(socket_.parent_path());
    state_ = tarvo_engine::api::EngineState::create(std::move(ws), std::move(options), false, runtime);
    auto listener = rt::http::listen_unix(runtime, socket_);
    if (!listener) return;
    rt::http::ServeOptions serve_options;
    serve_options.body_limit = tarvo_engine::api::body_limit;
    server_ = std::thread(
        [&runtime, l = std::move(*listener), handler = tarvo_engine::api::router(state_), serve_options,
         this]() mutable { (void)rt::http::serve(runtime, std::move(l), std::move(handler), serve_options, stop_); });
  }
  ~ServedEngine() {
    stop_.request_stop();
    if (server_.joinable()) server_.join();
  }
  ServedEngine(const ServedEngine&) = delete;
  ServedEngine& operator=(const ServedEngine&) = delete;

  bool listening() const { return server_.joinable(); }
  const std::filesystem::path& socket() const { return socket_; }
  tarvo_engine::api::EngineState& state() { return *state_; }

 private:
  std::filesystem::path socket_;
  std::shared_ptr<tarvo_engine::api::EngineState> state_;
  rt::http::StopSource stop_;
  std::thread server_;
};

}  // namespace bench_support
