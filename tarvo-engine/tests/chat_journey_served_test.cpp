// A chat user's session on a served engine with a synced CSV source and a
// saved metric: own-key settings saved through their routes, a turn whose
// model (a local fake of the Chat Completions API) reads the workspace and
// the metric, then asks for a change that needs approval; the approval made
// through its route and the turn that goes on; and the chat's records read
// after every step, held against the same questions asked of the routes.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fakes.hpp"
#include "engine/chat/chat.hpp"
#include "engine/control/control_db.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"
#include "support/built_workspace.hpp"

namespace test::chat_fakes {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "sk-journey-key-98765";

constexpr const char* kRevenue = R"({"id":"revenue","name":"Revenue","status":"active","definition":{"version":2,
  "reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase",
  "aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})";

// The question the model asks of query_data, and the same question of the
// governed query route.
Json revenue_question() {
  return Json{{"measures", Json::array({Json{{"metric", "revenue"}}})},
              {"time_range", {{"from", "2024-03-09"}, {"to", "2024-03-13"}}},
              {"granularity", "day"}};
}

// A model that answers each request by the next of its steps; each step sees
// the request's body (the conversation so far).
class ScriptedModel {
 public:
  using Step = std::function<test_support::Reply(const Json& request)>;
  void add(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  test_support::Reply answer(const test_support::Call& call) {
    Json request = Json::parse(call.body, nullptr, false);
    Step step;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (next_ >= steps_.size()) return completion_text("(no more steps)");
      step = steps_[next_++];
    }
    return step(request);
  }
  std::vector<Json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::vector<Json> requests_;
};

// The content of the last tool result of a request, read as JSON: a tool
// message of a Chat Completions request, a tool_result block of a Messages
// API one.
Json last_tool_result(const Json& request) {
  const auto& messages = request.at("messages");
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it).value("role", "") == "tool") return Json::parse((*it).value("content", ""), nullptr, false);
    const auto& content = (*it).value("content", Json());
    if (!content.is_array()) continue;
    for (auto b = content.rbegin(); b != content.rend(); ++b) {
      if ((*b).value("type", "") != "tool_result") continue;
      const auto& c = (*b)["content"];
      if (c.is_string()) return Json::parse(c.get<std::string>(), nullptr, false);
      if (c.is_array() && !c.empty()) return Json::parse(c.back().value("text", ""), nullptr, false);
    }
  }
  return Json();
}

class ChatJourney : public ChatRoutes<test::BuiltWorkspace> {
 protected:
  void SetUp() override {
    test::BuiltWorkspace::SetUp();
    fake.script([this](const test_support::Call& c) {
      if (c.path == "/v1/models") {
        return test_support::Reply::json(
            200, R"({"object":"list","data":[{"id":"gpt-4.1","object":"model","owned_by":"system"}]})");
      }
      return model.answer(c);
    });
    open_engine();
  }

  void open_engine() {
    EngineOptions options;
    // The Keychain outlives the engine, as the Mac's does.
    options.keychain = keychain;
    options.overrides.chat_endpoints = fake_chat_endpoints(fake.base_url());
    options.chat_wait = [this](std::chrono::milliseconds wait, const std::function<bool()>& stopped) {
      std::lock_guard lock(mutex_);
      waits_.push_back(wait);
      return !stopped();
    };
    served.reset();
    start(options);
    // What an engine that stopped leaves of its socket.
    std::filesystem::remove(folder() / "engine.sock");
    // A request to a held path waits, on a thread of its own, until the
    // test lets it go.
    auto inner = handler_;
    handler_ = [this, inner](rt::http::Request r, rt::http::Reply reply) {
      bool hold = false;
      {
        std::lock_guard lock(mutex_);
        hold = !held_path_.empty() && r.target.starts_with(held_path_);
        if (hold) ++held_count_;
      }
      if (!hold) return inner(std::move(r), std::move(reply));
      {
        std::lock_guard lock(mutex_);
        ++held_live_;
      }
      held_changed_.notify_all();
      std::thread([this, inner, r = std::move(r), reply = std::move(reply)]() mutable {
        {
          std::unique_lock lock(mutex_);
          held_changed_.wait_for(lock, 20s, [this] { return held_path_.empty(); });
        }
        inner(std::move(r), std::move(reply));
        std::lock_guard lock(mutex_);
        --held_live_;
        held_changed_.notify_all();
      }).detach();
    };
    // The in-process tools reach the engine at the workspace's own socket.
    served = std::make_unique<Served>(*runtime_, folder() / "engine.sock", handler_);
  }
  void TearDown() override {
    let_go();
    // The held requests' threads use the fixture until they have answered.
    {
      std::unique_lock lock(mutex_);
      held_changed_.wait_for(lock, 30s, [this] { return held_live_ == 0; });
    }
    test::BuiltWorkspace::TearDown();
  }

