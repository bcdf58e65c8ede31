// The chat store: chats, messages, attachments and presentations, and the
// task runs that tie a to-do to its chat.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/chats.hpp"
#include "engine/control/task_runs.hpp"
#include "engine/control/tasks.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using Json = nlohmann::ordered_json;

class ChatStore : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(test::utc(2026, 3, 1, 9, 30, 5));
  }
  Chat make(std::string_view engine = "openai") {
    auto c = create_chat(db(), engine);
    EXPECT_TRUE(c) << (c ? "" : c.error().chain());
    return c ? *c : Chat{};
  }
  std::string status_of(std::int64_t message) {
    return text("SELECT status FROM chat_messages WHERE id = " + std::to_string(message)).value_or("NULL");
  }
};

TEST_F(ChatStore, CreatingAChatChecksTheEngineExactly) {
  auto bad = create_chat(db(), "Claude");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown chat engine Claude");
  EXPECT_EQ(count("SELECT count(*) FROM chats"), 0);
  auto c = make("openrouter");
  EXPECT_EQ(c.title, "New Chat");
  EXPECT_EQ(c.status, "idle");
  EXPECT_EQ(c.cost_usd, 0);
  EXPECT_EQ(c.created_at, "2026-03-01T09:30:05Z");
  EXPECT_EQ(c.created_at, c.updated_at);
  EXPECT_FALSE(c.model);
}

TEST_F(ChatStore, TheTurnClaimIsTakenOnce) {
  auto c = make();
  EXPECT_EQ(start_chat_turn(db(), c.id).value(), true);
  advance(std::chrono::seconds(10));
  EXPECT_EQ(start_chat_turn(db(), c.id).value(), false);
  EXPECT_EQ(chat(db(), c.id).value()->updated_at, "2026-03-01T09:30:05Z");
  ASSERT_TRUE(set_chat_status(db(), c.id, "error", "Boom."));
  EXPECT_EQ(start_chat_turn(db(), c.id).value(), true);
  EXPECT_FALSE(chat(db(), c.id).value()->error);
  EXPECT_EQ(start_chat_turn(db(), "nobody").value(), false);
}

