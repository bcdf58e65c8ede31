#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "duck/duck.hpp"
#include "engine/control/alerts.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/metrics/alerts.hpp"
#include "support/metrics_fixture.hpp"

namespace tarvo_engine::metrics::alerts {
namespace {

namespace ca = control::alerts;
namespace cm = control::metrics;
using control::test::utc;

dates::Date day(int y, unsigned m, unsigned d) {
  return std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d);
}

TEST(AlertRuleValidation, RefusesInOrder) {
  struct Case {
    std::string name, kind, op;
    double value;
    std::optional<std::string> unit, baseline;
    std::string period = "day", frequency = "day", status = "active";
    const char* sentence;  // nullptr: valid
  } cases[] = {
      {"   ",
       "threshold",
       "above",
       1,
       {},
       {},
       "day",
       "day",
       "active",
       "Alert name must be between 1 and 200 characters."},
      {std::string(201, 'a'),
       "threshold",
       "above",
       1,
       {},
       {},
       "day",
       "day",
       "active",
       "Alert name must be between 1 and 200 characters."},
      {"x",
       "threshold",
       "above",
       std::nan(""),
       {},
       {},
       "day",
       "day",
       "active",
       "Alert threshold value must be a finite number."},
      {"x",
       "threshold",
       "rises",
       1,
       {},
       {},
       "day",
       "day",
       "active",
       R"(Threshold alert operator must be "above" or "below".)"},
      {"x",
       "threshold",
       "above",
       1,
       "percent",
       {},
       "day",
       "day",
       "active",
       "Threshold alerts must not specify change_unit or change_baseline."},
      {"x", "change", "grows", 0, "percent", "previous_period", "day", "day", "active",
       R"(Change alert operator must be "rises", "falls", or "changes".)"},
      {"x", "change", "rises", 0, "percent", "previous_period", "day", "day", "active",
       "Change alert value must be greater than 0."},
      {"x",
       "change",
       "rises",
       5,
       {},
       "previous_period",
       "day",
       "day",
       "active",
       R"(Change alert unit must be "percent" or "absolute".)"},
      {"x",
       "change",
       "rises",
       5,
       "percent",
       {},
       "day",
       "day",
       "active",
       R"(Change alert baseline must be "previous_period" or "same_period_last_year".)"},
      {"x",
       "trend",
       "rises",
       5,
       {},
       {},
       "day",
       "day",
       "active",
       R"(Condition kind must be "threshold" or "change", got "trend".)"},
      {"x",
       "threshold",
       "above",
       1,
       {},
       {},
       "year",
       "day",
       "active",
       R"(Alert period must be "day", "week", or "month".)"},
      {"x",
       "threshold",
       "above",
       1,
       {},
       {},
       "day",
       "month",
       "active",
       R"(Notification frequency must be "hour", "day", or "week".)"},
      {"x", "threshold", "above", 1, {}, {}, "day", "day", "Active", R"(Alert status must be "active" or "paused".)"},
      {" \u00e9" + std::string(), "threshold", "below", -3, {}, {}, "week", "hour", "paused", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ca::validate_rule({c.name, c.kind, c.op, c.value, c.unit, c.baseline, c.period, c.frequency, c.status});
    if (c.sentence == nullptr) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->name, "\u00e9");
    } else {
      ASSERT_FALSE(r) << c.sentence;
      EXPECT_EQ(r.error(), c.sentence);
    }
  }
  // 200 letters of two bytes each are 200 characters.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  EXPECT_TRUE(ca::validate_rule({wide, "threshold", "above", 1, {}, {}, "day", "day", "active"}));
}

TEST(AlertRuleValidation, DescribesConditions) {
  EXPECT_EQ(ca::describe_rule_condition("threshold", "above", 1000, {}, {}, "day"), "above 1000 per day");
  EXPECT_EQ(ca::describe_rule_condition("threshold", "below", 0.1 + 0.2, {}, {}, "week"), "below 0.3 per week");
  EXPECT_EQ(ca::describe_rule_condition("change", "falls", 12.5, "percent", "same_period_last_year", "month"),
            "falls by more than 12.5% vs same period last year (month)");
  EXPECT_EQ(ca::describe_rule_condition("change", "changes", 5, "absolute", "previous_period", "week"),
            "changes by more than 5 vs previous period (week)");
  EXPECT_EQ(ca::describe_rule_condition("change", "rises", 0.33333, "absolute", "previous_period", "day"),
            "rises by more than 0.3333 vs previous period (day)");
}

