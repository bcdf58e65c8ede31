// The query engine's reports that finish in memory (attribution, funnels,
// retention, cohorts) on tables the engine builds itself: events uploaded as
// a CSV file and mapped as Events, asked through the query route with the
// process's time zone unset and the workspace zone as the test's parameter.
// Each answer is held against DuckDB SQL written by hand over models.events,
// in the zone the answer names.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqltext/quote.hpp"
#include "support/built_identity.hpp"
#include "support/query_answers.hpp"
#include "support/zoned_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;

class ReportKernelsBuilt : public test::ZonedWorkspace {
 protected:
  // The answer of the query route to a query document of `rest` over the
  // days `start` to `end`.
  Json ask(const std::string& start, const std::string& end, const std::string& rest) {
    const auto r = call("POST", "/v1/query/execute", test::events_query(start, end, rest));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
};

// A number of an answer as text: a whole number without a fraction, any
// other with two decimals.
std::string figure(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return v.get<std::string>();
  const double d = v.get<double>();
  if (d == std::floor(d)) return fmt::format("{}", static_cast<long long>(d));
  return fmt::format("{:.2f}", d);
}

// The first and the last touch of each purchase among the events that name a
// plan, whatever their name: u1 signs up on the free plan and then, in an
// event whose name the file leaves empty, moves to pro before buying. The
// nameless event failed the whole report ("Column 2 holds NULL, which does
// not read as a boolean").
TEST_P(ReportKernelsBuilt, AnEventWithoutANameIsATouchAndNoConversion) {
  auto source = add_csv_source(
      "user_id,anonymous_id,event,happened_at,plan,value\n"
      "u1,a1,signup,2024-03-09T15:00:00Z,free,\n"
      "u1,a1,,2024-03-10T06:30:00Z,pro,\n"
      "u1,a1,purchase,2024-03-10T07:30:00Z,,19.99\n"
      "u2,,signup,2024-03-11T12:00:00Z,pro,\n"
      "u2,,,2024-03-11T13:00:00Z,,\n"
      "u2,,purchase,2024-03-11T14:00:00Z,,5.00\n");
  map_events(source);
  ASSERT_EQ(hand_one("SELECT count(*) FROM models.events WHERE event_name IS NULL"), "2");
  const auto answer = ask("2024-03-08", "2024-03-12", R"("reportType": "attribution", "config": {
      "conversionEvent": "purchase", "groupBy": "plan", "lookbackDays": 7, "models": ["first_touch", "last_touch"]})");
  std::vector<std::string> credited;
  for (const auto& row : answer.value("rows", Json::array()))
    if (row.value("conversions", 0.0) > 0)
      credited.push_back(fmt::format("{}|{}|{}|{}", row["model"].get<std::string>(), figure(row["channel"]),
                                     figure(row["conversions"]), figure(row["revenue"])));
  ASSERT_TRUE(answer.contains("timezone")) << answer.dump();
  const auto zone = sqltext::literal(answer["timezone"].get<std::string>());
  const auto by_hand = hand(fmt::format(
      "WITH e AS (SELECT COALESCE(vuid, user_id, identifiers.anonymous_id) AS person, event_name, \"timestamp\" AS t,\n"
      "  json_extract_string(properties, '$.plan') AS plan, value FROM models.events),\n"
      "c AS (SELECT person, t, value FROM e WHERE event_name = 'purchase'\n"
      "  AND CAST(timezone({0}, timezone('UTC', t)) AS DATE) BETWEEN DATE '2024-03-08' AND DATE '2024-03-12'),\n"
      "touched AS (SELECT c.person, c.t, c.value, arg_min(e.plan, e.t) AS first, arg_max(e.plan, e.t) AS last\n"
      "  FROM c JOIN e ON e.person = c.person AND e.plan IS NOT NULL AND e.t BETWEEN c.t - INTERVAL 7 DAY AND c.t\n"
      "  GROUP BY ALL)\n"
      "SELECT model, channel, count(*), CAST(sum(value) AS DOUBLE) FROM (\n"
      "  SELECT 'first_touch' AS model, first AS channel, value FROM touched\n"
      "  UNION ALL SELECT 'last_touch', last, value FROM touched)\n"
      "GROUP BY ALL ORDER BY model, sum(value) DESC",
      zone));
  std::vector<std::string> expected;
  for (const auto& line : by_hand) {
    const auto bar = line.rfind('|');
    expected.push_back(line.substr(0, bar + 1) + figure(Json(std::stod(line.substr(bar + 1)))));
  }
  EXPECT_EQ(credited, expected);
  EXPECT_EQ(expected,
            (std::vector<std::string>{"first_touch|free|1|19.99", "first_touch|pro|1|5", "last_touch|pro|2|24.99"}));
}

