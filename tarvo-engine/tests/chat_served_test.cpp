// Chats on a served engine: own-key turns against fakes of the providers'
// APIs, their retries, guards and limits, Stop, the refusals of bad input,
// attachments, presentations and the runs of to-dos.
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat_fakes.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/refusal.hpp"
#include "engine/chat/tools.hpp"
#include "engine/control/chats.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/task_runs.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"
#include "support/file_size_cap.hpp"
#include "support/refused_writes.hpp"

namespace test::chat_fakes {
namespace {

using namespace std::chrono_literals;

// Writes "the notes" into the named pipe an attachment's file was made,
// once a reader has it open; true once written. Written at the latest when
// it goes, so a message reading the pipe is never left waiting.
struct PipeFeed {
  const std::string& path;
  bool fed = false;
  bool operator()() {
    if (fed) return true;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    fed = ::write(fd, "the notes", 9) == 9;
    ::close(fd);
    return fed;
  }
  ~PipeFeed() { (*this)(); }
};

// Holds the thread that asks for it at the control database's first stamp
// on that thread, until released (or 10 s, told by `waited_out`), so a test
// acts while that thread is part way through its start. Every stamp reads
// `now`.
class FirstStampGate {
 public:
  FirstStampGate(tarvo_engine::control::ControlDb& control, std::chrono::system_clock::time_point now)
      : control_(control) {
    control_.set_clock([this, now] {
      if (std::this_thread::get_id() == held_thread_.load()) {
        std::unique_lock lock(mutex_);
        if (!held_) {
          held_ = true;
          changed_.notify_all();
          waited_out_ = !changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
        }
      }
      return now;
    });
  }
  FirstStampGate(const FirstStampGate&) = delete;
  FirstStampGate& operator=(const FirstStampGate&) = delete;
  ~FirstStampGate() {
    release();
    control_.set_clock({});
  }
  void hold_this_thread() { held_thread_ = std::this_thread::get_id(); }
  // Whether the held thread reached its first stamp within 10 s.
  bool held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool waited_out() {
    std::lock_guard lock(mutex_);
    return waited_out_;
  }

 private:
  tarvo_engine::control::ControlDb& control_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<std::thread::id> held_thread_;
  bool held_ = false, released_ = false, waited_out_ = false;
};

class ChatTurns : public ChatServed {
 protected:
  void SetUp() override {
    ChatServed::SetUp();
    start_served();
  }
  void TearDown() override {
    release();
    ChatServed::TearDown();
  }

  rt::http::Response turn(Json request) { return call("POST", "/v1/chat/byok/turn", request.dump()); }
  std::int64_t count(const std::string& sql) {
    return state_->control().with([&](sqlite::Connection& c) -> std::int64_t {
      auto st = c.prepare(sql);
      if (!st || !st->step().value_or(false)) return -1;
      return st->column_int64(0).value_or(-1);
    });
  }
  void exec(const std::string& sql) {
    state_->control().with([&](sqlite::Connection& c) { ASSERT_TRUE(c.exec(sql)) << sql; });
  }

