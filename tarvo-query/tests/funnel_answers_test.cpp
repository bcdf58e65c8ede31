// The answers of funnels, pinned: a prepared funnel over a small warehouse in
// New York and in UTC (range edges on both sides of the autumn clock change,
// a window measured in elapsed time), and the kernel over many generated
// rows (held constants, breakdowns, several steps on one event, equal times,
// both ways of counting entries).
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/kernels/funnel.hpp"
#include "query/result/value.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query {
namespace {

using namespace std::chrono;

std::vector<std::string> json_rows(const kernels::Table& t) {
  std::vector<std::string> out;
  for (const auto& row : t.rows) out.push_back(result::compact_json(row));
  return out;
}

// Eight people around New York's change from EDT to EST (03:00 UTC on
// 2024-11-03 until then, 05:00 after); event times are UTC.
duck::Connection clock_change_warehouse() {
  return test::warehouse({
      "CREATE SCHEMA gold",
      "CREATE TABLE gold.events (vuid VARCHAR, person_key BIGINT, event_name VARCHAR, event_time TIMESTAMP, "
      "properties VARCHAR, is_deleted BOOLEAN)",
      "INSERT INTO gold.events VALUES "
      // the range's first instant in New York; the purchase exactly seven days later
      "('u1', 1, 'visit', '2024-10-27 04:00:00', '{}', false), "
      "('u1', 1, 'purchase', '2024-11-03 04:00:00', '{}', false), "
      // a second before New York's range, inside UTC's
      "('u2', 2, 'visit', '2024-10-27 03:59:59', '{}', false), "
      "('u2', 2, 'purchase', '2024-10-27 05:00:00', '{}', false), "
      // New York's last evening (EDT); seven days of elapsed time later
      "('u3', 3, 'visit', '2024-11-03 03:30:00', '{}', false), "
      "('u3', 3, 'purchase', '2024-11-10 03:30:00', '{}', false), "
      // the same evening; seven days later on New York's clock (EST), an hour too late
      "('u4', 4, 'visit', '2024-11-03 03:30:00', '{}', false), "
      "('u4', 4, 'purchase', '2024-11-10 04:30:00', '{}', false), "
      // New York's first instant after the range
      "('u5', 5, 'visit', '2024-11-03 04:00:00', '{}', false), "
      // a purchase at the visit's very instant does not follow it
      "('u6', 6, 'visit', '2024-11-02 12:00:00', '{}', false), "
      "('u6', 6, 'purchase', '2024-11-02 12:00:00', '{}', false), "
      // a deleted purchase, then one whose deletion mark is unknown
      "('u7', 7, 'visit', '2024-10-30 12:00:00', '{}', false), "
      "('u7', 7, 'purchase', '2024-10-31 12:00:00', '{}', true), "
      "('u7', 7, 'purchase', '2024-11-01 00:00:00', '{}', NULL), "
      // a purchase before the visit
      "('u8', 8, 'purchase', '2024-10-28 00:00:00', '{}', false), "
      "('u8', 8, 'visit', '2024-10-29 00:00:00', '{}', false)",
  });
}

std::vector<std::string> run_funnel(duck::Connection& conn, const std::string& zone) {
  auto spec = spec::read_query_spec(R"({"version": 2, "id": "fun",
      "timeRange": {"start": "2024-10-27", "end": "2024-11-02"}, "reportType": "funnel",
      "config": {"steps": [{"id": "a", "eventName": "visit"}, {"id": "b", "eventName": "purchase"}],
        "conversionWindow": {"value": 7, "unit": "day"}, "counting": "unique_users"}})");
  EXPECT_TRUE(spec) << spec.error().detail();
  auto catalog = catalog::CatalogSnapshot::from_connection(conn);
  EXPECT_TRUE(catalog);
  const bridge::QueryContext context{std::nullopt, zone, std::move(*catalog), {}, {}, sys_days(2025y / 1 / 15), false};
  auto prepared = bridge::prepare(*spec, context);
  EXPECT_TRUE(prepared) << prepared.error().display();
  auto run = bridge::execute(*prepared, conn, std::nullopt);
  EXPECT_TRUE(run) << run.error().display();
  const auto* ok = std::get_if<result::QueryRunSuccess>(&*run);
  EXPECT_TRUE(ok);
  std::vector<std::string> rows;
  for (const auto& row : ok->rows) rows.push_back(result::compact_json(row));
  return rows;
}

