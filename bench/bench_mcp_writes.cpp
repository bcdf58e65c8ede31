// The write tools that act at once, on a served engine, made in process
// through dispatch_write_tool as the MCP server makes them:
//
//   save_ms         save_connector of a 40 KB manifest with 20 schemas, median of 200
//   direct_ms       the same PUT sent by the same client right after each save, median of 200
//   ratio           save_ms / direct_ms
//   probes_rename   card SQL probes an update_report rename of a 50-card report sends (a stub engine)
//
//   bench_mcp_writes
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/api/router.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/tool_calls.hpp"
#include "rt/asio.hpp"
#include "support/model_workspace.hpp"
#include "support/socket_client.hpp"
#include "support/timing.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using tarvo_engine::mcp::EngineClient;
using tarvo_engine::mcp::JsonValue;
using tarvo_engine::mcp::ServerRecord;
using tarvo_engine::mcp::ToolOutcome;

constexpr const char* kSource = "00000000-0000-4000-8000-000000000001";
// The same word is the draft's id, the prefix of the schema keys and a part of the PUT path.
constexpr const char* kConnector = "bench_api";
const bench_support::Fail fail{"bench_mcp_writes"};

// A manifest of 20 streams, padded with comments to 40 KB, and its schemas.
Json draft_arguments() {
  // Doubled braces are fmt's escape for single ones: '{{{{ secrets.api_key }}}}' reaches the
  // manifest as '{{ secrets.api_key }}', while {0} becomes the connector's id.
  std::string yaml = fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Bench Api\ndescription: Twenty streams\ncategory: payment\n"
      "hosts: [api.example.test]\n"
      "auth: {{type: bearer, token: '{{{{ secrets.api_key }}}}'}}\n"
      "http: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}}}\n"
      "streams:\n",
      kConnector);
  Json schemas = Json::object();
  for (int i = 0; i < 20; ++i) {
    yaml += fmt::format(
        "  s{1}: {{display_name: Stream {1}, fetch_method: cursor_rest, request: {{url: /v1/s{1}}}, records: "
        "{{path: data}}, output: {{schema: {0}/s{1}, unique_keys: [id]}}}}\n",
        kConnector, i);
    // The key must equal the schema named in the stream's output, bench_api/s0 to bench_api/s19.
    // The value is JSON kept as text in a string, not a parsed array.
    schemas[fmt::format("{}/s{}", kConnector, i)] =
        R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"}, {"name": "note", "type": "STRING"}])";
  }
  while (yaml.size() < 40 * 1024) yaml += "# " + std::string(76, 'x') + "\n";
  // A padding line is 79 bytes with its newline, so the text ends between 40,960 and 41,038 bytes.
  // YAML ignores lines that start with #, so the streams stay as they were.
  return Json{{"id", kConnector}, {"yaml", std::move(yaml)}, {"schemas", std::move(schemas)}};
}

// A report of 50 chart cards, each with its own SQL.
std::string report_of_50() {
  Json cards = Json::array();
  for (int i = 0; i < 50; ++i) {
    // The literal runs from SELECT 0 to SELECT 49, so no two cards share their SQL text.
    cards.push_back({{"id", fmt::format("c{}", i)},
                     {"kind", "chart"},
                     {"span", 6},
                     {"title", fmt::format("Card {}", i)},
                     {"querySpec", {{"sql", fmt::format("SELECT {} AS v", i)}}}});
  }
  return Json{{"id", "r1"}, {"name", "Weekly"}, {"config", {{"cards", std::move(cards)}}}}.dump();
}

}  // namespace

int main() {
  auto ws = bench_support::ModelWorkspace::make(kSource, "csv_upload", "CREATE TABLE raw.leads AS SELECT 1 AS id");
  if (!ws) return fail(ws.error()), 1;
  auto& state = (*ws)->start();
  auto root = state.workspace().paths().root;
  auto socket = root / "engine.sock";
  // Declared after ws and therefore destroyed before it, so the server is gone by the time the
  // workspace is torn down.
  bench_support::Served served(state.runtime(), socket, tarvo_engine::api::router(state.shared_from_this()),
                               bench_support::engine_options());

  auto client = EngineClient::create(socket).value().acting_as("bench");
  // Runs one tool on the engine's runtime and blocks main until its coroutine ends; get() rethrows
  // whatever the coroutine threw. The arguments come by value, so a caller can reuse its own Json
  // for the next call.
  auto call = [&](const ServerRecord& record, const std::string& tool, Json arguments) {
    return boost::asio::co_spawn(
               rt::executor(state.runtime()),
               tarvo_engine::mcp::dispatch_write_tool(record, tool, std::nullopt, JsonValue(std::move(arguments))),
               boost::asio::use_future)
        .get();
  };
  ServerRecord record{client, std::nullopt, {}};
  Json arguments = draft_arguments();
  std::string path = fmt::format("/v1/workspace-connectors/{}/draft", kConnector);
  // The id is already in the path, so the body holds only yaml and schemas.
  Json body = {{"yaml", arguments["yaml"]}, {"schemas", arguments["schemas"]}};

  std::vector<double> saves, direct;
  // The two sides alternate so that a slow spell of the machine falls on both medians. Each side's
  // time includes one copy of the 40 KB arguments, here in call and below in JsonValue(body).
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    ToolOutcome saved = call(record, "save_connector", arguments);
    saves.push_back(timing::ms_since(t));
    if (!saved) return fail("save_connector: " + saved.error()), 1;
    t = Clock::now();
    auto put =
        boost::asio::co_spawn(rt::executor(state.runtime()), client.put(path, JsonValue(body)), boost::asio::use_future)
            .get();
    direct.push_back(timing::ms_since(t));
    if (!put) return fail("the direct PUT: " + put.error().message), 1;
  }

  // A stub engine that counts the probes of a rename.
  std::atomic<int> probes = 0;
  // Declared outside the block, like the counter, because the stub's handler captures both by
  // reference and must not outlive them.
  std::string report = report_of_50();
  auto stub_socket = root / "stub.sock";
  {
    bench_support::Served stub(
        state.runtime(), stub_socket,
        [&](rt::http::Request&& req, rt::http::Reply reply) {
          if (req.target == "/v1/query") ++probes;
          // Only this exact read gets the report. Other requests get an empty object with status
          // 200, so the tool can go on past its probes and its write.
          bool read = req.method == "GET" && req.target == "/v1/reports/saved/r1";
          reply(rt::http::Response::json(200, read ? report : std::string("{}")));
        },
        bench_support::engine_options());
    ServerRecord on_stub{EngineClient::create(stub_socket).value().acting_as("bench"), std::nullopt, {}};
    // Only the name is sent, no cards, so a probe counted here comes from the stored report.
    ToolOutcome renamed = call(on_stub, "update_report", Json{{"reportId", "r1"}, {"name", "Renamed"}});
    if (!renamed) return fail("update_report: " + renamed.error()), 1;
  }

  // A direct median of zero prints a ratio of 0 instead of dividing by it.
  double save = timing::median(saves), once = timing::median(direct);
  std::printf("save_ms=%.3f direct_ms=%.3f ratio=%.2f probes_rename=%d\n", save, once, once > 0 ? save / once : 0.0,
              probes.load());
  return 0;
}
