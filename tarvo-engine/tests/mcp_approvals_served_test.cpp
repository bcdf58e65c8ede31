// The approval road of the write tools on a served engine, through an MCP
// session: a pause asked for, approved by the person at the app and made
// once; and the hostile cases, each of which changes nothing.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/mcp/catalogue.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/tool_calls.hpp"
#include "engine/mcp/writes/dispatch.hpp"
#include "engine/running/running_jobs.hpp"
#include "rt/asio.hpp"
#include "served_fixture.hpp"
#include "slog/slog.hpp"
#include "support/mcp_session.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace tarvo_engine::mcp;
using ::testing::HasSubstr;

class McpApprovals : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start();
    // Every request the engine serves, as "METHOD target".
    handler_ = [inner = handler_, this](rt::http::Request&& req, rt::http::Reply reply) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(req.method + " " + req.target);
      }
      inner(std::move(req), std::move(reply));
    };
    serve();
    auto added =
        call("POST", "/v1/sources", Json{{"connector", "csv_upload"}, {"values", {{"table_name", "leads"}}}}.dump());
    ASSERT_EQ(added.status, 201u) << added.body;
    source = Json::parse(added.body)["source"]["id"];
    rename("Shop");
    mcp = std::make_unique<test::McpSession>(*runtime_, dir_.path());
    mcp->initialize();
  }
  void TearDown() override {
    mcp.reset();
    ServedFixture::TearDown();
  }
  void rename(const std::string& name) {
    auto r = call("PATCH", "/v1/sources/" + source, Json{{"name", name}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
  }
  Json tool(const std::string& name, Json arguments) { return mcp->tool(name, std::move(arguments)); }
  Json answer(const std::string& name, Json arguments) { return mcp->tool_answer(name, std::move(arguments)); }
  std::string error(const std::string& name, Json arguments) { return mcp->tool_error(name, std::move(arguments)); }
  rt::http::Response decide(const std::string& decision, const std::string& how) {
    auto r = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + decision + "/" + how, "",
                                    {{"x-qel-approval-key", state_->approval_key()}});
    EXPECT_TRUE(r);
    return r ? *r : rt::http::Response{.status = 0};
  }
  std::string status_of(const std::string& decision) {
    Json listed = Json::parse(call("GET", "/v1/decisions").body);
    for (const auto& d : listed["data"]) {
      if (d["id"] == decision) return d["status"];
    }
    return "-";
  }
  std::string state() { return Json::parse(call("GET", "/v1/sources/" + source).body)["state"]; }
  // An asked pause of the source, approved.
  std::string approved_pause() {
    std::string d = answer("pause_source", {{"sourceId", source}})["decision_id"];
    EXPECT_EQ(decide(d, "approve").status, 200u);
    return d;
  }

  // The requests seen but the tool-call counts the MCP server reports.
  std::size_t seen_count() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(
        seen.begin(), seen.end(), [](const std::string& s) { return s != "POST /v1/usage/ai-tool-calls"; }));
  }
  std::size_t patches() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "PATCH /v1/sources/" + source));
  }

  std::mutex mutex;
  std::vector<std::string> seen;
  std::string source;
  std::unique_ptr<test::McpSession> mcp;
};