TEST(FunnelAnswers, RangeEdgesAndTheWindowAcrossNewYorksClockChange) {
  auto conn = clock_change_warehouse();
  // Entries 1, 3, 4, 6, 7, 8; conversions 1 and 3 after 604,800 s, 7 after 129,600 s.
  EXPECT_EQ(
      run_funnel(conn, "America/New_York"),
      (std::vector<std::string>{
          R"({"step":1,"event":"visit","users":6,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})",
          R"({"step":2,"event":"purchase","users":3,"conversion_overall":50.0,"conversion_from_previous":50.0,"median_seconds_from_previous":604800.0})"}));
}

TEST(FunnelAnswers, TheSameEventsInUtc) {
  auto conn = clock_change_warehouse();
  // Entries 1, 2, 6, 7, 8; conversions 1 (604,800 s), 2 (3,601 s), 7 (129,600 s).
  EXPECT_EQ(
      run_funnel(conn, "UTC"),
      (std::vector<std::string>{
          R"({"step":1,"event":"visit","users":5,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})",
          R"({"step":2,"event":"purchase","users":3,"conversion_overall":60.0,"conversion_from_previous":60.0,"median_seconds_from_previous":129600.0})"}));
}

// Counting sessions: each session is a unit, and so are each person's events
// without one. p1 converts in session s1, enters in s2 and converts without
// a session; p2's events carry no session (as mapped events never do). The
// sessionless events were once left out, and p2 was counted nowhere. A table
// that names no person counts its sessions alone.
TEST(FunnelAnswers, EventsWithoutASessionCountAsTheirPersons) {
  struct Case {
    const char* columns;
    const char* rows;
    int entered, converted;
    const char* median;
  } cases[] = {
      {"vuid VARCHAR, session_id VARCHAR",
       "('p1', 's1', 'visit', '2024-10-28 10:00:00'), ('p1', 's1', 'purchase', '2024-10-28 10:05:00'), "
       "('p1', 's2', 'visit', '2024-10-29 10:00:00'), "
       "('p1', NULL, 'visit', '2024-10-30 10:00:00'), ('p1', '', 'purchase', '2024-10-30 11:00:00'), "
       "('p2', NULL, 'visit', '2024-10-28 12:00:00'), ('p2', NULL, 'purchase', '2024-10-29 12:00:00')",
       4, 3, "3600.0"},
      {"session_id VARCHAR",
       "('s1', 'visit', '2024-10-28 10:00:00'), ('s1', 'purchase', '2024-10-28 10:05:00'), "
       "('s2', 'visit', '2024-10-29 10:00:00'), (NULL, 'visit', '2024-10-30 10:00:00')",
       2, 1, "300.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    auto conn = test::warehouse({
        "CREATE SCHEMA gold",
        fmt::format("CREATE TABLE gold.events ({}, event_name VARCHAR, event_time TIMESTAMP)", c.columns),
        fmt::format("INSERT INTO gold.events VALUES {}", c.rows),
    });
    auto spec = spec::read_query_spec(R"({"version": 2, "id": "fun",
        "timeRange": {"start": "2024-10-27", "end": "2024-11-02"}, "reportType": "funnel",
        "config": {"steps": [{"id": "a", "eventName": "visit"}, {"id": "b", "eventName": "purchase"}],
          "conversionWindow": {"value": 7, "unit": "day"}, "counting": "sessions"}})");
    ASSERT_TRUE(spec) << spec.error().detail();
    auto catalog = catalog::CatalogSnapshot::from_connection(conn);
    ASSERT_TRUE(catalog);
    const bridge::QueryContext context{std::nullopt, "UTC", std::move(*catalog), {}, {}, sys_days(2025y / 1 / 15),
                                       false};
    auto prepared = bridge::prepare(*spec, context);
    ASSERT_TRUE(prepared) << prepared.error().display();
    auto run = bridge::execute(*prepared, conn, std::nullopt);
    ASSERT_TRUE(run) << run.error().display();
    const auto* ok = std::get_if<result::QueryRunSuccess>(&*run);
    ASSERT_TRUE(ok);
    std::vector<std::string> users;
    for (const auto& row : ok->rows) users.push_back(result::compact_json(row));
    const auto percent = fmt::format("{:.1f}", 100.0 * c.converted / c.entered);
    EXPECT_EQ(users, (std::vector<std::string>{
                         fmt::format(R"({{"step":1,"event":"visit","users":{},"conversion_overall":100.0,)"
                                     R"("conversion_from_previous":100.0,"median_seconds_from_previous":0.0}})",
                                     c.entered),
                         fmt::format(R"({{"step":2,"event":"purchase","users":{},"conversion_overall":{},)"
                                     R"("conversion_from_previous":{},"median_seconds_from_previous":{}}})",
                                     c.converted, percent, percent, c.median)}));
  }
}

