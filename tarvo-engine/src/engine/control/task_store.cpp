#include "engine/control/task_store.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control::task_store {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kColumns =
    "t.id, t.kind, t.title, t.notes, t.status, t.completed_at, t.trashed_at, t.list, t.when_date, t.evening, "
    "t.deadline, t.area_id, t.project_id, t.heading_id, t.position, t.today_position, t.repeat_rule, "
    "t.repeat_template_id, t.assignee_type, t.assignee_id, t.created_by, t.revision, t.created_at, t.updated_at, "
    "(SELECT COUNT(*) FROM tasks c WHERE c.project_id = t.id AND c.kind = 'todo' AND c.trashed_at IS NULL AND "
    "c.repeat_rule IS NULL AND c.status IN ('open', 'in_progress')), "
    "(SELECT COUNT(*) FROM tasks c WHERE c.project_id = t.id AND c.kind = 'todo' AND c.trashed_at IS NULL AND "
    "c.repeat_rule IS NULL AND c.status IN ('completed', 'canceled')), "
    "(SELECT r.repeat_rule FROM tasks r WHERE r.id = t.repeat_template_id)";

Result<void> bind_texts(sqlite::Statement& st, const std::vector<std::string>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto b = st.bind(static_cast<int>(i + 1), params[i]); !b) return std::unexpected(database(b.error()));
  }
  return {};
}

// A statement whose text is one of a few fixed ones, kept compiled.
Result<sqlite::CachedStatement> cached(Conn& c, std::string_view sql, const std::vector<std::string>& params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(database(std::move(st.error())));
  if (auto b = bind_texts(**st, params); !b) return std::unexpected(std::move(b.error()));
  return std::move(*st);
}

// A statement whose text varies (an IN list of ids), compiled for one use.
Result<sqlite::Statement> prepared(Conn& c, std::string_view sql, const std::vector<std::string>& params) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(database(std::move(st.error())));
  if (auto b = bind_texts(*st, params); !b) return std::unexpected(std::move(b.error()));
  return std::move(*st);
}

std::string text_or(const sqlite::Statement& st, int i) { return st.column_text(i).value_or(""); }

Task task_from_row(const sqlite::Statement& st) {
  Task t;
  t.id = text_or(st, 0);
  t.kind = text_or(st, 1);
  t.title = text_or(st, 2);
  t.notes = text_or(st, 3);
  t.status = text_or(st, 4);
  t.completed_at = st.column_text(5);
  t.trashed_at = st.column_text(6);
  t.list = text_or(st, 7);
  t.when_date = st.column_text(8);
  t.evening = st.column_int64(9).value_or(0) != 0;
  t.deadline = st.column_text(10);
  t.area_id = st.column_text(11);
  t.project_id = st.column_text(12);
  t.heading_id = st.column_text(13);
  t.position = st.column_int64(14).value_or(0);
  t.today_position = st.column_int64(15);
  auto own_rule = st.column_text(16);
  t.template_row = own_rule.has_value();
  if (own_rule) {
    t.repeat = rule_from_text(*own_rule);
  } else if (auto inherited = st.column_text(26)) {
    t.repeat = rule_from_text(*inherited);
  }
  t.repeat_template_id = st.column_text(17);
  auto assignee_type = st.column_text(18);
  auto assignee_id = st.column_text(19);
  if (assignee_type && assignee_id) t.assignee = Assignee{*assignee_type, *assignee_id};
  t.created_by = text_or(st, 20);
  t.revision = st.column_int64(21).value_or(1);
  t.created_at = text_or(st, 22);
  t.updated_at = text_or(st, 23);
  t.open_count = st.column_int64(24).value_or(0);
  t.done_count = st.column_int64(25).value_or(0);
  return t;
}

// The tags and checklist lines of all the tasks, in two queries.
Result<void> decorate(Conn& c, std::vector<Task>& found) {
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < found.size(); ++i) {
    ids.push_back(found[i].id);
    at.emplace(found[i].id, i);
  }
  std::string marks;
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i == 0 ? "?" : ", ?";
  auto tags = prepared(c,
                       fmt::format("SELECT l.task_id, l.tag_id FROM task_tag_links l JOIN task_tags g ON g.id = "
                                   "l.tag_id WHERE l.task_id IN ({}) ORDER BY g.position, g.title",
                                   marks),
                       ids);
  if (!tags) return std::unexpected(std::move(tags.error()));
  for (;;) {
    auto row = tags->step();
    if (!row) return std::unexpected(database(std::move(row.error())));
    if (!*row) break;
    found[at[text_or(*tags, 0)]].tag_ids.push_back(text_or(*tags, 1));
  }
  auto items = prepared(
      c,
      fmt::format("SELECT task_id, id, title, done FROM task_checklist_items WHERE task_id IN ({}) ORDER BY position",
                  marks),
      ids);
  if (!items) return std::unexpected(std::move(items.error()));
  for (;;) {
    auto row = items->step();
    if (!row) return std::unexpected(database(std::move(row.error())));
    if (!*row) break;
    found[at[text_or(*items, 0)]].checklist.push_back(
        {text_or(*items, 1), text_or(*items, 2), items->column_int64(3).value_or(0) != 0});
  }
  return {};
}

}  // namespace