  // A provider that holds the request until the test lets go.
  void stall() {
    fake.script([this](const test_support::Call&) {
      std::unique_lock lock(hold_mutex_);
      held_.wait_for(lock, 20s, [this] { return released_; });
      return completion_text("late");
    });
  }
  void release() {
    {
      std::lock_guard lock(hold_mutex_);
      released_ = true;
    }
    held_.notify_all();
  }
  bool until(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  std::mutex hold_mutex_;
  std::condition_variable held_;
  bool released_ = false;
};

TEST_F(ChatTurns, AnOpenAiChatAnswersWithTheEnginesTools) {
  // get_workspace is not in this engine yet; list_memories reads through the
  // engine API as it would.
  fake.then(completion_tool_call("call_1", "list_memories", "{}"));
  fake.then(completion_text("You have no sources yet."));
  const std::string chat = new_chat();
  auto made = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(made["title"], "New Chat");
  EXPECT_EQ(made["status"], "idle");

  auto sent = say(chat, {{"text", "What sources do I have?"}});
  EXPECT_EQ(sent.status, 202u) << sent.body;
  EXPECT_EQ(body(sent)["messages"][0]["role"], "user");
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["error"], nullptr);
  EXPECT_EQ(detail["title"], "What sources do I have?");
  ASSERT_EQ(detail["messages"].size(), 3u) << detail.dump();
  EXPECT_EQ(detail["messages"][0]["role"], "user");
  EXPECT_EQ(detail["messages"][0]["text"], "What sources do I have?");
  EXPECT_EQ(detail["messages"][1]["role"], "tool");
  EXPECT_EQ(detail["messages"][1]["tool"], "list_memories");
  EXPECT_EQ(detail["messages"][1]["status"], "done") << detail["messages"][1].dump();
  EXPECT_EQ(detail["messages"][2]["role"], "assistant");
  EXPECT_EQ(detail["messages"][2]["text"], "You have no sources yet.");

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/v1/chat/completions");
  EXPECT_EQ(calls[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(calls[0].has_header("HTTP-Referer"));
  EXPECT_FALSE(calls[0].has_header("X-Title"));
  auto first = Json::parse(calls[0].body);
  EXPECT_EQ(first["model"], "gpt-4.1");
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().starts_with("You are the AI in Chat"));
  EXPECT_EQ(first["messages"][1], (Json{{"role", "user"}, {"content", "What sources do I have?"}}));
  ASSERT_EQ(first["tools"].size(), 50u);
  EXPECT_EQ(first["tools"][0]["type"], "function");
  EXPECT_EQ(first["tools"][0]["function"]["name"], "get_workspace");
  auto second = Json::parse(calls[1].body);
  const auto& last = second["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["tool_call_id"], "call_1");
  EXPECT_EQ(second["messages"][second["messages"].size() - 2]["tool_calls"][0]["id"], "call_1");
  auto seen = actors();
  ASSERT_FALSE(seen.empty());
  for (const auto& a : seen) EXPECT_EQ(a, "agent:qel Chat");
}

// Some providers number their calls afresh in every answer: a call whose id
// the chat holds already has a row of its own, and the earlier call's row
// keeps how that call ended, where both rows took the later call's end.
TEST_F(ChatTurns, ACallIdGivenAgainLeavesTheEarlierCallsRowAsItEnded) {
  auto call_of = [](const std::string& name) {
    return Json{{"id", "call_0"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}};
  };
  fake.then(completion_tool_call("call_0", "list_memories", "{}"));
  fake.then(completion_text("one"));
  fake.then(completion(Json{{"role", "assistant"},
                            {"content", nullptr},
                            {"tool_calls", Json::array({call_of("no_such_tool"), call_of("list_memories")})}},
                       "tool_calls"));
  fake.then(completion_text("two"));
  const std::string chat = new_chat();
  ASSERT_EQ(say(chat, {{"text", "first"}}).status, 202u);
  ASSERT_EQ(rested(chat)["status"], "idle");
  ASSERT_EQ(say(chat, {{"text", "second"}}).status, 202u);
  auto detail = rested(chat);
  ASSERT_EQ(detail["status"], "idle") << detail.dump();
  std::vector<std::array<std::string, 3>> tools;
  for (const auto& m : detail["messages"]) {
    if (m["role"] == "tool") tools.push_back({m["tool"], m["status"], m["detail"]});
  }
  EXPECT_EQ(tools, (std::vector<std::array<std::string, 3>>{
                       {"list_memories", "done", "{}"},
                       {"no_such_tool", "failed", "qel has no tool no_such_tool on this Mac."},
                       {"list_memories", "done", "{}"},
                   }));
  // The provider reads its own ids back.
  auto last = Json::parse(fake.calls().at(3).body)["messages"];
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[last.size() - 2]["tool_call_id"], "call_0");
  EXPECT_EQ(last[last.size() - 1]["tool_call_id"], "call_0");
}

TEST_F(ChatTurns, TheMessagesApiGetsItsHeadersAndTools) {
  fake.then(anthropic_text("Hello."));
  auto r = turn({{"provider", " Claude "}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto outcome = body(r);
  EXPECT_EQ(outcome, (Json{{"provider", "anthropic"},
                           {"model", "claude-sonnet-4-5"},
                           {"answer", "Hello."},
                           {"toolCalls", Json::array()},
                           {"charts", Json::array()}}));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/messages");
  EXPECT_EQ(calls[0].header("x-api-key"), kKey);
  EXPECT_EQ(calls[0].header("anthropic-version"), "2023-06-01");
  auto sent = Json::parse(calls[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "tools", "messages"}));
  EXPECT_EQ(sent["max_tokens"], 8192);
  EXPECT_EQ(sent["tools"].size(), 50u);
  EXPECT_EQ(sent["tools"][0]["name"], "get_workspace");
  EXPECT_TRUE(sent["tools"][0].contains("input_schema"));
  EXPECT_TRUE(sent["system"].get<std::string>().ends_with("approval card is waiting in this chat and stop."));
}

TEST_F(ChatTurns, OpenRouterNamesTheApp) {
  fake.then(completion_text("ok"));
  auto r = turn({{"provider", "openrouter"},
                 {"model", "  "},
                 {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body(r)["model"], "anthropic/claude-sonnet-4.5");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v1/chat/completions");
  EXPECT_FALSE(calls[0].header("HTTP-Referer").empty());
  EXPECT_EQ(calls[0].header("X-Title"), "qel Desktop");
}

TEST_F(ChatTurns, RetriesWaitAndThenTheTurnRouteAnswers502) {
  struct Case {
    const char* name;
    std::vector<test_support::Reply> replies;
    std::size_t calls;
    std::vector<std::chrono::milliseconds> waits;
    unsigned status;
    std::string text;  // the answer or the error
  };
  auto with_retry_after = [](int status, const char* seconds) {
    auto r = anthropic_error(status, "rate_limit_error", "Slow down.");
    r.headers.push_back({"Retry-After", seconds});
    return r;
  };
  auto busy = anthropic_error(503, "overloaded_error", "Busy.");
  const std::vector<Case> cases{
      {"four 503s",
       {busy, busy, busy, busy},
       4,
       {500ms, 1000ms, 2000ms},
       502,
       "Anthropic (503 Service Unavailable): Busy."},
      {"four 529s",
       {with_retry_after(529, "0"), with_retry_after(529, "0"), with_retry_after(529, "0"), with_retry_after(529, "0")},
       4,
       {0ms, 0ms, 0ms},
       502,
       "Anthropic (529 Overloaded): Slow down."},
      {"a 501 at once",
       {anthropic_error(501, "api_error", "Nope.")},
       1,
       {},
       502,
       "Anthropic (501 Not Implemented): Nope."},
      {"Retry-After capped", {with_retry_after(429, "120"), anthropic_text("Done.")}, 2, {15000ms}, 200, "Done."},
      {"Retry-After honoured", {with_retry_after(529, "1.5"), anthropic_text("Done.")}, 2, {1500ms}, 200, "Done."},
      {"not JSON",
       {test_support::Reply{.status = 400, .body = "  <html>upstream broke</html>  "}},
       1,
       {},
       502,
       "Anthropic (400 Bad Request): <html>upstream broke</html>"},
      {"no message",
       {test_support::Reply::json(401, "{}")},
       1,
       {},
       502,
       "Anthropic (401 Unauthorized): Anthropic request failed"},
      {"an error sent as a 200",
       {test_support::Reply::json(200,
                                  R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")},
       1,
       {},
       502,
       "Anthropic sent an answer with no message in it: Overloaded"},
      {"a page sent as a 200",
       {test_support::Reply{.status = 200, .body = "<html>proxy</html>"}},
       1,
       {},
       502,
       "Anthropic sent an answer with no message in it: <html>proxy</html>"},
      {"a 200 of nothing",
       {test_support::Reply::json(200, "{}")},
       1,
       {},
       502,
       "Anthropic sent an answer with no message in it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_waits();
    for (const auto& r : c.replies) fake.then(r);
    const auto before = fake.call_count();
    auto r = turn({{"provider", "anthropic"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.calls) {
      EXPECT_EQ(fake.call_count() - before, c.calls);
    }
    EXPECT_EQ(waits(), c.waits);
    if (c.status == 200) {
      EXPECT_EQ(body(r)["answer"], c.text);
    }
    if (c.status == 502 && !c.text.empty()) {
      EXPECT_EQ(body(r)["error"], c.text);
    }
  }
  // A failure of the transport is answered with its cause, not only with
  // what the engine was doing.
  clear_waits();
  // Every attempt is closed unanswered (libcurl sends one on a reused
  // connection again itself).
  fake.script([](const test_support::Call&) { return test_support::Reply{.hang_up = true}; });
  auto r = turn({{"provider", "anthropic"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}});
  EXPECT_EQ(r.status, 502u) << r.body;
  const std::string error = body(r)["error"];
  EXPECT_TRUE(error.starts_with("calling Anthropic Messages API: ")) << error;
  EXPECT_GT(error.size(), std::string_view("calling Anthropic Messages API: ").size() + 10) << error;
}

// The turn body as the list of its values: provider, model, messages, chat.
TEST_F(ChatTurns, ATurnBodyMayBeTheListOfItsValues) {
  fake.then(completion_text("ok"));
  auto hi = Json::array({{{"role", "user"}, {"content", "hi"}}});
  auto r = turn(Json::array({"openai", "gpt-4.1-mini", hi, nullptr}));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body(r)["model"], "gpt-4.1-mini");
  ASSERT_EQ(fake.call_count(), 1u);
  EXPECT_EQ(Json::parse(fake.calls().at(0).body)["model"], "gpt-4.1-mini");
  // A list of the values in another order is not the body.
  r = turn(Json::array({"openai", hi, nullptr, "gpt-4.1-mini"}));
  EXPECT_EQ(r.status, 422u) << r.body;
  EXPECT_EQ(fake.call_count(), 1u);
}

TEST_F(ChatTurns, TheTurnRouteRefusesWhatItCannotRun) {
  auto hi = Json::array({{{"role", "user"}, {"content", "hi"}}});
  auto r = turn({{"provider", "Gemini "}, {"messages", hi}});
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(body(r)["error"], "Unsupported provider: Gemini ");
  ASSERT_TRUE(state_->secrets()->remove(tarvo_engine::chat::setup::key_item(
      tarvo_engine::chat::setup::ByokProvider::OpenAI, state_->workspace_info().id)));
  r = turn({{"provider", "openai"}, {"messages", hi}});
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(body(r)["error"], "No API key saved for OpenAI. Connect it in Settings ▸ AI.");
  EXPECT_EQ(fake.call_count(), 0u);
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "chat_enabled", "off"));
  r = turn({{"provider", "anthropic"}, {"messages", hi}});
  EXPECT_EQ(r.status, 403u);
}

// An answer whose tool input nests past reason is not read: the engine would
// copy and write it recursively, to the end of its stack. The turn fails
// with the reason; no tool runs.
TEST_F(ChatTurns, AnAnswerNestedPastReasonIsNotRead) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  fake.then(test_support::Reply::json(
      200, R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"tool_use","id":"tu_1",)"
           R"("name":"list_memories","input":{"x":)" +
               deep + R"(}}],"stop_reason":"tool_use"})"));
  auto r = turn({{"provider", "anthropic"}, {"messages", Json::array({{{"role", "user"}, {"content", "go"}}})}});
  EXPECT_EQ(r.status, 502u) << r.body.substr(0, 300);
  EXPECT_EQ(body(r)["error"],
            "Anthropic sent an answer with no message in it: The answer nests more than 128 levels deep.");
  EXPECT_EQ(fake.call_count(), 1u);
}

TEST_F(ChatTurns, TheGuardAndTheStepLimitEndATurn) {
  fake.script([](const test_support::Call&) { return anthropic_tool_use("", "no_such_tool", Json::object()); });
  auto r = turn({{"provider", "anthropic"}, {"messages", Json::array({{{"role", "user"}, {"content", "go"}}})}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(fake.call_count(), 3u);
  auto answer = body(r)["answer"].get<std::string>();
  EXPECT_TRUE(answer.starts_with("Stopped retrying `no_such_tool` after 3 consecutive identical errors: ")) << answer;
  EXPECT_EQ(body(r)["toolCalls"].size(), 3u);
  EXPECT_TRUE(body(r)["toolCalls"][0]["id"].get<std::string>().ends_with(":r0:t0"));
  EXPECT_TRUE(body(r)["toolCalls"][0]["isError"].get<bool>());
  // The second request carries the model's turn and the tool's result.
  auto second = Json::parse(fake.calls().at(1).body)["messages"];
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1]["role"], "assistant");
  EXPECT_EQ(second[1]["content"][0]["type"], "tool_use");
  const auto& result = second[2]["content"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "tool_use_id", "content", "is_error"}));
  EXPECT_EQ(result["tool_use_id"], body(r)["toolCalls"][0]["id"]);
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(Json::parse(result["content"].get<std::string>()), body(r)["toolCalls"][0]["output"]);

  std::atomic<int> n{0};
  fake.script([&n](const test_support::Call&) {
    return completion_tool_call("c" + std::to_string(n), "missing_" + std::to_string(n++), "not json");
  });
  const auto before = fake.call_count();
  r = turn({{"provider", "openai"}, {"messages", Json::array({{{"role", "user"}, {"content", "go"}}})}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(fake.call_count() - before, 24u);
  EXPECT_EQ(body(r)["answer"],
            "Stopped after reaching the 24-step tool limit for this turn. Ask me to continue if you want me to finish "
            "the remaining steps.");
  EXPECT_EQ(body(r)["toolCalls"][0]["input"], Json::object());
}

TEST_F(ChatTurns, StopEndsAStalledRequest) {
  stall();
  const std::string chat = new_chat();
  const auto holders = state_.use_count();
  ASSERT_EQ(say(chat, {{"text", "Take your time"}}).status, 202u);
  ASSERT_TRUE(until([&] { return fake.call_count() == 1; }));
  auto busy = say(chat, {{"text", "again"}});
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(body(busy)["error"], "The AI is still answering. Wait, or press Stop.");
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages WHERE role = 'user'"), 1);

  auto stopped = call("POST", "/v1/chats/" + chat + "/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(body(stopped)["status"], "idle");
  EXPECT_EQ(body(stopped)["error"], "Stopped.");
  // The turn lets go of the request and asks nothing more.
  ASSERT_TRUE(until([&] { return state_.use_count() == holders; }));  // the turn's thread has ended
  EXPECT_EQ(fake.call_count(), 1u);
  auto detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["error"], "Stopped.");
}

// A message sent at once after a Stop starts a turn that Stop still ends,
// and the chat shows it running meanwhile: the stopped turn, ending after the
// new one had started, took the new turn's stop flag out of the registry and
// set the chat to rest "Stopped." while the new turn ran on beyond any Stop.
TEST_F(ChatTurns, ATurnAskedForRightAfterAStopCanBeStoppedToo) {
  stall();
  const std::string chat = new_chat();
  const auto holders = state_.use_count();
  ASSERT_EQ(say(chat, {{"text", "first"}}).status, 202u);
  ASSERT_TRUE(until([&] { return fake.call_count() == 1; }));
  ASSERT_EQ(call("POST", "/v1/chats/" + chat + "/stop").status, 200u);
  ASSERT_EQ(say(chat, {{"text", "second"}}).status, 202u);
  ASSERT_TRUE(until([&] { return fake.call_count() == 2; }));
  // The first turn's thread has ended; the second's runs on.
  ASSERT_TRUE(until([&] { return state_.use_count() == holders + 1; }));
  auto detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["status"], "running");
  EXPECT_EQ(detail["error"], nullptr);

  auto stopped = call("POST", "/v1/chats/" + chat + "/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  ASSERT_TRUE(until([&] { return state_.use_count() == holders; }));
  release();
  detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["error"], "Stopped.");
  EXPECT_EQ(fake.call_count(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages WHERE role = 'assistant'"), 0);
}

// A stopped turn that ends while the next message is still being taken in
// leaves the chat to that message's turn: it set the chat to rest "Stopped."
// over the new turn's claim, before that turn had registered itself, so a
// third message was taken while the second's turn ran.
TEST_F(ChatTurns, AStoppedTurnEndingAsTheNextMessageIsTakenInLeavesItsClaim) {
  stall();
  const std::string chat = new_chat();
  auto up = call("POST", "/v1/chats/" + chat + "/attachments?filename=notes.txt", "soon", "application/octet-stream");
  ASSERT_EQ(up.status, 201u) << up.body;
  const std::string id = body(up)["id"];
  const std::string path = state_->control().with([&](sqlite::Connection& c) -> std::string {
    auto st = c.prepare("SELECT storage_path FROM chat_attachments WHERE id = ?1");
    if (!st || !st->bind(1, id) || !st->step().value_or(false)) return "";
    return st->column_text(0).value_or("");
  });
  // The file becomes a pipe: the second message is taken in once the test
  // writes it.
  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const auto holders = state_.use_count();
  ASSERT_EQ(say(chat, {{"text", "first"}}).status, 202u);
  ASSERT_TRUE(until([&] { return fake.call_count() == 1; }));
  ASSERT_EQ(call("POST", "/v1/chats/" + chat + "/stop").status, 200u);
  auto second = std::async(std::launch::async, [&] {
    return say(chat, {{"text", "second"}, {"attachmentIds", Json::array({id})}});
  });
  PipeFeed feed{path};
  ASSERT_TRUE(until([&] { return count("SELECT count(*) FROM chats WHERE status = 'running'") == 1; }));
  ASSERT_TRUE(until([&] { return state_.use_count() == holders; }));  // the stopped turn's thread has ended
  auto detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["status"], "running");
  EXPECT_EQ(detail["error"], nullptr);
  auto third = say(chat, {{"text", "third"}});
  EXPECT_EQ(third.status, 409u);
  EXPECT_EQ(body(third)["error"], "The AI is still answering. Wait, or press Stop.");

  ASSERT_TRUE(until([&] { return feed(); }));
  ASSERT_EQ(second.get().status, 202u);
  ASSERT_TRUE(until([&] { return fake.call_count() == 2; }));
  release();
  detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["error"], nullptr);
  std::vector<std::string> shown;
  for (const auto& m : detail["messages"])
    shown.push_back(m["role"].get<std::string>() + "|" + m["text"].get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::string>{"user|first", "user|second", "assistant|late"}));
}

// A Stop that comes while a message is still being taken in (its text files
// read into the turn) ends that turn before it asks anything: the turn began
// after the Stop had answered and ran on as if none had come.
TEST_F(ChatTurns, AStopWhileTheMessageIsTakenInEndsItsTurn) {
  const std::string chat = new_chat();
  auto up = call("POST", "/v1/chats/" + chat + "/attachments?filename=notes.txt", "soon", "application/octet-stream");
  ASSERT_EQ(up.status, 201u) << up.body;
  const std::string id = body(up)["id"];
  const std::string path = state_->control().with([&](sqlite::Connection& c) -> std::string {
    auto st = c.prepare("SELECT storage_path FROM chat_attachments WHERE id = ?1");
    if (!st || !st->bind(1, id) || !st->step().value_or(false)) return "";
    return st->column_text(0).value_or("");
  });
  // The file becomes a pipe: the message is taken in once the test writes it.
  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  fake.then(completion_text("never asked"));
  const auto holders = state_.use_count();
  auto sent = std::async(std::launch::async, [&] {
    return say(chat, {{"text", "read it"}, {"attachmentIds", Json::array({id})}});
  });
  // The file's words, once the message reads it; on an early end too, so
  // that the message is not left waiting.
  PipeFeed feed{path};
  ASSERT_TRUE(until([&] { return count("SELECT count(*) FROM chats WHERE status = 'running'") == 1; }));
  auto stopped = call("POST", "/v1/chats/" + chat + "/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  ASSERT_TRUE(until([&] { return feed(); }));
  ASSERT_EQ(sent.get().status, 202u);
  ASSERT_TRUE(until([&] { return state_.use_count() == holders; }));  // the turn's thread has ended
  EXPECT_EQ(fake.call_count(), 0u);
  auto detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["error"], "Stopped.");
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages WHERE role = 'assistant'"), 0);
}

TEST_F(ChatTurns, BadInputIsRefusedAndStoresNothing) {
  const std::string chat = new_chat();
  const std::string other = new_chat();
  auto upload = [&](const std::string& id, const std::string& name, const std::string& bytes) {
    return call("POST", "/v1/chats/" + id + "/attachments?filename=" + name, bytes, "application/octet-stream");
  };
  auto foreign = upload(other, "o.txt", "other chat's");
  ASSERT_EQ(foreign.status, 201u) << foreign.body;
  const std::string foreign_id = body(foreign)["id"];
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    std::string name;
    std::function<rt::http::Response()> ask;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases{
      {"engine Claude", [&] { return call("POST", "/v1/chats", R"({"engine":"Claude"})"); }, 400,
       "A chat runs on codex, claude, openai, or openrouter."},
      {"engine anthropic", [&] { return call("POST", "/v1/chats", R"({"engine":"anthropic"})"); }, 400,
       "A chat runs on codex, claude, openai, or openrouter."},
      {"no engine", [&] { return call("POST", "/v1/chats", "{}"); }, 422, ""},
      {"blank text",
       [&] {
         return say(chat, {{"text", "   "}});
       },
       400, "Write a question or attach a file first."},
      {"six files",
       [&] {
         return say(chat, {{"text", "x"}, {"attachmentIds", Json::array({"1", "2", "3", "4", "5", "6"})}});
       },
       400, "At most 5 files can be attached to one message."},
      {"text named .png", [&] { return upload(chat, "notes.png", "plain words"); }, 400,
       "Unsupported file type for 'notes.png'. Supported: PNG, JPEG, WebP, GIF, PDF, CSV, TSV, TXT, MD, JSON."},
      {"empty file", [&] { return upload(chat, "e.txt", ""); }, 400, "Attached file is empty."},
      {"large image", [&] { return upload(chat, "big.png", png + std::string(10'485'761 - png.size(), 'x')); }, 413,
       "File 'big.png' exceeds the 10 MB limit."},
      {"blank presentation title",
       [&] {
         return call("POST", "/v1/chats/presentations", Json{{"title", "  "}, {"chatId", chat}}.dump());
       },
       500, "Presentation title is required."},
      {"unknown chat",
       [&] {
         return say("nobody", {{"text", "hi"}});
       },
       404, "No such chat."},
      {"unknown chat read", [&] { return call("GET", "/v1/chats/nobody"); }, 404, "No such chat."},
      {"presentation of an unknown chat",
       [&] {
         return call("POST", "/v1/chats/presentations", Json{{"title", "Orphan"}, {"chatId", "nobody"}}.dump());
       },
       404, "No such chat."},
      {"another chat's file", [&] { return call("GET", "/v1/chats/" + chat + "/attachments/" + foreign_id); }, 404,
       "No such attachment."},
  };
  const auto chats = count("SELECT count(*) FROM chats");
  for (const auto& c : cases) {
    auto r = c.ask();
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body(r)["error"], c.error) << c.name;
    }
    EXPECT_EQ(count("SELECT count(*) FROM chat_messages"), 0) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM chat_attachments"), 1) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM chat_presentations"), 0) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM chats"), chats);
  EXPECT_EQ(fake.call_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "chats" / chat / "attachments"));

