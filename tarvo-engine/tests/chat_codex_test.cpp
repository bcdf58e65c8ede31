// Codex turns through the chat service and the Codex app server's stand-in:
// the start with the user's MCP servers off, the handshake, threads made
// and resumed, declined requests, a crash, the reply limit, Stop, the
// model list, and the pure helpers of the client.
#include <csignal>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "chat_agents.hpp"
#include "engine/chat/refusal.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/task_runs.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::chat::codex {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(CodexHelpers, TheUsersServersAreTurnedOffButTheEnginesOwn) {
  struct Case {
    const char* table;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"qel-desktop":{},"files":{},"search":{}})", {"files", "search"}},
      {R"({"qel-desktop":{}})", {}},
      {R"({})", {}},
      {R"({"QEL-desktop":1," qel-desktop":2})", {"QEL-desktop", " qel-desktop"}},
      {R"([1,2])", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(other_mcp_servers(JsonValue(Json::parse(c.table))), c.want) << c.table;

  auto plain = server_arguments({});
  auto with = server_arguments({"files", "search"});
  ASSERT_EQ(with.size(), plain.size() + 4);
  EXPECT_EQ(plain.front(), "app-server");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--disable"), 24);
  EXPECT_EQ(
      std::vector<std::string>(with.end() - 4, with.end()),
      (std::vector<std::string>{"-c", "mcp_servers.files.enabled=false", "-c", "mcp_servers.search.enabled=false"}));
  // After the features turned off: live web search and no patch tool, the last fixed arguments.
  ASSERT_EQ(plain.size(), 1u + 48u + 4u);
  EXPECT_EQ(std::vector<std::string>(plain.begin() + 1, plain.begin() + 3),
            (std::vector<std::string>{"--disable", "shell_tool"}));
  EXPECT_EQ(std::vector<std::string>(plain.end() - 6, plain.end()),
            (std::vector<std::string>{"--disable", "workspace_dependencies", "-c", "web_search=\"live\"", "-c",
                                      "include_apply_patch_tool=false"}));
}

