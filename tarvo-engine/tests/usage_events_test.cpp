#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/settings.hpp"
#include "engine/usage/events.hpp"
#include "engine/usage/summary.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"
#include "usage_fixture.hpp"

namespace tarvo_engine::usage {
namespace {

using Json = nlohmann::ordered_json;

class EventsTest : public test::UsageFixture {
 protected:
  std::vector<std::pair<std::string, Json>> queued() {
    std::vector<std::pair<std::string, Json>> out;
    auto q = usage->queue();
    auto st = (*q)->prepare("SELECT name, properties FROM events ORDER BY time");
    while (*st->step()) out.emplace_back(*st->column_text(0), Json::parse(*st->column_text(1)));
    return out;
  }
};

TEST_F(EventsTest, SharingFollowsTheChoiceThenTheRegion) {
  struct Case {
    std::optional<const char*> choice, region;
    Sharing expected;
  } cases[] = {
      {{}, {}, {false, false}},
      {{}, "US", {true, false}},
      {{}, "DE", {false, false}},
      {{}, "GB", {false, false}},
      {"on", "DE", {true, true}},
      {"ON", {}, {false, true}},
      {"off", "US", {false, true}},
      // Parts of the Union with codes of their own: Réunion, Guadeloupe,
      // Martinique, French Guiana, Mayotte, Saint-Martin, Åland.
      {{}, "RE", {false, false}},
      {{}, "GP", {false, false}},
      {{}, "MQ", {false, false}},
      {{}, "GF", {false, false}},
      {{}, "YT", {false, false}},
      {{}, "MF", {false, false}},
      {{}, "AX", {false, false}},
      // The Canary Islands, Ceuta and Melilla.
      {{}, "IC", {false, false}},
      {{}, "EA", {false, false}},
      // Outside it.
      {{}, "PM", {true, false}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(control::clear_setting(db(), "usage_sharing"));
    ASSERT_TRUE(control::clear_setting(db(), "usage_region"));
    if (c.choice) {
      ASSERT_TRUE(control::set_setting(db(), "usage_sharing", *c.choice));
    }
    if (c.region) {
      ASSERT_TRUE(control::set_setting(db(), "usage_region", *c.region));
    }
    EXPECT_EQ(*sharing(db()), c.expected) << c.choice.value_or("-") << " " << c.region.value_or("-");
  }
}

TEST_F(EventsTest, RemembersOnlyWellFormedMacFacts) {
  ASSERT_TRUE(remember_mac(db(), MacFacts{" us ", std::string(32, 'v')}));
  EXPECT_EQ(*control::setting(db(), "usage_region"), "US");
  EXPECT_EQ(*control::setting(db(), "usage_os_version"), std::string(32, 'v'));
  for (const char* bad : {"usa", "u1", ""}) {
    ASSERT_TRUE(remember_mac(db(), MacFacts{bad, std::string(33, 'w')}));
    EXPECT_EQ(*control::setting(db(), "usage_region"), "US") << bad;
    EXPECT_EQ(*control::setting(db(), "usage_os_version"), std::string(32, 'v'));
  }
}

TEST(UsageLabel, MakesShortLowerCaseLabels) {
  EXPECT_EQ(label("Claude Code"), "claude-code");
  EXPECT_EQ(label("  OpenAI "), "openai");
  EXPECT_EQ(label("tool (beta)"), "other");
  EXPECT_EQ(label(std::string(41, 'a')), "other");
  EXPECT_EQ(label(""), "other");
}

TEST(UsageAppEvents, ChecksNamesPropertiesAndValues) {
  const std::string second = " does not take the property ";
  EXPECT_FALSE(check_app_event("App Updated", Json{{"from_version", "0.3.15"}, {"minutes_waited", 12}}));
  EXPECT_FALSE(check_app_event("Welcome Viewed", Json()));
  EXPECT_FALSE(check_app_event("App Updated", Json{{"how", std::string(64, 'a')}}));
  EXPECT_EQ(check_app_event("App Updated", Json{{"how", std::string(65, 'a')}}),
            "App Updated does not take the property how, or its value is not short text, a number or true/false.");
  EXPECT_EQ(check_app_event("App Updated", Json{{"how", Json::array()}}),
            "App Updated does not take the property how, or its value is not short text, a number or true/false.");
  EXPECT_EQ(check_app_event("App Opened", Json{{"x", 1}}),
            "App Opened does not take the property x, or its value is not short text, a number or true/false.");
  EXPECT_EQ(check_app_event("app opened", Json()), "app opened is not an event the app sends.");
}

TEST_F(EventsTest, RecordPutsTheCommonPropertiesFirst) {
  sharing_on();
  ASSERT_TRUE(remember_mac(db(), MacFacts{"US", "15.1"}));
  ASSERT_TRUE(record(*usage, db(), "Model Saved", Json{{"created_by", "app"}, {"cpu", "x86"}}));
  auto ev = queued().at(0).second;
  std::vector<std::string> keys;
  for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "app_version", "engine_build", "cpu", "os_version",
                                            "locale_region", "created_by"}));
  EXPECT_EQ(ev["cpu"], "x86");
  EXPECT_EQ(ev["app_version"], "0.3.16");
}