// Rows of `people` people with a few events each, from a fixed seed: masks of
// four steps (some events satisfy two), times often equal within a person,
// two held-constant values and five breakdown labels (index 0 and 6 are
// outside the list).
std::vector<kernels::FunnelEventRow> generated(std::size_t people) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  constexpr std::uint32_t kMasks[] = {1, 2, 4, 8, 3, 6, 12, 1, 2, 4};
  std::vector<kernels::FunnelEventRow> rows;
  for (std::size_t p = 0; p < people; ++p) {
    const std::size_t events = 1 + next() % 9;
    const std::int64_t base = static_cast<std::int64_t>(next() % 1000) * 1000;
    for (std::size_t e = 0; e < events; ++e) {
      kernels::FunnelEventRow row;
      row.entity_key = static_cast<std::int64_t>(p * 7919 % 1000003) - 500000;
      row.constant_key = static_cast<std::int64_t>(next() % 5 == 0 ? 1 : 0);
      row.time_ms = base + static_cast<std::int64_t>(next() % 40) * 1237;
      row.step_mask = kMasks[next() % 10];
      // Rows equal in everything the kernel orders by carry one label, so
      // that no answer depends on how equal rows are ordered.
      row.breakdown_index =
          static_cast<std::int32_t>(static_cast<std::uint64_t>(row.entity_key + row.time_ms + row.step_mask) % 7);
      rows.push_back(row);
    }
  }
  // Not in key order, as a stream delivers them.
  for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[next() % i]);
  return rows;
}

