// The read side of the to-dos and their organising: the named lists, search,
// the sidebar, hand ordering, the trash, tags and areas.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/control/task_store.hpp"
#include "engine/control/tasks.hpp"
#include "text/trim.hpp"
#include "text/unicode_case.hpp"

namespace tarvo_engine::control {

using Json = nlohmann::ordered_json;
using namespace task_store;

namespace {

struct ViewQuery {
  std::string condition, order;
};

ViewQuery view_query(const TaskView& view) {
  using K = TaskView::Kind;
  switch (view.kind) {
    case K::Inbox:
      return {fmt::format("{} AND t.kind = 'todo' AND t.list = 'inbox' AND ?1 = ?1", kLive),
              "t.position, t.created_at"};
    case K::Today:
      return {fmt::format("{} AND t.kind IN ('todo', 'project') AND {} AND ((t.list = 'anytime' AND t.when_date <= "
                          "?1) OR t.deadline <= ?1)",
                          kLive, kProjectAlive),
              "t.evening, t.today_position IS NULL, t.today_position, t.position, t.created_at"};
    case K::Upcoming:
      return {fmt::format("{} AND t.kind IN ('todo', 'project') AND t.when_date > ?1", kLive),
              "t.when_date, t.position, t.created_at"};
    case K::Anytime:
      return {fmt::format("{} AND t.kind = 'todo' AND t.list = 'anytime' AND {} AND (t.when_date IS NULL OR "
                          "t.when_date <= ?1)",
                          kLive, kProjectAlive),
              "t.position, t.created_at"};
    case K::Someday:
      return {fmt::format("{} AND t.kind IN ('todo', 'project') AND t.list = 'someday' AND ?1 = ?1", kLive),
              "t.position, t.created_at"};
    case K::Logbook:
      return {
          "t.trashed_at IS NULL AND t.repeat_rule IS NULL AND t.kind IN ('todo', 'project') AND t.status IN "
          "('completed', 'canceled') AND ?1 = ?1",
          "t.completed_at DESC, t.position"};
    case K::Trash:
      // A heading trashed on its own is listed like a to-do, so it can be
      // restored before the trash is emptied; the rows of a trashed project,
      // its headings among them, are in the trash through the project.
      return {
          "t.trashed_at IS NOT NULL AND t.repeat_rule IS NULL AND t.kind IN ('todo', 'project', 'heading') AND NOT "
          "EXISTS (SELECT 1 FROM tasks p WHERE p.id = t.project_id AND p.trashed_at IS NOT NULL) AND ?1 = ?1",
          "t.trashed_at DESC, t.position"};
    case K::Project:
      return {"t.project_id = ?2 AND t.trashed_at IS NULL AND t.repeat_rule IS NULL AND ?1 = ?1",
              "t.position, t.created_at"};
    case K::Area:
      return {fmt::format("t.area_id = ?2 AND {} AND t.kind IN ('todo', 'project') AND t.list <> 'inbox' AND ?1 = ?1",
                          kLive),
              "t.kind DESC, t.position, t.created_at"};
  }
  return {};
}

Result<std::vector<Task>> view_tasks(Conn& c, const TaskView& view, Day today, const std::optional<std::string>& tag) {
  auto q = view_query(view);
  std::string condition = q.condition + " AND ?2 = ?2";
  std::vector<std::string> params{format_day(today), view.id};
  if (tag) {
    condition += " AND EXISTS (SELECT 1 FROM task_tag_links l WHERE l.task_id = t.id AND l.tag_id = ?3)";
    params.push_back(*tag);
  }
  return query_tasks(c, condition, q.order, params);
}

Result<TaskTag> tag_by_id(Conn& c, std::string_view id) {
  auto st = c.prepare("SELECT id, title, parent_id, position FROM task_tags WHERE id = ?1");
  if (!st) return std::unexpected(database(std::move(st.error())));
  if (auto b = st->bind(1, id); !b) return std::unexpected(database(std::move(b.error())));
  auto row = st->step();
  if (!row) return std::unexpected(database(std::move(row.error())));
  if (!*row) return std::unexpected(not_found(fmt::format("no tag {}", id)));
  return TaskTag{st->column_text(0).value_or(""), st->column_text(1).value_or(""), st->column_text(2),
                 st->column_int64(3).value_or(0)};
}

Result<std::vector<TaskTag>> all_tags(Conn& c) {
  auto st = c.prepare("SELECT id, title, parent_id, position FROM task_tags ORDER BY position, title");
  if (!st) return std::unexpected(database(std::move(st.error())));
  std::vector<TaskTag> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(database(std::move(row.error())));
    if (!*row) break;
    out.push_back({st->column_text(0).value_or(""), st->column_text(1).value_or(""), st->column_text(2),
                   st->column_int64(3).value_or(0)});
  }
  return out;
}

// The first column of every row as text.
Result<std::vector<std::string>> texts(Conn& c, std::string_view sql, const std::vector<std::string>& params) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(database(std::move(st.error())));
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto b = st->bind(static_cast<int>(i + 1), params[i]); !b) return std::unexpected(database(b.error()));
  }
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(database(std::move(row.error())));
    if (!*row) break;
    out.push_back(st->column_text(0).value_or(""));
  }
  return out;
}