  // Holds every request whose target begins with `path`.
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_path_ = path;
    held_count_ = 0;
  }
  // Whether a held request arrived within 10 s.
  bool held_one() {
    std::unique_lock lock(mutex_);
    return held_changed_.wait_for(lock, 10s, [this] { return held_count_ > 0; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      held_path_.clear();
    }
    held_changed_.notify_all();
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  // The workspace a user has before chatting: events uploaded and mapped, a
  // revenue metric, an own-key provider saved and picked.
  void build() {
    auto source = add_csv_source(test::kBuiltEventsCsv);
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(map_events(source).empty());
    auto saved = call("POST", "/v1/metrics", kRevenue);
    ASSERT_EQ(saved.status, 201u) << saved.body;
    auto key = call("PUT", "/v1/chat/providers/openai/key", Json{{"apiKey", kKey}}.dump());
    ASSERT_EQ(key.status, 200u) << key.body;
    auto picked = call("PUT", "/v1/chat/providers/openai/model", R"({"model":"gpt-4.1"})");
    ASSERT_EQ(picked.status, 204u) << picked.body;
  }

  // Reads the chat until `done` holds of its detail (10 s at most).
  Json until(const std::string& id, const std::function<bool(const Json&)>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    Json detail;
    while (std::chrono::steady_clock::now() < end) {
      detail = body(call("GET", "/v1/chats/" + id));
      if (done(detail)) return detail;
      std::this_thread::sleep_for(5ms);
    }
    return detail;
  }
  // A to-do the user asks the model to trash.
  std::string old_todo() { return body(call("POST", "/v1/tasks", R"({"title":"Old to-do"})")).value("id", ""); }

  // A chat whose first turn asks to trash `task` and rests with the card
  // waiting; gives the chat and the decision's id.
  struct Asked {
    std::string chat;
    std::string decision;
  };
  void ask_to_trash(const std::string& task, Asked& asked, const std::string& call_id = "ask") {
    auto pending = std::make_shared<Json>();
    model.add([task, call_id](const Json&) {
      return completion_tool_call(call_id, "delete_task", Json{{"taskId", task}}.dump());
    });
    model.add([pending](const Json& request) {
      *pending = last_tool_result(request);
      return completion_text("Approve the card, please.");
    });
    asked.chat = new_chat();
    ASSERT_EQ(say(asked.chat, {{"text", "Trash the old to-do."}}).status, 202u);
    ASSERT_EQ(rested(asked.chat)["status"], "idle");
    asked.decision = pending->value("decision_id", "");
    ASSERT_FALSE(asked.decision.empty()) << pending->dump();
  }

  // The user's next message `text` tells the model of the approval (its
  // prompt holds `told` and ends with `ends`); the model repeats the call
  // with the decision's id and the to-do goes to the Trash once.
  void told_and_trashed(const std::string& chat, const std::string& task, const std::string& decision,
                        const std::string& text, const std::string& told, const std::string& ends) {
    auto done = std::make_shared<Json>();
    model.add([task, decision, told, ends](const Json& request) {
      const std::string prompt = request["messages"].back().value("content", "");
      EXPECT_NE(prompt.find(told), std::string::npos) << prompt;
      EXPECT_TRUE(prompt.ends_with(ends)) << prompt;
      return completion_tool_call("run", "delete_task", Json{{"taskId", task}, {"decision_id", decision}}.dump());
    });
    model.add([done](const Json& request) {
      *done = last_tool_result(request);
      return completion_text("Moved it to the Trash.");
    });
    auto again = say(chat, {{"text", text}});
    ASSERT_EQ(again.status, 202u) << again.body;
    auto detail = rested(chat);
    EXPECT_EQ(detail["status"], "idle") << detail.dump();
    EXPECT_FALSE(done->contains("error")) << done->dump();
    EXPECT_EQ(detail["decisions"][0]["status"], "used");
    EXPECT_FALSE(body(call("GET", "/v1/tasks/" + task)).value("trashedAt", Json()).is_null());
  }

  rt::http::Response decide(const std::string& decision, const std::string& how) {
    auto r = rt::http::request_unix(served->socket(), "POST", "/v1/decisions/" + decision + "/" + how, "",
                                    {{"x-qel-approval-key", state_->approval_key()}});
    EXPECT_TRUE(r);
    return r ? *r : rt::http::Response{.status = 0};
  }
  // The roles, tools and statuses of a chat's messages, one line each.
  static std::vector<std::string> lines(const Json& detail) {
    std::vector<std::string> out;
    for (const auto& m : detail.value("messages", Json::array())) {
      std::string line = m.value("role", "");
      if (m.contains("tool") && m["tool"].is_string()) line += " " + m["tool"].get<std::string>();
      if (m.contains("status") && m["status"].is_string()) line += " " + m["status"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  // The model before the fake provider, which answers through it until it goes.
  ScriptedModel model;
  test_support::FakeProvider fake;
  std::mutex mutex_;
  std::condition_variable held_changed_;
  std::string held_path_;
  int held_count_ = 0;
  int held_live_ = 0;  // held requests' threads not yet ended
  std::vector<std::chrono::milliseconds> waits_;
};

// The whole of an approved change: the model reads the workspace and the
// metric (its answer is the governed route's), asks to move a to-do to the
// Trash, the chat rests with the card waiting and nothing changed; the
// approval starts the next turn, in which the model repeats the call with
// the decision's id, and the to-do goes to the Trash once.
TEST_F(ChatJourney, AReadThenAnApprovedWriteRunsOnceAfterTheApproval) {
  slog::Capture cap;
  build();
  auto made = call("POST", "/v1/tasks", R"({"title":"Check the March revenue"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string task = body(made).value("id", "");

  auto governed = call("POST", "/v1/metrics/query-data", revenue_question().dump());
  ASSERT_EQ(governed.status, 200u) << governed.body;

  Json tool_answer;  // what query_data gave the model
  Json pending;      // the first delete_task's answer
  model.add([](const Json&) { return completion_tool_call("call_1", "get_workspace", "{}"); });
  Json workspace;  // what get_workspace gave the model
  model.add([&](const Json& request) {
    workspace = last_tool_result(request);
    return completion_tool_call("call_2", "query_data", revenue_question().dump());
  });
  model.add([&, task](const Json& request) {
    tool_answer = last_tool_result(request);
    return completion_tool_call("call_3", "delete_task", Json{{"taskId", task}}.dump());
  });
  model.add([&](const Json& request) {
    pending = last_tool_result(request);
    return completion_text("The approval card is waiting in this chat.");
  });

  const std::string chat = new_chat();
  auto sent = say(chat, {{"text", "What was revenue in March? Then trash the revenue to-do."}});
  ASSERT_EQ(sent.status, 202u) << sent.body;
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(detail["error"], nullptr);
  EXPECT_EQ(lines(detail), (std::vector<std::string>{"user", "tool get_workspace done", "tool query_data done",
                                                     "tool delete_task done", "decision delete_task", "assistant"}))
      << detail.dump();

  // The workspace the model read is the one the routes show.
  ASSERT_EQ(workspace["metrics"].size(), 1u) << workspace.dump();
  EXPECT_EQ(workspace["metrics"][0]["id"], "revenue");
  ASSERT_EQ(workspace["sources"].size(), 1u) << workspace.dump();
  EXPECT_EQ(workspace["sources"][0]["id"], body(call("GET", "/v1/sources"))["data"][0]["id"]);
  EXPECT_EQ(workspace["sources"][0]["status"], "completed");
  // The tool's rows are the governed route's rows.
  ASSERT_TRUE(tool_answer.is_object()) << tool_answer.dump();
  EXPECT_EQ(tool_answer.value("rows", Json()), body(governed).value("rows", Json())) << tool_answer.dump() << "\n"
                                                                                     << governed.body;

  // The card waits in the chat and the to-do is where it was.
  ASSERT_EQ(pending.value("status", ""), "pending") << pending.dump();
  const std::string decision = pending.value("decision_id", "");
  ASSERT_EQ(detail["decisions"].size(), 1u) << detail.dump();
  EXPECT_EQ(detail["decisions"][0]["id"], decision);
  EXPECT_EQ(detail["decisions"][0]["status"], "pending");
  auto before = call("GET", "/v1/tasks/" + task);
  ASSERT_EQ(before.status, 200u) << before.body;
  EXPECT_TRUE(body(before).value("trashedAt", Json()).is_null()) << before.body;

  // Approved: the next turn is told, repeats the call with the id, and the
  // to-do goes to the Trash.
  Json done;
  model.add([&, task, decision](const Json&) {
    return completion_tool_call("call_4", "delete_task", Json{{"taskId", task}, {"decision_id", decision}}.dump());
  });
  model.add([&](const Json& request) {
    done = last_tool_result(request);
    return completion_text("Moved it to the Trash.");
  });
  auto approved = decide(decision, "approve");
  ASSERT_EQ(approved.status, 200u) << approved.body;
  detail = until(chat, [](const Json& d) {
    return d.value("status", "") != "running" && !d["messages"].empty() &&
           d["messages"].back().value("text", "") == "Moved it to the Trash.";
  });
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(lines(detail), (std::vector<std::string>{"user", "tool get_workspace done", "tool query_data done",
                                                     "tool delete_task done", "decision delete_task", "assistant",
                                                     "note delete_task told", "tool delete_task done", "assistant"}))
      << detail.dump();
  EXPECT_FALSE(done.contains("error")) << done.dump();
  EXPECT_EQ(detail["decisions"][0]["status"], "used");
  auto after = call("GET", "/v1/tasks/" + task);
  ASSERT_EQ(after.status, 200u) << after.body;
  EXPECT_FALSE(body(after).value("trashedAt", Json()).is_null()) << after.body;

  // The told note reached the model as the turn's text.
  auto asked = model.requests();
  ASSERT_EQ(asked.size(), 6u);
  const auto& told = asked[4]["messages"].back();
  EXPECT_EQ(told["role"], "user");
  EXPECT_NE(told["content"].get<std::string>().find("decision_id " + decision), std::string::npos) << told.dump();

  // The key is in no record, answer or log line.
  for (const auto& r : cap.records()) EXPECT_EQ(r.line.find(kKey), std::string::npos) << r.line;
  EXPECT_EQ(call("GET", "/v1/chats/" + chat).body.find(kKey), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/decisions").body.find(kKey), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/chat/providers").body.find(kKey), std::string::npos);
}

// What the user decides is done once or not at all, whatever the model
// does next: an approval given while the turn that asked is still answering
// starts the next turn once that one ends; a rejection is told and the
// model's call with the decision anyway changes nothing; the approved call
// made twice, or made for another to-do, runs once, for the approved one.
TEST_F(ChatJourney, WhatTheUserDecidesIsDoneOnceOrNotAtAll) {
  build();
  struct Case {
    const char* name;
    const char* how;  // "approve" or "deny"
    bool while_answering;
    // The calls of the turn after the decision, with the to-do, the other
    // to-do and the decision's id.
    std::function<std::vector<Json>(const std::string&, const std::string&, const std::string&)> calls;
    std::vector<bool> failed;  // whether each call failed
    bool trashed;
    const char* status;  // the decision's, in the end
  };
  auto with = [](const std::string& task, const std::string& decision) {
    return Json{{"taskId", task}, {"decision_id", decision}};
  };
  const std::vector<Case> cases{
      {"approved while the asking turn still answers",
       "approve",
       true,
       [&](auto& task, auto&, auto& d) { return std::vector<Json>{with(task, d)}; },
       {false},
       true,
       "used"},
      {"rejected, and the model calls anyway",
       "deny",
       false,
       [&](auto& task, auto&, auto& d) { return std::vector<Json>{with(task, d)}; },
       {true},
       false,
       "denied"},
      {"approved, and the model calls twice",
       "approve",
       false,
       [&](auto& task, auto&, auto& d) {
         return std::vector<Json>{with(task, d), with(task, d)};
       },
       {false, true},
       true,
       "used"},
      {"approved, and the model calls for another to-do first",
       "approve",
       false,
       [&](auto& task, auto& other, auto& d) {
         return std::vector<Json>{with(other, d), with(task, d)};
       },
       {true, false},
       true,
       "used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = body(call("POST", "/v1/tasks", R"({"title":"Asked about"})")).value("id", "");
    auto other = body(call("POST", "/v1/tasks", R"({"title":"Not asked about"})")).value("id", "");
    ASSERT_FALSE(task.empty() || other.empty());
    const std::string chat = new_chat();
    Json pending;
    model.add([task](const Json&) {
      return completion_tool_call("ask", "delete_task", Json{{"taskId", task}}.dump());
    });
    if (c.while_answering) hold("/v1/memories");
    model.add([&](const Json& request) {
      pending = last_tool_result(request);
      return c.while_answering ? completion_tool_call("read", "list_memories", "{}")
                               : completion_text("Approve the card, please.");
    });
    if (c.while_answering) model.add([](const Json&) { return completion_text("Approve the card, please."); });
    ASSERT_EQ(say(chat, {{"text", "Trash the to-do I asked about."}}).status, 202u);
    std::string decision;
    if (c.while_answering) {
      ASSERT_TRUE(held_one());
      decision = pending.value("decision_id", "");
      ASSERT_FALSE(decision.empty()) << pending.dump();
    }
    auto first = c.while_answering ? Json() : rested(chat);
    if (!c.while_answering) {
      ASSERT_EQ(first["status"], "idle") << first.dump();
      decision = pending.value("decision_id", "");
    }
    std::vector<Json> results;
    auto calls = c.calls(task, other, decision);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      model.add([&, i, call = calls[i]](const Json& request) {
        if (i > 0) results.push_back(last_tool_result(request));
        return completion_tool_call("again" + std::to_string(i), "delete_task", call.dump());
      });
    }
    model.add([&](const Json& request) {
      results.push_back(last_tool_result(request));
      return completion_text("Told.");
    });
    auto decided = decide(decision, c.how);
    ASSERT_EQ(decided.status, 200u) << decided.body;
    if (c.while_answering) let_go();
    auto detail = until(chat, [](const Json& d) {
      return d.value("status", "") != "running" && d["messages"].back().value("text", "") == "Told.";
    });
    EXPECT_EQ(detail["status"], "idle") << detail.dump();
    EXPECT_EQ(detail["error"], nullptr);
    ASSERT_EQ(results.size(), c.failed.size()) << detail.dump();
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].contains("error"), c.failed[i]) << i << ": " << results[i].dump();
    }
    EXPECT_EQ(!body(call("GET", "/v1/tasks/" + task)).value("trashedAt", Json()).is_null(), c.trashed);
    EXPECT_TRUE(body(call("GET", "/v1/tasks/" + other)).value("trashedAt", Json()).is_null());
    EXPECT_EQ(detail["decisions"][0]["status"], c.status);
  }
}

// Writes that need no approval, asked for in one answer: a to-do and a
// memory are saved once each, the tool's answers are what the routes then
// read, and the memory is in the instructions of the chat's next turn.
TEST_F(ChatJourney, ATodoAndAMemorySavedInOneAnswerAreThereOnce) {
  build();
  const Json two_calls{
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls",
       Json::array(
           {Json{{"id", "call_a"},
                 {"type", "function"},
                 {"function", {{"name", "save_task"}, {"arguments", Json{{"title", "Review March revenue"}}.dump()}}}},
            Json{{"id", "call_b"},
                 {"type", "function"},
                 {"function",
                  {{"name", "save_memory"},
                   {"arguments",
                    Json{{"key", "revenue_currency"}, {"value", "USD"}, {"category", "preference"}}.dump()}}}}})}};
  std::vector<Json> results;
  model.add([two_calls](const Json&) { return completion(two_calls, "tool_calls"); });
  model.add([&](const Json& request) {
    for (const auto& m : request["messages"]) {
      if (m.value("role", "") == "tool") results.push_back(Json::parse(m.value("content", ""), nullptr, false));
    }
    return completion_text("Saved both.");
  });
  model.add([](const Json&) { return completion_text("Noted."); });
  const std::string chat = new_chat();
  ASSERT_EQ(say(chat, {{"text", "Remind me to review March revenue; we report in USD."}}).status, 202u);
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(lines(detail),
            (std::vector<std::string>{"user", "tool save_task done", "tool save_memory done", "assistant"}))
      << detail.dump();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].value("created", false), true) << results[0].dump();
  const std::string task = results[0].value("id", "");
  auto read = body(call("GET", "/v1/tasks/" + task));
  EXPECT_EQ(read.value("title", ""), "Review March revenue") << read.dump();
  auto tasks = body(call("GET", "/v1/tasks?view=inbox"));
  std::size_t found = 0;
  for (const auto& t : tasks.value("data", Json::array())) found += t.value("title", "") == "Review March revenue";
  EXPECT_EQ(found, 1u) << tasks.dump();
  auto memories = body(call("GET", "/v1/memories"));
  ASSERT_EQ(memories["data"].size(), 1u) << memories.dump();
  EXPECT_EQ(memories["data"][0], results[1]);

  ASSERT_EQ(say(chat, {{"text", "Thanks."}}).status, 202u);
  EXPECT_EQ(rested(chat)["status"], "idle");
  const auto system = model.requests().back()["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("- [preference] revenue_currency: USD\n"), std::string::npos)
      << system.substr(system.size() - 400);
}

