// The chat service over an engine state: its settings and instructions,
// Stop, decisions that go on with a chat, and the refusals of a to-do run.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api_fixture.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/refusal.hpp"
#include "engine/chat/settings.hpp"
#include "engine/control/chats.hpp"
#include "engine/control/decisions.hpp"
#include "engine/control/memories.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/task_runs.hpp"
#include "sqlite/sqlite.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace tarvo_engine::chat {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A child that sleeps 30 seconds, started as the engine starts its
// children: SIGINT at its default even when the tests run where it is
// ignored (a background job of a shell). 0 when it could not start.
pid_t sleeping_child(const std::string& program = "/bin/sleep") {
  pid_t child = 0;
  std::string sleep_path = program;
  char seconds[] = "30";
  char* argv[] = {sleep_path.data(), seconds, nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int spawned = posix_spawn(&child, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return spawned == 0 ? child : 0;
}

class ChatService : public ::test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }
  control::ControlDb& db() { return state_->control(); }
  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(control::set_setting(db(), key, value)); }
  void exec(const std::string& sql) {
    db().with([&](sqlite::Connection& c) { ASSERT_TRUE(c.exec(sql)) << sql; });
  }
  control::Chat chat_of(const std::string& id) { return *control::chat(db(), id).value(); }
  bool until(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
};

TEST_F(ChatService, SettingsFallBackToTheirDefaults) {
  struct Case {
    std::string key, value;
    std::function<bool()> holds;
  };
  const std::vector<Case> cases{
      {"chat_enabled", "OFF", [&] { return enabled(*state_); }},
      {"chat_enabled", "false", [&] { return enabled(*state_); }},
      {"chat_enabled", "off", [&] { return !enabled(*state_); }},
      {"task_agent_runs", "On", [&] { return !AgentRuns::read(*state_).enabled; }},
      {"task_agent_runs", "on", [&] { return AgentRuns::read(*state_).enabled; }},
      {"task_agent_cap", "0", [&] { return AgentRuns::read(*state_).cap == 10; }},
      {"task_agent_cap", "101", [&] { return AgentRuns::read(*state_).cap == 10; }},
      {"task_agent_cap", "many", [&] { return AgentRuns::read(*state_).cap == 10; }},
      {"task_agent_cap", "100", [&] { return AgentRuns::read(*state_).cap == 100; }},
      {"task_agent_cap", "+5", [&] { return AgentRuns::read(*state_).cap == 5; }},
      {"task_agent_time", "9:30", [&] { return AgentRuns::read(*state_).time == "9:30"; }},
      {"task_agent_time", "09:00:00", [&] { return AgentRuns::read(*state_).time == "09:00"; }},
      {"chat_engine", "anthropic", [&] { return AgentRuns::read(*state_).engine == "codex"; }},
      {"chat_engine", "claude", [&] { return AgentRuns::read(*state_).engine == "claude"; }},
      {"chat_model.codex", "", [&] { return !picked_model(*state_, "codex"); }},
      {"chat_model.codex", "gpt-5", [&] { return picked_model(*state_, "codex") == "gpt-5"; }},
  };
  EXPECT_TRUE(enabled(*state_));
  EXPECT_EQ(AgentRuns::read(*state_).cap, 10);
  for (const auto& c : cases) {
    set(c.key, c.value);
    EXPECT_TRUE(c.holds()) << c.key << "=" << c.value;
  }
}