Result<TaskArea> task_area_by_id(Conn& c, std::string_view id) {
  auto st = c.prepare("SELECT id, title, position FROM task_areas WHERE id = ?1");
  if (!st) return std::unexpected(database(std::move(st.error())));
  if (auto b = st->bind(1, id); !b) return std::unexpected(database(std::move(b.error())));
  auto row = st->step();
  if (!row) return std::unexpected(database(std::move(row.error())));
  if (!*row) return std::unexpected(not_found(fmt::format("no area {}", id)));
  TaskArea area{st->column_text(0).value_or(""), st->column_text(1).value_or(""), st->column_int64(2).value_or(0), {}};
  auto tags = texts(c,
                    "SELECT l.tag_id FROM task_tag_links l JOIN task_tags g ON g.id = l.tag_id WHERE l.area_id = ?1 "
                    "ORDER BY g.position, g.title",
                    {area.id});
  if (!tags) return std::unexpected(std::move(tags.error()));
  area.tag_ids = std::move(*tags);
  return area;
}

// Runs one statement per id in order; an id that changes no row is NotFound.
Result<void> renumber(Conn& c, std::string_view sql, const std::vector<std::string>& ids, std::int64_t base,
                      std::string_view missing) {
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (auto r = run(c, sql, {std::to_string(base + static_cast<std::int64_t>(k)), ids[k]}); !r) return r;
    if (c.changes() == 0) return std::unexpected(not_found(fmt::format("{} {}", missing, ids[k])));
  }
  return {};
}

}  // namespace

std::expected<std::vector<Task>, TaskError> tasks(ControlDb& db, const TaskView& view, Day today,
                                                  const std::optional<std::string>& tag) {
  const std::string now = timestamp(db.now());
  return in_transaction<std::vector<Task>>(db, [&](Conn& c) -> Result<std::vector<Task>> {
    if (auto r = spawn_due_occurrences(c, today, now); !r) return std::unexpected(std::move(r.error()));
    return view_tasks(c, view, today, tag);
  });
}

std::expected<std::vector<Task>, TaskError> search_tasks(ControlDb& db, std::string_view query, std::uint64_t limit) {
  const std::string text(text::trim_unicode(query));
  if (text.empty()) return std::vector<Task>{};
  const std::uint64_t bounded = std::clamp<std::uint64_t>(limit, 1, 100);
  // Matched here rather than by SQLite's LIKE, which ignores the case of
  // ASCII letters alone: "ölpreis" finds "Ölpreis" as "budget" finds
  // "Budget". Both sides are case-folded, which reads no context, so a part
  // of a title in its own capitals finds it; otherwise every character is
  // matched as itself.
  const std::string wanted = text::unicode_fold(text);
  return db.with([&](Conn& c) -> Result<std::vector<Task>> {
    auto st = c.prepare(
        "SELECT id, title, COALESCE(notes, ''), status IN ('open', 'in_progress'), updated_at FROM tasks WHERE "
        "trashed_at IS NULL AND repeat_rule IS NULL AND kind IN ('todo', 'project')");
    if (!st) return std::unexpected(database(std::move(st.error())));
    struct Hit {
      std::string id;
      bool open;
      bool in_title;
      std::string updated_at;
    };
    std::vector<Hit> hits;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(database(std::move(row.error())));
      if (!*row) break;
      const bool in_title = text::unicode_fold(st->column_text(1).value_or("")).find(wanted) != std::string::npos;
      if (!in_title && text::unicode_fold(st->column_text(2).value_or("")).find(wanted) == std::string::npos) {
        continue;
      }
      hits.push_back({st->column_text(0).value_or(""), st->column_int64(3).value_or(0) != 0, in_title,
                      st->column_text(4).value_or("")});
    }
    // Open ones first, then those whose title holds the text, the latest
    // changed first.
    std::ranges::stable_sort(hits, [](const Hit& a, const Hit& b) {
      if (a.open != b.open) return a.open;
      if (a.in_title != b.in_title) return a.in_title;
      return a.updated_at > b.updated_at;
    });
    if (hits.size() > bounded) hits.resize(bounded);
    std::vector<Task> out;
    for (const auto& hit : hits) {
      auto task = task_by_id(c, hit.id);
      if (!task) return std::unexpected(std::move(task.error()));
      out.push_back(std::move(*task));
    }
    return out;
  });
}

