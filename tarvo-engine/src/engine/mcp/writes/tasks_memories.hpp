// engine/mcp/writes/tasks_memories.hpp: what the to-do and memory tools
// send and answer: the task body of save_task and update_task, the task
// answer, and the body and id of save_memory and delete_memory.
//
//   auto write = task_write("update_task", arguments, client.actor_name());
//   // body {status, assignee {type "agent", id "Claude Code"}, …}, task id as given
//   auto memory = memory_body(arguments);   // {key, content, category "general"}
//   auto id = memory_id(arguments);         // "Invalid memoryId." for "a..b"
//
// Pure functions of their inputs, safe from any thread. Every error is the
// tool's sentence.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "contracts/json_value.hpp"

namespace tarvo_engine::mcp::writes {

using tarvo_contracts::JsonValue;

// The body of save_task, or of update_task (the tool named exactly so) with
// its task id as given.
struct TaskWrite {
  JsonValue body;
  std::string task_id;  // empty for save_task
};

// The body's keys in the order title, notes, status, list, whenDate,
// evening, deadline, projectId, areaId, headingId, tagIds, checklist,
// assignee, then kind (save_task) or expectedRevision and report
// (update_task), each only when given and copied as it came. The assignee
// "me", exactly, is the agent `actor_name`; another text that is not blank
// is the agent of that name, trimmed. Checked in order: the allowed keys,
// the assignee, then update_task's taskId and "Pass the fields to change.",
// or save_task's type and "title is required to make a task.".
std::expected<TaskWrite, std::string> task_write(std::string_view tool, const JsonValue& arguments,
                                                 std::string_view actor_name);

// {kind "task", id, title, status, list, when_date, assignee, revision,
// created}, copied from the task record, null where it lacks them.
JsonValue task_answer(const JsonValue& record, bool created);

// {key, content, category} from key, value and category, trimmed; category
// "general" when absent or null.
std::expected<JsonValue, std::string> memory_body(const JsonValue& arguments);

// The memoryId argument, trimmed; "Invalid memoryId." when it holds "/" or
// "..", which could reach another route.
std::expected<std::string, std::string> memory_id(const JsonValue& arguments);

// {deleted true, memoryId}.
JsonValue memory_deleted_answer(std::string_view memory_id);

}  // namespace tarvo_engine::mcp::writes
