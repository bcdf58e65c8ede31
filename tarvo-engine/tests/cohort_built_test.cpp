// Cohorts, retention and metric targets on the tables the engine builds
// itself: app events uploaded as a CSV file and mapped as Events with their
// users in an ID system, sign-ups that tie each user to an e-mail address,
// identity resolved over both, and the user's own models over models.events
// (the People model a cohort reads, a Goals model a target reads). Each
// answer is held against hand-written DuckDB SQL over the uploaded rows, in
// the zone the answer names; then a second upload of each source adds rows
// and makes two users one person, and every question is asked again.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/identity_run/identity.hpp"
#include "engine/platform/time_zone.hpp"
#include "sqltext/quote.hpp"
#include "support/built_identity.hpp"
#include "support/process.hpp"
#include "support/query_answers.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Sign-ups: each app user's e-mail address. The second upload gives u2 the
// address of u1, so that from then on both are one person, and adds u7 and
// u8.
constexpr const char* kSignups =
    "user_id,email\nu1,ann@x.com\nu2,bob@x.com\nu3,cy@x.com\nu4,di@x.com\nu5,ed@x.com\nu6,fay@x.com\n";
constexpr const char* kSignupsLater =
    "user_id,email\nu1,ann@x.com\nu2,ann@x.com\nu3,cy@x.com\nu4,di@x.com\nu5,ed@x.com\nu6,fay@x.com\n"
    "u7,gus@x.com\nu8,hal@x.com\n";

// The events' second upload: the built events' later rows, and u7 and u8
// around local midnights of the day the Chatham Islands' clocks go back (an
// hour at 14:00 UTC on April 6, from 13:45 ahead of UTC to 12:45): u7 signs
// up at 23:45 there and buys at 00:15, at 23:45 the next evening and at
// 00:05 two days on; u8 signs up at 00:15 on April 8. In Kiritimati u7's
// signup is at midnight.
// (A function: the built events are another file's, made at start-up in no
// set order with this one's.)
std::string events_later() {
  return test::kBuiltEventsCsvLater +
         "u7,,signup,2024-04-06T10:00:00Z,,NZ,30,\n"
         "u7,,purchase,2024-04-06T10:30:00Z,,NZ,30,1.00\n"
         "u7,,purchase,2024-04-07T11:00:00Z,,NZ,30,1.00\n"
         "u8,,signup,2024-04-07T11:30:00Z,,NZ,40,\n"
         "u8,,purchase,2024-04-08T11:10:00Z,,NZ,40,1.00\n"
         "u7,,purchase,2024-04-08T11:20:00Z,,NZ,30,1.00\n";
}

// The People model: each person's first signup, as the instant and as its
// UTC day.
constexpr const char* kPeopleSql =
    "SELECT vuid, min(\"timestamp\") AS first_seen_at, CAST(min(\"timestamp\") AS DATE) AS first_day "
    "FROM models.events WHERE event_name = 'signup' AND vuid IS NOT NULL GROUP BY 1";

// The Goals model: each UTC month's and each week's purchases, as the goal of
// the same period.
constexpr const char* kGoalsSql =
    "SELECT CAST(date_trunc('month', \"timestamp\") AS DATE) AS period, 'month' AS cadence, sum(value) AS goal "
    "FROM models.events WHERE event_name = 'purchase' GROUP BY 1 UNION ALL "
    "SELECT CAST(date_trunc('week', \"timestamp\") AS DATE), 'week', sum(value) FROM models.events "
    "WHERE event_name = 'purchase' GROUP BY 1";

// An answer's value as text: a whole number without a fraction.
std::string cell(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == std::floor(d) && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<long long>(d));
    return fmt::format("{:.2f}", d);
  }
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The rows of a query answer, the given keys of each joined by "|", sorted.
std::vector<std::string> rows_of(const Json& answer, const std::vector<std::string>& names) {
  auto out = test::answer_rows(answer, names, cell);
  std::sort(out.begin(), out.end());
  return out;
}