std::expected<TaskSidebar, TaskError> task_sidebar(ControlDb& db, Day today) {
  const std::string now = timestamp(db.now());
  return in_transaction<TaskSidebar>(db, [&](Conn& c) -> Result<TaskSidebar> {
    if (auto r = spawn_due_occurrences(c, today, now); !r) return std::unexpected(std::move(r.error()));
    TaskSidebar s;
    auto inbox = view_tasks(c, {TaskView::Kind::Inbox, {}}, today, std::nullopt);
    if (!inbox) return std::unexpected(std::move(inbox.error()));
    auto due = view_tasks(c, {TaskView::Kind::Today, {}}, today, std::nullopt);
    if (!due) return std::unexpected(std::move(due.error()));
    s.inbox = static_cast<std::int64_t>(inbox->size());
    s.today = static_cast<std::int64_t>(due->size());
    const std::string day = format_day(today);
    for (const auto& t : *due) s.today_due += t.deadline && *t.deadline <= day ? 1 : 0;
    auto projects = query_tasks(c, fmt::format("{} AND t.kind = 'project' AND t.list <> 'someday'", kLive),
                                "t.position, t.created_at", {});
    if (!projects) return std::unexpected(std::move(projects.error()));
    s.projects = std::move(*projects);
    auto ids = texts(c, "SELECT id FROM task_areas ORDER BY position, title", {});
    if (!ids) return std::unexpected(std::move(ids.error()));
    for (const auto& id : *ids) {
      auto area = task_area_by_id(c, id);
      if (!area) return std::unexpected(std::move(area.error()));
      s.areas.push_back(std::move(*area));
    }
    auto tags = all_tags(c);
    if (!tags) return std::unexpected(std::move(tags.error()));
    s.tags = std::move(*tags);
    return s;
  });
}

std::expected<void, TaskError> reorder_tasks(ControlDb& db, const std::vector<std::string>& ids, bool today_order) {
  return in_transaction<void>(db, [&](Conn& c) -> Result<void> {
    if (today_order) return renumber(c, "UPDATE tasks SET today_position = ?1 WHERE id = ?2", ids, 0, "no task");
    std::optional<std::int64_t> base;
    for (const auto& id : ids) {
      auto position = text_of(c, "SELECT position FROM tasks WHERE id = ?1", {id});
      if (!position) return std::unexpected(std::move(position.error()));
      if (!*position) return std::unexpected(not_found(fmt::format("no task {}", id)));
      std::int64_t p = std::stoll(**position);
      base = base ? std::min(*base, p) : p;
    }
    const std::int64_t from = base.value_or(0);
    if (auto r = renumber(c, "UPDATE tasks SET position = ?1 WHERE id = ?2", ids, from, "no task"); !r) return r;
    std::string marks;
    std::vector<std::optional<std::string>> params{std::to_string(ids.size())};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      marks += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 2);
      params.emplace_back(ids[i]);
    }
    if (ids.empty()) return {};
    // Every other task at or after the block moves behind it, in every list.
    return run(
        c,
        fmt::format("UPDATE tasks SET position = position + ?1 WHERE position >= {} AND id NOT IN ({})", from, marks),
        params);
  });
}