TEST_F(ChatStore, AStreamBatchGivesTheIdsOfItsRowsInOrder) {
  auto c = make("claude");
  auto other = make("claude");
  ASSERT_TRUE(add_chat_message(db(), other.id, {.role = "user", .text = "elsewhere"}));
  // Runs of rows written together (32, 16, 8, 4 or 2 to a statement) and
  // one alone, in every case in order.
  for (const std::size_t n : {1u, 31u, 32u, 70u, 8u, 15u, 48u, 73u, 2u, 6u, 63u}) {
    ChatStreamWrites w;
    for (std::size_t i = 0; i < n; ++i) {
      const bool tool = i % 3 == 2;
      w.inserts.push_back({.role = tool ? "tool" : "assistant",
                           .text = tool ? "" : "t" + std::to_string(i),
                           .item = "it" + std::to_string(n) + "_" + std::to_string(i),
                           .tool = tool ? std::optional<std::string>("list_sources") : std::nullopt,
                           .status = tool ? std::optional<std::string>("running") : std::nullopt});
    }
    auto ids = in_transaction<std::vector<std::int64_t>, errs::Error>(
        db(), +[](errs::Error e) { return e; },
        [&](sqlite::Connection& conn) { return write_chat_stream(conn, c.id, w, "2026-03-01T09:30:06Z"); });
    ASSERT_TRUE(ids) << ids.error().chain();
    ASSERT_EQ(ids->size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(text("SELECT item FROM chat_messages WHERE id = " + std::to_string((*ids)[i])), w.inserts[i].item)
          << n << " " << i;
      EXPECT_EQ(text("SELECT chat_id FROM chat_messages WHERE id = " + std::to_string((*ids)[i])), c.id);
    }
    // The next batch reaches the rows by those ids.
    ChatStreamWrites later;
    later.appends.emplace_back(ids->front(), "+");
    if (n > 2) later.statuses.push_back({.message_id = (*ids)[2], .status = "done"});
    auto wrote = in_transaction<std::vector<std::int64_t>, errs::Error>(
        db(), +[](errs::Error e) { return e; },
        [&](sqlite::Connection& conn) { return write_chat_stream(conn, c.id, later, "2026-03-01T09:30:07Z"); });
    ASSERT_TRUE(wrote);
    EXPECT_EQ(text("SELECT text FROM chat_messages WHERE id = " + std::to_string(ids->front())), "t0+");
    if (n > 2) {
      EXPECT_EQ(status_of((*ids)[2]), "done");
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages WHERE chat_id = '" + c.id + "'"), 349);
  EXPECT_EQ(chat(db(), c.id).value()->updated_at, "2026-03-01T09:30:06Z");
}

TEST_F(ChatStore, TextIsAppendedPerItemAndToolRowsFollowTheStatus) {
  auto c = make();
  ASSERT_TRUE(append_chat_text(db(), c.id, "i1", "Hello, "));
  ASSERT_TRUE(append_chat_text(db(), c.id, "i1", "world"));
  auto tool = add_chat_message(
      db(), c.id,
      {.role = "tool", .text = "", .item = "i2", .tool = "get_workspace", .detail = "{}", .status = "running"});
  ASSERT_TRUE(tool);
  ASSERT_TRUE(append_chat_text(db(), c.id, "i2", "after"));
  auto messages = chat_messages(db(), c.id).value();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].role, "assistant");
  EXPECT_EQ(messages[0].text, "Hello, world");
  EXPECT_EQ(messages[1].role, "tool");
  EXPECT_EQ(messages[1].text, "");
  EXPECT_EQ(messages[2].role, "assistant");
  EXPECT_EQ(messages[2].text, "after");
  EXPECT_TRUE(chat_item_exists(db(), c.id, "i2").value());
  EXPECT_FALSE(chat_item_exists(db(), c.id, "i9").value());

  ASSERT_TRUE(set_chat_tool_status(db(), c.id, "i2", "done", std::nullopt));
  EXPECT_EQ(chat_messages(db(), c.id).value()[1].detail, "{}");
  ASSERT_TRUE(set_chat_tool_status(db(), c.id, "i2", "running", "x"));
  EXPECT_EQ(chat_messages(db(), c.id).value()[1].detail, "x");
  ASSERT_TRUE(set_chat_status(db(), c.id, "running", std::nullopt));
  EXPECT_EQ(status_of(*tool), "running");
  ASSERT_TRUE(set_chat_status(db(), c.id, "idle", "Stopped."));
  EXPECT_EQ(status_of(*tool), "failed");
}

