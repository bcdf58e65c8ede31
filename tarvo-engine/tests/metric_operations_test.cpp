#include <cmath>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "decode/json_reader.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/metrics/operations.hpp"
#include "engine/semantic/contract.hpp"
#include "support/clock_race.hpp"
#include "support/metrics_fixture.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics {
namespace {

namespace cm = control::metrics;

const std::string kWarehouse = std::string(test::kSevenEvents) + R"sql(
CREATE TABLE models.plan (day VARCHAR, "goal ""v""" VARCHAR);
INSERT INTO models.plan VALUES ('2025-03-05', '400'), ('2025-03-20', '900'), ('March 5', '1'), ('2025-04-01', 'x');
)sql";

const std::string kSum = R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum"})";
const std::string kCount = R"({"kind":"event","id":"m2","entityId":"e","eventName":"purchase","aggregation":"count"})";

std::string doc(const std::string& measures, const std::string& output = "m1") {
  return fmt::format(
      R"({{"version":2,"reportType":"segmentation","measures":{},"metricOutput":{{"kind":"measure","measureId":"{}"}}}})",
      measures, output);
}

decode::Node node(const std::string& json) { return decode::read_json(json).value(); }

class MetricOperations : public metrics::test::MetricsFixture {
 protected:
  void SetUp() override {
    MetricsFixture::SetUp();
    open_warehouse(kWarehouse);
    // 2025-03-16 in the workspace's zone.
    env_.now = [] { return control::test::utc(2025, 3, 16, 12); };
  }

  std::string create(const std::string& id, const std::optional<std::string>& definition, std::string format = "number",
                     std::string status = "active") {
    cm::SavedMetricInput in{.id = id, .name = id, .status = status, .format = format};
    if (definition) in.definition = node(*definition);
    auto r = create_metric(env_, in);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return id;
  }

  MetricEvaluation evaluate(const std::string& id, EvaluateRequest req) {
    auto r = evaluate_metric(env_, id, req);
    EXPECT_TRUE(r && *r) << (r ? "no metric" : r.error().message());
    return r && *r ? **r : MetricEvaluation{};
  }
};