TEST(AlertPeriods, GridsAndConditions) {
  // A Sunday looks at the week that ended the Sunday before; Monday at the one just ended.
  EXPECT_EQ(latest_complete_period_start(day(2026, 3, 8), Grain::Week), day(2026, 2, 23));
  EXPECT_EQ(latest_complete_period_start(day(2026, 3, 9), Grain::Week), day(2026, 3, 2));
  EXPECT_EQ(latest_complete_period_start(day(2026, 3, 1), Grain::Month), day(2026, 2, 1));
  EXPECT_EQ(latest_complete_period_start(day(2026, 3, 31), Grain::Month), day(2026, 2, 1));
  EXPECT_EQ(latest_complete_period_start(day(2026, 1, 15), Grain::Month), day(2025, 12, 1));
  dates::DateRange range;
  auto grid = complete_period_grid(day(2026, 3, 4), Grain::Day, 3, &range);
  EXPECT_EQ(grid, (std::vector<dates::Date>{day(2026, 3, 1), day(2026, 3, 2), day(2026, 3, 3)}));
  EXPECT_EQ(range, (dates::DateRange{"2026-03-01", "2026-03-03"}));
  complete_period_grid(day(2026, 3, 4), Grain::Month, 2, &range);
  EXPECT_EQ(range, (dates::DateRange{"2026-01-01", "2026-02-28"}));

  auto change = condition_from_parts("change", "falls", "percent", "previous_period", 10).value();
  auto e = evaluate_condition(change, Grain::Day, {100.0, 80.0}, 1);
  EXPECT_EQ(e.kind, Evaluation::Firing);
  EXPECT_EQ(e.baseline, 100);
  EXPECT_EQ(evaluate_condition(change, Grain::Day, {0.0, 80.0}, 1).reason,
            "The comparison period is 0, so a % change cannot be measured");
  EXPECT_EQ(evaluate_condition(change, Grain::Day, {std::nullopt, 80.0}, 1).reason, "No value for the previous period");
  // A change of exactly the rule's percent is no change of more than it.
  // Amounts in cents too, whose differences are not exact in binary.
  struct Bound {
    const char* op;
    const char* unit;
    double value, before, after;
  } bounds[] = {
      {"rises", "percent", 7, 100.0, 107.0},   {"falls", "percent", 7, 100.0, 93.0},
      {"changes", "percent", 7, 100.0, 107.0}, {"rises", "percent", 7, 300.0, 321.0},
      {"rises", "percent", 25, 2.4, 3.0},      {"rises", "percent", 25, 3.8, 4.75},
      {"falls", "percent", 20, 3.0, 2.4},      {"rises", "absolute", 0.1, 2.4, 2.5},
      {"changes", "absolute", 0.6, 3.0, 2.4},  {"rises", "percent", 5, 1234567.89, 1296296.2845},
  };
  for (const auto& b : bounds) {
    auto rule = condition_from_parts("change", b.op, b.unit, "previous_period", b.value).value();
    EXPECT_EQ(evaluate_condition(rule, Grain::Day, {b.before, b.after}, 1).kind, Evaluation::Ok)
        << b.op << " " << b.before << " to " << b.after;
    const double cent = b.after > b.before ? 0.01 : -0.01;
    EXPECT_EQ(evaluate_condition(rule, Grain::Day, {b.before, b.after + cent}, 1).kind, Evaluation::Firing)
        << b.op << " " << b.before << " to " << b.after + cent;
  }
  auto absolute = condition_from_parts("change", "rises", "absolute", "previous_period", 10).value();
  EXPECT_EQ(evaluate_condition(absolute, Grain::Day, {0.0, 11.0}, 1).kind, Evaluation::Firing);
  // Sums in binary of amounts in cents are on a bound they reach exactly.
  auto above = condition_from_parts("threshold", "above", {}, {}, 0.3).value();
  EXPECT_EQ(evaluate_condition(above, Grain::Day, {0.1 + 0.2}, 0).kind, Evaluation::Ok);
  EXPECT_EQ(evaluate_condition(above, Grain::Day, {0.31}, 0).kind, Evaluation::Firing);
  auto below = condition_from_parts("threshold", "below", {}, {}, 0.8).value();
  EXPECT_EQ(evaluate_condition(below, Grain::Day, {0.7 + 0.1}, 0).kind, Evaluation::Ok);
  EXPECT_EQ(evaluate_condition(below, Grain::Day, {0.79}, 0).kind, Evaluation::Firing);
  // A sale and its refund net out to 0, or a hair off it in binary.
  auto positive = condition_from_parts("threshold", "above", {}, {}, 0).value();
  EXPECT_EQ(evaluate_condition(positive, Grain::Day, {0.1 + 0.2 - 0.3}, 0).kind, Evaluation::Ok);
  EXPECT_EQ(evaluate_condition(positive, Grain::Day, {0.01}, 0).kind, Evaluation::Firing);
  auto rise = condition_from_parts("change", "rises", "percent", "previous_period", 10).value();
  EXPECT_EQ(evaluate_condition(rise, Grain::Day, {0.1 + 0.2 - 0.3, 5.0}, 1).reason,
            "The comparison period is 0, so a % change cannot be measured");
  auto threshold = condition_from_parts("threshold", "below", {}, {}, 10).value();
  EXPECT_EQ(evaluate_condition(threshold, Grain::Day, {std::nullopt}, 0).reason, "No value for this period");
  EXPECT_EQ(evaluate_condition(threshold, Grain::Day, {10.0}, 0).kind, Evaluation::Ok);  // strictly below
  EXPECT_EQ(condition_from_parts("change", "grows", "percent", "previous_period", 1).error(),
            R"(Invalid change operator "grows".)");
  EXPECT_EQ(parse_grain("hour").error(), R"(Alert period must be day, week, or month; got "hour".)");
}

constexpr const char* kWarehouse = R"sql(
CREATE SCHEMA models;
CREATE TABLE models.events (event_name VARCHAR, user_id VARCHAR, vuid VARCHAR, event_time TIMESTAMPTZ,
                            source_id VARCHAR, utm_source VARCHAR, properties VARCHAR);
INSERT INTO models.events VALUES
  ('purchase', 'u1', 'u1', '2026-03-01 12:00:00+00', 's1', 'google', '{"value": 20}'),
  ('purchase', 'u1', 'u1', '2026-03-02 12:00:00+00', 's1', 'google', '{"value": 5}'),
  ('purchase', 'u1', 'u1', '2026-03-03 12:00:00+00', 's1', 'google', '{"value": 4}'),
  ('purchase', 'u1', 'u1', '2026-03-04 12:00:00+00', 's1', 'google', '{"value": 50}');
)sql";

class AlertChecks : public metrics::test::MetricsFixture {
 protected:
  void SetUp() override {
    MetricsFixture::SetUp();
    open_warehouse(kWarehouse);
    env_.now = [this] { return now; };
    cm::SavedMetricInput in{.id = "sales", .name = "Sales", .status = "active"};
    in.definition =
        decode::read_json(
            R"({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",)"
            R"("eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}})")
            .value();
    ASSERT_TRUE(cm::create_saved_metric(db(), in));
  }

  ca::AlertRule rule(ca::AlertRuleInput in) {
    auto r = ca::create_alert_rule(db(), "sales", in);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ca::AlertRule{};
  }

  CheckResponse check(const ca::AlertRule& r, bool force = false) {
    auto c = check_alert_rule(env_, r, now, force);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : CheckResponse{};
  }

  std::chrono::system_clock::time_point now = utc(2026, 3, 3, 9);
};

// A check writes its judgement only over the rule it read: an edit made
// while it ran clears the state for the rule to be judged again, and the
// check's state, judged under the rule before the edit, does not undo that.
TEST_F(AlertChecks, AnEditDuringACheckIsNotUndoneByIt) {
  auto r = rule({.name = "Low", .condition_kind = "threshold", .op = "below", .value = 10, .period = "day"});
  auto first = check(r, true);
  ASSERT_EQ(first.rule.state, "firing");
  // The check read the rule (first.rule); the user raises the bound meanwhile.
  auto edited = ca::update_alert_rule(db(), "sales", r.id, {.value = 1e12});
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ((*edited)->state, std::nullopt);
  EXPECT_EQ(check(first.rule, true).outcome, "not_due");
  auto stored = ca::alert_rule(db(), r.id).value().value();
  EXPECT_EQ(stored.value, 1e12);
  EXPECT_EQ(stored.state, std::nullopt) << "the edit's reset stands";
  EXPECT_EQ(stored.last_period_start, std::nullopt);
  // The next check judges the period under the edited rule.
  auto judged = check(stored, true);
  EXPECT_EQ(judged.outcome, "baseline");
  EXPECT_EQ(judged.rule.state, "firing");
  // The same for an edit of the metric, which sends its rules to be judged again.
  ASSERT_TRUE(ca::recheck_alert_rules(db(), "sales"));
  EXPECT_EQ(check(judged.rule, true).outcome, "not_due");
  EXPECT_EQ(ca::alert_rule(db(), r.id).value().value().last_period_start, std::nullopt);
}

