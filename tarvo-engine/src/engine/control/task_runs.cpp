#include "engine/control/task_runs.hpp"

#include <fmt/format.h>

#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control {

namespace {

std::expected<std::string, errs::Error> required_text(const sqlite::Statement& row, int column) {
  auto text = row.column_text(column);
  if (!text)
    return std::unexpected(errs::Error(fmt::format("task run column {} is NULL where text is required", column)));
  return std::move(*text);
}

}  // namespace

std::expected<TaskRun, errs::Error> task_run_from_row(const sqlite::Statement& row) {
  TaskRun run;
  run.chat_id = row.column_text(2);
  auto run_error = row.column_text(4);
  auto chat_status = row.column_text(6);
  auto chat_error = row.column_text(7);
  const bool pending = row.column_int64(8).value_or(0) != 0;

  // First match wins: a run of a deleted chat keeps its own outcome, the
  // run's own error beats a chat that still works, and a pending approval
  // beats the chat's failure.
  if (!chat_status) {
    if (run_error) {
      run.status = "failed";
      run.error = std::move(run_error);
    } else {
      run.status = pending ? "needs_you" : "done";
    }
  } else if (run_error) {
    run.status = "failed";
    run.error = std::move(run_error);
  } else if (*chat_status == "running") {
    run.status = "working";
  } else if (pending) {
    run.status = "needs_you";
  } else if (*chat_status == "error") {
    run.status = "failed";
    run.error = std::move(chat_error);
  } else {
    run.status = "done";
  }

  auto id = required_text(row, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  run.id = std::move(*id);
  auto task = required_text(row, 1);
  if (!task) return std::unexpected(std::move(task.error()));
  run.task_id = std::move(*task);
  auto trigger = required_text(row, 3);
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  run.trigger = std::move(*trigger);
  auto created = required_text(row, 5);
  if (!created) return std::unexpected(std::move(created.error()));
  run.created_at = std::move(*created);
  return run;
}

}  // namespace tarvo_engine::control