// A target saved as its metric is deleted: the save comes wholly before the
// delete (its target going with the metric) or after it, told the metric was
// not found as a later save is. The metric was looked up before the delete
// and the insert ran after it, failing on the foreign key as a 500.
TEST_F(MetricOperations, ATargetSavedAsItsMetricIsDeletedIsToldTheMetricIsGone) {
  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('md', 'Plan', 'plan', 'SELECT 1', "
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  struct Case {
    const char* label;
    cm::MetricTargetInput in;
  } cases[] = {
      {"fixed", {.cadence = "monthly", .target_type = "cumulative", .target_value = 400}},
      {"read from a model",
       {.cadence = "monthly",
        .target_type = "per_period",
        .source_type = "model",
        .source_model_id = "md",
        .source_date_column = "day",
        .source_value_column = "goal \"v\""}},
  };
  for (const auto& c : cases) {
    create("sum", doc("[" + kSum + "]"));
    std::optional<std::expected<bool, cm::MetricStoreError>> deleted;
    ::test::AtFirstClockRead at_write(db(), [&] { deleted = cm::delete_saved_metric(db(), "sum"); });
    auto saved = save_target(env_, "sum", c.in);
    at_write.join();
    ASSERT_TRUE(at_write.fired() && deleted && *deleted && **deleted) << c.label;
    if (!saved) {
      EXPECT_EQ(saved.error().kind, MetricErrorKind::Invalid) << c.label;
      EXPECT_EQ(saved.error().message(), "Metric \"sum\" was not found.") << c.label;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM metric_targets"), 0) << c.label;
  }
}

TEST_F(MetricOperations, EvaluatesTheFixture) {
  create("sum", doc("[" + kSum + "]"));
  auto march = evaluate("sum", {.from = "2025-03-01", .to = "2025-03-31", .compare = "previous_period"});
  EXPECT_TRUE(march.computable);
  EXPECT_EQ(march.total, 180);
  ASSERT_TRUE(march.comparison);
  EXPECT_EQ(march.comparison->range, (dates::DateRange{"2025-01-29", "2025-02-28"}));
  EXPECT_EQ(march.comparison->total, 20);
  EXPECT_EQ(march.comparison->delta, 160);
  EXPECT_EQ(march.comparison->delta_percent, 800);

  auto weekly = evaluate("sum", {.from = "2025-03-01", .to = "2025-03-31", .grain = "weekly"});
  EXPECT_EQ(weekly.series,
            (std::vector<MetricSeriesPoint>{{"2025-02-24", 100}, {"2025-03-03", 50}, {"2025-03-10", 30}}));

  auto trailing = evaluate("sum", {.as_of = "2025-03-16"});
  EXPECT_EQ(trailing.range, (dates::DateRange{"2025-02-14", "2025-03-16"}));
  EXPECT_EQ(trailing.total, 200);
  // Today comes from the clock when there is no asOf.
  EXPECT_EQ(evaluate("sum", {.from = "2025-03-01"}).range, (dates::DateRange{"2025-02-14", "2025-03-16"}));

  auto json = decode::read_json(evaluation_json(march)).value();
  EXPECT_EQ(json.entries()[0].key, "computable");
  EXPECT_EQ(json.entries().back().key, "sql");
}

TEST_F(MetricOperations, RatiosShowAsPercentages) {
  std::string ratio = doc("[" + kSum + "," + kCount + R"(,{"kind":"formula","id":"f","expression":"A / B"}])", "f");
  create("ratio", ratio);
  create("pct", ratio, "percentage");
  EXPECT_EQ(evaluate("ratio", {.from = "2025-03-01", .to = "2025-03-31"}).total, 60);
  EXPECT_EQ(evaluate("pct", {.from = "2025-03-01", .to = "2025-03-31"}).total, 6000);
}

// A total the range leaves undefined is absent, never the sum of the day
// points: over 03-01..03-05 the two purchases and three signups make the
// denominator 3 x 2 - 2 x 3 = 0, while the days answer -0, 100 and 16.7.
TEST_F(MetricOperations, AnUndefinedTotalIsNotTheSumOfItsPoints) {
  const std::string kSignups =
      R"({"kind":"event","id":"m3","entityId":"e","eventName":"signup","aggregation":"count"})";
  create("net",
         doc("[" + kSum + "," + kCount + "," + kSignups +
                 R"x(,{"kind":"formula","id":"f","expression":"A / (3 * B - 2 * C)","missingValuePolicy":"zero"}])x",
             "f"));
  auto e = evaluate("net", {.from = "2025-03-01", .to = "2025-03-05", .grain = "daily"});
  EXPECT_TRUE(e.computable);
  ASSERT_EQ(e.series.size(), 3U);
  EXPECT_EQ(e.series[1], (MetricSeriesPoint{"2025-03-02", 100}));
  EXPECT_EQ(e.total, std::nullopt);
  // The same metric over a range whose denominator is not zero keeps its total.
  EXPECT_EQ(evaluate("net", {.from = "2025-03-02", .to = "2025-03-05"}).total, 150.0 / 4);
}

TEST_F(MetricOperations, TargetsAgainstTheFixture) {
  create("sum", doc("[" + kSum + "]"));
  ASSERT_TRUE(save_target(env_, "sum", {.cadence = "monthly", .target_type = "cumulative", .target_value = 400}));
  auto e = evaluate("sum", {.as_of = "2025-03-16"});
  ASSERT_EQ(e.targets.size(), 1U);
  const auto& p = e.targets[0];
  EXPECT_EQ(p.status, "behind");
  EXPECT_EQ(p.period_start, "2025-03-01");
  EXPECT_EQ(p.actual_value, 180);
  EXPECT_DOUBLE_EQ(*p.achievement_percent, 45);
  EXPECT_NEAR(p.time_elapsed_percent, 51.61, 0.01);
  EXPECT_NEAR(*p.pace_delta_percent, -6.61, 0.01);

  // A schedule read from a model: only rows whose date and value convert.
  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('md', 'Plan', 'plan', 'SELECT 1', "
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  auto model = save_target(env_, "sum",
                           {.cadence = "monthly",
                            .target_type = "per_period",
                            .source_type = "model",
                            .source_model_id = "md",
                            .source_date_column = "day",
                            .source_value_column = "goal \"v\""});
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->schedule, (std::vector<cm::TargetScheduleEntry>{{"2025-03-05", 400}, {"2025-03-20", 900}}));
  auto ghost = save_target(env_, "sum",
                           {.cadence = "monthly",
                            .target_type = "per_period",
                            .source_type = "model",
                            .source_model_id = "nope",
                            .source_date_column = "d",
                            .source_value_column = "v"});
  EXPECT_EQ(ghost.error().message(), "Target model \"nope\" was not found.");
  auto nobody = save_target(env_, "nobody", {.cadence = "monthly", .target_type = "cumulative", .target_value = 1});
  EXPECT_EQ(nobody.error().message(), "Metric \"nobody\" was not found.");
  auto both = evaluate("sum", {.as_of = "2025-03-16"});
  ASSERT_EQ(both.targets.size(), 2U);
  EXPECT_EQ(both.targets[1].target_value, 400);
  EXPECT_EQ(both.targets[1].status, "off_target");

  // Columns the model's table lacks, or a model never run, are the
  // person's to mend and told so, not failed as the warehouse's refusal.
  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('un', 'Unbuilt', 'unbuilt', "
      "'SELECT 1', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  struct Wrong {
    const char* model;
    const char* date;
    const char* value;
    const char* message;
  } wrongs[] = {
      {"md", "dya", "goal \"v\"", "Target model \"md\" has no column \"dya\"."},
      {"md", "day", "goal", "Target model \"md\" has no column \"goal\"."},
      {"md", "DAY", "goal \"v\"", nullptr},
      {"un", "d", "v", "Target model \"un\" has no table yet: run it first."},
  };
  for (const auto& w : wrongs) {
    auto r = save_target(env_, "sum",
                         {.cadence = "weekly",
                          .target_type = "per_period",
                          .source_type = "model",
                          .source_model_id = w.model,
                          .source_date_column = w.date,
                          .source_value_column = w.value});
    if (!w.message) {
      EXPECT_TRUE(r) << w.date;
      continue;
    }
    ASSERT_FALSE(r) << w.date;
    EXPECT_EQ(r.error().kind, MetricErrorKind::Invalid) << w.date;
    EXPECT_EQ(r.error().message(), w.message);
  }
}

// A model's table of targets whose dates are instants (a month's start
// built as a time with its zone) names the day of each instant in the
// workspace's zone, as every figure counts its days: read in UTC, London's
// and Chatham's local midnights fell on the day before, so April's target
// stood on 31 March and April showed May's.
TEST_F(MetricOperations, ATargetModelsInstantsAreDaysOfTheWorkspacesZone) {
  create("sum", doc("[" + kSum + "]"));
  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('gm', 'Goals', 'goals', 'SELECT 1', "
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  for (const char* zone : {"Europe/London", "Pacific/Chatham", "America/New_York", ""}) {
    SCOPED_TRACE(zone);
    const std::string z = *zone ? zone : "UTC";
    place(*zone ? std::optional<std::string>(zone) : std::nullopt, std::nullopt);
    auto c = duck::Connection::connect(warehouse_).value();
    ASSERT_TRUE(c.query(
        fmt::format("CREATE OR REPLACE TABLE models.goals AS SELECT timezone('{0}', CAST(m AS TIMESTAMP)) AS month, "
                    "CAST(100 * month(m) AS DOUBLE) AS goal FROM range(DATE '2025-01-01', DATE '2025-07-01', INTERVAL "
                    "1 MONTH) t(m)",
                    z)));
    auto target = save_target(env_, "sum",
                              {.cadence = "monthly",
                               .target_type = "per_period",
                               .source_type = "model",
                               .source_model_id = "gm",
                               .source_date_column = "month",
                               .source_value_column = "goal"});
    ASSERT_TRUE(target) << target.error().message();
    auto r = c.query(fmt::format(
        "SELECT CAST(CAST(timezone('{}', month) AS DATE) AS VARCHAR), goal FROM models.goals ORDER BY 1", z));
    ASSERT_TRUE(r);
    std::vector<std::string> by_hand, read;
    for (std::size_t i = 0; i < r->row_count(); ++i)
      by_hand.push_back(fmt::format("{}={}", r->text(i, 0).value().value(), r->float64(i, 1).value().value()));
    for (const auto& entry : target->schedule) read.push_back(fmt::format("{}={}", entry.date, entry.value));
    EXPECT_EQ(read, by_hand);
    auto e = evaluate("sum", {.as_of = "2025-04-15"});
    ASSERT_FALSE(e.targets.empty());
    EXPECT_EQ(e.targets.back().period_start, "2025-04-01");
    EXPECT_EQ(e.targets.back().target_value, 400);
  }
}

// A model's table with several rows for one day gives the same schedule at
// every read: the rows of a day come by value, so the day's first entry,
// the one its period takes, is its least. Ordered by day alone, the order
// within a day was the parallel sort's of the moment, and each evaluation
// of a target read from such a model could show another value.
TEST_F(MetricOperations, ATargetModelsRowsOfOneDayReadTheSameEachTime) {
  create("sum", doc("[" + kSum + "]"));
  auto c = duck::Connection::connect(warehouse_).value();
  ASSERT_TRUE(
      c.query("CREATE TABLE models.dups AS SELECT DATE '2025-01-01' + CAST(i % 3000 AS INTEGER) AS d, "
              "CAST((i * 7919) % 600000 AS DOUBLE) AS v FROM range(0, 600000) t(i)"));
  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('du', 'Dups', 'dups', 'SELECT 1', "
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  const auto least = hand("SELECT MIN(v) FROM models.dups WHERE d = DATE '2025-01-01'");
  std::optional<std::vector<cm::TargetScheduleEntry>> first;
  for (int read = 0; read < 4; ++read) {
    auto schedule = load_model_target_schedule(env_, "du", "d", "v");
    ASSERT_TRUE(schedule) << schedule.error().message();
    ASSERT_EQ(schedule->size(), 5000U);
    EXPECT_EQ(schedule->front().date, "2025-01-01");
    EXPECT_EQ(schedule->front().value, least) << read;
    if (!first) first = *schedule;
    EXPECT_TRUE(*schedule == *first) << read;
  }
}

// A model's row whose value reads as NaN or infinite ("NaN", "Infinity")
// gives no entry: kept, it was stored as null and the whole stored schedule
// read back as empty, so the target lost its good entries, and each
// evaluation read the model again and judged a period against NaN.
TEST_F(MetricOperations, ATargetModelsValuesThatAreNoNumberAreLeftOut) {
  create("sum", doc("[" + kSum + "]"));
  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('nm', 'Plan', 'nplan', 'SELECT 1', "
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  auto c = duck::Connection::connect(warehouse_).value();
  ASSERT_TRUE(
      c.query("CREATE TABLE models.nplan AS SELECT * FROM (VALUES ('2025-03-05', '400'), ('2025-04-02', 'NaN'), "
              "('2025-05-02', 'Infinity'), ('2025-06-02', '-inf'), ('2025-07-02', '700')) t(day, goal)"));
  const std::vector<cm::TargetScheduleEntry> finite{{"2025-03-05", 400}, {"2025-07-02", 700}};
  auto loaded = load_model_target_schedule(env_, "nm", "day", "goal");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, finite);
  auto saved = save_target(env_, "sum",
                           {.cadence = "monthly",
                            .target_type = "per_period",
                            .source_type = "model",
                            .source_model_id = "nm",
                            .source_date_column = "day",
                            .source_value_column = "goal"});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->schedule, finite);
  auto stored = cm::metric_targets(db(), "sum");
  ASSERT_TRUE(stored && stored->size() == 1U);
  EXPECT_EQ(stored->front().schedule, finite);
  struct Case {
    const char* as_of;
    std::optional<double> target;
    const char* status;
  } cases[] = {
      {"2025-03-16", 400, "off_target"},
      {"2025-04-16", std::nullopt, "missing_target"},
      {"2025-05-16", std::nullopt, "missing_target"},
  };
  for (const auto& k : cases) {
    auto e = evaluate("sum", {.as_of = k.as_of});
    ASSERT_EQ(e.targets.size(), 1U) << k.as_of;
    EXPECT_EQ(e.targets[0].target_value, k.target) << k.as_of;
    EXPECT_EQ(e.targets[0].status, k.status) << k.as_of;
  }
}

// A Users measure over a column of dates counts each customer on its own
// date in every zone: read as an instant at midnight UTC and shifted into
// the workspace's zone, each fell on the day before west of Greenwich. A
// column of instants is still counted on the day of its zone.
TEST_F(MetricOperations, AUsersMeasureOverDatesCountsEachOnItsDate) {
  auto c = duck::Connection::connect(warehouse_).value();
  ASSERT_TRUE(
      c.query("CREATE TABLE models.customers AS SELECT 'v' || i AS vuid, DATE '2025-03-08' + CAST(floor(sqrt(i)) AS "
              "INTEGER) AS first_order_day, TIMESTAMPTZ '2025-03-08 02:30:00+00' + INTERVAL (i * 7) HOUR AS "
              "first_seen, '{}' AS "
              "properties FROM range(0, 40) t(i)"));
  create("by_day", doc(R"([{"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"count",)"
                       R"("dateField":"first_order_day"}])"));
  create("by_instant", doc(R"([{"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"count",)"
                           R"("dateField":"first_seen"}])"));
  auto by_hand = [&](const std::string& day) {
    auto r = c.query(
        fmt::format("SELECT CAST({} AS VARCHAR), CAST(count(*) AS DOUBLE) FROM models.customers WHERE {} BETWEEN DATE "
                    "'2025-03-09' AND DATE '2025-03-11' GROUP BY 1 ORDER BY 1",
                    day, day));
    std::vector<MetricSeriesPoint> out;
    for (std::size_t i = 0; r && i < r->row_count(); ++i)
      out.push_back({r->text(i, 0).value().value(), r->float64(i, 1).value().value()});
    return out;
  };
  for (const char* zone : {"America/New_York", "America/Los_Angeles", "Asia/Tokyo", "UTC"}) {
    SCOPED_TRACE(zone);
    place(zone, std::nullopt);
    struct Case {
      const char* id;
      std::string day;
    } cases[] = {
        {"by_day", "first_order_day"},
        {"by_instant", fmt::format("CAST(timezone('{}', first_seen) AS DATE)", zone)},
    };
    for (const auto& k : cases) {
      auto e = evaluate(k.id, {.from = "2025-03-09", .to = "2025-03-11"});
      ASSERT_TRUE(e.computable) << k.id << ": " << e.reason.value_or("");
      const auto expected = by_hand(k.day);
      EXPECT_EQ(e.series, expected) << k.id;
      double sum = 0;
      for (const auto& p : expected) sum += p.value;
      EXPECT_EQ(e.total, sum) << k.id;
    }
  }
}

// The list shows a metric over data a failing blocking check holds back
// with the check's sentence as its reason, its targets unavailable for that
// reason, and the other metrics as they are. A target with a value made the
// list run the held-back statement again for its period, and that refusal
// failed the whole list.
TEST_F(MetricOperations, AMetricOverBlockedDataWithATargetLeavesTheListStanding) {
  const std::string kBlocked = "This data is blocked by check \"orders\". A passing check restores access.";
  create("sum", doc("[" + kSum + "]"));
  create("none", std::nullopt);
  ASSERT_TRUE(save_target(env_, "sum", {.cadence = "monthly", .target_type = "cumulative", .target_value = 400}));
  ASSERT_TRUE(save_target(env_, "sum", {.cadence = "weekly", .target_type = "per_period", .target_value = 50}));
  env_.guard = [&](duck::Connection&,
                   const std::string& sql) -> std::expected<std::optional<errs::Error>, errs::Error> {
    if (sql.find(R"("models"."events")") == std::string::npos) return std::optional<errs::Error>();
    return std::optional<errs::Error>(errs::Error(kBlocked));
  };
  auto list = list_metrics_with_summaries(env_, 30, dates::ComparisonMode::PreviousPeriod);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2U);
  for (const auto& item : *list) {
    SCOPED_TRACE(item.metric.id);
    EXPECT_FALSE(item.summary.computable);
    EXPECT_EQ(item.target_count, item.metric.id == "sum" ? 2U : 0U);
    if (item.metric.id == "none") {
      EXPECT_EQ(item.summary.reason, "Metric has no definition yet.");
      continue;
    }
    EXPECT_EQ(item.summary.reason, kBlocked);
    ASSERT_EQ(item.summary.targets.size(), 2U);
    for (const auto& t : item.summary.targets) {
      EXPECT_EQ(t.status, "unavailable") << t.cadence;
      EXPECT_EQ(t.reason, kBlocked) << t.cadence;
      EXPECT_EQ(t.actual_value, std::nullopt) << t.cadence;
    }
  }
  // One metric asked for alone is refused as the blocked read it is.
  auto alone = evaluate_metric(env_, "sum", {.from = "2025-03-01", .to = "2025-03-31"});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind, MetricErrorKind::Blocked);
  EXPECT_EQ(alone.error().message(), kBlocked);
}

