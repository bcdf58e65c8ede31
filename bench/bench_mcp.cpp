// The MCP server as an AI tool meets it, over the engine serving raw.orders
// (1M generated rows by default: 8 columns with a JSON document and a list,
// customers skewed as Zipf's law has it):
//
//   start_ms    spawn of `tarvo-engine mcp` to its tools/list answered, median of 20
//   version_ms  spawn of `tarvo-engine version` to its exit, median of 20, beside it
//   call_ms     query_warehouse of 1,000 rows through one session, median of 50
//   direct_ms   the same SQL posted to /v1/query on the socket, median of 50,
//               taking turns with the calls; both timed to the answer's arrival
//   ratio       call_ms / direct_ms
//   p99_16_ms   16 calls in flight on one session, each checked under its id
//   rss_mb      the MCP process's peak resident memory
//
//   bench_mcp [--rows N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "duck/duck.hpp"
#include "engine/api/router.hpp"
#include "engine/server/serve.hpp"
#include "support/mcp_child.hpp"
#include "support/model_workspace.hpp"
#include "support/socket_client.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using bench_support::Child;

const bench_support::Fail fail{"bench_mcp"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

Json request(int id, const std::string& method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json initialize() {
  return request(0, "initialize",
                 {{"protocolVersion", "2025-11-25"},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "bench_mcp"}, {"version", "1"}}}});
}

Json call(int id, const std::string& sql) {
  return request(id, "tools/call", {{"name", "query_warehouse"}, {"arguments", {{"query", sql}, {"maxRows", 1000}}}});
}

std::string generate(long rows) {
  return fmt::format(
      "CREATE TABLE raw.orders AS SELECT i AS id, "
      "CAST(1 / (random() * 0.99999 + 0.00001) AS BIGINT) AS customer_id, "
      "TIMESTAMP '2026-01-01' + INTERVAL (i % 31536000) SECOND AS created_at, "
      "(['paid', 'refunded', 'pending'])[1 + i % 3] AS status, "
      "CAST((i % 50000) / 100.0 AS DECIMAL(12,2)) AS total, 'EUR' AS currency, "
      "CAST('{{\"sku\": \"s' || (i % 997) || '\", \"qty\": ' || (1 + i % 5) || '}}' AS JSON) AS line_item, "
      "['t' || (i % 7), 't' || (i % 11)] AS tags FROM range({}) r(i)",
      rows);
}

}  // namespace

int main(int argc, char** argv) {
  long rows = bench_support::count_argument(argc, argv, "--rows", 1'000'000, 1000);
  auto ws = bench_support::ModelWorkspace::make("00000000-0000-4000-8000-000000000001", "csv_upload", generate(rows));
  if (!ws) return fail(ws.error()), 1;
  auto& state = (*ws)->start();
  auto folder = state.workspace().paths().root;
  // The MCP children log beside the workspace, not in the log folder of the
  // user who runs the bench.
  ::setenv("TARVO_LOG_DIR", (folder.parent_path() / "logs").c_str(), 1);
  rt::http::ServeOptions options;
  options.body_limit = tarvo_engine::api::body_limit;
  options.served_past_cap = tarvo_engine::server::served_past_cap;
  bench_support::Served served(state.runtime(), folder / "engine.sock",
                               tarvo_engine::api::router(state.shared_from_this()), options);
  const std::vector<std::string> mcp_args = {"mcp", "--workspace", folder.string()};

  std::vector<double> starts, versions;
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    Child c(TARVO_ENGINE_BINARY, mcp_args);
    c.send(initialize());
    c.send(request(1, "tools/list", Json::object()));
    std::optional<Json> answer;
    while ((answer = c.read()) && (*answer)["id"] != 1) {}
    if (!answer || (*answer)["result"]["tools"].size() != 50) return fail("tools/list did not answer 50 tools"), 1;
    starts.push_back(ms_since(t));
    c.close_input();
    c.wait();
    auto v = Clock::now();
    Child version(TARVO_ENGINE_BINARY, {"version"});
    version.close_input();
    if (version.wait() != 0) return fail("tarvo-engine version failed"), 1;
    versions.push_back(ms_since(v));
  }

  const std::string sql = "SELECT * FROM raw.orders ORDER BY id LIMIT 1000";
  const std::string direct_body = Json{{"sql", sql}, {"limit", 1000}, {"nestedAsJson", true}}.dump();
  bench_support::KeepAliveClient direct(folder / "engine.sock");
  Child session(TARVO_ENGINE_BINARY, mcp_args);
  session.send(initialize());
  if (!session.read()) return fail("initialize was not answered"), 1;
  // The two roads take turns, so that a busy machine slows both alike.
  std::vector<double> direct_ms, call_ms;
  for (int i = 0; i < 50; ++i) {
    auto t = Clock::now();
    std::string answer;
    unsigned status = direct.post("/v1/query", direct_body, &answer);
    if (status != 200) return fail(fmt::format("POST /v1/query answered {}: {}", status, answer)), 1;
    direct_ms.push_back(ms_since(t));

    t = Clock::now();
    session.send(call(100 + i, sql));
    // Timed to the answer's arrival, as the direct post is; read after.
    auto line = session.line();
    call_ms.push_back(ms_since(t));
    Json reply = line ? Json::parse(*line, nullptr, false) : Json();
    if (!reply.is_object() || reply["result"]["isError"] != false) {
      return fail(fmt::format("query_warehouse failed: {}", line ? line->substr(0, 300) : "no answer")), 1;
    }
  }

  std::vector<double> in_flight;
  for (int round = 0; round < 10; ++round) {
    std::map<int, Clock::time_point> sent;
    for (int k = 0; k < 16; ++k) {
      int id = 1000 + round * 16 + k;
      sent[id] = Clock::now();
      session.send(call(id, sql));
    }
    while (!sent.empty()) {
      auto answer = session.read();
      if (!answer) return fail("the session ended with calls in flight"), 1;
      int id = (*answer)["id"].get<int>();
      auto it = sent.find(id);
      if (it == sent.end() || (*answer)["result"]["isError"] != false) {
        return fail(fmt::format("an answer under no id in flight: {}", answer->dump().substr(0, 200))), 1;
      }
      in_flight.push_back(ms_since(it->second));
      sent.erase(it);
    }
  }
  double rss = session.peak_rss_mb();
  double call = percentile(call_ms, 0.5), plain = percentile(direct_ms, 0.5);
  std::printf("start_ms=%.1f version_ms=%.1f call_ms=%.2f direct_ms=%.2f ratio=%.2f p99_16_ms=%.1f rss_mb=%.1f\n",
              percentile(starts, 0.5), percentile(versions, 0.5), call, plain, plain > 0 ? call / plain : 0,
              percentile(in_flight, 0.99), rss);
  return 0;
}