TEST(CodexHelpers, ModelEntriesPdfNotesAndMessages) {
  struct Case {
    const char* entry;
    std::optional<models::ChatModel> want;
  } cases[] = {
      {R"({"model":"a","id":"b","displayName":"A","isDefault":true})", models::ChatModel{"a", "A", true}},
      {R"({"id":"b"})", models::ChatModel{"b", "b", false}},
      {R"({"id":7})", std::nullopt},
      {R"({"id":"b","hidden":true})", std::nullopt},
      {R"({"id":"b","hidden":"true","isDefault":"yes"})", models::ChatModel{"b", "b", false}},
      {R"({"model":"","displayName":3})", models::ChatModel{"", "", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_from_entry(JsonValue(Json::parse(c.entry))), c.want) << c.entry;
  EXPECT_EQ(
      visible_models(JsonValue(Json::parse(R"([{"id":"x","isDefault":true},{"id":"y","isDefault":true}])"))).size(),
      2u);
  EXPECT_EQ(default_model(JsonValue(Json::parse(R"({"data":[{"id":"x"},{"model":"y","isDefault":true}]})"))), "y");
  EXPECT_EQ(default_model(JsonValue(Json::parse(R"({"models":[{"id":"x"}]})"))), "x");
  EXPECT_EQ(default_model(JsonValue(Json::parse(R"({"data":"none"})"))), std::nullopt);

  auto attachment = [](std::string id, std::string name, std::string mime) {
    control::ChatAttachment a;
    a.id = std::move(id);
    a.filename = std::move(name);
    a.mime_type = std::move(mime);
    a.storage_path = "/files/" + a.filename;
    return a;
  };
  std::vector<control::ChatAttachment> given{
      attachment("x1", "a.pdf", "application/pdf"), attachment("i1", "b.png", "image/png"),
      attachment("x2", "c.pdf", "application/pdf"), attachment("x3", "d.pdf", "application/pdf; charset=binary"),
      attachment("x4", "e.pdf", "APPLICATION/PDF")};
  EXPECT_EQ(pdf_attachment_names(pdf_attachments(given)), (std::vector<std::string>{"a.pdf (id=x1)", "c.pdf (id=x2)"}));
  EXPECT_EQ(
      turn_input("Read these", given).get(),
      (Json::array({Json{{"type", "text"},
                         {"text",
                          "Read these\n\n[Attached PDF(s): a.pdf (id=x1), c.pdf (id=x2). Note: Codex does not read "
                          "binary PDFs directly; switch to Claude for native PDF reading if needed.]"}},
                    Json{{"type", "localImage"}, {"path", "/files/b.png"}}})));
  EXPECT_EQ(turn_input("Plain", {given[3]}).get(), (Json::array({Json{{"type", "text"}, {"text", "Plain"}}})));

  auto request = read_message(R"({"jsonrpc":"2.0","id":5,"method":"item/fileChange/requestApproval","params":{}})");
  ASSERT_TRUE(request && std::holds_alternative<ServerRequest>(*request));
  EXPECT_EQ(decline("item/fileChange/requestApproval").get(), (Json{{"decision", "decline"}}));
  EXPECT_EQ(decline("item/tool/requestUserInput").get(), (Json{{"action", "decline"}}));
  auto error = read_message(R"({"id":3,"error":{"code":1}})");
  ASSERT_TRUE(error && std::holds_alternative<Reply>(*error));
  EXPECT_EQ(std::get<Reply>(*error).error, "error");
  for (const char* skipped : {"nonsense", "[]", R"({"id":-1})", R"({"id":"a"})", R"({"id":1.5})", R"({})"}) {
    EXPECT_FALSE(read_message(skipped)) << skipped;
  }
  auto n = read_message(R"({"method":"turn/completed","id":"text-id","params":{"threadId":"t"}})");
  ASSERT_TRUE(n && std::holds_alternative<Notification>(*n));
  // Arguments nested past reason: the line is passed over, not copied
  // recursively to the end of the stack.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  EXPECT_FALSE(read_message(R"({"method":"item/started","params":{"item":{"arguments":)" + deep + "}}}"));
  EXPECT_TRUE(read_message(R"({"method":"item/started","params":{"item":{"arguments":"[[[[[[[["}}})"));

  auto item = tool_item(JsonValue(Json::parse(
      R"({"type":"commandExecution","id":"c1","command":"ls  -la","status":"failed","error":{"message":"denied"}})")));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->tool, "shell");
  EXPECT_EQ(item->detail, "ls -la");
  EXPECT_TRUE(item->failed);
  EXPECT_EQ(item->error_detail, "denied");
  EXPECT_FALSE(tool_item(JsonValue(Json::parse(R"({"type":"reasoning","id":"r"})"))));
}

class CodexTurns : public ::test::chat_agents::AgentChats {
 protected:
  void SetUp() override {
    AgentChats::SetUp();
    install("codex");
    chats().set_codex_reply_limit(10s);
  }
  // The messages the engine wrote to the app server, parsed.
  std::vector<Json> written() {
    std::vector<Json> out;
    for (const auto& l : whole_lines("codex.in")) out.push_back(Json::parse(l));
    return out;
  }
  std::vector<Json> requests(const std::string& method) {
    std::vector<Json> out;
    for (auto& m : written()) {
      if (m.value("method", "") == method) out.push_back(m);
    }
    return out;
  }
  // The chat after a server was ended: its next turn ran idle on a new
  // server (a new probe and server), which resumed the chat's thread.
  void expect_ran_on_a_new_server(const control::Chat& after) {
    EXPECT_EQ(after.status, "idle") << after.error.value_or("");
    EXPECT_EQ(lines("codex.args").size(), 4u);
    EXPECT_EQ(requests("thread/resume").size(), 1u);
  }
  std::vector<std::string> row_lines(const std::string& chat) {
    std::vector<std::string> seen;
    for (const auto& m : messages(chat)) {
      seen.push_back(m.role + "|" + m.text + "|" + m.tool.value_or("-") + "|" + m.detail.value_or("-") + "|" +
                     m.status.value_or("-"));
    }
    return seen;
  }
  // Starts a turn the server holds open, and waits until it is named.
  control::Chat start_hanging_turn() {
    put("hang-turn", "");
    auto chat = control::create_chat(db(), "codex").value();
    EXPECT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
    EXPECT_TRUE(until([&] {
      std::lock_guard lock(chats().codex_mutex());
      return row_lines(chat.id).size() == 4 && chats().codex_server() &&
             chats().codex_server()->turn_of("thr_1") == "turn_1";
    }));
    return chat;
  }
};

TEST_F(CodexTurns, ATurnRunsOnOneSharedServerAndDeclinesEveryRequest) {
  put("mcp.json", R"({"files":{"command":"x"},"qel-desktop":{"command":"y"},"search":{}})");
  slog::Capture cap;
  auto chat = control::create_chat(db(), "codex").value();
  auto after = turn(chat.id, "What sources do I have?");
  EXPECT_EQ(after.status, "idle") << after.error.value_or("");
  EXPECT_EQ(after.native_id, "thr_1");
  EXPECT_EQ(row_lines(chat.id), (std::vector<std::string>{
                                    "user|What sources do I have?|-|-|-",
                                    R"(tool||list_sources|{"limit":5}|done)",
                                    "tool||shell|rm -rf /|failed",
                                    "assistant|You have two sources.|-|-|-",
                                }));
  // The probe, then the server with the user's two servers off.
  auto starts = lines("codex.args");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].find("mcp_servers."), std::string::npos);
  EXPECT_TRUE(starts[1].ends_with("\t-c\tmcp_servers.files.enabled=false\t-c\tmcp_servers.search.enabled=false"))
      << starts[1];
  bool logged = false;
  for (const auto& r : cap.records()) {
    logged = logged || (r.line.find("chat: Codex app-server started") != std::string::npos &&
                        r.line.find("turned_off=2") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(cap.count("chat: declined a Codex request"), 2u);

  // Both requests of the server were declined, each with its own answer.
  std::map<std::int64_t, Json> answers;
  ASSERT_TRUE(until([&] {
    answers.clear();
    for (auto& m : written()) {
      if (!m.contains("method") && m.contains("result")) answers[m["id"].get<std::int64_t>()] = m["result"];
    }
    return answers.size() == 2;
  }));
  EXPECT_EQ(answers[900], (Json{{"decision", "decline"}}));
  EXPECT_EQ(answers[901], (Json{{"action", "decline"}}));

  auto start = requests("thread/start");
  ASSERT_EQ(start.size(), 1u);
  const Json& p = start[0]["params"];
  EXPECT_EQ(p["sandbox"], "read-only");
  EXPECT_EQ(p["approvalPolicy"], "never");
  EXPECT_EQ(p["serviceName"], "qel");
  EXPECT_EQ(p["model"], "gpt-5-codex-0");  // the server's default
  EXPECT_EQ(p["config"]["mcp_servers.qel-desktop"]["default_tools_approval_mode"], "approve");
  EXPECT_EQ(p["config"]["mcp_servers.qel-desktop"]["args"][4], chat.id);
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "sandbox", "approvalPolicy", "developerInstructions", "serviceName",
                                            "config", "model"}));
  auto first = written().front();
  EXPECT_EQ(first["method"], "initialize");
  EXPECT_EQ(first["jsonrpc"], "2.0");
  EXPECT_EQ(first["params"]["clientInfo"]["name"], "qel");

  // The environment of the app server: the allow-list and the login PATH.
  auto env = lines("codex.env");
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=" + login_path_), env.end());
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("TARVO_")) << e;
    EXPECT_EQ(e.find("canary"), std::string::npos) << e;
  }

  // A second chat and the next turn use the same process and thread.
  auto second = control::create_chat(db(), "codex").value();
  EXPECT_EQ(turn(second.id, "Hi").status, "idle");
  EXPECT_EQ(turn(chat.id, "And?").status, "idle");
  EXPECT_EQ(lines("codex.args").size(), 2u);
  EXPECT_EQ(requests("initialize").size(), 2u);  // the probe's and the server's
  EXPECT_EQ(requests("thread/start").size(), 2u);
  EXPECT_EQ(requests("thread/resume").size(), 0u);
  EXPECT_EQ(requests("turn/start").back()["params"]["threadId"], "thr_1");
}

// A line that goes on and on without a line feed is passed over as one
// that cannot be read, without being kept: the turn reads on and ends as
// the server says, and the engine's memory stays as it was.
TEST_F(CodexTurns, AnEndlessLineIsPassedOverWithoutBeingKept) {
  put("long-line", std::to_string(1ull << 30));
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const long peak_before_kib = used.ru_maxrss;
  auto chat = control::create_chat(db(), "codex").value();
  auto after = turn(chat.id, "What sources do I have?");
  EXPECT_EQ(after.status, "idle") << after.error.value_or("");
  EXPECT_EQ(row_lines(chat.id), (std::vector<std::string>{
                                    "user|What sources do I have?|-|-|-",
                                    R"(tool||list_sources|{"limit":5}|done)",
                                    "tool||shell|rm -rf /|failed",
                                    "assistant|You have two sources.|-|-|-",
                                }));
  ::getrusage(RUSAGE_SELF, &used);
  // The line is a GiB; what is kept of it stays far below that.
  EXPECT_LT(used.ru_maxrss - peak_before_kib, 512L * 1024);
}

TEST_F(CodexTurns, ACrashMidTurnStopsTheChatAndTheNextTurnResumesItsThread) {
  auto chat = control::create_chat(db(), "codex").value();
  put("crash-turn", "");
  auto after = turn(chat.id, "Go");
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.error, "Codex stopped.");
  auto rows = row_lines(chat.id);
  EXPECT_EQ(rows.back(), "assistant|You have |-|-|-");
  auto again = turn(chat.id, "Again");
  EXPECT_EQ(again.status, "idle") << again.error.value_or("");
  auto resumed = requests("thread/resume");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["params"]["threadId"], "thr_1");
  EXPECT_EQ(lines("codex.args").size(), 4u);  // a new probe and server
}

// An app server that ends while a process it left behind holds its
// standard output open, quiet or writing on and on, stops its chat as it
// ends; the turn waited for that process and the chat stayed answering.
TEST_F(CodexTurns, AServerThatLeavesItsOutputOpenStopsTheChatAsItEnds) {
  for (const bool chatter : {false, true}) {
    SCOPED_TRACE(chatter ? "writing" : "quiet");
    if (chatter) put("chatter", "");
    put("hold-output", "");
    put("crash-turn", "");
    auto chat = control::create_chat(db(), "codex").value();
    const auto start = std::chrono::steady_clock::now();
    auto after = turn(chat.id, "Go");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(after.status, "error");
    EXPECT_EQ(after.error, "Codex stopped.");
    EXPECT_EQ(row_lines(chat.id).back(), "assistant|You have |-|-|-");
    if (auto pid = read("hold-output.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
}

TEST_F(CodexTurns, AServerThatEndsStopsOnlyTheChatsWhoseTurnsItRan) {
  // The first chat's turn ended on this server; the chat then runs a turn
  // elsewhere (on a server that replaced this one, say) when this one dies
  // in the second chat's turn.
  auto earlier = control::create_chat(db(), "codex").value();
  ASSERT_EQ(turn(earlier.id, "Hi").status, "idle");
  ASSERT_TRUE(control::start_chat_turn(db(), earlier.id).value());
  auto crashing = control::create_chat(db(), "codex").value();
  put("crash-turn", "");
  auto after = turn(crashing.id, "Go");
  EXPECT_EQ(after.error, "Codex stopped.");
  // The server's chats are written in the order of their threads, the
  // earlier chat's first, so it has been passed over by now.
  auto other = chat_of(earlier.id);
  EXPECT_EQ(other.status, "running");
  EXPECT_EQ(other.error, std::nullopt);
}

TEST_F(CodexTurns, RefusalsAndTheReplyLimit) {
  auto chat = control::create_chat(db(), "codex").value();
  put("signed-out", "");
  auto after = turn(chat.id, "Hi");
  EXPECT_EQ(after.error, "Codex is not signed in. Run `codex login` in Terminal, then try again.");
  std::filesystem::remove(bin_ / "signed-out");

  // The server and the thread are made under the generous limit; then only
  // turn/start, which the server never answers, runs under the short one.
  after = turn(chat.id, "Hi");
  ASSERT_EQ(after.status, "idle") << after.error.value_or("");
  {
    auto& c = chats();
    std::lock_guard lock(c.codex_mutex());
    c.codex_server()->set_reply_limit(200ms);
  }
  put("silent-turn-start", "");
  after = turn(chat.id, "Again");
  EXPECT_EQ(after.error, "Codex did not answer turn/start in time.");
  EXPECT_EQ(requests("turn/start").size(), 2u);
  std::filesystem::remove(bin_ / "silent-turn-start");

  std::filesystem::remove(bin_ / "codex");
  {
    auto& c = chats();
    std::lock_guard lock(c.codex_mutex());
    c.codex_server()->kill();
  }
  // Its reader and dispatcher have let go of it: what it does at its end is
  // done before the next turn starts.
  ASSERT_TRUE(until([&] {
    std::lock_guard lock(chats().codex_mutex());
    return !chats().codex_server()->running() && chats().codex_server().use_count() == 1;
  }));
  after = turn(chat.id, "Hi");
  EXPECT_EQ(after.error, "Codex is not installed on this Mac.");
}

TEST_F(CodexTurns, StopInterruptsTheTurnAndKeepsItsStatus) {
  auto chat = start_hanging_turn();
  if (HasFailure()) return;
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  ASSERT_TRUE(until([&] { return requests("turn/interrupt").size() == 1; }));
  auto interrupt = requests("turn/interrupt")[0]["params"];
  EXPECT_EQ(interrupt, (Json{{"threadId", "thr_1"}, {"turnId", "turn_1"}}));
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_EQ(chat_of(chat.id).error, "Stopped.");
}

// Text Codex still sends for a turn after its interrupt is not written into
// the chat that Stop set at rest, nor into the next turn's answer.
TEST_F(CodexTurns, AStoppedTurnsLateTextIsNotWritten) {
  put("late-delta", "");
  auto chat = start_hanging_turn();
  if (HasFailure()) return;
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  ASSERT_TRUE(until([&] { return requests("turn/interrupt").size() == 1; }));
  std::filesystem::remove(bin_ / "hang-turn");
  // The server's lines are handled in their order: once the next turn has
  // ended, the late text has been handled too.
  auto after = turn(chat.id, "Again");
  EXPECT_EQ(after.status, "idle");
  for (const auto& line : row_lines(chat.id)) EXPECT_EQ(line.find("Late words."), std::string::npos) << line;
}

// Codex ends an interrupted turn once it has cleaned up, which may be after
// the next turn started: that late end leaves the new turn running, and a
// second Stop interrupts it.
TEST_F(CodexTurns, AStoppedTurnsLateEndLeavesTheNextTurnToStop) {
  put("hang-turn", "");
  put("late-interrupt", "");
  auto server = [&] {
    std::lock_guard lock(chats().codex_mutex());
    return chats().codex_server();
  };
  auto chat = control::create_chat(db(), "codex").value();
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  // The first turn's text is in whole before the Stop: what comes after it
  // is not written, and a part of it handled only after the Stop would be
  // left out.
  ASSERT_TRUE(until([&] {
    auto rows = row_lines(chat.id);
    return server() && server()->turn_of("thr_1") == "turn_1" && rows.size() == 4 &&
           rows.back() == "assistant|You have two sources.|-|-|-";
  })) << ::testing::PrintToString(row_lines(chat.id));
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  ASSERT_TRUE(until([&] { return requests("turn/interrupt").size() == 1; }));
  ASSERT_TRUE(chats().send(*state_, chat.id, "Again", std::nullopt, {}));
  // The second turn's text comes after the first turn's late end.
  ASSERT_TRUE(until([&] {
    for (const auto& line : row_lines(chat.id))
      if (line.find("two sources.You have two sources.") != std::string::npos) return true;
    return false;
  })) << ::testing::PrintToString(row_lines(chat.id));
  // The start records the id Codex gave the turn once it has the answer;
  // the turn's first lines may be written before that. The late end left
  // the turn to the thread, so its id is the one recorded.
  EXPECT_TRUE(until([&] { return server()->turn_of("thr_1") == "turn_2"; }))
      << server()->turn_of("thr_1").value_or("-");
  EXPECT_EQ(chat_of(chat.id).status, "running");
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  ASSERT_TRUE(until([&] { return requests("turn/interrupt").size() == 2; }));
  EXPECT_EQ(requests("turn/interrupt")[1]["params"], (Json{{"threadId", "thr_1"}, {"turnId", "turn_2"}}));
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_EQ(chat_of(chat.id).error, "Stopped.");
}

// A Stop that comes before Codex named the turn interrupts it once named; a
// Stop while Codex starts a new chat's thread starts no turn at all.
TEST_F(CodexTurns, AStopBeforeCodexNamesTheTurnOrTheThreadStillStopsIt) {
  put("hang-turn", "");
  put("gate-turn-start", "");
  auto server = [&] {
    std::lock_guard lock(chats().codex_mutex());
    return chats().codex_server();
  };
  auto named = control::create_chat(db(), "codex").value();
  ASSERT_TRUE(chats().send(*state_, named.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return requests("turn/start").size() == 1; }));
  ASSERT_TRUE(chats().stop(*state_, named.id));
  put("go-turn-start", "");
  ASSERT_TRUE(until([&] { return requests("turn/interrupt").size() == 1; }));
  EXPECT_EQ(requests("turn/interrupt")[0]["params"], (Json{{"threadId", "thr_1"}, {"turnId", "turn_1"}}));
  ASSERT_TRUE(until([&] { return server()->turn_of("thr_1") == std::nullopt; }));
  EXPECT_EQ(chat_of(named.id).status, "idle");
  EXPECT_EQ(chat_of(named.id).error, "Stopped.");

  // Stopped while Codex starts the thread, then written to again at once:
  // only the later message runs, on the thread of its own start.
  slog::Capture cap;
  put("gate-thread-start", "");
  auto fresh = control::create_chat(db(), "codex").value();
  ASSERT_TRUE(chats().send(*state_, fresh.id, "Hello", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return requests("thread/start").size() == 2; }));
  ASSERT_TRUE(chats().stop(*state_, fresh.id));
  EXPECT_EQ(chat_of(fresh.id).status, "idle");
  EXPECT_EQ(chat_of(fresh.id).error, "Stopped.");
  ASSERT_TRUE(chats().send(*state_, fresh.id, "Again", std::nullopt, {}));
  put("go-thread-start", "");
  ASSERT_TRUE(until([&] { return cap.count("chat: a stopped Codex turn was not started") == 1; }));
  ASSERT_TRUE(until([&] { return requests("turn/start").size() == 2; }));
  const Json later = requests("turn/start")[1]["params"];
  EXPECT_NE(later["input"].dump().find("Again"), std::string::npos) << later.dump();
  EXPECT_EQ(later["input"].dump().find("Hello"), std::string::npos) << later.dump();
  EXPECT_EQ(later["threadId"], chat_of(fresh.id).native_id.value_or(""));
  EXPECT_EQ(requests("turn/start").size(), 2u);
}

// Messages and Stops in quick succession while Codex is slow to name its
// turns: every stopped turn is interrupted once named, and only the last
// message runs.
TEST_F(CodexTurns, QuickStopsAndMessagesLeaveOnlyTheLastTurnRunning) {
  put("hang-turn", "");
  put("gate-turn-start", "");
  auto server = [&] {
    std::lock_guard lock(chats().codex_mutex());
    return chats().codex_server();
  };
  auto chat = control::create_chat(db(), "codex").value();
  ASSERT_TRUE(chats().send(*state_, chat.id, "ONE", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return requests("turn/start").size() == 1; }));
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  ASSERT_TRUE(chats().send(*state_, chat.id, "TWO", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return server()->turn_of("thr_1") == ""; }));
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  ASSERT_TRUE(chats().send(*state_, chat.id, "THREE", std::nullopt, {}));
  put("go-turn-start", "");
  // Codex numbers the turns in the order it is asked for them.
  std::string last;
  ASSERT_TRUE(until([&] {
    const auto starts = requests("turn/start");
    for (std::size_t i = 0; i < starts.size(); ++i)
      if (starts[i]["params"]["input"].dump().find("THREE") != std::string::npos)
        last = "turn_" + std::to_string(i + 1);
    return !last.empty() && server()->turn_of("thr_1") == last &&
           requests("turn/interrupt").size() + 1 == starts.size();
  }));
  for (const auto& i : requests("turn/interrupt")) EXPECT_NE(i["params"]["turnId"], last);
  EXPECT_EQ(chat_of(chat.id).status, "running");
}

// A Stop answers at once while Codex does not answer the interrupt; the
// chat rests.
TEST_F(CodexTurns, StopDoesNotWaitForCodexToAnswerTheInterrupt) {
  put("hang-turn", "");
  put("silent-turn-interrupt", "");
  auto chat = control::create_chat(db(), "codex").value();
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] {
    std::lock_guard lock(chats().codex_mutex());
    return chats().codex_server() && chats().codex_server()->turn_of("thr_1") == "turn_1";
  }));
  auto stopped = std::async(std::launch::async, [&] { return chats().stop(*state_, chat.id).has_value(); });
  EXPECT_TRUE(until([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 3s));
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  ASSERT_TRUE(until([&] { return requests("turn/interrupt").size() == 1; }));
}

