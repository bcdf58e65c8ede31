// The pure rules of the to-dos: the series days of repeat rules, the step
// after a completion, the rule checks, the named lists and the day form.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/task_records.hpp"

namespace tarvo_engine::control {
namespace {

Day day(const char* text) { return *read_day(text); }

// The days a rule's series gives one after another from its anchor, as the
// list reads make them: first the series day on or after the anchor, then
// each next one.
std::vector<std::string> series(const RepeatRule& rule, int count) {
  Day anchor = day(rule.anchor->c_str());
  std::vector<std::string> out;
  std::optional<Day> d = next_occurrence(rule, anchor, add_days(anchor, -1));
  while (d && static_cast<int>(out.size()) < count) {
    out.push_back(format_day(*d));
    d = next_occurrence(rule, anchor, *d);
  }
  return out;
}

TEST(RepeatRules, FixedSeriesFollowTheCalendar) {
  struct Case {
    RepeatRule rule;
    std::vector<std::string> days;
  } cases[] = {
      {{"fixed", "month", 1, {}, "2026-01-31"}, {"2026-01-31", "2026-02-28", "2026-03-31", "2026-04-30"}},
      {{"fixed", "week", 2, {1, 5}, "2026-01-07"}, {"2026-01-09", "2026-01-19", "2026-01-23", "2026-02-02"}},
      {{"fixed", "year", 1, {}, "2024-02-29"}, {"2024-02-29", "2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"}},
      {{"fixed", "day", 3, {}, "2026-01-01"}, {"2026-01-01", "2026-01-04", "2026-01-07"}},
      {{"fixed", "week", 1, {}, "2026-01-07"}, {"2026-01-07", "2026-01-14", "2026-01-21"}},
      {{"fixed", "month", 2, {}, "2026-12-31"}, {"2026-12-31", "2027-02-28", "2027-04-30"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(series(c.rule, static_cast<int>(c.days.size())), c.days) << to_json(c.rule).dump();
  }
}

TEST(RepeatRules, TheNextDayIsAfterTheDayAskedAbout) {
  RepeatRule daily{"fixed", "day", 1, {}, "2026-01-01"};
  EXPECT_EQ(format_day(*next_occurrence(daily, day("2026-01-01"), day("2026-03-10"))), "2026-03-11");
  EXPECT_EQ(format_day(*next_occurrence(daily, day("2026-03-20"), day("2026-03-10"))), "2026-03-20");
  RepeatRule odd{"fixed", "fortnight", 1, {}, std::nullopt};
  EXPECT_FALSE(next_occurrence(odd, day("2026-01-01"), day("2026-01-01")));
}

TEST(RepeatRules, AfterCompletionStepsFromTheDayItWasClosed) {
  struct Case {
    const char* from;
    const char* unit;
    std::uint32_t every;
    std::optional<std::string> next;
  } cases[] = {
      {"2026-05-01", "day", 3, "2026-05-04"},   {"2026-05-01", "week", 2, "2026-05-15"},
      {"2026-01-31", "month", 1, "2026-02-28"}, {"2024-02-29", "year", 1, "2025-02-28"},
      {"2026-12-31", "month", 2, "2027-02-28"}, {"2026-05-01", "hour", 1, std::nullopt},
      {"9999-12-31", "day", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto next = advance_by_rule(day(c.from), c.unit, c.every);
    EXPECT_EQ(next ? std::optional<std::string>(format_day(*next)) : std::nullopt, c.next) << c.from << " " << c.unit;
  }
}

TEST(RepeatRules, ChecksRunInTheirOrder) {
  struct Case {
    RepeatRule rule;
    const char* error;  // none: the rule passes
  } cases[] = {
      {{"fixed", "day", 1, {}, std::nullopt}, nullptr},
      {{"weekly", "hour", 0, {8}, "x"}, "a repeat's type is fixed or afterCompletion"},
      {{"fixed", "hour", 0, {8}, "x"}, "a repeat's unit is day, week, month or year"},
      {{"fixed", "week", 0, {8}, "x"}, "a repeat's every is 1 to 999"},
      {{"fixed", "week", 1000, {}, std::nullopt}, "a repeat's every is 1 to 999"},
      {{"afterCompletion", "week", 999, {0}, "x"}, "weekdays are 1 (Monday) to 7 (Sunday)"},
      {{"fixed", "week", 1, {1, 8}, std::nullopt}, "weekdays are 1 (Monday) to 7 (Sunday)"},
      {{"fixed", "week", 1, {7}, "2026-02-30"}, "repeat.anchor must be a day as YYYY-MM-DD, not \"2026-02-30\""},
  };
  for (const auto& c : cases) {
    auto r = check_repeat(c.rule);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().kind, TaskErrorKind::Invalid);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RepeatRules, ReadBothFormsAndWriteOnlyWhatIsSet) {
  struct Case {
    const char* text;
    std::optional<std::string> written;  // none: not a rule
  } cases[] = {
      {R"({"type":"fixed","unit":"day","every":1})", R"({"type":"fixed","unit":"day","every":1})"},
      {R"({"type":"fixed","unit":"week","every":2,"weekdays":[],"anchor":null})",
       R"({"type":"fixed","unit":"week","every":2})"},
      {R"({"type":"fixed","unit":"week","every":2,"weekdays":[1,5],"anchor":"2026-01-07"})",
       R"({"type":"fixed","unit":"week","every":2,"weekdays":[1,5],"anchor":"2026-01-07"})"},
      {R"(["fixed","month",1,[],"2026-01-31"])", R"({"type":"fixed","unit":"month","every":1,"anchor":"2026-01-31"})"},
      {R"(["fixed","week",1])", R"({"type":"fixed","unit":"week","every":1})"},
      {R"({"type":"fixed","unit":"day","every":1,"hour":3})", std::nullopt},
      {R"({"type":"fixed","unit":"day"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rule = rule_from_text(c.text);
    EXPECT_EQ(rule ? std::optional<std::string>(to_json(*rule).dump()) : std::nullopt, c.written) << c.text;
  }
  auto refused = decode::from_json<RepeatRule>(R"({"type":"fixed","unit":"day","every":1,"hour":3})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().detail().find("unknown field `hour`, expected one of `type`, `unit`, `every`, "
                                          "`weekdays`, `anchor`"),
            std::string::npos)
      << refused.error().detail();
  auto short_array = decode::from_json<RepeatRule>(R"(["fixed","day"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().detail().find("struct RepeatRule with 5 elements"), std::string::npos)
      << short_array.error().detail();
}

TEST(TaskViews, NamesAreExactAndIdsFollowTheFirstColon) {
  using K = TaskView::Kind;
  struct Case {
    const char* text;
    std::optional<K> kind;
    std::string id;
  } cases[] = {
      {"inbox", K::Inbox, ""},       {"today", K::Today, ""},
      {"upcoming", K::Upcoming, ""}, {"anytime", K::Anytime, ""},
      {"someday", K::Someday, ""},   {"logbook", K::Logbook, ""},
      {"trash", K::Trash, ""},       {"project:a:b", K::Project, "a:b"},
      {"area:x", K::Area, "x"},      {"Inbox", std::nullopt, ""},
      {"area:", std::nullopt, ""},   {"project", std::nullopt, ""},
      {"tag:x", std::nullopt, ""},   {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto v = TaskView::from_str(c.text);
    if (!c.kind) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), "unknown list " + quoted(c.text));
      continue;
    }
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind, *c.kind) << c.text;
    EXPECT_EQ(v->id, c.id) << c.text;
  }
  EXPECT_EQ(TaskView::from_str("Inbox").error().message(), "unknown list \"Inbox\"");
  EXPECT_EQ(quoted("a\"b\\c\td\n"), R"("a\"b\\c\td\n")");
}

TEST(TaskDays, OnlyCalendarDaysInTheFixedFormRead) {
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {{"2026-02-28", true}, {"2024-02-29", true}, {"2026-02-30", false},    {"2025-02-29", false},
               {"2026-2-28", false}, {"26-02-28", false},  {"2026-02-28T00", false}, {"2026/02/28", false},
               {"", false},          {"2026-13-01", false}};
  for (const auto& c : cases) {
    auto d = parse_day("today", c.text);
    EXPECT_EQ(d.has_value(), c.reads) << c.text;
    if (d) {
      EXPECT_EQ(format_day(*d), c.text);
    } else {
      EXPECT_EQ(d.error().message(), std::string("today must be a day as YYYY-MM-DD, not ") + quoted(c.text));
    }
  }
}

TEST(TaskJson, TheListWriterWritesTheRecordsJsonText) {
  Task full;
  full.id = "t1";
  full.title = "Say \"hi\" \\ tab\t, caf\u00e9";
  full.notes = "line\nbreak";
  full.completed_at = "2026-03-10T09:00:00Z";
  full.when_date = "2026-03-10";
  full.evening = true;
  full.project_id = "p1";
  full.position = -3;
  full.today_position = 0;
  full.repeat = RepeatRule{"fixed", "week", 2, {1, 5}, "2026-01-07"};
  full.repeat_template_id = "r1";
  full.assignee = Assignee{"agent", "Claude"};
  full.tag_ids = {"g1", "g2"};
  full.checklist = {{"c1", "one", true}, {"c2", "two", false}};
  full.open_count = 4;
  for (const Task& t : {Task{}, full}) {
    std::string written;
    append_json(written, t);
    EXPECT_EQ(written, to_json(t).dump());
  }
}

// Every text goes out as the record's JSON writes it: printable ASCII as it
// stands, control bytes escaped, DEL and UTF-8 kept, broken bytes replaced.
TEST(TaskJson, TheListWriterWritesEveryTextAsTheRecordsJsonDoes) {
  const char* texts[] = {"Plain text",    "",       "bell\x07 unit\x1f", "del\x7f",    "caf\xc3\xa9 \xf0\x9f\x99\x82",
                         "a/b <c> & 'd'", "q\"b\\", "\xff broken \xc3",  "tab\tline\n"};
  // Each text also names a rule's unit, or its type and anchor.
  for (const char* text : texts) {
    Task t;
    t.id = text;
    t.title = text;
    t.notes = text;
    t.when_date = text;
    t.created_at = text;
    t.tag_ids = {text};
    t.checklist = {{text, text, false}};
    t.assignee = Assignee{"agent", text};
    t.repeat = RepeatRule{"fixed", text, 3, {}, std::nullopt};
    if (text[0] == 'd') t.repeat = RepeatRule{text, "day", 1, {7}, text};
    std::string written;
    append_json(written, t);
    EXPECT_EQ(written, to_json(t).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << text;
  }
}

}  // namespace
}  // namespace tarvo_engine::control
