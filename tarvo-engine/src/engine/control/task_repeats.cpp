// The repeat machinery: a hidden template per repeating to-do holds the rule,
// and occurrences are made from it when lists are read (never back-filled)
// or when an after-completion occurrence is closed.
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/control/task_store.hpp"

namespace tarvo_engine::control::task_store {

using Json = nlohmann::ordered_json;

namespace {

std::vector<ChecklistInput> fresh_checklist(const std::vector<ChecklistItem>& items) {
  std::vector<ChecklistInput> out;
  for (const auto& i : items) out.push_back({std::nullopt, i.title, false});
  return out;
}

RepeatRule anchored(RepeatRule rule, std::optional<std::string> anchor) {
  rule.anchor = std::move(anchor);
  return rule;
}

// The task becomes the first occurrence of a new template carrying the rule.
Result<void> start_series(Conn& c, Task& task, const RepeatRule& rule, Day today, const std::string& now) {
  std::string anchor = rule.anchor ? *rule.anchor : task.when_date ? *task.when_date : format_day(today);
  Task tmpl = task;
  tmpl.id = tarvo_contracts::ids::new_uuid();
  tmpl.template_row = true;
  tmpl.repeat = anchored(rule, anchor);
  tmpl.status = "open";
  tmpl.completed_at.reset();
  tmpl.when_date.reset();
  tmpl.evening = false;
  tmpl.list = "anytime";
  tmpl.repeat_template_id.reset();
  tmpl.created_at = now;
  tmpl.revision = 1;
  if (auto r = save_task(c, tmpl, now); !r) return r;
  if (auto r = set_task_tags(c, tmpl.id, task.tag_ids); !r) return r;
  if (auto r = replace_checklist(c, tmpl.id, fresh_checklist(task.checklist)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  task.repeat_template_id = tmpl.id;
  task.repeat = tmpl.repeat;
  if (!task.when_date) task.when_date = anchor;
  // The task is the series' first occurrence: the series has made its day.
  if (auto r = run(c, "UPDATE tasks SET repeat_made_through = ?1 WHERE id = ?2", {task.when_date, tmpl.id}); !r) {
    return r;
  }
  // The day it now has takes it out of the inbox, as any day does.
  normalize_task(task, today);
  return {};
}

// A rule changed or removed through one of its occurrences.
Result<void> change_series(Conn& c, Task& task, const std::optional<RepeatRule>& rule, const std::string& now) {
  if (!rule) {
    if (auto r = run(c, "DELETE FROM tasks WHERE id = ?1", {*task.repeat_template_id}); !r) return r;
    task.repeat_template_id.reset();
    task.repeat.reset();
    return {};
  }
  auto tmpl = task_by_id(c, *task.repeat_template_id);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  auto anchor = rule->anchor ? rule->anchor : tmpl->repeat ? tmpl->repeat->anchor : std::nullopt;
  tmpl->repeat = anchored(*rule, anchor);
  if (auto r = save_task(c, *tmpl, now); !r) return r;
  task.repeat = tmpl->repeat;
  return {};
}

Result<void> spawn_occurrence(Conn& c, const Task& tmpl, Day day, const std::string& now) {
  auto position = next_position(c);
  if (!position) return std::unexpected(std::move(position.error()));
  Task o = tmpl;
  o.id = tarvo_contracts::ids::new_uuid();
  o.template_row = false;
  o.status = "open";
  o.completed_at.reset();
  o.list = "anytime";
  o.when_date = format_day(day);
  o.repeat_template_id = tmpl.id;
  o.created_by = "system";
  o.created_at = now;
  o.revision = 1;
  o.position = *position;
  o.today_position.reset();
  if (auto r = save_task(c, o, now); !r) return r;
  if (auto r = run(c,
                   "UPDATE tasks SET repeat_made_through = ?1 WHERE id = ?2 AND (repeat_made_through IS NULL OR "
                   "repeat_made_through < ?1)",
                   {o.when_date, tmpl.id});
      !r) {
    return r;
  }
  if (auto r = set_task_tags(c, o.id, tmpl.tag_ids); !r) return r;
  if (auto r = replace_checklist(c, o.id, fresh_checklist(tmpl.checklist)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return insert_task_event(c, o.id, "created", Json{{"repeatOf", tmpl.id}}, Actor::system(), now);
}

// A live template as the list reads decide on it: its rule and the latest
// day it has made an occurrence for (for a series started before that was
// kept, the latest planned day among its occurrences), if readable.
struct LiveTemplate {
  std::string id;
  RepeatRule rule;
  std::optional<Day> last;
  bool made = false;  // whether the series made an occurrence (one deleted since included)
};

// Every live template with a rule that reads, in id order, in one statement:
// a read that makes no occurrence reads no template whole. A finished
// project's templates make nothing until it is open again, and then start
// from that day, as skipped days are never made.
Result<std::vector<LiveTemplate>> live_templates(Conn& c) {
  auto st = c.cached(
      "SELECT t.id, t.repeat_rule, COALESCE(t.repeat_made_through, (SELECT MAX(o.when_date) FROM tasks o WHERE "
      "o.repeat_template_id = t.id)), "
      "t.repeat_made_through IS NOT NULL OR EXISTS (SELECT 1 FROM tasks o WHERE o.repeat_template_id = t.id) FROM "
      "tasks t WHERE t.repeat_rule IS NOT NULL AND t.trashed_at IS NULL AND t.status IN ('open', 'in_progress') "
      "AND NOT EXISTS (SELECT 1 FROM tasks p WHERE p.id = t.project_id AND p.status IN ('completed', 'canceled')) "
      "ORDER BY t.id");
  if (!st) return std::unexpected(database(std::move(st.error())));
  std::vector<LiveTemplate> out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(database(std::move(row.error())));
    if (!*row) break;
    auto rule = rule_from_text((*st)->column_text(1).value_or(""));
    if (!rule) continue;
    auto last = (*st)->column_text(2);
    out.push_back({(*st)->column_text(0).value_or(""), std::move(*rule), last ? read_day(*last) : std::nullopt,
                   (*st)->column_int64(3).value_or(0) != 0});
  }
  return out;
}

}  // namespace

Result<void> set_repeat(Conn& c, Task& task, const std::optional<RepeatRule>& rule, Day today, const std::string& now) {
  if (rule) {
    if (auto checked = check_repeat(*rule); !checked) return checked;
    // A heading divides its project once: copies of it, each with a day no
    // heading has, would pile up in the project day after day.
    if (task.kind == "heading") return std::unexpected(invalid("a heading does not repeat"));
  }
  if (task.repeat_template_id) return change_series(c, task, rule, now);
  if (!rule) return {};
  return start_series(c, task, *rule, today, now);
}

Result<void> spawn_due_occurrences(Conn& c, Day today, const std::string& now) {
  auto templates = live_templates(c);
  if (!templates) return std::unexpected(std::move(templates.error()));
  for (const auto& live : *templates) {
    // The template whole, read once it makes an occurrence. Occurrences of
    // other templates change none of what an occurrence copies from it.
    std::optional<Task> tmpl;
    auto spawn = [&](Day day) -> Result<void> {
      if (!tmpl) {
        auto read = task_by_id(c, live.id);
        if (!read) return std::unexpected(std::move(read.error()));
        tmpl = std::move(*read);
      }
      return spawn_occurrence(c, *tmpl, day, now);
    };
    const RepeatRule& rule = live.rule;
    Day anchor = rule.anchor ? read_day(*rule.anchor).value_or(today) : today;
    if (rule.type == "afterCompletion") {
      // Only a series that never made an occurrence gets its first: one
      // whose day was cleared is still there, and one deleted stays so.
      if (!live.made) {
        if (auto r = spawn(anchor); !r) return r;
      }
      continue;
    }
    std::optional<Day> latest = live.last;
    if (!latest) {
      auto first = next_occurrence(rule, anchor, add_days(anchor, -1));
      if (!first) continue;
      if (auto r = spawn(*first); !r) return r;
      latest = first;
    }
    // Days that passed while no list was read are skipped, not made.
    while (std::chrono::sys_days(*latest) <= std::chrono::sys_days(today)) {
      Day yesterday = add_days(today, -1);
      Day from = std::chrono::sys_days(*latest) > std::chrono::sys_days(yesterday) ? *latest : yesterday;
      auto next = next_occurrence(rule, anchor, from);
      if (!next) break;
      if (auto r = spawn(*next); !r) return r;
      latest = next;
    }
  }
  return {};
}

Result<void> spawn_after_completion(Conn& c, const Task& task, Day today, const std::string& now) {
  if (!task.repeat_template_id) return {};
  auto tmpl = task_by_id(c, *task.repeat_template_id);
  if (!tmpl) return tmpl.error().kind == TaskErrorKind::NotFound ? Result<void>() : std::unexpected(tmpl.error());
  if (!tmpl->repeat || tmpl->repeat->type != "afterCompletion" || tmpl->trashed_at) return {};
  auto open = count_of(c,
                       "SELECT COUNT(*) FROM tasks WHERE repeat_template_id = ?1 AND trashed_at IS NULL AND status IN "
                       "('open', 'in_progress')",
                       {tmpl->id});
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open != 0) return {};
  auto day = advance_by_rule(today, tmpl->repeat->unit, tmpl->repeat->every);
  if (!day) return {};
  return spawn_occurrence(c, *tmpl, *day, now);
}

}  // namespace tarvo_engine::control::task_store