TEST(FunnelAnswers, GeneratedRowsInEveryCounting) {
  const auto rows = generated(60000);
  const std::vector<std::string> labels = {"web", "app", "(none)", "API", "ios"};
  struct Case {
    bool same_time;
    bool total_entries;
    bool breakdown;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false,
       false,
       false,
       {R"j({"step":1,"event":"A","users":56082,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j",
        R"j({"step":2,"event":"B","users":23841,"conversion_overall":42.51,"conversion_from_previous":42.51,"median_seconds_from_previous":9.9})j",
        R"j({"step":3,"event":"C","users":8491,"conversion_overall":15.14,"conversion_from_previous":35.62,"median_seconds_from_previous":7.42})j",
        R"j({"step":4,"event":"D","users":1225,"conversion_overall":2.18,"conversion_from_previous":14.43,"median_seconds_from_previous":6.19})j"}},
      {true,
       false,
       false,
       {R"j({"step":1,"event":"A","users":56082,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j",
        R"j({"step":2,"event":"B","users":24697,"conversion_overall":44.04,"conversion_from_previous":44.04,"median_seconds_from_previous":8.66})j",
        R"j({"step":3,"event":"C","users":9671,"conversion_overall":17.24,"conversion_from_previous":39.16,"median_seconds_from_previous":6.19})j",
        R"j({"step":4,"event":"D","users":1715,"conversion_overall":3.06,"conversion_from_previous":17.73,"median_seconds_from_previous":6.19})j"}},
      {false,
       true,
       false,
       {R"j({"step":1,"event":"A","users":56082,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j",
        R"j({"step":2,"event":"B","users":24917,"conversion_overall":44.43,"conversion_from_previous":44.43,"median_seconds_from_previous":9.9})j",
        R"j({"step":3,"event":"C","users":9481,"conversion_overall":16.91,"conversion_from_previous":38.05,"median_seconds_from_previous":7.42})j",
        R"j({"step":4,"event":"D","users":1409,"conversion_overall":2.51,"conversion_from_previous":14.86,"median_seconds_from_previous":6.19})j"}},
      {true,
       true,
       true,
       {R"j({"breakdown":"(none)","step":1,"event":"A","users":24037,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j",
        R"j({"breakdown":"(none)","step":2,"event":"B","users":11049,"conversion_overall":45.97,"conversion_from_previous":45.97,"median_seconds_from_previous":8.66})j",
        R"j({"breakdown":"(none)","step":3,"event":"C","users":4645,"conversion_overall":19.32,"conversion_from_previous":42.04,"median_seconds_from_previous":7.42})j",
        R"j({"breakdown":"(none)","step":4,"event":"D","users":863,"conversion_overall":3.59,"conversion_from_previous":18.58,"median_seconds_from_previous":6.19})j",
        R"j({"breakdown":"API","step":1,"event":"A","users":8022,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j",
        R"j({"breakdown":"API","step":2,"event":"B","users":3666,"conversion_overall":45.7,"conversion_from_previous":45.7,"median_seconds_from_previous":9.9})j",
        R"j({"breakdown":"API","step":3,"event":"C","users":1456,"conversion_overall":18.15,"conversion_from_previous":39.72,"median_seconds_from_previous":7.42})j",
        R"j({"breakdown":"API","step":4,"event":"D","users":261,"conversion_overall":3.25,"conversion_from_previous":17.93,"median_seconds_from_previous":6.19})j",
        R"j({"breakdown":"app","step":1,"event":"A","users":7962,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j",
        R"j({"breakdown":"app","step":2,"event":"B","users":3681,"conversion_overall":46.23,"conversion_from_previous":46.23,"median_seconds_from_previous":9.9})j",
        R"j({"breakdown":"app","step":3,"event":"C","users":1516,"conversion_overall":19.04,"conversion_from_previous":41.18,"median_seconds_from_previous":7.42})j",
        R"j({"breakdown":"app","step":4,"event":"D","users":282,"conversion_overall":3.54,"conversion_from_previous":18.6,"median_seconds_from_previous":4.95})j",
        R"j({"breakdown":"ios","step":1,"event":"A","users":8026,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j",
        R"j({"breakdown":"ios","step":2,"event":"B","users":3685,"conversion_overall":45.91,"conversion_from_previous":45.91,"median_seconds_from_previous":8.66})j",
        R"j({"breakdown":"ios","step":3,"event":"C","users":1557,"conversion_overall":19.4,"conversion_from_previous":42.25,"median_seconds_from_previous":6.19})j",
        R"j({"breakdown":"ios","step":4,"event":"D","users":286,"conversion_overall":3.56,"conversion_from_previous":18.37,"median_seconds_from_previous":6.19})j",
        R"j({"breakdown":"web","step":1,"event":"A","users":8035,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j",
        R"j({"breakdown":"web","step":2,"event":"B","users":3704,"conversion_overall":46.1,"conversion_from_previous":46.1,"median_seconds_from_previous":8.66})j",
        R"j({"breakdown":"web","step":3,"event":"C","users":1568,"conversion_overall":19.51,"conversion_from_previous":42.33,"median_seconds_from_previous":7.42})j",
        R"j({"breakdown":"web","step":4,"event":"D","users":285,"conversion_overall":3.55,"conversion_from_previous":18.18,"median_seconds_from_previous":6.19})j"}},
      {false,
       false,
       true,
       {R"j({"breakdown":"(none)","step":1,"event":"A","users":24037,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j", R"j({"breakdown":"(none)","step":2,"event":"B","users":10221,"conversion_overall":42.52,"conversion_from_previous":42.52,"median_seconds_from_previous":9.9})j", R"j({"breakdown":"(none)","step":3,"event":"C","users":3649,"conversion_overall":15.18,"conversion_from_previous":35.7,"median_seconds_from_previous":7.42})j", R"j({"breakdown":"(none)","step":4,"event":"D","users":545,"conversion_overall":2.27,"conversion_from_previous":14.94,"median_seconds_from_previous":6.19})j", R"j({"breakdown":"API","step":1,"event":"A","users":8022,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j", R"j({"breakdown":"API","step":2,"event":"B","users":3387,"conversion_overall":42.22,"conversion_from_previous":42.22,"median_seconds_from_previous":9.9})j", R"j({"breakdown":"API","step":3,"event":"C","users":1150,"conversion_overall":14.34,"conversion_from_previous":33.95,"median_seconds_from_previous":7.42})j", R"j({"breakdown":"API","step":4,"event":"D","users":168,"conversion_overall":2.09,"conversion_from_previous":14.61,"median_seconds_from_previous":6.19})j", R"j({"breakdown":"app","step":1,"event":"A","users":7962,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j", R"j({"breakdown":"app","step":2,"event":"B","users":3412,"conversion_overall":42.85,"conversion_from_previous":42.85,"median_seconds_from_previous":9.9})j", R"j({"breakdown":"app","step":3,"event":"C","users":1195,"conversion_overall":15.01,"conversion_from_previous":35.02,"median_seconds_from_previous":7.42})j", R"j({"breakdown":"app","step":4,"event":"D","users":176,"conversion_overall":2.21,"conversion_from_previous":14.73,"median_seconds_from_previous":5.57})j", R"j({"breakdown":"ios","step":1,"event":"A","users":8026,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j", R"j({"breakdown":"ios","step":2,"event":"B","users":3394,"conversion_overall":42.29,"conversion_from_previous":42.29,"median_seconds_from_previous":9.9})j", R"j({"breakdown":"ios","step":3,"event":"C","users":1243,"conversion_overall":15.49,"conversion_from_previous":36.62,"median_seconds_from_previous":7.42})j", R"j({"breakdown":"ios","step":4,"event":"D","users":181,"conversion_overall":2.26,"conversion_from_previous":14.56,"median_seconds_from_previous":7.42})j", R"j({"breakdown":"web","step":1,"event":"A","users":8035,"conversion_overall":100.0,"conversion_from_previous":100.0,"median_seconds_from_previous":0.0})j", R"j({"breakdown":"web","step":2,"event":"B","users":3427,"conversion_overall":42.65,"conversion_from_previous":42.65,"median_seconds_from_previous":9.9})j", R"j({"breakdown":"web","step":3,"event":"C","users":1254,"conversion_overall":15.61,"conversion_from_previous":36.59,"median_seconds_from_previous":7.42})j", R"j({"breakdown":"web","step":4,"event":"D","users":155,"conversion_overall":1.93,"conversion_from_previous":12.36,"median_seconds_from_previous":6.19})j"}},
  };
  for (const auto& c : cases) {
    kernels::FunnelSettings s{.dataset = "events",
                              .time_field = "t",
                              .time_field_known = true,
                              .time_is_timestamp = false,
                              .step_labels = {"A", "B", "C", "D"},
                              .breakdown_field = "channel",
                              .window = 30000,
                              .allow_same_time = c.same_time,
                              .total_entries = c.total_entries};
    auto ev = rows;
    auto t = kernels::evaluate_funnel_with_breakdowns(s, ev, c.breakdown ? labels : std::vector<std::string>{});
    ASSERT_TRUE(t);
    const auto got = json_rows(*t);
    EXPECT_EQ(got, c.expected) << "same_time " << c.same_time << " total_entries " << c.total_entries << " breakdown "
                               << c.breakdown;
  }
}

