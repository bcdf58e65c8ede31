// Single to-dos: create, change (with its revision check and event log),
// read, delete, and the bodies that carry them.
#include "engine/control/tasks.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/control/task_store.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control {

using Json = nlohmann::ordered_json;
using namespace task_store;

// Keeps single to-do records: decodes their bodies, creates, changes, reads and deletes them, and
// logs what happened to each. A body becomes a Task in memory, normalize_task and check_task
// settle it, and save_task stores it before its events are written. Each write runs in one
// transaction, so an error returned at any step leaves nothing committed. A change keeps the old
// record beside the new one, and the later steps compare the two to decide what reaches child
// rows, the series and the history. Rows trashed together share one timestamp, and restoring
// relies on that equality.
const decode::Struct<ChecklistInput>& decode_shape(decode::Tag<ChecklistInput>) {
  static const auto shape = decode::Struct<ChecklistInput>("ChecklistInput", decode::Unknown::Refuse)
                                .optional("id", &ChecklistInput::id)
                                .required("title", &ChecklistInput::title)
                                .defaulted("done", &ChecklistInput::done)
                                .short_array_form();
  return shape;
}

const decode::Struct<TaskInput>& decode_shape(decode::Tag<TaskInput>) {
  static const auto shape = decode::Struct<TaskInput>("TaskInput", decode::Unknown::Refuse)
                                .optional("kind", &TaskInput::kind)
                                .required("title", &TaskInput::title)
                                .optional("notes", &TaskInput::notes)
                                .optional("list", &TaskInput::list)
                                .optional("whenDate", &TaskInput::when_date)
                                .optional("evening", &TaskInput::evening)
                                .optional("deadline", &TaskInput::deadline)
                                .optional("areaId", &TaskInput::area_id)
                                .optional("projectId", &TaskInput::project_id)
                                .optional("headingId", &TaskInput::heading_id)
                                .optional("tagIds", &TaskInput::tag_ids)
                                .optional("checklist", &TaskInput::checklist)
                                .optional("status", &TaskInput::status)
                                .optional("assignee", &TaskInput::assignee)
                                .optional("repeat", &TaskInput::repeat)
                                .short_array_form();
  return shape;
}

// The three_state fields hold an optional inside an optional, so a key left out differs from one
// sent to clear the value. With deadline absent, apply_change leaves the stored deadline; with it
// present but empty, the deadline is removed. A plain optional field can be set but not cleared
// this way.
const decode::Struct<TaskChange>& decode_shape(decode::Tag<TaskChange>) {
  static const auto shape = decode::Struct<TaskChange>("TaskChange", decode::Unknown::Refuse)
                                .optional("title", &TaskChange::title)
                                .optional("notes", &TaskChange::notes)
                                .optional("list", &TaskChange::list)
                                .three_state("whenDate", &TaskChange::when_date)
                                .optional("evening", &TaskChange::evening)
                                .three_state("deadline", &TaskChange::deadline)
                                .three_state("areaId", &TaskChange::area_id)
                                .three_state("projectId", &TaskChange::project_id)
                                .three_state("headingId", &TaskChange::heading_id)
                                .optional("tagIds", &TaskChange::tag_ids)
                                .optional("checklist", &TaskChange::checklist)
                                .optional("status", &TaskChange::status)
                                .optional("children", &TaskChange::children)
                                .optional("trashed", &TaskChange::trashed)
                                .three_state("assignee", &TaskChange::assignee)
                                .three_state("repeat", &TaskChange::repeat)
                                .optional("expectedRevision", &TaskChange::expected_revision)
                                .optional("report", &TaskChange::report)
                                .short_array_form();
  return shape;
}