TEST_F(EventsTest, FailedSyncIsReportedOncePerDayButCountedEveryTime) {
  sharing_on();
  sync_ended(*usage, db(), "job-1", "src-1", "stripe", "failed", std::nullopt, false);
  sync_ended(*usage, db(), "job-2", "src-1", "stripe", "failed", std::nullopt, false);
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "Sync Failed");
  EXPECT_EQ(events[0].second["error_kind"], "internal");
  EXPECT_EQ(events[0].second["trigger"], "manual");
  EXPECT_EQ(queue_count("SELECT n FROM day_counts WHERE key = 'syncs_failed'"), 2);
}

// The clock stands at 2026-12-13T10:00:00Z; a time after it was stamped
// before the clock was put back.
TEST_F(EventsTest, AgesAndDurationsCountFromTheirStartAndAreNeverNegative) {
  sharing_on();
  exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES "
      "('s1', 'A', 'stripe', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z')");
  struct Case {
    const char* at;
    std::int64_t age_days, duration_s;
  } cases[] = {
      {"2026-12-09T22:00:00Z", 3, 302'400},  // three and a half days before
      {"2026-12-13T09:59:59Z", 0, 1},       {"2026-12-13T10:00:00Z", 0, 0},
      {"2026-12-13T11:00:00Z", 0, 0},  // an hour ahead
      {"2027-01-13T10:00:00Z", 0, 0},  // a month ahead
  };
  for (const auto& c : cases) {
    ASSERT_TRUE((*usage->queue())->exec("DELETE FROM events"));
    source_removed(*usage, db(), "stripe", c.at);
    exec(
        fmt::format("INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, started_at) VALUES "
                    "('j', 's1', 'source_sync', 'completed', 'manual', '{0}', '{0}')",
                    c.at));
    sync_ended(*usage, db(), "j", "s1", "stripe", "completed", std::nullopt, true);
    exec("DELETE FROM jobs");
    auto q = usage->queue();
    std::map<std::string, Json> events;
    auto st = (*q)->prepare("SELECT name, properties FROM events");
    while (*st->step()) events[*st->column_text(0)] = Json::parse(*st->column_text(1));
    EXPECT_EQ(events["Source Removed"]["age_days"], c.age_days) << c.at;
    EXPECT_EQ(events["First Sync Completed"]["duration_s"], c.duration_s) << c.at;
  }
}

TEST_F(EventsTest, NothingIsCountedWhileSharingIsOff) {
  sync_ended(*usage, db(), "j", "s", "c", "completed", std::nullopt, true);
  ai_tool_call(*usage, db(), "Claude Code");
  EXPECT_EQ(queue_count("SELECT count(*) FROM day_counts"), 0);
  EXPECT_TRUE(queued().empty());
}

TEST_F(EventsTest, FirstLaunchIsTrueOnceEvenWithSharingOff) {
  EXPECT_EQ(*app_opened(*usage, db(), std::nullopt), false);
  sharing_on();
  EXPECT_EQ(*app_opened(*usage, db(), std::nullopt), true);
  EXPECT_EQ(queued().at(0).second["first_launch"], false);
}

TEST_F(EventsTest, DailySummaryOfYesterdayIsRecordedOnce) {
  sharing_on();
  freeze_clock(*now - std::chrono::hours(24 * 3));  // the workspace is three days old
  ASSERT_TRUE(control::workspace_identity(db()));
  exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES "
      "('s1', 'A', 'stripe', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),"
      "('s2', 'B', 'ads', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'),"
      "('s3', 'C', 'stripe', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z')");
  *now -= std::chrono::hours(24);
  usage::count(*usage, "syncs_completed");
  *now += std::chrono::hours(24);
  tick(*usage, db());
  tick(*usage, db());
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "Daily Summary");
  const auto& p = events[0].second;
  EXPECT_EQ(p["day"], "2026-12-12");
  EXPECT_EQ(p["sources"], 3);
  EXPECT_EQ(p["connectors"], (Json{"ads", "stripe"}));
  EXPECT_EQ(p["syncs_completed"], 1);
  EXPECT_EQ(p["ai_tool_calls"], 0);
  EXPECT_EQ(queue_count("SELECT count(*) FROM day_counts"), 0);
}

TEST_F(EventsTest, YoungWorkspaceSendsNoSummaryForYesterday) {
  sharing_on();
  freeze_clock(*now);
  ASSERT_TRUE(control::workspace_identity(db()));
  tick(*usage, db());
  EXPECT_TRUE(queued().empty());
}