// How far a unit gets, found by trying every choice of rows: the entry is
// any entry row (of the earliest time unless every entry counts), and each
// later step any row not taken yet, in time order (or at the same time when
// allowed) within the window of the entry.
std::size_t furthest(const std::vector<kernels::FunnelEventRow>& unit, std::size_t steps, std::int64_t window,
                     bool same_time, bool total_entries) {
  std::vector<bool> taken(unit.size(), false);
  std::function<std::size_t(std::size_t, std::int64_t, std::int64_t)> reach = [&](std::size_t step, std::int64_t prev,
                                                                                  std::int64_t deadline) {
    std::size_t best = step;
    if (step == steps) return best;
    for (std::size_t i = 0; i < unit.size(); ++i) {
      const auto& r = unit[i];
      if (taken[i] || (r.step_mask >> step & 1u) == 0 || r.time_ms > deadline) continue;
      if (same_time ? r.time_ms < prev : r.time_ms <= prev) continue;
      taken[i] = true;
      best = std::max(best, reach(step + 1, r.time_ms, deadline));
      taken[i] = false;
    }
    return best;
  };
  std::optional<std::int64_t> first_entry;
  for (const auto& r : unit)
    if (r.step_mask & 1u) first_entry = std::min(r.time_ms, first_entry.value_or(r.time_ms));
  std::size_t best = 0;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    if ((unit[i].step_mask & 1u) == 0 || (!total_entries && unit[i].time_ms != *first_entry)) continue;
    taken[i] = true;
    best = std::max(best, reach(1, unit[i].time_ms, unit[i].time_ms + window));
    taken[i] = false;
  }
  return best;
}