// A report of `type` over the local days from `start` to `end`, of the events
// of `country` alone when one is given.
std::string report(const char* start, const char* end, const std::string& type, const std::string& config,
                   std::string_view country = {}) {
  const std::string filters =
      country.empty() ? std::string()
                      : fmt::format(R"("filters": [{{"id": "f", "field": {{"kind": "property", "entityId": "e", )"
                                    R"("property": "country"}}, "operator": "eq", "value": "{}"}}], )",
                                    country);
  return fmt::format(
      R"({{"spec": {{"version": 2, "id": "q", "timeRange": {{"start": "{}", "end": "{}"}}, {}"reportType": "{}", )"
      R"("config": {}}}}})",
      start, end, filters, type, config);
}

class CohortBuilt : public test::BuiltIdentity, public ::testing::WithParamInterface<std::string> {
 protected:
  // The workspace in the zone of the parameter (none when it is empty), its
  // sign-ups and events synced, mapped and resolved into five people, and
  // the People and Goals models.
  void build() {
    std::map<std::string, std::string> settings;
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
    ASSERT_NO_FATAL_FAILURE(add_id_system("App user", "app_user"));
    signups_ = add_csv_source(kSignups, "Signups", "people");
    ASSERT_FALSE(signups_.empty());
    ASSERT_NO_FATAL_FAILURE(map_identity(signups_, {{"email", "email"}, {"user_id", "app_user"}}));
    events_ = add_csv_source(test::kBuiltEventsCsv, "App events", "events");
    ASSERT_FALSE(events_.empty());
    ASSERT_NO_FATAL_FAILURE(map_user_events(events_, "App events", "app_user",
                                            Json{{"event_name", "event"},
                                                 {"timestamp", "happened_at"},
                                                 {"user_id", "user_id"},
                                                 {"properties", "*"},
                                                 {"value", "value"}}));
    ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
    ASSERT_TRUE(settled(6));
    for (const auto& [name, sql] : {std::pair{"People", kPeopleSql}, std::pair{"Goals", kGoalsSql}}) {
      auto made = call("POST", "/v1/models", Json{{"name", name}, {"sql", sql}}.dump());
      ASSERT_EQ(made.status, 201u) << made.body;
      models_[name] = Json::parse(made.body)["id"];
    }
    ASSERT_EQ(hand_one("SELECT count(*) FROM models.people"), "5") << "u1 to u5 sign up";
  }

  // The second upload of both sources: u6 signs up and purchases, u3
  // purchases again, u2 becomes u1's person, and u7 and u8 come.
  void sync_again() {
    sync_csv(events_, events_later());
    sync_csv(signups_, kSignupsLater);
    ASSERT_TRUE(settled(7));
    ASSERT_EQ(hand_one("SELECT count(DISTINCT vuid) FROM models.events WHERE user_id IN ('u1', 'u2')"), "1");
  }

  // The uploaded events of app users as `e`: the person (the e-mail the
  // latest sign-ups give the user), the event, its instant, its local day in
  // `zone`, its UTC day, its country, its value and its plan; a body of
  // further common tables begins with ",".
  std::string over_uploads(const std::string& zone, const std::string& body) {
    return fmt::format(
        "WITH e AS (SELECT s.email AS person, r.event, NULLIF(CAST(r.country AS VARCHAR), '') AS country,\n"
        "    CAST(r.happened_at AS TIMESTAMP) AS t,\n"
        "    CAST(timezone({0}, timezone('UTC', CAST(r.happened_at AS TIMESTAMP))) AS DATE) AS day,\n"
        "    CAST(CAST(r.happened_at AS TIMESTAMP) AS DATE) AS utc_day,\n"
        "    CAST(NULLIF(CAST(r.value AS VARCHAR), '') AS DECIMAL(18, 2)) AS value,\n"
        "    NULLIF(CAST(r.plan AS VARCHAR), '') AS plan\n"
        "  FROM {1} AS r JOIN {2} AS s ON s.user_id = NULLIF(CAST(r.user_id AS VARCHAR), ''))\n{3}",
        sqltext::literal(zone), sqltext::qualified("raw", raw_table(events_)),
        sqltext::qualified("raw", raw_table(signups_)), body);
  }