Result<void> run(Conn& c, std::string_view sql, const std::vector<std::optional<std::string>>& params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(database(std::move(st.error())));
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto b = (*st)->bind(static_cast<int>(i + 1), params[i]); !b) return std::unexpected(database(b.error()));
  }
  if (auto r = (*st)->run(); !r) return std::unexpected(database(std::move(r.error())));
  return {};
}

Result<std::optional<std::string>> text_of(Conn& c, std::string_view sql, const std::vector<std::string>& params) {
  auto st = cached(c, sql, params);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(database(std::move(row.error())));
  if (!*row) return std::optional<std::string>();
  return (*st)->column_text(0);
}

Result<std::int64_t> count_of(Conn& c, std::string_view sql, const std::vector<std::string>& params) {
  auto st = cached(c, sql, params);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(database(std::move(row.error())));
  return *row ? (*st)->column_int64(0).value_or(0) : 0;
}

Result<std::vector<Task>> query_tasks(Conn& c, std::string_view condition, std::string_view order,
                                      const std::vector<std::string>& params) {
  auto st = cached(c, fmt::format("SELECT {} FROM tasks t WHERE {} ORDER BY {}", kColumns, condition, order), params);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<Task> found;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(database(std::move(row.error())));
    if (!*row) break;
    found.push_back(task_from_row(**st));
  }
  if (found.empty()) return found;
  if (auto d = decorate(c, found); !d) return std::unexpected(std::move(d.error()));
  return found;
}

Result<Task> task_by_id(Conn& c, std::string_view id) {
  auto found = query_tasks(c, "t.id = ?1", "t.id", {std::string(id)});
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::unexpected(not_found(fmt::format("no task {}", id)));
  return std::move(found->front());
}

Result<std::int64_t> next_position(Conn& c) {
  return count_of(c, "SELECT COALESCE(MAX(position), 0) + 1 FROM tasks", {});
}

Result<void> save_task(Conn& c, const Task& t, const std::string& now) {
  std::optional<std::string> rule;
  if (t.template_row && t.repeat) rule = to_json(*t.repeat).dump();
  auto opt_int = [](const std::optional<std::int64_t>& v) {
    return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
  };
  // Integers go in as text; the columns' INTEGER affinity stores them as numbers.
  return run(c,
             "INSERT INTO tasks (id, kind, title, notes, status, completed_at, trashed_at, list, when_date, evening, "
             "deadline, area_id, project_id, heading_id, position, today_position, repeat_rule, repeat_template_id, "
             "assignee_type, assignee_id, created_by, revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
             "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24) ON CONFLICT "
             "(id) DO UPDATE SET kind = excluded.kind, title = excluded.title, notes = excluded.notes, status = "
             "excluded.status, completed_at = excluded.completed_at, trashed_at = excluded.trashed_at, list = "
             "excluded.list, when_date = excluded.when_date, evening = excluded.evening, deadline = "
             "excluded.deadline, area_id = excluded.area_id, project_id = excluded.project_id, heading_id = "
             "excluded.heading_id, position = excluded.position, today_position = excluded.today_position, "
             "repeat_rule = excluded.repeat_rule, repeat_template_id = excluded.repeat_template_id, assignee_type = "
             "excluded.assignee_type, assignee_id = excluded.assignee_id, revision = tasks.revision + 1, updated_at = "
             "excluded.updated_at",
             {t.id,
              t.kind,
              std::string(text::trim_unicode(t.title)),
              t.notes,
              t.status,
              t.completed_at,
              t.trashed_at,
              t.list,
              t.when_date,
              std::string(t.evening ? "1" : "0"),
              t.deadline,
              t.area_id,
              t.project_id,
              t.heading_id,
              std::to_string(t.position),
              opt_int(t.today_position),
              rule,
              t.repeat_template_id,
              t.assignee ? std::optional<std::string>(t.assignee->type) : std::nullopt,
              t.assignee ? std::optional<std::string>(t.assignee->id) : std::nullopt,
              t.created_by,
              std::to_string(t.revision),
              t.created_at,
              now});
}

