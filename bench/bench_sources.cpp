// GET /v1/sources answered per second with 1,000 sources of a published
// workspace connector, each with a finished sync job and a stream setting,
// over the engine's socket with keep-alive clients: every answer lists every
// source with its latest-job facts and its health warnings. While nothing is
// written the list answers from what it kept of the control database; with
// --write-ms a source is renamed that often while the clients ask, and the
// first answer after each write reads every source again.
//
//   bench_sources                  sources=1000 clients=4 sources_rps=N p99_ms=P
//   bench_sources --sources 200    with that many sources
//   bench_sources --clients 1      with one client
//   bench_sources --write-ms 50    ... writes=W: W renames while the clients asked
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

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine/api/router.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/power/power.hpp"
#include "engine/server/serve.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/connector.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"
#include "support/socket_client.hpp"

namespace {

using namespace tarvo_engine;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

using bench_support::KeepAliveClient;
using bench_support::NoSleep;

// The connector's id, used in its YAML, in the name of its schema and by every source that fill()
// stores.
constexpr const char* kConnector = "bench_shop";

// Saves a one-stream connector as a draft and then publishes it; if the draft is refused, the
// publish is not tried. This has to happen before fill(), whose sources name this connector.
bool publish(control::ControlDb& db) {
  // Doubled braces come out of fmt as single ones, and {0} is the connector's id in both places.
  std::string yaml = fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Bench Shop\nhosts: [api.example.test]\n"
      "setup: {{sections: [], fields: []}}\nhttp: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}}}\nstreams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, records: {{path: "
      "data}}, output: {{schema: {0}/orders, unique_keys: [id]}}}}\n",
      kConnector);
  // The key must equal the stream's output schema in the YAML, here "bench_shop/orders".
  Json schemas{{fmt::format("{}/orders", kConnector), R"([{"name": "id", "type": "INT64"}])"}};
  return control::save_workspace_connector_draft(db, {.id = kConnector,
                                                      .yaml = yaml,
                                                      .schemas_json = schemas.dump(),
                                                      .sha256 = tarvo_ingest::catalog::sha256_hex(yaml)}) &&
         control::publish_workspace_connector_draft(db, kConnector);
}