  // Claude Code and Codex chats take the message and start their turn;
  // without the tools on the PATH it fails with their sentence.
  tarvo_engine::chat::setup::use_login_path((dir_.path() / "no-tools").string());
  for (auto [engine, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"codex", "Codex is not installed on this Mac."}, {"claude", "Claude Code is not installed on this Mac."}}) {
    const std::string id = new_chat(engine);
    EXPECT_EQ(say(id, {{"text", "hi"}}).status, 202u) << engine;
    auto detail = rested(id);
    EXPECT_EQ(detail["status"], "error") << engine;
    EXPECT_EQ(detail["error"], sentence);
  }
  tarvo_engine::chat::setup::use_login_path(std::nullopt);

  // Binding another chat's file fails the send with nothing stored: no
  // message, and the chat rests idle as it was.
  fake.then(completion_text("never"));
  const auto messages = count("SELECT count(*) FROM chat_messages");
  auto bound = say(chat, {{"text", "see file"}, {"attachmentIds", Json::array({foreign_id})}});
  EXPECT_EQ(bound.status, 400u);
  EXPECT_EQ(body(bound)["error"], "attachment " + foreign_id + " was not found or is already attached");
  EXPECT_EQ(body(call("GET", "/v1/chats/" + chat))["status"], "idle");
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages"), messages);

  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "chat_enabled", "off"));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/chats"}, {"DELETE", "/v1/chats/" + chat}, {"GET", "/v1/task-runs"}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 403u) << path;
    EXPECT_EQ(body(r)["error"], "Chat is off. Turn it on in Settings ▸ AI.");
  }
  EXPECT_EQ(call("POST", "/v1/chats/presentations", R"({"title":"Still works"})").status, 201u);
}

