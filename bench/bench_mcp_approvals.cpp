// The approval road of a write tool on a served engine with one source, made
// in process through dispatch_write_tool as the MCP server makes it:
//
//   round_trip_ms  pause_source asked for, approved with the approval key and
//                  repeated with its decision_id (six requests: the read, the
//                  decision, the approval, the read, the use, the PATCH),
//                  median of 200, pausing and resuming in turn; the approval
//                  is the person's, sent as the qel app sends it, on the one
//                  connection it keeps open to the engine
//   direct_ms      the same PATCH sent straight to the engine after each round trip, median of 200
//   ratio          round_trip_ms / direct_ms
//   race_applied   how many of 16 repeats racing for one approved decision made the change (1)
//
//   bench_mcp_approvals
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/api/router.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/tool_calls.hpp"
#include "engine/server/serve.hpp"
#include "rt/asio.hpp"
#include "support/model_workspace.hpp"
#include "support/socket_client.hpp"
#include "support/timing.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using tarvo_engine::mcp::JsonValue;
using tarvo_engine::mcp::ServerRecord;
using tarvo_engine::mcp::ToolOutcome;

constexpr const char* kSource = "00000000-0000-4000-8000-000000000001";
const bench_support::Fail fail{"bench_mcp_approvals"};

}  // namespace

int main() {
  auto ws = bench_support::ModelWorkspace::make(kSource, "csv_upload", "CREATE TABLE raw.leads AS SELECT 1 AS id");
  if (!ws) return fail(ws.error()), 1;
  auto& state = (*ws)->start();
  auto socket = state.workspace().paths().root / "engine.sock";
  rt::http::ServeOptions options;
  options.body_limit = tarvo_engine::api::body_limit;
  options.served_past_cap = tarvo_engine::server::served_past_cap;
  bench_support::Served served(state.runtime(), socket, tarvo_engine::api::router(state.shared_from_this()), options);

  auto client = tarvo_engine::mcp::EngineClient::create(socket).value().acting_as("bench");
  ServerRecord record{client, std::nullopt, {}};
  auto call = [&](const std::string& tool, Json arguments) {
    return boost::asio::co_spawn(
        rt::executor(state.runtime()),
        tarvo_engine::mcp::dispatch_write_tool(record, tool, std::nullopt, JsonValue(std::move(arguments))),
        boost::asio::use_future);
  };
  bench_support::KeepAliveClient app(socket);
  auto approve = [&](const std::string& decision) {
    return app.post("/v1/decisions/" + decision + "/approve", "", nullptr,
                    {{"x-qel-approval-key", state.approval_key()}}) == 200;
  };
  // One change asked for and approved: its decision id, or none.
  auto approved = [&](const std::string& tool) -> std::optional<std::string> {
    ToolOutcome asked = call(tool, Json{{"sourceId", kSource}}).get();
    if (!asked || !asked->get()["decision_id"].is_string()) return std::nullopt;
    std::string id = asked->get()["decision_id"];
    if (!approve(id)) return std::nullopt;
    return id;
  };

  // Each round trip is followed by its PATCH sent directly, so that both
  // meet the machine as it is at that moment.
  std::vector<double> round_trips, direct;
  for (int i = 0; i < 200; ++i) {
    std::string tool = i % 2 == 0 ? "pause_source" : "resume_source";
    auto t = Clock::now();
    auto id = approved(tool);
    if (!id) return fail(tool + " was not asked for and approved"), 1;
    ToolOutcome done = call(tool, Json{{"decision_id", *id}, {"sourceId", kSource}}).get();
    round_trips.push_back(timing::ms_since(t));
    if (!done) return fail(tool + ": " + done.error()), 1;

    const char* word = i % 2 == 0 ? "paused" : "active";
    t = Clock::now();
    auto patched = boost::asio::co_spawn(rt::executor(state.runtime()),
                                         client.patch(std::string("/v1/sources/") + kSource, Json{{"state", word}}),
                                         boost::asio::use_future)
                       .get();
    direct.push_back(timing::ms_since(t));
    if (!patched) return fail("the direct PATCH: " + patched.error().message), 1;
  }

  auto id = approved("pause_source");
  if (!id) return fail("the racing decision was not approved"), 1;
  std::vector<std::future<ToolOutcome>> racing;
  for (int i = 0; i < 16; ++i)
    racing.push_back(call("pause_source", Json{{"decision_id", *id}, {"sourceId", kSource}}));
  int applied = 0;
  for (auto& f : racing) applied += f.get().has_value() ? 1 : 0;

  double round_trip = timing::median(round_trips), once = timing::median(direct);
  std::printf("round_trip_ms=%.3f direct_ms=%.3f ratio=%.2f race_applied=%d\n", round_trip, once,
              once > 0 ? round_trip / once : 0.0, applied);
  return 0;
}