// Edits of different fields of one rule at once are each kept: the rule was
// read, patched and written back whole, over an edit made meanwhile.
TEST_F(AlertChecks, EditsOfOneRuleAtOnceAreEachKept) {
  for (int round = 0; round < 20; ++round) {
    auto r = rule({.name = "base", .condition_kind = "threshold", .op = "above", .value = 5, .period = "day"});
    std::vector<ca::AlertRulePatch> patches = {
        {.name = "renamed"},          {.op = "below"},          {.value = 42}, {.period = "week"},
        {.notify_frequency = "week"}, {.notify_recovery = true}};
    std::vector<std::thread> editors;
    std::atomic<int> done{0};
    for (const auto& p : patches)
      editors.emplace_back([&, p] {
        if (auto e = ca::update_alert_rule(db(), "sales", r.id, p); e && *e) ++done;
      });
    for (auto& t : editors) t.join();
    ASSERT_EQ(done.load(), 6);
    auto stored = ca::alert_rule(db(), r.id).value().value();
    EXPECT_EQ(stored.name, "renamed") << round;
    EXPECT_EQ(stored.op, "below") << round;
    EXPECT_EQ(stored.value, 42) << round;
    EXPECT_EQ(stored.period, "week") << round;
    EXPECT_EQ(stored.notify_frequency, "week") << round;
    EXPECT_TRUE(stored.notify_recovery) << round;
  }
}

TEST_F(AlertChecks, BaselineThenFiredThenOnePerPeriodThenRecovered) {
  auto r = rule({.name = "Low",
                 .condition_kind = "threshold",
                 .op = "below",
                 .value = 10,
                 .period = "day",
                 .notify_recovery = true});
  // 2 March sold 5: over the threshold, but the first check only baselines.
  auto first = check(r, true);
  EXPECT_EQ(first.outcome, "baseline");
  EXPECT_EQ(first.rule.state, "firing");
  EXPECT_EQ(first.rule.last_period_start, "2026-03-02");
  EXPECT_EQ(first.rule.last_checked_at, "2026-03-03T09:00:00Z");
  EXPECT_EQ(first.rule.triggered_count, 0);
  // The same period again records nothing new.
  auto again = check(first.rule, true);
  EXPECT_EQ(again.outcome, "not_due");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rule_checks"), 1);

  // 3 March sold 4: still firing, never notified, so it renotifies.
  now = utc(2026, 3, 4, 9);
  auto second = check(again.rule);
  EXPECT_EQ(second.outcome, "renotified");
  EXPECT_EQ(second.rule.triggered_count, 1);
  EXPECT_EQ(second.rule.last_notified_at, "2026-03-04T09:00:00Z");

  // 4 March sold 50: recovered, and notified because the rule asks for it.
  now = utc(2026, 3, 5, 9);
  auto third = check(second.rule);
  EXPECT_EQ(third.outcome, "recovered");
  EXPECT_EQ(third.rule.state, "ok");
  auto events = ca::recent_alert_notification_events(db(), std::nullopt, 50).value();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].transition, "renotify");
  EXPECT_EQ(events[0].condition_summary, "below 10 per day");
  EXPECT_EQ(events[1].transition, "recovered");
  // An event is written with its rule and metric beside the check, a metric
  // without a unit as null.
  decode::JsonWriter w;
  ca::write_json(w, events[0]);
  auto written = decode::read_json(w.take()).value();
  std::vector<std::string> keys;
  for (const auto& e : written.entries()) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"checkId", "ruleId", "ruleName", "metricId", "metricName", "metricFormat",
                                            "metricUnit", "conditionSummary", "period", "periodStart", "value",
                                            "baselineValue", "transition", "checkedAt"}));
  EXPECT_EQ(written.entries()[6].value.kind, decode::Kind::Null);
  EXPECT_EQ(written.entries()[10].value.kind, decode::Kind::Float);
  EXPECT_TRUE(ca::recent_alert_notification_events(db(), "2026-03-06", 50).value().empty());
  // Newest period first; the limit holds 1 to 200.
  EXPECT_EQ(ca::alert_rule_checks(db(), r.id, 0).value().size(), 1U);
  EXPECT_EQ(ca::alert_rule_checks(db(), r.id, 30).value().front().period_start, "2026-03-04");
}

// A period that could not be checked, between firing ones, is no recovery:
// a rule told of its firing within its notification interval is not told
// again when it fires on after it.
TEST_F(AlertChecks, APeriodThatCouldNotBeCheckedDoesNotTellTheFiringAgain) {
  auto r = rule({.name = "Low",
                 .condition_kind = "threshold",
                 .op = "below",
                 .value = 10,
                 .period = "day",
                 .notify_frequency = "week"});
  ASSERT_EQ(check(r, true).outcome, "baseline");  // 2 March: 5
  now = utc(2026, 3, 4, 9);
  auto told = check(ca::alert_rule(db(), r.id).value().value());  // 3 March: 4
  ASSERT_EQ(told.outcome, "renotified");
  // 4 March could not be checked (its inputs had a failing check, say).
  exec(
      "UPDATE alert_rules SET state = 'cant_check', state_reason = 'Data issue', last_period_start = '2026-03-04' "
      "WHERE id = '" +
      r.id + "'");
  now = utc(2026, 3, 6, 9);
  auto after = check(ca::alert_rule(db(), r.id).value().value());  // 5 March: no sales, 0
  EXPECT_EQ(after.outcome, "still_firing");
  EXPECT_EQ(after.rule.triggered_count, told.rule.triggered_count);
  EXPECT_EQ(after.rule.last_notified_at, told.rule.last_notified_at);
  // Past the week, it tells again.
  exec("UPDATE alert_rules SET state = 'cant_check' WHERE id = '" + r.id + "'");
  now = utc(2026, 3, 12, 9);
  EXPECT_EQ(check(ca::alert_rule(db(), r.id).value().value()).outcome, "fired");
}

// A rule told of its recovery, seen to recover, or judged ok afresh after an
// edit fires anew after a period that could not be checked: that period
// stood between an ok one and a firing one, not between two firing ones.
TEST_F(AlertChecks, AFiringAfterAnOkPeriodIsToldPastAPeriodThatCouldNotBeChecked) {
  struct Case {
    const char* what;
    bool notify_recovery;
    std::optional<double> edited;  // the bound the rule is given after its notice
    const char* on_4_march;
  } cases[] = {
      {"recovery told", true, std::nullopt, "recovered"},
      {"recovery not told", false, std::nullopt, "recovered"},
      {"bound lowered, judged ok afresh", false, 3, "baseline"},
  };
  for (const auto& c : cases) {
    now = utc(2026, 3, 3, 9);
    auto r = rule({.name = "Low",
                   .condition_kind = "threshold",
                   .op = "below",
                   .value = 10,
                   .period = "day",
                   .notify_frequency = "week",
                   .notify_recovery = c.notify_recovery});
    auto stored = [&] { return ca::alert_rule(db(), r.id).value().value(); };
    ASSERT_EQ(check(r, true).outcome, "baseline");  // 2 March: 5
    now = utc(2026, 3, 4, 9);
    ASSERT_EQ(check(stored()).outcome, "renotified");  // 3 March: 4
    if (c.edited) ASSERT_TRUE(ca::update_alert_rule(db(), "sales", r.id, {.value = *c.edited}));
    now = utc(2026, 3, 5, 9);
    auto ok = check(stored());  // 4 March: 50
    ASSERT_EQ(ok.outcome, c.on_4_march) << c.what;
    ASSERT_EQ(ok.rule.state, "ok") << c.what;
    // 5 March could not be checked (its inputs had a failing check, say).
    ASSERT_TRUE(ca::insert_alert_rule_check(db(), {.rule_id = r.id,
                                                   .period_start = "2026-03-05",
                                                   .outcome = "cant_check",
                                                   .checked_at = "2026-03-06T09:00:00Z",
                                                   .reason = "Data issue"}));
    exec(
        "UPDATE alert_rules SET state = 'cant_check', state_reason = 'Data issue', last_period_start = "
        "'2026-03-05' WHERE id = '" +
        r.id + "'");
    now = utc(2026, 3, 7, 9);
    auto again = check(stored());  // 6 March: no sales, 0
    EXPECT_EQ(again.outcome, "fired") << c.what;
    EXPECT_EQ(again.rule.triggered_count, ok.rule.triggered_count + 1) << c.what;
    EXPECT_EQ(again.rule.last_notified_at, "2026-03-07T09:00:00Z") << c.what;
  }
}