// Every attribution model over the built events, by the plan the touches
// name, with a lookback of one day and of a week: each purchase of the range
// shares its one conversion and its value among the person's events naming
// a plan from the lookback's start to the purchase itself (touches at one
// instant before the purchase), or goes to "(direct)" with none.
TEST_P(ReportKernelsBuilt, EveryModelSharesEachPurchaseAmongItsTouches) {
  auto source = add_csv_source(test::kBuiltEventsCsv);
  map_events(source);
  const std::string models =
      R"(["linear", "first_touch", "first_click", "last_touch", "last_click", "position_based", "u_shaped",
          "time_decay"])";
  for (const int lookback : {1, 7}) {
    SCOPED_TRACE(lookback);
    const auto answer = ask("2024-03-09", "2024-03-13",
                            fmt::format(R"("reportType": "attribution", "config": {{"conversionEvent": "purchase",
                                "groupBy": "plan", "lookbackDays": {}, "models": {}}})",
                                        lookback, models));
    // Each model and channel's conversions, revenue and share, and the
    // answer's order of models.
    std::map<std::string, std::array<double, 3>> answered;
    std::vector<std::string> order;
    for (const auto& row : answer.value("rows", Json::array())) {
      order.push_back(row["model"].get<std::string>());
      answered[order.back() + "|" + row["channel"].get<std::string>()] = {
          row["conversions"].get<double>(), row["revenue"].get<double>(), row["share_pct"].get<double>()};
    }
    ASSERT_TRUE(answer.contains("timezone")) << answer.dump();
    const auto zone = sqltext::literal(answer["timezone"].get<std::string>());
    const auto by_hand = hand(fmt::format(
        "WITH e AS (SELECT COALESCE(vuid, user_id, identifiers.anonymous_id) AS person, event_name,\n"
        "  \"timestamp\" AS t, json_extract_string(properties, '$.plan') AS plan, CAST(value AS DOUBLE) AS v\n"
        "  FROM models.events),\n"
        "c AS (SELECT row_number() OVER () AS id, person, t, COALESCE(v, 0) AS v FROM e\n"
        "  WHERE event_name = 'purchase'\n"
        "  AND CAST(timezone({0}, timezone('UTC', t)) AS DATE) BETWEEN DATE '2024-03-09' AND DATE '2024-03-13'),\n"
        "touches AS (SELECT c.id, c.v, e.plan, epoch_us(c.t) - epoch_us(e.t) AS age,\n"
        "  row_number() OVER (PARTITION BY c.id ORDER BY e.t, e.event_name = 'purchase') AS i,\n"
        "  count(*) OVER (PARTITION BY c.id) AS n\n"
        "  FROM c JOIN e ON e.person = c.person AND trim(e.plan) <> ''\n"
        "  AND e.t BETWEEN c.t - INTERVAL ({1}) DAY AND c.t),\n"
        "m AS (SELECT * FROM (VALUES ('linear'), ('first_touch'), ('first_click'), ('last_touch'), ('last_click'),\n"
        "  ('position_based'), ('u_shaped'), ('time_decay')) AS m(model)),\n"
        "weighed AS (\n"
        "  SELECT m.model, t.id, t.v, t.plan, CASE\n"
        "    WHEN m.model = 'linear' THEN 1.0 / t.n\n"
        "    WHEN m.model IN ('first_touch', 'first_click') THEN CASE WHEN t.i = 1 THEN 1.0 ELSE 0.0 END\n"
        "    WHEN m.model IN ('last_touch', 'last_click') THEN CASE WHEN t.i = t.n THEN 1.0 ELSE 0.0 END\n"
        "    WHEN m.model = 'time_decay' THEN pow(2, -t.age / 604800000000.0)\n"
        "      / sum(pow(2, -t.age / 604800000000.0)) OVER (PARTITION BY m.model, t.id)\n"
        "    WHEN t.n = 1 THEN 1.0 WHEN t.n = 2 THEN 0.5\n"
        "    WHEN t.i = 1 OR t.i = t.n THEN 0.4 ELSE 0.2 / (t.n - 2) END AS w\n"
        "  FROM touches AS t, m\n"
        "  UNION ALL SELECT m.model, c.id, c.v, '(direct)', 1.0 FROM c, m\n"
        "  WHERE c.id NOT IN (SELECT id FROM touches))\n"
        "SELECT model || '|' || plan, sum(w), sum(w * v), sum(w) * 100 / (SELECT count(*) FROM c)\n"
        "FROM weighed GROUP BY model, plan ORDER BY 1",
        zone, lookback));
    EXPECT_EQ(by_hand.size(), answered.size());
    EXPECT_FALSE(by_hand.empty());
    for (const auto& line : by_hand) {
      std::vector<std::string> cells;
      for (std::size_t from = 0, bar = 0; bar != line.size(); from = bar + 1) {
        bar = std::min(line.find('|', from), line.size());
        cells.push_back(line.substr(from, bar - from));
      }
      ASSERT_EQ(cells.size(), 5u) << line;
      const auto key = cells[0] + "|" + cells[1];
      const auto found = answered.find(key);
      ASSERT_NE(found, answered.end()) << key;
      // The answer's four and two decimals, within half of their last place
      // (the hand sums drift in binary floating point at the half cent).
      const double places[] = {1e-4, 1e-2, 1e-2};
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(found->second[k], std::stod(cells[k + 2]), places[k] / 2 + 1e-9) << key << " figure " << k;
    }
    // Grouped by model, in byte order of the names.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
}