// An explicit day wins; otherwise the day is read off the database's clock in the machine's zone.
// At 23:30 UTC a machine two hours ahead of UTC gets the next day, since its local time is 01:30.
std::expected<Day, TaskError> parse_today(ControlDb& db, const MachineZone& machine,
                                          const std::optional<std::string>& text) {
  if (text) return parse_day("today", *text);
  auto now = std::chrono::floor<std::chrono::seconds>(db.now());
  const date::time_zone* zone = nullptr;
  if (auto name = machine_zone(machine)) {
    // locate_zone throws for a name it cannot find. Caught here, the failure leaves zone null, so
    // a bad setting changes which day is used instead of failing the call.
    try {
      zone = date::locate_zone(*name);
    } catch (const std::exception&) {
      // A zone the tz database does not know: the day is UTC's.
    }
  }
  // Without a zone the UTC count is relabelled as local time unchanged, so both branches give the
  // same type to the line below.
  auto local =
      zone ? zone->to_local(date::sys_seconds{now.time_since_epoch()}) : date::local_seconds{now.time_since_epoch()};
  // The local day count is wrapped as sys_days just to build a Day; no second zone shift takes
  // place. The floor rounds down to the day's start, whatever the hour.
  return Day(std::chrono::sys_days(date::floor<date::days>(local).time_since_epoch()));
}