// A change of the metric's definition reaches its alerts at once, as a
// change of the rule does; each kept its state, judged on the old
// definition, for the rest of its period ("not_due").
TEST_F(AlertChecks, AChangedDefinitionIsCheckedAtOnce) {
  auto r = rule({.name = "Low", .condition_kind = "threshold", .op = "below", .value = 10, .period = "day"});
  auto first = check(r, true);
  ASSERT_EQ(first.rule.state, "firing");
  ASSERT_EQ(first.rule.last_period_start, "2026-03-02");
  auto same = decode::from_json<cm::SavedMetricPatch>(R"({"name":"Sales"})");
  ASSERT_TRUE(same);
  ASSERT_TRUE(update_metric(env_, "sales", *same));
  EXPECT_EQ(ca::alert_rule(db(), r.id).value()->last_period_start, "2026-03-02") << "no new definition, no recheck";
  auto changed = decode::from_json<cm::SavedMetricPatch>(
      R"({"definition":{"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1",)"
      R"("entityId":"e","eventName":"purchase","aggregation":"running_total"}],)"
      R"("metricOutput":{"kind":"measure","measureId":"m1"}}})");
  ASSERT_TRUE(changed);
  ASSERT_TRUE(update_metric(env_, "sales", *changed));
  auto again = check(*ca::alert_rule(db(), r.id).value(), true);
  EXPECT_EQ(again.outcome, "baseline") << "checked afresh, as after a change of the rule";
  EXPECT_EQ(again.rule.state, "cant_check");
  EXPECT_NE(again.rule.state_reason.value_or(""), "") << "it says why";
}

// A metric built on another judged that one's definition: a change of it,
// or its deletion, reaches the alerts of every metric built on it, through
// a chain, at once.
TEST_F(AlertChecks, AChangeOrDeletionReachesTheAlertsOfTheMetricsBuiltOnIt) {
  auto on = [&](const std::string& id, const std::string& of) {
    cm::SavedMetricInput in{.id = id, .name = id, .status = "active"};
    in.definition = decode::read_json(R"({"version":2,"reportType":"segmentation","measures":[{"kind":"metric",)"
                                      R"("id":"m1","metricId":")" +
                                      of + R"("}],"metricOutput":{"kind":"measure","measureId":"m1"}})")
                        .value();
    ASSERT_TRUE(cm::create_saved_metric(db(), in));
  };
  on("on_sales", "sales");
  on("on_on_sales", "on_sales");
  on("apart", "on_sales_not");
  std::vector<ca::AlertRule> rules;
  for (const char* id : {"on_sales", "on_on_sales", "apart"}) {
    auto r = ca::create_alert_rule(
        db(), id, {.name = "Low", .condition_kind = "threshold", .op = "below", .value = 10, .period = "day"});
    ASSERT_TRUE(r) << r.error().message();
    auto first = check(*r, true);
    ASSERT_EQ(first.rule.last_period_start, "2026-03-02") << id;
    rules.push_back(first.rule);
  }
  auto period_of = [&](std::size_t i) { return ca::alert_rule(db(), rules[i].id).value()->last_period_start; };
  auto changed = decode::from_json<cm::SavedMetricPatch>(
      R"({"definition":{"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1",)"
      R"("entityId":"e","eventName":"purchase","aggregation":"count"}],)"
      R"("metricOutput":{"kind":"measure","measureId":"m1"}}})");
  ASSERT_TRUE(changed);
  ASSERT_TRUE(update_metric(env_, "sales", *changed));
  EXPECT_EQ(period_of(0), std::nullopt) << "built on it";
  EXPECT_EQ(period_of(1), std::nullopt) << "built on what is built on it";
  EXPECT_EQ(period_of(2), "2026-03-02") << "built on another";
  auto again = check(*ca::alert_rule(db(), rules[0].id).value(), true);
  EXPECT_EQ(again.outcome, "baseline");

  // Gone: what reads it checks again and says it cannot.
  for (std::size_t i : {0u, 1u}) check(*ca::alert_rule(db(), rules[i].id).value(), true);
  ASSERT_TRUE(cm::delete_saved_metric(db(), "sales").value());
  ASSERT_TRUE(recheck_readers(env_, "sales"));
  auto gone = check(*ca::alert_rule(db(), rules[0].id).value(), true);
  EXPECT_EQ(gone.outcome, "baseline");
  EXPECT_EQ(gone.rule.state, "cant_check");
  EXPECT_NE(gone.rule.state_reason.value_or("").find("sales"), std::string::npos)
      << gone.rule.state_reason.value_or("");

  // Made again: what reads it checks at once, where it said for the rest of
  // its period that the metric was missing.
  ASSERT_EQ(check(*ca::alert_rule(db(), rules[0].id).value(), true).outcome, "not_due");
  ASSERT_EQ(check(*ca::alert_rule(db(), rules[1].id).value(), true).rule.state, "cant_check");
  ASSERT_EQ(period_of(1), "2026-03-02");
  cm::SavedMetricInput remade{.id = "sales", .name = "Sales", .status = "active"};
  remade.definition = changed->definition.value().value();
  ASSERT_TRUE(create_metric(env_, remade));
  EXPECT_EQ(period_of(0), std::nullopt);
  EXPECT_EQ(period_of(1), std::nullopt);
  auto back = check(*ca::alert_rule(db(), rules[0].id).value(), true);
  EXPECT_EQ(back.outcome, "baseline");
  EXPECT_NE(back.rule.state_reason.value_or(""), gone.rule.state_reason.value_or(""));
}

// A check's last complete period is a day of the reporting zone: at 02:00
// UTC on 4 March it is still 3 March in New York.
TEST_F(AlertChecks, PeriodsAreDaysOfTheReportingZone) {
  now = utc(2026, 3, 4, 2);
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> machine;
    const char* period;
  } cases[] = {
      {std::nullopt, "America/New_York", "2026-03-02"},
      {std::nullopt, "UTC", "2026-03-03"},
      {"UTC", "America/New_York", "2026-03-03"},
      {"America/New_York", "UTC", "2026-03-02"},
  };
  int n = 0;
  for (const auto& c : cases) {
    place(c.setting, c.machine);
    if (HasFatalFailure()) return;
    auto r = rule({.name = fmt::format("Low {}", ++n),
                   .condition_kind = "threshold",
                   .op = "below",
                   .value = 10,
                   .period = "day"});
    EXPECT_EQ(check(r, true).rule.last_period_start, c.period) << c.setting.value_or("-") << c.machine.value_or("-");
  }
}