// 160 people sign up on March 9, 23 of them on the pro plan, and those 23
// buy on March 10: 14.375 % of them, which is 14.38 with the half away from
// zero, in the funnel's conversion, in the retention of their cohort and in
// the pro plan's share of the signups attributed by plan. The percentage was
// rounded after it had been scaled by 100 in binary floating point, where
// 14.375 is a little less, and showed 14.37.
TEST_P(ReportKernelsBuilt, APercentageHalfwayBetweenHundredthsRoundsAwayFromZero) {
  std::string csv = "user_id,anonymous_id,event,happened_at,plan,value\n";
  for (int i = 0; i < 160; ++i) {
    csv += fmt::format("p{},,signup,2024-03-09T12:00:00Z,{},\n", i, i < 23 ? "pro" : "free");
    if (i < 23) csv += fmt::format("p{},,purchase,2024-03-10T12:00:00Z,,1.00\n", i);
  }
  // A first upload of the first forty people, mapped, then the whole file
  // synced again: the answers are those of the events the second sync built.
  std::string first = "user_id,anonymous_id,event,happened_at,plan,value\n";
  for (int i = 0; i < 40; ++i)
    first += fmt::format("p{},,signup,2024-03-09T12:00:00Z,{},\n", i, i < 23 ? "pro" : "free");
  auto source = add_csv_source(first);
  map_events(source);
  sync_csv(source, csv);
  const auto percent = hand_one(
      "SELECT round(count(DISTINCT user_id) FILTER (WHERE event_name = 'purchase') * 100.0\n"
      "  / count(DISTINCT user_id) FILTER (WHERE event_name = 'signup'), 2) FROM models.events");
  ASSERT_EQ(percent, "14.38");
  const auto funnel = ask("2024-03-09", "2024-03-10", R"("reportType": "funnel", "config": {
      "steps": [{"id": "a", "eventName": "signup"}, {"id": "b", "eventName": "purchase"}],
      "conversionWindow": {"value": 2, "unit": "day"}, "counting": "unique_users"})");
  ASSERT_EQ(funnel.value("rows", Json::array()).size(), 2u) << funnel.dump();
  EXPECT_EQ(figure(funnel["rows"][1]["users"]), "23");
  EXPECT_EQ(figure(funnel["rows"][1]["conversion_overall"]), percent);
  EXPECT_EQ(figure(funnel["rows"][1]["conversion_from_previous"]), percent);
  const auto retention = ask("2024-03-09", "2024-03-09", R"("reportType": "retention", "config": {
      "cohortEvent": "signup", "returningEvent": "purchase", "granularity": "day", "periods": 1,
      "retentionType": "on"})");
  ASSERT_EQ(retention.value("rows", Json::array()).size(), 2u) << retention.dump();
  EXPECT_EQ(figure(retention["rows"][1]["cohort_size"]), "160");
  EXPECT_EQ(figure(retention["rows"][1]["retained_users"]), "23");
  EXPECT_EQ(figure(retention["rows"][1]["retention_pct"]), percent);
  const auto attribution = ask("2024-03-09", "2024-03-09", R"("reportType": "attribution", "config": {
      "conversionEvent": "signup", "groupBy": "plan", "lookbackDays": 1, "models": ["last_touch"]})");
  std::vector<std::string> shares;
  for (const auto& row : attribution.value("rows", Json::array()))
    shares.push_back(row["channel"].get<std::string>() + "|" + figure(row["share_pct"]));
  EXPECT_EQ(shares, (std::vector<std::string>{"free|85.63", "pro|" + percent}));
}

