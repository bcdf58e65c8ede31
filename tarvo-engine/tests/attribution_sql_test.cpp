// The attribution statement run on DuckDB over hand-made canonical events:
// each method's split, the unattributed row, the lookback's edges, the
// reporting zone's whole days across daylight-saving changes, occurrence
// scopes and fallback channels; the zone's midnights and the JSON paths of
// value properties.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canonical/shape.hpp"
#include "duck/duck.hpp"
#include "engine/attribution/sql.hpp"
#include "model/grouping/config.hpp"
#include "sqltext/quote.hpp"
#include "support/attribution_channels.hpp"
#include "support/warehouse_fixture.hpp"

namespace {

namespace attribution = tarvo_engine::attribution;
namespace defs = tarvo_engine::attribution::definitions;
namespace sql = tarvo_engine::attribution::sql;
using namespace std::chrono;

using test::attribution_channels::kGrouping;
using test::attribution_channels::kShop;

struct Event {
  std::string key;
  std::string name;
  std::string at;  // UTC, "YYYY-MM-DD HH:MM:SS"
  std::string user = "u1";
  std::optional<std::string> utm_source;
  std::optional<std::string> value;
};

class AttributionStatement : public test::WarehouseFixture {
 protected:
  void SetUp() override {
    WarehouseFixture::SetUp();
    run("CREATE SCHEMA tarvo");
    run(fmt::format("CREATE TABLE tarvo.canonical_events ({})", tarvo_canonical::events::shape::columns("JSON")));
    grouping_ = *tarvo_model::grouping::read(kGrouping);
    channels_ = attribution::channels(grouping_);
    settings_.participating_source_ids = {kShop};
    settings_.excluded_touchpoint_events = {{kShop, "Order Completed"}};
    settings_.event_evidence_types = {{kShop, "Page Viewed", "visit"}, {kShop, "Order Completed", "visit"}};
    model_.conversions = {{.definition_id = "orders",
                           .source_id = kShop,
                           .event_name = "Order Completed",
                           .value_source = "event_property",
                           .value_property = "value",
                           .occurrence_scope = "all"}};
    model_.allocation_method = "linear";
    model_.lookback_days = 30;
    model_.direct_policy = "include_all";
    model_.eligible_evidence_types = {"visit", "click"};
    model_.reporting_timezone = "UTC";
    model_.time_decay_half_life_days = 7;
    sessions_.contract = "sessions:v1:test";
  }

  // Each touch in a native session of its own, so that no two collapse.
  void add(const std::vector<Event>& events) {
    for (const auto& e : events) {
      run(fmt::format(
          "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, marketing, "
          "session_id, source_value, source_currency, properties, is_deleted) VALUES ({}, {}, {}, TIMESTAMP {}, {}, "
          "{{'utm_source': {}}}, {}, {}, 'usd', '{{}}', false)",
          sqltext::literal(e.key), sqltext::literal(kShop), sqltext::literal(e.name), sqltext::literal(e.at),
          sqltext::literal(e.user), e.utm_source ? sqltext::literal(*e.utm_source) : "NULL",
          sqltext::literal("s-" + e.key), e.value.value_or("NULL")));
    }
  }

  std::expected<std::string, std::string> attempt(year_month_day start, year_month_day end) {
    return sql::statement({.definition = model_,
                           .model_version_id = "v1",
                           .grouping = grouping_,
                           .channels = channels_,
                           .settings = settings_,
                           .sessions = sessions_,
                           .conversion_ids = conversion_ids_,
                           .start = start,
                           .end = end});
  }

  std::string statement(year_month_day start, year_month_day end) {
    auto text = attempt(start, end);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : "SELECT 1";
  }

  // The rows of the statement over 2026-03-10 as "customer|touch event key|channel|credit".
  std::vector<std::string> edges(year_month_day start = 2026y / March / 10d, year_month_day end = 2026y / March / 10d,
                                 std::string_view credit = "printf('%.6f', attribution_credit)") {
    auto r = conn().query(fmt::format(
        "SELECT customer_id || '|' || COALESCE(split_part(observation_id, ':', 2), '-') || '|' || channel || '|' || "
        "CAST({} AS VARCHAR) FROM ({}) ORDER BY conversion_at, observed_at NULLS FIRST, observation_id",
        credit, statement(start, end)));
    EXPECT_TRUE(r) << r.error().chain();
    std::vector<std::string> out;
    if (!r) return out;
    for (std::size_t i = 0; i < r->row_count(); ++i) out.push_back(r->text(i, 0)->value_or("NULL"));
    return out;
  }

