// The to-do store: creation defaults, the placement rules, revisions, the
// event log, project cascades and restore, occurrences made on list reads,
// search, hand ordering, tags, areas and the trash.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/tasks.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using Json = nlohmann::ordered_json;

Day day(const char* text) { return *read_day(text); }

class TaskStore : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(test::utc(2026, 3, 10, 9));
  }
  Task made(TaskInput input, const char* today = "2026-03-10") {
    auto t = create_task(db(), input, Actor::user(), day(today));
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? *t : Task{};
  }
  Task changed(const std::string& id, const TaskChange& change, const char* today = "2026-03-10") {
    auto t = update_task(db(), id, change, Actor::user(), day(today));
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? *t : Task{};
  }
  std::vector<std::string> event_types(const std::string& id) {
    std::vector<std::string> out;
    const auto events = task_events(db(), id);
    for (const auto& e : *events) out.push_back(e.event_type);
    return out;
  }
  std::vector<std::string> titles(const char* view, const char* today) {
    auto list = tasks(db(), *TaskView::from_str(view), day(today), std::nullopt);
    EXPECT_TRUE(list) << (list ? "" : list.error().message());
    std::vector<std::string> out;
    for (const auto& t : list.value_or(std::vector<Task>{})) out.push_back(t.title + "@" + t.when_date.value_or("-"));
    return out;
  }
};

TEST_F(TaskStore, ATitleAloneMakesAnOpenInboxToDo) {
  auto t = made({.title = "  Call Ana "});
  EXPECT_EQ(to_json(t).dump(), Json({{"id", t.id},
                                     {"kind", "todo"},
                                     {"title", "Call Ana"},
                                     {"notes", ""},
                                     {"status", "open"},
                                     {"completedAt", nullptr},
                                     {"trashedAt", nullptr},
                                     {"list", "inbox"},
                                     {"whenDate", nullptr},
                                     {"evening", false},
                                     {"deadline", nullptr},
                                     {"areaId", nullptr},
                                     {"projectId", nullptr},
                                     {"headingId", nullptr},
                                     {"position", 1},
                                     {"todayPosition", nullptr},
                                     {"repeat", nullptr},
                                     {"repeatTemplateId", nullptr},
                                     {"assignee", nullptr},
                                     {"createdBy", "user"},
                                     {"revision", 1},
                                     {"createdAt", "2026-03-10T09:00:00Z"},
                                     {"updatedAt", "2026-03-10T09:00:00Z"},
                                     {"tagIds", Json::array()},
                                     {"checklist", Json::array()},
                                     {"openCount", 0},
                                     {"doneCount", 0}})
                                   .dump());
  auto events = task_events(db(), t.id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(to_json(events->front())["eventType"], "created");
  EXPECT_EQ(to_json(events->front())["payload"], Json::object());
  EXPECT_EQ(to_json(events->front())["actorId"], nullptr);
  EXPECT_EQ(made({.title = "second"}).position, 2);
  auto done = made({.title = "done already", .status = "completed"});
  EXPECT_EQ(done.completed_at, "2026-03-10T09:00:00Z");
  EXPECT_EQ(event_types(done.id), std::vector<std::string>{"created"});
}

TEST_F(TaskStore, PlacementRulesShapeWhatIsStored) {
  auto project = made({.kind = "project", .title = "Launch", .list = "inbox"});
  EXPECT_EQ(project.list, "anytime");
  auto area = create_task_area(db(), "Home");
  ASSERT_TRUE(area);
  // "P" and "A" stand for the project's and the area's ids.
  auto id = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v == "P") return project.id;
    if (v == "A") return area->id;
    return v;
  };
  struct Case {
    TaskInput input;
    const char* list;
    std::optional<std::string> when, area, project;
    bool evening;
  } cases[] = {
      {{.kind = "heading",
        .title = "Week 1",
        .list = "inbox",
        .when_date = "2026-03-12",
        .evening = true,
        .deadline = "2026-03-20",
        .project_id = "P"},
       "anytime",
       std::nullopt,
       std::nullopt,
       "P",
       false},
      {{.title = "dated", .when_date = "2026-03-12"}, "anytime", "2026-03-12", std::nullopt, std::nullopt, false},
      {{.title = "in project", .project_id = "P"}, "anytime", std::nullopt, std::nullopt, "P", false},
      {{.title = "in area", .area_id = "A"}, "anytime", std::nullopt, "A", std::nullopt, false},
      {{.title = "both", .area_id = "A", .project_id = "P"}, "anytime", std::nullopt, std::nullopt, "P", false},
      {{.title = "someday dated", .list = "someday", .when_date = "2026-04-01"},
       "anytime",
       "2026-04-01",
       std::nullopt,
       std::nullopt,
       false},
      {{.title = "someday", .list = "someday"}, "someday", std::nullopt, std::nullopt, std::nullopt, false},
      // Planned for this evening, it has a day, so it is out of the inbox (and in Today).
      {{.title = "tonight", .evening = true}, "anytime", "2026-03-10", std::nullopt, std::nullopt, true},
  };
  for (auto& c : cases) {
    c.input.area_id = id(c.input.area_id);
    c.input.project_id = id(c.input.project_id);
    auto t = made(c.input);
    EXPECT_EQ(t.list, c.list) << c.input.title;
    EXPECT_EQ(t.when_date, c.when) << c.input.title;
    EXPECT_EQ(t.area_id, id(c.area)) << c.input.title;
    EXPECT_EQ(t.project_id, id(c.project)) << c.input.title;
    EXPECT_EQ(t.evening, c.evening) << c.input.title;
  }
  struct Refusal {
    TaskInput input;
    const char* error;
  } refusals[] = {
      {{.kind = "heading", .title = "loose"}, "a heading belongs to a project"},
      {{.kind = "task", .title = "x"}, "unknown kind \"task\""},
      {{.title = "x", .list = "Inbox"}, "unknown list \"Inbox\""},
      {{.title = "   "}, "a task needs a title"},
      {{.title = "x", .deadline = "2026-02-30"}, "deadline must be a day as YYYY-MM-DD, not \"2026-02-30\""},
      {{.title = "x", .project_id = "nope"}, "no project nope"},
      {{.title = "x", .area_id = "nowhere"}, "no area nowhere"},
      {{.title = "x", .tag_ids = std::vector<std::string>{"t0"}}, "no tag t0"},
      {{.title = "x", .assignee = Assignee{"user", "me"}}, R"(an assignee is {"type": "agent", "id": <name>})"},
      {{.title = "x", .repeat = RepeatRule{"fixed", "day", 0, {}, std::nullopt}}, "a repeat's every is 1 to 999"},
  };
  const auto before = count("SELECT COUNT(*) FROM tasks");
  for (const auto& r : refusals) {
    auto t = create_task(db(), r.input, Actor::user(), day("2026-03-10"));
    ASSERT_FALSE(t) << r.error;
    EXPECT_EQ(t.error().kind, TaskErrorKind::Invalid);
    EXPECT_EQ(t.error().message(), r.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), before);

  // A change moves the to-do by the same rules.
  auto todo = made({.title = "later", .list = "someday"});
  EXPECT_EQ(changed(todo.id, {.when_date = std::optional<std::string>("2026-03-11")}).list, "anytime");
  auto inbox = changed(todo.id, {.list = "inbox"});
  EXPECT_EQ(inbox.list, "inbox");
  EXPECT_FALSE(inbox.when_date);
  auto moved = changed(todo.id, {.area_id = std::optional<std::string>(area->id)});
  EXPECT_EQ(moved.area_id, area->id);
  EXPECT_EQ(changed(todo.id, {.project_id = std::optional<std::string>(project.id)}).area_id, std::nullopt);
}