std::expected<std::int64_t, TaskError> empty_task_trash(ControlDb& db) {
  return in_transaction<std::int64_t>(db, [&](Conn& c) -> Result<std::int64_t> {
    // A to-do that is not in the trash itself (made in a trashed project, or
    // restored from one on its own) would go with its project through the
    // foreign key: it leaves the project first and stays a loose to-do.
    const std::string now = timestamp(db.now());
    if (auto r = leave_project(c, "t.project_id IN (SELECT id FROM tasks WHERE trashed_at IS NOT NULL)", {}, now); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // One under a heading trashed on its own leaves the heading, in its
    // project (one in the trash itself goes with the rest).
    if (auto r = leave_heading(
            c, "t.trashed_at IS NULL AND t.heading_id IN (SELECT id FROM tasks WHERE trashed_at IS NOT NULL)", {}, now);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = run(c, "DELETE FROM tasks WHERE trashed_at IS NOT NULL", {}); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return c.changes();
  });
}

// ---- tags ----

std::expected<std::vector<TaskTag>, TaskError> task_tags(ControlDb& db) {
  return db.with([&](Conn& c) { return all_tags(c); });
}

std::expected<TaskTag, TaskError> create_task_tag(ControlDb& db, std::string_view title,
                                                  const std::optional<std::string>& parent) {
  std::string trimmed(text::trim_unicode(title));
  if (trimmed.empty()) return std::unexpected(invalid("a tag needs a title"));
  const std::string now = timestamp(db.now());
  return db.with([&](Conn& c) -> Result<TaskTag> {
    if (parent) {
      if (auto checked = check_tags(c, {*parent}); !checked) return std::unexpected(std::move(checked.error()));
    }
    const std::string id = tarvo_contracts::ids::new_uuid();
    if (auto r = run(c,
                     "INSERT OR IGNORE INTO task_tags (id, title, parent_id, position, created_at) VALUES (?1, ?2, ?3, "
                     "(SELECT COALESCE(MAX(position), 0) + 1 FROM task_tags), ?4)",
                     {id, trimmed, parent, now});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (c.changes() == 0)
      return std::unexpected(invalid(fmt::format("a tag {} already exists", control::quoted(trimmed))));
    return tag_by_id(c, id);
  });
}

std::expected<TaskTag, TaskError> update_task_tag(ControlDb& db, std::string_view id,
                                                  const std::optional<std::string>& title,
                                                  const std::optional<std::optional<std::string>>& parent) {
  // Every check comes before the first write, so a refused change stores
  // nothing.
  return db.with([&](Conn& c) -> Result<TaskTag> {
    if (auto found = tag_by_id(c, id); !found) return found;
    std::string trimmed;
    if (title) {
      trimmed = text::trim_unicode(*title);
      if (trimmed.empty()) return std::unexpected(invalid("a tag needs a title"));
    }
    if (parent && *parent) {
      if (**parent == id) return std::unexpected(invalid("a tag cannot be its own parent"));
      if (auto checked = check_tags(c, {**parent}); !checked) return std::unexpected(std::move(checked.error()));
      // A tag under one of its own tags would make a loop with no top.
      auto under =
          count_of(c,
                   "WITH RECURSIVE up(id) AS (SELECT parent_id FROM task_tags WHERE id = ?1 UNION SELECT "
                   "t.parent_id FROM task_tags t JOIN up ON t.id = up.id) SELECT COUNT(*) FROM up WHERE id = ?2",
                   {**parent, std::string(id)});
      if (!under) return std::unexpected(std::move(under.error()));
      if (*under > 0) return std::unexpected(invalid("a tag cannot be put under one of its own tags"));
    }
    if (title && !run(c, "UPDATE task_tags SET title = ?1 WHERE id = ?2", {trimmed, std::string(id)})) {
      return std::unexpected(invalid(fmt::format("a tag {} already exists", control::quoted(trimmed))));
    }
    if (parent) {
      if (auto r = run(c, "UPDATE task_tags SET parent_id = ?1 WHERE id = ?2", {*parent, std::string(id)}); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return tag_by_id(c, id);
  });
}

std::expected<void, TaskError> delete_task_tag(ControlDb& db, std::string_view id) {
  return db.with([&](Conn& c) -> Result<void> {
    if (auto r = run(c, "DELETE FROM task_tags WHERE id = ?1", {std::string(id)}); !r) return r;
    if (c.changes() == 0) return std::unexpected(not_found(fmt::format("no tag {}", id)));
    return {};
  });
}

// ---- areas ----

std::expected<TaskArea, TaskError> create_task_area(ControlDb& db, std::string_view title) {
  std::string trimmed(text::trim_unicode(title));
  if (trimmed.empty()) return std::unexpected(invalid("an area needs a title"));
  const std::string now = timestamp(db.now());
  return db.with([&](Conn& c) -> Result<TaskArea> {
    const std::string id = tarvo_contracts::ids::new_uuid();
    if (auto r = run(c,
                     "INSERT INTO task_areas (id, title, position, created_at, updated_at) VALUES (?1, ?2, (SELECT "
                     "COALESCE(MAX(position), 0) + 1 FROM task_areas), ?3, ?3)",
                     {id, trimmed, now});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return task_area_by_id(c, id);
  });
}

std::expected<TaskArea, TaskError> update_task_area(ControlDb& db, std::string_view id,
                                                    const std::optional<std::string>& title,
                                                    const std::optional<std::vector<std::string>>& tag_ids) {
  const std::string now = timestamp(db.now());
  return in_transaction<TaskArea>(db, [&](Conn& c) -> Result<TaskArea> {
    if (auto found = task_area_by_id(c, id); !found) return found;
    if (title) {
      std::string trimmed(text::trim_unicode(*title));
      if (trimmed.empty()) return std::unexpected(invalid("an area needs a title"));
      if (auto r = run(c, "UPDATE task_areas SET title = ?1, updated_at = ?2 WHERE id = ?3",
                       {trimmed, now, std::string(id)});
          !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    if (tag_ids) {
      if (auto checked = check_tags(c, *tag_ids); !checked) return std::unexpected(std::move(checked.error()));
      if (auto r = run(c, "DELETE FROM task_tag_links WHERE area_id = ?1", {std::string(id)}); !r) {
        return std::unexpected(std::move(r.error()));
      }
      for (const auto& tag : *tag_ids) {
        if (auto r = run(c, "INSERT OR IGNORE INTO task_tag_links (tag_id, area_id) VALUES (?1, ?2)",
                         {tag, std::string(id)});
            !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
    }
    return task_area_by_id(c, id);
  });
}

std::expected<void, TaskError> delete_task_area(ControlDb& db, std::string_view id, const Actor& actor) {
  return in_transaction<void>(db, [&](Conn& c) -> Result<void> {
    // Read under the lock, as an edit's.
    const std::string now = timestamp(db.now());
    if (auto found = task_area_by_id(c, id); !found) return std::unexpected(std::move(found.error()));
    auto members = query_tasks(c, "t.area_id = ?1 AND t.trashed_at IS NULL", "t.id", {std::string(id)});
    if (!members) return std::unexpected(std::move(members.error()));
    std::set<std::string> gone;
    for (const auto& t : *members) {
      // A project's rows go with it, each recording it as the project does.
      auto rows = query_tasks(c, "t.id = ?1 OR (t.project_id = ?1 AND t.trashed_at IS NULL)", "t.position", {t.id});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        if (!gone.insert(row.id).second) continue;
        if (auto r = run(c,
                         "UPDATE tasks SET trashed_at = ?1, area_id = NULL, revision = revision + 1, updated_at = ?1 "
                         "WHERE id = ?2",
                         {now, row.id});
            !r) {
          return r;
        }
        if (auto r = insert_task_event(c, row.id, "trashed", Json{{"withArea", std::string(id)}}, actor, now); !r) {
          return r;
        }
      }
    }
    return run(c, "DELETE FROM task_areas WHERE id = ?1", {std::string(id)});
  });
}

std::expected<void, TaskError> reorder_task_areas(ControlDb& db, const std::vector<std::string>& ids) {
  return in_transaction<void>(
      db, [&](Conn& c) { return renumber(c, "UPDATE task_areas SET position = ?1 WHERE id = ?2", ids, 0, "no area"); });
}

}  // namespace tarvo_engine::control
