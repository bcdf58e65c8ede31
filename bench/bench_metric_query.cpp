// A governed metric query over the engine's socket against hand-written
// DuckDB SQL of the same rows, in one run, then 16 clients looping governed
// queries while one more polls GET /v1/status.
//
// The warehouse: 10M events over 1M people and 400 days in models.events
// (event names and utm_source drawn from skewed lists, a JSON `value`,
// `currency` and `country` in `properties`), the reporting zone
// America/New_York. The query: purchase count and sum of `value` by
// utm_source and day over 90 days, compared with the previous period. Each
// side runs once to warm up, then 20 times; the medians count. The rows of
// both sides (and both totals) must agree.
//
//   bench_metric_query                    governed_ms=N reference_ms=M ratio=R status_p99_ms=P rss_mb=X
//                                         duckdb_limit_mb=Y
//   bench_metric_query --events 1000000   a smaller warehouse
//   bench_metric_query --seconds 10       a shorter load phase (0: none)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "duck/duck.hpp"
#include "engine/api/router.hpp"
#include "engine/control/settings.hpp"
#include "engine/server/serve.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"
#include "support/events_generator.hpp"
#include "support/socket_client.hpp"

namespace {

using namespace tarvo_engine;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using bench_support::KeepAliveClient;

// The last generated day: 2024 is a leap year with 366 days, which leaves 34 for 2025, and the
// 34th day is February 3.
constexpr const char* kAsOf = "2025-02-03";  // the generated days run from 2024-01-01 for 400 days

// Ninety days ending on 2025-02-03 begin on 2024-11-06, the first day in the reference SQL; the
// previous period is 2024-08-08 to 2024-11-05. The date is written out here and in both reference
// queries, so a change of kAsOf must be made there too. The limit of 1000 rows has room for 11
// sources on each of the 90 days.
constexpr const char* kGoverned =
    R"({"measures":[{"event":"purchase","agg":"count"},{"event":"purchase","agg":"sum","property":"value"}],)"
    R"("breakdowns":["utm_source"],"granularity":"day","compare":"previous_period","time_range":"last_90_days",)"
    R"("as_of":"2025-02-03","limit":1000})";

// The same rows written by hand: local days in New York, and the totals of
// the period and of the one before it. The stored instants are bounded
// first (the days' first and last instants in New York, in UTC), so that
// only rows inside the range pay for the local day.
constexpr const char* kReferenceRows = R"sql(
SELECT CAST(CAST(timezone('America/New_York', event_time) AS DATE) AS VARCHAR) AS d,
       COALESCE(utm_source, '(unknown)') AS s, COUNT(*) AS n,
       COALESCE(SUM(TRY_CAST(properties->>'value' AS DOUBLE)), 0.0) AS v
FROM models.events
WHERE event_name = 'purchase'
  AND event_time >= TIMESTAMPTZ '2024-11-06 05:00:00+00' AND event_time < TIMESTAMPTZ '2025-02-04 05:00:00+00'
  AND CAST(timezone('America/New_York', event_time) AS DATE) BETWEEN DATE '2024-11-06' AND DATE '2025-02-03'
GROUP BY 1, 2 ORDER BY 1, 2)sql";

// One scan covers both periods, and the filters split them at 2024-11-06. The lower bound is 04:00
// UTC because New York is still on daylight time in August, while the upper one is 05:00 UTC in
// winter.
constexpr const char* kReferenceTotals = R"sql(
SELECT COUNT(*) FILTER (WHERE d >= DATE '2024-11-06'), SUM(v) FILTER (WHERE d >= DATE '2024-11-06'),
       COUNT(*) FILTER (WHERE d < DATE '2024-11-06'), SUM(v) FILTER (WHERE d < DATE '2024-11-06')
FROM (SELECT CAST(timezone('America/New_York', event_time) AS DATE) AS d, TRY_CAST(properties->>'value' AS DOUBLE) AS v
      FROM models.events WHERE event_name = 'purchase'
        AND event_time >= TIMESTAMPTZ '2024-08-08 04:00:00+00' AND event_time < TIMESTAMPTZ '2025-02-04 05:00:00+00') AS p
WHERE d BETWEEN DATE '2024-08-08' AND DATE '2025-02-03')sql";