TEST_F(MetricOperations, NotComputableReasons) {
  create("none", std::nullopt);
  ASSERT_TRUE(save_target(env_, "none", {.cadence = "monthly", .target_type = "cumulative", .target_value = 1}));
  create("funnel", R"({"version":2,"reportType":"funnel","metricOutput":{"kind":"funnel","value":"x"}})");
  create("users", doc(R"([{"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"count"}])"));
  create("running",
         doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"x","aggregation":"running_total"}])"));
  // An event whose properties are no JSON: the warehouse refuses to read them.
  ASSERT_TRUE(duck::Connection::connect(warehouse_)
                  ->query("INSERT INTO models.events VALUES ('odd', 'u1', 'u1', '2025-03-03 12:00:00+00', 's1', NULL, "
                          "'not json')"));
  create("broken", doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"odd","aggregation":"sum",)"
                       R"("property":"amount"}])"));
  create("pattern",
         doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"x","aggregation":"sum",)"
             R"("filters":[{"id":"f","field":{"kind":"property","property":"p"},"operator":"regex_contains",)"
             R"("value":"("}]}])"));
  struct Case {
    const char* id;
    std::string reason;
  } cases[] = {
      {"none", "Metric has no definition yet."},
      {"funnel", "Report type \"funnel\" metrics are preserved unchanged but not yet executable locally."},
      {"users",
       "No Customers table (models.customers) is available yet. Enable Identity Resolution or map a People source "
       "first."},
      {"running", "Unsupported event aggregation \"running_total\"."},
      {"pattern", "Filter on \"p\" has a value that is not a regular expression the warehouse can read (at \"(\")."},
  };
  for (const auto& c : cases) {
    auto e = evaluate(c.id, {.from = "2025-03-01", .to = "2025-03-31", .compare = "mom"});
    EXPECT_FALSE(e.computable) << c.id;
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_FALSE(e.comparison);
    EXPECT_TRUE(e.targets.empty());
    EXPECT_EQ(e.total, std::nullopt);
  }
  auto broken = evaluate("broken", {.from = "2025-03-01", .to = "2025-03-31"});
  EXPECT_FALSE(broken.computable);
  ASSERT_TRUE(broken.reason);
  EXPECT_TRUE(broken.reason->starts_with("Query failed: ")) << *broken.reason;
  EXPECT_TRUE(broken.sql);
  EXPECT_TRUE(broken.series.empty());
}

