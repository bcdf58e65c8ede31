#include "engine/streams/streams.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo_engine::streams {
namespace {

using namespace std::chrono_literals;
using control::StreamStateRow;
using tarvo_ingest::manifest::StreamSpec;
using tarvo_ingest::manifest::sections::IncrementalSpec;
using tarvo_ingest::manifest::sections::SyncSpec;
using tarvo_ingest::manifest::sections::WindowSpec;
using tarvo_ingest::run::StreamRun;
using Clock = std::chrono::system_clock;

// An incremental stream read in windows of up to 30 days, that can also be
// read in full.
StreamSpec windowed_stream() {
  StreamSpec s;
  s.display_name = "Campaign stats";
  s.incremental = IncrementalSpec{.window = WindowSpec{.step_days = 1, .backfill_step_days = 30}, .lookback_days = 3};
  s.sync = SyncSpec{.modes = {SyncMode::Incremental, SyncMode::FullRefresh}, .every_hours = 6};
  return s;
}

StreamSpec incremental_stream() {
  StreamSpec s;
  s.display_name = "Events";
  s.incremental = IncrementalSpec{.lookback_days = 2};
  return s;
}

// Read from its cursor field in one window up to now, as WooCommerce orders.
StreamSpec cursor_stream(std::string field = "date_modified_gmt") {
  StreamSpec s;
  s.display_name = "Orders";
  s.incremental = IncrementalSpec{.cursor_field = std::move(field), .lookback_days = 2};
  return s;
}

StreamSpec full_stream() {
  StreamSpec s;
  s.display_name = "Accounts";
  s.default_enabled = false;
  return s;
}

StreamStateRow row(std::string stream = "stats") {
  StreamStateRow r;
  r.stream = std::move(stream);
  return r;
}

TEST(StreamSpec, ModesAndRereadDaysFollowTheSections) {
  struct Case {
    const char* what;
    StreamSpec manifest;
    std::vector<SyncMode> modes;
    std::uint32_t reread;
  } cases[] = {
      {"sync section", windowed_stream(), {SyncMode::Incremental, SyncMode::FullRefresh}, 3},
      {"incremental only", incremental_stream(), {SyncMode::Incremental}, 2},
      {"neither", full_stream(), {SyncMode::FullRefresh}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.manifest.modes(), c.modes) << c.what;
    EXPECT_EQ(c.manifest.reread_days(), c.reread) << c.what;
  }
  StreamSpec full_first = incremental_stream();
  full_first.sync = SyncSpec{.modes = {SyncMode::FullRefresh, SyncMode::Incremental}};
  EXPECT_EQ(full_first.modes().front(), SyncMode::FullRefresh);
}

TEST(StreamSpec, SyncModeTextsReadExactly) {
  EXPECT_EQ(tarvo_ingest::manifest::parse_sync_mode("incremental"), SyncMode::Incremental);
  EXPECT_EQ(tarvo_ingest::manifest::parse_sync_mode("full_refresh"), SyncMode::FullRefresh);
  for (const char* text : {"", "Incremental", "full refresh", "full_refresh ", "fullrefresh"}) {
    EXPECT_FALSE(tarvo_ingest::manifest::parse_sync_mode(text)) << text;
  }
  EXPECT_EQ(tarvo_ingest::manifest::sync_mode_text(SyncMode::FullRefresh), "full_refresh");
}

TEST(StreamSettings, WithoutAStoredRowTheManifestDecides) {
  auto s = settings("stats", windowed_stream(), nullptr);
  EXPECT_EQ(s.name, "stats");
  EXPECT_EQ(s.display_name, "Campaign stats");
  EXPECT_EQ(s.mode, SyncMode::Incremental);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.reread_days, 3u);
  EXPECT_TRUE(s.windowed);
  EXPECT_EQ(s.import_window_default, 30u);
  EXPECT_EQ(s.import_window_days, 30u);
  EXPECT_EQ(s.every_hours, 6u);
  EXPECT_EQ(s.reconcile_every, Reconcile::Off);
  EXPECT_EQ(s.reconcile_days, 0u);
  EXPECT_FALSE(s.next_sync_at);

  auto full = settings("accounts", full_stream(), nullptr);
  EXPECT_EQ(full.modes, std::vector<SyncMode>{SyncMode::FullRefresh});
  EXPECT_FALSE(full.enabled);
  EXPECT_EQ(full.reread_days, 0u);
  EXPECT_FALSE(full.windowed);
  EXPECT_FALSE(full.import_window_days);
  EXPECT_FALSE(full.every_hours);
}