INSTANTIATE_TEST_SUITE_P(Zones, ReportKernelsBuilt, ::testing::Values("UTC", "America/New_York", "Asia/Kolkata", ""));

// Cohorts of a People model whose cohort field holds instants far from the
// report's range: each person's cohort instant is 04:30 UTC on the day 250
// days before their first event, in the summer of 2023, which is 00:30 of
// that day in New York's summer time. Its cohort is the local day of the
// offset in force at that instant; it took the offset of the range's first
// day (winter time) and so came out a day early.
class CohortOfAnyInstant : public test::BuiltIdentity, public ::testing::WithParamInterface<std::string> {
 protected:
  // With the process's time zone unset (restored after the test), the
  // workspace in the zone of the parameter (none when it is empty).
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::unsetenv("TZ");
    BuiltIdentity::SetUp();
    std::map<std::string, std::string> settings;
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
  }
  void TearDown() override {
    BuiltIdentity::TearDown();
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_tz_;
};

TEST_P(CohortOfAnyInstant, ACohortInstantOutsideTheRangeTakesItsOwnOffset) {
  ASSERT_NO_FATAL_FAILURE(add_id_system("App user", "app_user"));
  const auto signups = add_csv_source("user_id,email\nu1,ann@x.com\nu2,bob@x.com\nu3,cy@x.com\n", "Signups", "people");
  ASSERT_NO_FATAL_FAILURE(map_identity(signups, {{"email", "email"}, {"user_id", "app_user"}}));
  const auto events = add_csv_source(test::kBuiltEventsCsv, "App events", "events");
  ASSERT_NO_FATAL_FAILURE(map_user_events(
      events, "App events", "app_user",
      Json{{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}, {"properties", "*"}}));
  ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
  ASSERT_TRUE(settled(3));
  auto made = call("POST", "/v1/models",
                   Json{{"name", "People"},
                        {"sql",
                         "SELECT vuid, min(\"timestamp\") AS first_seen_at, CAST(CAST(min(\"timestamp\") AS DATE) - "
                         "INTERVAL 250 DAY AS TIMESTAMP) + INTERVAL 270 MINUTE AS signed_at FROM models.events "
                         "WHERE vuid IS NOT NULL GROUP BY 1"}}
                       .dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  ASSERT_EQ(hand_one("SELECT count(*) FROM models.people"), "3");
  const auto r = call("POST", "/v1/query/execute",
                      R"({"spec": {"version": 2, "id": "q", "timeRange": {"start": "2024-03-09", "end": "2024-03-13"},
                          "reportType": "cohort", "config": {"granularity": "day", "cohortField": "signed_at"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = Json::parse(r.body);
  std::vector<std::string> rows;
  for (const auto& row : answer["rows"])
    rows.push_back(fmt::format("{}|{}|{}", row["activity_bucket"].get<std::string>(),
                               row["cohort_bucket"].get<std::string>(), figure(row["active_people"])));
  std::sort(rows.begin(), rows.end());
  ASSERT_TRUE(answer.contains("timezone")) << r.body;
  const auto zone = sqltext::literal(answer["timezone"].get<std::string>());
  const auto by_hand = hand(fmt::format(
      "SELECT CAST(CAST(timezone({0}, timezone('UTC', e.\"timestamp\")) AS DATE) AS VARCHAR) AS activity,\n"
      "  CAST(CAST(timezone({0}, timezone('UTC', p.signed_at)) AS DATE) AS VARCHAR) AS cohort, count(DISTINCT e.vuid)\n"
      "FROM models.events AS e JOIN models.people AS p ON p.vuid = e.vuid\n"
      "WHERE CAST(timezone({0}, timezone('UTC', e.\"timestamp\")) AS DATE) BETWEEN DATE '2024-03-09' AND DATE "
      "'2024-03-13'\n"
      "GROUP BY ALL ORDER BY 1, 2",
      zone));
  EXPECT_FALSE(by_hand.empty());
  EXPECT_EQ(rows, by_hand);
}

INSTANTIATE_TEST_SUITE_P(Zones, CohortOfAnyInstant,
                         ::testing::Values("UTC", "America/New_York", "Australia/Sydney", ""));

}  // namespace