// Rules whose metric has no definition stay out of sync every pass; once
// they are, they no longer count toward the pass's 50 checks.
TEST_F(AlertChecks, RulesWithoutADefinitionDoNotHoldBackTheRest) {
  ASSERT_TRUE(cm::create_saved_metric(db(), {.id = "empty", .name = "Empty", .status = "active"}));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ca::create_alert_rule(db(), "empty",
                                      {.id = fmt::format("r{:02}", i),
                                       .name = "Undefined",
                                       .condition_kind = "threshold",
                                       .op = "above",
                                       .value = 1,
                                       .period = "day"}));
  }
  auto last =
      rule({.id = "r99", .name = "Low", .condition_kind = "threshold", .op = "below", .value = 10, .period = "day"});
  EXPECT_EQ(tick(env_, now), 50U);
  EXPECT_EQ(ca::alert_rule(db(), "r00").value()->state, "out_of_sync");
  EXPECT_EQ(ca::alert_rule(db(), "r99").value()->last_checked_at, std::nullopt);
  // The next pass finds the 50 unchanged and checks the rule after them.
  now += std::chrono::seconds(30);
  EXPECT_EQ(tick(env_, now), 1U);
  auto checked = ca::alert_rule(db(), "r99").value();
  EXPECT_EQ(checked->state, "firing");
  EXPECT_EQ(checked->last_period_start, "2026-03-02");
  EXPECT_EQ(ca::alert_rule(db(), "r00").value()->state_reason, "This metric does not have a query definition yet.");
  EXPECT_EQ(ca::alert_rule(db(), "r00").value()->last_checked_at, "2026-03-03T09:00:30Z");
  // Checked on demand, the rule still says why.
  EXPECT_EQ(check(*ca::alert_rule(db(), "r01").value(), true).outcome, "out_of_sync");
}

// A check first asks whether the metric's inputs can be trusted: data
// quality, then the stored models it reads, then its sources.
TEST_F(AlertChecks, InputIssuesComeBeforeTheValue) {
  const std::string t = "'2026-01-01T00:00:00Z'";
  exec("INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s1', 'Shop', 'csv_upload', " + t +
       ", " + t + "), ('s2', 'Other', 'csv_upload', " + t + ", " + t + ")");
  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('md1', 'Orders model', 'orders', "
      "'SELECT 1', " +
      t + ", " + t + ")");
  exec(
      "INSERT INTO semantic_mappings (id, input_type, source_id, model_id, table_schema, table_name, data_type, "
      "column_mapping, created_at, updated_at) VALUES ('e1', 'source', 's1', NULL, 'raw', 'orders', 'event', '{}', " +
      t + ", " + t + "), ('e2', 'model', NULL, 'md1', 'models', 'orders', 'event', '{}', " + t + ", " + t +
      "), ('a1', 'source', 's2', NULL, 'raw', 'ads', 'ad_data', '{}', " + t + ", " + t + ")");
  const std::string quality =
      "INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, check_name, check_kind, check_config, "
      "latest_status, latest_finished_at, created_at, updated_at) VALUES ";
  struct Case {
    const char* what;
    std::vector<std::string> setup;
    const char* reason;  // nullptr: no issue, the value is evaluated
  } cases[] = {
      {"nothing wrong", {}, nullptr},
      {"a failure of another source's check",
       {quality + "('q0', 's2', 'ads', 'ads', 'rows', 'row_count', '{}', 'failed', '2026-03-02T00:00:00Z', " + t +
        ", " + t + ")"},
       nullptr},
      {"a failure more than 7 days old",
       {quality + "('q1', 's1', 'orders', 'orders', 'rows', 'row_count', '{}', 'failed', '2026-02-24T08:59:59Z', " + t +
        ", " + t + ")"},
       nullptr},
      {"a paused source that needs signing in",
       {"UPDATE sources SET state = 'paused', auth_failed_at = " + t},
       nullptr},
      {"a source that failed its last sync",
       {"UPDATE sources SET state = 'active', auth_failed_at = NULL",
        "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at) VALUES ('j1', 's1', 'source_sync', "
        "'failed', 'manual', '2026-03-01T00:00:00Z')"},
       "Data issue: source \"Shop\" failed its last sync"},
      {"a source that needs signing in",
       {"UPDATE sources SET auth_failed_at = " + t},
       "Data issue: source \"Shop\" needs re-authentication"},
      {"an unhealthy stored model",
       {"INSERT INTO model_tables (model_id, output_config, trigger, health_state, created_at, updated_at) VALUES "
        "('md1', '{}', 'manual', 'unhealthy', " +
        t + ", " + t + ")"},
       "Data issue: model \"Orders model\" is unhealthy"},
      {"a failed check this week, before all else",
       {quality + "('q2', 's1', 'orders', 'orders', 'fresh', 'row_count', '{}', 'failed', '2026-02-24T09:00:00Z', " +
        t + ", " + t + ")"},
       "Data issue: Data quality check \"fresh\" failed on orders"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& sql : c.setup) exec(sql);
    auto r = rule({.name = fmt::format("Low {}", ++n),
                   .condition_kind = "threshold",
                   .op = "below",
                   .value = 10,
                   .period = "day"});
    auto checked = check(r, true);
    if (c.reason) {
      EXPECT_EQ(checked.outcome, "cant_check") << c.what;
      EXPECT_EQ(checked.rule.state_reason, c.reason) << c.what;
      EXPECT_EQ(checked.rule.last_period_start, "2026-03-02") << c.what;
      EXPECT_EQ(text("SELECT reason FROM alert_rule_checks WHERE rule_id = '" + r.id + "'"), c.reason) << c.what;
    } else {
      EXPECT_EQ(checked.outcome, "baseline") << c.what;
      EXPECT_EQ(checked.rule.state, "firing") << c.what;
    }
  }
}

TEST_F(AlertChecks, TheNewestFailedQualityCheckOfTheInputsIsTheIssue) {
  const std::string t = "'2026-01-01T00:00:00Z'";
  exec("INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s1', 'Shop', 'csv_upload', " + t +
       ", " + t + ")");
  exec(
      "INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, check_name, check_kind, check_config, "
      "is_active, latest_status, latest_finished_at, created_at, updated_at) VALUES "
      "('q1', 's1', 'a', 'orders', 'older', 'row_count', '{}', 1, 'failed', '2026-03-01T00:00:00Z', " +
      t + ", " + t +
      "), ('q2', 's1', 'a', 'orders', 'newer', 'row_count', '{}', 1, 'failed', '2026-03-02T00:00:00Z', " + t + ", " +
      t + "), ('q3', 's1', 'a', 'orders', 'off', 'row_count', '{}', 0, 'failed', '2026-03-03T00:00:00Z', " + t + ", " +
      t + "), ('q4', 's1', 'a', 'orders', 'passed', 'row_count', '{}', 1, 'passed', '2026-03-03T00:00:00Z', " + t +
      ", " + t + ")");
  auto issue = ca::latest_failed_quality_issue(db(), {"s1"}, {}, "2026-02-24T00:00:00Z");
  ASSERT_TRUE(issue);
  EXPECT_EQ(*issue, "Data quality check \"newer\" failed on orders");
  EXPECT_EQ(ca::latest_failed_quality_issue(db(), {"s2"}, {"md9"}, "2026-02-24T00:00:00Z").value(), std::nullopt);
  // No inputs asks nothing of the database, even a broken one.
  exec("ALTER TABLE data_quality_checks RENAME TO gone");
  EXPECT_EQ(ca::latest_failed_quality_issue(db(), {}, {}, "2026-02-24T00:00:00Z").value(), std::nullopt);
  EXPECT_FALSE(ca::latest_failed_quality_issue(db(), {"s1"}, {}, "2026-02-24T00:00:00Z"));
}