// The read tools answer the model as the routes answer the same question.
TEST_F(ChatJourney, ReadToolsAnswerAsTheRoutesDo) {
  build();
  const std::string sql =
      "SELECT event_name, count(*) AS n, sum(CAST(value AS DECIMAL(18, 2))) AS total, min(\"timestamp\") AS first, "
      "avg(CAST(value AS DOUBLE)) AS mean FROM models.events GROUP BY 1 ORDER BY 1";
  std::vector<Json> results;
  model.add([sql](const Json&) { return completion_tool_call("w", "query_warehouse", Json{{"query", sql}}.dump()); });
  model.add([&](const Json& request) {
    results.push_back(last_tool_result(request));
    return completion_tool_call("g", "get_item", Json{{"kind", "metric"}, {"id", "revenue"}}.dump());
  });
  model.add([&](const Json& request) {
    results.push_back(last_tool_result(request));
    return completion_text("Done.");
  });
  const std::string chat = new_chat();
  ASSERT_EQ(say(chat, {{"text", "Read."}}).status, 202u);
  EXPECT_EQ(rested(chat)["status"], "idle");
  ASSERT_EQ(results.size(), 2u);
  // The tool's rows, each value as DuckDB casts it to text, are the
  // warehouse's rows asked by hand.
  std::vector<std::string> told;
  for (const auto& row : results[0].value("rows", Json::array())) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += i ? "|" : "";
      line += row[i].is_null() ? "NULL" : row[i].is_string() ? row[i].get<std::string>() : row[i].dump();
    }
    told.push_back(line);
  }
  EXPECT_EQ(told, hand(sql)) << results[0].dump();
  // The metric item is the saved metric's definition, with its value over
  // the last 30 days as the value route gives it.
  auto saved = body(call("GET", "/v1/metrics/revenue"));
  EXPECT_EQ(results[1].value("definition", Json()), saved["metric"]["definition"]) << results[1].dump();
  auto value = body(call("GET", "/v1/metrics/revenue/value?days=30&compare=previous_period"));
  EXPECT_EQ(results[1]["value_30d"].value("total", Json()), value.value("total", Json())) << results[1].dump();
  EXPECT_EQ(results[1]["value_30d"].value("from", Json()), value.value("from", Json()));
}