  // The zone an answer counted its days in: the one it names, else the
  // setting, else the machine's.
  std::string zone_of(const Json& answer) const {
    if (answer.contains("timezone") && answer["timezone"].is_string()) return answer["timezone"];
    return GetParam().empty() ? tarvo_engine::platform::machine_time_zone().value_or("UTC") : GetParam();
  }

  std::string signups_, events_;
  std::map<std::string, std::string> models_;
};

// Cohort tables of the People model's first signups, by local day and by
// week from Monday, across New York's spring and autumn changes, of all
// events or of the purchases alone, and of the first day kept as a UTC
// date, and after the second upload by day and by week across the Chatham
// Islands' change: each cell counts the people of a cohort active in a
// bucket, as the join of the events to their people by hand says.
TEST_P(CohortBuilt, CohortsAreTheJoinByHand) {
  build();
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    const char* config;
    const char* bucket;  // the hand SQL's bucket of a day
    const char* cohort;  // the hand SQL's cohort day of a person
    const char* events;  // the hand SQL's further condition on the events
    const char* country = "";
    bool later = false;  // of rows only the second upload brings
  } cases[] = {
      {"weeks of the year", "2024-03-01", "2024-11-30", R"({"granularity": "week"})", "date_trunc('week', {})",
       "seen_day", ""},
      {"days of the spring change", "2024-03-09", "2024-03-13", R"({"granularity": "day"})", "{}", "seen_day", ""},
      {"purchases by day", "2024-03-09", "2024-03-13", R"({"granularity": "day", "eventName": "purchase"})", "{}",
       "seen_day", " AND e.event = 'purchase'"},
      {"weeks of the autumn change", "2024-10-28", "2024-11-10", R"({})", "date_trunc('week', {})", "seen_day", ""},
      {"weeks of a UTC first day", "2024-03-01", "2024-11-30", R"({"cohortField": "first_day"})",
       "date_trunc('week', {})", "utc_first", ""},
      {"weeks of the events in the US", "2024-03-01", "2024-11-30", R"({})", "date_trunc('week', {})", "seen_day",
       " AND e.country = 'US'", "US"},
      {"days of Chatham's change", "2024-04-01", "2024-04-14", R"({"granularity": "day"})", "{}", "seen_day", "", "",
       true},
      {"weeks of Chatham's change", "2024-04-01", "2024-04-14", R"({"granularity": "week"})", "date_trunc('week', {})",
       "seen_day", "", "", true},
  };
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_again();
    if (HasFatalFailure()) return;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = call("POST", "/v1/query/execute", report(c.start, c.end, "cohort", c.config, c.country));
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto answer = Json::parse(r.body);
      const auto zone = zone_of(answer);
      // The first day as an instant keeps to the range; one held as a date is no filter of the people.
      const bool instant = std::string_view(c.cohort) == "seen_day";
      auto bucket = [&](const std::string& day) { return fmt::format(fmt::runtime(c.bucket), day); };
      auto theirs = hand(over_uploads(
          zone, fmt::format(", c AS (SELECT person, min(day) AS seen_day, min(utc_day) AS utc_first FROM e\n"
                            "  WHERE event = 'signup' GROUP BY 1)\n"
                            "SELECT CAST(CAST({0} AS DATE) AS VARCHAR), CAST(CAST({1} AS DATE) AS VARCHAR), "
                            "count(DISTINCT e.person)\n"
                            "FROM e JOIN c USING (person)\n"
                            "WHERE e.day BETWEEN DATE '{2}' AND DATE '{3}'{4}{5}\nGROUP BY 1, 2",
                            bucket("e.day"), bucket("c." + std::string(c.cohort)), c.start, c.end,
                            instant ? fmt::format(" AND c.seen_day BETWEEN DATE '{}' AND DATE '{}'", c.start, c.end)
                                    : std::string(),
                            c.events)));
      std::sort(theirs.begin(), theirs.end());
      EXPECT_TRUE(!theirs.empty() || (c.later && sync == 1));
      EXPECT_EQ(rows_of(answer, {"activity_bucket", "cohort_bucket", "active_people"}), theirs)
          << "zone " << zone << "\n"
          << r.body.substr(0, 4000);
    }
  }
}