// A name longer than a file's name may be (255 bytes with the id before it)
// is kept whole in the record; the file on disk keeps its start and its
// extension.
TEST_F(ChatTurns, AFileWithALongNameIsStoredAndReadBack) {
  const std::string chat = new_chat();
  struct Case {
    std::string sent;
    std::string on_disk;  // after the id and its hyphen
  };
  const std::string long_stem(300, 'q');
  const std::vector<Case> cases{
      {long_stem + ".csv", std::string(214, 'q') + ".csv"},
      {std::string(214, 'r') + ".txt", std::string(214, 'r') + ".txt"},  // 255 bytes in all
      {std::string(215, 's') + ".txt", std::string(214, 's') + ".txt"},
  };
  for (const auto& c : cases) {
    auto up =
        call("POST", "/v1/chats/" + chat + "/attachments?filename=" + c.sent, "a,b\n1,2\n", "application/octet-stream");
    ASSERT_EQ(up.status, 201u) << up.body.substr(0, 300);
    const std::string id = body(up)["id"];
    EXPECT_EQ(body(up)["filename"], c.sent);
    EXPECT_TRUE(std::filesystem::exists(folder() / "chats" / chat / "attachments" / (id + "-" + c.on_disk)))
        << c.sent.size();
    auto raw = call("GET", "/v1/chats/" + chat + "/attachments/" + id);
    EXPECT_EQ(raw.status, 200u);
    EXPECT_EQ(raw.body, "a,b\n1,2\n");
  }
}

TEST_F(ChatTurns, AttachmentsAreStoredReadAndInlined) {
  const std::string chat = new_chat();
  auto up = call("POST", "/v1/chats/" + chat + "/attachments?filename=sales.csv", "day,spend\r\n1,2\n",
                 "application/octet-stream");
  ASSERT_EQ(up.status, 201u) << up.body;
  auto a = body(up);
  EXPECT_EQ(a["mimeType"], "text/csv");
  EXPECT_EQ(a["messageId"], nullptr);
  const std::string id = a["id"];
  auto raw = call("GET", "/v1/chats/" + chat + "/attachments/" + id);
  EXPECT_EQ(raw.status, 200u);
  EXPECT_EQ(raw.body, "day,spend\r\n1,2\n");
  EXPECT_EQ(header(raw, "content-type"), "text/csv");
  EXPECT_EQ(header(raw, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(raw, "cache-control"), "no-store");
  auto text = body(call("GET", "/v1/chats/" + chat + "/attachments/" + id + "/text?maxLines=1"));
  EXPECT_EQ(text["text"], "day,spend");
  EXPECT_EQ(text["truncated"], true);
  EXPECT_EQ(text["totalLines"], 2);

  fake.then(completion_text("Spend was 2."));
  auto sent = say(chat, {{"attachmentIds", Json::array({id})}});
  ASSERT_EQ(sent.status, 202u) << sent.body;
  auto detail = rested(chat);
  EXPECT_EQ(detail["title"], "sales.csv");
  EXPECT_EQ(detail["messages"][0]["text"], "");
  ASSERT_EQ(detail["attachments"].size(), 1u);
  auto prompt = Json::parse(fake.calls().at(0).body)["messages"].back()["content"].get<std::string>();
  EXPECT_TRUE(prompt.starts_with("Please review the attached file(s).\n\nThe user attached the following file(s)."))
      << prompt;
  EXPECT_NE(prompt.find("day,spend\r\n1,2\n"), std::string::npos);

  // A file gone from disk: the download answers that it is not found, the
  // text window that reading it failed.
  ASSERT_TRUE(std::filesystem::remove(folder() / "chats" / chat / "attachments" / (id + "-sales.csv")));
  auto gone = call("GET", "/v1/chats/" + chat + "/attachments/" + id);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(body(gone)["error"], "Attachment file not found on disk.");
  auto unread = call("GET", "/v1/chats/" + chat + "/attachments/" + id + "/text");
  EXPECT_EQ(unread.status, 500u);
  EXPECT_TRUE(body(unread)["error"].get<std::string>().starts_with("reading ")) << unread.body;

  // A file whose row cannot be stored does not stay on disk.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON chat_attachments BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto refused = call("POST", "/v1/chats/" + chat + "/attachments?filename=b.txt", "words", "application/octet-stream");
  EXPECT_EQ(refused.status, 500u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(folder() / "chats" / chat / "attachments"))
    ++files;
  EXPECT_EQ(files, 0u);

  EXPECT_EQ(call("DELETE", "/v1/chats/" + chat).status, 204u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "chats" / chat));
  EXPECT_EQ(call("DELETE", "/v1/chats/" + chat).status, 404u);
}

// A file the disk refuses is refused, with no row and no part of it left: a
// full disk answers 503 with the engine's sentence, where it answered 500
// with the file's whole path and the system's words, and a file the disk
// takes only part of answers 500 with the write that failed. The same file
// is attached whole once there is room.
TEST_F(ChatTurns, AFileTheDiskRefusesLeavesNothing) {
  const auto chat = new_chat();
  const std::string large = "a,b\n" + std::string(7 << 20, '1') + "\n";
  const auto upload = [&] {
    return call("POST", "/v1/chats/" + chat + "/attachments?filename=big.csv", large, "application/octet-stream");
  };
  struct Case {
    const char* name;
    std::function<rt::http::Response()> refused;
    unsigned status;
    std::string error;
  } cases[] = {
      {"full disk",
       [&] {
         test::RefusedWrites full(ENOSPC);
         return upload();
       },
       503u, "The disk is full. Free up space on this computer and try again."},
      {"part written",
       [&] {
         test::FileSizeCap cap(6 << 20);
         return upload();
       },
       500u, "writing "},
  };
  const auto attachments = folder() / "chats" / chat / "attachments";
  for (const auto& c : cases) {
    auto refused = c.refused();
    EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.body;
    EXPECT_TRUE(body(refused).value("error", "").starts_with(c.error)) << c.name << ": " << refused.body;
    EXPECT_EQ(count("SELECT count(*) FROM chat_attachments"), 0) << c.name;
    EXPECT_TRUE(!std::filesystem::exists(attachments) || std::filesystem::is_empty(attachments)) << c.name;
  }
  auto kept = upload();
  ASSERT_EQ(kept.status, 201u) << kept.body;
  EXPECT_EQ(call("GET", "/v1/chats/" + chat + "/attachments/" + body(kept)["id"].get<std::string>()).body, large);
}

