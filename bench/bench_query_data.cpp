// The query_data tool as an AI tool calls it, through `tarvo-engine mcp`,
// over the engine serving 10M generated events (1M people, 400 days, event
// names and utm_source skewed), each question beside its reference in the
// same run:
//
//   events_ms / events_ref_ms      events by day and utm_source over 90 days with comparePrevious, against
//                                  DuckDB running the compiled sql and previous_sql on a read-only copy
//   funnel_ms / funnel_ref_ms      a 3-step funnel with a 7-day window, against its compiled sql there
//   governed_ms / governed_ref_ms  a governed metric question, against the same POST /v1/metrics/query-data
//   rss_mb                         the MCP process's peak resident memory, after a 1,000-row answer too
//
// Medians of 20 runs after one warm-up; the rows of both sides must be equal.
// Both sides read the same checkpointed warehouse file, each through a
// database opened over it (the engine's reopened after the generation), with
// the engine reader's threads and memory limit.
//
//   bench_query_data [--events N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/api/router.hpp"
#include "engine/mcp/query_data_compilers.hpp"
#include "engine/server/serve.hpp"
#include "support/events_generator.hpp"
#include "support/mcp_child.hpp"
#include "support/model_workspace.hpp"
#include "support/socket_client.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace qd = tarvo_engine::mcp::query_data;

const bench_support::Fail fail{"bench_query_data"};

constexpr const char* kFrom = "2024-11-06";
constexpr const char* kTo = "2025-02-03";