TEST_F(ChatStore, EndingATurnFailsOnlyItsOwnRunningToolRows) {
  // Rows left running by any earlier turn go too; rows of another role or
  // status, and another chat's, stay as they are.
  auto c = make("claude");
  auto other = make("claude");
  struct Row {
    std::string chat;
    std::string role;
    std::optional<std::string> status;
    std::string after;
  };
  const std::vector<Row> rows = {
      {c.id, "tool", "running", "failed"},       {c.id, "tool", "done", "done"},
      {c.id, "tool", "pending", "pending"},      {c.id, "note", "running", "running"},
      {c.id, "assistant", "running", "running"}, {c.id, "tool", std::nullopt, "NULL"},
      {other.id, "tool", "running", "running"},  {c.id, "tool", "Running", "Running"},
      {c.id, "tool", "running", "failed"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) {
    auto id = add_chat_message(db(), r.chat, {.role = r.role, .tool = "sync", .status = r.status});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // A running chat keeps them; any resting status ends them, also in the
  // writer's own transaction.
  ASSERT_TRUE(set_chat_status(db(), c.id, "running", std::nullopt));
  EXPECT_EQ(status_of(ids.front()), "running");
  ASSERT_TRUE(db().with([&](sqlite::Connection& conn) {
    return set_chat_status(conn, c.id, "idle", std::nullopt, "2026-03-01T09:30:09Z");
  }));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(status_of(ids[i]), rows[i].after) << i;
  EXPECT_EQ(chat(db(), c.id).value()->updated_at, "2026-03-01T09:30:09Z");
  ASSERT_TRUE(add_chat_message(db(), c.id, {.role = "tool", .tool = "sync", .status = "running"}));
  ASSERT_TRUE(set_chat_status(db(), c.id, "error", "Boom."));
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages WHERE chat_id = '" + c.id + "' AND status = 'running'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages WHERE status = 'failed'"), 3);
}

TEST_F(ChatStore, NotesAreTakenOnce) {
  auto c = make();
  auto other = make();
  EXPECT_FALSE(chat_has_pending_notes(db(), c.id).value());
  // Only a pending note of this very chat counts: not another role with
  // that status, nor another chat's note.
  ASSERT_TRUE(add_chat_message(db(), c.id, {.role = "tool", .tool = "sync", .status = "pending"}));
  ASSERT_TRUE(add_chat_message(db(), other.id, {.role = "note", .text = "Approved: Other", .status = "pending"}));
  EXPECT_FALSE(chat_has_pending_notes(db(), c.id).value());
  ASSERT_TRUE(add_chat_message(db(), c.id, {.role = "note", .text = "Approved: Sync", .status = "pending"}));
  EXPECT_TRUE(chat_has_pending_notes(db(), c.id).value());
  auto first = take_chat_notes(db(), c.id).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "Approved: Sync");
  EXPECT_FALSE(chat_has_pending_notes(db(), c.id).value());
  EXPECT_TRUE(chat_has_pending_notes(db(), other.id).value());
  EXPECT_TRUE(take_chat_notes(db(), c.id).value().empty());
  EXPECT_EQ(text("SELECT status FROM chat_messages WHERE role = 'note' AND chat_id = '" + c.id + "'"), "told");
}

TEST_F(ChatStore, PendingNotesAreFoundFromTheirOwnIndex) {
  // The look for waiting notes, after every turn, reads only those notes, not
  // the whole chat.
  auto c = make();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(add_chat_message(db(), c.id, {.role = "assistant", .text = "line"}));
  ASSERT_TRUE(add_chat_message(db(), c.id, {.role = "note", .text = "Approved: Sync", .status = "pending"}));
  EXPECT_TRUE(chat_has_pending_notes(db(), c.id).value());
  auto plan = [&](const std::string& sql) {
    return db().with([&](sqlite::Connection& conn) {
      std::string details;
      auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
      EXPECT_TRUE(st) << (st ? "" : st.error().chain());
      while (st && st->step().value_or(false)) details += st->column_text(3).value_or("") + "\n";
      return details;
    });
  };
  for (const std::string sql : {
           "SELECT EXISTS (SELECT 1 FROM chat_messages WHERE chat_id = ?1 AND role = 'note' AND status = 'pending')",
           "SELECT id FROM chat_messages WHERE chat_id = ?1 AND role = 'note' AND status = 'pending' ORDER BY id",
       }) {
    std::string details = plan(sql);
    EXPECT_NE(details.find("USING INDEX chat_messages_pending_notes (chat_id=?)"), std::string::npos) << details;
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
  }
}

TEST_F(ChatStore, RunningToolRowsAreFoundFromTheirOwnIndex) {
  // A turn's end marks the tool rows left running failed, reading only
  // those rows, not the whole chat.
  auto c = make("claude");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(add_chat_message(db(), c.id, {.role = "assistant", .text = "line"}));
  auto running = add_chat_message(db(), c.id, {.role = "tool", .tool = "sync", .status = "running"});
  ASSERT_TRUE(running);
  std::string details = db().with([&](sqlite::Connection& conn) {
    std::string out;
    auto st = conn.prepare(
        "EXPLAIN QUERY PLAN UPDATE chat_messages SET status = 'failed' WHERE chat_id = ?1 AND role = 'tool' AND "
        "status = 'running'");
    EXPECT_TRUE(st) << (st ? "" : st.error().chain());
    while (st && st->step().value_or(false)) out += st->column_text(3).value_or("") + "\n";
    return out;
  });
  EXPECT_NE(details.find("USING INDEX chat_messages_running_tools (chat_id=?)"), std::string::npos) << details;
  ASSERT_TRUE(set_chat_status(db(), c.id, "idle", std::nullopt));
  EXPECT_EQ(status_of(*running), "failed");
}

TEST_F(ChatStore, AttachmentsBindOnceUnderTheirOwnChat) {
  auto c = make();
  auto other = make();
  ASSERT_TRUE(add_chat_attachment(db(), "a1", c.id, "a.txt", "text/plain", 3, "/x/a1-a.txt"));
  ASSERT_TRUE(add_chat_attachment(db(), "a2", c.id, "b.txt", "text/plain", 3, "/x/a2-b.txt"));
  ASSERT_TRUE(add_chat_attachment(db(), "o1", other.id, "o.txt", "text/plain", 3, "/x/o1-o.txt"));
  auto message = add_chat_message(db(), c.id, {.role = "user", .text = "hi"}).value();
  EXPECT_TRUE(bind_chat_attachments(db(), c.id, message, {}).value().empty());
  EXPECT_TRUE(chat_attachments(db(), c.id).value().empty());  // uploaded, never sent

  struct Case {
    std::vector<std::string> ids;
    std::string failing;
  };
  for (const auto& k : std::vector<Case>{{{"o1"}, "o1"}, {{"a1", "a1"}, "a1"}}) {
    auto r = bind_chat_attachments(db(), c.id, message, k.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "attachment " + k.failing + " was not found or is already attached");
  }
  // The first a1 of the second case stayed bound.
  auto bound = chat_attachments(db(), c.id).value();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].id, "a1");
  EXPECT_EQ(bound[0].message_id, message);
  EXPECT_FALSE(chat_attachment(db(), other.id, "a2").value());
  EXPECT_TRUE(chat_attachment(db(), c.id, "a2").value());
}