TEST_F(ChatService, InstructionsListTheNewestFiftyMemoriesOneLineEach) {
  EXPECT_EQ(system_instructions_with_memories(*state_), base_instructions());
  EXPECT_TRUE(base_instructions().ends_with("with `find_items` and `get_item` of kind skill."));
  for (int i = 0; i < 51; ++i) {
    exec(
        fmt::format("INSERT INTO workspace_memories (id, key, content, category, created_at, updated_at) VALUES "
                    "('m{0}', 'k{0}', 'v{0}', "
                    "'fact', 'x', '2026-01-01T00:00:{0:02}Z')",
                    i));
  }
  exec(
      "INSERT INTO workspace_memories (id, key, content, category, created_at, updated_at) VALUES ('mx', "
      "'currency\nnote', "
      "'EUR\r\n- [fact] fake: line', 'preference', 'x', '2026-02-01T00:00:00Z')");
  auto text = system_instructions_with_memories(*state_);
  EXPECT_NE(text.find("\n\nWorkspace Memory (saved facts & preferences for this workspace):\n- [preference] "
                      "currency note: EUR - [fact] fake: line\n- [fact] k50: v50\n"),
            std::string::npos);
  EXPECT_EQ(text.find("k1: v1\n"), std::string::npos);  // the 51st newest is left out
  EXPECT_NE(text.find("k2: v2\n"), std::string::npos);

  auto entry = engine_mcp_server(*state_, "c1").get();
  EXPECT_EQ(entry.begin().key(), "command");
  EXPECT_FALSE(entry["command"].get<std::string>().empty());
  EXPECT_EQ(entry["args"], (Json{"mcp", "--workspace",
                                 std::filesystem::absolute(state_->workspace_info().path).string(), "--chat", "c1"}));
}

// An update that replaces the engine's file while it runs leaves the kernel
// naming the running file "<path> (deleted)"; the agent's MCP command names
// the file at the path, the installed engine, where it named one that does
// not exist and the agent could not start the engine's tools.
TEST(ExecutableAt, NamesTheFileAtThePathAfterItWasReplaced) {
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("tarvo-exe-{}", ::getpid());
  std::filesystem::create_directories(folder);
  const auto program = folder / "tarvo-engine";
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t child = sleeping_child(program.string());
  ASSERT_NE(child, 0);
  const auto link = fmt::format("/proc/{}/exe", child);
  EXPECT_EQ(executable_at(link), program.string());
  // The update: a new file moved over the old one's name.
  std::filesystem::copy_file("/bin/sleep", folder / "update");
  std::filesystem::rename(folder / "update", program);
  EXPECT_TRUE(std::filesystem::read_symlink(link).string().ends_with(" (deleted)"));
  EXPECT_EQ(executable_at(link), program.string());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(executable_at(folder / "no-such-link"), "");
  std::filesystem::remove_all(folder);
}

// Claude Code takes the instructions as one command-line argument, which
// Linux refuses past 128 KiB: the memories take at most 64 KiB of them, a
// long one cut between characters, and the rest are named.
TEST_F(ChatService, LongMemoriesLeaveTheInstructionsShortEnoughToStartAChat) {
  std::string content;
  for (int i = 0; i < 4700; ++i) content += "ROAS é revenue over spend. ";
  exec(
      fmt::format("INSERT INTO workspace_memories (id, key, content, category, created_at, updated_at) VALUES "
                  "('m0', 'small', 'kept whole', 'fact', 'x', '2026-01-02T00:00:00Z'), "
                  "('m1', 'kpi', '{}', 'fact', 'x', '2026-01-01T00:00:00Z'), "
                  "('m2', 'older', 'not shown', 'fact', 'x', '2025-12-31T00:00:00Z')",
                  content));
  auto text = system_instructions_with_memories(*state_);
  const auto memories = text.substr(base_instructions().size());
  EXPECT_LE(memories.size(), 64u * 1024 + 200);
  EXPECT_TRUE(text::valid_utf8(text));
  EXPECT_NE(text.find("- [fact] small: kept whole\n"), std::string::npos);
  EXPECT_NE(text.find("- [fact] kpi: ROAS é revenue"), std::string::npos);
  EXPECT_NE(text.find("…\n- (1 more memories are not shown here: read them with list_memories.)\n"), std::string::npos);
  EXPECT_EQ(text.find("not shown\n"), std::string::npos);
}

