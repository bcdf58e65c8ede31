// get_workspace against a served engine whose control database was written
// before serving: 50 sources (three streams each, one read in place), 200
// completed imports per source and 6,000 failed or warning imports over
// eight days (20 error texts, "Could not reach <host>" over 30 hosts, stream
// errors), with a small raw table per stream:
//
//   workspace_ms  the median of 20 in-process workspace(client) calls
//   replay_ms     the median of 20 replays of the requests the first call made
//                 (recorded on a relay), one after another by the same client,
//                 nothing summarised; taking turns with the calls
//   ratio         workspace_ms / replay_ms
//   pages         the failed-job pages the first call read
//   capped        whether it stopped at the page limit
//   rss_mb        peak resident memory above idle while the calls ran
//
//   bench_workspace_view
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/workspace/workspace.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "rt/asio.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"
#include "sqlite/sqlite.hpp"
#include "support/served_engine.hpp"
#include "support/socket_client.hpp"

namespace {

using namespace tarvo_engine;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using mcp::EngineClient;
using mcp::JsonValue;

constexpr int kSources = 50;
constexpr int kCompleted = 200;
constexpr int kFailed = 6000;
constexpr const char* kStreams[] = {"orders", "customers", "products"};

// Returns false so that a bool function can report and leave in one statement; main uses it in a
// comma expression to print first and then return 1.
bool fail(const std::string& what) {
  std::fprintf(stderr, "bench_workspace_view: %s\n", what.c_str());
  return false;
}

// Puts the index, padded to four digits, in the second group: 7 gives
// 6f1c2a4e-0007-4d3b-9a7e-5b2f8c1d0e9a. The text keeps its UUID shape for indexes up to 9999.
std::string source_id(int i) { return fmt::format("6f1c2a4e-{:04}-4d3b-9a7e-5b2f8c1d0e9a", i); }

// The floor to whole seconds matters: %S would otherwise print the clock's fractional digits.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

// The sources, their stream settings and their jobs, in one transaction for
// the jobs.
bool fill(control::ControlDb& db) {
  for (int i = 0; i < kSources; ++i) {
    // Source 0 is the one read in place. It gets completed jobs below, but no failed ones and no
    // raw tables.
    bool in_place = i == 0;
    Json config = in_place ? Json{{"project_id", "p"}, {"dataset_id", "d"}}
                           : Json{{"store_url", fmt::format("https://shop{}.example.com", i)}};
    if (!control::sources::insert_source(db, source_id(i), fmt::format("Shop {}", i),
                                         in_place ? "bigquery_source" : "woocommerce", config, 360)) {
      return fail("could not store a source");
    }
    for (const char* stream : kStreams) {
      if (!control::sources::set_stream_settings(db, source_id(i), {.stream = stream, .enabled = true})) {
        return fail("could not store a stream setting");
      }
    }
  }
  auto now = std::chrono::system_clock::now();
  auto written = db.with([&](sqlite::Connection& c) -> bool {
    if (!c.exec("BEGIN")) return false;
    // ?4 is used twice, so a job starts at the moment it is created; the stats column is a
    // constant empty object.
    auto st = c.prepare(
        "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, started_at, finished_at, rows_written, "
        "error, stats, metrics) VALUES (?1, ?2, 'source_sync', ?3, 'scheduled', ?4, ?4, ?5, ?6, ?7, '{}', ?8)");
    if (!st) return false;
    auto insert = [&](const std::string& id, const std::string& source, const char* status,
                      std::chrono::system_clock::time_point at, std::optional<std::string> error, const Json& metrics) {
      auto& s = *st;
      // The one prepared statement serves every row, and SQLite refuses new bindings on a
      // statement that has been stepped and not reset.
      s.reset();
      bool ok = s.bind(1, id) && s.bind(2, source) && s.bind(3, status) && s.bind(4, rfc3339(at)) &&
                s.bind(5, rfc3339(at + std::chrono::minutes(2))) && s.bind(6, std::int64_t{5}) && s.bind(7, error) &&
                s.bind(8, metrics.dump());
      return ok && s.step();
    };
    for (int i = 0; i < kSources; ++i) {
      for (int j = 0; j < kCompleted; ++j) {
        // The nested braces build objects, not arrays: nlohmann::json reads a list of pairs that
        // each start with a string as an object.
        Json metrics = {{"streams", {{"orders", {{"rows", 5}}}, {"customers", {{"rows", 1}}}}}};
        // Completed jobs lie one hour apart, from now back to 199 hours ago, a little over eight
        // days, and every source gets the same times.
        if (!insert(fmt::format("done-{}-{}", i, j), source_id(i), "completed", now - std::chrono::hours(j), {},
                    metrics)) {
          return false;
        }
      }
    }
    for (int k = 0; k < kFailed; ++k) {
      // Spreads the failures evenly over eight days, about 115 seconds apart, with the newest 30
      // seconds old. The LL suffix keeps the product in 64 bits: 691,200 times 5,999 is over four
      // billion, too large for a 32-bit int.
      auto at = now - std::chrono::seconds(8LL * 86'400 * k / kFailed) - std::chrono::seconds(30);
      std::optional<std::string> error;
      Json metrics = {{"streams", {{"products", {{"rows", 2}}}}}};
      if (k % 3 == 0) {
        error = fmt::format("Could not reach api{}.example.com. Check this Mac's network.", k % 30);
      } else if (k % 3 == 1) {
        // Here the job's own error stays null and the text sits under one stream, next to a
        // products stream that did write rows. For k = 1 it reads "The shop answered 501: error
        // number 1."
        metrics["streams"]["orders"] = {
            {"error", fmt::format("The shop answered 5{:02}: error number {}.", k % 20, k % 20)}};
      } else {
        // k takes every third value here, and 3 and 20 share no factor, so all twenty reasons
        // occur.
        error = fmt::format("Import stopped: reason {} of twenty.", k % 20);
      }
      // 1 + k % 49 walks through sources 1 to 49 and never lands on source 0. Every fourth job is
      // a warning, 1,500 of the 6,000.
      if (!insert(fmt::format("fail-{}", k), source_id(1 + k % (kSources - 1)), k % 4 == 0 ? "warning" : "failed", at,
                  error, metrics)) {
        return false;
      }
    }
    return static_cast<bool>(c.exec("COMMIT"));
  });
  return written || fail("could not store the jobs");
}

// Creates 147 tables of 200 hourly rows, three for each source but the one read in place. The
// connector name and source ID passed to raw_table_name must match what fill() stored, since the
// name is derived from them.
bool tables(workspace::Workspace& ws) {
  auto conn = ws.warehouse();
  for (int i = 1; i < kSources; ++i) {
    for (const char* stream : kStreams) {
      auto name = tarvo_ingest::duckdb::raw_table_name("woocommerce", source_id(i), stream);
      auto made = conn->query(fmt::format(
          "CREATE TABLE {} AS SELECT range AS id, TIMESTAMP '2026-03-01 00:00:00' + INTERVAL (range) HOUR AS "
          "date_modified_gmt FROM range(200)",
          tarvo_ingest::duckdb::qualified("raw", name)));
      if (!made) return fail(made.error().chain());
    }
  }
  return true;
}

struct Recorded {
  std::string method, target, body;
};

// A socket that passes every request on to the engine and records it.
class Relay {
 public:
  // If listening fails, the constructor returns without starting the thread, which is why the
  // destructor tests joinable(). The runtime is captured by reference and must outlive the relay.
  Relay(rt::Runtime& runtime, std::filesystem::path socket, std::filesystem::path engine)
      : socket_(std::move(socket)), engine_(std::move(engine)) {
    auto listener = rt::http::listen_unix(runtime, socket_);
    if (!listener) return;
    server_ = std::thread([this, &runtime, l = std::move(*listener)]() mutable {
      (void)rt::http::serve(
          runtime, std::move(l),
          [this](rt::http::Request&& req, rt::http::Reply reply) {
            {
              // The lock covers only the append, so requests that arrive together are not held up
              // by each other's forwarding.
              std::lock_guard lock(mutex_);
              recorded_.push_back({req.method, req.target, req.body});
            }
            // The forwarding client blocks, so it gets its own thread and the handler returns at
            // once; the moved reply completes the request later. The thread reaches engine_
            // through `this`, so the relay has to stay alive until the answer is sent.
            std::thread([this, req = std::move(req), reply = std::move(reply)] {
              bench_support::KeepAliveClient client(engine_);
              std::string answer;
              unsigned status =
                  req.method == "POST" ? client.post(req.target, req.body, &answer) : client.get(req.target, &answer);
              // A status of 0 from the client is no HTTP status, so the caller sees 502 instead.
              reply(rt::http::Response::json(status == 0 ? 502 : status, std::move(answer)));
            }).detach();
          },
          {}, stop_);
    });
  }
  ~Relay() {
    // The stop request must come before the join, which waits for serve() to return.
    stop_.request_stop();
    if (server_.joinable()) server_.join();
  }
  // Hands out a copy taken under the lock, so the caller can go through the list without holding
  // the mutex.
  std::vector<Recorded> recorded() {
    std::lock_guard lock(mutex_);
    return recorded_;
  }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_, engine_;
  std::mutex mutex_;
  std::vector<Recorded> recorded_;
  rt::http::StopSource stop_;
  std::thread server_;
};

// Blocks the calling thread until the coroutine has finished on the runtime's executor; get() also
// rethrows an exception that escapes it.
template <class T>
T run(rt::Runtime& runtime, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(rt::executor(runtime), std::move(work), boost::asio::use_future).get();
}

// The client is copied into the coroutine, but the requests are only referenced, so the caller's
// vector must live until the coroutine ends. run() ensures this by blocking.
boost::asio::awaitable<bool> replay(EngineClient client, const std::vector<Recorded>& requests) {
  for (const auto& r : requests) {
    if (r.method == "POST") {
      // The recorded body is parsed again on each replay, so that small cost is part of replay_ms.
      auto asked = client.post(r.target, JsonValue(Json::parse(r.body)));
      auto answer = co_await std::move(asked);
      // An error that carries a status is an answer from the engine and is accepted; one without a
      // status stops the replay.
      if (!answer && !answer.error().status) co_return fail(fmt::format("{}: {}", r.target, answer.error().message));
    } else {
      auto asked = client.get(r.target);
      auto answer = co_await std::move(asked);
      // The engine's refusals (destinations not served yet) are part of the list.
      if (!answer && !answer.error().status) co_return fail(fmt::format("{}: {}", r.target, answer.error().message));
    }
  }
  co_return true;
}

// Takes a copy because it sorts. For an even count it picks the upper middle value: with 20
// samples that is index 10, the eleventh smallest. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The key includes the colon. stod skips the padding and stops before the unit, so "VmRSS:   20480
// kB" gives 20.0. The result is 0 when the file or the key is absent.
double rss_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(std::string_view(key).size())) / 1024.0;
  }
  return 0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  std::filesystem::path dir = ::mkdtemp(tmpl);
  int status = 1;
  {
    auto runtime = std::move(*rt::Runtime::create({.workers = 4}));
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
    if (!ws) return fail(ws.error().chain()), 1;
    if (fill((*ws)->control()) && tables(**ws)) {
      // Everything is written before this point: the workspace is moved into the served engine,
      // and `ws` must not be used afterwards.
      bench_support::ServedEngine engine(*runtime, std::move(*ws), dir / "engine.sock");
      Relay relay(*runtime, dir / "relay.sock", engine.socket());
      auto client = EngineClient::create(engine.socket()).value();
      // Only this first call goes through the relay. The recording therefore holds the requests of
      // exactly one call, and the timed calls below go to the engine without the extra hop.
      auto first = run(*runtime, mcp::workspace::workspace(EngineClient::create(relay.socket()).value()));
      auto requests = relay.recorded();
      std::size_t pages = std::count_if(requests.begin(), requests.end(), [](const Recorded& r) {
        return r.target.starts_with("/v1/jobs?status=failed,warning");
      });
      if (!first) {
        fail(first.error().message);
      } else {
        bool capped = first->get()["health"]["failed_jobs_7d_capped"] == true;
        double idle = rss_mb("VmRSS:");
        // Writing 5 to clear_refs makes Linux reset the peak resident size to the current one.
        // Without it VmHWM would still include the peak from filling the workspace. The temporary
        // stream is closed, and so flushed, at the end of the statement.
        std::ofstream("/proc/self/clear_refs") << "5";
        std::vector<double> calls, replays;
        bool ok = true;
        // Calls and replays alternate, so a slow spell on the machine weighs on both medians. The
        // first failure ends the loop.
        for (int i = 0; i < 20 && ok; ++i) {
          auto t = Clock::now();
          auto called = run(*runtime, mcp::workspace::workspace(client));
          if (!called) fail(called.error().message);
          ok = called.has_value();
          calls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
          t = Clock::now();
          // The short circuit skips the replay when the call before it failed. Both sides go
          // through run(), so both carry the same cost of spawning and waiting.
          ok = ok && run(*runtime, replay(client, requests));
          replays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        if (!ok) {
          fail("a call failed");
        } else {
          double w = median(calls), r = median(replays);
          std::printf("workspace_ms=%.1f replay_ms=%.1f ratio=%.2f pages=%zu capped=%d rss_mb=%.1f\n", w, r,
                      r > 0 ? w / r : 0, pages, capped ? 1 : 0, rss_mb("VmHWM:") - idle);
          // The only place that sets success; every other path through the block leaves the exit
          // status at 1.
          status = 0;
        }
      }
    }
    // The relay and the engine went out of scope with the block above, so their servers are gone
    // before the runtime stops.
    runtime->shutdown();
  }
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing, so it cannot change the exit
  // status.
  std::filesystem::remove_all(dir, ec);
  return status;
}