TEST_F(TaskStore, AStaleRevisionIsRefusedAndAChangeLogsWhatItChanged) {
  auto t = made({.title = "draft"});
  auto first = changed(t.id, {.title = "final", .expected_revision = 1});
  EXPECT_EQ(first.revision, 2);
  auto stale = update_task(db(), t.id, {.title = "other", .expected_revision = 1}, Actor::user(), day("2026-03-10"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, TaskErrorKind::Conflict);
  EXPECT_EQ(stale.error().message(), "This task changed since it was opened. Reload it and try again.");
  EXPECT_EQ(task(db(), t.id)->title, "final");
  auto same = changed(t.id, {.status = "open"});
  EXPECT_EQ(same.revision, 3);
  auto closed = update_task(db(), t.id, {.title = "shipped", .status = "completed", .report = " done "},
                            Actor::agent("Claude"), day("2026-03-10"));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->completed_at);
  EXPECT_EQ(event_types(t.id), (std::vector<std::string>{"created", "updated", "completed", "updated", "reported"}));
  auto events = *task_events(db(), t.id);
  EXPECT_EQ(to_json(events[1])["payload"].dump(), R"({"changes":{"title":{"from":"draft","to":"final"}}})");
  EXPECT_EQ(to_json(events[2])["payload"].dump(), R"({"from":"open","to":"completed"})");
  EXPECT_EQ(to_json(events[4])["payload"].dump(), R"({"text":"done"})");
  EXPECT_EQ(events[4].actor_id, "Claude");
  auto too_long = update_task(db(), t.id, {.report = std::string(4001, 'r')}, Actor::user(), day("2026-03-10"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "A report is at most 4000 characters.");
  EXPECT_TRUE(update_task(db(), t.id, {.report = std::string(4000, 'r')}, Actor::user(), day("2026-03-10")));
  EXPECT_EQ(update_task(db(), "missing", {}, Actor::user(), day("2026-03-10")).error().message(), "no task missing");
  EXPECT_EQ(task_events(db(), "missing").error().kind, TaskErrorKind::NotFound);
  EXPECT_FALSE(text("UPDATE task_events SET event_type = 'x' RETURNING 1"));
}

// A change that waits for another to finish is stamped when it is made:
// the history lists the changes in the order they were made, and the to-do's
// last change time is its last event's.
TEST_F(TaskStore, AChangeThatWaitedIsStampedAfterTheOneBeforeIt) {
  struct Case {
    const char* how;
    std::function<void(const Task& t, const std::string& area)> change;  // the change that waits
  } cases[] = {
      {"an edit", [&](const Task& t, const std::string&) { changed(t.id, {.title = "mine"}); }},
      {"an area deletion",
       [&](const Task&, const std::string& area) { ASSERT_TRUE(delete_task_area(db(), area, Actor::user())); }},
  };
  const auto start = test::utc(2026, 3, 10, 9);
  for (const auto& c : cases) {
    freeze_clock(start);
    auto area = create_task_area(db(), "Home");
    ASSERT_TRUE(area);
    auto t = made({.title = "draft", .area_id = area->id});
    // The first reading of the clock, by the change that waits, lets the
    // other change in first when the lock is free.
    auto now = std::make_shared<std::chrono::system_clock::time_point>(start + std::chrono::seconds(2));
    auto armed = std::make_shared<bool>(true);
    auto other = [&, id = t.id] {
      auto r = update_task(db(), id, {.title = "theirs"}, Actor::agent("Claude"), day("2026-03-10"));
      ASSERT_TRUE(r) << r.error().message();
    };
    bool other_ran = false;
    db().set_clock([&, now, armed] {
      if (!*armed) return *now;
      *armed = false;
      if (ControlDb::Claim(db())) {
        other();
        other_ran = true;
      }
      return start + std::chrono::seconds(1);
    });
    c.change(t, area->id);
    if (!other_ran) other();
    const auto events = *task_events(db(), t.id);
    const auto stored = *task(db(), t.id);
    EXPECT_EQ(stored.updated_at, events.back().created_at) << c.how;
    std::vector<std::string> titles_seen;
    for (const auto& e : events) {
      const Json payload = to_json(e)["payload"];
      if (e.event_type != "updated" || !payload["changes"].contains("title")) continue;
      titles_seen.push_back(payload["changes"]["title"]["from"].get<std::string>() + ">" +
                            payload["changes"]["title"]["to"].get<std::string>());
    }
    for (std::size_t i = 1; i < titles_seen.size(); ++i) {
      EXPECT_EQ(titles_seen[i - 1].substr(titles_seen[i - 1].find('>') + 1),
                titles_seen[i].substr(0, titles_seen[i].find('>')))
          << c.how << ": each change of the title starts from the one before it";
    }
    EXPECT_EQ(stored.title, titles_seen.back().substr(titles_seen.back().find('>') + 1)) << c.how;
    freeze_clock(start + std::chrono::seconds(3));
  }
}

TEST_F(TaskStore, AChangedTitleIsLoggedAsItIsStored) {
  // The title is kept without the blanks around it: the history says so, and
  // a title that differs from the stored one only by them is no change.
  auto t = made({.title = "Call Ana"});
  struct Case {
    const char* title;
    const char* changes;  // the "updated" event's payload, or nullptr for none
  } cases[] = {
      {" Call Ana ", nullptr},
      {"\tCall Ana\u00a0", nullptr},
      {"  Call Bo  ", R"({"changes":{"title":{"from":"Call Ana","to":"Call Bo"}}})"},
      {"Call Bo\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto before = task_events(db(), t.id)->size();
    const auto answered = changed(t.id, {.title = c.title}).title;
    EXPECT_EQ(answered, task(db(), t.id)->title) << c.title;
    auto events = *task_events(db(), t.id);
    if (c.changes == nullptr) {
      EXPECT_EQ(events.size(), before) << c.title << ": " << to_json(events.back()).dump();
    } else {
      ASSERT_EQ(events.size(), before + 1) << c.title;
      EXPECT_EQ(events.back().event_type, "updated");
      EXPECT_EQ(to_json(events.back())["payload"].dump(), c.changes) << c.title;
    }
  }
  EXPECT_EQ(task(db(), t.id)->title, "Call Bo");
}

TEST_F(TaskStore, AProjectTakesItsRowsToTheTrashAndBackAndClosesItsToDos) {
  auto project = made({.kind = "project", .title = "Launch"});
  auto a = made({.title = "a", .project_id = project.id});
  auto b = made({.title = "b", .project_id = project.id});
  auto early = made({.title = "early", .project_id = project.id});
  changed(early.id, {.trashed = true});
  advance(std::chrono::seconds(5));
  changed(project.id, {.trashed = true});
  EXPECT_EQ(titles("trash", "2026-03-10"), std::vector<std::string>{"Launch@-"});
  changed(project.id, {.trashed = false});
  EXPECT_FALSE(task(db(), a.id)->trashed_at);
  EXPECT_TRUE(task(db(), early.id)->trashed_at) << "trashed on its own, it stays";
  // Each row that went and came back with it says so in its own history.
  EXPECT_EQ(event_types(a.id), (std::vector<std::string>{"created", "trashed", "restored"}));
  EXPECT_EQ(to_json(task_events(db(), a.id)->back())["payload"], Json({{"withProject", project.id}}));
  EXPECT_EQ(event_types(early.id), (std::vector<std::string>{"created", "trashed"}));
  EXPECT_EQ(task(db(), a.id)->revision, 3);
  // Trashed on its own in the very second of its project, it stays too.
  auto same = made({.title = "same second", .project_id = project.id});
  changed(same.id, {.trashed = true});
  changed(project.id, {.trashed = true});
  changed(project.id, {.trashed = false});
  EXPECT_TRUE(task(db(), same.id)->trashed_at) << "trashed on its own, it stays";
  EXPECT_FALSE(task(db(), a.id)->trashed_at);
  // So too when it was changed in the trash since.
  changed(project.id, {.trashed = true});
  changed(same.id, {.notes = "why it went"});
  changed(project.id, {.trashed = false});
  EXPECT_TRUE(task(db(), same.id)->trashed_at) << "a change in the trash is no coming back";
  changed(same.id, {.trashed = false});

  auto refused =
      update_task(db(), project.id, {.status = "completed", .children = "maybe"}, Actor::user(), day("2026-03-10"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "children is complete or cancel, not \"maybe\"");
  EXPECT_EQ(task(db(), project.id)->status, "open");
  changed(b.id, {.status = "completed"});
  changed(project.id, {.status = "completed", .children = "cancel"});
  EXPECT_EQ(task(db(), a.id)->status, "canceled");
  EXPECT_EQ(task(db(), b.id)->status, "completed");
  EXPECT_EQ(event_types(a.id), (std::vector<std::string>{"created", "trashed", "restored", "trashed", "restored",
                                                         "trashed", "restored", "canceled"}));
  EXPECT_EQ(to_json(task_events(db(), a.id)->back())["payload"], Json({{"withProject", project.id}}));
  auto removed = empty_task_trash(db());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(*empty_task_trash(db()), 0);
}

// A project closed as it goes to the trash or comes back from it closes
// its open to-dos too, which come back closed with it.
TEST_F(TaskStore, AProjectClosedAsItIsTrashedOrRestoredClosesItsToDos) {
  struct Case {
    const char* how;
    bool trashed_before;  // the project is in the trash before the change
    TaskChange change;
  } cases[] = {
      {"trashed and completed", false, {.status = "completed", .trashed = true}},
      {"trashed and canceled", false, {.status = "canceled", .children = "cancel", .trashed = true}},
      {"restored and completed", true, {.status = "completed", .trashed = false}},
  };
  for (const auto& c : cases) {
    auto project = made({.kind = "project", .title = c.how});
    auto todo = made({.title = std::string("to-do of ") + c.how, .project_id = project.id});
    if (c.trashed_before) changed(project.id, {.trashed = true});
    changed(project.id, c.change);
    changed(project.id, {.trashed = false});
    const std::string closed = *c.change.status;
    EXPECT_EQ(task(db(), todo.id)->status, closed) << c.how;
    EXPECT_FALSE(task(db(), todo.id)->trashed_at) << c.how;
    EXPECT_EQ(task(db(), project.id)->open_count, 0) << c.how;
    const auto types = event_types(todo.id);
    EXPECT_EQ(std::count(types.begin(), types.end(), closed), 1) << c.how;
  }
}

// The trash shows each row that can come back from it: a heading trashed
// on its own as a to-do is, the rows of a trashed project only through it.
TEST_F(TaskStore, TheTrashShowsAHeadingTrashedOnItsOwn) {
  auto project = made({.kind = "project", .title = "Launch"});
  auto heading = made({.kind = "heading", .title = "Week 1", .project_id = project.id});
  auto under = made({.title = "under it", .project_id = project.id, .heading_id = heading.id});
  auto other = made({.kind = "project", .title = "Old"});
  made({.kind = "heading", .title = "Old week", .project_id = other.id});
  changed(heading.id, {.trashed = true});
  advance(std::chrono::seconds(5));
  changed(other.id, {.trashed = true});
  EXPECT_EQ(titles("trash", "2026-03-10"), (std::vector<std::string>{"Old@-", "Week 1@-"}));
  EXPECT_EQ(titles(("project:" + project.id).c_str(), "2026-03-10"), std::vector<std::string>{"under it@-"});

  changed(heading.id, {.trashed = false});
  EXPECT_EQ(titles("trash", "2026-03-10"), std::vector<std::string>{"Old@-"});
  EXPECT_EQ(titles(("project:" + project.id).c_str(), "2026-03-10"),
            (std::vector<std::string>{"Week 1@-", "under it@-"}));
  EXPECT_EQ(task(db(), under.id)->heading_id, heading.id);
}

TEST_F(TaskStore, OccurrencesAreMadeOnListReadsWithoutBackFill) {
  auto daily = made({.title = "water", .repeat = RepeatRule{"fixed", "day", 1, {}, std::nullopt}});
  EXPECT_EQ(daily.when_date, "2026-03-10");
  EXPECT_EQ(daily.list, "anytime") << "its day takes it out of the inbox, as any day does";
  EXPECT_EQ(titles("today", "2026-03-10"), std::vector<std::string>{"water@2026-03-10"});
  EXPECT_TRUE(titles("inbox", "2026-03-10").empty());
  EXPECT_EQ(daily.revision, 2);
  ASSERT_TRUE(daily.repeat_template_id);
  EXPECT_EQ(to_json(*daily.repeat).dump(), R"({"type":"fixed","unit":"day","every":1,"anchor":"2026-03-10"})");
  EXPECT_EQ(titles("upcoming", "2026-03-10"), std::vector<std::string>{"water@2026-03-11"});
  EXPECT_EQ(titles("today", "2026-03-11"), (std::vector<std::string>{"water@2026-03-10", "water@2026-03-11"}));
  // Nine days without a read: the days between are skipped; the next made
  // is today's, then tomorrow's.
  EXPECT_EQ(titles("today", "2026-03-21"),
            (std::vector<std::string>{"water@2026-03-10", "water@2026-03-11", "water@2026-03-12", "water@2026-03-21"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE when_date BETWEEN '2026-03-13' AND '2026-03-20'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE repeat_template_id IS NOT NULL"), 5);
  auto made_event = text(
      "SELECT payload FROM task_events e JOIN tasks t ON t.id = e.task_id WHERE t.when_date = "
      "'2026-03-21' AND e.actor_type = 'system'");
  EXPECT_EQ(made_event, Json({{"repeatOf", *daily.repeat_template_id}}).dump());

  auto monthly = made({.title = "rent", .repeat = RepeatRule{"fixed", "month", 1, {}, "2026-01-31"}}, "2026-01-31");
  EXPECT_EQ(monthly.when_date, "2026-01-31") << "an undated task takes the anchor";
  titles("inbox", "2026-04-01");
  EXPECT_EQ(text("SELECT group_concat(when_date) FROM (SELECT when_date FROM tasks WHERE title = 'rent' AND "
                 "repeat_rule IS NULL ORDER BY when_date)"),
            "2026-01-31,2026-04-30");

  auto hidden = update_task(db(), *daily.repeat_template_id, {.title = "x"}, Actor::user(), day("2026-03-21"));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(), "no task " + *daily.repeat_template_id);
  EXPECT_TRUE(task(db(), *daily.repeat_template_id)) << "a template still reads by id";
  changed(daily.id, {.repeat = std::optional<RepeatRule>()});
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title = 'water' AND repeat_rule IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title = 'water' AND repeat_template_id IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title = 'water'"), 7) << "the occurrences up to 2026-04-02 stay";
}

// A series counts from the days it made, not from its occurrences' days,
// which are the user's: an occurrence postponed seven weeks paused the
// weekly series behind it, and a deleted upcoming one was made again.
TEST_F(TaskStore, MovingOrDeletingAnOccurrenceLeavesTheSeriesOnItsDays) {
  auto weekly = made({.title = "review", .repeat = RepeatRule{"fixed", "week", 1, {}, std::nullopt}});
  auto upcoming = [&](const char* today) {
    auto list = tasks(db(), *TaskView::from_str("upcoming"), day(today), std::nullopt);
    EXPECT_TRUE(list);
    return list.value_or(std::vector<Task>{});
  };
  auto next = upcoming("2026-03-10");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].when_date, "2026-03-17");
  changed(next[0].id, {.when_date = std::optional<std::string>("2026-05-01")});
  EXPECT_EQ(titles("today", "2026-03-24"), (std::vector<std::string>{"review@2026-03-10", "review@2026-03-24"}));
  EXPECT_EQ(titles("upcoming", "2026-03-24"), (std::vector<std::string>{"review@2026-03-31", "review@2026-05-01"}));

  auto daily = made({.title = "water", .repeat = RepeatRule{"fixed", "day", 1, {}, std::nullopt}}, "2026-04-01");
  auto tomorrow = upcoming("2026-04-01");
  auto water = std::find_if(tomorrow.begin(), tomorrow.end(), [](const Task& t) { return t.title == "water"; });
  ASSERT_NE(water, tomorrow.end());
  EXPECT_EQ(water->when_date, "2026-04-02");
  ASSERT_TRUE(delete_task(db(), water->id));
  titles("upcoming", "2026-04-01");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title = 'water' AND when_date = '2026-04-02'"), 0)
      << "a deleted occurrence stays deleted";
  std::vector<std::string> watering;
  for (const auto& t : titles("today", "2026-04-03")) {
    if (t.starts_with("water@")) watering.push_back(t);
  }
  EXPECT_EQ(watering, (std::vector<std::string>{"water@2026-04-01", "water@2026-04-03"}));
  EXPECT_TRUE(daily.repeat_template_id);
}

// An after-completion series whose only occurrence is deleted, or emptied
// from the trash, makes none again at the next read: it came back on the
// series' first day.
TEST_F(TaskStore, AnAfterCompletionOccurrenceDeletedStaysDeleted) {
  for (bool by_trash : {false, true}) {
    SCOPED_TRACE(by_trash ? "emptied from the trash" : "deleted");
    auto only = made({.title = by_trash ? "stretch" : "floss",
                      .when_date = "2026-03-12",
                      .repeat = RepeatRule{"afterCompletion", "day", 3, {}, std::nullopt}});
    if (by_trash) {
      changed(only.id, {.trashed = true});
      ASSERT_TRUE(empty_task_trash(db()));
    } else {
      ASSERT_TRUE(delete_task(db(), only.id));
    }
    titles("upcoming", "2026-03-11");
    titles("today", "2026-03-14");
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM tasks WHERE title = '{}' AND repeat_rule IS NULL",
                                by_trash ? "stretch" : "floss")),
              0);
  }
}

