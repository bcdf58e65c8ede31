#include "engine/control/reports.hpp"

#include <barrier>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class SavedReports : public test::ControlFixture {};

SavedReport must_create(ControlDb& db, SavedReportInput input) {
  auto r = create_saved_report(db, input);
  EXPECT_TRUE(r) << (r ? "" : message(r.error()));
  return r ? *r : SavedReport{};
}

TEST_F(SavedReports, CreateTrimsAndDefaults) {
  struct Case {
    const char* name;
    const char* kind;
    const char* description;
    const char* stored_name;
    const char* stored_kind;
    const char* stored_description;
  } cases[] = {
      {"  Q3 review \t", "marketing", "", "Q3 review", "marketing", ""},
      {"a", "   ", "  notes  ", "a", "marketing", "notes"},
      {"b", "", "", "b", "marketing", ""},
      {"c", "  dashboard ", "\u3000x\u3000", "c", "dashboard", "x"},
  };
  for (const auto& c : cases) {
    auto r = create_saved_report(db(), {.name = c.name, .kind = c.kind, .description = c.description});
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_EQ(r->name, c.stored_name);
    EXPECT_EQ(r->kind, c.stored_kind);
    EXPECT_EQ(r->description, c.stored_description);
    EXPECT_EQ(r->config.get(), json::object()) << "an absent config is an empty object";
    auto back = saved_report(db(), r->id);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, *r) << "what create answers is what was stored";
  }
}

TEST_F(SavedReports, BlankNamesAreRefusedAndNothingIsWritten) {
  for (const char* name : {"", "   ", "\t\n", "\u00a0"}) {
    auto r = create_saved_report(db(), {.name = name});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ReportErrorKind::NameEmpty);
    EXPECT_EQ(message(r.error()), "Report name cannot be empty.");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_reports"), 0);
}

