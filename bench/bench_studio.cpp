// Studio over the socket against DuckDB by itself, in the same run: a page of a
// filtered, ordered SELECT over the canonical-events benchmark's 10 million
// events at offset 0 and at offset 500,000 (a further page exists, so the
// count runs), and the profile of the table. The reference runs the same
// statement with LIMIT and OFFSET, and its count, on a warehouse reader, and
// SUMMARIZE of the table. Medians of 20 (of 5 for the profiles). idle_mb is
// the resident memory after one page of each offset has been served (the
// warehouse's blocks are then read and cached); rss_mb is how far it rose
// above that while the measured pages were served; ref_rss_mb the same for
// the reference's statements.
//
//   bench_studio
//   TARVO_BENCH_STUDIO_DIVISOR=10 bench_studio   # a tenth of the rows, for a quick look
//   TARVO_BENCH_STUDIO_PARTS=report bench_studio # only the unified report (the pages and profiles print -1)
//   TARVO_BENCH_STUDIO_PARTS=pages bench_studio  # only the pages (the profiles and the report print -1)
//
// The unified report's figures come from support/studio_report.hpp, over the same state.
//
// Prints: rows= page_ms= page_ref_ms= mid_ms= mid_ref_ms= profile_ms= profile_ref_ms= report_ms= report_ref_ms=
//         idle_mb= rss_mb= ref_rss_mb=
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "duck/duck.hpp"
#include "engine/api/router.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/memory/memory.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"
#include "support/canonical_events.hpp"
#include "support/socket_client.hpp"
#include "support/studio_report.hpp"

