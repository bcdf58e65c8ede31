// Status requests per second with 16 concurrent clients on the engine's
// socket, and the 99th percentile of their latency. Each client keeps one
// connection open and sends its requests over it one after another, as the
// app and the MCP server do.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine/api/router.hpp"
#include "engine/power/power.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace tarvo_engine;

class NoSleep : public power::SleepAssertion {
 public:
  bool hold() override { return true; }
  void release() override {}
};

// One keep-alive connection that sends GET requests and reads their answers
// by Content-Length. Closed by its destructor.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeepAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // The answer's status, or 0 when the connection failed.
  unsigned get(std::string_view target) {
    if (fd_ < 0) return 0;
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: engine\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto head = std::string_view(buffer_).substr(0, end);
        auto at = head.find("Content-Length: ");
        if (at == std::string_view::npos) at = head.find("content-length: ");
        std::size_t length = at == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(at + 16)));
        if (buffer_.size() >= end + 4 + length) {
          unsigned status = head.size() > 12 ? std::stoul(std::string(head.substr(9, 3))) : 0;
          buffer_.erase(0, end + 4 + length);
          return status;
        }
      }
      char chunk[16384];
      auto n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return 0;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

void BM_StatusOverSocket(benchmark::State& bench) {
  constexpr int kClients = 16;
  constexpr int kPerClient = 2000;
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
      std::vector<std::unique_ptr<KeepAliveClient>> connections;
      for (int c = 0; c < kClients; ++c) connections.push_back(std::make_unique<KeepAliveClient>(socket));
      auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> clients;
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          per[c].reserve(kPerClient);
          for (int i = 0; i < kPerClient; ++i) {
            auto s = std::chrono::steady_clock::now();
            if (connections[c]->get("/v1/status") != 200) ++failures;
            per[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
          }
        });
      }
      for (auto& t : clients) t.join();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      connections.clear();
      for (auto& p : per) latencies.insert(latencies.end(), p.begin(), p.end());
      total += kClients * kPerClient;
      if (failures) bench.SkipWithError("a status request failed");
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      bench.counters["req_per_s"] = static_cast<double>(total) / seconds;
      bench.counters["p50_us"] = latencies[latencies.size() / 2];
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
