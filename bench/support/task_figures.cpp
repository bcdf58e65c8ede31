#include "support/task_figures.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/runtime.hpp"
#include "sqlite/sqlite.hpp"
#include "support/served_engine.hpp"

namespace bench_support {
namespace {

using namespace tarvo_engine;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* kToday = "2026-03-10";
constexpr int kTodos = 10'000, kInProjects = 2'000, kProjects = 100, kTags = 30, kTemplates = 500;

// One statement run per row of `rows`, each row's values bound as ?1, ?2, …
bool insert_all(sqlite::Connection& c, std::string_view sql, const std::vector<std::vector<std::string>>& rows) {
  auto st = c.prepare(sql);
  if (!st) return false;
  for (const auto& row : rows) {
    st->reset();
    for (std::size_t i = 0; i < row.size(); ++i) {
      bool ok = row[i] == "\x01" ? st->bind_null(static_cast<int>(i + 1)).has_value()
                                 : st->bind(static_cast<int>(i + 1), row[i]).has_value();
      if (!ok) return false;
    }
    if (!st->run()) return false;
  }
  return true;
}

std::string day_before(int days) {
  using namespace std::chrono;
  year_month_day d{sys_days{year{2026} / 3 / 10} - std::chrono::days(days)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

bool fill(control::ControlDb& db) {
  const std::string null = "\x01", at = "2026-03-01T09:00:00Z";
  std::vector<std::vector<std::string>> tasks, tags, links, items;
  for (int g = 0; g < kTags; ++g)
    tags.push_back({fmt::format("tag-{:02}", g), fmt::format("Tag {}", g), std::to_string(g + 1), at});
  int position = 0;
  for (int p = 0; p < kProjects; ++p) {
    tasks.push_back({fmt::format("project-{:03}", p), "project", fmt::format("Project {}", p), "anytime", null, null,
                     null, std::to_string(++position), null, at});
  }
  for (int i = 0; i < kTodos; ++i) {
    // A third planned by today in anytime, a tenth due by today, the rest
    // spread over the inbox, someday and later days.
    std::string list = i % 3 == 0 ? "anytime" : i % 3 == 1 ? "inbox" : "someday";
    std::string when = i % 3 == 0 ? day_before(i % 7) : i % 5 == 0 ? day_before(-(i % 30) - 1) : null;
    if (when != null && list != "anytime") list = "anytime";
    std::string deadline = i % 10 == 0 ? day_before(i % 4) : null;
    std::string project = i < kInProjects ? fmt::format("project-{:03}", i % kProjects) : null;
    if (project != null && list == "inbox") list = "anytime";
    auto id = fmt::format("todo-{:05}", i);
    tasks.push_back(
        {id, "todo", fmt::format("To-do {}", i), list, when, deadline, project, std::to_string(++position), null, at});
    links.push_back({fmt::format("tag-{:02}", i % kTags), id});
    links.push_back({fmt::format("tag-{:02}", (i * 7 + 3) % kTags), id});
    for (int k = 0; k < 3; ++k)
      items.push_back({fmt::format("{}-{}", id, k), id, fmt::format("Step {}", k), std::to_string(k)});
  }
  for (int r = 0; r < kTemplates; ++r) {
    tasks.push_back({fmt::format("repeat-{:03}", r), "todo", fmt::format("Daily {}", r), "anytime", null, null, null,
                     std::to_string(++position), R"({"type":"fixed","unit":"day","every":1,"anchor":"2026-03-01"})",
                     at});
  }
  return db.with([&](sqlite::Connection& c) {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return false;
    bool ok =
        insert_all(c,
                   "INSERT INTO tasks (id, kind, title, list, when_date, deadline, project_id, position, "
                   "repeat_rule, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10)",
                   tasks) &&
        insert_all(c, "INSERT INTO task_tags (id, title, position, created_at) VALUES (?1, ?2, ?3, ?4)", tags) &&
        insert_all(c, "INSERT INTO task_tag_links (tag_id, task_id) VALUES (?1, ?2)", links) &&
        insert_all(c, "INSERT INTO task_checklist_items (id, task_id, title, position) VALUES (?1, ?2, ?3, ?4)", items);
    return ok && tx->commit().has_value();
  });
}

// The today list by hand: its rows, then their tags and checklist lines.
std::size_t reference_read(sqlite::Connection& c) {
  auto rows = c.prepare(
      "SELECT t.id, t.kind, t.title, t.notes, t.status, t.completed_at, t.trashed_at, t.list, t.when_date, t.evening, "
      "t.deadline, t.area_id, t.project_id, t.heading_id, t.position, t.today_position, t.repeat_rule, "
      "t.repeat_template_id, t.assignee_type, t.assignee_id, t.created_by, t.revision, t.created_at, t.updated_at, "
      "(SELECT COUNT(*) FROM tasks c WHERE c.project_id = t.id AND c.kind = 'todo' AND c.trashed_at IS NULL AND "
      "c.repeat_rule IS NULL AND c.status IN ('open', 'in_progress')), (SELECT COUNT(*) FROM tasks c WHERE "
      "c.project_id = t.id AND c.kind = 'todo' AND c.trashed_at IS NULL AND c.repeat_rule IS NULL AND c.status IN "
      "('completed', 'canceled')), (SELECT r.repeat_rule FROM tasks r WHERE r.id = t.repeat_template_id) FROM tasks t "
      "WHERE t.trashed_at IS NULL AND t.repeat_rule IS NULL AND t.status IN ('open', 'in_progress') AND t.kind IN "
      "('todo', 'project') AND (t.project_id IS NULL OR EXISTS (SELECT 1 FROM tasks p WHERE p.id = t.project_id AND "
      "p.trashed_at IS NULL AND p.status IN ('open', 'in_progress') AND p.list <> 'someday')) AND ((t.list = "
      "'anytime' AND t.when_date <= ?1) OR t.deadline <= ?1) ORDER BY t.evening, t.today_position IS NULL, "
      "t.today_position, t.position, t.created_at");
  if (!rows || !rows->bind(1, kToday)) return 0;
  std::vector<std::string> ids;
  std::vector<std::vector<std::optional<std::string>>> read;
  while (rows->step().value_or(false)) {
    std::vector<std::optional<std::string>> row;
    for (int i = 0; i < 27; ++i) row.push_back(rows->column_text(i));
    ids.push_back(*row[0]);
    read.push_back(std::move(row));
  }
  std::string marks;
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i == 0 ? "?" : ", ?";
  std::size_t lines = 0;
  for (const char* sql : {"SELECT l.task_id, l.tag_id FROM task_tag_links l JOIN task_tags g ON g.id = l.tag_id WHERE "
                          "l.task_id IN ({}) ORDER BY g.position, g.title",
                          "SELECT task_id, id, title, done FROM task_checklist_items WHERE task_id IN ({}) ORDER BY "
                          "position"}) {
    auto st = c.prepare(fmt::format(fmt::runtime(sql), marks));
    if (!st) return 0;
    for (std::size_t i = 0; i < ids.size(); ++i) (void)st->bind(static_cast<int>(i + 1), ids[i]);
    while (st->step().value_or(false)) {
      for (int k = 0; k < st->column_count(); ++k) lines += st->column_text(k).value_or("").size() > 0 ? 1 : 0;
    }
  }
  return read.size() + lines;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

std::expected<TaskFigures, std::string> measure_today(rt::Runtime& runtime, const std::filesystem::path& dir,
                                                      int runs) {
  auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
  if (!ws || !fill((*ws)->control())) return std::unexpected("could not store the to-dos");
  auto engine = std::make_unique<ServedEngine>(runtime, std::move(*ws), dir / "engine.sock");
  if (!engine->listening()) return std::unexpected("could not serve the to-dos");
  TaskFigures figures;
  const std::string target = fmt::format("/v1/tasks?view=today&today={}", kToday);
  std::vector<double> served, reference;
  KeepAliveClient client(engine->socket());
  std::string answer;
  // The first read makes the templates' occurrences; the rest read a steady list.
  for (int i = 0; i < 3; ++i) {
    if (client.get(target, &answer) != 200) figures.ok = false;
  }
  if (Json::parse(answer, nullptr, false).value("data", Json::array()).empty()) figures.ok = false;
  const auto copy = dir / "copy.sqlite";
  bool copied = engine->state().control().with([&](sqlite::Connection& c) {
    auto st = c.prepare("VACUUM INTO ?1");
    return st && st->bind(1, copy.string()) && st->run();
  });
  auto conn = sqlite::Connection::open(copy);
  if (!copied || !conn) {
    figures.ok = false;
    return figures;
  }
  (void)conn->exec("PRAGMA cache_size = -16000");
  reference_read(*conn);
  // Each read over the socket is followed by its reference, so that both
  // meet the machine as it is at that moment.
  for (int i = 0; i < runs; ++i) {
    auto s = Clock::now();
    if (client.get(target, &answer) != 200) figures.ok = false;
    served.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    s = Clock::now();
    if (reference_read(*conn) == 0) figures.ok = false;
    reference.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  figures.today_ms = median(served);
  figures.today_ref_ms = median(reference);
  return figures;
}

}  // namespace bench_support
