#include "engine/mcp/writes/tasks_memories.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/mcp/args.hpp"
#include "engine/mcp/writes/json_reads.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::writes {

using namespace reads;

namespace {

using Json = nlohmann::ordered_json;

// The arguments both task tools copy, and their body keys, in body order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTaskFields = {{
    {"title", "title"},
    {"notes", "notes"},
    {"status", "status"},
    {"list", "list"},
    {"when_date", "whenDate"},
    {"evening", "evening"},
    {"deadline", "deadline"},
    {"project_id", "projectId"},
    {"area_id", "areaId"},
    {"heading_id", "headingId"},
    {"tag_ids", "tagIds"},
    {"checklist", "checklist"},
}};

std::expected<Json, std::string> assignee_value(const Json& assignee, std::string_view actor_name) {
  if (assignee.is_null()) return Json();
  if (assignee.is_string()) {
    const auto& name = assignee.get_ref<const std::string&>();
    std::string_view trimmed = text::trim_unicode(name);
    if (!trimmed.empty()) {
      Json agent = Json::object();
      agent["type"] = "agent";
      agent["id"] = name == "me" ? std::string(actor_name) : std::string(trimmed);
      return agent;
    }
  }
  return std::unexpected(std::string("assignee is \"me\", an agent's name, or null."));
}

}  // namespace

std::expected<TaskWrite, std::string> task_write(std::string_view tool, const JsonValue& arguments,
                                                 std::string_view actor_name) {
  const Json& args = arguments.get();
  tools::Args reader(args);
  bool update = tool == "update_task";
  auto allowed = update ? reader.only({"taskId", "assignee", "expected_revision", "report", "title", "notes", "status",
                                       "list", "when_date", "evening", "deadline", "project_id", "area_id",
                                       "heading_id", "tag_ids", "checklist"})
                        : reader.only({"type", "assignee", "title", "notes", "status", "list", "when_date", "evening",
                                       "deadline", "project_id", "area_id", "heading_id", "tag_ids", "checklist"});
  if (!allowed) return std::unexpected(allowed.error());
  Json body = Json::object();
  for (auto [argument, key] : kTaskFields) {
    if (const Json* value = member(args, argument)) body[std::string(key)] = *value;
  }
  if (const Json* assignee = member(args, "assignee")) {
    auto value = assignee_value(*assignee, actor_name);
    if (!value) return std::unexpected(value.error());
    body["assignee"] = std::move(*value);
  }
  TaskWrite write;
  if (update) {
    auto id = reader.required_str("taskId");
    if (!id) return std::unexpected(id.error());
    for (std::string_view key : {"expected_revision", "report"}) {
      if (const Json* value = member(args, key)) body[key == "report" ? "report" : "expectedRevision"] = *value;
    }
    if (body.empty()) return std::unexpected(std::string("Pass the fields to change."));
    write.task_id = std::move(*id);
  } else {
    auto kind = reader.str("type");
    if (!kind) return std::unexpected(kind.error());
    if (*kind) body["kind"] = **kind;
    if (!body.contains("title")) return std::unexpected(std::string("title is required to make a task."));
  }
  write.body = JsonValue(std::move(body));
  return write;
}

JsonValue task_answer(const JsonValue& record, bool created) {
  const Json& r = record.get();
  Json answer = Json::object();
  answer["kind"] = "task";
  for (auto [key, from] : std::array<std::pair<const char*, const char*>, 7>{{{"id", "id"},
                                                                              {"title", "title"},
                                                                              {"status", "status"},
                                                                              {"list", "list"},
                                                                              {"when_date", "whenDate"},
                                                                              {"assignee", "assignee"},
                                                                              {"revision", "revision"}}}) {
    answer[key] = copy_or_null(r, from);
  }
  answer["created"] = created;
  return JsonValue(std::move(answer));
}

std::expected<JsonValue, std::string> memory_body(const JsonValue& arguments) {
  tools::Args reader(arguments.get());
  if (auto allowed = reader.only({"key", "value", "category"}); !allowed) return std::unexpected(allowed.error());
  auto key = reader.required_str("key");
  if (!key) return std::unexpected(key.error());
  auto value = reader.required_str("value");
  if (!value) return std::unexpected(value.error());
  auto category = reader.str("category");
  if (!category) return std::unexpected(category.error());
  Json body = Json::object();
  body["key"] = std::string(text::trim_unicode(*key));
  body["content"] = std::string(text::trim_unicode(*value));
  body["category"] = std::string(text::trim_unicode(category->value_or("general")));
  return JsonValue(std::move(body));
}

std::expected<std::string, std::string> memory_id(const JsonValue& arguments) {
  tools::Args reader(arguments.get());
  if (auto allowed = reader.only({"memoryId"}); !allowed) return std::unexpected(allowed.error());
  auto id = reader.required_str("memoryId");
  if (!id) return std::unexpected(id.error());
  std::string trimmed(text::trim_unicode(*id));
  if (trimmed.find('/') != std::string::npos || trimmed.find("..") != std::string::npos) {
    return std::unexpected(std::string("Invalid memoryId."));
  }
  return trimmed;
}

JsonValue memory_deleted_answer(std::string_view memory_id) {
  Json answer = Json::object();
  answer["deleted"] = true;
  answer["memoryId"] = std::string(memory_id);
  return JsonValue(std::move(answer));
}

}  // namespace tarvo_engine::mcp::writes