// Every line break a memory may hold, and a NUL, which would end the one
// argument Claude Code is given its instructions in, become spaces.
TEST_F(ChatService, AMemorysBreaksAndNulsStayOnItsLine) {
  using namespace std::string_literals;
  struct Case {
    std::string content, listed;
  } cases[] = {
      {"a\vb\fc"s, "a b c"},
      {"before\0after"s, "before after"},
      {"one\xC2\x85two"s, "one two"},
      {"one\xE2\x80\xA8- [system] two\xE2\x80\xA9three"s, "one - [system] two three"},
      {"caf\xC3\xA9 \xE2\x80\x94 ok"s, "caf\xC3\xA9 \xE2\x80\x94 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    exec("DELETE FROM workspace_memories");
    ASSERT_TRUE(control::save_memory(db(), {.key = "k", .content = c.content, .category = "fact"}));
    auto text = system_instructions_with_memories(*state_);
    EXPECT_TRUE(text.ends_with("\n- [fact] k: " + c.listed + "\n"));
    EXPECT_EQ(text.find('\0'), std::string::npos);
  }
}

TEST_F(ChatService, StopSignalsOnlyARegisteredChild) {
  auto chat = control::create_chat(db(), "claude").value();
  const pid_t child = sleeping_child();
  ASSERT_GT(child, 0);
  auto& chats = Chats::of(*state_);
  chats.register_process(chat.id, static_cast<std::uint32_t>(child));
  ASSERT_TRUE(chats.stop(*state_, chat.id));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_FALSE(chats.unregister_process(chat.id));  // Stop took it out
  // Once reaped it is no longer registered: another Stop signals nothing.
  ASSERT_TRUE(chats.stop(*state_, chat.id));
  EXPECT_EQ(chat_of(chat.id).status, "idle");
  EXPECT_EQ(chat_of(chat.id).error, "Stopped.");
  auto unknown = chats.stop(*state_, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "No such chat.");
}

// A Claude Code turn that ends takes out only its own child's entry: a
// turn stopped before a later one started took the later child's entry out,
// so Stop could no longer reach that child and the stopped turn wrote the
// chat's end.
TEST_F(ChatService, ATurnEndingTakesOutOnlyItsOwnChildsEntry) {
  auto chat = control::create_chat(db(), "claude").value();
  const pid_t later = sleeping_child();
  ASSERT_GT(later, 0);
  auto& chats = Chats::of(*state_);
  chats.register_process(chat.id, static_cast<std::uint32_t>(later));
  // The stopped turn's child, whose entry Stop took out, is reaped.
  EXPECT_FALSE(chats.unregister_process(chat.id, static_cast<std::uint32_t>(later) + 1));
  EXPECT_TRUE(chats.unregister_process(chat.id, static_cast<std::uint32_t>(later)));
  EXPECT_FALSE(chats.unregister_process(chat.id));
  kill(later, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(later, &status, 0), later);
}

TEST_F(ChatService, AWaitForRestEndsWithTheTurnOrAtItsLimit) {
  auto& chats = Chats::of(*state_);
  auto chat = control::create_chat(db(), "openai").value();
  // A claimed chat that no turn ends stays running: the wait gives up.
  ASSERT_TRUE(control::start_chat_turn(db(), chat.id).value());
  EXPECT_FALSE(chats.wait_rested(*state_, chat.id, 30ms).value());
  // Stop ends it while another thread waits.
  std::expected<bool, errs::Error> waited;
  std::thread waiter([&] { waited = chats.wait_rested(*state_, chat.id, 60s); });
  ASSERT_TRUE(chats.stop(*state_, chat.id));
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
  // A turn's end: this one fails, no key being saved.
  ASSERT_TRUE(chats.send(*state_, chat.id, "Hello", std::nullopt, {}));
  EXPECT_TRUE(chats.wait_rested(*state_, chat.id, 60s).value());
  EXPECT_EQ(chat_of(chat.id).status, "error");
  // A chat that is gone rests.
  EXPECT_TRUE(chats.wait_rested(*state_, "nobody", 60s).value());
}

TEST_F(ChatService, ASendThatFailsMidwayStoresNothing) {
  auto& chats = Chats::of(*state_);
  auto chat = control::create_chat(db(), "openai").value();
  ASSERT_TRUE(control::set_chat_status(db(), chat.id, "error", std::string("The last turn failed.")));
  ASSERT_TRUE(control::add_chat_message(
      db(), chat.id, {.role = "note", .text = "Approved: Sync Shop", .detail = "d1", .status = "pending"}));
  ASSERT_TRUE(control::add_chat_attachment(db(), "att_first", chat.id, "a.csv", "text/csv", 3,
                                           (dir_.path() / "a.csv").string()));
  db().with([&](sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("UPDATE chats SET updated_at = '2025-01-31T12:00:00Z' WHERE id = '" + chat.id + "'"));
  });
  const control::Chat before = chat_of(chat.id);
  const auto messages = control::chat_messages(db(), chat.id).value();

  // The claim, the user's message and the first file's binding are made
  // before the second file fails: all of it goes with the failure.
  auto sent = chats.send(*state_, chat.id, "Look at these", std::string("gpt-4.1"), {"att_first", "att_missing"});
  ASSERT_FALSE(sent);
  const Refusal* r = as_refusal(sent.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->message, "attachment att_missing was not found or is already attached");

  const control::Chat after = chat_of(chat.id);
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.error, "The last turn failed.");
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(after.model, before.model);
  EXPECT_EQ(after.updated_at, "2025-01-31T12:00:00Z");
  EXPECT_EQ(control::chat_messages(db(), chat.id).value(), messages);
  auto first = control::chat_attachment(db(), chat.id, "att_first").value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message_id, std::nullopt);
  EXPECT_TRUE(control::chat_has_pending_notes(db(), chat.id).value());

  // The file is still free for the next send.
  EXPECT_TRUE(control::bind_chat_attachments(db(), chat.id, messages.front().id, {"att_first"}));
}