// An approval given while the turn that asked still answers waits for that
// turn's end; when the turn fails instead, the user's next message takes the
// approval in and tells the model, where the message was refused with the
// database's "cannot start a transaction within a transaction" as long as
// the approval waited.
TEST_F(ChatJourney, AMessageTakesInAnApprovalThatAFailedTurnLeft) {
  build();
  const std::string task = old_todo();
  Json pending;
  hold("/v1/memories");
  model.add([task](const Json&) { return completion_tool_call("ask", "delete_task", Json{{"taskId", task}}.dump()); });
  model.add([&](const Json& request) {
    pending = last_tool_result(request);
    return completion_tool_call("read", "list_memories", "{}");
  });
  for (int i = 0; i < 4; ++i) {
    model.add([](const Json&) {
      return test_support::Reply::json(500, R"({"error":{"message":"Down.","type":"server_error"}})");
    });
  }
  const std::string chat = new_chat();
  ASSERT_EQ(say(chat, {{"text", "Trash the old to-do."}}).status, 202u);
  ASSERT_TRUE(held_one());
  const std::string decision = pending.value("decision_id", "");
  ASSERT_FALSE(decision.empty()) << pending.dump();
  ASSERT_EQ(decide(decision, "approve").status, 200u);
  let_go();
  auto detail = rested(chat);
  ASSERT_EQ(detail["status"], "error") << detail.dump();
  EXPECT_EQ(detail["error"], "OpenAI (500 Internal Server Error): Down.");
  EXPECT_EQ(detail["messages"].back()["role"], "note");
  EXPECT_EQ(detail["messages"].back()["status"], "pending");

  told_and_trashed(chat, task, decision, "Try again.",
                   "The user approved \"Move task Old to-do to the Trash\" in qel (decision_id " + decision,
                   "\n\nTry again.");
}