namespace {

bool closed(std::string_view status) { return status == "completed" || status == "canceled"; }

// The event depends on the new status alone. Going from completed to in_progress is logged as
// "started", and going from in_progress back to open as "reopened", because "reopened" is the
// fallback.
std::string_view event_of_status(std::string_view status) {
  if (status == "in_progress") return "started";
  if (status == "completed") return "completed";
  if (status == "canceled") return "canceled";
  return "reopened";
}

// Fills the record in memory and writes nothing. Position, tags and checklist are left for
// create_task, and the placement fields are copied as sent, so the result must pass through
// normalize_task and check_task before it is saved.
Task new_task(const TaskInput& input, const Actor& actor, const std::string& now) {
  Task t;
  t.id = tarvo_contracts::ids::new_uuid();
  t.kind = input.kind.value_or("todo");
  // As it is stored: without the blanks around it.
  t.title = std::string(text::trim_unicode(input.title));
  t.notes = input.notes.value_or("");
  t.list = input.list.value_or("inbox");
  t.when_date = input.when_date;
  t.evening = input.evening.value_or(false);
  t.deadline = input.deadline;
  t.area_id = input.area_id;
  t.project_id = input.project_id;
  t.heading_id = input.heading_id;
  t.status = input.status.value_or("open");
  t.assignee = input.assignee;
  t.repeat = input.repeat;
  t.created_by = actor.type;
  t.created_at = now;
  t.updated_at = now;
  // A to-do may be created already completed or canceled; its completion time is then its creation
  // time.
  if (closed(t.status)) t.completed_at = now;
  return t;
}

// The fields of the change over the old record, in their fixed order.
void apply_change(Task& t, const TaskChange& ch, const std::string& now) {
  // Copied before the status is overwritten, because the completion time below depends on whether
  // the record was closed before this change.
  const std::string old_status = t.status;
  // The title as it is stored, so that the history compares and records
  // what is kept.
  if (ch.title) t.title = std::string(text::trim_unicode(*ch.title));
  if (ch.notes) t.notes = *ch.notes;
  // The list is applied before the date, so a date sent in the same change wins. With list
  // "someday" and a date together, the old date is cleared, the new one set, and the list turned
  // to "anytime". Moving to "anytime" alone keeps the date already there.
  if (ch.list) {
    if (*ch.list != "anytime") t.when_date.reset();
    t.list = *ch.list;
  }
  if (ch.when_date) {
    t.when_date = *ch.when_date;
    if (t.when_date && t.list != "anytime") t.list = "anytime";
  }
  if (ch.evening) t.evening = *ch.evening;
  if (ch.deadline) t.deadline = *ch.deadline;
  // Naming an area takes the record out of its project and heading. This comes before the project
  // and heading fields, so values sent for those in the same change are still applied. Clearing
  // the area leaves the project alone.
  if (ch.area_id) {
    t.area_id = *ch.area_id;
    if (t.area_id) {
      t.project_id.reset();
      t.heading_id.reset();
    }
  }
  if (ch.project_id) {
    // A heading belongs to one project, so moving to another drops it, while sending the same
    // project again keeps it. The heading field is applied afterwards, so one change can name both
    // the new project and a heading in it.
    if (*ch.project_id != t.project_id) t.heading_id.reset();
    t.project_id = *ch.project_id;
  }
  if (ch.heading_id) t.heading_id = *ch.heading_id;
  if (ch.assignee) t.assignee = *ch.assignee;
  if (ch.status) {
    t.status = *ch.status;
    // Stamped just on the step from not closed to closed. Turning completed into canceled keeps
    // the first completion time.
    if (closed(t.status) && !closed(old_status)) t.completed_at = now;
  }
  // Trashing something already in the trash keeps its first timestamp. cascade_project and
  // restore_series find the rows that went along by comparing with that value, so a fresh stamp
  // would cut them off.
  if (ch.trashed) {
    if (!*ch.trashed) {
      t.trashed_at.reset();
    } else if (!t.trashed_at) {
      t.trashed_at = now;
    }
  }
}

// A project's untrashed rows follow it to the trash and back, and its open
// to-dos close with it.
Result<void> cascade_project(Conn& c, const Task& old, const Task& now_task, const TaskChange& ch, const Actor& actor,
                             Day today, const std::string& now) {
  // Each row that goes or comes back records it in its own history.
  const bool trashing = !old.trashed_at && now_task.trashed_at;
  const bool restoring = old.trashed_at && !now_task.trashed_at;
  auto move_rows = [&]() -> Result<void> {
    if (!trashing && !restoring) return {};
    // Trashing takes the rows not yet in the trash; restoring takes those whose stamp equals the
    // project's old one. A to-do trashed at 10:00 in a project trashed at 11:00 keeps its 10:00
    // stamp and stays in the trash when the project returns.
    auto moved = trashing ? query_tasks(c, "t.project_id = ?1 AND t.trashed_at IS NULL", "t.position", {now_task.id})
                          : query_tasks(c, "t.project_id = ?1 AND t.trashed_at = ?2", "t.position",
                                        {now_task.id, *old.trashed_at});
    if (!moved) return std::unexpected(std::move(moved.error()));
    for (const auto& child : *moved) {
      if (restoring) {
        // One trashed on its own in the project's second stays there: its
        // last going to the trash or coming back is a trashing of its own
        // (with neither the project nor an area) or with another project.
        auto alone = count_of(
            c,
            "SELECT COALESCE((SELECT event_type = 'trashed' AND (COALESCE(json_extract(p, '$.withProject'), "
            "json_extract(p, '$.withArea')) IS NULL OR json_extract(p, '$.withProject') <> ?2) FROM (SELECT "
            "event_type, created_at, rowid AS r, CASE WHEN json_valid(payload) THEN payload END AS p FROM "
            "task_events WHERE task_id = ?1 AND event_type IN ('trashed', 'restored')) ORDER BY created_at DESC, r "
            "DESC LIMIT 1), 0)",
            {child.id, now_task.id});
        if (!alone) return std::unexpected(std::move(alone.error()));
        // Nonzero means the row's latest trash event was its own, so it is skipped. A row with no
        // such event yields 0 through the outer COALESCE and comes back. An unreadable payload is
        // turned to NULL first, because json_extract would fail on malformed JSON.
        if (*alone) continue;
      }
      // One statement serves both directions: now_task.trashed_at is the project's new stamp when
      // trashing and empty when restoring, which writes NULL.
      if (auto r = run(c, "UPDATE tasks SET trashed_at = ?1, revision = revision + 1, updated_at = ?2 WHERE id = ?3",
                       {now_task.trashed_at, now, child.id});
          !r) {
        return r;
      }
      // The withProject key is what the query above looks for on a later restore. Without it the
      // row would count as trashed on its own and could stay behind.
      if (auto r = insert_task_event(c, child.id, trashing ? "trashed" : "restored", Json{{"withProject", now_task.id}},
                                     actor, now);
          !r) {
        return r;
      }
    }
    return {};
  };
  auto close_todos = [&]() -> Result<void> {
    // Acts on the step into a closed status, so editing a project that is already closed does not
    // touch its to-dos, nor does turning it from completed to canceled.
    if (!closed(now_task.status) || closed(old.status)) return {};
    const std::string children = ch.children.value_or("complete");
    if (children != "complete" && children != "cancel") {
      return std::unexpected(invalid(fmt::format("children is complete or cancel, not {}", control::quoted(children))));
    }
    const std::string status = children == "complete" ? "completed" : "canceled";
    // kLive leaves out trashed rows, repeat templates and to-dos already closed, so those keep
    // their status and completion time. The kind test leaves the project's headings as they are.
    auto open =
        query_tasks(c, fmt::format("t.project_id = ?1 AND {} AND t.kind = 'todo'", kLive), "t.position", {now_task.id});
    if (!open) return std::unexpected(std::move(open.error()));
    for (const auto& child : *open) {
      if (auto r = run(c,
                       "UPDATE tasks SET status = ?1, completed_at = ?2, revision = revision + 1, updated_at = ?2 "
                       "WHERE id = ?3",
                       {status, now, child.id});
          !r) {
        return r;
      }
      if (auto r = insert_task_event(c, child.id, status, Json{{"withProject", now_task.id}}, actor, now); !r) {
        return r;
      }
      // Closed with its project as on its own: an after-completion series
      // makes its next occurrence.
      if (auto r = spawn_after_completion(c, child, today, now); !r) return r;
    }
    return {};
  };
  // The open to-dos close before they go to the trash with the project, and
  // after they come back with it: either way the project's closing reaches
  // them.
  if (restoring) {
    // close_todos finds its rows through kLive, which requires trashed_at to be NULL. Rows still
    // in the trash would be missed, so they are moved out first.
    if (auto r = move_rows(); !r) return r;
    return close_todos();
  }
  if (auto r = close_todos(); !r) return r;
  return move_rows();
}

// A heading moved to another project takes its to-dos along, each with the
// move in its own history: left behind, they named a heading of another
// project, and every later change of them was refused.
Result<void> move_heading_todos(Conn& c, const Task& old, const Task& heading, const Actor& actor,
                                const std::string& now) {
  if (heading.project_id == old.project_id) return {};
  // There is no trash condition here: to-dos in the trash move too, so one restored later still
  // names a heading in its own project.
  auto under = query_tasks(c, "t.heading_id = ?1", "t.position", {heading.id});
  if (!under) return std::unexpected(std::move(under.error()));
  for (const auto& child : *under) {
    // This copy is not saved; it gives task_changes an "after" to compare with the child. The
    // UPDATE writes just the project, and the heading stays as it was.
    Task moved = child;
    moved.project_id = heading.project_id;
    if (auto r = run(c, "UPDATE tasks SET project_id = ?1, revision = revision + 1, updated_at = ?2 WHERE id = ?3",
                     {heading.project_id, now, child.id});
        !r) {
      return r;
    }
    if (auto r = insert_task_event(c, child.id, "updated", Json{{"changes", task_changes(child, moved)}}, actor, now);
        !r) {
      return r;
    }
  }
  return {};
}

// A repeating to-do brought back from the trash brings back its series when
// the two went there together (with their area), unless the series' project
// is still there: emptied, the trash took the series and the to-do's rule.
Result<void> restore_series(Conn& c, const Task& old, const Task& t, const Actor& actor, const std::string& now) {
  if (!old.trashed_at || t.trashed_at || !t.repeat_template_id) return {};
  // The series returns if its stamp equals the one the to-do had, so a series trashed at another
  // time stays where it is. It also stays while its project is in the trash.
  if (auto r = run(c,
                   "UPDATE tasks SET trashed_at = NULL, revision = revision + 1, updated_at = ?1 WHERE id = ?2 AND "
                   "trashed_at = ?3 AND NOT EXISTS (SELECT 1 FROM tasks p WHERE p.id = tasks.project_id AND "
                   "p.trashed_at IS NOT NULL)",
                   {now, *t.repeat_template_id, *old.trashed_at});
      !r) {
    return r;
  }
  // Zero changed rows means one of the conditions above did not hold, so no "restored" event is
  // logged. The count belongs to the latest statement and must be read before another write runs.
  if (c.changes() == 0) return {};
  return insert_task_event(c, *t.repeat_template_id, "restored", Json::object(), actor, now);
}

// The events of one change, in their fixed order after the children's.
Result<void> change_events(Conn& c, const Task& old, const Task& t, const std::optional<std::string>& report,
                           const Actor& actor, Day today, const std::string& now) {
  if (t.status != old.status) {
    if (auto r = insert_task_event(c, t.id, event_of_status(t.status), Json{{"from", old.status}, {"to", t.status}},
                                   actor, now);
        !r) {
      return r;
    }
    if (closed(t.status)) {
      if (auto r = spawn_after_completion(c, t, today, now); !r) return r;
    }
  }
  // The payload is empty, with no withProject key. That is how cascade_project later tells a to-do
  // trashed by itself from one that went with its project.
  if (t.trashed_at != old.trashed_at) {
    if (auto r = insert_task_event(c, t.id, t.trashed_at ? "trashed" : "restored", Json::object(), actor, now); !r) {
      return r;
    }
  }
  // A change that sends the stored values again gives an empty difference and logs no "updated"
  // event, though save_task has still raised the revision.
  if (auto changes = task_changes(old, t); !changes.empty()) {
    if (auto r = insert_task_event(c, t.id, "updated", Json{{"changes", changes}}, actor, now); !r) return r;
  }
  if (report) return insert_task_event(c, t.id, "reported", Json{{"text", *report}}, actor, now);
  return {};
}

// The report trimmed (none when blank), or Invalid past 4000 characters.
Result<std::optional<std::string>> checked_report(const std::optional<std::string>& report) {
  if (!report) return std::optional<std::string>();
  std::string text(text::trim_unicode(*report));
  if (text.empty()) return std::optional<std::string>();
  // The limit applies after trimming and counts characters, not bytes: 4000 letters of two bytes
  // each take 8000 bytes and still pass.
  if (scalars(text) > 4000) return std::unexpected(invalid(fmt::format("A report is at most {} characters.", 4000)));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// The row is saved before its tags, checklist and first event, which refer to it by id. A repeat
// rule is handled last, on the row as stored.
std::expected<Task, TaskError> create_task(ControlDb& db, const TaskInput& input, const Actor& actor, Day today) {
  const std::string now = timestamp(db.now());
  return in_transaction<Task>(db, [&](Conn& c) -> Result<Task> {
    Task t = new_task(input, actor, now);
    // Taken inside the transaction and under the lock, so another create cannot be handed the same
    // position in between.
    auto position = next_position(c);
    if (!position) return std::unexpected(std::move(position.error()));
    t.position = *position;
    normalize_task(t, today);
    if (auto checked = check_task(c, t); !checked) return std::unexpected(std::move(checked.error()));
    // check_task has already run with the rule in place. Saved on this row, the rule would make it
    // count as a template, which kLive excludes from live to-dos.
    t.repeat.reset();  // the rule is the template's, made below
    if (auto r = save_task(c, t, now); !r) return std::unexpected(std::move(r.error()));
    if (auto r = set_task_tags(c, t.id, input.tag_ids.value_or(std::vector<std::string>{})); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = replace_checklist(c, t.id, input.checklist.value_or(std::vector<ChecklistInput>{})); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = insert_task_event(c, t.id, "created", Json::object(), actor, now); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (input.repeat) {
      // set_repeat works on the stored record, tags and checklist included, and may alter it,
      // hence the second save. That save raises the revision, so the result is read back again at
      // the end.
      auto stored = task_by_id(c, t.id);
      if (!stored) return stored;
      if (auto r = set_repeat(c, *stored, input.repeat, today, now); !r) return std::unexpected(std::move(r.error()));
      if (auto r = save_task(c, *stored, now); !r) return std::unexpected(std::move(r.error()));
    }
    return task_by_id(c, t.id);
  });
}

std::expected<Task, TaskError> update_task(ControlDb& db, std::string_view id, const TaskChange& change,
                                           const Actor& actor, Day today) {
  return in_transaction<Task>(db, [&](Conn& c) -> Result<Task> {
    // Read under the lock: a change that waited for another is stamped
    // after it.
    const std::string now = timestamp(db.now());
    auto old = task_by_id(c, id);
    if (!old) return old;
    // A repeat template answers exactly like an id that does not exist, so this call cannot change
    // one directly.
    if (old->template_row) return std::unexpected(not_found(fmt::format("no task {}", id)));
    // The check is made when the caller sends a revision; without one the change applies to
    // whatever is stored. If a task was opened at revision 7 and someone else's save made it 8, a
    // change expecting 7 is a Conflict and writes nothing.
    if (change.expected_revision && *change.expected_revision != old->revision) {
      return std::unexpected(
          errs::failure(TaskErrorKind::Conflict, "This task changed since it was opened. Reload it and try again."));
    }
    auto report = checked_report(change.report);
    if (!report) return std::unexpected(std::move(report.error()));
    // The old record stays untouched as the baseline: the cascades, the series and the events
    // below all compare t with it.
    Task t = *old;
    apply_change(t, change, now);
    normalize_task(t, today);
    if (auto checked = check_task(c, t); !checked) return std::unexpected(std::move(checked.error()));
    // Absent tags leave the stored ones alone, while an empty list removes them. The checklist
    // below follows the same rule.
    if (change.tag_ids) {
      if (auto r = set_task_tags(c, t.id, *change.tag_ids); !r) return std::unexpected(std::move(r.error()));
      // Recorded as stored and read back, once each and in the tags' order:
      // the same tags sent again in another order are no change.
      auto stored = task_by_id(c, t.id);
      if (!stored) return stored;
      t.tag_ids = std::move(stored->tag_ids);
    }
    if (change.checklist) {
      auto items = replace_checklist(c, t.id, *change.checklist);
      if (!items) return std::unexpected(std::move(items.error()));
      t.checklist = std::move(*items);
    }
    if (change.repeat) {
      if (auto r = set_repeat(c, t, *change.repeat, today, now); !r) return std::unexpected(std::move(r.error()));
    }
    // The place in today's order is dropped when the date changes to anything but today, including
    // no date. Moving from today to tomorrow clears it; moving from tomorrow to today, or leaving
    // the date alone, does not.
    if (t.when_date != old->when_date && t.when_date != format_day(today)) t.today_position.reset();
    // Saved after the repeat step, because set_repeat may alter t and save_task writes the whole
    // record.
    if (auto r = save_task(c, t, now); !r) return std::unexpected(std::move(r.error()));
    // A new assignee is also written to the series' template, with both columns NULL when it is
    // cleared. Other to-dos of the series are not touched, and the template's revision stays as it
    // is.
    if (change.assignee && t.assignee != old->assignee && t.repeat_template_id) {
      if (auto r =
              run(c, "UPDATE tasks SET assignee_type = ?1, assignee_id = ?2, updated_at = ?3 WHERE id = ?4",
                  {t.assignee ? std::optional<std::string>(t.assignee->type) : std::nullopt,
                   t.assignee ? std::optional<std::string>(t.assignee->id) : std::nullopt, now, *t.repeat_template_id});
          !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    // Child rows are handled before change_events, so their events come ahead of the project's or
    // heading's own.
    if (t.kind == "project") {
      if (auto r = cascade_project(c, *old, t, change, actor, today, now); !r)
        return std::unexpected(std::move(r.error()));
    }
    if (t.kind == "heading") {
      if (auto r = move_heading_todos(c, *old, t, actor, now); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = restore_series(c, *old, t, actor, now); !r) return std::unexpected(std::move(r.error()));
    if (auto r = change_events(c, *old, t, *report, actor, today, now); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return task_by_id(c, id);
  });
}

// Removes a row of any kind, templates included. To-dos that should survive must be detached
// before the DELETE, since the foreign key acts at that moment. The first step finds nothing
// unless the row being deleted is itself in the trash.
std::expected<void, TaskError> delete_task(ControlDb& db, std::string_view id) {
  return in_transaction<void>(db, [&](Conn& c) -> Result<void> {
    // A to-do restored from a project in the trash is out of the trash
    // itself: it leaves the project and stays, as when the trash is emptied,
    // rather than going with the project through the foreign key.
    if (auto r = leave_project(c,
                               "t.project_id = ?1 AND EXISTS (SELECT 1 FROM tasks p WHERE p.id = ?1 AND p.trashed_at "
                               "IS NOT NULL)",
                               {std::string(id)}, timestamp(db.now()));
        !r) {
      return r;
    }
    // One under a heading that goes leaves it and stays in its project.
    if (auto r = leave_heading(c, "t.heading_id = ?1", {std::string(id)}, timestamp(db.now())); !r) return r;
    if (auto r = run(c, "DELETE FROM tasks WHERE id = ?1", {std::string(id)}); !r) return r;
    // SQLite counts the rows the DELETE removed directly, not those removed through foreign keys,
    // so zero means the id did not exist.
    if (c.changes() == 0) return std::unexpected(not_found(fmt::format("no task {}", id)));
    return {};
  });
}

std::expected<Task, TaskError> task(ControlDb& db, std::string_view id) {
  return db.with([&](Conn& c) { return task_by_id(c, id); });
}

std::expected<std::vector<TaskEvent>, TaskError> task_events(ControlDb& db, std::string_view id) {
  return db.with([&](Conn& c) -> Result<std::vector<TaskEvent>> {
    // Looked up first so that an unknown id is NotFound rather than an empty history.
    if (auto t = task_by_id(c, id); !t) return std::unexpected(std::move(t.error()));
    // Events of one change share a timestamp, so rowid breaks the tie and keeps them in the order
    // they were written.
    auto st = c.prepare(
        "SELECT id, task_id, event_type, payload, actor_type, actor_id, created_at FROM task_events WHERE task_id = "
        "?1 ORDER BY created_at, rowid");
    if (!st) return std::unexpected(database(std::move(st.error())));
    if (auto b = st->bind(1, id); !b) return std::unexpected(database(std::move(b.error())));
    std::vector<TaskEvent> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(database(std::move(row.error())));
      if (!*row) break;
      // The column numbers follow the SELECT's order. The actor id is passed on as an optional, so
      // a NULL stays distinct from an empty string; in the other columns a NULL becomes "".
      out.push_back({st->column_text(0).value_or(""), st->column_text(1).value_or(""), st->column_text(2).value_or(""),
                     st->column_text(3).value_or(""), st->column_text(4).value_or(""), st->column_text(5),
                     st->column_text(6).value_or("")});
    }
    return out;
  });
}

}  // namespace tarvo_engine::control