namespace {

namespace api = tarvo_engine::api;
namespace workspace = tarvo_engine::workspace;
using Json = nlohmann::ordered_json;

constexpr int kRuns = 20;
constexpr int kProfileRuns = 5;
constexpr const char* kSql =
    "SELECT insert_id, event_name, \"timestamp\", user_id FROM raw.events "
    "WHERE event_name <> 'event_1' AND \"timestamp\" IS NOT NULL ORDER BY \"timestamp\", insert_id";
// The reference counts the same rows as a skilled hand would: without the sort,
// which cannot change the count.
constexpr const char* kCountSql =
    "SELECT count(*) FROM raw.events WHERE event_name <> 'event_1' AND \"timestamp\" IS NOT NULL";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median of `runs` timings of `work` in milliseconds; -1 when it failed once.
double median_ms(int runs, const std::function<bool()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median(std::move(ms));
}

double footprint_mb() {
  return static_cast<double>(tarvo_ingest::memory::machine().footprint().value_or(0)) / (1024.0 * 1024.0);
}

// Samples the resident memory until stopped; the highest reading.
class PeakWatch {
 public:
  PeakWatch()
      : thread_([this] {
          while (!stop_.load()) {
            double now = footprint_mb();
            if (now > peak_.load()) peak_.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  double stop() {
    stop_.store(true);
    thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

struct Served {
  rt::http::StopSource stop;
  std::thread thread;
  bool listening = false;
  Served(rt::Runtime& runtime, const std::filesystem::path& socket, rt::http::Handler handler) {
    auto listener = rt::http::listen_unix(runtime, socket);
    if (!listener) return;
    listening = true;
    rt::http::ServeOptions options;
    options.body_limit = api::body_limit;
    thread = std::thread([&runtime, this, l = std::move(*listener), h = std::move(handler), options]() mutable {
      (void)rt::http::serve(runtime, std::move(l), std::move(h), options, stop);
    });
  }
  ~Served() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
};

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_studio: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  std::uint64_t divisor = 1;
  if (const char* d = std::getenv("TARVO_BENCH_STUDIO_DIVISOR"); d && std::atoll(d) > 0) divisor = std::atoll(d);
  const char* parts = std::getenv("TARVO_BENCH_STUDIO_PARTS");
  const bool only_report = parts && std::string_view(parts) == "report";
  const bool only_pages = parts && std::string_view(parts) == "pages";
  if (parts && !only_report && !only_pages) {
    return fail(fmt::format("TARVO_BENCH_STUDIO_PARTS is {}: report or pages measures that part alone", parts));
  }
  char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("could not make a folder under /tmp");
  const std::filesystem::path dir = tmpl;
  int status = 0;
  {
    auto runtime = std::move(*rt::Runtime::create({.workers = 2}));
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
    if (!ws) return fail(ws.error().chain());
    std::uint64_t rows = 0;
    {
      auto main = (*ws)->warehouse();
      auto written = support::write_mapped_events(*main, "raw.events", divisor);
      if (!written) return fail(written.error().chain());
      rows = *written;
      if (auto c = main->query("CHECKPOINT"); !c) return fail(c.error().chain());
    }
    api::StartOptions options;
    options.assertion = std::make_unique<bench_support::NoSleep>();
    options.budget = 4096ull << 20;
    options.keychain = bench_support::own_keychain(dir);
    auto state = api::EngineState::create(std::move(*ws), std::move(options), false, *runtime);
    const std::uint64_t mid = std::min<std::uint64_t>(500'000, rows / 2);
    {
      Served served(*runtime, dir / "engine.sock", api::router(state));
      if (!served.listening) return fail("cannot listen on the socket");
      bench_support::KeepAliveClient client(dir / "engine.sock");
      auto page = [&](std::uint64_t offset) {
        return [&client, offset] {
          std::string answer;
          const Json body{{"sql", kSql}, {"offset", offset}, {"limit", 1000}};
          if (client.post("/v1/query", body.dump(), &answer) != 200) {
            std::fprintf(stderr, "bench_studio: %s\n", answer.c_str());
            return false;
          }
          return Json::parse(answer)["rows"].size() == 1000;
        };
      };
      auto reader = state->workspace().reader();
      if (!reader) return fail(reader.error().chain());
      // The reference counts on a second reader while the page runs, as a
      // skilled hand would with two connections: the engine does the same.
      auto counter = state->workspace().reader();
      if (!counter) return fail(counter.error().chain());
      auto reference = [&](std::uint64_t offset) {
        return [&reader, &counter, offset] {
          bool counted = false;
          std::thread count([&] { counted = counter->query(kCountSql).has_value(); });
          auto r = reader->query(fmt::format("SELECT * FROM ({}) AS q LIMIT 1000 OFFSET {}", kSql, offset));
          count.join();
          return r && counted && r->row_count() == 1000;
        };
      };
      double idle = -1, peak = -1, ref_idle = -1, ref_peak = -1, page_ms = -1, mid_ms = -1, page_ref_ms = -1,
             mid_ref_ms = -1, profile_ms = -1, profile_ref_ms = -1;
      if (!only_report) {
        if (!page(0)() || !page(mid)()) return fail("the warm-up pages failed");
        idle = footprint_mb();
        PeakWatch watch;
        page_ms = median_ms(kRuns, page(0));
        mid_ms = median_ms(kRuns, page(mid));
        peak = watch.stop();
        ref_idle = footprint_mb();
        PeakWatch ref_watch;
        page_ref_ms = median_ms(kRuns, reference(0));
        mid_ref_ms = median_ms(kRuns, reference(mid));
        ref_peak = ref_watch.stop();
        if (page_ms < 0 || mid_ms < 0 || page_ref_ms < 0 || mid_ref_ms < 0) status = 1;
      }
      if (!only_report && !only_pages) {
        profile_ms = median_ms(kProfileRuns, [&client] { return client.get("/v1/tables/raw/events/profile") == 200; });
        profile_ref_ms =
            median_ms(kProfileRuns, [&reader] { return reader->query("SUMMARIZE raw.events").has_value(); });
        if (profile_ms < 0 || profile_ref_ms < 0) status = 1;
      }
      bench_support::StudioReportTimes report_times{-1, -1};
      if (!only_pages) {
        auto report = bench_support::measure_studio_report(state, *runtime, dir / "report.sock");
        if (!report) {
          std::fprintf(stderr, "bench_studio: %s\n", report.error().c_str());
          status = 1;
        }
        report_times = report.value_or(bench_support::StudioReportTimes{});
      }
      std::printf(
          "rows=%llu page_ms=%.1f page_ref_ms=%.1f mid_ms=%.1f mid_ref_ms=%.1f profile_ms=%.1f profile_ref_ms=%.1f "
          "report_ms=%.1f report_ref_ms=%.1f idle_mb=%.0f rss_mb=%.0f ref_rss_mb=%.0f\n",
          static_cast<unsigned long long>(rows), page_ms, page_ref_ms, mid_ms, mid_ref_ms, profile_ms, profile_ref_ms,
          report_times.report_ms, report_times.report_ref_ms, idle, peak - idle, ref_peak - ref_idle);
    }
    state.reset();
    runtime->shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
