#include <barrier>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "engine/control/metrics.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control::metrics {
namespace {

using namespace std::chrono_literals;

class MetricStore : public test::ControlFixture {
 protected:
  SavedMetric must_create(SavedMetricInput in) {
    auto r = create_saved_metric(db(), in);
    EXPECT_TRUE(r) << (r ? "" : r.error().error.chain());
    return r ? *r : SavedMetric{};
  }
};

std::string json_of(const SavedMetric& m) {
  decode::JsonWriter w;
  write_json(w, m);
  return w.take();
}

TEST_F(MetricStore, CreateChecksAndDefaults) {
  struct Case {
    SavedMetricInput in;
    const char* error;  // nullptr: created
  } cases[] = {
      {{.name = "   "}, "Metric name cannot be empty."},
      {{.name = "a", .status = "Active"}, "Metric status must be \"draft\" or \"active\", got \"Active\"."},
      {{.name = "a", .status = " draft"}, "Metric status must be \"draft\" or \"active\", got \" draft\"."},
      {{.name = "a", .status = "active"}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = create_saved_metric(db(), c.in);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, MetricStoreErrorKind::Invalid);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_metrics"), 1);
}

TEST_F(MetricStore, RecordsWithEveryKey) {
  freeze_clock(test::utc(2025, 3, 4, 10, 11, 12) + 345678us);
  auto m = must_create({.id = "  ",
                        .name = "  Signups ",
                        .display_name = "  ",
                        .description = "\u00a0Counted\u00a0",
                        .tags = {"b", "a", "a"},
                        .format = "   ",
                        .definition = decode::read_json(R"({"z":1,"a":[true,null,1.5]})").value()});
  EXPECT_EQ(m.id.size(), 36U);
  EXPECT_EQ(m.created_at, "2025-03-04T10:11:12.345678+00:00");
  EXPECT_EQ(json_of(m), R"({"id":")" + m.id +
                            R"(","name":"Signups","displayName":null,"description":"Counted","tags":["b","a","a"],)"
                            R"("status":"draft","format":"number","unit":null,"higherIsBetter":true,"iconName":null,)"
                            R"("iconColor":null,"designatedBreakdowns":[],"definition":{"z":1,"a":[true,null,1.5]},)"
                            R"("verifiedAt":null,"createdAt":"2025-03-04T10:11:12.345678+00:00",)"
                            R"("updatedAt":"2025-03-04T10:11:12.345678+00:00"})");
  EXPECT_EQ(text("SELECT definition_json FROM saved_metrics"), R"({"z":1,"a":[true,null,1.5]})");
  advance(655ms - 345678us + 1s);  // a whole second plus 0.655
  auto later = must_create({.id = "m2", .name = "x"});
  EXPECT_EQ(later.created_at, "2025-03-04T10:11:13.655+00:00");
}

TEST_F(MetricStore, IdsAndUniqueness) {
  must_create({.id = " m1 ", .name = "a"});
  // A taken id is the caller's to mend, with a sentence; it was the
  // database's uniqueness error, answered 500.
  auto again = create_saved_metric(db(), {.id = "m1", .name = "b"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, MetricStoreErrorKind::Invalid);
  EXPECT_EQ(again.error().error.message(), "A metric with the id m1 already exists.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_metrics"), 1);
  EXPECT_EQ(text("SELECT name FROM saved_metrics WHERE id = 'm1'"), "a");
}