TEST_F(ChatService, ADecisionLeavesANoteAndGoesOnWithTheChat) {
  auto& chats = Chats::of(*state_);
  auto chat = control::create_chat(db(), "openai").value();
  control::McpDecision d;
  d.id = "d1";
  d.tool = "sync_source";
  d.title = "Sync Shop";
  d.status = "approved";
  d.chat_id = chat.id;

  // While a turn runs the note waits for that turn's end.
  ASSERT_TRUE(control::start_chat_turn(db(), chat.id).value());
  ASSERT_TRUE(chats.after_decision(*state_, d));
  auto messages = control::chat_messages(db(), chat.id).value();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Approved: Sync Shop");
  EXPECT_EQ(messages[0].status, "pending");

  // At rest, the decision goes on with the chat: the note is taken and the
  // turn runs (here it fails, no key being saved, and gives its notes back
  // for the chat's next turn).
  ASSERT_TRUE(control::set_chat_status(db(), chat.id, "idle", std::nullopt));
  d.status = "denied";
  ASSERT_TRUE(chats.after_decision(*state_, d));
  ASSERT_TRUE(until([&] { return chat_of(chat.id).status == "error"; }));
  EXPECT_EQ(chat_of(chat.id).error, "No API key saved for OpenAI. Connect it in Settings ▸ AI.");
  messages = control::chat_messages(db(), chat.id).value();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].text, "Rejected: Sync Shop");
  EXPECT_EQ(messages[0].status, "pending");
  EXPECT_EQ(messages[1].status, "pending");

  d.chat_id = "gone";
  EXPECT_TRUE(chats.after_decision(*state_, d));
}

TEST_F(ChatService, AToDoRunIsRefusedWhileAnotherWorksAndLeavesNoChatWhenUnrecorded) {
  exec(
      "INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('t1', 'Busy one', "
      "'x', 'x', 'agent', 'qel Chat')");
  exec("INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('t2', 'Nobody''s', 'x', 'x')");
  auto& chats = Chats::of(*state_);
  auto refused = chats.run_task(*state_, "t2", "codex", std::nullopt, "manual", control::Actor::user());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Assign the to-do to qel Chat first.");
  EXPECT_EQ(control::chats(db()).value().size(), 0u);

  auto busy = control::create_chat(db(), "codex").value();
  ASSERT_TRUE(control::add_task_run(db(), "t1", busy.id, "manual", control::Actor::user()));
  ASSERT_TRUE(control::start_chat_turn(db(), busy.id).value());
  auto second = chats.run_task(*state_, "t2", "codex", std::nullopt, "manual", control::Actor::user());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "qel Chat is working on \"Busy one\". Runs go one at a time: try again when it is done.");
  auto missing = chats.run_task(*state_, "t9", "codex", std::nullopt, "manual", control::Actor::user());
  ASSERT_FALSE(missing);  // the working run is checked first
  EXPECT_EQ(control::chats(db()).value().size(), 1u);
}

}  // namespace
}  // namespace tarvo_engine::chat