// A series started before the made days were kept counts from its
// occurrences until it makes one.
TEST_F(TaskStore, ASeriesWithoutItsMadeDayCountsFromItsOccurrences) {
  auto daily = made({.title = "water", .repeat = RepeatRule{"fixed", "day", 1, {}, std::nullopt}});
  titles("upcoming", "2026-03-10");
  ASSERT_TRUE(daily.repeat_template_id);
  ASSERT_TRUE(db().with([&](sqlite::Connection& c) {
    return c.exec("UPDATE tasks SET repeat_made_through = NULL WHERE id = '" + *daily.repeat_template_id + "'");
  }));
  EXPECT_EQ(titles("today", "2026-03-11"), (std::vector<std::string>{"water@2026-03-10", "water@2026-03-11"}));
  EXPECT_EQ(titles("upcoming", "2026-03-11"), std::vector<std::string>{"water@2026-03-12"});
}

// A heading moved to another project takes its to-dos along: left behind
// they named a heading of another project, and every later change of them
// was refused ("no heading … in this project").
TEST_F(TaskStore, AHeadingMovedToAnotherProjectTakesItsToDos) {
  auto first = made({.kind = "project", .title = "First"});
  auto second = made({.kind = "project", .title = "Second"});
  auto heading = made({.kind = "heading", .title = "Week 1", .project_id = first.id});
  auto under = made({.title = "draft", .project_id = first.id, .heading_id = heading.id});
  auto beside = made({.title = "stays", .project_id = first.id});
  changed(heading.id, {.project_id = std::optional<std::string>(second.id)});
  auto moved = task(db(), under.id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->project_id, second.id);
  EXPECT_EQ(moved->heading_id, heading.id);
  EXPECT_EQ(moved->revision, under.revision + 1);
  EXPECT_EQ(event_types(under.id), (std::vector<std::string>{"created", "updated"}));
  EXPECT_EQ(task(db(), beside.id)->project_id, first.id);
  auto renamed = changed(under.id, {.title = "draft again"});
  EXPECT_EQ(renamed.title, "draft again");
}