// A file attached while its chat is deleted: the upload found the chat,
// the deletion removed its row and folder as the file was written, and the
// row of the file failed with 500 "FOREIGN KEY constraint failed". The
// deletion is made here at that very moment: the database is held from
// before the upload, so its row waits while the chat goes.
TEST_F(ChatTurns, AFileAttachedAsItsChatIsDeletedIsNoSuchChat) {
  const auto chat = new_chat();
  auto other = sqlite::Connection::open(folder() / "control.sqlite");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  auto upload = std::async(std::launch::async, [&] {
    return call("POST", "/v1/chats/" + chat + "/attachments?filename=x.csv", "a,b\n1,2\n", "application/octet-stream");
  });
  const auto attachments = folder() / "chats" / chat / "attachments";
  ASSERT_TRUE(until([&] {
    std::error_code ec;
    return std::filesystem::exists(attachments, ec) && !std::filesystem::is_empty(attachments, ec);
  }));
  ASSERT_TRUE(other->exec("DELETE FROM chats WHERE id = '" + chat + "'"));
  std::filesystem::remove_all(folder() / "chats" / chat);
  ASSERT_TRUE(other->exec("COMMIT"));
  auto uploaded = upload.get();
  EXPECT_EQ(uploaded.status, 404u) << uploaded.body;
  EXPECT_EQ(body(uploaded)["error"], "No such chat.") << uploaded.body;
  EXPECT_FALSE(std::filesystem::exists(folder() / "chats" / chat));
}

TEST_F(ChatTurns, PresentationsAreMadeChangedAndSaved) {
  const std::string chat = new_chat();
  auto made = call("POST", "/v1/chats/presentations", Json{{"title", " Spend "}, {"chatId", chat}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  auto p = body(made);
  EXPECT_EQ(p["config"], Json::object());
  EXPECT_EQ(p["revision"], 1);
  const std::string id = p["id"];
  auto changed = body(call("PATCH", "/v1/chats/presentations/" + id, R"({"config":null})"));
  EXPECT_EQ(changed["revision"], 2);
  EXPECT_EQ(changed["config"], Json::object());
  auto saved = call("POST", "/v1/chats/presentations/" + id + "/save");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(body(saved)["alreadySaved"], false);
  EXPECT_EQ(body(saved)["report"]["name"], "Spend");
  EXPECT_EQ(body(saved)["report"]["kind"], "dashboard");
  EXPECT_EQ(body(saved)["presentation"]["revision"], 3);
  auto again = body(call("POST", "/v1/chats/presentations/" + id + "/save", R"({"name":"Other"})"));
  EXPECT_EQ(again["alreadySaved"], true);
  EXPECT_EQ(again["presentation"]["revision"], 3);
  EXPECT_EQ(call("POST", "/v1/chats/presentations/" + id + "/save", "{}", "text/plain").status, 415u);
  EXPECT_EQ(call("GET", "/v1/chats/presentations/pres_none").status, 404u);
  EXPECT_EQ(body(call("GET", "/v1/chats/" + chat))["messages"][0]["status"], "rev:3");
}

// A presentation given as the list of its values needs the chat (null for
// none) and the title; the description and the configuration may be left off.
TEST_F(ChatTurns, APresentationMayListItsChatAndTitleAlone) {
  struct Case {
    const char* body;
    const char* description;
    Json config;
  } cases[] = {
      {R"([null, " Spend "])", "", Json::object()},
      {R"([null, "Spend", " by week "])", "by week", Json::object()},
      {R"([null, "Spend", "", {"cards": []}])", "", Json{{"cards", Json::array()}}},
  };
  for (const auto& c : cases) {
    auto made = call("POST", "/v1/chats/presentations", c.body);
    ASSERT_EQ(made.status, 201u) << c.body << ": " << made.body;
    auto p = body(made);
    EXPECT_EQ(p["title"], "Spend") << c.body;
    EXPECT_TRUE(p["chatId"].is_null()) << c.body;
    EXPECT_EQ(p["description"], c.description) << c.body;
    EXPECT_EQ(p["config"], c.config) << c.body;
  }
  auto untitled = call("POST", "/v1/chats/presentations", "[null]");
  EXPECT_EQ(untitled.status, 422u) << untitled.body;
  EXPECT_NE(untitled.body.find("invalid length 1, expected struct ChatPresentationInput with 4 elements"),
            std::string::npos)
      << untitled.body;
}

// Saves of one presentation at the same moment make one report, which every
// answer names; the others found it saved. Two were made now and then, one
// of them linked from nowhere.
TEST_F(ChatTurns, PresentationSavesAtOnceMakeOneReport) {
  const std::string chat = new_chat();
  std::vector<std::string> ids;
  for (int p = 0; p < 8; ++p) {
    auto made = call("POST", "/v1/chats/presentations",
                     Json{{"title", "At once " + std::to_string(p)}, {"chatId", chat}}.dump());
    ASSERT_EQ(made.status, 201u) << made.body;
    ids.push_back(body(made)["id"]);
  }
  std::vector<std::future<Json>> saves;
  for (const auto& id : ids)
    for (int i = 0; i < 16; ++i)
      saves.push_back(std::async(std::launch::async, [&, id] {
        auto r = call("POST", "/v1/chats/presentations/" + id + "/save");
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.status == 200u ? body(r) : Json::object();
      }));
  std::map<std::string, std::set<std::string>> reports;
  int fresh = 0;
  for (auto& s : saves) {
    const Json saved = s.get();
    if (!saved.contains("report")) continue;
    reports[saved["presentation"]["id"]].insert(saved["report"]["id"].get<std::string>());
    fresh += saved["alreadySaved"] == false ? 1 : 0;
  }
  EXPECT_EQ(fresh, 8);
  for (const auto& [presentation, made] : reports) EXPECT_EQ(made.size(), 1u) << presentation;
  const Json listed = body(call("GET", "/v1/reports/saved"));
  ASSERT_TRUE(listed.contains("data")) << listed.dump();
  EXPECT_EQ(listed["data"].size(), 8u) << listed.dump();
}

TEST_F(ChatTurns, AToDoOfQelChatRunsOnRequestAndOnSchedule) {
  exec(
      "INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('t1', 'Check "
      "\"spend\"', '2026-01-01', 'x', 'agent', 'qel Chat')");
  exec(
      "INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('t2', 'Later', "
      "'2026-01-02', 'x', 'agent', 'qel Chat')");
  auto prompt = body(call("GET", "/v1/tasks/t1/chat-prompt"));
  EXPECT_EQ(prompt["text"],
            "Work on my task \"Check \"spend\"\" (task id t1). Take it first, do what it asks with qel's data, report "
            "what you did on the task, and complete it when it is done.");
  EXPECT_EQ(call("GET", "/v1/tasks/t9/chat-prompt").status, 404u);
  EXPECT_EQ(call("POST", "/v1/tasks/t1/runs", R"({"engine":"openai"})").status, 400u);
  exec("INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('t0', 'Mine', '2026-01-01', 'x')");
  auto unassigned = call("POST", "/v1/tasks/t0/runs", "{}");
  EXPECT_EQ(unassigned.status, 409u);
  EXPECT_EQ(body(unassigned)["error"], "Assign the to-do to qel Chat first.");
  EXPECT_EQ(count("SELECT count(*) FROM chats"), 0);

  // Runs go to Codex, which this machine does not have: each run starts and
  // then fails with the turn's sentence.
  tarvo_engine::chat::setup::use_login_path((dir_.path() / "no-tools").string());
  struct Reset {
    ~Reset() { tarvo_engine::chat::setup::use_login_path(std::nullopt); }
  } reset;
  auto failed = [&](std::size_t n) {
    Json runs;
    for (int i = 0; i < 5000; ++i) {
      runs = body(call("GET", "/v1/task-runs"))["data"];
      if (runs.size() == n && runs[n - 1]["status"] == "failed") break;
      std::this_thread::sleep_for(2ms);
    }
    return runs;
  };
  auto run = call("POST", "/v1/tasks/t1/runs", "{}");
  EXPECT_EQ(run.status, 202u) << run.body;
  auto runs = failed(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["taskId"], "t1");
  EXPECT_EQ(runs[0]["trigger"], "manual");
  EXPECT_EQ(runs[0]["status"], "failed");
  EXPECT_EQ(runs[0]["error"], "Codex is not installed on this Mac.");
  auto chat = body(call("GET", "/v1/chats/" + runs[0]["chatId"].get<std::string>()));
  EXPECT_EQ(chat["title"], "Check \"spend\"");

  // The scheduler: on, from 09:00 local time (UTC+2 here), one per pass.
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "task_agent_runs", "on"));
  auto& chats = tarvo_engine::chat::Chats::of(*state_);
  using namespace std::chrono;
  const auto* const zone = date::locate_zone("Etc/GMT-2");
  const auto day = sys_days{2026y / 3 / 2};
  // The runs are stamped on the scheduler's day, as its clock is the
  // control database's.
  state_->control().set_clock([day] { return system_clock::time_point(day + 7h); });
  EXPECT_FALSE(chats.start_due_run(*state_, day + 6h + 59min + 59s, zone));
  // An app update holds scheduled work.
  state_->hold().start(day + 7h);
  EXPECT_FALSE(chats.start_due_run(*state_, day + 7h, zone));
  EXPECT_EQ(body(call("GET", "/v1/task-runs"))["data"].size(), 1u);
  state_->hold().end();
  auto due = chats.start_due_run(*state_, day + 7h, zone);  // t2 starts, then fails with the same sentence
  ASSERT_TRUE(due);
  EXPECT_EQ(due->task_id, "t2");
  runs = failed(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["taskId"], "t2");
  EXPECT_EQ(runs[1]["trigger"], "schedule");
  EXPECT_EQ(runs[1]["status"], "failed");
  EXPECT_EQ(runs[1]["error"], "Codex is not installed on this Mac.");
  EXPECT_FALSE(chats.start_due_run(*state_, day + 8h, zone));  // nothing is due any more
  EXPECT_EQ(body(call("GET", "/v1/task-runs"))["data"].size(), 2u);
  // One scheduled run since local midnight reaches a cap of 1.
  exec(
      "INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('t3', 'Next', "
      "'2026-01-03', 'x', 'agent', 'qel Chat')");
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "task_agent_cap", "1"));
  EXPECT_FALSE(chats.start_due_run(*state_, day + 8h, zone));
  EXPECT_EQ(body(call("GET", "/v1/task-runs"))["data"].size(), 2u);
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "task_agent_cap", "2"));
  EXPECT_TRUE(chats.start_due_run(*state_, day + 8h, zone));
  EXPECT_EQ(failed(3).size(), 3u);
}