TEST(FunnelAnswers, GeneratedRowsReachAsFarAsAnyChoiceOfRows) {
  // Every unit of the generated rows tried every way, for two to four of the
  // steps: a step's count never hangs on the steps after it.
  const auto rows = generated(20000);
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<kernels::FunnelEventRow>> units;
  for (const auto& r : rows) units[{r.entity_key, r.constant_key}].push_back(r);
  for (const bool same_time : {false, true}) {
    for (const bool total_entries : {false, true}) {
      for (std::size_t steps = 2; steps <= 4; ++steps) {
        SCOPED_TRACE(fmt::format("same time {}, total entries {}, {} steps", same_time, total_entries, steps));
        const std::uint32_t kept_bits = (std::uint32_t{1} << steps) - 1;
        std::vector<std::int64_t> expected(steps, 0);
        for (auto& [key, unit] : units) {
          auto masked = unit;
          for (auto& r : masked) r.step_mask &= kept_bits;
          const std::size_t reached = furthest(masked, steps, 30000, same_time, total_entries);
          for (std::size_t k = 0; k < reached; ++k) ++expected[k];
        }
        auto ev = rows;
        for (auto& r : ev) r.step_mask &= kept_bits;
        kernels::FunnelSettings s{.dataset = "events",
                                  .time_field = "t",
                                  .step_labels = std::vector<std::string>{"A", "B", "C", "D"},
                                  .window = 30000,
                                  .allow_same_time = same_time,
                                  .total_entries = total_entries};
        s.step_labels.resize(steps);
        auto t = kernels::evaluate_funnel_with_breakdowns(s, ev, {});
        ASSERT_TRUE(t);
        std::vector<std::int64_t> got;
        for (const auto& row : t->rows) got.push_back(std::get<std::int64_t>(row.find("users")->storage()));
        EXPECT_EQ(got, expected);
      }
    }
  }
}

TEST(FunnelAnswers, EqualEntriesTakeTheFirstListedLabel) {
  // One person's two entries at the same time with the same mask carry the
  // labels 3 and 1; the person counts under label 1 whatever their order.
  kernels::FunnelSettings s{
      .dataset = "events", .time_field = "t", .step_labels = {"A", "B"}, .breakdown_field = "channel", .window = 100};
  for (const auto& order : {std::vector<std::int32_t>{3, 1}, std::vector<std::int32_t>{1, 3}}) {
    std::vector<kernels::FunnelEventRow> ev = {{7, 0, 10, 1, order[0]}, {7, 0, 10, 1, order[1]}, {7, 0, 20, 2, 2}};
    auto t = kernels::evaluate_funnel_with_breakdowns(s, ev, {"web", "app", "ios"});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_EQ(result::compact_json(t->rows[1]),
              R"({"breakdown":"web","step":2,"event":"B","users":1,"conversion_overall":100.0,)"
              R"("conversion_from_previous":100.0,"median_seconds_from_previous":0.01})");
  }
}

TEST(FunnelAnswers, OnePersonLongerThanTheRowsOfAThread) {
  // Person 0 enters at 0, then 150,000 third-step events, then the second
  // step at 150,001 and the third at 150,002; 100,000 others only enter.
  std::vector<kernels::FunnelEventRow> ev;
  ev.push_back({0, 0, 0, 1, 0});
  for (std::int64_t t = 1; t <= 150000; ++t) ev.push_back({0, 0, t, 4, 0});
  ev.push_back({0, 0, 150001, 2, 0});
  ev.push_back({0, 0, 150002, 4, 0});
  for (std::int64_t p = 1; p <= 100000; ++p) ev.push_back({p, 0, p, 1, 0});
  std::reverse(ev.begin(), ev.end());
  kernels::FunnelSettings s{
      .dataset = "events", .time_field = "t", .step_labels = {"A", "B", "C"}, .window = 1'000'000};
  auto t = kernels::evaluate_funnel_with_breakdowns(s, ev, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(json_rows(*t),
            (std::vector<std::string>{
                R"({"step":1,"event":"A","users":100001,"conversion_overall":100.0,"conversion_from_previous":100.0,)"
                R"("median_seconds_from_previous":0.0})",
                R"({"step":2,"event":"B","users":1,"conversion_overall":0.0,"conversion_from_previous":0.0,)"
                R"("median_seconds_from_previous":150.0})",
                R"({"step":3,"event":"C","users":1,"conversion_overall":0.0,"conversion_from_previous":100.0,)"
                R"("median_seconds_from_previous":0.0})"}));
}

}  // namespace
}  // namespace tarvo_query