// A heading is one divider of its project: a rule for it, when it is made or
// later, is refused and stores nothing, where each list read made another
// heading with a day, which no heading has.
TEST_F(TaskStore, AHeadingDoesNotRepeat) {
  auto project = made({.kind = "project", .title = "Launch"});
  auto heading = made({.kind = "heading", .title = "Week 1", .project_id = project.id});
  const RepeatRule daily{"fixed", "day", 1, {}, std::nullopt};
  const auto before = text("SELECT COUNT(*) || ' ' || SUM(revision) FROM tasks");
  auto create = create_task(db(), {.kind = "heading", .title = "Week 2", .project_id = project.id, .repeat = daily},
                            Actor::user(), day("2026-03-10"));
  auto change =
      update_task(db(), heading.id, {.repeat = std::optional<RepeatRule>(daily)}, Actor::user(), day("2026-03-10"));
  ASSERT_FALSE(create);
  ASSERT_FALSE(change);
  for (const auto* refused : {&create.error(), &change.error()}) {
    EXPECT_EQ(refused->kind, TaskErrorKind::Invalid);
    EXPECT_EQ(refused->message(), "a heading does not repeat");
  }
  titles("today", "2026-03-12");
  EXPECT_EQ(text("SELECT COUNT(*) || ' ' || SUM(revision) FROM tasks"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE kind = 'heading' AND when_date IS NOT NULL"), 0);
  // A to-do under the heading repeats as any to-do does.
  auto under = made({.title = "report", .project_id = project.id, .heading_id = heading.id, .repeat = daily});
  EXPECT_TRUE(under.repeat_template_id);
}

// A finished project's repeating to-do makes nothing more, and begins again
// from the day the project is opened again.
TEST_F(TaskStore, AFinishedProjectsRepeatingToDoWaitsForItToOpenAgain) {
  auto project = made({.kind = "project", .title = "Launch"});
  made({.title = "standup", .project_id = project.id, .repeat = RepeatRule{"fixed", "day", 1, {}, std::nullopt}});
  const auto in_project = "project:" + project.id;
  EXPECT_EQ(titles(in_project.c_str(), "2026-03-10"),
            (std::vector<std::string>{"standup@2026-03-10", "standup@2026-03-11"}));
  changed(project.id, {.status = "completed"});
  for (const char* today : {"2026-03-12", "2026-03-13", "2026-03-14"}) titles("upcoming", today);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title = 'standup' AND repeat_rule IS NULL"), 2);
  EXPECT_EQ(task(db(), project.id)->open_count, 0);
  changed(project.id, {.status = "open"}, "2026-03-15");
  EXPECT_EQ(titles("today", "2026-03-15"), std::vector<std::string>{"standup@2026-03-15"});
}

// Emptying the trash takes what is in it: a to-do of a trashed project that
// is not in the trash itself stays, outside the project.
TEST_F(TaskStore, EmptyingTheTrashKeepsToDosThatAreNotInIt) {
  auto project = made({.kind = "project", .title = "Old"});
  auto heading = made({.kind = "heading", .title = "Week 1", .project_id = project.id});
  auto with = made({.title = "went with it", .project_id = project.id, .heading_id = heading.id});
  auto restored = made({.title = "restored alone", .project_id = project.id, .heading_id = heading.id});
  changed(project.id, {.trashed = true});
  changed(restored.id, {.trashed = false});
  auto later = made({.title = "made in it later", .project_id = project.id});
  auto removed = empty_task_trash(db());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 1) << "the project; its heading and the to-do trashed with it go with it";
  for (const auto& gone : {heading, with}) EXPECT_EQ(task(db(), gone.id).error().kind, TaskErrorKind::NotFound);
  for (const auto& kept : {restored, later}) {
    auto t = task(db(), kept.id);
    ASSERT_TRUE(t) << kept.title;
    EXPECT_FALSE(t->project_id);
    EXPECT_FALSE(t->heading_id);
    EXPECT_FALSE(t->trashed_at);
  }
  EXPECT_EQ(titles("anytime", "2026-03-10"), (std::vector<std::string>{"restored alone@-", "made in it later@-"}));
}

// Deleting a project in the trash keeps them too: a to-do restored from it
// is out of the trash, and the foreign key took it with the project. A
// project deleted out of the trash takes its to-dos with it.
TEST_F(TaskStore, DeletingATrashedProjectKeepsTheToDosRestoredFromIt) {
  auto project = made({.kind = "project", .title = "Old"});
  auto with = made({.title = "went with it", .project_id = project.id});
  auto restored = made({.title = "restored alone", .project_id = project.id});
  changed(project.id, {.trashed = true});
  changed(restored.id, {.trashed = false});
  ASSERT_TRUE(delete_task(db(), project.id));
  EXPECT_EQ(task(db(), with.id).error().kind, TaskErrorKind::NotFound);
  auto kept = task(db(), restored.id);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->project_id);
  EXPECT_EQ(titles("anytime", "2026-03-10"), (std::vector<std::string>{"restored alone@-"}));

  auto open = made({.kind = "project", .title = "Open"});
  auto inside = made({.title = "inside", .project_id = open.id});
  ASSERT_TRUE(delete_task(db(), open.id));
  EXPECT_EQ(task(db(), inside.id).error().kind, TaskErrorKind::NotFound);
}

