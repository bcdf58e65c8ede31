// Status requests per second with 16 concurrent clients on the engine's
// socket, and the 99th percentile of their latency.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/engine_state.hpp"
#include "api/router.hpp"
#include "http_client.hpp"
#include "http_server.hpp"
#include "power/power.hpp"
#include "runtime.hpp"
#include "workspace/workspace.hpp"

namespace {

using namespace tarvo_engine;

class NoSleep : public power::SleepAssertion {
 public:
  bool hold() override { return true; }
  void release() override {}
};

void BM_StatusOverSocket(benchmark::State& bench) {
  constexpr int kClients = 16;
  constexpr int kPerClient = 200;
  char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    auto runtime = std::move(*rt::Runtime::create({}));
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
    if (!ws) {
      bench.SkipWithError(ws.error().chain().c_str());
      return;
    }
    api::StartOptions options;
    options.assertion = std::make_unique<NoSleep>();
    options.budget = 64 << 20;
    auto state = api::EngineState::create(std::move(*ws), std::move(options), false, *runtime);
    auto socket = dir / "engine.sock";
    auto listener = rt::http::listen_unix(*runtime, socket);
    rt::http::StopSource stop;
    rt::http::ServeOptions serve_options;
    serve_options.body_limit = api::body_limit;
    std::thread server([&, l = std::move(*listener)]() mutable {
      (void)rt::http::serve(*runtime, std::move(l), api::router(state), serve_options, stop);
    });

    std::vector<double> latencies;
    std::size_t total = 0;
    double seconds = 0;
    for (auto _ : bench) {
      std::vector<std::vector<double>> per(kClients);
      std::atomic<int> failures{0};
      auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          per[c].reserve(kPerClient);
          for (int i = 0; i < kPerClient; ++i) {
            auto s = std::chrono::steady_clock::now();
            auto r = rt::http::request_unix(socket, "GET", "/v1/status");
            if (!r || r->status != 200) ++failures;
            per[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
          }
        });
      }
      for (auto& t : clients) t.join();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      for (auto& p : per) latencies.insert(latencies.end(), p.begin(), p.end());
      total += kClients * kPerClient;
      if (failures) bench.SkipWithError("a status request failed");
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      bench.counters["req_per_s"] = static_cast<double>(total) / seconds;
      bench.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
    }
    stop.request_stop();
    server.join();
    state.reset();
    runtime->shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_StatusOverSocket)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