TEST_F(ChatStore, PresentationsCarryTheirRevisionIntoTheChat) {
  auto c = make();
  auto blank = create_chat_presentation(db(), {.title = "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Presentation title is required.");
  EXPECT_EQ(count("SELECT count(*) FROM chat_presentations"), 0);

  auto loose = create_chat_presentation(db(), {.title = "Loose", .chat_id = "   "}).value().value();
  EXPECT_FALSE(loose.chat_id);
  EXPECT_EQ(loose.config.get().dump(), "{}");
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages"), 0);

  // A chat that is not there gets none, and nothing is written.
  EXPECT_FALSE(create_chat_presentation(db(), {.title = "Orphan", .chat_id = "chat_gone"}).value());
  EXPECT_EQ(count("SELECT count(*) FROM chat_presentations"), 1);

  auto p = create_chat_presentation(
               db(), {.title = " Spend ", .description = " d ", .chat_id = c.id, .config = Json{{"b", 1}, {"a", 2}}})
               .value()
               .value();
  EXPECT_TRUE(p.id.starts_with("pres_"));
  EXPECT_EQ(p.id.size(), 37u);
  EXPECT_EQ(p.title, "Spend");
  EXPECT_EQ(p.description, "d");
  EXPECT_EQ(p.config.get().dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(p.revision, 1);

  auto same = update_chat_presentation(db(), p.id, {.title = "", .description = ""}).value();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->title, "Spend");
  EXPECT_EQ(same->description, "");
  EXPECT_EQ(same->revision, 2);
  auto msg = chat_messages(db(), c.id).value();
  ASSERT_EQ(msg.size(), 1u);
  EXPECT_EQ(msg[0].role, "presentation");
  EXPECT_EQ(msg[0].status, "rev:2");
  EXPECT_EQ(msg[0].text, "Spend");

  auto saved = mark_chat_presentation_saved(db(), p.id, "r1").value();
  EXPECT_EQ(saved->saved_report_id, "r1");
  EXPECT_EQ(saved->revision, 3);
  EXPECT_EQ(chat_messages(db(), c.id).value()[0].status, "rev:3");
  EXPECT_FALSE(mark_chat_presentation_saved(db(), "pres_none", "r1").value());
  EXPECT_FALSE(update_chat_presentation(db(), "pres_none", {}).value());

  exec("UPDATE chat_presentations SET config_json = '{\"a\":' WHERE id = '" + p.id + "'");
  EXPECT_EQ(chat_presentation(db(), p.id).value()->config.get().dump(), "{}");
}

TEST_F(ChatStore, DeletingAChatTakesItsRowsAndKeepsItsRuns) {
  auto c = make();
  auto m = add_chat_message(db(), c.id, {.role = "user", .text = "hi"}).value();
  ASSERT_TRUE(add_chat_attachment(db(), "a1", c.id, "a.txt", "text/plain", 3, "/x"));
  ASSERT_TRUE(bind_chat_attachments(db(), c.id, m, {"a1"}));
  ASSERT_TRUE(create_chat_presentation(db(), {.title = "P", .chat_id = c.id}));
  exec("INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('t1', 'T', 'x', 'x')");
  exec("INSERT INTO task_runs (id, task_id, chat_id, trigger, created_at) VALUES ('r1', 't1', '" + c.id +
       "', 'manual', 'x')");
  EXPECT_TRUE(delete_chat(db(), c.id).value());
  EXPECT_FALSE(delete_chat(db(), c.id).value());
  EXPECT_EQ(count("SELECT count(*) FROM chat_messages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_attachments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chat_presentations"), 0);
  EXPECT_EQ(text("SELECT coalesce(chat_id, 'NULL') FROM task_runs"), "NULL");
}

class TaskRunStore : public ChatStore {
 protected:
  void task(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("INSERT INTO tasks (id, title, created_at, updated_at, assignee_type, assignee_id" + extra_columns +
         ") VALUES ('" + id + "', 'Task " + id + "', '2026-01-0" + id.substr(1) + "', 'x', 'agent', 'qel Chat'" +
         extra_values + ")");
  }
};

TEST_F(TaskRunStore, OnlyAnOpenToDoOfQelChatRuns) {
  auto c = make("codex");
  exec("INSERT INTO tasks (id, title, created_at, updated_at, status) VALUES ('t1', 'T', 'x', 'x', 'completed')");
  task("t2", ", status", ", 'completed'");
  task("t3", ", trashed_at", ", 'x'");
  task("t4", ", status", ", 'in_progress'");
  // A repeating to-do's rule row is no to-do: its days' copies run.
  task("t7", ", repeat_rule", ", '{\"type\":\"fixed\",\"unit\":\"day\",\"every\":1}'");
  struct Case {
    std::string task;
    std::string error;
  };
  for (const auto& k : std::vector<Case>{{"t1", "Assign the to-do to qel Chat first."},
                                         {"t2", "Only an open to-do can run."},
                                         {"t3", "Only an open to-do can run."},
                                         {"t7", "no task t7"},
                                         {"t9", "no task t9"}}) {
    auto r = add_task_run(db(), k.task, c.id, "manual", Actor::user());
    ASSERT_FALSE(r) << k.task;
    EXPECT_EQ(r.error().message(), k.error);
  }
  EXPECT_EQ(count("SELECT count(*) FROM task_runs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM task_events"), 0);

  ASSERT_TRUE(start_chat_turn(db(), c.id));
  auto run = add_task_run(db(), "t4", c.id, "manual", Actor::user());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->status, "working");
  EXPECT_EQ(text("SELECT payload FROM task_events WHERE event_type = 'run_started'"),
            R"({"chatId":")" + c.id + R"(","trigger":"manual"})");
  EXPECT_EQ(working_task_run(db()).value()->id, run->id);
  EXPECT_TRUE(run_in_hand(db()).value());
  ASSERT_TRUE(set_chat_status(db(), c.id, "idle", std::nullopt));
  EXPECT_EQ(task_run(db(), run->id).value()->status, "done");
  EXPECT_FALSE(run_in_hand(db()).value());

  ASSERT_TRUE(fail_task_run(db(), "nobody", "x"));
  ASSERT_TRUE(fail_task_run(db(), run->id, "first"));
  ASSERT_TRUE(fail_task_run(db(), run->id, "Turn failed."));
  auto failed = task_run_for_chat(db(), c.id).value();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error, "Turn failed.");
  EXPECT_EQ(count("SELECT count(*) FROM task_events WHERE event_type = 'run_failed' AND actor_id = 'qel Chat'"), 2);
  EXPECT_FALSE(task_run_for_chat(db(), "nobody").value());
}