  tarvo_model::grouping::GroupingConfig grouping_;
  std::vector<attribution::ChannelOption> channels_;
  defs::SettingsDefinition settings_;
  defs::ModelDefinition model_;
  sql::SessionContract sessions_;
  std::vector<std::string> conversion_ids_;
};

using Rows = std::vector<std::string>;

TEST_F(AttributionStatement, ConversionWithoutTouchIsUnattributedInFull) {
  add({{"o1", "Order Completed", "2026-03-10 12:30:00", "u2", std::nullopt, "50"}});
  for (const char* method : {"linear", "first_touch", "participation", "time_decay", "u_shaped"}) {
    model_.allocation_method = method;
    EXPECT_EQ(edges(), (Rows{"source:" + std::string(kShop) + ":u2|-|Unattributed|1.000000"})) << method;
  }
  auto r = conn().query(fmt::format(
      "SELECT channel_role, is_unattributed, CAST(attributed_value_reporting AS DOUBLE), reporting_currency, "
      "value_conversion_status FROM ({})",
      statement(2026y / March / 10d, 2026y / March / 10d)));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r->text(0, 0), "unattributed");
  EXPECT_EQ(*r->boolean(0, 1), true);
  EXPECT_EQ(*r->text(0, 3), "USD");
  EXPECT_EQ(*r->text(0, 4), "same_currency");
}