TEST_F(MetricStore, PatchStates) {
  freeze_clock(test::utc(2025, 3, 4));
  must_create({.id = "m",
               .name = "a",
               .display_name = "Shown",
               .format = "currency",
               .unit = "EUR",
               .definition = decode::read_json(R"({"k":1})").value()});
  advance(1s);
  // Absent keeps, null clears, blank clears, a value sets.
  auto r = update_saved_metric(db(), "m",
                               {.display_name = std::optional<std::string>(),
                                .description = std::optional<std::string>("  "),
                                .format = "   ",
                                .icon_name = std::optional<std::string>(" rocket ")});
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->display_name);
  EXPECT_FALSE((*r)->description);
  EXPECT_EQ((*r)->format, "currency");
  EXPECT_EQ((*r)->unit, "EUR");
  EXPECT_EQ((*r)->icon_name, "rocket");
  EXPECT_EQ((*r)->definition, R"({"k":1})");
  EXPECT_EQ((*r)->updated_at, "2025-03-04T00:00:01+00:00");
  EXPECT_EQ((*r)->created_at, "2025-03-04T00:00:00+00:00");

  auto cleared = update_saved_metric(db(), "m", {.definition = std::optional<decode::Node>()});
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_FALSE((*cleared)->definition);
  EXPECT_EQ(text("SELECT definition_json IS NULL FROM saved_metrics"), "1");

  auto bad = update_saved_metric(db(), "m", {.name = " ", .status = "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Metric name cannot be empty.");
  auto bad_status = update_saved_metric(db(), "m", {.status = "Draft"});
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().message(), "Metric status must be \"draft\" or \"active\", got \"Draft\".");
  // An unknown id answers nothing, before the patch is looked at.
  auto unknown = update_saved_metric(db(), "zz", {.name = ""});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(MetricStore, PatchesOfOtherFieldsAtOnceAreAllKept) {
  // Each patch changes one field; sent at once, every one of them stays.
  using Text = std::optional<std::string>;
  struct Case {
    const char* field;
    SavedMetricPatch (*patch)(const std::string&);
    Text (*read)(const SavedMetric&);
  } cases[] = {
      {"name", [](const std::string& v) { return SavedMetricPatch{.name = v}; },
       [](const SavedMetric& m) { return Text(m.name); }},
      {"displayName", [](const std::string& v) { return SavedMetricPatch{.display_name = Text(v)}; },
       [](const SavedMetric& m) { return m.display_name; }},
      {"description", [](const std::string& v) { return SavedMetricPatch{.description = Text(v)}; },
       [](const SavedMetric& m) { return m.description; }},
      {"format", [](const std::string& v) { return SavedMetricPatch{.format = v}; },
       [](const SavedMetric& m) { return Text(m.format); }},
      {"unit", [](const std::string& v) { return SavedMetricPatch{.unit = Text(v)}; },
       [](const SavedMetric& m) { return m.unit; }},
      {"iconName", [](const std::string& v) { return SavedMetricPatch{.icon_name = Text(v)}; },
       [](const SavedMetric& m) { return m.icon_name; }},
  };
  constexpr std::size_t kFields = std::size(cases);
  must_create({.id = "m", .name = "a"});
  for (int round = 0; round < 40; ++round) {
    std::barrier start(kFields);
    std::vector<std::thread> patchers;
    for (const auto& c : cases) {
      patchers.emplace_back([&, round] {
        start.arrive_and_wait();
        auto r = update_saved_metric(db(), "m", c.patch(fmt::format("{} {}", c.field, round)));
        EXPECT_TRUE(r && *r) << c.field;
      });
    }
    for (auto& t : patchers) t.join();
    auto m = saved_metric(db(), "m");
    ASSERT_TRUE(m && *m);
    for (const auto& c : cases) EXPECT_EQ(c.read(**m), fmt::format("{} {}", c.field, round)) << "round " << round;
    if (HasFailure()) return;
  }
}

TEST_F(MetricStore, OrderAndUnreadableColumns) {
  freeze_clock(test::utc(2025, 3, 4));
  must_create({.id = "1", .name = "beta"});
  must_create({.id = "2", .name = "Zed"});
  must_create({.id = "3", .name = "alpha"});
  advance(1s);
  must_create({.id = "4", .name = "newest"});
  exec(
      "UPDATE saved_metrics SET tags_json = 'not json', designated_breakdowns_json = '[1]', "
      "definition_json = '{oops' WHERE id = '1'");
  auto all = saved_metrics(db());
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& m : *all) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"newest", "Zed", "alpha", "beta"}));
  const auto& beta = all->back();
  EXPECT_TRUE(beta.tags.empty());
  EXPECT_TRUE(beta.designated_breakdowns.empty());
  EXPECT_FALSE(beta.definition);

  // TEXT affinity turns numbers into text, but keeps a blob a blob.
  exec("UPDATE saved_metrics SET name = X'6869' WHERE id = '1'");
  auto wrong = saved_metric(db(), "1");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "reading saved metric");
}

