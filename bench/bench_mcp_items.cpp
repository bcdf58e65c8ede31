// The item search and the event catalog of the MCP read tools, against a stub
// of the engine API on a Unix socket serving 2,000 metrics, 5,000 tasks over
// the four default views, 2,000 models, 10,000 tables and 20,000 catalog rows
// (events over 50 sources, how many rows an event has skewed as Zipf's law
// has it):
//
//   find_ms      find_items {} and find_items {"query": "ta"}, the slower median of 20 each
//   find_ref_ms  the same GETs made directly on the socket and parsed, median of 20 (on stderr
//                besides: the same GETs with their answers only received, the floor of any reading)
//   item_ms      get_item of a source with 200 tables, median of 50
//   item_ref_ms  the requests one get_item made (recorded by the stub) made directly, median of 50
//                (each measure is taken in turns with its reference, round by round, so that
//                a busy spell of the machine slows both alike)
//   fold_ms      catalog_events over the 20,000 rows, median of 20 (the entries' release not counted)
//   rss_mb       the process's peak resident memory
//
// On stderr besides: how far one find_items {} and the same reads made
// directly raise the resident memory above where it stood before each, next
// to the largest answer's size: against a second stub in a process of its
// own, as the engine is to the MCP server, so that only the reader's memory
// counts; and against the stub in this process, whose copies of the answers
// it sends count too.
//
//   bench_mcp_items
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/mcp/client.hpp"
#include "engine/mcp/event_catalog.hpp"
#include "engine/mcp/find.hpp"
#include "engine/mcp/items.hpp"
#include "engine/mcp/shaping.hpp"
#include "rt/asio.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"
#include "support/timing.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using tarvo_engine::mcp::EngineClient;
using tarvo_engine::mcp::JsonValue;

bool fail(const std::string& what) {
  std::fprintf(stderr, "bench_mcp_items: %s\n", what.c_str());
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The medians of `runs` rounds, each round timing every piece of work once
// in turn; -1 for every piece once one of them fails.
std::vector<double> medians_in_turns(int runs, const std::vector<std::function<bool()>>& work) {
  std::vector<std::vector<double>> ms(work.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t w = 0; w < work.size(); ++w) {
      auto t = Clock::now();
      if (!work[w]()) return std::vector<double>(work.size(), -1);
      ms[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  }
  std::vector<double> medians;
  for (auto& m : ms) medians.push_back(median(std::move(m)));
  return medians;
}

// A "Vm..." line of /proc/self/status in MiB; 0 when it is not there.
double status_mb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// How far `work` raises the resident memory above where it stands now, in
// MiB: the heap's free pages are handed back and the peak is reset first
// (Linux's clear_refs), then the peak is read after.
double growth_mb(const std::function<bool()>& work) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  double before = status_mb("VmRSS");
  if (!work()) return -1;
  return status_mb("VmHWM") - before;
}

std::map<std::string, std::string> answers() {
  std::map<std::string, std::string> routes;
  Json metrics = Json::array();
  for (int i = 0; i < 2000; ++i) {
    metrics.push_back({{"id", i},
                       {"name", fmt::format("Metric {}", i)},
                       {"description", "Revenue by day"},
                       {"format", "currency"},
                       {"status", "active"},
                       {"summary", {{"total", i * 1.5}}}});
  }
  routes["/v1/metrics"] = Json{{"data", std::move(metrics)}}.dump();
  routes["/v1/tasks/sidebar"] = R"({"projects":[{"id":"p1","title":"Launch"}],"areas":[{"id":"a1","title":"Ads"}]})";
  const char* views[] = {"inbox", "anytime", "upcoming", "someday"};
  for (int v = 0; v < 4; ++v) {
    Json tasks = Json::array();
    for (int i = v * 1250; i < (v + 1) * 1250; ++i) {
      tasks.push_back({{"id", fmt::format("t{}", i)},
                       {"title", fmt::format("Task {}", i)},
                       {"kind", "task"},
                       {"status", "open"},
                       {"notes", "Check the campaign\nthen report"},
                       {"projectId", "p1"},
                       {"areaId", "a1"}});
    }
    routes[fmt::format("/v1/tasks?view={}", views[v])] = tasks.dump();
  }
  Json models = Json::array();
  for (int i = 0; i < 2000; ++i) {
    models.push_back({{"id", fmt::format("m{}", i)},
                      {"name", fmt::format("Model {}", i)},
                      {"slug", fmt::format("model_{}", i)},
                      {"status", "valid"},
                      {"sourceId", fmt::format("s{}", i % 50)}});
  }
  routes["/v1/models"] = models.dump();
  Json tables = Json::array();
  for (int i = 0; i < 10000; ++i) {
    tables.push_back({{"schema", "raw"}, {"name", fmt::format("table_{}", i)}, {"kind", "table"}, {"rows", i}});
  }
  routes["/v1/tables"] = tables.dump();
  Json rows = Json::array();
  std::mt19937 random(7);
  std::uniform_real_distribution<double> u(0.0001, 1.0);
  for (int i = 0; i < 20000; ++i) {
    int event = static_cast<int>(1 / u(random)) % 3000;
    rows.push_back({{"subjectId", fmt::format("ev{}", event)},
                    {"eventName", fmt::format("event_{}", event)},
                    {"displayName", fmt::format("Event {}", event)},
                    {"status", "active"},
                    {"sourceId", fmt::format("s{}", i % 50)},
                    {"sourceName", fmt::format("Source {}", i % 50)},
                    {"events", i},
                    {"firstSeenAt", "2026-01-01T00:00:00Z"},
                    {"lastSeenAt", "2026-02-01T00:00:00Z"}});
  }
  routes["/v1/catalog/events"] = Json{{"data", std::move(rows)}}.dump();
  routes["/v1/sources"] = R"([{"id":"s1","name":"Shop","connector":"shopify","state":"active"}])";
  routes["/v1/sources/s1"] = R"({"id":"s1","name":"Shop","connector":"shopify"})";
  Json source_tables = Json::array();
  for (int i = 0; i < 200; ++i) source_tables.push_back({{"name", fmt::format("table_{}", i)}, {"rows", i}});
  routes["/v1/sources/s1/tables"] = source_tables.dump();
  return routes;
}

// The stub as a process of its own, serving `routes` on `socket` until it is
// ended; started before this process has any thread. Its id, once it
// listens, or -1.
pid_t stub_process(const std::map<std::string, std::string>& routes, const std::filesystem::path& socket) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(ready[0]);
    auto runtime = rt::Runtime::create({.workers = 2});
    if (!runtime) ::_exit(1);
    auto listener = rt::http::listen_unix(**runtime, socket);
    if (!listener) ::_exit(1);
    if (::write(ready[1], "1", 1) != 1) ::_exit(1);
    ::close(ready[1]);
    rt::http::StopSource never;
    auto served = rt::http::serve(
        **runtime, std::move(*listener),
        [&](rt::http::Request&& req, rt::http::Reply reply) {
          auto it = routes.find(req.target);
          if (it == routes.end()) it = routes.find(std::string(tarvo_engine::mcp::route(req.target)));
          reply(rt::http::Response::json(200, it == routes.end() ? std::string("[]") : it->second));
        },
        {}, never);
    (void)served;
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!listening) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

