// support/model_workspace.hpp: what the model benchmarks generate their data
// in: a workspace in a new folder under /tmp with one source, its warehouse
// filled by the benchmark's own SQL, then the engine's state over it (two
// workers, no keep-awake, a 4 GiB memory budget). The folder goes with it.
//
//   const bench_support::Fail fail{"bench_model_upkeep"};
//   long rows = bench_support::count_argument(argc, argv, "--rows", 10'000'000, 10);
//   auto ws = bench_support::ModelWorkspace::make(kSource, "csv_upload", generate_sql);
//   if (!ws) return fail(ws.error()), 1;
//   store_models((*ws)->control());   // what must be there before the state starts
//   auto& state = (*ws)->start();
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "engine/control/control_db.hpp"
#include "engine/control/sources.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/runtime.hpp"
#include "support/socket_client.hpp"

namespace bench_support {

// Says on standard error, under the benchmark's name, what failed; false.
struct Fail {
  const char* bench;
  bool operator()(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n", bench, what.c_str());
    return false;
  }
};

// The number after `flag` among the arguments, at least `least`; `fallback`
// when the flag is not given.
inline long count_argument(int argc, char** argv, std::string_view flag, long fallback, long least) {
  long value = fallback;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == flag) value = std::max(least, std::atol(argv[i + 1]));
  }
  return value;
}

class ModelWorkspace {
 public:
  // The workspace with the source (named "Shop", of the connector, no
  // schedule) and the warehouse after `generate`; the first failure's text.
  static std::expected<std::unique_ptr<ModelWorkspace>, std::string> make(std::string_view source_id,
                                                                          std::string_view connector,
                                                                          const std::string& generate) {
    std::unique_ptr<ModelWorkspace> out(new ModelWorkspace());
    char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return std::unexpected("could not make a folder under /tmp");
    out->dir_ = tmpl;
    auto runtime = rt::Runtime::create({.workers = 2});
    if (!runtime) return std::unexpected(runtime.error().chain());
    out->runtime_ = std::move(*runtime);
    auto ws = tarvo_engine::workspace::Workspace::open(tarvo_engine::workspace::WorkspacePaths{out->dir_ / "ws"});
    if (!ws) return std::unexpected(ws.error().chain());
    out->workspace_ = std::move(*ws);
    if (!tarvo_engine::control::sources::insert_source(out->control(), source_id, "Shop", connector,
                                                       nlohmann::ordered_json::object(), std::nullopt)) {
      return std::unexpected("could not store the source");
    }
    {
      auto main = out->workspace_->warehouse();
      if (auto made = main->query(generate); !made) return std::unexpected(made.error().chain());
    }
    return out;
  }

  ~ModelWorkspace() {
    state_.reset();
    workspace_.reset();
    runtime_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  ModelWorkspace(const ModelWorkspace&) = delete;
  ModelWorkspace& operator=(const ModelWorkspace&) = delete;

  // Closes the workspace and opens it again from its folder, until start():
  // the warehouse is then read from its file as an engine that starts over
  // it finds it, not from what the process that wrote it still holds.
  std::expected<void, std::string> reopen() {
    if (state_) return std::unexpected("the engine's state has already started");
    workspace_.reset();
    auto ws = tarvo_engine::workspace::Workspace::open(tarvo_engine::workspace::WorkspacePaths{dir_ / "ws"});
    if (!ws) return std::unexpected(ws.error().chain());
    workspace_ = std::move(*ws);
    return {};
  }

  // The control database, until start().
  tarvo_engine::control::ControlDb& control() { return workspace_->control(); }

  // The engine's state over the workspace, built once.
  tarvo_engine::api::EngineState& start() {
    if (!state_) {
      tarvo_engine::api::StartOptions options;
      options.assertion = std::make_unique<NoSleep>();
      options.budget = 4096ull << 20;
      options.keychain = own_keychain(dir_);
      state_ = tarvo_engine::api::EngineState::create(std::move(workspace_), std::move(options), false, *runtime_);
    }
    return *state_;
  }

 private:
  ModelWorkspace() = default;

  std::filesystem::path dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<tarvo_engine::workspace::Workspace> workspace_;
  std::shared_ptr<tarvo_engine::api::EngineState> state_;
};

}  // namespace bench_support