TEST_F(MetricStore, TargetChecksInOrder) {
  must_create({.id = "m", .name = "a"});
  struct Case {
    MetricTargetInput in;
    const char* error;
  } cases[] = {
      {{.cadence = "Weekly", .target_type = "nope", .source_type = "nope"},
       "Target cadence must be weekly, monthly, quarterly, or annual; got \"Weekly\"."},
      {{.cadence = "weekly", .target_type = "nope", .source_type = "nope"},
       "Target type must be cumulative, per_period, or end_of_period; got \"nope\"."},
      {{.cadence = "weekly", .target_type = "cumulative", .source_type = "Fixed"},
       "Target sourceType must be fixed or model; got \"Fixed\"."},
      {{.cadence = "weekly", .target_type = "cumulative"}, "A fixed target requires a numeric targetValue."},
      {{.cadence = "weekly",
        .target_type = "cumulative",
        .source_type = "model",
        .source_model_id = "x",
        .source_date_column = "  ",
        .source_value_column = "v"},
       "A model target requires sourceModelId, sourceDateColumn, and sourceValueColumn."},
  };
  for (const auto& c : cases) {
    auto r = save_metric_target(db(), "m", c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_targets"), 0);
}

TEST_F(MetricStore, TargetsSaveOverwriteAndDelete) {
  freeze_clock(test::utc(2025, 3, 4));
  must_create({.id = "m", .name = "a"});
  must_create({.id = "other", .name = "b"});
  auto zero = save_metric_target(
      db(), "m",
      {.id = "t1", .cadence = "monthly", .target_type = "cumulative", .target_value = 0, .source_date_column = " d "});
  ASSERT_TRUE(zero) << zero.error().error.chain();
  EXPECT_EQ(zero->target_value, 0);
  EXPECT_EQ(zero->source_date_column, "d");
  EXPECT_EQ(text("SELECT schedule_json FROM metric_targets WHERE id = 't1'"), "[]");
  advance(1s);
  auto over = save_metric_target(db(), "m",
                                 {.id = "t1",
                                  .cadence = "weekly",
                                  .target_type = "per_period",
                                  .target_value = 5,
                                  .schedule = {{" 2025-03-05", 7}, {"x", 1.5}}});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->created_at, "2025-03-04T00:00:00+00:00");
  EXPECT_EQ(over->updated_at, "2025-03-04T00:00:01+00:00");
  EXPECT_EQ(over->schedule, (std::vector<TargetScheduleEntry>{{" 2025-03-05", 7}, {"x", 1.5}}));
  EXPECT_EQ(text("SELECT schedule_json FROM metric_targets WHERE id = 't1'"),
            R"([{"date":" 2025-03-05","value":7.0},{"date":"x","value":1.5}])");
  // The same id under another metric is not overwritten.
  auto clash = save_metric_target(db(), "other",
                                  {.id = "t1", .cadence = "weekly", .target_type = "per_period", .target_value = 1});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, MetricStoreErrorKind::Invalid);
  EXPECT_EQ(clash.error().error.message(), "The target id t1 belongs to another metric.");
  auto no_model = save_metric_target(db(), "other",
                                     {.cadence = "weekly",
                                      .target_type = "per_period",
                                      .source_type = "model",
                                      .source_model_id = "gone",
                                      .source_date_column = "d",
                                      .source_value_column = "v",
                                      .schedule = {{"2025-03-05", 7}}});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().kind, MetricStoreErrorKind::Invalid);
  EXPECT_EQ(no_model.error().error.message(), "Target model \"gone\" was not found.");
  auto unknown_metric =
      save_metric_target(db(), "nobody", {.cadence = "weekly", .target_type = "per_period", .target_value = 1});
  EXPECT_FALSE(unknown_metric);

  exec("UPDATE metric_targets SET schedule_json = '{}', target_value = 3");
  auto listed = metric_targets(db(), "m");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_TRUE((*listed)[0].schedule.empty());
  EXPECT_EQ((*listed)[0].target_value, 3);
  exec(R"(UPDATE metric_targets SET schedule_json = '[["2025-01-01", 2]]')");
  EXPECT_EQ(metric_targets(db(), "m")->at(0).schedule, (std::vector<TargetScheduleEntry>{{"2025-01-01", 2}}));

  EXPECT_FALSE(*delete_metric_target(db(), "other", "t1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_targets"), 1);
  EXPECT_TRUE(*delete_saved_metric(db(), "m"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_targets"), 0);
  EXPECT_FALSE(*delete_saved_metric(db(), "m"));
  EXPECT_TRUE(metric_targets(db(), "m")->empty());
}

TEST(MetricBodies, DecodeWithTheirRecordNames) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"tags":[]})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = decode::from_json<SavedMetricInput>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.error) << c.body;
  }
  auto input = decode::from_json<SavedMetricInput>(R"({"name":"a","definition":null,"higherIsBetter":false})");
  ASSERT_TRUE(input);
  EXPECT_FALSE(input->definition);
  EXPECT_EQ(input->higher_is_better, false);

  auto patch =
      decode::from_json<SavedMetricPatch>(R"({"displayName":null,"unit":"EUR","definition":null,"tags":null})");
  ASSERT_TRUE(patch) << patch.error().message;
  ASSERT_TRUE(patch->display_name);
  EXPECT_FALSE(*patch->display_name);
  EXPECT_EQ(patch->unit, std::optional<std::optional<std::string>>("EUR"));
  ASSERT_TRUE(patch->definition);
  EXPECT_FALSE(*patch->definition);
  EXPECT_FALSE(patch->tags);
  EXPECT_FALSE(patch->description);

  auto target = decode::from_json<MetricTargetInput>(
      R"({"cadence":"monthly","targetType":"cumulative","schedule":[{"date":"2025-03-01","value":4},["2025-04-01",5]]})");
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->source_type, "fixed");
  EXPECT_EQ(target->schedule, (std::vector<TargetScheduleEntry>{{"2025-03-01", 4}, {"2025-04-01", 5}}));
  auto entry =
      decode::from_json<MetricTargetInput>(R"({"cadence":"monthly","targetType":"x","schedule":[{"date":"d"}]})");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message, "missing field `value`");
  auto missing = decode::from_json<MetricTargetInput>(R"({"targetType":"x"})");
  EXPECT_EQ(missing.error().message, "missing field `cadence`");
}

