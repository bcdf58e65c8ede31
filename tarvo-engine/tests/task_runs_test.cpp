// Task-run rows: the status derived from the run's error, its chat's state
// and a pending approval.
#include "engine/control/task_runs.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/control/control_db.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

class TaskRunRows : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    exec("INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('t1', 'Check spend', 'x', 'x')");
  }

  std::expected<TaskRun, errs::Error> read(const std::string& id) {
    return db().with([&](sqlite::Connection& c) -> std::expected<TaskRun, errs::Error> {
      auto st = c.prepare(std::string(kTaskRunSelect) + " WHERE r.id = ?1");
      if (!st) return std::unexpected(std::move(st.error()));
      EXPECT_TRUE(st->bind(1, id));
      auto row = st->step();
      EXPECT_TRUE(row && *row) << id;
      return task_run_from_row(*st);
    });
  }
};

TEST_F(TaskRunRows, StatusFollowsTheRunTheChatAndPendingApprovals) {
  struct Case {
    const char* name;
    std::optional<std::string> run_error;
    std::optional<std::string> chat_status;  // none: the chat was deleted
    std::optional<std::string> chat_error;
    bool pending;
    std::string status;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"error beats a running chat", "Turn failed.", "running", {}, false, "failed", "Turn failed."},
      {"running with a pending decision", {}, "running", {}, true, "working", {}},
      {"chat error with a pending decision", {}, "error", "Crashed.", true, "needs_you", {}},
      {"deleted chat, no error", {}, {}, {}, false, "done", {}},
      {"deleted chat with an error", "Gone.", {}, {}, false, "failed", "Gone."},
      {"chat error without its own text", {}, "error", {}, false, "failed", {}},
      {"chat error with its text", {}, "error", "Crashed.", false, "failed", "Crashed."},
      {"idle chat", {}, "idle", {}, false, "done", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string run = fmt::format("r{}", n);
    const std::string chat = fmt::format("c{}", n);
    std::string chat_id = "NULL";
    if (c.chat_status) {
      exec(fmt::format(
          "INSERT INTO chats (id, title, engine, status, error, created_at, updated_at) VALUES ('{}', 'T', 'claude', "
          "'{}', {}, 'x', 'x')",
          chat, *c.chat_status, c.chat_error ? "'" + *c.chat_error + "'" : "NULL"));
      chat_id = "'" + chat + "'";
      if (c.pending) {
        exec(fmt::format(
            "INSERT INTO mcp_decisions (id, tool, arguments, title, status, created_at, chat_id) VALUES ('d{}', "
            "'tool', '{{}}', 'T', 'pending', 'x', '{}')",
            n, chat));
      }
    }
    exec(fmt::format(
        "INSERT INTO task_runs (id, task_id, chat_id, trigger, error, created_at) VALUES ('{}', 't1', {}, 'manual', "
        "{}, '2026-03-01T09:30:00Z')",
        run, chat_id, c.run_error ? "'" + *c.run_error + "'" : "NULL"));
    auto r = read(run);
    ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->error, c.error) << c.name;
    EXPECT_EQ(r->task_id, "t1");
    EXPECT_EQ(r->trigger, "manual");
    EXPECT_EQ(r->created_at, "2026-03-01T09:30:00Z");
  }
}

TEST_F(TaskRunRows, ARequiredColumnThatIsNullFailsTheRead) {
  auto r = db().with([&](sqlite::Connection& c) -> std::expected<TaskRun, errs::Error> {
    auto st = c.prepare("SELECT 'r1', NULL, NULL, 'manual', NULL, 'x', NULL, NULL, 0");
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return task_run_from_row(*st);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "task run column 1 is NULL where text is required");
}

}  // namespace
}  // namespace tarvo_engine::control
