// Requests per second with 16 keep-alive clients on the engine's socket: the
// real GET /v1/status route, and beside it the same server answering a fixed
// body of the same size, in one run, with the 99th percentile of the status
// requests' latency. Each client keeps one connection open and sends its
// requests over it one after another, as the app and the MCP server do.
//
//   bench_api                      status_rps=N trivial_rps=M p99_us=P
//   bench_api --clients 1          the same with one client
//   bench_api --workers 8          with that many async workers
//   bench_api --socket PATH        also another server's rate on PATH (GET /)
//   bench_api --only status        one server alone (status, trivial or, with
//                                  --socket, other), for a profiler: the
//                                  others' figures are 0
//
// The outside reference for --socket is a static server on a Unix socket,
// started by hand (nothing of it is installed by the project): nginx with
// 4 worker processes, access_log off, keepalive_requests 100000000, and
// `location / { return 200 '<as many bytes as the status answer>'; }` under
// default_type application/json, listening on unix:PATH. It pays no routing,
// no body building and no logging, which is what the status route is held
// against.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine/api/router.hpp"
#include "engine/api/status_routes.hpp"
#include "engine/power/power.hpp"
#include "engine/server/serve.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"
#include "support/socket_client.hpp"

namespace {

using namespace tarvo_engine;
using Clock = std::chrono::steady_clock;

using bench_support::KeepAliveClient;
using bench_support::NoSleep;
using bench_support::Served;

struct Round {
  double rps = 0;
  std::vector<double> latencies_us;
  bool failed = false;
};

// `clients` connections, each sending `per_client` requests one after
// another, all at once.
Round measure(const std::filesystem::path& socket, std::string_view target, int clients, int per_client) {
  std::vector<std::unique_ptr<KeepAliveClient>> connections;
  for (int c = 0; c < clients; ++c) connections.push_back(std::make_unique<KeepAliveClient>(socket));
  std::vector<std::vector<double>> per(clients);
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      per[c].reserve(per_client);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_client; ++i) {
        auto s = Clock::now();
        if (connections[c]->get(target) != 200) ++failures;
        per[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Round r;
  for (auto& p : per) r.latencies_us.insert(r.latencies_us.end(), p.begin(), p.end());
  r.rps = static_cast<double>(clients) * per_client / seconds;
  r.failed = failures.load() > 0;
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 16;
  unsigned workers = server::api_workers();
  std::filesystem::path other;
  std::string_view only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--clients") clients = std::atoi(argv[i + 1]);
    if (flag == "--workers") workers = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (flag == "--socket") other = argv[i + 1];
    if (flag == "--only") only = argv[i + 1];
  }
  constexpr int kRounds = 5;
  const int per_client = std::max(500, 32'000 / std::max(clients, 1));

  char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  int status = 0;
  {
    auto runtime = std::move(*rt::Runtime::create({.workers = workers}));
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
    if (!ws) {
      std::fprintf(stderr, "bench_api: %s\n", ws.error().chain().c_str());
      return 1;
    }
    api::StartOptions options;
    options.assertion = std::make_unique<NoSleep>();
    options.budget = 64 << 20;
    options.keychain = bench_support::own_keychain(dir);
    auto state = api::EngineState::create(std::move(*ws), std::move(options), false, *runtime);
    // The fixed body is as long as the status answer, so that only the
    // route's own work differs.
    const std::string fixed(api::status_json(*state).size(), 'x');
    rt::http::ServeOptions serve_options;
    serve_options.body_limit = api::body_limit;
    serve_options.served_past_cap = server::served_past_cap;
    {
      Served status_server(*runtime, dir / "engine.sock", api::router(state), serve_options);
      Served trivial_server(
          *runtime, dir / "trivial.sock",
          [&fixed](rt::http::Request&&, rt::http::Reply reply) { reply(rt::http::Response::json(200, fixed)); },
          serve_options);

      // A short warm-up of both, then rounds in turn so that both meet the
      // same machine; the best round of each counts.
      const bool with_status = only.empty() || only == "status";
      const bool with_trivial = only.empty() || only == "trivial";
      if (with_status) (void)measure(dir / "engine.sock", "/v1/status", clients, 200);
      if (with_trivial) (void)measure(dir / "trivial.sock", "/", clients, 200);
      Round best_status, best_trivial, best_other;
      std::vector<double> status_latencies;
      for (int r = 0; r < kRounds; ++r) {
        auto s = with_status ? measure(dir / "engine.sock", "/v1/status", clients, per_client) : Round{};
        auto t = with_trivial ? measure(dir / "trivial.sock", "/", clients, per_client) : Round{};
        // A round with a failed request measures nothing: failures come back
        // at once, so its rate would be the best of all.
        if (s.failed || t.failed) {
          std::fprintf(stderr, "bench_api: a request failed\n");
          status = 1;
        }
        if (!s.failed) {
          status_latencies.insert(status_latencies.end(), s.latencies_us.begin(), s.latencies_us.end());
          if (s.rps > best_status.rps) best_status = std::move(s);
        }
        if (!t.failed && t.rps > best_trivial.rps) best_trivial = std::move(t);
        if (!other.empty() && (only.empty() || only == "other")) {
          auto o = measure(other, "/", clients, per_client);
          if (o.failed) {
            std::fprintf(stderr, "bench_api: a request to the other server failed\n");
            status = 1;
          } else if (o.rps > best_other.rps) {
            best_other = std::move(o);
          }
        }
      }
      std::printf("clients=%d workers=%u\n", clients, workers);
      if (!other.empty())
        std::printf("other_rps=%.0f other_p99_us=%.0f\n", best_other.rps, percentile(best_other.latencies_us, 0.99));
      std::printf("status_rps=%.0f trivial_rps=%.0f p99_us=%.0f\n", best_status.rps, best_trivial.rps,
                  percentile(status_latencies, 0.99));
    }
    state.reset();
    runtime->shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