// An approval whose turn the provider fails before the model has heard of
// it is not lost: the chat shows the provider's error, and the next message
// the user sends tells the model of the approval, so that the change is
// made once, where the approval stood unused and the model asked anew.
TEST_F(ChatJourney, AnApprovalWhoseTurnFailedIsToldInTheNextTurn) {
  build();
  const std::string task = old_todo();
  Asked asked;
  ASSERT_NO_FATAL_FAILURE(ask_to_trash(task, asked));
  const std::string& chat = asked.chat;
  const std::string& decision = asked.decision;

  // The turn the approval starts finds the provider down.
  for (int i = 0; i < 4; ++i) {
    model.add([](const Json&) {
      return test_support::Reply::json(500, R"({"error":{"message":"Down.","type":"server_error"}})");
    });
  }
  ASSERT_EQ(decide(decision, "approve").status, 200u);
  auto detail = until(chat, [](const Json& d) { return d.value("status", "") == "error"; });
  ASSERT_EQ(detail["status"], "error") << detail.dump();
  EXPECT_EQ(detail["error"], "OpenAI (500 Internal Server Error): Down.");
  EXPECT_EQ(model.requests().size(), 6u);

  // The user asks again: the model hears of the approval and acts on it.
  told_and_trashed(chat, task, decision, "Try again.", "decision_id " + decision, "Try again.");
}