TEST(StreamSettings, StoredModeCountsOnlyWhenItReadsAndIsOffered) {
  struct Case {
    const char* what;
    StreamSpec manifest;
    std::optional<std::string> stored;
    SyncMode mode;
  } cases[] = {
      {"offered", windowed_stream(), "full_refresh", SyncMode::FullRefresh},
      {"no longer offered", incremental_stream(), "full_refresh", SyncMode::Incremental},
      {"unreadable", windowed_stream(), "FULL_REFRESH", SyncMode::Incremental},
      {"none", full_stream(), std::nullopt, SyncMode::FullRefresh},
  };
  for (const auto& c : cases) {
    auto r = row();
    r.mode = c.stored;
    EXPECT_EQ(settings("stats", c.manifest, &r).mode, c.mode) << c.what;
  }
}

TEST(StreamSettings, StoredImportWindowOutsideOneToTheDefaultGivesTheDefault) {
  struct Case {
    std::optional<std::uint32_t> stored;
    std::uint32_t days;
  } cases[] = {{std::nullopt, 30}, {0, 30}, {31, 30}, {1, 1}, {30, 30}, {7, 7}};
  for (const auto& c : cases) {
    auto r = row();
    r.import_window_days = c.stored;
    EXPECT_EQ(settings("stats", windowed_stream(), &r).import_window_days, c.days) << c.stored.value_or(999);
  }
  auto r = row();
  r.import_window_days = 7;
  EXPECT_FALSE(settings("events", incremental_stream(), &r).import_window_days);
}

TEST(StreamSettings, StoredValuesGoBeforeTheManifest) {
  auto r = row();
  r.enabled = false;
  r.reread_days = 0;
  r.watermark = "2026-12-01";
  r.last_run_at = "2026-12-17T01:00:00Z";
  r.last_reconciled_at = "2026-12-16T01:00:00Z";
  auto s = settings("stats", windowed_stream(), &r);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.reread_days, 0u);
  EXPECT_EQ(s.watermark, "2026-12-01");
  EXPECT_EQ(s.last_run_at, "2026-12-17T01:00:00Z");
  EXPECT_EQ(s.last_reconciled_at, "2026-12-16T01:00:00Z");

  auto on = row();
  on.enabled = true;
  EXPECT_TRUE(settings("accounts", full_stream(), &on).enabled);
}