TEST_F(MetricOperations, RequestValuesFailTheOperation) {
  create("sum", doc("[" + kSum + "]"));
  struct Case {
    EvaluateRequest req;
    const char* error;
  } cases[] = {
      {{.from = "2025-03-10", .to = "2025-03-01"}, "Date range start (2025-03-10) must be <= end (2025-03-01)."},
      {{.as_of = "2025-02-30"}, "Invalid calendar date \"2025-02-30\" (expected YYYY-MM-DD)."},
      {{.grain = "hourly"}, "Unsupported time grain \"hourly\". Use day, week, month, quarter, or year."},
      {{.compare = "Last_Year"},
       "Unsupported comparison mode \"last_year\". Use off, previous_period, wow, mom, yoy, or custom."},
      {{.compare = "custom", .compare_from = "2025-02-02", .compare_to = "2025-02-01"},
       "Custom comparison range start must be <= end."},
  };
  for (const auto& c : cases) {
    auto r = evaluate_metric(env_, "sum", c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind, MetricErrorKind::Invalid);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto unknown = evaluate_metric(env_, "ghost", {});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(MetricOperations, InterruptedStatementsFailTheOperation) {
  auto c = duck::Connection::connect(warehouse_).value();
  ASSERT_TRUE(
      c.query("CREATE SCHEMA slow; CREATE VIEW slow.events AS SELECT 'x' AS event_name, CAST(r AS VARCHAR) AS user_id, "
              "TIMESTAMPTZ '2025-03-05 12:00:00+00' AS event_time, '{\"value\": ' || r || '}' AS properties FROM "
              "range(100000000000) t(r); DROP TABLE models.events; ALTER VIEW slow.events RENAME TO events_slow;"));
  ASSERT_TRUE(c.query("CREATE VIEW models.events AS SELECT * FROM slow.events_slow"));
  create("slow", doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"x","aggregation":"median"}])"));
  // Long enough for the catalogue read on a busy machine, far too short
  // for the median of a hundred billion rows.
  env_.statement_limit = std::chrono::milliseconds(1000);
  auto r = evaluate_metric(env_, "slow", {.from = "2025-03-01", .to = "2025-03-31"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MetricErrorKind::Timeout);
  EXPECT_EQ(r.error().message(), "The query took longer than 30 seconds and was stopped.");
}

TEST_F(MetricOperations, DetailsAndWrites) {
  auto array = create_metric(env_, {.name = "a", .definition = node("[]")});
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message(), "Metric definition must be a JSON object.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_metrics"), 0);

  struct Case {
    std::optional<std::string> definition;
    const char* status;
    bool executable;
    std::optional<std::string> reason;
  } cases[] = {
      {std::nullopt, "active", false, "Metric has no QuerySpec v2 definition."},
      {doc("[" + kSum + "]"), "draft", false, "Metric status is draft."},
      {doc("[" + kSum + "]"), "active", true, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = create(fmt::format("d{}", n++), c.definition, "number", c.status);
    auto d = get_metric_detail(env_, id);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->executable, c.executable);
    EXPECT_EQ((*d)->unavailable_reason, c.reason);
  }
  // A stored definition that no longer reads is a reason, not an error.
  exec("UPDATE saved_metrics SET definition_json = '{\"version\":1}' WHERE id = 'd2'");
  auto stale = get_metric_detail(env_, "d2");
  EXPECT_EQ((*stale)->unavailable_reason, "Invalid MetricQuerySpecV2 definition: missing field `reportType`");
  exec(
      "INSERT INTO alert_rules (id, metric_id, name, condition_kind, operator, value, period, state, created_at, "
      "updated_at) VALUES ('r1', 'd2', 'Drop', 'threshold', 'below', 5, 'day', 'firing', 'x', 'x')");
  EXPECT_NE(detail_json(**get_metric_detail(env_, "d2")).find(R"("alerts":[{"id":"r1","metricId":"d2")"),
            std::string::npos);

  auto bad = update_metric(env_, "d2", {.definition = std::optional<decode::Node>(node("[1]"))});
  EXPECT_EQ(bad.error().message(), "Metric definition must be a JSON object.");
  auto cleared = update_metric(env_, "d2", {.definition = std::optional<decode::Node>()});
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ((*cleared)->unavailable_reason, "Metric has no QuerySpec v2 definition.");
  auto none = update_metric(env_, "ghost", {.name = "x"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto list = list_metrics_with_summaries(env_, 30, dates::ComparisonMode::Off);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3U);
  const auto& with_alert = list->front();
  EXPECT_EQ(with_alert.metric.id, "d2");
  // Its rule was firing on the definition that was cleared: it checks afresh.
  EXPECT_EQ(with_alert.alert_counts, (cm::MetricAlertCounts{1, 1, 0, 0, 0}));
  EXPECT_EQ(with_alert.summary.reason, "Metric has no definition yet.");
  const auto& active = (*list)[1];
  EXPECT_EQ(active.summary.total, 200);
  EXPECT_EQ(active.summary.range, (dates::DateRange{"2025-02-14", "2025-03-16"}));
  EXPECT_NE(list_json(*list).find(R"("alertCounts":{"total":1,"active":1,"firing":0,"cantCheck":0,"outOfSync":0})"),
            std::string::npos);
}