// A to-do that stays when its trashed project goes leaves the project, and
// its history says so, as for any other change of its project.
TEST_F(TaskStore, AToDoLeftByItsGoneProjectHasTheMoveInItsHistory) {
  struct Case {
    const char* how;
    std::function<bool(const std::string& project)> remove;
  } cases[] = {
      {"emptying the trash", [&](const std::string&) { return empty_task_trash(db()).has_value(); }},
      {"deleting the project", [&](const std::string& id) { return delete_task(db(), id).has_value(); }},
  };
  for (const auto& c : cases) {
    auto project = made({.kind = "project", .title = "Old"});
    auto heading = made({.kind = "heading", .title = "Week 1", .project_id = project.id});
    auto kept = made({.title = "restored alone", .project_id = project.id, .heading_id = heading.id});
    changed(project.id, {.trashed = true});
    changed(kept.id, {.trashed = false});
    const auto before = *task(db(), kept.id);
    advance(std::chrono::seconds(5));
    ASSERT_TRUE(c.remove(project.id)) << c.how;
    const auto after = task(db(), kept.id);
    ASSERT_TRUE(after) << c.how;
    EXPECT_EQ(after->revision, before.revision + 1) << c.how;
    const auto events = *task_events(db(), kept.id);
    ASSERT_EQ(event_types(kept.id), (std::vector<std::string>{"created", "trashed", "restored", "updated"})) << c.how;
    const Json last = to_json(events.back());
    EXPECT_EQ(last["payload"], Json({{"changes",
                                      {{"projectId", {{"from", project.id}, {"to", nullptr}}},
                                       {"headingId", {{"from", heading.id}, {"to", nullptr}}}}}}))
        << c.how;
    EXPECT_EQ(last["actorType"], "system") << c.how;
    EXPECT_EQ(last["createdAt"], after->updated_at) << c.how;
    EXPECT_NE(after->updated_at, before.updated_at) << c.how;
    advance(std::chrono::seconds(5));
  }
}