TEST_F(SavedReports, ConfigThatIsNotValidJsonTextIsRefused) {
  auto r = create_saved_report(db(), {.name = "x", .config = json{{"k", std::string("\xff")}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReportErrorKind::ConfigNotWritable);
  EXPECT_EQ(message(r.error()), "serializing saved report config");
  EXPECT_EQ(r.error().error.causes().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_reports"), 0);
}

TEST_F(SavedReports, TimesAreFullRfc3339WithOffset) {
  freeze_clock(test::utc(2026, 12, 17, 0, 55, 17) + 123456us);
  auto r = must_create(db(), {.name = "t"});
  EXPECT_EQ(r.created_at, "2026-12-17T00:55:17.123456+00:00");
  EXPECT_EQ(r.updated_at, r.created_at);
}

TEST_F(SavedReports, ListIsNewestUpdateFirstThenByName) {
  freeze_clock(test::utc(2026, 1, 1));
  must_create(db(), {.name = "b"});
  must_create(db(), {.name = "a"});
  advance(1s);
  auto newest = must_create(db(), {.name = "z"});
  auto list = saved_reports(db());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "z");
  EXPECT_EQ((*list)[1].name, "a");
  EXPECT_EQ((*list)[2].name, "b");
}

TEST_F(SavedReports, UnreadableStoredConfigReadsAsEmptyObject) {
  auto r = must_create(db(), {.name = "x", .config = json{{"a", 1}}});
  exec("UPDATE saved_reports SET config_json = 'not json'");
  auto back = saved_report(db(), r.id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->config.get(), json::object());
  EXPECT_EQ(to_json(**back)["config"], json::object());
}

TEST_F(SavedReports, UpdateAppliesThePatchFieldByField) {
  freeze_clock(test::utc(2026, 1, 1));
  auto r = must_create(db(), {.name = "Q3", .kind = "dashboard", .description = "old", .config = json{{"a", 1}}});
  struct Case {
    SavedReportPatch patch;
    const char* name;
    const char* description;
    json config;
  } cases[] = {
      {{}, "Q3", "old", json{{"a", 1}}},
      {{.description = "   "}, "Q3", "", json{{"a", 1}}},
      {{.name = " Q4 "}, "Q4", "", json{{"a", 1}}},
      {{.config = json::array({1, 2})}, "Q4", "", json::array({1, 2})},
  };
  for (auto& c : cases) {
    advance(1ms);
    auto u = update_saved_report(db(), r.id, c.patch);
    ASSERT_TRUE(u && *u);
    EXPECT_EQ((*u)->name, c.name);
    EXPECT_EQ((*u)->description, c.description);
    EXPECT_EQ((*u)->config.get(), c.config);
    EXPECT_EQ((*u)->kind, "dashboard");
    EXPECT_EQ((*u)->created_at, r.created_at);
    EXPECT_NE((*u)->updated_at, r.created_at);
    auto back = saved_report(db(), r.id);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, **u);
  }
}

// A change built on a read of the report is made only while the report is
// as that read found it; one built on an older read leaves it untouched.
TEST_F(SavedReports, UpdateMadeOnAnOlderReadIsRefused) {
  freeze_clock(test::utc(2026, 1, 1));
  auto r = must_create(db(), {.name = "Q3", .config = json{{"cards", json::array()}}});
  advance(1ms);
  auto moved = update_saved_report(db(), r.id, {.config = json{{"cards", json::array({1})}}});
  ASSERT_TRUE(moved && *moved);
  struct Case {
    std::optional<std::string> read_at;
    bool made;
  } cases[] = {
      {r.updated_at, false},
      {"", false},
      {(*moved)->updated_at, true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto before = saved_report(db(), r.id).value().value();
    advance(1ms);
    auto u =
        update_saved_report(db(), r.id, {.name = "Q4", .config = json::object(), .expected_updated_at = c.read_at});
    auto after = saved_report(db(), r.id).value().value();
    if (c.made) {
      ASSERT_TRUE(u && *u);
      EXPECT_EQ(after, **u);
      EXPECT_NE(after.updated_at, before.updated_at);
    } else {
      ASSERT_FALSE(u) << *c.read_at;
      EXPECT_EQ(u.error().kind, ReportErrorKind::Changed);
      EXPECT_EQ(message(u.error()), "This report changed since it was read. Read it again and try again.");
      EXPECT_EQ(after, before) << "nothing is written";
    }
  }
  EXPECT_FALSE(*update_saved_report(db(), "no-such-id", {.expected_updated_at = r.updated_at}))
      << "an unknown id is nothing, as without a read";
}

TEST_F(SavedReports, UpdateRefusesBlankNameButNotForUnknownIds) {
  auto r = must_create(db(), {.name = "keep"});
  auto refused = update_saved_report(db(), r.id, {.name = "  "});
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "Report name cannot be empty.");
  EXPECT_EQ(text("SELECT name FROM saved_reports"), "keep");

  auto missing = update_saved_report(db(), "no-such-id", {.name = "  "});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(SavedReports, UnknownIdsGiveNothingOrFalse) {
  auto r = must_create(db(), {.name = "x"});
  EXPECT_FALSE(*saved_report(db(), "nope"));
  EXPECT_FALSE(*saved_report(db(), " " + r.id)) << "ids are not trimmed";
  EXPECT_FALSE(*duplicate_saved_report(db(), "nope", std::nullopt));
  EXPECT_FALSE(*delete_saved_report(db(), "nope"));
  EXPECT_TRUE(*delete_saved_report(db(), r.id));
  EXPECT_FALSE(*delete_saved_report(db(), r.id));
}

TEST_F(SavedReports, DuplicateNamesTheCopy) {
  auto r = must_create(db(), {.name = "Q3 review", .kind = "k", .description = "d", .config = json{{"x", 1}}});
  struct Case {
    std::optional<std::string_view> name;
    const char* expected;
  } cases[] = {{std::nullopt, "Q3 review (Copy)"}, {"   ", "Q3 review (Copy)"}, {" Copy B ", "Copy B"}};
  for (const auto& c : cases) {
    auto d = duplicate_saved_report(db(), r.id, c.name);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->name, c.expected);
    EXPECT_NE((*d)->id, r.id);
    EXPECT_EQ((*d)->kind, "k");
    EXPECT_EQ((*d)->description, "d");
    EXPECT_EQ((*d)->config.get(), (json{{"x", 1}}));
    EXPECT_EQ((*d)->created_at, (*d)->updated_at);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_reports"), 4);
}

TEST_F(SavedReports, JsonFormKeysInOrder) {
  freeze_clock(test::utc(2026, 1, 2, 3, 4, 5));
  auto r = must_create(db(), {.name = "n", .config = json{{"b", 1}, {"a", 2}}});
  json j = to_json(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "description", "config", "createdAt", "updatedAt"}));
  EXPECT_EQ(j["config"].dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(j["createdAt"], "2026-01-02T03:04:05+00:00");
}

// An update racing a delete either lands before it (and the delete then
// removes the changed report) or finds nothing; it never answers with a
// report that is no longer stored.
TEST_F(SavedReports, UpdateRacingDeleteNeverAnswersWithAGhost) {
  for (int round = 0; round < 50; ++round) {
    auto r = must_create(db(), {.name = "race"});
    std::barrier start(2);
    auto updated = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return update_saved_report(db(), r.id, {.name = "changed"});
    });
    auto deleted = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return delete_saved_report(db(), r.id);
    });
    ASSERT_EQ(updated.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(deleted.wait_for(10s), std::future_status::ready);
    auto u = updated.get();
    auto d = deleted.get();
    ASSERT_TRUE(u);
    ASSERT_TRUE(d);
    EXPECT_TRUE(*d) << "the delete always finds the row";
    auto stored = saved_report(db(), r.id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
    if (*u) {
      EXPECT_EQ((*u)->name, "changed");
    }
  }
}

}  // namespace
}  // namespace tarvo_engine::control