// The scheduler's pass starts nothing while the user's run of a to-do is
// being started, and leaves it to go on: it waited for that start, a
// Keychain prompt among it, holding every other part of the pass.
TEST_F(ChatTurns, TheSchedulersPassDoesNotWaitOnARunTheUserIsStarting) {
  exec(
      "INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('mine', 'Mine', "
      "'2026-01-01', 'x', 'agent', 'qel Chat')");
  exec(
      "INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('due', 'Due', "
      "'2026-01-02', 'x', 'agent', 'qel Chat')");
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "task_agent_runs", "on"));
  using namespace std::chrono;
  const auto* const zone = date::locate_zone("Etc/GMT-2");
  const auto day = sys_days{2026y / 3 / 2};
  // The user's start stops at its first stamp until the pass is done.
  FirstStampGate gate(state_->control(), system_clock::time_point(day + 7h));
  fake.then(completion_text("On it."));
  auto& chats = tarvo_engine::chat::Chats::of(*state_);
  std::optional<std::string> started;
  std::thread user([&] {
    gate.hold_this_thread();
    auto run = chats.run_task(*state_, "mine", "openai", std::nullopt, "manual", tarvo_engine::control::Actor::user());
    if (run) started = run->chat_id;
  });
  if (!gate.held()) {
    gate.release();
    user.join();
    FAIL() << "the user's start never reached its first stamp";
  }
  EXPECT_FALSE(chats.start_due_run(*state_, day + 7h, zone));
  gate.release();
  user.join();
  EXPECT_FALSE(gate.waited_out());
  ASSERT_TRUE(started);
  EXPECT_EQ(rested(*started)["status"], "idle");
  auto runs = body(call("GET", "/v1/task-runs"))["data"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["taskId"], "mine");
  // The to-do the pass left is started by a later pass, once the user's run is done.
  auto later = chats.start_due_run(*state_, day + 7h, zone);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->task_id, "due");
  EXPECT_EQ(later->trigger, "schedule");
  ASSERT_TRUE(later->chat_id);
  rested(*later->chat_id);
}

// A run the user asks for while the scheduler's pass is starting a to-do is
// refused at once with that to-do's title, and the pass's run goes on: the
// ask waited for that start, a Keychain prompt among it.
TEST_F(ChatTurns, ARunAskedWhileThePassStartsOneIsRefusedAtOnce) {
  exec(
      "INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('due', 'Due', "
      "'2026-01-01', 'x', 'agent', 'qel Chat')");
  exec(
      "INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('mine', 'Mine', "
      "'2026-01-02', 'x', 'agent', 'qel Chat')");
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "task_agent_runs", "on"));
  using namespace std::chrono;
  const auto* const zone = date::locate_zone("Etc/GMT-2");
  const auto day = sys_days{2026y / 3 / 2};
  // The pass's start stops at its first stamp until the user's ask is answered.
  FirstStampGate gate(state_->control(), system_clock::time_point(day + 7h));
  auto& chats = tarvo_engine::chat::Chats::of(*state_);
  std::optional<tarvo_engine::control::TaskRun> scheduled;
  std::thread pass([&] {
    gate.hold_this_thread();
    scheduled = chats.start_due_run(*state_, day + 7h, zone);
  });
  if (!gate.held()) {
    gate.release();
    pass.join();
    FAIL() << "the pass's start never reached its first stamp";
  }
  auto asked = chats.run_task(*state_, "mine", "openai", std::nullopt, "manual", tarvo_engine::control::Actor::user());
  gate.release();
  pass.join();
  EXPECT_FALSE(gate.waited_out());
  ASSERT_FALSE(asked);
  const auto* refused = tarvo_engine::chat::as_refusal(asked.error());
  ASSERT_NE(refused, nullptr) << asked.error().chain();
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->message, "qel Chat is working on \"Due\". Runs go one at a time: try again when it is done.");
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->task_id, "due");
  ASSERT_TRUE(scheduled->chat_id);
  rested(*scheduled->chat_id);
  // Asked again once the pass's run is done, the user's to-do runs.
  fake.then(completion_text("On it."));
  auto again = chats.run_task(*state_, "mine", "openai", std::nullopt, "manual", tarvo_engine::control::Actor::user());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->task_id, "mine");
  ASSERT_TRUE(again->chat_id);
  EXPECT_EQ(rested(*again->chat_id)["status"], "idle");
}