TEST_F(McpApprovals, APauseIsAskedForApprovedAndMadeOnce) {
  Json asked = answer("pause_source", {{"sourceId", source}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : asked.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"decision_id", "decisionId", "status", "approve_url", "message"}));
  std::string d = asked["decision_id"];
  EXPECT_EQ(asked["decisionId"], d);
  EXPECT_EQ(asked["status"], "pending");
  EXPECT_EQ(asked["approve_url"], "qel://approvals/" + d);
  EXPECT_EQ(asked["message"],
            "\"Pause source Shop\" needs approval in the qel app on this Mac. Ask the user to approve it there (a "
            "notification and a sheet show it; qel://approvals/" +
                d + " opens it), then call this exact tool and arguments again with decision_id.");
  Json pending = Json::parse(call("GET", "/v1/decisions?status=pending").body)["data"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], d);
  EXPECT_EQ(pending[0]["title"], "Pause source Shop");
  EXPECT_EQ(pending[0]["arguments"], (Json{{"sourceId", source}}));

  EXPECT_EQ(error("pause_source", {{"sourceId", source}, {"decision_id", d}}),
            "Decision " + d + " is still waiting for approval in the qel app.");
  EXPECT_EQ(state(), "active");
  auto approve = decide(d, "approve");
  ASSERT_EQ(approve.status, 200u) << approve.body;

  Json done = answer("pause_source", {{"decision_id", d}, {"sourceId", source}});
  EXPECT_EQ(done.dump(), Json({{"action", "pause"},
                               {"kind", "source"},
                               {"id", source},
                               {"state", "inactive"},
                               {"message", "Paused Shop: it no longer syncs on its schedule."}})
                             .dump());
  EXPECT_EQ(state(), "paused");
  EXPECT_EQ(status_of(d), "used");

  // A replay runs nothing, and the used decision cannot be decided again.
  EXPECT_EQ(error("pause_source", {{"decision_id", d}, {"sourceId", source}}),
            "Decision " + d + " has already run. Ask for a new approval to run it again.");
  auto again = decide(d, "approve");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"This action is already used."})");
  EXPECT_EQ(patches(), 2u) << "the rename of the set-up and the one pause";

  // Each first call asks anew, even for the same change.
  std::string one = answer("resume_source", {{"sourceId", source}})["decision_id"];
  std::string two = answer("resume_source", {{"sourceId", source}})["decision_id"];
  EXPECT_NE(one, two);
  EXPECT_EQ(status_of(one), "pending");
  EXPECT_EQ(status_of(two), "pending");

  // A denied decision is never run.
  std::string denied = answer("resume_source", {{"sourceId", source}})["decision_id"];
  ASSERT_EQ(decide(denied, "deny").status, 200u);
  EXPECT_EQ(error("resume_source", {{"sourceId", source}, {"decision_id", denied}}),
            "Decision " + denied + " was rejected in the qel app. Do not retry it.");
  EXPECT_EQ(state(), "paused");
}

TEST_F(McpApprovals, AChatsCallShowsItsCardInTheChat) {
  ASSERT_TRUE(state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES ('c1', 'Chat', 'claude', 'idle', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }));
  mcp = std::make_unique<test::McpSession>(*runtime_, dir_.path(), std::string("c1"));
  mcp->initialize();
  Json asked = answer("sync_source", {{"sourceId", source}});
  EXPECT_EQ(asked["message"],
            "\"Sync source Shop\" needs the user's approval: it shows as a card with Approve and Reject in this chat. "
            "Tell the user and stop; qel tells you when they decide.");
  std::string d = asked["decision_id"];
  EXPECT_EQ(asked["approve_url"], "qel://approvals/" + d);
  Json listed = Json::parse(call("GET", "/v1/decisions").body)["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["chatId"], "c1");
  auto cards = state_->control().with([](sqlite::Connection& c) {
    auto st = c.prepare("SELECT role || '|' || text || '|' || detail FROM chat_messages WHERE chat_id = 'c1'");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st ? st->column_text(0).value_or("") : std::string();
  });
  EXPECT_EQ(cards, "decision|Sync source Shop|" + d);
}

TEST_F(McpApprovals, AChangeAfterApprovalIsRefusedWithTheApprovalStanding) {
  std::string d = approved_pause();
  rename("Shop (old)");
  EXPECT_EQ(error("pause_source", {{"sourceId", source}, {"decision_id", d}}),
            "Decision " + d +
                " approved this change before it changed. Call the tool again without decision_id to ask for "
                "approval of it as it is now.");
  EXPECT_EQ(state(), "active");
  EXPECT_EQ(status_of(d), "approved");
  rename("Shop");
  EXPECT_EQ(answer("pause_source", {{"sourceId", source}, {"decision_id", d}})["state"], "inactive")
      << "the change as approved may still run";
  // Other arguments are another action.
  std::string other = approved_pause();
  EXPECT_EQ(error("resume_source", {{"sourceId", source}, {"decision_id", other}}),
            "Decision " + other + " approved another action. Call the exact tool and arguments it was approved for.");
  EXPECT_EQ(status_of(other), "approved");
}

TEST_F(McpApprovals, UnknownAndExpiredDecisions) {
  auto unknown = decide("no-such", "approve");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"No such decision."})");
  EXPECT_EQ(error("pause_source", {{"sourceId", source}, {"decision_id", "no-such"}}),
            "No decision no-such. Call the tool again without decision_id to ask for approval.");
  // An id with a slash or a query stays one segment of the use route.
  for (const std::string odd : {"a/b?c", " x ", "../approve", "x%2Fy"}) {
    EXPECT_EQ(error("pause_source", {{"sourceId", source}, {"decision_id", odd}}),
              "No decision " + odd + ". Call the tool again without decision_id to ask for approval.");
  }

  std::string asked = answer("pause_source", {{"sourceId", source}})["decision_id"];
  std::string approved = approved_pause();
  auto later = state_->control().now() + std::chrono::hours(24) + std::chrono::seconds(1);
  state_->control().set_clock([later] { return later; });
  auto expired = decide(asked, "approve");
  EXPECT_EQ(expired.status, 409u);
  EXPECT_EQ(expired.body, R"({"error":"This action is already expired."})");
  EXPECT_EQ(error("pause_source", {{"sourceId", source}, {"decision_id", approved}}),
            "Decision " + approved + " expired. Call the tool again without decision_id to ask again.");
  EXPECT_EQ(state(), "active");
}

