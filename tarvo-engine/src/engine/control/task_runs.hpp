// engine/control/task_runs.hpp: the rows of `task_runs`, which tie a to-do to the
// chat that works on it, read with their derived status.
//
//   auto st = c.prepare(std::string(kTaskRunSelect) + " WHERE r.id = ?1");
//   auto run = task_run_from_row(*st);   // status "working", "failed", "needs_you" or "done"
//
// A task run has no status column: it is derived on every read from the
// run's own error, its chat's state and whether the chat waits for an
// approval, so it can never disagree with the chat.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace sqlite {
class Statement;
}

namespace tarvo_engine::control {

// The query every task-run read starts from; callers append their own
// condition. Columns: run id, to-do id, chat id, trigger, run error,
// created at, chat status, chat error, whether a decision of the chat is
// pending.
inline constexpr std::string_view kTaskRunSelect =
    "SELECT r.id, r.task_id, r.chat_id, r.trigger, r.error, r.created_at, c.status, c.error, EXISTS (SELECT 1 FROM "
    "mcp_decisions d WHERE d.chat_id = r.chat_id AND d.status = 'pending') FROM task_runs r LEFT JOIN chats c ON "
    "c.id = r.chat_id";

struct TaskRun {
  std::string id;
  std::string task_id;
  std::string trigger;  // "manual" or "schedule"
  std::string status;   // "working", "failed", "needs_you" or "done"
  std::string created_at;
  std::optional<std::string> chat_id;
  std::optional<std::string> error;

  bool operator==(const TaskRun&) const = default;
};

// Maps one row of kTaskRunSelect; a required column that is NULL fails the
// read with the column's number.
std::expected<TaskRun, errs::Error> task_run_from_row(const sqlite::Statement& row);

}  // namespace tarvo_engine::control