// Stop answers while Codex is still starting and one of its start requests
// waits for its reply: it does not wait for the start, which fails later on
// its own.
TEST_F(CodexTurns, StopDoesNotWaitForCodexToStart) {
  slog::Capture cap;
  put("silent-model-list", "");
  chats().set_codex_reply_limit(6s);
  auto chat = control::create_chat(db(), "codex").value();
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return requests("model/list").size() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { return chats().stop(*state_, chat.id).has_value(); });
  // Well inside the reply limit, which a Stop behind the start would wait out.
  EXPECT_TRUE(until([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 3s));
  EXPECT_TRUE(stopped.get());
  // The start's failure is that of a stopped turn: the chat stays at rest.
  ASSERT_TRUE(until([&] { return cap.count("chat: a stopped Codex turn did not start") == 1; }));
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_EQ(chat_of(chat.id).error, "Stopped.");
}

// A chat stopped while the Codex server starts starts neither a thread nor
// a turn once the server is up, and makes no folder (one a delete removed
// stays removed).
TEST_F(CodexTurns, AChatStoppedWhileCodexStartsLeavesNothingBehind) {
  slog::Capture cap;
  put("gate-model-list", "");
  auto chat = control::create_chat(db(), "codex").value();
  ASSERT_TRUE(chats().send(*state_, chat.id, "Go", std::nullopt, {}));
  ASSERT_TRUE(until([&] { return requests("model/list").size() == 1; }));
  ASSERT_TRUE(chats().stop(*state_, chat.id));
  put("go-model-list", "");
  ASSERT_TRUE(until([&] { return cap.count("chat: a stopped Codex turn was not started") == 1; }));
  EXPECT_TRUE(requests("thread/start").empty());
  EXPECT_TRUE(requests("turn/start").empty());
  EXPECT_FALSE(std::filesystem::exists(folder() / "chats" / chat.id));
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_EQ(chat_of(chat.id).error, "Stopped.");
}