// A repeating to-do brought back from the trash keeps repeating: its series
// went to the trash with it when its area was deleted, and comes back with
// it, where emptying the trash took the series and the to-do lost its rule.
// A series in a project still in the trash stays there with the project.
TEST_F(TaskStore, ARepeatingToDoRestoredFromTheTrashKeepsItsSeries) {
  struct Case {
    const char* how;
    bool in_project;  // in a project trashed with it, else in an area deleted with it
    bool repeats;     // whether the restored to-do repeats after the trash is emptied
  } cases[] = {
      {"its area deleted", false, true},
      {"its project trashed", true, false},
  };
  for (const auto& c : cases) {
    auto area = create_task_area(db(), c.how);
    ASSERT_TRUE(area);
    auto project = made({.kind = "project", .title = c.how});
    TaskInput input{.title = std::string("water plants, ") + c.how,
                    .repeat = RepeatRule{"fixed", "day", 1, {}, std::nullopt}};
    if (c.in_project) {
      input.project_id = project.id;
    } else {
      input.area_id = area->id;
    }
    auto t = made(input);
    if (c.in_project) {
      changed(project.id, {.trashed = true});
    } else {
      ASSERT_TRUE(delete_task_area(db(), area->id, Actor::user()));
    }
    changed(t.id, {.trashed = false});
    ASSERT_TRUE(empty_task_trash(db()));
    auto kept = task(db(), t.id);
    ASSERT_TRUE(kept) << c.how;
    EXPECT_EQ(kept->repeat.has_value(), c.repeats) << c.how;
    EXPECT_EQ(kept->repeat_template_id.has_value(), c.repeats) << c.how;
    if (c.repeats && kept->repeat_template_id) {
      const auto title = input.title + "@2026-03-12";
      const auto upcoming = titles("upcoming", "2026-03-11");
      EXPECT_NE(std::find(upcoming.begin(), upcoming.end(), title), upcoming.end()) << c.how;
      const auto history = event_types(*kept->repeat_template_id);
      EXPECT_EQ(history.back(), "restored") << c.how;
    }
  }
}

// A to-do whose heading goes (trashed on its own, then the trash emptied, or
// deleted) leaves the heading with the move in its history, as it leaves a
// project that goes.
TEST_F(TaskStore, AToDoLeftByItsGoneHeadingHasTheMoveInItsHistory) {
  struct Case {
    const char* how;
    std::function<bool(const std::string& heading)> remove;
    // The to-do in the trash on its own: it stays there, out of the heading.
    bool todo_trashed = false;
  } cases[] = {
      {"emptying the trash", [&](const std::string&) { return empty_task_trash(db()).has_value(); }},
      {"deleting the heading", [&](const std::string& id) { return delete_task(db(), id).has_value(); }},
      {"deleting the heading of a to-do in the trash",
       [&](const std::string& id) { return delete_task(db(), id).has_value(); }, true},
  };
  for (const auto& c : cases) {
    auto project = made({.kind = "project", .title = "Plan"});
    auto heading = made({.kind = "heading", .title = "Week 2", .project_id = project.id});
    auto kept = made({.title = "under it", .project_id = project.id, .heading_id = heading.id});
    changed(heading.id, {.trashed = true});
    if (c.todo_trashed) changed(kept.id, {.trashed = true});
    const auto before = *task(db(), kept.id);
    advance(std::chrono::seconds(5));
    ASSERT_TRUE(c.remove(heading.id)) << c.how;
    const auto after = task(db(), kept.id);
    ASSERT_TRUE(after) << c.how;
    EXPECT_EQ(after->project_id, project.id) << c.how;
    EXPECT_FALSE(after->heading_id) << c.how;
    EXPECT_EQ(after->trashed_at.has_value(), c.todo_trashed) << c.how;
    EXPECT_EQ(after->revision, before.revision + 1) << c.how;
    const auto events = *task_events(db(), kept.id);
    const std::vector<std::string> made_trashed_left{"created", "trashed", "updated"};
    const std::vector<std::string> made_left{"created", "updated"};
    ASSERT_EQ(event_types(kept.id), c.todo_trashed ? made_trashed_left : made_left) << c.how;
    const Json last = to_json(events.back());
    EXPECT_EQ(last["payload"], Json({{"changes", {{"headingId", {{"from", heading.id}, {"to", nullptr}}}}}})) << c.how;
    EXPECT_EQ(last["actorType"], "system") << c.how;
    EXPECT_EQ(last["createdAt"], after->updated_at) << c.how;
    advance(std::chrono::seconds(5));
  }
}

// A read makes each template's occurrence in the order of the templates'
// ids, each with its template's tags and a fresh copy of its checklist.
TEST_F(TaskStore, OccurrencesCopyTheirTemplatesInTheTemplatesOrder) {
  auto home = create_task_tag(db(), "Home", std::nullopt);
  ASSERT_TRUE(home);
  const RepeatRule daily{"fixed", "day", 1, {}, std::nullopt};
  made({.title = "water",
        .tag_ids = std::vector<std::string>{home->id},
        .checklist = std::vector<ChecklistInput>{{.title = "fill", .done = true}},
        .repeat = daily});
  made({.title = "feed", .repeat = daily});
  auto list = tasks(db(), *TaskView::from_str("today"), day("2026-03-11"), std::nullopt);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<Task> made_now;
  for (const auto& t : *list) {
    if (t.when_date == "2026-03-11") made_now.push_back(t);
  }
  ASSERT_EQ(made_now.size(), 2U);
  std::sort(made_now.begin(), made_now.end(), [](const Task& a, const Task& b) { return a.position < b.position; });
  EXPECT_LT(*made_now[0].repeat_template_id, *made_now[1].repeat_template_id);
  for (const auto& t : made_now) {
    if (t.title == "water") {
      EXPECT_EQ(t.tag_ids, std::vector<std::string>{home->id});
      ASSERT_EQ(t.checklist.size(), 1U);
      EXPECT_EQ(t.checklist[0].title, "fill");
      EXPECT_FALSE(t.checklist[0].done);
    } else {
      EXPECT_EQ(t.title, "feed");
      EXPECT_TRUE(t.tag_ids.empty());
      EXPECT_TRUE(t.checklist.empty());
    }
  }
  // A second read of the same day makes nothing more.
  ASSERT_TRUE(tasks(db(), *TaskView::from_str("today"), day("2026-03-11"), std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE when_date = '2026-03-11'"), 2);
}

TEST_F(TaskStore, AnAfterCompletionRuleStepsFromTheClosingDay) {
  auto t = made({.title = "stretch",
                 .when_date = "2026-05-01",
                 .repeat = RepeatRule{"afterCompletion", "day", 3, {}, std::nullopt}},
                "2026-05-01");
  titles("today", "2026-05-01");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title = 'stretch' AND repeat_rule IS NULL"), 1);
  changed(t.id, {.status = "completed"}, "2026-05-01");
  EXPECT_EQ(titles("upcoming", "2026-05-01"), std::vector<std::string>{"stretch@2026-05-04"});
  auto next = tasks(db(), *TaskView::from_str("upcoming"), day("2026-05-01"), std::nullopt)->front();
  auto extra = made({.title = "stretch again"}, "2026-05-01");
  exec("UPDATE tasks SET repeat_template_id = '" + *next.repeat_template_id + "' WHERE id = '" + extra.id + "'");
  changed(next.id, {.status = "completed"}, "2026-05-04");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE repeat_template_id = '" + *next.repeat_template_id + "'"), 3)
      << "another open occurrence: none made";
}

// An after-completion occurrence closed with its project is closed as any
// other: the series makes its next, there when the project opens again,
// where it made none and the series never came again.
TEST_F(TaskStore, AnAfterCompletionOccurrenceClosedWithItsProjectComesAgain) {
  for (const char* children : {"complete", "cancel"}) {
    auto project = made({.kind = "project", .title = std::string("Launch ") + children}, "2026-05-01");
    auto first = made({.title = std::string("stretch ") + children,
                       .when_date = "2026-05-01",
                       .project_id = project.id,
                       .repeat = RepeatRule{"afterCompletion", "day", 3, {}, std::nullopt}},
                      "2026-05-01");
    changed(project.id, {.status = "completed", .children = children}, "2026-05-01");
    const std::string series = "repeat_template_id = '" + *first.repeat_template_id + "'";
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE " + series +
                    " AND status = 'open' AND when_date = "
                    "'2026-05-04' AND project_id = '" +
                    project.id + "'"),
              1)
        << children;
    changed(project.id, {.status = "open"}, "2026-05-02");
    const std::string title = std::string("stretch ") + children + "@2026-05-04";
    const auto upcoming = titles("upcoming", "2026-05-02");
    EXPECT_NE(std::find(upcoming.begin(), upcoming.end(), title), upcoming.end()) << children;
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE " + series), 2) << children << ": no second on the read";
  }
}