// An approval given as the engine stops is told after the restart: the turn
// it would start never runs, the chat reads as interrupted, and the user's
// next message tells the model of the approval, where it was marked told
// and lost.
TEST_F(ChatJourney, AnApprovalGivenAsTheEngineStopsIsToldAfterTheRestart) {
  build();
  const std::string task = old_todo();
  Asked asked;
  ASSERT_NO_FATAL_FAILURE(ask_to_trash(task, asked));
  const std::string& chat = asked.chat;
  const std::string& decision = asked.decision;

  // The engine begins to stop, and the approval comes in.
  tarvo_engine::chat::Chats::of(*state_).close(0ms);
  ASSERT_EQ(decide(decision, "approve").status, 200u);
  EXPECT_EQ(body(call("GET", "/v1/chats/" + chat))["status"], "running");
  open_engine();
  auto detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["status"], "error") << detail.dump();
  EXPECT_EQ(detail["error"], "qel stopped while the AI was answering.");
  EXPECT_EQ(model.requests().size(), 2u);

  told_and_trashed(chat, task, decision, "Did it go?", "decision_id " + decision, "Did it go?");
}

// Stop pressed while a tool call waits on the engine: the chat rests
// "Stopped." at once with the call's row failed, the model is asked nothing
// more even once the call's request ends, and the chat takes the next
// message and answers it.
TEST_F(ChatJourney, AStopDuringAToolCallEndsTheTurnAndTheChatGoesOn) {
  build();
  hold("/v1/memories");
  model.add([](const Json&) { return completion_tool_call("call_1", "list_memories", "{}"); });
  model.add([](const Json&) { return completion_text("You have no memories."); });
  const std::string chat = new_chat();
  ASSERT_EQ(say(chat, {{"text", "What do you remember?"}}).status, 202u);
  ASSERT_TRUE(held_one()) << "the tool call never reached the engine";
  auto running = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(lines(running), (std::vector<std::string>{"user", "tool list_memories running"}));

  auto stopped = call("POST", "/v1/chats/" + chat + "/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  auto detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["error"], "Stopped.");
  EXPECT_EQ(lines(detail), (std::vector<std::string>{"user", "tool list_memories failed"})) << detail.dump();
  // The chat takes the next message while the stopped call still waits,
  // and the model is asked only once more, for the new question.
  auto next = say(chat, {{"text", "Anything else?"}});
  ASSERT_EQ(next.status, 202u) << next.body;
  detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(detail["error"], nullptr);
  EXPECT_EQ(lines(detail), (std::vector<std::string>{"user", "tool list_memories failed", "user", "assistant"}))
      << detail.dump();
  EXPECT_EQ(detail["messages"].back()["text"], "You have no memories.");
  let_go();
  auto asked = model.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["messages"].back(), (Json{{"role", "user"}, {"content", "Anything else?"}}));
  EXPECT_DOUBLE_EQ(detail.value("costUsd", -1.0), 0.0);
}