TEST_F(CodexTurns, AScheduledToDoRunGoesThroughOnCodex) {
  db().with([&](sqlite::Connection& c) {
    ASSERT_TRUE(
        c.exec("INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES "
               "('t1', 'Weekly review', 'x', 'x', 'agent', 'qel Chat')"));
  });
  auto run = chats().run_task(*state_, "t1", "codex", std::nullopt, "schedule", control::Actor::system());
  ASSERT_TRUE(run) << run.error().chain();
  ASSERT_TRUE(run->chat_id);
  ASSERT_TRUE(until([&] { return chat_of(*run->chat_id).status == "idle"; }));
  auto start = requests("turn/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0]["params"]["input"][0]["text"].get<std::string>().find("Weekly review"), std::string::npos);
}

// A message's text comes in zero or more deltas, and whole in its item's
// end: one that came in no delta is stored from its end, one its deltas
// wrote is not written again.
TEST_F(CodexTurns, AMessageThatCameInNoDeltaIsStoredFromItsEnd) {
  auto chat = control::create_chat(db(), "codex").value();
  put("whole-message", "Both synced today.");
  auto after = turn(chat.id, "Hi");
  EXPECT_EQ(after.status, "idle") << after.error.value_or("");
  EXPECT_EQ(row_lines(chat.id), (std::vector<std::string>{
                                    "user|Hi|-|-|-",
                                    R"(tool||list_sources|{"limit":5}|done)",
                                    "tool||shell|rm -rf /|failed",
                                    "assistant|You have two sources.|-|-|-",
                                    "assistant|Both synced today.|-|-|-",
                                }));
}

TEST_F(CodexTurns, ATurnThatFailsLeavesItsSentence) {
  auto chat = control::create_chat(db(), "codex").value();
  put("fail-turn", "");
  auto after = turn(chat.id, "Hi");
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.error, "The AI's turn failed.");
  std::filesystem::remove(bin_ / "fail-turn");
  put("error-turn", "Rate limit reached.");
  after = turn(chat.id, "Again");
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.error, "Rate limit reached.");
  // No tool row of a failed turn stays running.
  for (const auto& m : messages(chat.id)) EXPECT_NE(m.status, "running");
}