Result<std::vector<ChecklistItem>> replace_checklist(Conn& c, std::string_view task_id,
                                                     const std::vector<ChecklistInput>& items) {
  std::set<std::string> given;
  // A blank id is no id: the item is a new one.
  auto own_id = [](const ChecklistInput& item) {
    return item.id && !text::trim_unicode(*item.id).empty() ? item.id : std::nullopt;
  };
  for (const auto& item : items) {
    if (text::trim_unicode(item.title).empty()) return std::unexpected(invalid("a checklist item needs a title"));
    const auto id = own_id(item);
    if (!id) continue;
    // An item's id is its own across every to-do: one of another to-do's
    // (a to-do copied with its checklist) or one given twice is no new item.
    if (!given.insert(*id).second) {
      return std::unexpected(invalid(fmt::format("checklist item {} is given twice", control::quoted(*id))));
    }
    auto elsewhere = count_of(c, "SELECT COUNT(*) FROM task_checklist_items WHERE id = ?1 AND task_id <> ?2",
                              {*id, std::string(task_id)});
    if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
    if (*elsewhere > 0) {
      return std::unexpected(
          invalid(fmt::format("checklist item {} belongs to another to-do; leave its id out to add it as a new item",
                              control::quoted(*id))));
    }
  }
  if (auto r = run(c, "DELETE FROM task_checklist_items WHERE task_id = ?1", {std::string(task_id)}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::vector<ChecklistItem> out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    ChecklistItem item{own_id(items[k]).value_or(tarvo_contracts::ids::new_uuid()),
                       std::string(text::trim_unicode(items[k].title)), items[k].done};
    if (auto r =
            run(c, "INSERT INTO task_checklist_items (id, task_id, title, done, position) VALUES (?1, ?2, ?3, ?4, ?5)",
                {item.id, std::string(task_id), item.title, std::string(item.done ? "1" : "0"), std::to_string(k)});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<void> check_tags(Conn& c, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto n = count_of(c, "SELECT COUNT(*) FROM task_tags WHERE id = ?1", {id});
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(invalid(fmt::format("no tag {}", id)));
  }
  return {};
}

Result<void> set_task_tags(Conn& c, std::string_view task_id, const std::vector<std::string>& ids) {
  if (auto checked = check_tags(c, ids); !checked) return checked;
  if (auto r = run(c, "DELETE FROM task_tag_links WHERE task_id = ?1", {std::string(task_id)}); !r) return r;
  for (const auto& id : ids) {
    if (auto r = run(c, "INSERT OR IGNORE INTO task_tag_links (tag_id, task_id) VALUES (?1, ?2)",
                     {id, std::string(task_id)});
        !r) {
      return r;
    }
  }
  return {};
}

Result<void> insert_task_event(Conn& c, std::string_view task_id, std::string_view type, const Json& payload,
                               const Actor& actor, const std::string& now) {
  return run(c,
             "INSERT INTO task_events (id, task_id, event_type, payload, actor_type, actor_id, created_at) VALUES "
             "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
             {tarvo_contracts::ids::new_uuid(), std::string(task_id), std::string(type),
              payload.dump(-1, ' ', false, Json::error_handler_t::replace), actor.type, actor.id, now});
}

void normalize_task(Task& t, Day today) {
  if (t.kind == "heading") {
    t.list = "anytime";
    t.when_date.reset();
    t.evening = false;
    t.deadline.reset();
    t.area_id.reset();
    t.heading_id.reset();
  }
  if (t.kind == "project") {
    t.project_id.reset();
    t.heading_id.reset();
    if (t.list == "inbox") t.list = "anytime";
  }
  if (t.project_id) t.area_id.reset();
  // This Evening is today's: the day it gets takes it out of the inbox.
  if (t.evening && !t.when_date) t.when_date = format_day(today);
  if ((t.list == "inbox" && (t.when_date || t.project_id || t.area_id)) || (t.list == "someday" && t.when_date)) {
    t.list = "anytime";
  }
  if (!t.when_date) t.evening = false;
  if (t.status != "completed" && t.status != "canceled") t.completed_at.reset();
}

std::size_t scalars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The kind and project of a row, or none.
Result<std::optional<std::pair<std::string, std::optional<std::string>>>> kind_of(Conn& c, const std::string& id) {
  auto st = cached(c, "SELECT kind, project_id FROM tasks WHERE id = ?1", {id});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(database(std::move(row.error())));
  if (!*row) return std::nullopt;
  return std::make_pair(text_or(**st, 0), (*st)->column_text(1));
}

}  // namespace

Result<void> check_task(Conn& c, const Task& t) {
  if (!one_of(t.kind, {"project", "heading", "todo"}))
    return std::unexpected(invalid("unknown kind " + control::quoted(t.kind)));
  if (!one_of(t.status, {"open", "canceled", "completed", "in_progress"})) {
    return std::unexpected(invalid("unknown status " + control::quoted(t.status)));
  }
  if (!one_of(t.list, {"anytime", "someday", "inbox"}))
    return std::unexpected(invalid("unknown list " + control::quoted(t.list)));
  if (text::trim_unicode(t.title).empty()) return std::unexpected(invalid("a task needs a title"));
  if (scalars(t.notes) > 20'000) {
    return std::unexpected(invalid("notes can have up to 20,000 characters"));
  }
  if (t.when_date) {
    if (auto d = parse_day("whenDate", *t.when_date); !d) return std::unexpected(std::move(d.error()));
  }
  if (t.deadline) {
    if (auto d = parse_day("deadline", *t.deadline); !d) return std::unexpected(std::move(d.error()));
  }
  if (t.kind == "heading" && !t.project_id) return std::unexpected(invalid("a heading belongs to a project"));
  if (t.project_id) {
    auto p = kind_of(c, *t.project_id);
    if (!p) return std::unexpected(std::move(p.error()));
    if (!*p || (*p)->first != "project" || *t.project_id == t.id) {
      return std::unexpected(invalid(fmt::format("no project {}", *t.project_id)));
    }
  }
  if (t.heading_id) {
    auto h = kind_of(c, *t.heading_id);
    if (!h) return std::unexpected(std::move(h.error()));
    if (!*h || (*h)->first != "heading" || (*h)->second != t.project_id) {
      return std::unexpected(invalid(fmt::format("no heading {} in this project", *t.heading_id)));
    }
  }
  if (t.area_id) {
    auto n = count_of(c, "SELECT COUNT(*) FROM task_areas WHERE id = ?1", {*t.area_id});
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(invalid(fmt::format("no area {}", *t.area_id)));
  }
  if (t.assignee && (t.assignee->type != "agent" || text::trim_unicode(t.assignee->id).empty())) {
    return std::unexpected(invalid(R"(an assignee is {"type": "agent", "id": <name>})"));
  }
  if (t.repeat) return check_repeat(*t.repeat);
  return {};
}

Json task_changes(const Task& before, const Task& after) {
  auto tracked = [](const Task& t) {
    Json j = to_json(t);
    Json out = Json::object();
    for (const char* key : {"title", "notes", "list", "whenDate", "evening", "deadline", "areaId", "projectId",
                            "headingId", "tagIds", "checklist", "assignee", "repeat"}) {
      out[key] = j[key];
    }
    return out;
  };
  Json old = tracked(before), now = tracked(after), changes = Json::object();
  for (auto& [key, value] : old.items()) {
    if (value != now[key]) changes[key] = Json{{"from", value}, {"to", now[key]}};
  }
  return changes;
}

namespace {

// The to-dos `condition` finds lose their heading, and their project too
// when `project`, each with the move in its own history, by the system.
Result<void> leave(Conn& c, std::string_view condition, const std::vector<std::string>& params, const std::string& now,
                   bool project) {
  auto staying = query_tasks(c, fmt::format("t.kind = 'todo' AND {}", condition), "t.position", params);
  if (!staying) return std::unexpected(std::move(staying.error()));
  const std::string sql = project ? "UPDATE tasks SET project_id = NULL, heading_id = NULL, revision = revision + 1, "
                                    "updated_at = ?1 WHERE id = ?2"
                                  : "UPDATE tasks SET heading_id = NULL, revision = revision + 1, updated_at = ?1 "
                                    "WHERE id = ?2";
  for (const auto& before : *staying) {
    Task after = before;
    if (project) after.project_id.reset();
    after.heading_id.reset();
    if (auto r = run(c, sql, {now, before.id}); !r) return r;
    if (auto r = insert_task_event(c, before.id, "updated", Json{{"changes", task_changes(before, after)}},
                                   Actor::system(), now);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

Result<void> leave_project(Conn& c, std::string_view condition, const std::vector<std::string>& params,
                           const std::string& now) {
  // One in the trash goes with its project.
  return leave(c, fmt::format("t.trashed_at IS NULL AND {}", condition), params, now, true);
}

Result<void> leave_heading(Conn& c, std::string_view condition, const std::vector<std::string>& params,
                           const std::string& now) {
  return leave(c, fmt::format("t.heading_id IS NOT NULL AND {}", condition), params, now, false);
}

}  // namespace tarvo_engine::control::task_store