// An occurrence whose day is cleared is still the series' one: the next
// read makes no second.
TEST_F(TaskStore, AnAfterCompletionOccurrenceWithoutADayIsStillThere) {
  made({.title = "stretch", .repeat = RepeatRule{"afterCompletion", "day", 3, {}, std::nullopt}}, "2026-03-02");
  auto listed = tasks(db(), *TaskView::from_str("today"), day("2026-03-02"), std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  changed(listed->front().id, {.when_date = std::optional<std::string>()}, "2026-03-02");
  titles("anytime", "2026-03-02");
  titles("today", "2026-03-03");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title = 'stretch' AND repeat_rule IS NULL"), 1);
}

TEST_F(TaskStore, SearchIsLiteralAndBounded) {
  made({.title = "50% off"});
  made({.title = "500 mails"});
  made({.title = "plain", .notes = "a_b"});
  made({.title = "axb"});
  made({.title = "Ölpreis prüfen"});
  made({.title = "Zürich office", .notes = "CAFÉ OPEN"});
  made({.title = "ΠΡΟΣΦΟΡΑ Black Friday"});
  made({.title = "Straße 5"});
  struct Case {
    const char* q;
    std::vector<std::string> titles;
  } cases[] = {{"50%", {"50% off"}},
               {"a_b", {"plain"}},
               {"   ", {}},
               {" 50", {"50% off", "500 mails"}},
               // Every letter's case is one, as an ASCII letter's was.
               {"ölpreis", {"Ölpreis prüfen"}},
               {"ZÜRICH", {"Zürich office"}},
               {"café", {"Zürich office"}},
               {"PRÜFEN", {"Ölpreis prüfen"}},
               // A part of a title, in its own capitals: a sigma at the
               // end of the part is no final one.
               {"ΠΡΟΣ", {"ΠΡΟΣΦΟΡΑ Black Friday"}},
               {"strasse", {"Straße 5"}}};
  for (const auto& c : cases) {
    auto found = search_tasks(db(), c.q, 30);
    ASSERT_TRUE(found) << c.q;
    std::vector<std::string> got;
    for (const auto& t : *found) got.push_back(t.title);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.titles) << c.q;
  }
  for (int i = 0; i < 101; ++i) made({.title = "bulk"});
  EXPECT_EQ(search_tasks(db(), "bulk", 500)->size(), 100u);
  EXPECT_EQ(search_tasks(db(), "bulk", 0)->size(), 1u);
}

TEST_F(TaskStore, ReorderRenumbersABlockAndMovesTheRestBehindIt) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(made({.title = "t" + std::to_string(i)}).id);
  exec("UPDATE tasks SET position = 5 WHERE title = 't0'");
  exec("UPDATE tasks SET position = 9 WHERE title = 't1'");
  exec("UPDATE tasks SET position = 7 WHERE title = 't2'");
  exec("UPDATE tasks SET position = 3 WHERE title = 't3'");
  struct Case {
    std::vector<std::string> ids;
    bool today;
    const char* positions;  // t0..t3: position/today_position
    const char* error;
  } cases[] = {
      {{ids[1], ids[0]}, false, "6/-,5/-,9/-,3/-", nullptr},
      {{ids[2], ids[3]}, true, "6/-,5/-,9/0,3/1", nullptr},
      {{ids[0], "gone"}, false, "6/-,5/-,9/0,3/1", "no task gone"},
      {{}, false, "6/-,5/-,9/0,3/1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = reorder_tasks(db(), c.ids, c.today);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error ? c.error : "");
    EXPECT_EQ(text("SELECT group_concat(position || '/' || COALESCE(today_position, '-'), ',') FROM (SELECT * FROM "
                   "tasks ORDER BY title)"),
              c.positions);
  }
  EXPECT_EQ(count("SELECT MAX(revision) FROM tasks"), 1) << "ordering is no change of a to-do";
  // Dragging near the bottom again and again moves the rest by the block's
  // size each time, never by its place: positions stay small and in order.
  for (int i = 0; i < 70; ++i) {
    made({.title = "u" + std::to_string(i) + "a"});
    made({.title = "u" + std::to_string(i) + "b"});
    auto list = tasks(db(), *TaskView::from_str("inbox"), day("2026-03-10"), std::nullopt);
    ASSERT_TRUE(list && list->size() >= 3);
    const auto n = list->size();
    ASSERT_TRUE(reorder_tasks(db(), {(*list)[n - 2].id, (*list)[n - 3].id}, false));
  }
  EXPECT_LT(count("SELECT MAX(position) FROM tasks"), 1000);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT position) FROM tasks"), count("SELECT COUNT(*) FROM tasks"));
  EXPECT_EQ(titles("inbox", "2026-03-10").back(), "u69b@-") << "the newest to-do is last";
}