// A change given as the list of its values may stop after any of them; the
// keys after the last value are left out, and change nothing.
TEST(MetricBodies, AChangeMayListItsFirstValuesOnly) {
  struct Case {
    const char* body;
    std::optional<std::string> name;
    std::optional<std::optional<std::string>> description;
    std::optional<std::vector<std::string>> tags;
  } cases[] = {
      {"[]", {}, {}, {}},
      {R"(["n"])", "n", {}, {}},
      {R"(["n", null, "about"])", "n", std::optional<std::string>("about"), {}},
      // A null in the list is the key given as null: a description cleared.
      {R"([null, null, null, ["a"]])",
       {},
       std::optional<std::optional<std::string>>(std::in_place),
       std::vector<std::string>{"a"}},
  };
  for (const auto& c : cases) {
    auto patch = decode::from_json<SavedMetricPatch>(c.body);
    ASSERT_TRUE(patch) << c.body << ": " << patch.error().detail();
    EXPECT_EQ(patch->name, c.name) << c.body;
    EXPECT_EQ(patch->description, c.description) << c.body;
    EXPECT_EQ(patch->tags, c.tags) << c.body;
    EXPECT_FALSE(patch->format) << c.body;
    EXPECT_FALSE(patch->verified_at) << c.body;
  }
  auto long_list = decode::from_json<SavedMetricPatch>(
      R"(["n", null, null, null, null, null, null, null, null, null, null, null, null, null])");
  ASSERT_FALSE(long_list);
  EXPECT_EQ(long_list.error().message, "trailing characters");
}

}  // namespace
}  // namespace tarvo_engine::control::metrics