TEST_F(EventsTest, PushOutcomesAreCountedAndFailuresReportedOncePerDay) {
  sharing_on();
  exec(
      "INSERT INTO destinations (id, name, connector, created_at, updated_at) VALUES "
      "('d1', 'Hooks', 'webhook', '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z')");
  struct Case {
    const char* outcome;
    const char* counter;  // nullptr: nothing is counted
    bool reported;
  } cases[] = {
      {"completed", "pushes_completed", false},
      {"warning", "pushes_failed", true},
      {"failed", "pushes_failed", true},
      {"canceled", nullptr, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE((*usage->queue())->exec("DELETE FROM events; DELETE FROM day_counts; DELETE FROM marks"));
    push_ended(*usage, db(), "d1", c.outcome);
    push_ended(*usage, db(), "d1", c.outcome);
    EXPECT_EQ(queue_count("SELECT coalesce(sum(n), 0) FROM day_counts"), c.counter ? 2 : 0) << c.outcome;
    if (c.counter) {
      EXPECT_EQ(queue_count(fmt::format("SELECT n FROM day_counts WHERE key = '{}'", c.counter)), 2) << c.outcome;
    }
    auto events = queued();
    ASSERT_EQ(events.size(), c.reported ? 1u : 0u) << c.outcome;
    if (c.reported) {
      EXPECT_EQ(events[0].first, "Destination Sync Failed");
      EXPECT_EQ(events[0].second["destination"], "webhook");
      EXPECT_EQ(events[0].second["outcome"], c.outcome);
    }
  }
  // A destination that is gone is counted, never reported.
  ASSERT_TRUE((*usage->queue())->exec("DELETE FROM events; DELETE FROM day_counts; DELETE FROM marks"));
  push_ended(*usage, db(), "gone", "failed");
  EXPECT_EQ(queue_count("SELECT n FROM day_counts WHERE key = 'pushes_failed'"), 1);
  EXPECT_TRUE(queued().empty());
}

TEST_F(EventsTest, AFirstGoodSyncIsReportedPartialWhenItWarned) {
  sharing_on();
  struct Case {
    const char* outcome;
    bool first;
    bool reported;
  } cases[] = {
      {"completed", true, true},
      {"warning", true, true},
      {"completed", false, false},
      {"canceled", true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE((*usage->queue())->exec("DELETE FROM events; DELETE FROM day_counts"));
    sync_ended(*usage, db(), "j", "s1", "stripe", c.outcome, std::nullopt, c.first);
    const bool good = std::string_view(c.outcome) != "canceled";
    EXPECT_EQ(queue_count("SELECT coalesce(sum(n), 0) FROM day_counts WHERE key = 'syncs_completed'"), good ? 1 : 0)
        << c.outcome;
    auto events = queued();
    ASSERT_EQ(events.size(), c.reported ? 1u : 0u) << c.outcome << " " << c.first;
    if (c.reported) {
      EXPECT_EQ(events[0].first, "First Sync Completed");
      EXPECT_EQ(events[0].second["partial"], std::string_view(c.outcome) == "warning");
    }
  }
}

TEST_F(EventsTest, ASummaryThatCouldNotBeRecordedIsTriedAgain) {
  sharing_on();
  freeze_clock(*now - std::chrono::hours(24 * 3));
  ASSERT_TRUE(control::workspace_identity(db()));
  ASSERT_TRUE((*usage->queue())->exec("ALTER TABLE events RENAME TO events_away"));
  tick(*usage, db());
  EXPECT_EQ(queue_count("SELECT count(*) FROM marks WHERE key = 'daily:2026-12-12'"), 0);
  ASSERT_TRUE((*usage->queue())->exec("ALTER TABLE events_away RENAME TO events"));
  tick(*usage, db());
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["day"], "2026-12-12");
}

// The engine did not run for days: only yesterday is summarised, and the
// counts of the days before it go with its own; today's wait for tomorrow.
TEST_F(EventsTest, OnlyYesterdayIsSummarisedAndOlderCountsGoWithIt) {
  sharing_on();
  freeze_clock(*now - std::chrono::hours(24 * 10));
  ASSERT_TRUE(control::workspace_identity(db()));
  for (int days_ago : {4, 1, 0}) {
    *now -= std::chrono::hours(24 * days_ago);
    usage::count(*usage, "ai_tool_calls");
    *now += std::chrono::hours(24 * days_ago);
  }
  tick(*usage, db());
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["day"], "2026-12-12");
  EXPECT_EQ(events[0].second["ai_tool_calls"], 1);
  EXPECT_EQ(queue_count("SELECT count(*) FROM day_counts"), 1);
  EXPECT_EQ(queue_count("SELECT count(*) FROM day_counts WHERE day = '2026-12-13'"), 1);
}

}  // namespace
}  // namespace tarvo_engine::usage