// One pass reads the series of all its checks in one statement; each rule
// ends as its check alone would leave it. When that statement fails (one
// metric's own SQL is refused), each series is read alone and only that one
// rule cannot be checked.
TEST_F(AlertChecks, APassAnswersEveryRuleAsItsCheckAloneWould) {
  auto metric = [&](const std::string& id, const std::string& measure) {
    cm::SavedMetricInput in{.id = id, .name = id, .status = "active"};
    in.definition = decode::read_json(R"({"version":2,"reportType":"segmentation","measures":[)" + measure +
                                      R"(],"metricOutput":{"kind":"measure","measureId":"m1"}})")
                        .value();
    ASSERT_TRUE(cm::create_saved_metric(db(), in));
  };
  metric("orders", R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count"})");
  metric("running",
         R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"running_total"})");
  // Events whose properties are no JSON: the warehouse refuses to read them.
  ASSERT_TRUE(duck::Connection::connect(warehouse_)
                  ->query("INSERT INTO models.events SELECT 'odd', 'u1', 'u1', TIMESTAMPTZ '2026-03-01 12:00:00+00' + "
                          "INTERVAL (d) DAY, 's1', NULL, 'not json' FROM range(4) AS t(d)"));
  metric("broken", R"({"kind":"event","id":"m1","entityId":"e","eventName":"odd","aggregation":"sum",)"
                   R"("property":"amount"})");
  struct Rule {
    const char* id;
    const char* metric;
    ca::AlertRuleInput in;
  } rules[] = {
      {"low", "sales", {.name = "Low", .condition_kind = "threshold", .op = "below", .value = 10, .period = "day"}},
      {"fall",
       "sales",
       {.name = "Fall",
        .condition_kind = "change",
        .op = "falls",
        .value = 50,
        .change_unit = "percent",
        .change_baseline = "previous_period",
        .period = "day"}},
      {"busy", "orders", {.name = "Busy", .condition_kind = "threshold", .op = "above", .value = 0, .period = "day"}},
      {"running", "running", {.name = "R", .condition_kind = "threshold", .op = "above", .value = 0, .period = "day"}},
      {"broken", "broken", {.name = "B", .condition_kind = "threshold", .op = "above", .value = 0, .period = "day"}},
  };
  // Each rule's state, reason, value and period, and its check rows.
  auto records = [&] {
    std::vector<std::string> out;
    for (const auto& r : rules) {
      auto got = ca::alert_rule(db(), r.id).value();
      if (!got) continue;
      out.push_back(fmt::format("{} {} {} {} {} {}", r.id, got->state.value_or("-"), got->state_reason.value_or("-"),
                                got->last_value ? fmt::format("{}", *got->last_value) : "-",
                                got->last_period_start.value_or("-"),
                                count("SELECT COUNT(*) FROM alert_rule_checks WHERE rule_id = '" + std::string(r.id) +
                                      "' AND outcome = 'baseline'")));
    }
    return out;
  };
  auto reset = [&] {
    exec(
        "DELETE FROM alert_rule_checks; UPDATE alert_rules SET state = NULL, state_reason = NULL, last_period_start "
        "= NULL, last_checked_at = NULL, last_value = NULL");
  };
  for (bool with_broken : {false, true}) {
    exec("DELETE FROM alert_rule_checks; DELETE FROM alert_rules");
    std::size_t made = 0;
    for (auto r : rules) {
      if (!with_broken && std::string_view(r.id) == "broken") continue;
      r.in.id = r.id;
      ASSERT_TRUE(ca::create_alert_rule(db(), r.metric, r.in));
      ++made;
    }
    EXPECT_EQ(tick(env_, now), made);
    auto passed = records();
    reset();
    auto active = ca::active_alert_rules(db()).value();
    for (const auto& r : active) check(r);
    EXPECT_EQ(passed, records()) << with_broken;
    auto low = ca::alert_rule(db(), "low").value();
    EXPECT_EQ(low->state, "firing");
    EXPECT_EQ(low->last_value, 5);
    EXPECT_EQ(ca::alert_rule(db(), "fall").value()->state, "firing");  // 20, then 5
    EXPECT_EQ(ca::alert_rule(db(), "busy").value()->last_value, 1);
    EXPECT_EQ(ca::alert_rule(db(), "running").value()->state_reason,
              "Unsupported event aggregation \"running_total\".");
    if (with_broken) {
      auto broken = ca::alert_rule(db(), "broken").value();
      EXPECT_EQ(broken->state, "cant_check");
      EXPECT_TRUE(broken->state_reason.value_or("").starts_with("Query failed: ")) << broken->state_reason.value_or("");
    }
  }
}

// A check that finds its period recorded already is not counted, so the
// pass goes on to the rules after the 50 it first took.
TEST_F(AlertChecks, ChecksThatRecordNothingLeaveRoomInThePass) {
  for (int i = 0; i <= 50; ++i) {
    rule({.id = fmt::format("r{:02}", i),
          .name = "Low",
          .condition_kind = "threshold",
          .op = "below",
          .value = 10,
          .period = "day"});
  }
  exec("UPDATE alert_rules SET state = 'ok', last_period_start = '2026-03-01' WHERE id < 'r50'");
  exec(
      "INSERT INTO alert_rule_checks (id, rule_id, period_start, outcome, notified, checked_at) SELECT 'k' || id, id, "
      "'2026-03-02', 'ok', 0, '2026-03-02T09:00:00Z' FROM alert_rules WHERE id < 'r50'");
  EXPECT_EQ(tick(env_, now), 1U);
  auto last = ca::alert_rule(db(), "r50").value();
  EXPECT_EQ(last->state, "firing");
  EXPECT_EQ(last->last_period_start, "2026-03-02");
  EXPECT_EQ(ca::alert_rule(db(), "r00").value()->last_period_start, "2026-03-02");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rule_checks"), 51);
}