// An error Codex retries by itself is no end of the turn: the chat keeps
// answering, and the turn's own end says how it went.
TEST_F(CodexTurns, AnErrorCodexRetriesLeavesTheTurnRunning) {
  auto chat = control::create_chat(db(), "codex").value();
  put("retry-turn", "");
  ASSERT_TRUE(chats().send(*state_, chat.id, "Hi", std::nullopt, {}));
  // The text after the error is stored after it was read.
  ASSERT_TRUE(until([&] { return row_lines(chat.id).back() == "assistant|You have two sources. Again.|-|-|-"; }));
  EXPECT_EQ(chat_of(chat.id).status, "running");
  EXPECT_EQ(chat_of(chat.id).error, std::nullopt);
  auto second = chats().send(*state_, chat.id, "And?", std::nullopt, {});
  ASSERT_FALSE(second) << "a second turn waits for the first";
  EXPECT_EQ(requests("turn/start").size(), 1u);
  put("retry-go", "");
  ASSERT_TRUE(until([&] { return chat_of(chat.id).status != "running"; }));
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_EQ(chat_of(chat.id).error, std::nullopt);
}

// A server that reads its input, however long a message is, takes it whole:
// the writes that its pipe takes a part of at a time go on where they
// stopped, inside a character too, and the server is not ended.
TEST_F(CodexTurns, AMessageLongerThanThePipeReachesAReadingServerWhole) {
  chats().set_codex_reply_limit(2s);
  auto chat = control::create_chat(db(), "codex").value();
  std::string pasted;
  for (int i = 0; i < (1 << 20); ++i) pasted += "\u00e9\u20ac";
  auto after = turn(chat.id, pasted);
  EXPECT_EQ(after.status, "idle") << after.error.value_or("");
  auto started = requests("turn/start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["params"]["input"][0]["text"], pasted);
  after = turn(chat.id, "Again");
  EXPECT_EQ(after.status, "idle") << after.error.value_or("");
  EXPECT_EQ(lines("codex.args").size(), 2u);  // the probe and one server
}

// A server that reads no more of its input cannot hold a message longer
// than its pipe takes past the reply limit: the turn fails, the server is
// ended, and the next turn runs on a new one.
TEST_F(CodexTurns, AServerThatStopsReadingEndsTheTurnWithinTheReplyLimit) {
  chats().set_codex_reply_limit(1s);
  auto chat = control::create_chat(db(), "codex").value();
  put("deaf", "");
  const std::string pasted(1 << 20, 'x');
  ASSERT_TRUE(chats().send(*state_, chat.id, pasted, std::nullopt, {}));
  ASSERT_TRUE(until([&] { return chat_of(chat.id).status != "running"; }, 15s));
  auto after = chat_of(chat.id);
  EXPECT_EQ(after.status, "error");
  EXPECT_TRUE(after.error == "Codex did not answer turn/start in time." || after.error == "Codex stopped.")
      << after.error.value_or("");
  EXPECT_EQ(after.native_id, "thr_1");

  std::filesystem::remove(bin_ / "deaf");
  chats().set_codex_reply_limit(10s);
  expect_ran_on_a_new_server(turn(chat.id, "Hi"));
}

// A server that ends while a message longer than its pipe is written to it
// (a process it left behind holds its input and reads nothing) leaves the
// chat to the start, which fails the turn once, when the write gives up:
// the server's end does not put the chat at rest before that, so the next
// message, sent as soon as the chat rests, runs whole on a new server and
// keeps its end.
TEST_F(CodexTurns, AServerThatEndsWhileATurnIsHandedOverLeavesTheFailureToTheStart) {
  chats().set_codex_reply_limit(3s);
  auto chat = control::create_chat(db(), "codex").value();
  put("deaf", "");
  put("leave-input", "");
  slog::Capture cap;
  ASSERT_TRUE(chats().send(*state_, chat.id, std::string(1 << 20, 'x'), std::nullopt, {}));
  ASSERT_TRUE(until([&] { return chat_of(chat.id).status != "running"; }, 15s));
  auto after = chat_of(chat.id);
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.error, "Codex did not answer turn/start in time.");
  const std::string failed = "chat turn failed: Codex did not answer turn/start in time.";
  EXPECT_EQ(cap.count(failed), 1u);

  std::filesystem::remove(bin_ / "deaf");
  std::filesystem::remove(bin_ / "leave-input");
  chats().set_codex_reply_limit(10s);
  after = turn(chat.id, "Hi");
  EXPECT_EQ(after.status, "idle") << after.error.value_or("");
  ASSERT_TRUE(until([&] { return cap.count(failed) == 1; }, 15s));
  expect_ran_on_a_new_server(chat_of(chat.id));
  if (auto pid = read("leave-input.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

// A server that closes its input and runs on takes no message more: the
// turn fails, the server is ended, and the next turn runs on a new one.
TEST_F(CodexTurns, AServerThatClosesItsInputButRunsOnIsReplaced) {
  auto chat = control::create_chat(db(), "codex").value();
  put("shut-input", "");
  auto after = turn(chat.id, "Hi");
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.native_id, "thr_1");
  std::filesystem::remove(bin_ / "shut-input");
  expect_ran_on_a_new_server(turn(chat.id, "Again"));
}

// A server whose output ends while it runs on answers nothing more: the
// chat stops, and the next turn starts a new server.
TEST_F(CodexTurns, AServerThatEndsItsOutputButRunsOnIsReplaced) {
  auto chat = control::create_chat(db(), "codex").value();
  put("shut-turn", "");
  auto after = turn(chat.id, "Hi");
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.error, "Codex stopped.");
  expect_ran_on_a_new_server(turn(chat.id, "Again"));
}

TEST_F(CodexTurns, TheRoutesListModelsAndStartTheSignIn) {
  put("pages", "12");
  auto r = ask("GET", "/v1/chat/models?engine=codex");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = Json::parse(r.body);
  ASSERT_EQ(body["data"].size(), 10u);  // ten pages at most, the hidden entries left out
  EXPECT_EQ(body["data"][0], (Json{{"id", "gpt-5-codex-0"}, {"name", "GPT-5 Codex 0"}, {"isDefault", true}}));
  EXPECT_EQ(body["data"][9]["id"], "gpt-5-codex-9");
  EXPECT_EQ(body["picked"], nullptr);
  auto pages = requests("model/list");
  ASSERT_EQ(pages.size(), 11u);  // the start's, then ten pages
  EXPECT_EQ(pages[1]["params"], (Json{{"cursor", nullptr}}));
  EXPECT_EQ(pages[10]["params"], (Json{{"cursor", "p9"}}));

  r = ask("POST", "/v1/chat/codex-login");
  EXPECT_EQ(r.status, 202u) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(until([&] { return read("login") == "started"; }));

  // A server started while signed out refuses the list.
  {
    std::lock_guard lock(chats().codex_mutex());
    chats().codex_server()->kill();
  }
  ASSERT_TRUE(until([&] {
    std::lock_guard lock(chats().codex_mutex());
    return !chats().codex_server()->running();
  }));
  put("signed-out", "");
  r = ask("GET", "/v1/chat/models?engine=codex");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(Json::parse(r.body)["error"], "Codex is not signed in. Run `codex login` in Terminal, then try again.");

  std::filesystem::remove(bin_ / "codex");
  r = ask("POST", "/v1/chat/codex-login");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"Codex is not installed."})");
  r = ask("GET", "/v1/chat/models?engine=codex");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, R"({"error":"Codex is not installed on this Mac."})");

  ASSERT_TRUE(control::set_setting(db(), "chat_enabled", "off"));
  r = ask("GET", "/v1/chat/models?engine=codex");
  EXPECT_EQ(r.status, 403u);
}

}  // namespace
}  // namespace tarvo_engine::chat::codex