TEST_F(McpApprovals, SixteenRacingRepeatsMakeOneChange) {
  std::string d = approved_pause();
  auto client = EngineClient::create(dir_.path() / "engine.sock").value().acting_as("Claude Code");
  ServerRecord record{client, std::nullopt, tool_list().value()};
  std::vector<std::future<InProcessOutcome>> racing;
  for (int i = 0; i < 16; ++i) {
    racing.push_back(boost::asio::co_spawn(
        rt::executor(*runtime_),
        call_tool_in_process(record, "pause_source", JsonValue(Json{{"sourceId", source}, {"decision_id", d}})),
        boost::asio::use_future));
  }
  int made = 0, refused = 0;
  for (auto& f : racing) {
    auto outcome = f.get();
    if (!outcome.is_error) {
      ++made;
      EXPECT_EQ(outcome.value.get()["state"], "inactive");
    } else if (outcome.value.get()["error"] ==
               "Decision " + d + " has already run. Ask for a new approval to run it again.") {
      ++refused;
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, 15);
  EXPECT_EQ(patches(), 2u) << "the rename of the set-up and the one pause";
  EXPECT_EQ(status_of(d), "used");
}

TEST_F(McpApprovals, NoToolCanApproveOrDeny) {
  std::string d = answer("pause_source", {{"sourceId", source}})["decision_id"];
  auto client = EngineClient::create(dir_.path() / "engine.sock").value();
  for (const std::string how : {"approve", "deny"}) {
    auto r = test::await(*runtime_, client.post("/v1/decisions/" + d + "/" + how, JsonValue(Json::object())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "An AI tool cannot approve or reject a decision: the user does that in the qel app.");
  }
  EXPECT_EQ(status_of(d), "pending");
  // The engine refuses them too, key or no key, to the MCP client.
  auto raw = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + d + "/approve", "",
                                    {{"x-qel-client", "mcp"}, {"x-qel-approval-key", state_->approval_key()}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 403u);
  EXPECT_EQ(status_of(d), "pending");
}

TEST_F(McpApprovals, ToolsOfAFamilyThatCannotActAskForNoApproval) {
  // Each such tool stands for a binding that answers 501 (none is left).
  for (const auto& row : writes::unserved_families()) {
    std::string path(row.path);
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "dst-1");
    auto r = call(std::string(row.method), path, row.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 501u) << row.tool << ": " << r.body;
    std::size_t before = seen_count();
    EXPECT_EQ(error(std::string(row.tool), {{"integrationId", "dst-1"}}),
              std::string(row.tool) + " is not available yet in this qel engine. Nothing was changed.");
    EXPECT_EQ(seen_count(), before) << row.tool << " sends no request";
  }
  EXPECT_EQ(Json::parse(call("GET", "/v1/decisions").body)["data"], Json::array());
}

// The destination tools take the approval road to the destination routes:
// pause and resume change its state, a sync starts its push.
TEST_F(McpApprovals, TheDestinationToolsActOnceApproved) {
  auto added = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES ('dst-1', "
        "'Product analytics', 'mixpanel', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  });
  ASSERT_TRUE(added) << added.error().chain();
  auto destination = [&] { return Json::parse(call("GET", "/v1/destinations/dst-1").body); };
  auto approved = [&](const std::string& tool) {
    Json asked = answer(tool, {{"integrationId", "dst-1"}});
    EXPECT_EQ(asked["status"], "pending") << tool << ": " << asked.dump();
    std::string d = asked["decision_id"];
    EXPECT_EQ(decide(d, "approve").status, 200u) << tool;
    return answer(tool, {{"integrationId", "dst-1"}, {"decision_id", d}});
  };

  Json paused = approved("pause_integration");
  EXPECT_EQ(paused["state"], "inactive") << paused.dump();
  EXPECT_EQ(paused["message"], "Paused Product analytics: it no longer syncs on its schedule.");
  EXPECT_EQ(destination()["state"], "paused");

  Json resumed = approved("resume_integration");
  EXPECT_EQ(resumed["state"], "active") << resumed.dump();
  EXPECT_EQ(destination()["state"], "active");

  EXPECT_TRUE(destination()["lastJobId"].is_null());
  Json synced = approved("sync_integration");
  EXPECT_EQ(synced["message"], "Started a sync of Product analytics.") << synced.dump();
  EXPECT_TRUE(destination()["lastJobId"].is_string());
  // The push has nothing to send; it ends before the engine stops.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (state_->running().is_running("dst-1") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(state_->running().is_running("dst-1"));
}

// The post tools and the chat dashboards reach their served families: with
// posting off the engine's own sentence comes back, and nothing is recorded.
TEST_F(McpApprovals, ThePostToolsReachTheSocialRoutes) {
  EXPECT_EQ(error("save_post", {{"text", "Hello"}}), "Social posting is off. Turn it on in Settings \u25b8 Social.");
  EXPECT_EQ(Json::parse(call("GET", "/v1/decisions").body)["data"], Json::array());
  // With posting on, the draft is saved at once and the answer is the post.
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "social_enabled", "on"));
  Json saved = answer("save_post", {{"text", "Hello"}});
  EXPECT_EQ(saved["status"], "draft") << saved.dump();
  EXPECT_EQ(Json::parse(call("GET", "/v1/decisions").body)["data"], Json::array());
}