TEST_F(AttributionStatement, MethodsSplitCreditAsTheyShould) {
  add({{"t1", "Page Viewed", "2026-03-10 08:00:00", "u1", "google"},
       {"t2", "Page Viewed", "2026-03-10 09:00:00", "u1", "google"},
       {"t3", "Page Viewed", "2026-03-10 10:00:00", "u1", "facebook"},
       {"t4", "Page Viewed", "2026-03-10 11:00:00", "u1", "newsletter"},
       {"o1", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"}});
  auto credits = [&] {
    Rows out;
    for (const auto& e : edges()) out.push_back(e.substr(e.find('|') + 1));
    return out;
  };
  model_.allocation_method = "linear";
  EXPECT_EQ(credits(), (Rows{"t1|Paid|0.250000", "t2|Paid|0.250000", "t3|Social|0.250000", "t4|Other|0.250000"}));
  model_.allocation_method = "u_shaped";
  EXPECT_EQ(credits(), (Rows{"t1|Paid|0.400000", "t2|Paid|0.100000", "t3|Social|0.100000", "t4|Other|0.400000"}));
  model_.allocation_method = "participation";
  EXPECT_EQ(credits(), (Rows{"t1|Paid|1.000000", "t2|Paid|0.000000", "t3|Social|1.000000", "t4|Other|1.000000"}));
  model_.allocation_method = "first_touch";
  EXPECT_EQ(credits(), (Rows{"t1|Paid|1.000000", "t2|Paid|0.000000", "t3|Social|0.000000", "t4|Other|0.000000"}));
  model_.allocation_method = "last_touch";
  EXPECT_EQ(credits(), (Rows{"t1|Paid|0.000000", "t2|Paid|0.000000", "t3|Social|0.000000", "t4|Other|1.000000"}));
  model_.allocation_method = "Linear";
  auto unknown = attempt(2026y / March / 10d, 2026y / March / 10d);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "qel does not calculate Linear.");
}

// A rule may read a property named like the statement's own columns
// (ready, json): each reads its own key.
TEST_F(AttributionStatement, RulesOnPropertiesNamedLikeTheStatementsColumnsReadTheirOwnKeys) {
  for (const std::string property : {"ready", "json"}) {
    grouping_ = *tarvo_model::grouping::read(fmt::format(R"({{"dimension": "channel", "channels": [
      {{"id": "paid", "name": "Paid", "conditionGroups": [{{"id": "g1", "conditions": [
        {{"id": "c1", "property": "{}", "conditionType": "matches exactly", "value": "yes"}}]}}]}}],
      "unmatchedChannel": {{"enabled": true, "label": "Other"}}}})",
                                                         property));
    channels_ = attribution::channels(grouping_);
    run("DELETE FROM tarvo.canonical_events");
    add({{"t1", "Page Viewed", "2026-03-10 08:00:00"},
         {"t2", "Page Viewed", "2026-03-10 09:00:00"},
         {"o1", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"}});
    run(fmt::format("UPDATE tarvo.canonical_events SET properties = {} WHERE event_key = 't1'",
                    sqltext::literal(fmt::format(R"({{"{}": "yes"}})", property))));
    model_.allocation_method = "first_touch";
    Rows credits;
    for (const auto& e : edges()) credits.push_back(e.substr(e.find('|') + 1));
    EXPECT_EQ(credits, (Rows{"t1|Paid|1.000000", "t2|Other|0.000000"})) << property;
  }
}

TEST_F(AttributionStatement, ThreeTouchesShareLinearCreditInThirds) {
  add({{"t1", "Page Viewed", "2026-03-10 08:00:00", "u1", "google"},
       {"t2", "Page Viewed", "2026-03-10 10:00:00", "u1", "google"},
       {"t3", "Page Viewed", "2026-03-10 12:00:00", "u1", "facebook"},
       {"o1", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"}});
  auto r = conn().query(
      fmt::format("SELECT printf('%.9f', sum(attribution_credit)), count(*), printf('%.9f', min(attribution_credit)), "
                  "printf('%.6f', sum(CAST(attributed_value_reporting AS DOUBLE))) FROM ({})",
                  statement(2026y / March / 10d, 2026y / March / 10d)));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r->text(0, 0), "1.000000000");
  EXPECT_EQ(*r->int64(0, 1), 3);
  EXPECT_EQ(*r->text(0, 2), "0.333333333");
  EXPECT_EQ(*r->text(0, 3), "90.000000");
}

TEST_F(AttributionStatement, TimeDecayHalvesTheWeightOfADayOld) {
  model_.allocation_method = "time_decay";
  model_.time_decay_half_life_days = 1;
  add({{"t1", "Page Viewed", "2026-03-09 12:30:00", "u1", "google"},
       {"t2", "Page Viewed", "2026-03-10 12:30:00", "u1", "facebook"},
       {"t3", "Page Viewed", "2026-03-10 12:30:01", "u1", "facebook"},  // after the conversion: never a touchpoint
       {"o1", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"}});
  Rows rows;
  for (const auto& e : edges(2026y / March / 10d, 2026y / March / 10d, "printf('%.6f', raw_attribution_weight)")) {
    rows.push_back(e.substr(e.find('|') + 1));
  }
  EXPECT_EQ(rows, (Rows{"t1|Paid|0.500000", "t2|Social|1.000000"}));
}

TEST_F(AttributionStatement, TimeDecayCreditsTouchesManyHalfLivesOld) {
  // A short half-life and a long lookback: touches some thousand
  // half-lives old weigh less than a double holds, yet they are all the
  // conversion has, and share its whole credit by their weights.
  model_.allocation_method = "time_decay";
  model_.time_decay_half_life_days = 0.05;  // 72 minutes
  model_.lookback_days = 200;
  add({{"o1", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"},
       {"t1", "Page Viewed", "2025-12-01 12:30:00", "u2", "google"},
       {"t2", "Page Viewed", "2025-12-01 13:42:00", "u2", "facebook"},
       {"o2", "Order Completed", "2026-03-10 12:30:00", "u2", std::nullopt, "90"},
       {"t3", "Page Viewed", "2025-11-01 12:30:00", "u3", "google"},
       {"t4", "Page Viewed", "2026-03-10 11:18:00", "u3", "facebook"},
       {"o3", "Order Completed", "2026-03-10 12:30:00", "u3", std::nullopt, "90"}});
  std::string user = "source:" + std::string(kShop) + ":u";
  EXPECT_EQ(edges(), (Rows{user + "1|-|Unattributed|1.000000", user + "3|t3|Paid|0.000000", user + "2|t1|Paid|0.333333",
                           user + "2|t2|Social|0.666667", user + "3|t4|Social|1.000000"}));
}

TEST_F(AttributionStatement, TimeDecayOfAHalfLifeOfLessThanAMillisecondCreditsTheLatestTouch) {
  // The half-life's seconds are too few to write without an exponent.
  model_.allocation_method = "time_decay";
  add({{"t1", "Page Viewed", "2026-03-10 12:00:00", "u1", "google"},
       {"t2", "Page Viewed", "2026-03-10 12:00:01", "u1", "facebook"},
       {"o1", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"}});
  const std::string user = "source:" + std::string(kShop) + ":u1";
  for (double days : {1e-9, 1e-12, 1e-300}) {
    model_.time_decay_half_life_days = days;
    EXPECT_EQ(edges(), (Rows{user + "|t1|Paid|0.000000", user + "|t2|Social|1.000000"})) << days;
  }
}

TEST_F(AttributionStatement, TimeDecayMatchesEachTouchsWeightOverItsConversionsTotal) {
  // Touches shared by two conversions, a tie for the latest touch and a
  // lone touch, each held against the weights summed by hand: every touch
  // weighs half as much per half-life of its age, and its credit is its
  // weight over its conversion's total.
  model_.allocation_method = "time_decay";
  add({{"t1", "Page Viewed", "2026-02-20 12:00:00", "u1", "google"},
       {"t2", "Page Viewed", "2026-03-03 18:45:10", "u1", "facebook"},
       {"o1", "Order Completed", "2026-03-05 09:00:00", "u1", std::nullopt, "40"},
       {"t3", "Page Viewed", "2026-03-09 23:59:59", "u1", "direct"},
       {"t4", "Page Viewed", "2026-03-10 12:00:00", "u1", "google"},
       {"o2", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"},
       {"t5", "Page Viewed", "2026-03-01 06:00:00", "u2", "google"},
       {"t6", "Page Viewed", "2026-03-08 06:00:00", "u2", "facebook"},
       {"t7", "Page Viewed", "2026-03-08 06:00:00", "u2", "direct"},
       {"o3", "Order Completed", "2026-03-10 06:00:00", "u2", std::nullopt, "10"},
       {"t8", "Page Viewed", "2026-02-10 00:00:00", "u3", "facebook"},
       {"o4", "Order Completed", "2026-03-10 00:00:00", "u3", std::nullopt, "5"}});
  for (double days : {7.0, 1.0, 0.25}) {
    model_.time_decay_half_life_days = days;
    auto r = conn().query(fmt::format(
        "WITH conversion AS (SELECT event_key AS conversion_key, user_id, event_time AS at FROM tarvo.canonical_events "
        "WHERE event_name = 'Order Completed'), touch AS (SELECT event_key AS touch_key, user_id, event_time AS at "
        "FROM tarvo.canonical_events WHERE event_name = 'Page Viewed'), weighed AS (SELECT conversion_key, touch_key, "
        "pow(0.5, date_diff('second', touch.at, conversion.at) / {0}) AS weight FROM conversion JOIN touch USING "
        "(user_id) WHERE touch.at <= conversion.at AND touch.at >= conversion.at - INTERVAL 30 DAY), by_hand AS "
        "(SELECT *, weight / sum(weight) OVER (PARTITION BY conversion_key) AS credit FROM weighed), statement AS "
        "(SELECT split_part(conversion_id, ':', 2) AS conversion_key, split_part(observation_id, ':', 2) AS "
        "touch_key, raw_attribution_weight AS weight, attribution_credit AS credit FROM ({1}) WHERE observation_id "
        "IS NOT NULL) SELECT count(*), count(*) FILTER (WHERE by_hand.credit IS NULL OR statement.credit IS NULL OR "
        "abs(by_hand.credit - statement.credit) > 1e-12 OR abs(by_hand.weight - statement.weight) > 1e-12), (SELECT "
        "max(abs(total - 1)) FROM (SELECT sum(credit) AS total FROM statement GROUP BY conversion_key)) < 1e-12 FROM "
        "by_hand FULL JOIN statement USING (conversion_key, touch_key)",
        days * 86400, statement(2026y / March / 1d, 2026y / March / 10d)));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r->int64(0, 0), 10) << days;
    EXPECT_EQ(*r->int64(0, 1), 0) << days;
    EXPECT_EQ(*r->boolean(0, 2), true) << days;
  }
}

TEST_F(AttributionStatement, LookbackCountsWholeDaysBackToTheSecond) {
  model_.lookback_days = 1;
  add({{"t0", "Page Viewed", "2026-03-09 12:29:59", "u1", "google"},
       {"t1", "Page Viewed", "2026-03-09 12:30:00", "u1", "facebook"},
       {"o1", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"}});
  EXPECT_EQ(edges(), (Rows{"source:" + std::string(kShop) + ":u1|t1|Social|1.000000"}));
}

TEST_F(AttributionStatement, ReportingDaysAreWholeLocalDaysAcrossDaylightSaving) {
  model_.reporting_timezone = "America/New_York";
  // 2026-03-08 begins at 05:00Z (EST) and ends at 04:00Z (EDT); 2026-11-01
  // begins at 04:00Z (EDT) and ends at 05:00Z (EST).
  add({{"a", "Order Completed", "2026-03-08 04:59:00", "u1"},
       {"b", "Order Completed", "2026-03-08 05:00:00", "u1"},
       {"c", "Order Completed", "2026-03-09 03:59:00", "u1"},
       {"d", "Order Completed", "2026-03-09 04:00:00", "u1"},
       {"e", "Order Completed", "2026-11-01 03:59:00", "u1"},
       {"f", "Order Completed", "2026-11-01 04:00:00", "u1"},
       {"g", "Order Completed", "2026-11-02 04:59:00", "u1"},
       {"h", "Order Completed", "2026-11-02 05:00:00", "u1"}});
  auto counted = [&](year_month_day day) {
    auto r = conn().query(
        fmt::format("SELECT string_agg(split_part(conversion_id, ':', 2), ',' ORDER BY conversion_at) FROM ({})",
                    statement(day, day)));
    EXPECT_TRUE(r) << r.error().chain();
    return r ? r->text(0, 0)->value_or("") : "";
  };
  EXPECT_EQ(counted(2026y / March / 8d), "b,c");
  EXPECT_EQ(counted(2026y / November / 1d), "f,g");
}

TEST_F(AttributionStatement, FirstOccurrenceIsSoughtOverTheWholeHistory) {
  model_.conversions[0].occurrence_scope = "first";
  add({{"o0", "Order Completed", "2026-01-10 12:00:00", "u1"},
       {"o1", "Order Completed", "2026-03-10 12:00:00", "u1"},
       {"o2", "Order Completed", "2026-03-10 13:00:00", "u2"}});
  EXPECT_EQ(edges(), (Rows{"source:" + std::string(kShop) + ":u2|-|Unattributed|1.000000"}));
  model_.conversions[0].occurrence_scope = "repeat";
  EXPECT_EQ(edges(), (Rows{"source:" + std::string(kShop) + ":u1|-|Unattributed|1.000000"}));
}

TEST_F(AttributionStatement, FallbackChannelsCountOnlyWithoutAnIncludedTouch) {
  model_.direct_policy = "ignore_when_non_direct";
  channels_[2].role = "direct";
  add({{"t1", "Page Viewed", "2026-03-10 08:00:00", "u1", "direct"},
       {"t2", "Page Viewed", "2026-03-10 09:00:00", "u1", "google"},
       {"o1", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"},
       {"t3", "Page Viewed", "2026-03-10 08:00:00", "u2", "direct"},
       {"o2", "Order Completed", "2026-03-10 12:30:00", "u2", std::nullopt, "50"}});
  std::string u1 = "source:" + std::string(kShop) + ":u1";
  std::string u2 = "source:" + std::string(kShop) + ":u2";
  EXPECT_EQ(edges(), (Rows{u2 + "|t3|Direct|1.000000", u1 + "|t2|Paid|1.000000"}));
  // Treated per channel instead: "exclude" removes the channel's touches altogether.
  model_.direct_policy.reset();
  model_.channel_treatment = std::map<std::string, std::string>{{"bucket_direct", "exclude"}};
  EXPECT_EQ(edges(), (Rows{u2 + "|-|Unattributed|1.000000", u1 + "|t2|Paid|1.000000"}));
}

TEST_F(AttributionStatement, LookbackCountsWholeDaysAcrossAClockChange) {
  // 24 hours before 13:00 on the day New York's clocks go forward is 12:00
  // the day before: the lookback counts instants, not local clock times.
  model_.lookback_days = 1;
  model_.reporting_timezone = "America/New_York";
  add({{"t0", "Page Viewed", "2026-03-07 16:59:59", "u1", "google"},
       {"t1", "Page Viewed", "2026-03-07 17:00:00", "u1", "facebook"},
       {"o1", "Order Completed", "2026-03-08 17:00:00", "u1", std::nullopt, "90"}});
  EXPECT_EQ(edges(2026y / March / 8d, 2026y / March / 8d),
            (Rows{"source:" + std::string(kShop) + ":u1|t1|Social|1.000000"}));
}

TEST_F(AttributionStatement, SessionsAreNativeOrDerivedByTheIdleGap) {
  // u1 has no native sessions: t2 is 20 minutes after t1 (the same session,
  // so it collapses into t1), t3 70 minutes after t2 (a new one). u2's t4
  // and t5 share the native session n1; t6 has none, 5 minutes after t5:
  // its derived session is dated from t4, which began the run of events
  // within the idle gap, and is not n1.
  run(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, marketing, "
      "session_id, source_value, source_currency, is_deleted) VALUES "
      "('t1', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:00:00', 'u1', {{'utm_source': 'google'}}, NULL, NULL, "
      "'usd', false), "
      "('t2', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:20:00', 'u1', {{'utm_source': 'facebook'}}, NULL, NULL, "
      "'usd', false), "
      "('t3', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 09:30:00', 'u1', {{'utm_source': 'facebook'}}, NULL, NULL, "
      "'usd', false), "
      "('o1', {0}, 'Order Completed', TIMESTAMP '2026-03-10 12:30:00', 'u1', NULL, NULL, 90, 'usd', false), "
      "('t4', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:00:00', 'u2', {{'utm_source': 'google'}}, 'n1', NULL, "
      "'usd', false), "
      "('t5', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:10:00', 'u2', {{'utm_source': 'facebook'}}, 'n1', NULL, "
      "'usd', false), "
      "('t6', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:15:00', 'u2', {{'utm_source': 'direct'}}, NULL, NULL, "
      "'usd', false), "
      "('o2', {0}, 'Order Completed', TIMESTAMP '2026-03-10 13:30:00', 'u2', NULL, 'n2', 50, 'usd', false)",
      sqltext::literal(kShop)));
  std::string u1 = "source:" + std::string(kShop) + ":u1";
  std::string u2 = "source:" + std::string(kShop) + ":u2";
  EXPECT_EQ(edges(), (Rows{u1 + "|t1|Paid|0.500000", u1 + "|t3|Social|0.500000", u2 + "|t4|Paid|0.500000",
                           u2 + "|t6|Direct|0.500000"}));
  // A session's key is the SHA-256 of the person, the source, its native
  // id or its first observation, and the session contract.
  auto keys = conn().query(fmt::format(
      "SELECT string_agg(split_part(observation_id, ':', 2) || '=' || session_id, ',' ORDER BY observation_id) FROM "
      "({})",
      statement(2026y / March / 10d, 2026y / March / 10d)));
  ASSERT_TRUE(keys) << keys.error().chain();
  auto digest = [&](const std::string& text) {
    auto d = conn().query(fmt::format("SELECT sha256({})", sqltext::literal(text)));
    return d ? d->text(0, 0)->value_or("") : "";
  };
  std::string shop = kShop;
  EXPECT_EQ(keys->text(0, 0)->value_or(""),
            "t1=" + digest(u1 + ":" + shop + ":derived:" + shop + ":t1:sessions:v1:test") +
                ",t3=" + digest(u1 + ":" + shop + ":derived:" + shop + ":t3:sessions:v1:test") +
                ",t4=" + digest(u2 + ":" + shop + ":native:n1:sessions:v1:test") +
                ",t6=" + digest(u2 + ":" + shop + ":derived:" + shop + ":t4:sessions:v1:test"));
}

TEST_F(AttributionStatement, PeopleAreKeyedByIdentifiersOrUserIds) {
  // u3 is known by an e-mail identifier alone; an event whose user id is
  // blank and whose identifier is of the tarvo_id system has no person, so
  // its conversion has no touch.
  run(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, marketing, "
      "session_id, id_system, scope, identifier_value, is_deleted) VALUES "
      "('t1', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:00:00', NULL, {{'utm_source': 'google'}}, 's1', 'email', "
      "'shop', 'a@example.com', false), "
      "('o1', {0}, 'Order Completed', TIMESTAMP '2026-03-10 12:00:00', NULL, NULL, 's2', 'email', 'shop', "
      "'a@example.com', false), "
      "('t2', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:00:00', '  ', {{'utm_source': 'google'}}, 's3', NULL, "
      "NULL, NULL, false), "
      "('o2', {0}, 'Order Completed', TIMESTAMP '2026-03-10 12:10:00', '  ', NULL, 's4', NULL, NULL, NULL, false), "
      "('t3', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:00:00', NULL, {{'utm_source': 'google'}}, 's5', "
      "'tarvo_id', 'shop', 'x1', false), "
      "('o3', {0}, 'Order Completed', TIMESTAMP '2026-03-10 12:20:00', NULL, NULL, 's6', 'tarvo_id', 'shop', 'x1', "
      "false)",
      sqltext::literal(kShop)));
  auto r = conn().query(fmt::format(
      "SELECT string_agg(split_part(conversion_id, ':', 2) || '|' || COALESCE(customer_id, '-') || '|' || "
      "COALESCE(split_part(observation_id, ':', 2), '-') || '|' || channel, ',' ORDER BY conversion_id) FROM ({})",
      statement(2026y / March / 10d, 2026y / March / 10d)));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->text(0, 0)->value_or(""),
            "o1|raw:shop:email:a@example.com|t1|Paid,o2|-|-|Unattributed,o3|-|-|Unattributed");
}

TEST_F(AttributionStatement, UShapedTiesShareTheirEndsCredit) {
  // Two touches at the first moment share its 0.4; with only the two ends
  // and no middle the ends take 0.5 each.
  add({{"t1", "Page Viewed", "2026-03-10 08:00:00", "u1", "google"},
       {"t2", "Page Viewed", "2026-03-10 08:00:00", "u1", "facebook"},
       {"t3", "Page Viewed", "2026-03-10 09:00:00", "u1", "facebook"},
       {"t4", "Page Viewed", "2026-03-10 10:00:00", "u1", "newsletter"},
       {"o1", "Order Completed", "2026-03-10 12:30:00", "u1", std::nullopt, "90"},
       {"t5", "Page Viewed", "2026-03-10 08:00:00", "u2", "google"},
       {"t6", "Page Viewed", "2026-03-10 09:00:00", "u2", "facebook"},
       {"o2", "Order Completed", "2026-03-10 12:30:00", "u2", std::nullopt, "50"}});
  model_.allocation_method = "u_shaped";
  Rows credits;
  for (const auto& e : edges()) credits.push_back(e.substr(e.find('|') + 1));
  EXPECT_EQ(credits, (Rows{"t1|Paid|0.200000", "t2|Social|0.200000", "t5|Paid|0.500000", "t3|Social|0.200000",
                           "t6|Social|0.500000", "t4|Other|0.400000"}));
}

TEST_F(AttributionStatement, OneClickCountsOnceAndSessionsKeepTheirClicks) {
  // t1 and t2 carry one click id: the touch of the higher channel (Paid)
  // stands for both, though it came later. t3, t4 and t5 share the native
  // session n1: t4 has a click id and is kept, t5 has the campaign of the
  // session's first touch and collapses into it.
  run(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, marketing, "
      "session_id, source_value, source_currency, is_deleted) VALUES "
      "('t1', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:00:00', 'u1', {{'utm_source': 'facebook', 'click_id': "
      "'c1', 'click_id_type': 'gclid'}}, 's1', NULL, 'usd', false), "
      "('t2', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 09:00:00', 'u1', {{'utm_source': 'google', 'click_id': "
      "'c1', 'click_id_type': 'gclid'}}, 's2', NULL, 'usd', false), "
      "('t3', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 10:00:00', 'u1', {{'utm_source': 'facebook'}}, 'n1', NULL, "
      "'usd', false), "
      "('t4', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 10:30:00', 'u1', {{'utm_source': 'direct', 'click_id': "
      "'c2', 'click_id_type': 'gclid'}}, 'n1', NULL, 'usd', false), "
      "('t5', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 10:40:00', 'u1', {{'utm_source': 'newsletter'}}, 'n1', "
      "NULL, 'usd', false), "
      "('o1', {0}, 'Order Completed', TIMESTAMP '2026-03-10 12:30:00', 'u1', NULL, 'n2', 90, 'usd', false)",
      sqltext::literal(kShop)));
  for (const char* method : {"linear", "time_decay", "first_touch"}) {
    model_.allocation_method = method;
    Rows credits;
    for (const auto& e : edges(2026y / March / 10d, 2026y / March / 10d, "interaction_id")) {
      credits.push_back(e.substr(e.find('|') + 1));
    }
    EXPECT_EQ(credits,
              (Rows{"t2|Paid|gclid:c1", "t3|Social|observation:" + std::string(kShop) + ":t3", "t4|Direct|gclid:c2"}))
        << method;
  }
  model_.allocation_method = "linear";
  EXPECT_EQ(edges().front().substr(edges().front().find('|') + 1), "t2|Paid|0.333333");
}

TEST_F(AttributionStatement, ASessionsLaterPagesCountOnlyWhenTheyNameAnotherCampaign) {
  // Each person's pages share one native session. u1 came from a Google ad
  // and saw two more pages with no campaign or referrer: one visit, not two
  // direct ones. u4 the same, its later pages referred by the site's own
  // pages, as browsers write them; u5 in a single-page app, whose later page
  // keeps the landing page's referrer. u2 switched from Facebook to Google
  // and saw a second page of it: two touches, not three. u3 switched back:
  // three touches. Each page without a campaign was a touch of its own
  // (Direct took two thirds of u1's linear credit, and all of its last
  // touch), as was each page of the campaign a session had switched to.
  struct Page {
    std::string key, user, at, source;
    std::optional<std::string> campaign;
    std::optional<std::string> referrer = std::nullopt;
  };
  const std::vector<Page> pages = {
      {"a1", "u1", "10:00:00", "google", "gcamp"},
      {"a2", "u1", "10:05:00", "direct", std::nullopt},
      {"a3", "u1", "10:10:00", "direct", std::nullopt},
      {"b1", "u2", "10:00:00", "facebook", "fcamp"},
      {"b2", "u2", "10:05:00", "google", "gcamp"},
      {"b3", "u2", "10:10:00", "google", "gcamp"},
      {"c1", "u3", "10:00:00", "google", "gcamp"},
      {"c2", "u3", "10:05:00", "facebook", "fcamp"},
      {"c3", "u3", "10:10:00", "google", "gcamp"},
      {"d1", "u4", "10:00:00", "google", "gcamp", "https://www.google.com/"},
      {"d2", "u4", "10:05:00", "direct", std::nullopt, "https://shop.test/landing?utm_campaign=gcamp"},
      {"d3", "u4", "10:10:00", "direct", std::nullopt, "https://shop.test/p2"},
      {"e1", "u5", "10:00:00", "facebook", std::nullopt, "https://l.facebook.com/"},
      {"e2", "u5", "10:05:00", "direct", std::nullopt, "https://l.facebook.com/"},
  };
  for (const auto& p : pages) {
    run(fmt::format(
        "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, marketing, "
        "session_id, source_currency, properties, is_deleted) VALUES ({}, {}, 'Page Viewed', TIMESTAMP '2026-03-10 "
        "{}', {}, {{'utm_source': {}, 'utm_campaign': {}, 'referrer_url': {}}}, {}, 'usd', '{{}}', false)",
        sqltext::literal(p.key), sqltext::literal(kShop), p.at, sqltext::literal(p.user), sqltext::literal(p.source),
        p.campaign ? sqltext::literal(*p.campaign) : "NULL", p.referrer ? sqltext::literal(*p.referrer) : "NULL",
        sqltext::literal("n-" + p.user)));
  }
  std::vector<Event> orders;
  for (const char* user : {"u1", "u2", "u3", "u4", "u5"}) {
    orders.push_back({fmt::format("o-{}", user), "Order Completed", "2026-03-10 10:30:00", user, std::nullopt, "30"});
  }
  add(orders);
  struct Case {
    const char* method;
    Rows credits;
  } cases[] = {
      {"linear",
       {"a1|Paid|1.000000", "b1|Social|0.500000", "b2|Paid|0.500000", "c1|Paid|0.333333", "c2|Social|0.333333",
        "c3|Paid|0.333333", "d1|Paid|1.000000", "e1|Social|1.000000"}},
      {"last_touch",
       {"a1|Paid|1.000000", "b2|Paid|1.000000", "c3|Paid|1.000000", "d1|Paid|1.000000", "e1|Social|1.000000"}},
  };
  for (const auto& c : cases) {
    model_.allocation_method = c.method;
    Rows credits;
    for (const auto& e : edges()) {
      if (!e.ends_with("|0.000000")) credits.push_back(e.substr(e.find('|') + 1));
    }
    std::sort(credits.begin(), credits.end());
    EXPECT_EQ(credits, c.credits) << c.method;
  }
}

TEST_F(AttributionStatement, RefusesWhatItCannotState) {
  auto refused = [&](year_month_day start, year_month_day end) {
    auto text = attempt(start, end);
    return text ? std::string("stated") : text.error();
  };
  EXPECT_EQ(refused(2026y / March / 11d, 2026y / March / 10d), "The start date must be on or before the end date.");
  model_.reporting_timezone = "Mars/Olympus";
  EXPECT_EQ(refused(2026y / March / 10d, 2026y / March / 10d), "Mars/Olympus is not a time zone");
  model_.reporting_timezone = "UTC";
  conversion_ids_ = {"signups"};
  EXPECT_EQ(refused(2026y / March / 10d, 2026y / March / 10d), "Select a conversion of this model.");
  conversion_ids_.clear();
  settings_.participating_source_ids.clear();
  EXPECT_EQ(refused(2026y / March / 10d, 2026y / March / 10d),
            "Order Completed comes from a source that does not take part in attribution. Add it under Attribution › "
            "Settings.");
  model_.eligible_evidence_types.push_back("self_report");
  EXPECT_EQ(refused(2026y / March / 10d, 2026y / March / 10d), "qel does not take self-reported answers yet.");
}

TEST_F(AttributionStatement, ValuePropertiesReadTheirJsonPath) {
  model_.conversions[0].value_property = "properties.properties.amount";
  run(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, properties) VALUES "
      "('o1', {}, 'Order Completed', TIMESTAMP '2026-03-10 12:00:00', 'u1', '{{\"amount\": 12.5, \"a\\\\\": 7, "
      "\"*\": 3, \"n\": {{\"*\": 4, \"m\": 1}}, \"a/b~c\": {{\"*\": 5}}}}')",
      sqltext::literal(kShop)));
  auto value = [&] {
    auto r = conn().query(fmt::format("SELECT CAST(conversion_value_reporting AS VARCHAR) FROM ({})",
                                      statement(2026y / March / 10d, 2026y / March / 10d)));
    EXPECT_TRUE(r) << r.error().chain();
    return r ? r->text(0, 0)->value_or("NULL") : "";
  };
  EXPECT_EQ(value(), "12.500000000");
  // A key that ends in a backslash is still the one key.
  model_.conversions[0].value_property = "a\\";
  EXPECT_EQ(value(), "7.000000000");
  // A key named * is that one key, not the warehouse's wildcard over every
  // member, also under another key and beside keys that hold "/" and "~".
  for (auto [property, want] : {std::pair{"*", "3.000000000"}, std::pair{"properties.n.*", "4.000000000"},
                                std::pair{"a/b~c.*", "5.000000000"}}) {
    model_.conversions[0].value_property = property;
    EXPECT_EQ(value(), want) << property;
  }
  EXPECT_EQ(sql::json_path("a/b~c.*"), "/a~1b~0c/*");
  EXPECT_EQ(sql::json_path("a*.b"), R"($."a*"."b")");
  EXPECT_EQ(sql::json_path("a.b"), R"($."a"."b")");
  EXPECT_EQ(sql::json_path(R"(say"hi)"), R"($."say\"hi")");
}

TEST_F(AttributionStatement, TrafficCountsSessionsOnTheirFirstEventInThePeriod) {
  // Native sessions count once; without one, a session starts after the
  // idle gap; an event that continues a session of the day before opens none.
  add({{"a0", "Page Viewed", "2026-03-10 07:00:00", "u1", "google"}});
  run(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, marketing, "
      "session_id, is_deleted) VALUES ('a1', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 08:00:00', 'u1', "
      "{{'utm_source': 'google'}}, 'n1', false), ('a2', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 11:00:00', 'u1', "
      "{{'utm_source': 'google'}}, 'n1', false)",
      sqltext::literal(kShop)));
  run(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, marketing, "
      "is_deleted) VALUES ('b0', {0}, 'Page Viewed', TIMESTAMP '2026-03-09 23:50:00', 'u2', {{'utm_source': "
      "'facebook'}}, false), ('b1', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 00:10:00', 'u2', {{'utm_source': "
      "'facebook'}}, false), ('b2', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 00:30:00', 'u2', {{'utm_source': "
      "'facebook'}}, false), ('b3', {0}, 'Page Viewed', TIMESTAMP '2026-03-10 01:31:00', 'u2', NULL, false), "
      "('c1', {0}, 'Sales Ready', TIMESTAMP '2026-03-10 05:00:00', 'u3', NULL, false)",
      sqltext::literal(kShop)));
  auto text = sql::traffic_statement({.grouping = grouping_,
                                      .settings = settings_,
                                      .sessions = sessions_,
                                      .reporting_timezone = "UTC",
                                      .start = 2026y / March / 10d,
                                      .end = 2026y / March / 10d});
  ASSERT_TRUE(text) << text.error();
  auto r =
      conn().query(fmt::format("SELECT string_agg(channel || '=' || sessions, ',' ORDER BY channel) FROM ({})", *text));
  ASSERT_TRUE(r) << r.error().chain();
  // u1: a0's session and n1 (a2 hours later still in it); u2: b3 after an
  // hour's gap; u3's rule event opens nothing.
  EXPECT_EQ(r->text(0, 0)->value_or(""), "Other=1,Paid=2");
  auto reversed = sql::traffic_statement({.grouping = grouping_,
                                          .settings = settings_,
                                          .sessions = sessions_,
                                          .reporting_timezone = "UTC",
                                          .start = 2026y / March / 11d,
                                          .end = 2026y / March / 10d});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error(), "The start date must be on or before the end date.");
}

TEST(AttributionLocalMidnight, TakesTheEarlierInstantOrOneInTheMorning) {
  auto utc = [](year_month_day d, std::string_view zone) {
    auto at = sql::local_midnight(d, zone);
    return at ? date::format("%Y-%m-%d %H:%M:%S", *at) : at.error();
  };
  EXPECT_EQ(utc(2026y / March / 8d, "America/New_York"), "2026-03-08 05:00:00");
  EXPECT_EQ(utc(2026y / March / 9d, "America/New_York"), "2026-03-09 04:00:00");
  // Havana skips its midnight in March and has two in November.
  EXPECT_EQ(utc(2026y / March / 8d, "America/Havana"), "2026-03-08 05:00:00");
  EXPECT_EQ(utc(2026y / November / 1d, "America/Havana"), "2026-11-01 04:00:00");
  EXPECT_EQ(utc(2026y / March / 8d, "Nowhere/Town"), "Nowhere/Town is not a time zone");
}

}  // namespace