// A month or a quarter of cohorts is refused in a sentence of the report's
// own, before the warehouse is asked.
TEST_P(CohortBuilt, AMonthOfCohortsIsRefusedInASentence) {
  build();
  for (const char* grain : {"month", "quarter"}) {
    auto r = call("POST", "/v1/query/execute",
                  report("2024-03-01", "2024-11-30", "cohort", fmt::format(R"({{"granularity": "{}"}})", grain)));
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_NE(r.body.find(fmt::format("Cohort granularity \\\"{}\\\" is not supported", grain)), std::string::npos)
        << r.body;
  }
}

// Retention tables of people, not of app users: by week from Monday on the
// period and by month on or after it, over the range of the year, and of
// the events in the US alone, whose cohorts and returns leave u3 (in
// France) out. After the second upload u2 is u1's person: its signup on
// March 11 is no cohort's, and its purchases are returns of u1's cohort.
// The filter was once left out, and every country's people counted. By day
// across the Chatham Islands' change, after the second upload.
TEST_P(CohortBuilt, RetentionOfPeopleIsTheCountByHand) {
  build();
  struct Case {
    const char* grain;
    const char* interval;
    int periods;
    const char* type;
    const char* start;
    const char* end;
    const char* country = "";
    bool later = false;  // of rows only the second upload brings
  } cases[] = {
      {"week", "WEEK", 35, "on", "2024-03-04", "2024-11-10"},
      {"month", "MONTH", 8, "on_or_after", "2024-03-01", "2024-11-30"},
      {"month", "MONTH", 1, "on", "2024-11-01", "2024-11-03"},
      {"day", "DAY", 3, "on_or_after", "2024-03-09", "2024-03-13", "US"},
      {"week", "WEEK", 35, "on", "2024-03-04", "2024-11-10", "US"},
      {"day", "DAY", 3, "on", "2024-04-05", "2024-04-09", "", true},
  };
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_again();
    if (HasFatalFailure()) return;
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {} {} {}", c.grain, c.type, c.end, c.country));
      auto r = call("POST", "/v1/query/execute",
                    report(c.start, c.end, "retention",
                           fmt::format(R"({{"cohortEvent": "signup", "returningEvent": "purchase",
                               "granularity": "{}", "periods": {}, "retentionType": "{}"}})",
                                       c.grain, c.periods, c.type),
                           c.country));
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto answer = Json::parse(r.body);
      const auto zone = zone_of(answer);
      std::vector<std::string> mine;
      for (const auto& row : answer.value("rows", Json::array()))
        if (row.value("cohort_size", Json()) != 0)
          mine.push_back(fmt::format("{}|{}|{}|{}", cell(row["cohort_date"]), cell(row["period"]),
                                     cell(row["cohort_size"]), cell(row["retained_users"])));
      std::sort(mine.begin(), mine.end());
      // Cohorts with anyone in them; a return counts in the periods up to the
      // end of the last cohort's last period.
      const bool on = std::string_view(c.type) == "on";
      const std::string g = sqltext::literal(c.grain);
      // The events of the country asked for alone: signups and purchases.
      const std::string kept =
          *c.country ? fmt::format(", f AS (SELECT * FROM e WHERE country = {})", sqltext::literal(c.country))
                     : std::string(", f AS (SELECT * FROM e)");
      auto theirs = hand(over_uploads(
          zone,
          kept +
              fmt::format(
                  ", c AS (SELECT person, CAST(date_trunc({0}, min(day)) AS DATE) AS cohort FROM f\n"
                  "  WHERE event = 'signup' AND day BETWEEN DATE '{1}' AND DATE '{2}' GROUP BY 1),\n"
                  "p AS (SELECT range AS period FROM range(0, {3} + 1))\n"
                  "SELECT CAST(c.cohort AS VARCHAR), p.period, (SELECT count(*) FROM c AS d WHERE d.cohort = "
                  "c.cohort),\n"
                  "  CASE WHEN p.period = 0 THEN (SELECT count(*) FROM c AS d WHERE d.cohort = c.cohort)\n"
                  "       ELSE count(DISTINCT b.person) END\n"
                  "FROM c CROSS JOIN p LEFT JOIN f AS b ON b.person = c.person AND b.event = 'purchase'\n"
                  "  AND CAST(date_trunc({0}, b.day) AS DATE) {4} CAST(c.cohort + p.period * INTERVAL 1 {5} AS DATE)\n"
                  "  AND b.day < CAST(date_trunc({0}, DATE '{2}') + ({3} + 1) * INTERVAL 1 {5} AS DATE)\n"
                  "GROUP BY c.cohort, p.period",
                  g, c.start, c.end, c.periods, on ? "=" : ">=", c.interval)));
      std::sort(theirs.begin(), theirs.end());
      EXPECT_TRUE(!theirs.empty() || (c.later && sync == 1));
      EXPECT_EQ(mine, theirs) << "zone " << zone << "\n" << r.body.substr(0, 4000);
    }
  }
}