// A run's start or failure that waits for an edit of its to-do is stamped
// after the edit: the to-do's history lists them in the order they were made.
TEST_F(TaskRunStore, ARunsEventThatWaitedIsStampedAfterTheEditBeforeIt) {
  auto c = make("codex");
  task("t1");
  task("t2");
  const auto failing = add_task_run(db(), "t2", c.id, "manual", Actor::user());
  ASSERT_TRUE(failing) << failing.error().message();
  struct Case {
    const char* task;
    const char* event;
    std::function<void()> change;  // the change that waits
  } cases[] = {
      {"t1", "run_started", [&] { ASSERT_TRUE(add_task_run(db(), "t1", c.id, "manual", Actor::user())); }},
      {"t2", "run_failed", [&] { ASSERT_TRUE(fail_task_run(db(), failing->id, "Turn failed.")); }},
  };
  const auto start = test::utc(2026, 3, 1, 10);
  for (const auto& k : cases) {
    freeze_clock(start);
    bool edit_ran = false;
    auto edit = [&] {
      auto r = update_task(db(), k.task, {.title = "renamed"}, Actor::user(), *read_day("2026-03-01"));
      ASSERT_TRUE(r) << r.error().message();
      edit_ran = true;
    };
    // The first reading of the clock, by the change that waits, lets the
    // edit in first when the lock is free.
    bool armed = true;
    db().set_clock([&] {
      if (!armed) return start + std::chrono::seconds(2);
      armed = false;
      if (ControlDb::Claim(db())) edit();
      return start + std::chrono::seconds(1);
    });
    const bool edit_first = [&] {
      k.change();
      return edit_ran;
    }();
    if (!edit_ran) edit();
    std::vector<std::string> types;
    const auto events = task_events(db(), k.task).value();
    for (const auto& e : events) {
      if (e.event_type == "updated" || e.event_type == k.event) types.push_back(e.event_type);
    }
    const std::vector<std::string> made =
        edit_first ? std::vector<std::string>{"updated", k.event} : std::vector<std::string>{k.event, "updated"};
    EXPECT_EQ(types, made) << k.event;
  }
}