using RefRow = std::tuple<std::string, std::string, double, double>;

// What the hand-written SQL found, in the order that same() relies on: a row is day, source, count
// and sum; the totals are current count, current sum, previous count and previous sum.
struct Reference {
  std::vector<RefRow> rows;
  double totals[4] = {};
};

// Runs both queries and copies the results out, so one timed call covers what the governed query
// returns in one answer: the rows and the comparison. A failed query ends the process.
Reference reference(duck::Connection& c) {
  Reference out;
  auto rows = c.query(kReferenceRows);
  auto totals = c.query(kReferenceTotals);
  if (!rows || !totals) {
    std::fprintf(stderr, "bench_metric_query: reference failed: %s\n",
                 (!rows ? rows.error() : totals.error()).chain().c_str());
    std::exit(1);
  }
  // The first value() unwraps the read itself, and value_or then turns an SQL NULL into an empty
  // string or zero.
  for (std::size_t i = 0; i < rows->row_count(); ++i)
    out.rows.emplace_back(rows->text(i, 0).value().value_or(""), rows->text(i, 1).value().value_or(""),
                          static_cast<double>(rows->int64(i, 2).value().value_or(0)),
                          rows->float64(i, 3).value().value_or(0));
  out.totals[0] = static_cast<double>(totals->int64(0, 0).value().value_or(0));
  out.totals[1] = totals->float64(0, 1).value().value_or(0);
  out.totals[2] = static_cast<double>(totals->int64(0, 2).value().value_or(0));
  out.totals[3] = totals->float64(0, 3).value().value_or(0);
  return out;
}

// Sums of doubles can differ in their last digits with the order of addition, so the tolerance is
// relative: 5 for a sum of 5,000,000, and never below 0.000001. Counts under a million must still
// match exactly, since the tolerance is then less than 1.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); }

// The governed answer holds the reference's rows and totals.
bool same(const std::string& body, const Reference& ref) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
  // is_object test below.
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("rows")) return false;
  const auto& rows = j["rows"];
  // The sizes are compared first, so the loop can index both lists with the same i.
  if (rows.size() != ref.rows.size()) {
    std::fprintf(stderr, "bench_metric_query: %zu rows against %zu\n", rows.size(), ref.rows.size());
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [d, s, n, v] = ref.rows[i];
    // Rows are matched by position, so the governed answer must come in the reference's order, by
    // day and then by source.
    if (rows[i][0] != d || rows[i][1] != s || !near(rows[i][2].get<double>(), n) ||
        !near(rows[i][3].get<double>(), v)) {
      std::fprintf(stderr, "bench_metric_query: row %zu differs: %s\n", i, rows[i].dump().c_str());
      return false;
    }
  }
  const auto& deltas = j["comparison"]["deltas"];
  // The deltas are keyed by the measure's label, made of the event and its aggregation.
  const std::string count = "purchase (count)", sum = "purchase (sum)";
  return near(deltas[count]["current"].get<double>(), ref.totals[0]) &&
         near(deltas[sum]["current"].get<double>(), ref.totals[1]) &&
         near(deltas[count]["previous"].get<double>(), ref.totals[2]) &&
         near(deltas[sum]["previous"].get<double>(), ref.totals[3]);
}

// Zero stands for no samples. Of 20 runs it takes index 10, the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For 200 samples and p = 0.99 the index is 198, the second largest value. The cap matters when
  // p is 1, where the product would be one past the end.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// The kernel reports VmRSS in KiB, so dividing by 1024 gives MiB. The server and the load clients
// share this process, so the figure holds both. Without /proc the result is 0.
double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// DuckDB's own memory limit ("18.6 GiB") in MiB.
double duckdb_limit_mb(duck::Connection& c) {
  auto r = c.query("SELECT current_setting('memory_limit')");
  if (!r) return 0;
  std::string t = r->text(0, 0).value().value_or("");
  // atof stops at the space, so "18.6 GiB" gives 18.6 and the next line makes it 19,046.4. A text
  // in MiB matches none of the unit tests and is returned as it is.
  double v = std::atof(t.c_str());
  if (t.find("GiB") != std::string::npos || t.find("GB") != std::string::npos) return v * 1024;
  if (t.find("KiB") != std::string::npos || t.find("KB") != std::string::npos) return v / 1024;
  if (t.find("TiB") != std::string::npos) return v * 1024 * 1024;
  return v;
}