// Attribution of the purchases by the plan their events name, every event
// of a plan a touch of its person within the lookback, under the first, the
// last and the linear model: of all events and of the events in the US
// alone, whose purchases and touches leave u3 (in France) out. After the
// second upload u2 is u1's person, so u2's events touch u1's purchases too.
// The filter was once left out, and every country's purchases credited.
TEST_P(CohortBuilt, AttributionKeepsToTheFiltersAsByHand) {
  build();
  struct Case {
    const char* start;
    const char* end;
    int lookback;
    const char* country = "";
  } cases[] = {
      {"2024-03-09", "2024-03-13", 2},
      {"2024-03-09", "2024-03-13", 2, "US"},
      {"2024-03-01", "2024-11-30", 30, "US"},
      {"2024-03-12", "2024-03-14", 1, "FR"},
  };
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_again();
    if (HasFatalFailure()) return;
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} to {}, {} days back, {}", c.start, c.end, c.lookback, c.country));
      auto r = call("POST", "/v1/query/execute",
                    report(c.start, c.end, "attribution",
                           fmt::format(R"({{"conversionEvent": "purchase", "groupBy": "plan", "lookbackDays": {},
                               "models": ["first_touch", "last_touch", "linear"]}})",
                                       c.lookback),
                           c.country));
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto answer = Json::parse(r.body);
      const auto zone = zone_of(answer);
      // Each credit as channel|model|conversions, and its revenue.
      std::map<std::string, double> mine;
      for (const auto& row : answer.value("rows", Json::array()))
        mine[fmt::format("{}|{}|{}", cell(row["channel"]), cell(row["model"]), cell(row["conversions"]))] =
            row.value("revenue", Json(-1.0)).get<double>();
      // Each purchase of the range and its touches, in time order; one
      // without any is direct. A plan touched but given no credit by a
      // model is listed with none.
      const std::string kept =
          *c.country ? fmt::format(", f AS (SELECT * FROM e WHERE country = {})", sqltext::literal(c.country))
                     : std::string(", f AS (SELECT * FROM e)");
      auto theirs = hand(over_uploads(
          zone,
          kept +
              fmt::format(", c AS (SELECT row_number() OVER () AS n, person, t, COALESCE(value, 0) AS value FROM f\n"
                          "  WHERE event = 'purchase' AND day BETWEEN DATE '{}' AND DATE '{}'),\n"
                          "k AS (SELECT c.n, c.value, f.plan, row_number() OVER (PARTITION BY c.n ORDER BY f.t) AS i,\n"
                          "    count(*) OVER (PARTITION BY c.n) AS m\n"
                          "  FROM c JOIN f ON f.person = c.person AND f.plan IS NOT NULL\n"
                          "    AND f.t BETWEEN c.t - INTERVAL {} DAY AND c.t),\n"
                          "w AS (SELECT plan, 'first_touch' AS model, CASE WHEN i = 1 THEN 1.0 ELSE 0 END AS w, value "
                          "FROM k\n"
                          "  UNION ALL SELECT plan, 'last_touch', CASE WHEN i = m THEN 1.0 ELSE 0 END, value FROM k\n"
                          "  UNION ALL SELECT plan, 'linear', 1.0 / m, value FROM k\n"
                          "  UNION ALL SELECT '(direct)', model, 1.0, value FROM c,\n"
                          "    (VALUES ('first_touch'), ('last_touch'), ('linear')) AS models(model)\n"
                          "    WHERE n NOT IN (SELECT n FROM k))\n"
                          "SELECT plan, model, round(sum(w), 4), sum(w * value) FROM w\n"
                          "GROUP BY 1, 2",
                          c.start, c.end, c.lookback)));
      std::map<std::string, double> expected;
      for (const auto& row : theirs) {
        const auto bar = row.rfind('|');
        const auto before = row.rfind('|', bar - 1);
        ASSERT_NE(before, std::string::npos) << row;
        expected[fmt::format("{}|{}", row.substr(0, before),
                             cell(Json(std::stod(row.substr(before + 1, bar - before - 1)))))] =
            std::stod(row.substr(bar + 1));
      }
      EXPECT_FALSE(expected.empty());
      ASSERT_EQ(mine.size(), expected.size()) << "zone " << zone << "\n" << r.body.substr(0, 4000);
      for (auto m = mine.begin(), h = expected.begin(); m != mine.end(); ++m, ++h) {
        EXPECT_EQ(m->first, h->first) << "zone " << zone << "\n" << r.body.substr(0, 4000);
        // To the cent, wherever a half cent of a share rounds.
        EXPECT_NEAR(m->second, h->second, 0.0051) << m->first;
      }
    }
  }
}