int main() {
  auto folder = std::filesystem::temp_directory_path() / fmt::format("bench_mcp_items_{}", ::getpid());
  std::filesystem::create_directories(folder);
  const auto socket = folder / "engine.sock";
  const auto routes = answers();
  const pid_t apart = stub_process(routes, folder / "apart.sock");
  if (apart < 0) return fail("the stub engine of its own could not listen"), 1;
  // Ended however this process ends its run.
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } ender{apart};
  auto runtime = rt::Runtime::create({.workers = 4});
  if (!runtime) return fail("the runtime did not start"), 1;

  auto listener = rt::http::listen_unix(**runtime, socket);
  if (!listener) return fail("the stub engine could not listen"), 1;
  rt::http::StopSource stop;
  // The stub writes down the targets it is asked for while `recording` is
  // set, so that the reference replays exactly what get_item asked.
  std::mutex recorded_mutex;
  bool recording = false;
  struct Recorded {
    std::string method, target, body;
  };
  std::vector<Recorded> recorded;
  std::thread server([&, l = std::move(*listener)]() mutable {
    auto served = rt::http::serve(
        **runtime, std::move(l),
        [&](rt::http::Request&& req, rt::http::Reply reply) {
          {
            std::lock_guard lock(recorded_mutex);
            if (recording) recorded.push_back({req.method, req.target, req.body});
          }
          auto it = routes.find(req.target);
          if (it == routes.end()) it = routes.find(std::string(tarvo_engine::mcp::route(req.target)));
          reply(rt::http::Response::json(200, it == routes.end() ? std::string("[]") : it->second));
        },
        {}, stop);
    (void)served;
  });

  auto client = EngineClient::create(socket).value();
  auto apart_client = EngineClient::create(folder / "apart.sock").value();
  auto run = [&](auto work) {
    return boost::asio::co_spawn(rt::executor(**runtime), std::move(work), boost::asio::use_future).get();
  };
  auto find_with = [&](const EngineClient& c, Json arguments) {
    auto answer = run(tarvo_engine::mcp::tools::find(c, JsonValue(std::move(arguments))));
    return answer.has_value() && answer->get()["total"].get<int>() > 0;
  };
  auto find = [&](Json arguments) { return find_with(client, std::move(arguments)); };
  // The reads find_items makes for the default kinds, each answer parsed.
  const std::vector<std::string> reads = {"/v1/metrics",
                                          "/v1/tasks/sidebar",
                                          "/v1/tasks?view=inbox",
                                          "/v1/tasks?view=anytime",
                                          "/v1/tasks?view=upcoming",
                                          "/v1/tasks?view=someday",
                                          "/v1/social/posts?list=drafts",
                                          "/v1/social/posts?list=scheduled",
                                          "/v1/social/posts?list=attention",
                                          "/v1/social/posts?list=published",
                                          "/v1/social/channels",
                                          "/v1/sources",
                                          "/v1/destinations",
                                          "/v1/jobs?limit=500",
                                          "/v1/models",
                                          "/v1/tables",
                                          "/v1/catalog/events",
                                          "/v1/workspace-connectors",
                                          "/v1/connectors"};
  auto direct_with = [&](const EngineClient& c, const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      auto answer = run(c.get(p));
      if (!answer) return false;
      if (tarvo_engine::mcp::tools::list(std::move(answer->get())).empty() && p == "/v1/metrics") return false;
    }
    return true;
  };
  auto direct = [&](const std::vector<std::string>& paths) { return direct_with(client, paths); };

  auto finds = medians_in_turns(20, {[&] { return find(Json::object()); },
                                     [&] {
                                       return find(Json{{"query", "ta"}});
                                     },
                                     [&] { return direct(reads); },
                                     [&] {
                                       // The floor: the same GETs, their answers only received.
                                       for (const auto& p : reads) {
                                         if (!run(client.get_text(p))) return false;
                                       }
                                       return true;
                                     }});
  double find_all = finds[0], find_query = finds[1], find_ref = finds[2], find_floor = finds[3];
  auto item = [&] {
    auto answer = run(tarvo_engine::mcp::tools::get_item(client, JsonValue(Json{{"kind", "source"}, {"id", "s1"}})));
    return answer.has_value() && answer->get().contains("tables") && answer->get()["tables"].size() == 200;
  };
  {
    std::lock_guard lock(recorded_mutex);
    recording = true;
  }
  bool item_ok = item();
  {
    std::lock_guard lock(recorded_mutex);
    recording = false;
  }
  if (!item_ok) return fail("get_item did not give the source's 200 tables"), 1;
  auto replay = [&] {
    for (const auto& r : recorded) {
      auto answer =
          r.method == "POST" ? run(client.post(r.target, JsonValue(Json::parse(r.body)))) : run(client.get(r.target));
      if (!answer) return false;
      (void)tarvo_engine::mcp::tools::list(std::move(answer->get()));
    }
    return true;
  };
  auto items = medians_in_turns(50, {item, replay});
  double item_ms = items[0], item_ref = items[1];

  // The peak so far, as the measures of growth below reset it.
  double peak_mb = timing::peak_rss_mb();
  double find_growth = growth_mb([&] { return find_with(apart_client, Json::object()); });
  double direct_growth = growth_mb([&] { return direct_with(apart_client, reads); });
  double find_growth_here = growth_mb([&] { return find(Json::object()); });
  double direct_growth_here = growth_mb([&] { return direct(reads); });
  std::size_t largest = 0;
  for (const auto& [target, body] : routes) largest = std::max(largest, body.size());

  auto catalog = run(client.get("/v1/catalog/events"));
  if (!catalog) return fail("the catalog did not answer"), 1;
  auto rows = tarvo_engine::mcp::tools::list(std::move(catalog->get()));
  std::size_t events = 0;
  std::vector<double> folds;
  for (int i = 0; i < 20; ++i) {
    auto taken = rows;  // the fold takes its rows, as find_items hands over its answer
    auto t = Clock::now();
    auto entries = tarvo_engine::mcp::tools::catalog_events(std::move(taken));
    folds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    events = entries.size();
  }
  double fold = events > 0 ? median(std::move(folds)) : -1;

  stop.request_stop();
  server.join();
  (*runtime)->shutdown();
  std::filesystem::remove_all(folder);
  if (find_all < 0 || find_query < 0 || find_ref < 0 || find_floor < 0 || item_ms < 0 || item_ref < 0 || fold < 0 ||
      find_growth < 0 || direct_growth < 0 || find_growth_here < 0 || direct_growth_here < 0)
    return fail("a step failed"), 1;
  std::printf("find_ms=%.2f find_ref_ms=%.2f item_ms=%.2f item_ref_ms=%.2f fold_ms=%.2f rss_mb=%.1f\n",
              std::max(find_all, find_query), find_ref, item_ms, item_ref, fold,
              std::max(peak_mb, timing::peak_rss_mb()));
  std::fprintf(stderr,
               "find_items {}: %.2f ms, with a query: %.2f ms (the same GETs with their answers only received: "
               "%.2f ms); %zu events folded; get_item made %zu requests\n",
               find_all, find_query, find_floor, events, recorded.size());
  std::fprintf(stderr,
               "find_items {} raised the resident memory by %.1f MiB, the same reads made directly by %.1f MiB "
               "(with the stub in this process: %.1f and %.1f MiB); the largest answer is %.1f MiB of JSON\n",
               find_growth, direct_growth, find_growth_here, direct_growth_here,
               static_cast<double>(largest) / (1024.0 * 1024.0));
  return 0;
}