// The semantic registry names a metric by the identity of its id: a UUID in
// either case, an opaque id as itself. An id whose identity another item
// held made every registry read fail on the repeated identity (or showed one
// of two spellings of a UUID), so it is refused and nothing is stored.
TEST_F(MetricOperations, AnIdWhoseRegistryIdentityIsTakenIsRefused) {
  create("7c9e6679-7425-40de-944b-e07fc1f90ae7", std::nullopt);
  exec(
      "INSERT INTO computed_properties (id, name, view_name, config, status, created_at, updated_at) VALUES "
      "('0b1a2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d', 'Channel', 'cp_channel', '{}', 'live', "
      "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  struct Case {
    std::string id;
    const char* message;
  } cases[] = {
      {"7C9E6679-7425-40DE-944B-E07FC1F90AE7",
       "A metric with the id 7c9e6679-7425-40de-944b-e07fc1f90ae7 already exists."},
      {"7c9e6679742540de944be07fc1f90ae7", "A metric with the id 7c9e6679-7425-40de-944b-e07fc1f90ae7 already exists."},
      {semantic::contract::registry_identity("ads"), nullptr},
      {semantic::contract::registry_identity("users"), nullptr},
      {" " + semantic::contract::registry_identity("attribution"), nullptr},
      {"0B1A2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", nullptr},
  };
  for (const auto& c : cases) {
    auto r = create_metric(env_, {.id = c.id, .name = "clash"});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind, MetricErrorKind::Invalid) << c.id;
    const std::string id(text::trim_unicode(c.id));
    EXPECT_EQ(r.error().message(), c.message
                                       ? std::string(c.message)
                                       : fmt::format("The id {} names another item of the semantic registry.", id));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_metrics"), 1);
  // Ids of their own, a UUID among them, are taken as before.
  for (const char* id : {"revenue", "8d2f6a1e-55b4-4c1e-9a55-0f6e2c3b4a5d", "1f2e3d4c5b6a79808f7e6d5c4b3a2918"}) {
    EXPECT_TRUE(create_metric(env_, {.id = id, .name = id})) << id;
  }
}