// Today's cap counts the scheduled runs since local midnight, also on the
// days the clocks change: the offset of the morning is not midnight's, and a
// day whose clocks skip midnight begins with its first hour.
TEST_F(ChatTurns, TodaysScheduledRunsAreThoseSinceLocalMidnightOnTheDaysTheClocksChange) {
  tarvo_engine::chat::setup::use_login_path((dir_.path() / "no-tools").string());
  struct Reset {
    ~Reset() { tarvo_engine::chat::setup::use_login_path(std::nullopt); }
  } reset;
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "task_agent_runs", "on"));
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "task_agent_cap", "1"));
  exec(
      "INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('done', 'Done', "
      "'2026-01-01', 'x', 'agent', 'qel Chat')");
  auto& chats = tarvo_engine::chat::Chats::of(*state_);
  using namespace std::chrono;
  struct Case {
    const char* zone;
    const char* earlier_run;  // a scheduled run, in UTC
    sys_seconds now;          // past 09:00 local time
    bool starts;
  };
  const Case cases[] = {
      // 23:30 EST on the 7th: yesterday's, though 04:30Z is after midnight at the morning's offset (EDT).
      {"America/New_York", "2026-03-08T04:30:00Z", sys_days{2026y / 3 / 8} + 14h, true},
      // 00:30 EDT on the 1st: today's, though 04:30Z is before midnight at the morning's offset (EST).
      {"America/New_York", "2026-11-01T04:30:00Z", sys_days{2026y / 11 / 1} + 15h, false},
      // Havana's clocks go from 00:00 CST to 01:00 CDT: the day begins at 05:00Z, so 23:30 CST is yesterday's.
      {"America/Havana", "2026-03-08T04:30:00Z", sys_days{2026y / 3 / 8} + 14h, true},
      {"America/Havana", "2026-03-08T05:00:00Z", sys_days{2026y / 3 / 8} + 14h, false},
      // Made while the clock ran ahead: a run stamped later today is today's,
      // one stamped on a later day (the next, or a month on) is not.
      {"Europe/Berlin", "2026-03-08T20:00:00Z", sys_days{2026y / 3 / 8} + 14h, false},
      {"Europe/Berlin", "2026-03-08T23:30:00Z", sys_days{2026y / 3 / 8} + 14h, true},
      {"Europe/Berlin", "2026-04-07T10:00:00Z", sys_days{2026y / 3 / 8} + 14h, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string task = "t" + std::to_string(++n);
    exec("DELETE FROM task_runs");
    exec("INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id) VALUES ('" + task +
         "', 'Due', '2026-01-02', 'x', 'agent', 'qel Chat')");
    exec(
        "INSERT INTO task_runs (id, task_id, chat_id, trigger, error, created_at) VALUES ('earlier', 'done', NULL, "
        "'schedule', 'It failed.', '" +
        std::string(c.earlier_run) + "')");
    auto started = chats.start_due_run(*state_, c.now, date::locate_zone(c.zone));
    EXPECT_EQ(started.has_value(), c.starts) << c.zone << " " << c.earlier_run;
    if (started) {
      EXPECT_EQ(started->task_id, task);
      // At rest before the next case, which clears the runs: a run still
      // going would write into the next case's.
      auto at_rest = [&] {
        auto runs = body(call("GET", "/v1/task-runs"))["data"];
        return runs.size() == 2 && runs[0]["status"] == "failed" && runs[1]["status"] == "failed";
      };
      ASSERT_TRUE(until(at_rest)) << c.zone << " " << c.earlier_run << ": " << call("GET", "/v1/task-runs").body;
    }
    exec("DELETE FROM tasks WHERE id = '" + task + "'");
  }
}

TEST_F(ChatTurns, NoKeyIsWrittenToALogARowOrAnAnswer) {
  slog::Capture cap;
  // Not even the key's start.
  const std::string key_start = std::string(kKey).substr(0, 6);
  const std::string quoted = std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + R"(."}})";
  struct Case {
    test_support::Reply reply;
    std::string error;
  } cases[] = {
      {test_support::Reply::json(401, "{}"), "OpenAI (401 Unauthorized): Provider request failed"},
      // A provider or a proxy that quotes the key back.
      {test_support::Reply::json(401, quoted), "OpenAI (401 Unauthorized): Incorrect API key provided: [redacted]."},
      {test_support::Reply{.status = 200, .body = std::string("bad key ") + kKey},
       "OpenAI sent an answer with no message in it: bad key [redacted]"},
      // A page that is not JSON is shown by its first 300 characters: a key
      // quoted across that cut is hidden whole, not shown by its start.
      {test_support::Reply{.status = 401, .body = std::string(290, '.') + kKey + " was refused"},
       "OpenAI (401 Unauthorized): " + std::string(290, '.') + "[redacted]"},
      {test_support::Reply{.status = 200, .body = std::string(295, '.') + kKey},
       "OpenAI sent an answer with no message in it: " + std::string(295, '.') + "[reda"},
  };
  for (const auto& c : cases) {
    fake.then(c.reply);
    const std::string chat = new_chat();
    ASSERT_EQ(say(chat, {{"text", "hi"}}).status, 202u);
    auto detail = rested(chat);
    EXPECT_EQ(detail["status"], "error");
    EXPECT_EQ(detail["error"], c.error);
    EXPECT_EQ(detail.dump().find(key_start), std::string::npos);
  }
  for (const auto& r : cap.records()) EXPECT_EQ(r.line.find(key_start), std::string::npos) << r.line;
}

// A successful status whose body holds no answer fails the turn with a
// sentence; the chat keeps the user's message and says what went wrong.
TEST_F(ChatTurns, AnAnswerWithoutAMessageFailsTheTurn) {
  const auto hi = Json::array({{{"role", "user"}, {"content", "hi"}}});
  struct Case {
    const char* provider;
    std::string body;
    std::string error;
  } cases[] = {
      {"openai", R"({"choices":[]})", "OpenAI sent an answer with no message in it."},
      {"openai", R"({"error":{"message":"Upstream provider error"}})",
       "OpenAI sent an answer with no message in it: Upstream provider error"},
      {"openrouter", R"({"choices":[{"index":0,"finish_reason":"error"}]})",
       "OpenRouter sent an answer with no message in it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.then(test_support::Reply::json(200, c.body));
    auto r = turn({{"provider", c.provider}, {"messages", hi}});
    EXPECT_EQ(r.status, 502u) << r.body;
    EXPECT_EQ(body(r)["error"], c.error);
  }
  // A message of no text and no tool call is still an answer: the turn ends.
  fake.then(
      test_support::Reply::json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null}}]})"));
  auto r = turn({{"provider", "openai"}, {"messages", hi}});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body(r)["answer"], "");
  // A model that declines says so in `refusal`: that is its answer.
  fake.then(test_support::Reply::json(
      200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,)"
           R"("refusal":"I'm sorry, I cannot assist with that request."},"finish_reason":"stop"}]})"));
  r = turn({{"provider", "openai"}, {"messages", hi}});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body(r)["answer"], "I'm sorry, I cannot assist with that request.");
  // In a chat, the failure is the chat's error and the user's message stays.
  fake.then(test_support::Reply::json(200, R"({"choices":[]})"));
  const std::string chat = new_chat();
  ASSERT_EQ(say(chat, {{"text", "hi"}}).status, 202u);
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "error");
  EXPECT_EQ(detail["error"], "OpenAI sent an answer with no message in it.");
  ASSERT_EQ(detail["messages"].size(), 1u) << detail.dump();
  EXPECT_EQ(detail["messages"][0]["role"], "user");
}