TEST_F(TaskStore, AChecklistItemsIdIsItsOwnAcrossEveryToDo) {
  auto first = made({.title = "a", .checklist = std::vector<ChecklistInput>{{.id = "item-1", .title = "one"}}});
  ASSERT_EQ(first.checklist.size(), 1u);
  auto again = changed(
      first.id, {.checklist = std::vector<ChecklistInput>{{.id = "item-1", .title = "one, kept"}, {.title = "two"}}});
  EXPECT_EQ(again.checklist.front().id, "item-1") << "its own to-do keeps it";
  auto other = made({.title = "b"});
  struct Case {
    std::vector<ChecklistInput> items;
    const char* error;
  } cases[] = {
      {{{.id = "item-1", .title = "copied"}},
       "checklist item \"item-1\" belongs to another to-do; leave its id out to add it as a new item"},
      {{{.id = "x", .title = "one"}, {.id = "x", .title = "two"}}, "checklist item \"x\" is given twice"},
  };
  for (const auto& c : cases) {
    auto copied = create_task(db(), {.title = "copy", .checklist = c.items}, Actor::user(), day("2026-03-10"));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, TaskErrorKind::Invalid);
    EXPECT_EQ(copied.error().message(), c.error);
    auto patched = update_task(db(), other.id, {.checklist = c.items}, Actor::user(), day("2026-03-10"));
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().message(), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE title = 'copy'"), 0);
  // A blank id is no id: each such item is a new one.
  for (const char* blank : {"", "  "}) {
    auto fresh = made({.title = "blank", .checklist = std::vector<ChecklistInput>{{.id = blank, .title = "x"}}});
    ASSERT_EQ(fresh.checklist.size(), 1u);
    EXPECT_FALSE(fresh.checklist.front().id.empty());
    EXPECT_NE(fresh.checklist.front().id, blank);
  }
  EXPECT_EQ(task(db(), first.id)->checklist.size(), 2u);
}

TEST_F(TaskStore, TagsFormATreeAndAreasTakeTheirToDosToTheTrash) {
  auto parent = create_task_tag(db(), " Work ", std::nullopt);
  ASSERT_TRUE(parent);
  auto child = create_task_tag(db(), "Calls", parent->id);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent_id, parent->id);
  EXPECT_EQ(create_task_tag(db(), "Work", std::nullopt).error().message(), "a tag \"Work\" already exists");
  EXPECT_EQ(update_task_tag(db(), child->id, "Work", std::nullopt).error().message(), "a tag \"Work\" already exists");
  EXPECT_EQ(update_task_tag(db(), child->id, std::nullopt, std::optional<std::string>(child->id)).error().message(),
            "a tag cannot be its own parent");
  EXPECT_EQ(update_task_tag(db(), child->id, std::nullopt, std::nullopt)->parent_id, parent->id) << "absent keeps it";
  // A refused change stores nothing of itself, and no tag goes under its own.
  auto grandchild = create_task_tag(db(), "Follow-ups", child->id);
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(update_task_tag(db(), child->id, "Phone", std::optional<std::string>("nope")).error().message(),
            "no tag nope");
  for (const auto& under : {child->id, grandchild->id}) {
    EXPECT_EQ(update_task_tag(db(), parent->id, "Job", std::optional<std::string>(under)).error().message(),
              "a tag cannot be put under one of its own tags");
  }
  EXPECT_EQ(task_tags(db())->front().title, "Work");
  EXPECT_EQ(task_tags(db())->front().parent_id, std::nullopt);
  EXPECT_EQ(update_task_tag(db(), grandchild->id, std::nullopt, std::optional<std::string>(parent->id))->parent_id,
            parent->id)
      << "a move within the tree still goes";
  EXPECT_EQ(create_task_tag(db(), " ", std::nullopt).error().message(), "a tag needs a title");
  auto tagged = made({.title = "dial", .tag_ids = std::vector<std::string>{child->id, parent->id}});
  EXPECT_EQ(tagged.tag_ids, (std::vector<std::string>{parent->id, child->id})) << "in tag order";
  auto twice = changed(tagged.id, {.tag_ids = std::vector<std::string>{child->id, child->id}});
  EXPECT_EQ(twice.tag_ids, std::vector<std::string>{child->id});
  EXPECT_EQ(to_json(task_events(db(), tagged.id)->back())["payload"]["changes"]["tagIds"]["to"],
            Json::array({child->id}))
      << "the history names what was stored";
  changed(tagged.id, {.tag_ids = std::vector<std::string>{child->id, parent->id}});
  const auto events_before = task_events(db(), tagged.id)->size();
  changed(tagged.id, {.tag_ids = std::vector<std::string>{child->id, parent->id, child->id}});
  EXPECT_EQ(task_events(db(), tagged.id)->size(), events_before) << "the same tags in another order are no change";
  made({.title = "untagged"});
  auto filtered = tasks(db(), *TaskView::from_str("inbox"), day("2026-03-10"), child->id);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(filtered->front().id, tagged.id);
  ASSERT_TRUE(delete_task_tag(db(), parent->id));
  EXPECT_EQ(task_tags(db())->front().parent_id, std::nullopt);
  EXPECT_EQ(task(db(), tagged.id)->tag_ids, std::vector<std::string>{child->id});

  auto area = create_task_area(db(), "Home");
  auto second = create_task_area(db(), "Garden");
  ASSERT_TRUE(area && second);
  EXPECT_EQ(update_task_area(db(), area->id, std::nullopt, std::vector<std::string>{child->id})->tag_ids,
            std::vector<std::string>{child->id});
  EXPECT_EQ(reorder_task_areas(db(), {second->id, "nope"}).error().message(), "no area nope");
  EXPECT_EQ(task_sidebar(db(), day("2026-03-10"))->areas.front().title, "Home") << "a failed reorder changes nothing";
  auto chore = made({.title = "mow", .area_id = area->id});
  auto yard = made({.kind = "project", .title = "Yard", .area_id = area->id});
  auto rake = made({.title = "rake", .project_id = yard.id});
  ASSERT_TRUE(delete_task_area(db(), area->id, Actor::agent("Claude")));
  EXPECT_TRUE(task(db(), rake.id)->trashed_at);
  EXPECT_EQ(event_types(rake.id), (std::vector<std::string>{"created", "trashed"})) << "it goes with its project";
  EXPECT_EQ(event_types(yard.id), (std::vector<std::string>{"created", "trashed"}));
  changed(yard.id, {.trashed = false});
  EXPECT_FALSE(task(db(), rake.id)->trashed_at) << "and comes back with it";
  auto gone = task(db(), chore.id);
  EXPECT_TRUE(gone->trashed_at);
  EXPECT_FALSE(gone->area_id);
  auto last = task_events(db(), chore.id)->back();
  EXPECT_EQ(to_json(last)["payload"], Json({{"withArea", area->id}}));
  EXPECT_EQ(last.actor_id, "Claude");
  EXPECT_EQ(delete_task_area(db(), area->id, Actor::user()).error().kind, TaskErrorKind::NotFound);
}

}  // namespace
}  // namespace tarvo_engine::control