TEST_F(AlertChecks, PausedNotDueDeletedMetricAndPreview) {
  auto paused = rule(
      {.name = "P", .condition_kind = "threshold", .op = "above", .value = 1, .period = "day", .status = "paused"});
  EXPECT_EQ(check(paused).outcome, "not_due");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rule_checks"), 0);
  EXPECT_EQ(check(paused, true).outcome, "baseline");  // forced, though paused

  auto criteria =
      test_alert_criteria(env_, "sales", {.condition_kind = "threshold", .op = "below", .value = 10, .period = "day"});
  ASSERT_TRUE(criteria) << criteria.error().message();
  EXPECT_TRUE(criteria->computable);
  EXPECT_EQ(criteria->points.size(), 30U);
  EXPECT_EQ(criteria->points.back().period_start, "2026-03-02");
  EXPECT_EQ(criteria->points.back().outcome, "firing");
  auto json = decode::read_json(criteria_json(*criteria)).value();
  EXPECT_EQ(json.entries()[3].key, "checkedCount");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rule_checks"), 1);  // the preview stored nothing
  EXPECT_EQ(
      test_alert_criteria(env_, "nope", {.condition_kind = "threshold", .op = "below", .value = 1, .period = "day"})
          .error()
          .message(),
      "Saved metric not found.");

  ASSERT_TRUE(cm::delete_saved_metric(db(), "sales"));
  EXPECT_EQ(check(paused, true).outcome, "out_of_sync");  // the rule went with its metric: answered as handed in
}