// An answer the provider ended before its end says so: cut at the length
// limit or by a filter, its text is kept with a notice after it; one that
// was withheld whole fails the turn with a sentence saying why.
TEST_F(ChatTurns, AnAnswerTheProviderEndedEarlySaysSo) {
  const auto hi = Json::array({{{"role", "user"}, {"content", "hi"}}});
  const std::string length =
      "The answer stops here: it reached the model's length limit. Ask me to continue for the rest.";
  const std::string declined = "The provider stopped this answer here and left the rest out.";
  const std::string window =
      "The answer stops here: this conversation filled the model's context window. Start a new chat to go on.";
  const auto said = [](const char* text) { return Json{{"role", "assistant"}, {"content", text}}; };
  struct Case {
    const char* provider;
    test_support::Reply reply;
    unsigned status;
    std::string answer;  // or the error of a failed turn
  };
  const std::vector<Case> cases{
      {"openai", completion(said("Revenue last week was $12,"), "length"), 200,
       "Revenue last week was $12,\n\n" + length},
      {"openai", completion(said("Part of it"), "content_filter"), 200, "Part of it\n\n" + declined},
      {"openai", completion(Json{{"role", "assistant"}, {"content", nullptr}}, "content_filter"), 502,
       "OpenAI left the answer out: its content filter flagged it."},
      {"openrouter", completion(said(""), "content_filter"), 502,
       "OpenRouter left the answer out: its content filter flagged it."},
      {"openai", completion(said("All of it."), "stop"), 200, "All of it."},
      {"anthropic",
       anthropic_message(Json::array({Json{{"type", "text"}, {"text", "Top campaigns: 1. Spr"}}}), "max_tokens"), 200,
       "Top campaigns: 1. Spr\n\n" + length},
      {"anthropic",
       anthropic_message(Json::array({Json{{"type", "text"}, {"text", "Spend by week: 1. $40"}}}),
                         "model_context_window_exceeded"),
       200, "Spend by week: 1. $40\n\n" + window},
      {"anthropic", anthropic_message(Json::array(), "model_context_window_exceeded"), 200, window},
      {"anthropic", anthropic_message(Json::array(), "refusal"), 502,
       "Anthropic declined to answer this request (stop reason \"refusal\")."},
      {"anthropic", anthropic_message(Json::array({Json{{"type", "text"}, {"text", "I can say"}}}), "refusal"), 200,
       "I can say\n\n" + declined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fake.then(c.reply);
    auto r = turn({{"provider", c.provider}, {"messages", hi}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(body(r)[c.status == 200 ? "answer" : "error"], c.answer) << r.body;
  }
  // In a chat, the cut answer and its notice are both shown.
  fake.then(completion(said("Revenue last week was $12,"), "length"));
  const std::string chat = new_chat();
  ASSERT_EQ(say(chat, {{"text", "hi"}}).status, 202u);
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle");
  std::string shown;
  for (const auto& m : detail["messages"]) {
    if (m["role"] == "assistant") shown += m["text"].get<std::string>() + "|";
  }
  EXPECT_EQ(shown, "Revenue last week was $12,|" + length + "|") << detail.dump();
}

// An answer cut at the length limit may end inside a call, whose arguments
// are then only their start: that call does not run, the calls before it do.
TEST_F(ChatTurns, ACallTheLengthLimitCutIsNotRun) {
  const auto hi = Json::array({{{"role", "user"}, {"content", "hi"}}});
  const auto use = [](const char* id, Json input) {
    return Json{{"type", "tool_use"}, {"id", id}, {"name", "list_memories"}, {"input", std::move(input)}};
  };
  const std::string cut_short =
      "The answer reached its length limit inside this call, so its arguments may be cut short and the tool did "
      "not run. Call it again with shorter arguments.";
  struct Case {
    Json content;
    const char* stop;
    std::vector<bool> failed;  // each call's error flag, in order
  } cases[] = {
      {Json::array({use("tu_1", Json::object())}), "tool_use", {false}},
      {Json::array({use("tu_1", {{"query", "rev"}})}), "max_tokens", {true}},
      {Json::array({use("tu_1", Json::object()), use("tu_2", {{"query", "rev"}})}), "max_tokens", {false, true}},
      {Json::array({use("tu_1", Json::object()), Json{{"type", "text"}, {"text", "and then"}}}), "max_tokens", {false}},
      {Json::array({use("tu_1", {{"query", "rev"}})}), "model_context_window_exceeded", {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.dump() + " " + c.stop);
    fake.then(anthropic_message(c.content, c.stop));
    fake.then(anthropic_text("done"));
    auto r = turn({{"provider", "anthropic"}, {"messages", hi}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto calls = body(r)["toolCalls"];
    ASSERT_EQ(calls.size(), c.failed.size()) << r.body;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i]["isError"], c.failed[i]) << i;
      if (c.failed[i]) {
        EXPECT_EQ(calls[i]["output"], (Json{{"error", cut_short}}));
      } else {
        EXPECT_FALSE(calls[i]["output"].contains("error")) << calls[i]["output"].dump();
      }
    }
    EXPECT_EQ(body(r)["answer"], "done");
  }
}

// A generation that failed midway comes from OpenRouter with a 200 whose
// choice carries the error: the turn fails with the provider's words, and
// the half answer is not shown as the answer.
TEST_F(ChatTurns, AChoiceThatCarriesAnErrorFailsTheTurn) {
  const auto hi = Json::array({{{"role", "user"}, {"content", "hi"}}});
  const std::string half = R"("message":{"role":"assistant","content":"The first half of"},)";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"choices":[{"index":0,)" + half +
           R"("finish_reason":"error","error":{"code":502,"message":"Upstream timed out"}}]})",
       "OpenRouter could not finish the answer (502): Upstream timed out"},
      {R"({"choices":[{"index":0,)" + half + R"("finish_reason":"error","error":{"code":"server_error"}}]})",
       "OpenRouter could not finish the answer (server_error)."},
      {R"({"choices":[{"index":0,"error":{"message":"Provider returned error"}}]})",
       "OpenRouter could not finish the answer: Provider returned error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.then(test_support::Reply::json(200, c.body));
    auto r = turn({{"provider", "openrouter"}, {"messages", hi}});
    EXPECT_EQ(r.status, 502u) << r.body;
    EXPECT_EQ(body(r)["error"], c.error);
  }
  // In a chat, the failure is the chat's error and no half answer is written.
  fake.then(test_support::Reply::json(200, cases[0].body));
  const std::string chat = new_chat("openrouter");
  ASSERT_EQ(say(chat, {{"text", "hi"}}).status, 202u);
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "error");
  EXPECT_EQ(detail["error"], cases[0].error);
  ASSERT_EQ(detail["messages"].size(), 1u) << detail.dump();
  EXPECT_EQ(detail["messages"][0]["role"], "user");
}

}  // namespace
}  // namespace test::chat_fakes

namespace test::chat_fakes {
namespace {

class ChatHistory : public ChatServed {
 protected:
  void SetUp() override {
    ChatServed::SetUp();
    start_served();
  }
};

TEST_F(ChatHistory, OnlyWordsReachTheProviderAndThePromptComesLast) {
  auto made = body(call("POST", "/v1/chats", R"({"engine":"openai"})"));
  const std::string chat = made["id"];
  auto& db = state_->control();
  using tarvo_engine::control::add_chat_message;
  ASSERT_TRUE(add_chat_message(db, chat, {.role = "user", .text = "First"}));
  ASSERT_TRUE(add_chat_message(db, chat, {.role = "assistant", .text = "Answer"}));
  ASSERT_TRUE(add_chat_message(db, chat, {.role = "tool", .text = "", .tool = "find_items", .status = "done"}));
  ASSERT_TRUE(add_chat_message(db, chat, {.role = "note", .text = "Approved: x", .status = "told"}));
  ASSERT_TRUE(add_chat_message(db, chat, {.role = "assistant", .text = "   "}));
  fake.then(completion_text("Second answer."));
  ASSERT_EQ(call("POST", "/v1/chats/" + chat + "/messages", R"({"text":" Next ","model":" gpt-4o "})").status, 202u);
  auto detail = rested(chat);
  EXPECT_EQ(detail["model"], "gpt-4o");
  auto sent = Json::parse(fake.calls().at(0).body);
  EXPECT_EQ(sent["model"], "gpt-4o");
  Json words = Json::array();
  for (const auto& m : sent["messages"]) words.push_back(Json{{"role", m["role"]}, {"content", m["content"]}});
  words.erase(words.begin());  // the system message
  EXPECT_EQ(words, (Json::array({Json{{"role", "user"}, {"content", "First"}},
                                 Json{{"role", "assistant"}, {"content", "Answer"}},
                                 Json{{"role", "user"}, {"content", "Next"}}})));
}

TEST_F(ChatHistory, ToolArgumentsReachTheToolsAsTheRulesSay) {
  const std::string workspace = state_->workspace_info().id;
  const std::string kNotJson =
      "The arguments were not valid JSON, so the tool did not run. Call it again with the arguments as one JSON "
      "object.";
  struct Case {
    std::string arguments;
    Json input;     // as the trace records it
    bool is_error;  // the call's outcome
    std::string error;
  };
  const std::vector<Case> cases{
      // Not JSON (cut short, say): not the call the model meant, so nothing runs.
      {"not json", Json::object(), true, kNotJson},
      {R"({"query": "orders", "limit": 3)", Json::object(), true, kNotJson},
      {"[1,2]", Json::array({1, 2}), false, ""},
      // Nested past reason: not read, as it would be copied and written recursively.
      {std::string(200'000, '[') + std::string(200'000, ']'), Json::object(), true, kNotJson},
      {Json{{"account_id", workspace}}.dump(), Json{{"account_id", workspace}}, false, ""},
      {Json{{"accountId", 7}}.dump(), Json{{"accountId", 7}}, false, ""},
      {Json{{"account_id", workspace}, {"accountId", "elsewhere"}}.dump(),
       Json{{"account_id", workspace}, {"accountId", "elsewhere"}}, true,
       "qel on this Mac serves one workspace (" + workspace + "); account elsewhere is not on this Mac."},
      // No arguments at all, as some providers write a call of a tool that
      // takes none: the empty object, and the tool runs.
      {"", Json::object(), false, ""},
      {" \n ", Json::object(), false, ""},
  };
  Json calls = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    calls.push_back(Json{{"id", "call_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", "list_memories"}, {"arguments", cases[i].arguments}}}});
  }
  fake.then(completion(Json{{"role", "assistant"}, {"content", "Looking."}, {"tool_calls", calls}}, "tool_calls"));
  fake.then(completion_text("Done."));
  auto r =
      call("POST", "/v1/chat/byok/turn",
           Json{{"provider", "openai"}, {"messages", Json::array({{{"role", "user"}, {"content", "go"}}})}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  auto traces = body(r)["toolCalls"];
  ASSERT_EQ(traces.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(traces[i]["id"], "call_" + std::to_string(i));
    EXPECT_EQ(traces[i]["input"], cases[i].input) << cases[i].arguments;
    EXPECT_EQ(traces[i]["isError"], cases[i].is_error) << cases[i].arguments;
    if (cases[i].is_error) {
      EXPECT_EQ(traces[i]["output"], (Json{{"error", cases[i].error}}));
    }
  }
  EXPECT_EQ(body(r)["answer"], "Done.");
  auto second = Json::parse(fake.calls().at(1).body)["messages"];
  EXPECT_EQ(second[second.size() - 1 - cases.size()]["content"], "Looking.");
  EXPECT_EQ(second.back()["tool_call_id"], "call_" + std::to_string(cases.size() - 1));
}

}  // namespace
}  // namespace test::chat_fakes