// The custom destination and action tools reach the sync routes: the
// engine's own sentences come back, and nothing waits for approval.
TEST_F(McpApprovals, TheDestinationFileToolsReachTheSyncRoutes) {
  EXPECT_EQ(error("save_custom_destination", {{"id", "bigquery"}, {"yaml", "destination: bigquery"}}),
            "`bigquery` is a built-in destination and cannot be overwritten.");
  EXPECT_EQ(Json::parse(call("GET", "/v1/custom-destinations").body)["data"], Json::array());
  EXPECT_EQ(Json::parse(call("GET", "/v1/decisions").body)["data"], Json::array());
}

TEST_F(McpApprovals, ThroughTheEnginesOwnMcpProcess) {
  const std::vector<std::string> args = {"--workspace", dir_.path().string()};
  auto first = test::run_mcp_binary(dir_, args, test::one_call("pause_source", {{"sourceId", source}}));
  ASSERT_EQ(first.status, 0);
  Json asked = Json::parse(test::call_result(first.out)["content"][0]["text"].get<std::string>());
  std::string d = asked["decision_id"];
  EXPECT_EQ(asked["approve_url"], "qel://approvals/" + d);
  ASSERT_EQ(decide(d, "approve").status, 200u);
  auto second =
      test::run_mcp_binary(dir_, args, test::one_call("pause_source", {{"decision_id", d}, {"sourceId", source}}));
  Json done = test::call_result(second.out);
  EXPECT_EQ(done["isError"], false) << second.out;
  EXPECT_EQ(Json::parse(done["content"][0]["text"].get<std::string>())["message"],
            "Paused Shop: it no longer syncs on its schedule.");
  EXPECT_EQ(state(), "paused");
  EXPECT_EQ(status_of(d), "used");

  const std::string secret = "sk-live-7f3a9";
  auto third = test::run_mcp_binary(
      dir_, args, test::one_call("infer_connector_schema", {{"id", "c1"}, {"secrets", {{"token", secret}}}}));
  EXPECT_THAT(test::call_result(third.out)["content"][0]["text"].get<std::string>(),
              HasSubstr("No connector found for \"c1\""));
  std::string log = test::read_file(dir_.path() / "logs" / "mcp.log");
  EXPECT_THAT(log, HasSubstr("tool call tool=\"pause_source\""));
  EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(McpApprovals, SecretValuesStayOutOfLogsDecisionsAndErrors) {
  const std::string secret = "sk-live-7f3a9";
  slog::Capture log;
  std::vector<std::string> texts = {
      error("infer_connector_schema", {{"id", "c1"}, {"secrets", {{"token", secret}}}}),
      error("pause_source", {{"sourceId", source}, {"secrets", {{"token", secret}}}}),
  };
  for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  EXPECT_EQ(texts[1], "secrets isn't an argument here.");
  for (const auto& r : log.records()) EXPECT_EQ(r.line.find(secret), std::string::npos) << r.line;
  auto rows = state_->control().with([](sqlite::Connection& c) {
    auto st = c.prepare("SELECT count(*) FROM mcp_decisions");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st ? st->column_text(0).value_or("") : std::string();
  });
  EXPECT_EQ(rows, "0");
}

}  // namespace
