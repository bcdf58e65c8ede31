// engine/control/task_store.hpp: the steps the to-do operations share, inside
// the caller's hold and transaction (internal to the task files).
//
//   auto found = query_tasks(c, "t.id = ?1", "t.id", {id});   // rows, then their tags and checklists
//   normalize_task(task, today); check_task(c, task); save_task(c, task, now);
//   insert_task_event(c, task.id, "created", Json::object(), actor, now);
//
// Three queries per read whatever the number of rows: the rows, then the
// tags and checklist lines of all of them at once.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/task_records.hpp"
#include "engine/control/tasks.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control::task_store {

using Conn = sqlite::Connection;
template <class T>
using Result = std::expected<T, TaskError>;

// Not trashed, not a repeat template, not done.
inline constexpr std::string_view kLive =
    "t.trashed_at IS NULL AND t.repeat_rule IS NULL AND t.status IN ('open', 'in_progress')";
// Loose, or in a live project that is not put off to someday.
inline constexpr std::string_view kProjectAlive =
    "(t.project_id IS NULL OR EXISTS (SELECT 1 FROM tasks p WHERE p.id = t.project_id AND p.trashed_at IS NULL AND "
    "p.status IN ('open', 'in_progress') AND p.list <> 'someday'))";

// Runs `work` under the lock in one transaction, committed when it succeeds.
template <class T>
Result<T> in_transaction(ControlDb& db, const std::function<Result<T>(Conn&)>& work) {
  return control::in_transaction<T, TaskError>(db, database, work);
}

// One statement run to its end with text parameters ?1, ?2, …
Result<void> run(Conn& c, std::string_view sql, const std::vector<std::optional<std::string>>& params);
// The first column of the first row as text (none without a row or for NULL).
Result<std::optional<std::string>> text_of(Conn& c, std::string_view sql, const std::vector<std::string>& params);
Result<std::int64_t> count_of(Conn& c, std::string_view sql, const std::vector<std::string>& params);

// "SELECT <columns> FROM tasks t WHERE <condition> ORDER BY <order>", each row
// with its tags and checklist.
Result<std::vector<Task>> query_tasks(Conn& c, std::string_view condition, std::string_view order,
                                      const std::vector<std::string>& params);
// Any row, templates included; NotFound "no task {}".
Result<Task> task_by_id(Conn& c, std::string_view id);

Result<std::int64_t> next_position(Conn& c);
// Inserts the record, or writes all of it over the stored row (raising its revision).
Result<void> save_task(Conn& c, const Task& task, const std::string& now);
Result<std::vector<ChecklistItem>> replace_checklist(Conn& c, std::string_view task_id,
                                                     const std::vector<ChecklistInput>& items);
Result<void> check_tags(Conn& c, const std::vector<std::string>& ids);
Result<void> set_task_tags(Conn& c, std::string_view task_id, const std::vector<std::string>& ids);
Result<void> insert_task_event(Conn& c, std::string_view task_id, std::string_view type,
                               const nlohmann::ordered_json& payload, const Actor& actor, const std::string& now);

// Unicode scalar values, counted by the bytes that begin one.
std::size_t scalars(std::string_view s);

// The placement rules, in order; cannot fail.
void normalize_task(Task& task, Day today);
// The checks before a save, in order; the first broken rule is Invalid.
Result<void> check_task(Conn& c, const Task& task);
// {key: {"from", "to"}} for each tracked key whose JSON value differs.
nlohmann::ordered_json task_changes(const Task& before, const Task& after);
// Takes the untrashed to-dos of the rows `condition` (over `t`, with ?1 …)
// finds out of their project and heading, each with the move in its own
// history, by the system: they stay when their project goes.
Result<void> leave_project(Conn& c, std::string_view condition, const std::vector<std::string>& params,
                           const std::string& now);
// The same for the heading alone: the to-dos `condition` finds, in the
// trash or not, leave their heading, which goes, and stay in their project.
Result<void> leave_heading(Conn& c, std::string_view condition, const std::vector<std::string>& params,
                           const std::string& now);

// The repeat machinery.
Result<void> set_repeat(Conn& c, Task& task, const std::optional<RepeatRule>& rule, Day today, const std::string& now);
Result<void> spawn_due_occurrences(Conn& c, Day today, const std::string& now);
Result<void> spawn_after_completion(Conn& c, const Task& task, Day today, const std::string& now);

}  // namespace tarvo_engine::control::task_store