TEST_F(TaskRunStore, DueToDosLatestRunsAndTheDailyCount) {
  task("t1");
  task("t2", ", when_date", ", '2026-03-02'");
  task("t3", ", repeat_rule", ", '{\"type\":\"fixed\",\"unit\":\"day\",\"every\":1}'");
  task("t4", ", kind", ", 'heading'");
  task("t5", ", when_date", ", '2026-03-01'");
  task("t6");
  auto due = due_agent_tasks(db(), "2026-03-01").value();
  std::vector<std::string> ids;
  for (const auto& t : due) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t5", "t6"}));

  auto c1 = make("codex");
  auto c2 = make("codex");
  auto first = add_task_run(db(), "t6", c1.id, "schedule", Actor::system()).value();
  advance(std::chrono::hours(1));
  auto second = add_task_run(db(), "t6", c2.id, "schedule", Actor::system()).value();
  ASSERT_TRUE(fail_task_run(db(), second.id, "x"));
  auto latest = latest_task_runs(db()).value();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].id, second.id);
  // The older run of t6 would read as working, but only the latest counts.
  ASSERT_TRUE(start_chat_turn(db(), c1.id));
  EXPECT_FALSE(run_in_hand(db()).value());
  ids.clear();
  auto still_due = due_agent_tasks(db(), "2026-03-01").value();
  for (const auto& t : still_due) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t5"}));
  EXPECT_EQ(scheduled_runs_since(db(), first.created_at).value(), 2);
  EXPECT_EQ(scheduled_runs_since(db(), second.created_at).value(), 1);
  EXPECT_EQ(scheduled_runs_since(db(), "2026-03-01T10:30:06Z").value(), 0);
}

}  // namespace
}  // namespace tarvo_engine::control