// A saved revenue metric with targets read from the Goals model, each
// period's goal the purchases of the same UTC month or week: the schedule
// saved with each target holds the model's goals as the warehouse has them,
// and each target's progress at a day of the range compares the period's
// revenue to that day, by local day, with its goal. A schedule is read from
// the model when the target is saved, so after the second upload the goals
// stay the first upload's while the revenue follows the new purchases.
TEST_P(CohortBuilt, TargetsFromAModelAreTheGoalsByHand) {
  build();
  auto saved = call("POST", "/v1/metrics", R"({"id":"revenue","name":"Revenue","status":"active","definition":{
    "version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
    "eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})");
  ASSERT_EQ(saved.status, 201u) << saved.body;
  struct Case {
    const char* cadence;
    const char* type;
    const char* as_of;
    const char* period_start;
    const char* period_end;
    const char* unit;  // the goal's UTC period
  } cases[] = {
      {"monthly", "per_period", "2024-03-12", "2024-03-01", "2024-03-31", "month"},
      {"monthly", "cumulative", "2024-11-30", "2024-11-01", "2024-11-30", "month"},
      {"weekly", "per_period", "2024-03-13", "2024-03-11", "2024-03-17", "week"},
      {"weekly", "end_of_period", "2024-11-03", "2024-10-28", "2024-11-03", "week"},
  };
  // The goals, saved with the targets from the first upload's purchases.
  std::map<std::string, std::string> goals;
  for (const auto& c : cases) {
    const std::string view = c.cadence == std::string_view("monthly") ? "month" : "week";
    auto target = call("POST", "/v1/metrics/revenue/targets",
                       Json{{"cadence", c.cadence},
                            {"targetType", c.type},
                            {"sourceType", "model"},
                            {"sourceModelId", models_["Goals"]},
                            {"sourceDateColumn", "period"},
                            {"sourceValueColumn", "goal"}}
                           .dump());
    ASSERT_EQ(target.status, 201u) << target.body;
    const auto schedule = Json::parse(target.body)["schedule"];
    std::vector<std::string> read;
    for (const auto& entry : schedule)
      read.push_back(fmt::format("{}={:.2f}", cell(entry["date"]), entry["value"].get<double>()));
    // The goals in cents, as the uploaded values are written.
    auto theirs = hand(over_uploads(
        "UTC",
        "SELECT CAST(CAST(date_trunc(unit, utc_day) AS DATE) AS VARCHAR) || '=' || CAST(sum(value) AS VARCHAR)\n"
        "FROM e, (VALUES ('month'), ('week')) AS u(unit) WHERE event = 'purchase' "
        "GROUP BY unit, date_trunc(unit, utc_day)"));
    std::sort(read.begin(), read.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(read, theirs) << c.cadence << " " << c.type << ": " << target.body;
    goals[fmt::format("{}|{}", c.unit, c.period_start)] =
        hand_one(over_uploads("UTC", fmt::format("SELECT sum(value) FROM e WHERE event = 'purchase' "
                                                 "AND CAST(date_trunc('{}', utc_day) AS DATE) = DATE '{}'",
                                                 c.unit, c.period_start)));
  }
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(fmt::format("after sync {}", sync));
    if (sync == 2) sync_again();
    if (HasFatalFailure()) return;
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {} as of {}", c.cadence, c.type, c.as_of));
      auto r = call("GET", fmt::format("/v1/metrics/revenue/value?asOf={}", c.as_of));
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto answer = Json::parse(r.body);
      const auto zone = zone_of(answer);
      const Json* found = nullptr;
      for (const auto& t : answer["targets"])
        if (t["cadence"] == c.cadence && t["targetType"] == c.type) found = &t;
      ASSERT_NE(found, nullptr) << r.body;
      const Json& t = *found;
      EXPECT_EQ(t["periodStart"], c.period_start);
      EXPECT_EQ(t["periodEnd"], c.period_end);
      const std::string goal = goals[fmt::format("{}|{}", c.unit, c.period_start)];
      ASSERT_FALSE(goal.empty());
      ASSERT_TRUE(t["targetValue"].is_number()) << t.dump();
      EXPECT_NEAR(t["targetValue"].get<double>(), std::stod(goal), 1e-9) << t.dump();
      const std::string actual =
          hand_one(over_uploads(zone, fmt::format("SELECT COALESCE(sum(value), 0) FROM e WHERE event = 'purchase' "
                                                  "AND day BETWEEN DATE '{}' AND DATE '{}'",
                                                  c.period_start, c.as_of)));
      ASSERT_TRUE(t["actualValue"].is_number()) << t.dump();
      EXPECT_NEAR(t["actualValue"].get<double>(), std::stod(actual), 1e-9) << "zone " << zone << " " << t.dump();
      const double a = std::stod(actual), g = std::stod(goal);
      // The period ends on the day asked: it is closed.
      const bool closed = std::string_view(c.as_of) == c.period_end;
      const char* status = closed                                        ? (a >= g ? "met" : "missed")
                           : std::string_view(c.type) == "end_of_period" ? "in_progress"
                           : std::string_view(c.type) == "cumulative"    ? (a >= g ? "achieved" : "ahead or behind")
                           : a >= g                                      ? "on_target"
                                                                         : "off_target";
      if (std::string_view(status) == "ahead or behind") {
        EXPECT_TRUE(t["status"] == "ahead" || t["status"] == "behind") << t.dump();
      } else {
        EXPECT_EQ(t["status"], status) << "zone " << zone << " " << t.dump();
      }
      ASSERT_TRUE(t["achievementPercent"].is_number()) << t.dump();
      EXPECT_NEAR(t["achievementPercent"].get<double>(), a / g * 100, 1e-6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, CohortBuilt,
                         ::testing::Values("", "America/New_York", "Pacific/Kiritimati", "Pacific/Chatham"),
                         [](const auto& info) {
                           if (info.param.empty()) return std::string("Unset");
                           auto name = info.param.substr(info.param.find('/') + 1);
                           return name;
                         });

}  // namespace