// A day without a purchase sold nothing: a count or a sum is 0 then, which
// is what a "below" or "falls" rule is for. An average has no value.
TEST_F(AlertChecks, ADayWithoutRowsCountsZeroForACountOrASum) {
  now = utc(2026, 3, 6, 9);  // 5 March had no purchase; 4 March sold 50
  struct Case {
    const char* aggregation;
    const char* kind;
    const char* op;
    std::optional<std::string> unit, baseline;
    const char* state;
    std::optional<double> value;
  } cases[] = {
      {"sum", "threshold", "below", {}, {}, "firing", 0.0},
      {"count", "threshold", "below", {}, {}, "firing", 0.0},
      {"unique_users", "threshold", "above", {}, {}, "ok", 0.0},
      {"sum", "change", "falls", "percent", "previous_period", "firing", 0.0},
      {"avg", "threshold", "below", {}, {}, "cant_check", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("m{}", ++n);
    cm::SavedMetricInput in{.id = id, .name = id, .status = "active"};
    in.definition =
        decode::read_json(fmt::format(R"({{"version":2,"reportType":"segmentation","measures":[{{"kind":"event",)"
                                      R"("id":"a","entityId":"e","eventName":"purchase","aggregation":"{}"}}],)"
                                      R"("metricOutput":{{"kind":"measure","measureId":"a"}}}})",
                                      c.aggregation))
            .value();
    ASSERT_TRUE(cm::create_saved_metric(db(), in));
    ca::AlertRuleInput rule_in{.name = "Watch",
                               .condition_kind = c.kind,
                               .op = c.op,
                               .value = 5,
                               .change_unit = c.unit,
                               .change_baseline = c.baseline,
                               .period = "day"};
    auto made = ca::create_alert_rule(db(), id, rule_in);
    ASSERT_TRUE(made) << made.error().message();
    auto checked = check(*made, true);
    EXPECT_EQ(checked.rule.last_period_start, "2026-03-05") << c.aggregation;
    EXPECT_EQ(checked.rule.state, c.state) << c.aggregation << " " << c.op;
    EXPECT_EQ(checked.rule.last_value, c.value) << c.aggregation << " " << c.op;
    if (!c.value) EXPECT_EQ(checked.rule.state_reason, "No value for this period");
  }
  // A metric that stands for the saved sum as it is reads as the sum does.
  cm::SavedMetricInput ref{.id = "ref", .name = "Ref", .status = "active"};
  ref.definition = decode::read_json(R"({"version":2,"reportType":"segmentation","measures":[{"kind":"metric",)"
                                     R"("id":"a","metricId":"sales"}],"metricOutput":{"kind":"measure",)"
                                     R"("measureId":"a"}})")
                       .value();
  ASSERT_TRUE(cm::create_saved_metric(db(), ref));
  auto watched = ca::create_alert_rule(
      db(), "ref", {.name = "Watch", .condition_kind = "threshold", .op = "below", .value = 5, .period = "day"});
  ASSERT_TRUE(watched) << watched.error().message();
  auto checked = check(*watched, true);
  EXPECT_EQ(checked.rule.state, "firing") << checked.rule.state_reason.value_or("");
  EXPECT_EQ(checked.rule.last_value, 0.0);
}

// A change of zone that moves the latest complete day back does not move
// the rule back: that day would be judged twice, and the later one not again.
TEST_F(AlertChecks, AZoneMovedBackLeavesTheLaterPeriod) {
  now = utc(2026, 3, 4, 2);  // 3 March in New York, 4 March in Tokyo
  place("Asia/Tokyo", "UTC");
  ASSERT_FALSE(HasFatalFailure());
  auto r = rule({.name = "Low", .condition_kind = "threshold", .op = "below", .value = 10, .period = "day"});
  auto first = check(r, true);
  ASSERT_EQ(first.rule.last_period_start, "2026-03-03");
  place("America/New_York", "UTC");
  ASSERT_FALSE(HasFatalFailure());
  auto back = check(first.rule, true);
  EXPECT_EQ(back.outcome, "not_due");
  EXPECT_EQ(back.rule.last_period_start, "2026-03-03");
  EXPECT_EQ(back.rule.last_value, first.rule.last_value);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rule_checks"), 1);
}

// A clock that ran ahead and is put back leaves the rule holding a period
// that has not ended yet: the passes judge today's period again from the
// next pass on, rather than once the clock has caught up.
TEST_F(AlertChecks, AClockPutBackJudgesTodaysPeriodsAgain) {
  using namespace std::chrono_literals;
  struct Pass {
    std::chrono::system_clock::time_point at;
    const char* holds;  // the period the rule holds after the pass
  };
  struct Case {
    const char* what;
    const char* period;
    std::vector<Pass> passes;
  } cases[] = {
      {"put back an hour: the period judged is kept",
       "day",
       {{utc(2026, 3, 2, 9), "2026-03-01"},
        {utc(2026, 3, 3, 9), "2026-03-02"},
        {utc(2026, 3, 3, 9) - 1h, "2026-03-02"},
        {utc(2026, 3, 4, 9), "2026-03-03"}}},
      {"two days ahead",
       "day",
       {{utc(2026, 3, 2, 9), "2026-03-01"},
        {utc(2026, 3, 4, 9), "2026-03-03"},
        {utc(2026, 3, 2, 10), "2026-03-01"},
        {utc(2026, 3, 3, 9), "2026-03-02"}}},
      {"thirty days ahead",
       "day",
       {{utc(2026, 3, 2, 9), "2026-03-01"},
        {utc(2026, 4, 1, 9), "2026-03-31"},
        {utc(2026, 3, 3, 9), "2026-03-02"},
        {utc(2026, 3, 4, 9), "2026-03-03"}}},
      {"a week rule, thirty days ahead",
       "week",
       {{utc(2026, 3, 9, 9), "2026-03-02"},
        {utc(2026, 4, 8, 9), "2026-03-30"},
        {utc(2026, 3, 10, 9), "2026-03-02"},
        {utc(2026, 3, 16, 9), "2026-03-09"}}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM alert_rule_checks");
    exec("DELETE FROM alert_rules");
    auto r = rule({.name = "Low", .condition_kind = "threshold", .op = "below", .value = 10, .period = c.period});
    for (const auto& p : c.passes) {
      tick(env_, p.at);
      EXPECT_EQ(ca::alert_rule(db(), r.id).value()->last_period_start, p.holds)
          << c.what << " at " << control::timestamp(p.at);
    }
  }
}

// A rule told of its firing while the clock ran ahead holds a notification
// stamped in the future: once the clock is put back, the rule that fires on
// is told again at its next new period, not only once the clock has caught
// up; a period is never told twice, and the interval counts from there.
TEST_F(AlertChecks, AClockPutBackDoesNotSilenceAFiringRule) {
  struct Pass {
    std::chrono::system_clock::time_point at;
    const char* outcome;
  };
  struct Case {
    const char* what;
    const char* frequency;
    std::vector<Pass> passes;
  } cases[] = {
      {"weekly, thirty days ahead",
       "week",
       {{utc(2026, 4, 1, 9), "renotified"},
        {utc(2026, 3, 4, 9), "renotified"},
        {utc(2026, 3, 5, 9), "still_firing"},
        {utc(2026, 3, 11, 9), "renotified"}}},
      {"daily, a day ahead",
       "day",
       {{utc(2026, 3, 4, 9), "renotified"},
        {utc(2026, 3, 3, 9), "not_due"},
        {utc(2026, 3, 4, 9), "not_due"},
        {utc(2026, 3, 5, 9), "renotified"}}},
      {"hourly, a week ahead",
       "hour",
       {{utc(2026, 3, 10, 9), "renotified"}, {utc(2026, 3, 3, 10), "not_due"}, {utc(2026, 3, 4, 9), "renotified"}}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM alert_rule_checks");
    exec("DELETE FROM alert_rules");
    now = utc(2026, 3, 3, 9);
    auto r = rule({.name = "Low",
                   .condition_kind = "threshold",
                   .op = "below",
                   .value = 1000,
                   .period = "day",
                   .notify_frequency = c.frequency});
    ASSERT_EQ(check(r, true).outcome, "baseline") << c.what;
    int told = 0;
    for (const auto& p : c.passes) {
      now = p.at;
      auto checked = check(ca::alert_rule(db(), r.id).value().value());
      EXPECT_EQ(checked.outcome, p.outcome) << c.what << " at " << control::timestamp(p.at);
      if (checked.outcome == "renotified") ++told;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rule_checks WHERE notified = 1"), told) << c.what;
    EXPECT_EQ(count("SELECT COUNT(DISTINCT period_start) FROM alert_rule_checks WHERE notified = 1"), told) << c.what;
  }
}

TEST_F(AlertChecks, UpdatesClearStateOnlyWhenTheConditionChanges) {
  auto r = rule({.name = "Low",
                 .condition_kind = "change",
                 .op = "falls",
                 .value = 10,
                 .change_unit = "percent",
                 .change_baseline = "previous_period",
                 .period = "day"});
  auto checked = check(r, true).rule;
  ASSERT_TRUE(checked.state);
  auto renamed = ca::update_alert_rule(db(), "sales", r.id, {.name = " Lower "}).value();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Lower");
  EXPECT_EQ(renamed->state, checked.state);
  // Made a threshold rule: unit and baseline go, and so does the state.
  auto threshold =
      ca::update_alert_rule(db(), "sales", r.id, {.condition_kind = "threshold", .op = "below", .value = 3}).value();
  ASSERT_TRUE(threshold);
  EXPECT_FALSE(threshold->change_unit);
  EXPECT_FALSE(threshold->change_baseline);
  EXPECT_FALSE(threshold->state);
  EXPECT_FALSE(threshold->last_period_start);
  EXPECT_TRUE(threshold->last_checked_at);
  // Another metric's path finds nothing and changes nothing.
  EXPECT_FALSE(*ca::update_alert_rule(db(), "other", r.id, {.name = "x"}));
  EXPECT_FALSE(*ca::delete_alert_rule(db(), "other", r.id));
  auto bad = ca::update_alert_rule(db(), "sales", r.id, {.period = "year"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(Alert period must be "day", "week", or "month".)");
  // An invalid rule for a missing metric is refused for what is wrong with it.
  EXPECT_EQ(
      ca::create_alert_rule(db(), "nope", {.name = "", .condition_kind = "threshold", .op = "above"}).error().message(),
      "Alert name must be between 1 and 200 characters.");
  EXPECT_EQ(
      ca::create_alert_rule(db(), "nope", {.name = "n", .condition_kind = "threshold", .op = "above", .period = "day"})
          .error()
          .message(),
      "Saved metric not found.");
  auto spaced = ca::create_alert_rule(
      db(), "sales", {.id = "  r9 ", .name = "n", .condition_kind = "threshold", .op = "above", .period = "day"});
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->id, "r9");
  EXPECT_EQ(spaced->notify_frequency, "day");
  EXPECT_EQ(spaced->status, "active");
  // A taken id is refused with a sentence; it was the database's
  // uniqueness error, answered 500.
  auto taken = ca::create_alert_rule(
      db(), "sales", {.id = "r9", .name = "again", .condition_kind = "threshold", .op = "above", .period = "day"});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, cm::MetricStoreErrorKind::Invalid);
  EXPECT_EQ(taken.error().message(), "An alert rule with the id r9 already exists.");
  EXPECT_EQ(ca::alert_rule(db(), "r9").value()->name, "n");
}

// A metric deleted while its alert is checked takes the rule and its checks
// with it: the check, which read both before, answers that the metric is
// gone, as a check begun after the delete does, and records nothing. The
// check row's insert failed on the foreign key of the rule, and the check
// answered SQLite's own words (a 400 on demand, a failed check in the pass).
TEST_F(AlertChecks, AMetricDeletedDuringItsCheckIsToldAsDeleted) {
  const std::string definition = cm::saved_metric(db(), "sales").value().value().definition.value();
  for (bool pass : {false, true}) {
    SCOPED_TRACE(pass ? "the pass" : "on demand");
    if (pass) {
      cm::SavedMetricInput in{.id = "sales", .name = "Sales", .status = "active"};
      in.definition = decode::read_json(definition).value();
      ASSERT_TRUE(cm::create_saved_metric(db(), in));
    }
    auto r = rule({.name = "Low", .condition_kind = "threshold", .op = "below", .value = 10, .period = "day"});
    auto inner = env_.reader;
    bool deleted = false;
    // The warehouse is first read once the metric and the rule have been.
    env_.reader = [&, inner]() {
      if (!deleted) deleted = cm::delete_saved_metric(db(), "sales").value_or(false);
      return inner();
    };
    if (pass) {
      EXPECT_EQ(tick(env_, now), 1U);
    } else {
      auto c = check_alert_rule(env_, r, now, true);
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->outcome, "out_of_sync");
      EXPECT_EQ(c->rule.id, r.id);
    }
    EXPECT_TRUE(deleted);
    EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rule_checks"), 0);
    env_.reader = inner;
  }
}

}  // namespace
}  // namespace tarvo_engine::metrics::alerts