// The governed queries of the load phase: each client its own.
std::string load_query(int client, int round) {
  static const char* sources[] = {"google", "facebook", "newsletter", "bing"};
  static const char* grains[] = {"day", "week", "month"};
  // The range runs from 30 to 89 days and moves by one each round, so a client's consecutive
  // queries differ. The factor 7 spreads clients with the same query shape: 0, 4, 8 and 12 start
  // at 30, 58, 86 and 54 days.
  int days = 30 + (client * 7 + round) % 60;
  // Sixteen clients over four shapes give four clients to each.
  switch (client % 4) {
    case 0:
      return fmt::format(R"({{"measures":[{{"event":"purchase","agg":"count"}}],"breakdowns":["utm_source"],)"
                         R"("granularity":"{}","time_range":"last_{}_days","as_of":"{}"}})",
                         grains[round % 3], days, kAsOf);
    case 1:
      return fmt::format(R"({{"measures":[{{"event":"signup","agg":"users"}}],"compare":"previous_period",)"
                         R"("time_range":"last_{}_days","as_of":"{}"}})",
                         days, kAsOf);
    case 2:
      return fmt::format(R"({{"measures":[{{"event":"purchase","agg":"sum","property":"value"}}],)"
                         R"("filters":[{{"field":"utm_source","op":"eq","value":"{}"}}],"breakdowns":["country"],)"
                         R"("time_range":"last_{}_days","as_of":"{}","top":5}})",
                         sources[round % 4], days, kAsOf);
    default:
      // The formula counts measures by position, so B / A is purchases over page views.
      return fmt::format(R"({{"measures":[{{"event":"page_view","agg":"count"}},{{"event":"purchase","agg":"count"}},)"
                         R"({{"formula":"B / A","unit":"percent"}}],"granularity":"week","time_range":"last_{}_days",)"
                         R"("as_of":"{}"}})",
                         days, kAsOf);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t events = 10'000'000;
  int seconds = 60;
  // Flags are read in pairs, so a last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--events") events = std::atoll(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  constexpr int kRuns = 20;
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  // Wrong rows or statuses set this and let the run go on, so the figures are still printed before
  // the process exits with 1.
  int status = 0;
  {
    auto runtime = std::move(*rt::Runtime::create({.workers = server::api_workers()}));
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
    if (!ws) {
      std::fprintf(stderr, "bench_metric_query: %s\n", ws.error().chain().c_str());
      return 1;
    }
    {
      // The warehouse handle is dropped at the end of this block, before the workspace is moved
      // into the engine state.
      auto w = (*ws)->warehouse();
      auto made = w->query(bench_support::events_generator_sql(events));
      if (!made) {
        std::fprintf(stderr, "bench_metric_query: generator: %s\n", made.error().chain().c_str());
        return 1;
      }
    }
    api::StartOptions options;
    options.assertion = std::make_unique<bench_support::NoSleep>();
    options.keychain = bench_support::own_keychain(dir);
    auto state = api::EngineState::create(std::move(*ws), std::move(options), false, *runtime);
    // The reference SQL has New York written into it. In another zone the governed query would cut
    // its days elsewhere, and the rows would not match.
    if (!control::set_setting(state->control(), "time_zone", "America/New_York")) {
      std::fprintf(stderr, "bench_metric_query: cannot set the time zone\n");
      return 1;
    }
    auto reader = state->workspace().reader();
    if (!reader) return 1;
    const double limit_mb = duckdb_limit_mb(*reader);
    {
      bench_support::Served served(*runtime, dir / "engine.sock", api::router(state), bench_support::engine_options());
      KeepAliveClient client(dir / "engine.sock");
      std::string body;
      // Warm-up, then the runs of each side in turn.
      Reference ref = reference(*reader);
      if (client.post("/v1/metrics/query-data", kGoverned, &body) != 200) {
        std::fprintf(stderr, "bench_metric_query: governed query failed: %s\n", body.c_str());
        return 1;
      }
      if (!same(body, ref)) {
        std::fprintf(stderr, "bench_metric_query: the governed rows differ from the reference\n");
        status = 1;
      }
      std::vector<double> governed, by_hand;
      // The sides take turns, so a change in the machine's load touches both. The governed time
      // includes the socket round trip and reading the body, but not parsing it.
      for (int r = 0; r < kRuns; ++r) {
        auto t0 = Clock::now();
        unsigned s = client.post("/v1/metrics/query-data", kGoverned, &body);
        governed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (s != 200) status = 1;
        t0 = Clock::now();
        ref = reference(*reader);
        by_hand.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      // Checks the last answer against the last reference; the rounds in between are checked for
      // their status only.
      if (!same(body, ref)) status = 1;

      // The status route with nothing else running, for reference.
      std::vector<double> idle_status_ms;
      {
        KeepAliveClient poll(dir / "engine.sock");
        for (int i = 0; i < 200; ++i) {
          auto t0 = Clock::now();
          if (poll.get("/v1/status") != 200) status = 1;
          idle_status_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }

      // Load: 16 clients, each its own governed queries, and one status poller.
      const double idle_mb = rss_mb();
      double peak_mb = idle_mb;
      // With no load phase this starts out true: no client is started, the poller leaves at once,
      // and its p99 prints as 0.
      std::atomic<bool> done{seconds <= 0};
      std::atomic<int> server_errors{0}, answered{0};
      // Only the poller writes here, and main reads it after the join, so it needs no lock.
      std::vector<double> status_ms;
      std::vector<std::thread> threads;
      for (int c = 0; c < 16 && seconds > 0; ++c) {
        // c is copied because the loop goes on changing it. The rest is captured by reference and
        // stays valid, since main joins the threads before those variables go away.
        threads.emplace_back([&, c] {
          KeepAliveClient mine(dir / "engine.sock");
          for (int round = 0; !done.load(); ++round) {
            unsigned s = mine.post("/v1/metrics/query-data", load_query(c, round));
            // A status of 0 or from 500 up counts as a server error. A 4xx does not, though it
            // still adds to the answers.
            if (s == 0 || s >= 500) ++server_errors;
            ++answered;
          }
        });
      }
      std::thread poller([&] {
        KeepAliveClient poll(dir / "engine.sock");
        while (!done.load()) {
          auto t0 = Clock::now();
          unsigned s = poll.get("/v1/status");
          status_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (s != 200) ++server_errors;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      auto until = Clock::now() + std::chrono::seconds(std::max(seconds, 0));
      // Main samples memory every 100 ms while the load runs, so a shorter peak can fall between
      // two samples.
      while (Clock::now() < until) {
        peak_mb = std::max(peak_mb, rss_mb());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The threads look at the flag only between requests, so the joins wait for the answers
      // still under way.
      done = true;
      for (auto& t : threads) t.join();
      poller.join();
      if (server_errors.load() > 0) {
        std::fprintf(stderr, "bench_metric_query: %d answers were server errors\n", server_errors.load());
        status = 1;
      }
      const double g = median(governed), h = median(by_hand);
      std::printf("events=%lld runs=%d load_seconds=%d load_answers=%d idle_status_p99_ms=%.2f\n",
                  static_cast<long long>(events), kRuns, seconds, answered.load(), percentile(idle_status_ms, 0.99));
      // rss_mb is the growth over the baseline, not the whole process: a peak of 3,000 over 1,200
      // prints 1800.
      std::printf("governed_ms=%.1f reference_ms=%.1f ratio=%.2f status_p99_ms=%.2f rss_mb=%.0f duckdb_limit_mb=%.0f\n",
                  g, h, h > 0 ? g / h : 0, percentile(status_ms, 0.99), peak_mb - idle_mb, limit_mb);
    }
    // Assigning an error closes the reader's connection. It goes before the state whose workspace
    // it came from, and the runtime that the state was created on stops last.
    reader = std::unexpected(errs::Error("closed"));
    state.reset();
    runtime->shutdown();
  }
  std::error_code ec;
  // Runs after the block, when the workspace is closed. With the error_code overload a failed
  // removal neither throws nor changes the exit status.
  std::filesystem::remove_all(dir, ec);
  return status;
}