TEST_F(MetricOperations, PreviewAndBuilderInputs) {
  auto preview = preview_metric(env_, {.definition = node(doc("[" + kSum + "]")), .compare = "wow"});
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->total, 200);
  ASSERT_TRUE(preview->comparison);
  EXPECT_EQ(preview->comparison->range, (dates::DateRange{"2025-02-07", "2025-03-09"}));
  EXPECT_TRUE(preview->targets.empty());

  exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at, enabled, tarvo_model) VALUES "
      "('m1', 'Plan', 'plan', 'x', 't', 't', 1, NULL), ('m2', 'Off', 'off', 'x', 't', 't', 0, NULL), "
      "('m3', 'Built in', 'builtin', 'x', 't', 't', 1, 'events'), ('m4', 'Broken', 'gone\"s', 'x', 't', 't', 1, NULL)");
  auto b = builder_inputs(env_);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->events, (std::vector<std::string>{"purchase", "signup"}));
  EXPECT_EQ(b->event_properties, (std::vector<std::string>{"country", "currency", "source_id", "user_id", "value"}));
  EXPECT_TRUE(b->has_events);
  EXPECT_FALSE(b->has_customers);
  EXPECT_EQ(b->timezone, "UTC");
  ASSERT_EQ(b->models.size(), 2U);
  std::vector<std::string> names{b->models[0].name, b->models[1].name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Broken", "Plan"}));
  for (const auto& m : b->models) {
    if (m.name == "Plan") {
      EXPECT_EQ(m.columns, (std::vector<std::string>{"day", "goal \"v\""}));
    } else {
      EXPECT_TRUE(m.columns.empty());
    }
  }
}

TEST_F(MetricOperations, TodayInTheZone) {
  auto at = control::test::utc(2025, 3, 2, 3);
  EXPECT_EQ(dates::format_date(workspace_today("America/New_York", at)), "2025-03-01");
  EXPECT_EQ(dates::format_date(workspace_today("Asia/Tokyo", control::test::utc(2025, 3, 1, 16))), "2025-03-02");
  EXPECT_EQ(dates::format_date(workspace_today("Not/AZone", at)), "2025-03-02");
}

}  // namespace
}  // namespace tarvo_engine::metrics