// Stop pressed while the approved change is being made: the chat rests
// "Stopped." at once, and the change the user approved is still made, once;
// the model that asks again is told it has run.
TEST_F(ChatJourney, AStopDuringTheApprovedChangeLeavesItMadeOnce) {
  build();
  const std::string task = old_todo();
  Asked asked;
  ASSERT_NO_FATAL_FAILURE(ask_to_trash(task, asked));
  const std::string& chat = asked.chat;
  const std::string& decision = asked.decision;

  const Json again{{"taskId", task}, {"decision_id", decision}};
  model.add([again](const Json&) { return completion_tool_call("run", "delete_task", again.dump()); });
  hold("/v1/decisions/" + decision + "/use");
  ASSERT_EQ(decide(decision, "approve").status, 200u);
  ASSERT_TRUE(held_one()) << "the approved call never reached the engine";
  ASSERT_EQ(call("POST", "/v1/chats/" + chat + "/stop").status, 200u);
  auto detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["error"], "Stopped.");
  let_go();
  const auto until_trashed = std::chrono::steady_clock::now() + 10s;
  while (body(call("GET", "/v1/tasks/" + task)).value("trashedAt", Json()).is_null() &&
         std::chrono::steady_clock::now() < until_trashed)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(body(call("GET", "/v1/tasks/" + task)).value("trashedAt", Json()).is_null());
  detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["decisions"][0]["status"], "used");
  EXPECT_EQ(detail["status"], "idle");

  Json told;
  model.add([again](const Json&) { return completion_tool_call("run2", "delete_task", again.dump()); });
  model.add([&](const Json& request) {
    told = last_tool_result(request);
    return completion_text("It was already done.");
  });
  ASSERT_EQ(say(chat, {{"text", "Did it happen?"}}).status, 202u);
  detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(told.value("error", ""),
            "Decision " + decision + " has already run. Ask for a new approval to run it again.")
      << told.dump();
  EXPECT_EQ(model.requests().size(), 5u);
}

// A provider that answers 429 and then 500: the turn waits and asks again,
// and answers when the provider does; a provider that keeps failing leaves
// the chat in error with the provider's words, never as a finished answer,
// and the chat answers the next message.
TEST_F(ChatJourney, ATurnThroughRateLimitsAndServerErrorsEndsAsTheProviderLast) {
  build();
  auto failing = [](int status, const char* message) {
    return [status, message](const Json&) {
      return test_support::Reply::json(status,
                                       Json{{"error", {{"message", message}, {"type", "server_error"}}}}.dump());
    };
  };
  model.add(failing(429, "Rate limit reached."));
  model.add(failing(500, "The server had an error."));
  model.add([](const Json&) { return completion_text("Revenue was fine."); });
  const std::string chat = new_chat();
  ASSERT_EQ(say(chat, {{"text", "How was revenue?"}}).status, 202u);
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(detail["error"], nullptr);
  EXPECT_EQ(lines(detail), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(detail["messages"][1]["text"], "Revenue was fine.");
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));

  for (int i = 0; i < 4; ++i) model.add(failing(i == 0 ? 429 : 500, i == 0 ? "Rate limit reached." : "Still down."));
  ASSERT_EQ(say(chat, {{"text", "And now?"}}).status, 202u);
  detail = rested(chat);
  EXPECT_EQ(detail["status"], "error") << detail.dump();
  EXPECT_EQ(detail["error"], "OpenAI (500 Internal Server Error): Still down.");
  EXPECT_EQ(lines(detail), (std::vector<std::string>{"user", "assistant", "user"}));
  EXPECT_EQ(model.requests().size(), 7u);

  model.add([](const Json&) { return completion_text("Back now."); });
  auto again = say(chat, {{"text", "Try again."}});
  ASSERT_EQ(again.status, 202u) << again.body;
  detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(detail["error"], nullptr);
  EXPECT_EQ(detail["messages"].back()["text"], "Back now.");
  // The question the failed turn left unanswered stays in the history.
  const auto last = model.requests().back()["messages"];
  EXPECT_EQ(last.back(), (Json{{"role", "user"}, {"content", "Try again."}}));
  EXPECT_EQ(last[last.size() - 2], (Json{{"role", "user"}, {"content", "And now?"}}));
}