// Stores count sources, each with its stream setting and one completed job. The source comes first
// because the setting and the job refer to its id, and a job is created before it can be finished.
// Stops at the first failure and returns false, leaving the earlier rows in place.
bool fill(control::ControlDb& db, int count) {
  for (int i = 0; i < count; ++i) {
    // Padded to four digits: 1,000 sources run from src-0000 to src-0999. Beyond 9,999 the ids
    // just grow longer and stay unique.
    auto id = fmt::format("src-{:04}", i);
    if (!control::sources::insert_source(db, id, fmt::format("Shop {}", i), kConnector, Json{{"shop", "acme"}}, 60)) {
      return false;
    }
    if (!control::sources::set_stream_settings(db, id, {.stream = "orders", .enabled = true})) return false;
    auto job = fmt::format("job-{:04}", i);
    if (!control::create_job(db, job, id, "source_sync", "scheduled")) return false;
    if (!control::finish_job(db, job, "completed", Json{{"orders", 5}}, std::nullopt)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 4;
  int count = 1000;
  int write_ms = 0;  // none: nothing is written while the clients ask
  // Arguments are read as pairs of flag and value. A last flag without a value is ignored, and so
  // is an unknown flag together with its value. Text that is not a number counts as 0, which the
  // limits below raise to 1 for clients and sources.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--clients") clients = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--sources") count = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--write-ms") write_ms = std::max(0, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  // The exit code is kept here, so that a failed request still lets the shutdown and the removal
  // of the directory run.
  int status = 0;
  {
    // The same number of workers as the server picks for its API, so the rate is measured with the
    // engine's own thread setting.
    auto runtime = std::move(*rt::Runtime::create({.workers = server::api_workers()}));
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
    if (!ws) {
      std::fprintf(stderr, "bench_sources: %s\n", ws.error().chain().c_str());
      return 1;
    }
    if (!publish((*ws)->control()) || !fill((*ws)->control(), count)) {
      std::fprintf(stderr, "bench_sources: could not store the sources\n");
      return 1;
    }
    api::StartOptions options;
    options.assertion = std::make_unique<NoSleep>();
    options.budget = 256 << 20;
    options.keychain = bench_support::own_keychain(dir);
    auto state = api::EngineState::create(std::move(*ws), std::move(options), false, *runtime);
    rt::http::ServeOptions serve_options;
    serve_options.body_limit = api::body_limit;
    {
      auto listener = rt::http::listen_unix(*runtime, dir / "engine.sock");
      if (!listener) return 1;
      rt::http::StopSource stop;
      // serve holds this thread until a stop is requested. The listener is moved into the lambda
      // and out again into serve, which is why the lambda is mutable.
      std::thread server([&, l = std::move(*listener)]() mutable {
        (void)rt::http::serve(*runtime, std::move(l), api::router(state), serve_options, stop);
      });
      // About 200 requests in all, but at least 10 per client: 4 clients send 50 each, while 40
      // clients send 10 each, 400 in all. clients is at least 1, so the division holds.
      const int per_client = std::max(10, 200 / clients);
      // Each client thread appends only to its own vector, so no lock is needed; they are merged
      // after the join.
      std::vector<std::vector<double>> latencies(clients);
      std::atomic<int> failures{0};
      {
        // Five requests outside the timing, so that the first reading of all sources is not
        // measured. This connection closes before the clients start.
        KeepAliveClient warm(dir / "engine.sock");
        for (int i = 0; i < 5; ++i) {
          if (warm.get("/v1/sources") != 200) ++failures;
        }
      }
      // The writer renames one source every write_ms until the clients end.
      std::atomic<bool> asking{true};
      std::atomic<int> writes{0};
      std::thread writer;
      if (write_ms > 0) {
        writer = std::thread([&] {
          auto& db = state->control();
          // The number in the name makes every rename a real change. The thread sleeps before it
          // writes, so the clients have the first write_ms to themselves.
          for (int n = 0; asking.load(); ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(write_ms));
            // src-0000 always exists, since at least one source is stored. A failed rename makes
            // the whole run fail.
            if (!control::sources::update_source(db, "src-0000", {.name = fmt::format("Shop 0 ({})", n)})) {
              ++failures;
            }
            ++writes;
          }
        });
      }
      auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        // c is captured by value because the loop changes it while the threads run. Each client
        // keeps one connection for all its requests; opening it counts towards the total time but
        // not towards a request's latency.
        threads.emplace_back([&, c] {
          KeepAliveClient client(dir / "engine.sock");
          for (int i = 0; i < per_client; ++i) {
            auto s = Clock::now();
            if (client.get("/v1/sources") != 200) ++failures;
            latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
          }
        });
      }
      for (auto& t : threads) t.join();
      double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      // Set after the clients end and the time is taken, so waiting for the writer's last sleep
      // does not lower the rate.
      asking = false;
      if (writer.joinable()) writer.join();
      std::vector<double> all;
      for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
      std::sort(all.begin(), all.end());
      // Takes the sorted value at 99 % of the count: with 200 requests that is index 198, the
      // second slowest. The min keeps the index inside the vector.
      double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
      // The figures are still printed below, but the exit code becomes 1.
      if (failures.load() > 0) {
        std::fprintf(stderr, "bench_sources: a request failed\n");
        status = 1;
      }
      std::string wrote = write_ms > 0 ? fmt::format(" writes={}", writes.load()) : std::string();
      std::printf("sources=%d clients=%d sources_rps=%.1f p99_ms=%.1f%s\n", count, clients,
                  static_cast<double>(clients) * per_client / seconds, p99, wrote.c_str());
      // The stop lets serve return, so the join can finish. The thread uses state, stop and the
      // options by reference, so it has to end before any of them goes.
      stop.request_stop();
      server.join();
    }
    // The server thread is gone by now; the engine is released before the runtime it was created
    // on.
    state.reset();
    runtime->shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