// The generated events with the columns the compiled questions read: the
// event's time in UTC as "timestamp" and utm_source inside `marketing`.
std::string generate(long events) {
  return bench_support::events_generator_sql(events) +
         ";\nCREATE TABLE models.events_shaped AS SELECT *, TIMESTAMP '2024-01-01 00:00:00' + (event_time - "
         "TIMESTAMPTZ '2024-01-01 00:00:00+00') AS \"timestamp\", {'utm_source': utm_source} AS marketing FROM "
         "models.events;\nDROP TABLE models.events;\nALTER TABLE models.events_shaped RENAME TO events;";
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Json request(int id, const std::string& method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// A cell as text, whatever its type, as the tool's typed cells compare.
std::string cell_text(const Json& cell) { return cell.is_string() ? cell.get<std::string>() : cell.dump(); }

Json text_rows(const Json& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json cells = Json::array();
    for (const auto& c : row) cells.push_back(cell_text(c));
    out.push_back(std::move(cells));
  }
  return out;
}

// The rows of a statement as texts; nothing on failure.
std::optional<Json> duck_rows(duck::Connection& c, const std::string& sql) {
  auto r = c.query(sql);
  if (!r) {
    fail(r.error().chain());
    return std::nullopt;
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    Json cells = Json::array();
    for (std::size_t k = 0; k < r->column_count(); ++k) {
      if (auto t = r->text(i, k)) {
        cells.push_back(t->value_or("null"));
      } else if (auto n = r->int64(i, k)) {
        cells.push_back(n->has_value() ? std::to_string(**n) : "null");
      } else {
        auto d = r->float64(i, k);
        cells.push_back(d && d->has_value() ? Json(**d).dump() : "null");
      }
    }
    out.push_back(std::move(cells));
  }
  return out;
}

class Session {
 public:
  explicit Session(const std::filesystem::path& folder)
      : child_(TARVO_ENGINE_BINARY, {"mcp", "--workspace", folder.string()}) {
    child_.send(request(0, "initialize",
                        {{"protocolVersion", "2025-11-25"},
                         {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "bench_query_data"}, {"version", "1"}}}}));
    ok_ = child_.read().has_value();
  }
  bool ok() const { return ok_; }
  // The tool's answer object, or nothing when the call failed.
  std::optional<Json> call(const Json& arguments) {
    child_.send(request(++id_, "tools/call", {{"name", "query_data"}, {"arguments", arguments}}));
    auto answer = child_.read();
    if (!answer || (*answer)["result"]["isError"] != false) {
      fail(fmt::format("query_data failed: {}", answer ? answer->dump().substr(0, 400) : "no answer"));
      return std::nullopt;
    }
    return Json::parse((*answer)["result"]["content"][0]["text"].get<std::string>());
  }
  double peak_rss_mb() const { return child_.peak_rss_mb(); }

 private:
  bench_support::Child child_;
  int id_ = 0;
  bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  long events = bench_support::count_argument(argc, argv, "--events", 10'000'000, 1000);
  constexpr int kRuns = 20;
  auto ws = bench_support::ModelWorkspace::make("s1", "csv_upload", generate(events));
  if (!ws) return fail(ws.error()), 1;
  // The engine starts over the warehouse as it lies in its file, as the
  // reference's copy is opened: a database that has just written 20M rows in
  // this process reads them about a quarter slower than one that opened the
  // file (measured on both sides), which is DuckDB's doing, not query_data's.
  if (auto again = (*ws)->reopen(); !again) return fail(again.error()), 1;
  auto& state = (*ws)->start();
  auto folder = state.workspace().paths().root;
  // The MCP children log beside the workspace, not in the log folder of the
  // user who runs the bench.
  ::setenv("TARVO_LOG_DIR", (folder.parent_path() / "logs").c_str(), 1);
  {
    auto main = state.workspace().warehouse();
    if (!main->query("CHECKPOINT")) return fail("CHECKPOINT failed"), 1;
  }
  // The reference reads a copy of its own, opened read-only.
  auto copy = folder.parent_path() / "reference.duckdb";
  std::filesystem::copy_file(state.workspace().paths().warehouse(), copy);
  // With the engine reader's threads and memory, so both sides get the same machine.
  std::string threads = "1", memory = "1GiB";
  {
    auto reader = state.workspace().reader();
    if (!reader) return fail(reader.error().chain()), 1;
    auto r = reader->query("SELECT current_setting('threads')::VARCHAR, current_setting('memory_limit')::VARCHAR");
    if (!r) return fail(r.error().chain()), 1;
    threads = r->text(0, 0).value().value_or(threads);
    memory = r->text(0, 1).value().value_or(memory);
  }
  duck::Config config;
  config.set("access_mode", "READ_ONLY").set("threads", threads).set("memory_limit", memory);
  auto db = duck::Database::open(copy, config);
  if (!db) return fail(db.error().chain()), 1;
  auto ref = duck::Connection::connect(*db);
  if (!ref) return fail(ref.error().chain()), 1;

  rt::http::ServeOptions options;
  options.body_limit = tarvo_engine::api::body_limit;
  options.served_past_cap = tarvo_engine::server::served_past_cap;
  bench_support::Served served(state.runtime(), folder / "engine.sock",
                               tarvo_engine::api::router(state.shared_from_this()), options);
  Session session(folder);
  if (!session.ok()) return fail("initialize was not answered"), 1;
  bench_support::KeepAliveClient direct(folder / "engine.sock");

  const Json events_args = {
      {"analysisType", "events"}, {"timeGrain", "day"}, {"breakdown", "utm_source"}, {"from", kFrom}, {"to", kTo},
      {"comparePrevious", true},  {"maxRows", 1000}};
  auto events_sql = qd::compile_events_query(events_args, kFrom, kTo, qd::DayRange{"2024-08-08", "2024-11-05"}, {});
  const Json funnel_args = {{"funnelSteps", {"page_view", "add_to_cart", "purchase"}},
                            {"conversionWindowDays", 7},
                            {"from", kFrom},
                            {"to", kTo},
                            {"maxRows", 1000}};
  auto funnel_sql = qd::compile_funnel_query(funnel_args, kFrom, kTo, {});
  if (!events_sql || !funnel_sql || !events_sql->previous_sql) return fail("the questions did not compile"), 1;
  const Json governed_args =
      Json::parse(R"({"measures":[{"event":"purchase","agg":"count"}],"breakdowns":["utm_source"],"granularity":"day",)"
                  R"("time_range":"last_90_days","as_of":"2025-02-03","limit":1000})");

  int status = 0;
  std::vector<double> events_ms, events_ref_ms, funnel_ms, funnel_ref_ms, governed_ms, governed_ref_ms;
  for (int r = 0; r <= kRuns; ++r) {
    auto t = Clock::now();
    auto e = session.call(events_args);
    double e_ms = ms_since(t);
    t = Clock::now();
    auto e_ref = duck_rows(*ref, events_sql->sql);
    auto e_prev = duck_rows(*ref, *events_sql->previous_sql);
    double e_ref_ms = ms_since(t);
    t = Clock::now();
    auto f = session.call(funnel_args);
    double f_ms = ms_since(t);
    t = Clock::now();
    auto f_ref = duck_rows(*ref, funnel_sql->sql);
    double f_ref_ms = ms_since(t);
    t = Clock::now();
    auto g = session.call(governed_args);
    double g_ms = ms_since(t);
    t = Clock::now();
    std::string body;
    unsigned s = direct.post("/v1/metrics/query-data", governed_args.dump(), &body);
    double g_ref_ms = ms_since(t);
    if (!e || !e_ref || !e_prev || !f || !f_ref || !g || s != 200) return fail("a run failed: " + body), 1;
    // Rows whose ordering keys tie may come in either order.
    auto sorted = [](Json rows) {
      std::sort(rows.begin(), rows.end(), [](const Json& x, const Json& y) { return x.dump() < y.dump(); });
      return rows;
    };
    auto differ = [&](const char* what, const Json& a, const Json& b) {
      if (sorted(a) == sorted(b)) return;
      fail(fmt::format("the {} rows of the two sides differ: {} against {}", what, a.dump().substr(0, 300),
                       b.dump().substr(0, 300)));
      status = 1;
    };
    differ("events", text_rows((*e)["rows"]), *e_ref);
    differ("funnel", text_rows((*f)["rows"]), *f_ref);
    differ("governed", (*g)["rows"], Json::parse(body)["rows"]);
    if (!e->contains("comparison")) fail("the events answer has no comparison"), status = 1;
    if (r == 0) continue;  // the warm-up
    events_ms.push_back(e_ms);
    events_ref_ms.push_back(e_ref_ms);
    funnel_ms.push_back(f_ms);
    funnel_ref_ms.push_back(f_ref_ms);
    governed_ms.push_back(g_ms);
    governed_ref_ms.push_back(g_ref_ms);
  }
  // A 1,000-row answer: the people with the most events.
  auto many = session.call(
      {{"table", "models.events"}, {"breakdown", "user_id"}, {"from", kFrom}, {"to", kTo}, {"maxRows", 1000}});
  if (!many || (*many)["returned_rows"] != 1000) return fail("the 1,000-row answer did not come back whole"), 1;
  std::printf(
      "events_ms=%.1f events_ref_ms=%.1f funnel_ms=%.1f funnel_ref_ms=%.1f governed_ms=%.1f "
      "governed_ref_ms=%.1f rss_mb=%.1f\n",
      median(events_ms), median(events_ref_ms), median(funnel_ms), median(funnel_ref_ms), median(governed_ms),
      median(governed_ref_ms), session.peak_rss_mb());
  return status;
}