// A long file attached to a message reaches the model cut short with the
// way to read the rest, and the model's read_chat_attachment call reads it
// through the chat's own attachment route.
TEST_F(ChatJourney, ALongAttachmentIsReadOnThroughItsTool) {
  build();
  std::string csv = "day,spend\n";
  for (int i = 0; i < 3000; ++i) csv += "2024-03-09," + std::to_string(i) + "\n";
  const std::string chat = new_chat();
  auto up = call("POST", "/v1/chats/" + chat + "/attachments?filename=spend.csv", csv, "application/octet-stream");
  ASSERT_EQ(up.status, 201u) << up.body;
  const std::string file = body(up).value("id", "");
  Json read;
  model.add([&, chat, file](const Json& request) {
    const std::string prompt = request["messages"].back().value("content", "");
    EXPECT_NE(prompt.find("truncated=\"true\""), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("attachmentId=\"" + file + "\""), std::string::npos) << prompt;
    return completion_tool_call(
        "call_1", "read_chat_attachment",
        Json{{"chatId", chat}, {"attachmentId", file}, {"offsetLines", 2999}, {"maxLines", 5}}.dump());
  });
  model.add([&](const Json& request) {
    read = last_tool_result(request);
    return completion_text("The last spend was 2998.");
  });
  ASSERT_EQ(say(chat, {{"text", "What is the last spend?"}, {"attachmentIds", Json::array({file})}}).status, 202u);
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(lines(detail), (std::vector<std::string>{"user", "tool read_chat_attachment done", "assistant"}))
      << detail.dump();
  auto window = body(call("GET", "/v1/chats/" + chat + "/attachments/" + file + "/text?offsetLines=2999&maxLines=5"));
  ASSERT_TRUE(read.is_object()) << read.dump();
  EXPECT_EQ(read.value("text", Json()), window.value("text", Json())) << read.dump() << "\n" << window.dump();
  ASSERT_EQ(detail["attachments"].size(), 1u);
}

// An engine that stopped while the AI was answering leaves the chat in
// error with the sentence that says so once it starts again; the chat reads
// whole, takes the next message and answers it, and a card that was waiting
// is approved after the restart and the change is made once.
TEST_F(ChatJourney, AChatInterruptedByARestartIsReadAndContinued) {
  build();
  auto made = call("POST", "/v1/tasks", R"({"title":"Old to-do"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string task = body(made).value("id", "");
  Asked asked;
  ASSERT_NO_FATAL_FAILURE(ask_to_trash(task, asked, "call_1"));
  const std::string& chat = asked.chat;
  const std::string& decision = asked.decision;

  // A second turn is in flight, its tool call running, when the engine
  // stops: what the control database holds then.
  state_->control().with([&](sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("UPDATE chats SET status = 'running' WHERE id = '" + chat + "'"));
    ASSERT_TRUE(
        c.exec("INSERT INTO chat_messages (chat_id, role, text, item, tool, detail, status, created_at) "
               "SELECT chat_id, 'user', 'Are you there?', NULL, NULL, NULL, NULL, created_at FROM "
               "chat_messages WHERE chat_id = '" +
               chat + "' LIMIT 1"));
    ASSERT_TRUE(
        c.exec("INSERT INTO chat_messages (chat_id, role, text, item, tool, detail, status, created_at) "
               "SELECT chat_id, 'tool', '', 'call_9', 'list_memories', '{}', 'running', created_at FROM "
               "chat_messages WHERE chat_id = '" +
               chat + "' LIMIT 1"));
  });
  open_engine();
  auto detail = body(call("GET", "/v1/chats/" + chat));
  EXPECT_EQ(detail["status"], "error") << detail.dump();
  EXPECT_EQ(detail["error"], "qel stopped while the AI was answering.");
  EXPECT_EQ(detail["decisions"][0]["status"], "pending");
  auto listed = body(call("GET", "/v1/chats"));
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["status"], "error");

  // Approved after the restart: the next turn runs the change once.
  model.add([task, decision](const Json&) {
    return completion_tool_call("call_2", "delete_task", Json{{"taskId", task}, {"decision_id", decision}}.dump());
  });
  model.add([](const Json&) { return completion_text("Done: it is in the Trash."); });
  ASSERT_EQ(decide(decision, "approve").status, 200u);
  detail = until(chat, [](const Json& d) {
    return d.value("status", "") != "running" && d["messages"].back().value("text", "") == "Done: it is in the Trash.";
  });
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(detail["error"], nullptr);
  EXPECT_EQ(detail["decisions"][0]["status"], "used");
  EXPECT_FALSE(body(call("GET", "/v1/tasks/" + task)).value("trashedAt", Json()).is_null());
  // The row of the call the restart cut is not left running.
  for (const auto& m : detail["messages"]) EXPECT_NE(m.value("status", Json()), "running") << m.dump();

  model.add([](const Json&) { return completion_text("Still here."); });
  ASSERT_EQ(say(chat, {{"text", "Thanks."}}).status, 202u);
  detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle") << detail.dump();
  EXPECT_EQ(detail["messages"].back()["text"], "Still here.");
}

}  // namespace
}  // namespace test::chat_fakes