TEST(StreamSettings, EveryHoursFromTheRowWithZeroMeaningTheSourcesSchedule) {
  struct Case {
    const char* what;
    StreamSpec manifest;
    std::optional<std::uint32_t> stored;
    std::optional<std::uint32_t> hours;
  } cases[] = {
      {"stored 0", windowed_stream(), 0, std::nullopt},
      {"stored 12", windowed_stream(), 12, 12},
      {"manifest", windowed_stream(), std::nullopt, 6},
      {"no sync section", incremental_stream(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = row();
    r.every_hours = c.stored;
    EXPECT_EQ(settings("stats", c.manifest, &r).every_hours, c.hours) << c.what;
  }
}

TEST(StreamSettings, ReconcileFromTheRow) {
  struct Case {
    std::optional<std::string> every;
    std::optional<std::uint32_t> days;
    Reconcile schedule;
    std::uint32_t effective_days;
  } cases[] = {
      {"daily", 7, Reconcile::Daily, 7}, {"weekly", std::nullopt, Reconcile::Weekly, 1}, {"off", 7, Reconcile::Off, 0},
      {"monthly", 7, Reconcile::Off, 0}, {std::nullopt, 7, Reconcile::Off, 0},
  };
  for (const auto& c : cases) {
    auto r = row();
    r.reconcile_every = c.every;
    r.reconcile_days = c.days;
    auto s = settings("stats", windowed_stream(), &r);
    EXPECT_EQ(s.reconcile_every, c.schedule) << c.every.value_or("none");
    EXPECT_EQ(s.reconcile_days, c.effective_days) << c.every.value_or("none");
  }
}

TEST(StreamSettings, AnEmptyModeListFallsBackToWhatTheSectionsOffer) {
  auto manifest = incremental_stream();
  manifest.sync = SyncSpec{};
  EXPECT_EQ(settings("events", manifest, nullptr).modes, std::vector<SyncMode>{SyncMode::Incremental});
  auto full = full_stream();
  full.sync = SyncSpec{};
  EXPECT_EQ(settings("accounts", full, nullptr).mode, SyncMode::FullRefresh);
}

TEST(Apply, RefusesWithTheSentenceOfTheFirstFailure) {
  auto windowed = settings("stats", windowed_stream(), nullptr);
  auto incremental = settings("events", incremental_stream(), nullptr);
  auto full = settings("accounts", full_stream(), nullptr);
  struct Case {
    const char* what;
    const StreamSettings& current;
    StreamChange change;
    const char* sentence;
  } cases[] = {
      {"mode not offered", incremental, {.mode = SyncMode::FullRefresh}, "Events can't be read with full refresh."},
      {"incremental on a full stream",
       full,
       {.mode = SyncMode::Incremental},
       "Accounts can't be read with incremental sync."},
      {"re-read 91", windowed, {.reread_days = 91}, "Re-read at most 90 days."},
      {"no windows",
       incremental,
       {.import_window_days = 5},
       "Events is not read in windows, so it has no import window."},
      {"window 0", windowed, {.import_window_days = 0}, "Import between 1 and 30 days per request."},
      {"window 31", windowed, {.import_window_days = 31}, "Import between 1 and 30 days per request."},
      {"every 169 hours", windowed, {.every_hours = 169}, "A stream syncs at least once a week (168 hours)."},
      {"reconcile a full stream",
       full,
       {.reconcile = ReconcileChange{Reconcile::Daily, 7}},
       "Accounts is read in full, so it has nothing to reconcile."},
      {"reconcile 0 days",
       windowed,
       {.reconcile = ReconcileChange{Reconcile::Daily, 0}},
       "Reconcile between 1 and 90 days."},
      {"reconcile 91 days",
       windowed,
       {.reconcile = ReconcileChange{Reconcile::Weekly, 91}},
       "Reconcile between 1 and 90 days."},
      {"mode before re-read",
       incremental,
       {.mode = SyncMode::FullRefresh, .reread_days = 91},
       "Events can't be read with full refresh."},
      {"re-read before window", windowed, {.reread_days = 91, .import_window_days = 0}, "Re-read at most 90 days."},
  };
  for (const auto& c : cases) {
    auto r = apply(c.current, c.change);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.sentence) << c.what;
  }
}

// A stream read from its cursor as it is never starts again before it, so
// it takes no days to re-read or reconcile; one read from a start or in
// windows does.
TEST(Apply, OnlyAStreamThatRereadsTakesDaysToRereadOrReconcile) {
  auto orders = settings("orders", cursor_stream(), nullptr);
  auto blank_field = settings("orders", cursor_stream(" "), nullptr);
  auto incremental = settings("events", incremental_stream(), nullptr);
  auto windowed = settings("stats", windowed_stream(), nullptr);
  struct Case {
    const char* what;
    const StreamSettings& current;
    StreamChange change;
    const char* sentence;  // nullptr: taken
  } cases[] = {
      {"re-read 1", orders, {.reread_days = 1}, "Orders is not read in windows, so it has no days to re-read."},
      {"re-read 91", orders, {.reread_days = 91}, "Orders is not read in windows, so it has no days to re-read."},
      {"reconcile daily",
       orders,
       {.reconcile = ReconcileChange{Reconcile::Daily, 7}},
       "Orders is not read in windows, so it has no days to reconcile."},
      {"reconcile weekly",
       orders,
       {.reconcile = ReconcileChange{Reconcile::Weekly, 1}},
       "Orders is not read in windows, so it has no days to reconcile."},
      {"re-read 0", orders, {.reread_days = 0}, nullptr},
      {"reconcile off", orders, {.reconcile = ReconcileChange{Reconcile::Off, 7}}, nullptr},
      {"a blank cursor field", blank_field, {.reread_days = 5}, nullptr},
      {"read from its start", incremental, {.reread_days = 5}, nullptr},
      {"reconcile from its start", incremental, {.reconcile = ReconcileChange{Reconcile::Daily, 7}}, nullptr},
      {"read in windows", windowed, {.reread_days = 5}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = apply(c.current, c.change);
    if (c.sentence) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.sentence) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    if (c.change.reread_days) EXPECT_EQ(r->reread_days, *c.change.reread_days) << c.what;
    if (c.change.reconcile) EXPECT_EQ(r->reconcile_every, c.change.reconcile->every) << c.what;
  }
}

// What the streams list shows of such a stream is what its reads do: no
// days again, whatever the manifest or an earlier save said.
TEST(StreamSettings, AStreamReadFromItsCursorAsItIsShowsNoDaysAgain) {
  struct Case {
    const char* what;
    StreamSpec manifest;
    std::optional<std::uint32_t> stored_reread;
    std::optional<std::string> stored_reconcile;
    std::uint32_t reread;
    Reconcile reconcile;
  } cases[] = {
      {"the manifest's lookback", cursor_stream(), std::nullopt, std::nullopt, 0, Reconcile::Off},
      {"saved before", cursor_stream(), 5, "daily", 0, Reconcile::Off},
      {"read from its start", incremental_stream(), 5, "daily", 5, Reconcile::Daily},
      {"its own lookback from its start", incremental_stream(), std::nullopt, std::nullopt, 2, Reconcile::Off},
  };
  for (const auto& c : cases) {
    auto r = row("orders");
    r.reread_days = c.stored_reread;
    r.reconcile_every = c.stored_reconcile;
    r.reconcile_days = 7;
    auto s = settings("orders", c.manifest, &r);
    EXPECT_EQ(s.reread_days, c.reread) << c.what;
    EXPECT_EQ(s.reconcile_every, c.reconcile) << c.what;
    auto p = plan({s}, Clock::time_point(1'800'000'000s));
    EXPECT_EQ(p.runs.at("orders").reread_days, c.reread) << c.what;
    EXPECT_EQ(p.runs.at("orders").reconcile_days.has_value(), c.reconcile != Reconcile::Off) << c.what;
  }
}

TEST(Apply, TakesTheLimitsThemselves) {
  auto windowed = settings("stats", windowed_stream(), nullptr);
  auto r = apply(windowed, {.enabled = false,
                            .mode = SyncMode::FullRefresh,
                            .reread_days = 90,
                            .every_hours = 168,
                            .import_window_days = 30,
                            .reconcile = ReconcileChange{Reconcile::Weekly, 90}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->mode, SyncMode::FullRefresh);
  EXPECT_EQ(r->reread_days, 90u);
  EXPECT_EQ(r->every_hours, 168u);
  EXPECT_EQ(r->import_window_days, 30u);
  EXPECT_EQ(r->reconcile_every, Reconcile::Weekly);
  EXPECT_EQ(r->reconcile_days, 90u);

  auto low =
      apply(windowed, {.reread_days = 0, .import_window_days = 1, .reconcile = ReconcileChange{Reconcile::Daily, 1}});
  ASSERT_TRUE(low);
  EXPECT_EQ(low->reread_days, 0u);
  EXPECT_EQ(low->import_window_days, 1u);
  EXPECT_EQ(low->reconcile_days, 1u);
}

TEST(Apply, ZeroHoursFollowTheSourceAndOffIgnoresTheDays) {
  auto current = settings("stats", windowed_stream(), nullptr);
  current.reconcile_every = Reconcile::Daily;
  current.reconcile_days = 7;
  auto r = apply(current, {.every_hours = 0, .reconcile = ReconcileChange{Reconcile::Off, 500}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->every_hours);
  EXPECT_EQ(r->reconcile_every, Reconcile::Off);
  EXPECT_EQ(r->reconcile_days, 0u);

  auto full = settings("accounts", full_stream(), nullptr);
  EXPECT_TRUE(apply(full, {.reconcile = ReconcileChange{Reconcile::Off, 3}}));
}

TEST(Apply, AnEmptyChangeChangesNothing) {
  auto current = settings("stats", windowed_stream(), nullptr);
  auto r = apply(current, {.stream = "stats"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, current);
}

TEST(Stored, WritesOnlyTheFieldsTheChangeGives) {
  auto stored_row = row();
  stored_row.watermark = "2026-12-01";
  stored_row.mode = "full_refresh";
  stored_row.reread_days = 5;
  stored_row.reconcile_every = "daily";
  stored_row.reconcile_days = 7;
  stored_row.every_hours = 12;

  auto only_enabled = stored(&stored_row, {.stream = "stats", .enabled = false});
  auto expected = stored_row;
  expected.enabled = false;
  EXPECT_EQ(only_enabled, expected);

  auto all = stored(&stored_row, {.stream = "stats",
                                  .mode = SyncMode::Incremental,
                                  .reread_days = 0,
                                  .every_hours = 0,
                                  .import_window_days = 14,
                                  .reconcile = ReconcileChange{Reconcile::Off, 30}});
  EXPECT_EQ(all.mode, "incremental");
  EXPECT_EQ(all.reread_days, 0u);
  EXPECT_EQ(all.every_hours, 0u);  // stored as given: 0 follows the source
  EXPECT_EQ(all.import_window_days, 14u);
  EXPECT_EQ(all.reconcile_every, "off");
  EXPECT_EQ(all.reconcile_days, 30u);  // kept next to "off"
  EXPECT_EQ(all.watermark, "2026-12-01");
}

TEST(Stored, WithoutARowStartsFromAnEmptyOne) {
  auto r =
      stored(nullptr,
             {.stream = "events", .mode = SyncMode::FullRefresh, .reconcile = ReconcileChange{Reconcile::Weekly, 14}});
  StreamStateRow expected;
  expected.stream = "events";
  expected.mode = "full_refresh";
  expected.reconcile_every = "weekly";
  expected.reconcile_days = 14;
  EXPECT_EQ(r, expected);
}

StreamSettings reconciling(std::string name, Reconcile every, std::optional<std::string> last) {
  auto r = row(name);
  r.reconcile_every = std::string(reconcile_text(every));
  r.reconcile_days = 7;
  r.last_reconciled_at = std::move(last);
  return settings(name, incremental_stream(), &r);
}

TEST(Plan, ReconciliationIsDueOnceItsIntervalHasPassed) {
  // 2026-12-17T12:00:00Z
  auto now = Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 12h);
  struct Case {
    const char* what;
    Reconcile every;
    std::optional<std::string> last;
    bool due;
  } cases[] = {
      {"never reconciled", Reconcile::Daily, std::nullopt, true},
      {"exactly a day ago", Reconcile::Daily, "2026-12-16T12:00:00Z", true},
      {"23 h 59 min ago", Reconcile::Daily, "2026-12-16T12:01:00Z", false},
      {"a day ago with an offset", Reconcile::Daily, "2026-12-16T13:00:00+01:00", true},
      {"a fraction short of a day", Reconcile::Daily, "2026-12-16T12:00:00.5Z", false},
      {"unreadable", Reconcile::Daily, "yesterday", true},
      {"no zone", Reconcile::Daily, "2026-12-16T12:00:00", true},
      {"impossible date", Reconcile::Daily, "2026-02-30T12:00:00Z", true},
      {"six days ago, weekly", Reconcile::Weekly, "2026-12-11T12:00:00Z", false},
      {"a week ago, weekly", Reconcile::Weekly, "2026-12-10T12:00:00Z", true},
      {"off", Reconcile::Off, std::nullopt, false},
      // Stamped while the clock ran ahead, now right again.
      {"stamped days after now", Reconcile::Weekly, "2026-12-20T12:00:00Z", true},
  };
  for (const auto& c : cases) {
    auto p = plan({reconciling("events", c.every, c.last)}, now);
    ASSERT_EQ(p.runs.count("events"), 1u) << c.what;
    const auto& run = p.runs.at("events");
    EXPECT_EQ(run.reconcile_days.has_value(), c.due) << c.what;
    if (c.due) {
      EXPECT_EQ(run.reconcile_days, 7u) << c.what;
    }
  }
}

TEST(Plan, RunsTheEnabledStreamsInOrderWithTheirSettings) {
  auto now = Clock::time_point(1'800'000'000s);
  auto stats = settings("stats", windowed_stream(), nullptr);
  stats.import_window_days = 10;
  auto events = reconciling("events", Reconcile::Daily, std::nullopt);
  auto accounts = settings("accounts", full_stream(), nullptr);  // off by default
  auto full_stats = settings("full_stats", windowed_stream(), nullptr);
  full_stats.mode = SyncMode::FullRefresh;
  full_stats.reconcile_every = Reconcile::Daily;  // a full read never reconciles
  full_stats.reconcile_days = 3;

  auto p = plan({stats, events, accounts, full_stats}, now);
  EXPECT_EQ(p.streams, (std::vector<std::string>{"stats", "events", "full_stats"}));
  ASSERT_EQ(p.runs.size(), 3u);
  EXPECT_EQ(p.runs.count("accounts"), 0u);
  EXPECT_EQ(p.runs.at("stats"), (StreamRun{.import_window_days = 10, .reread_days = 3, .mode = SyncMode::Incremental}));
  EXPECT_EQ(p.runs.at("events"), (StreamRun{.reconcile_days = 7, .reread_days = 2, .mode = SyncMode::Incremental}));
  EXPECT_EQ(p.runs.at("full_stats"),
            (StreamRun{.import_window_days = 30, .reread_days = 3, .mode = SyncMode::FullRefresh}));
}

}  // namespace
}  // namespace tarvo_engine::streams
