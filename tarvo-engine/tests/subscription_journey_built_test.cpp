// A subscription business's journey on tables the engine builds itself: the
// product's events (sign-ups and trials) and its payments (charges, refunds,
// cancellations) uploaded as two sources, their users tied to e-mail
// addresses by identity so that a person's events and payments meet, and
// funnels and retention asked through the query route and query_data. Each
// answer is held against hand-written DuckDB SQL over the uploaded rows, the
// person being the e-mail address, with the process's zone unset or set and
// the workspace's zone across a clock change and a month's end at local
// midnight. A second upload of both sources brings a refund, a cancellation,
// a late payment for an old day and a second customer of one person, and
// every question is asked again.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_get.hpp"
#include "engine/mcp/query_data_tool.hpp"
#include "ingest/catalog/catalog.hpp"
#include "sqltext/quote.hpp"
#include "support/built_identity.hpp"
#include "support/mcp_session.hpp"
#include "support/query_answers.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The product's events. u1 signs up and starts a trial in the same second;
// u2 starts a trial before signing up; u3 signs up an hour before New York's
// clocks go forward and starts a trial after; u4 signs up at 23:30 of the
// day of the change there; u5 at the end of March, its trial a second before
// New York's midnight.
constexpr const char* kApp =
    "user_id,email,event,happened_at,plan\n"
    "u1,ann@x.com,signup,2024-03-09T15:00:00Z,pro\n"
    "u1,ann@x.com,trial_started,2024-03-09T15:00:00Z,pro\n"
    "u2,bob@x.com,trial_started,2024-03-09T16:00:00Z,pro\n"
    "u2,bob@x.com,signup,2024-03-09T17:00:00Z,pro\n"
    "u3,cy@x.com,signup,2024-03-10T06:30:00Z,free\n"
    "u3,cy@x.com,trial_started,2024-03-10T07:30:00Z,free\n"
    "u4,di@x.com,signup,2024-03-11T03:30:00Z,pro\n"
    "u4,di@x.com,trial_started,2024-03-11T04:10:00Z,pro\n"
    "u5,ed@x.com,signup,2024-03-31T23:30:00Z,free\n"
    "u5,ed@x.com,trial_started,2024-04-01T03:59:59Z,free\n";

// The second upload: u6 signs up, and u7 is a second app user of ann's.
constexpr const char* kAppLater =
    "u6,fay@x.com,signup,2024-03-12T12:00:00Z,pro\n"
    "u6,fay@x.com,trial_started,2024-03-12T12:05:00Z,pro\n"
    "u7,ann@x.com,signup,2024-03-20T12:00:00Z,pro\n";

// The payments, as a Stripe account's charges: each customer's e-mail
// address, what happened and the amount in cents. cy pays seven days and an
// hour after signing up, past a week's window.
constexpr const char* kPayments =
    "customer,email,event,created,amount\n"
    "cus_1,ann@x.com,paid,2024-03-12T15:00:00Z,2000\n"
    "cus_2,bob@x.com,paid,2024-03-10T00:00:00Z,2000\n"
    "cus_3,cy@x.com,paid,2024-03-17T07:30:00Z,900\n"
    "cus_4,di@x.com,paid,2024-03-11T05:00:00Z,2000\n"
    "cus_5,ed@x.com,paid,2024-04-01T04:00:00Z,900\n"
    "cus_5,ed@x.com,paid,2024-05-01T03:59:59Z,900\n";

// The second upload: di's payment is refunded and ann cancels; cus_6, a
// second customer of ann's, pays late for an old day; fay pays.
constexpr const char* kPaymentsLater =
    "cus_4,di@x.com,refund,2024-03-20T00:00:00Z,-2000\n"
    "cus_1,ann@x.com,subscription_canceled,2024-03-25T10:00:00Z,0\n"
    "cus_6,ann@x.com,paid,2024-03-09T15:30:00Z,2000\n"
    "cus_7,fay@x.com,paid,2024-03-19T12:04:00Z,2000\n";

std::string cell(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  const double d = v.get<double>();
  if (d == std::floor(d)) return fmt::format("{}", static_cast<long long>(d));
  return fmt::format("{:.2f}", d);
}

// The process's zone and the workspace's ("" for none).
class SubscriptionJourney : public test::BuiltIdentity,
                            public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    if (std::get<0>(GetParam()).empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", std::get<0>(GetParam()).c_str(), 1);
    ::tzset();
    BuiltIdentity::SetUp();
  }
  void TearDown() override {
    BuiltIdentity::TearDown();
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  void build() {
    std::map<std::string, std::string> settings;
    if (!std::get<1>(GetParam()).empty()) settings["time_zone"] = std::get<1>(GetParam());
    open(settings);
    ASSERT_NO_FATAL_FAILURE(add_id_system("App user", "app_user"));
    ASSERT_NO_FATAL_FAILURE(add_id_system("Stripe customer", "stripe_customer"));
    app_ = add_csv_source(kApp, "App", "events");
    ASSERT_FALSE(app_.empty());
    ASSERT_NO_FATAL_FAILURE(map_identity(app_, {{"email", "email"}, {"user_id", "app_user"}}));
    ASSERT_NO_FATAL_FAILURE(map_user_events(
        app_, "App events", "app_user",
        Json{{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}, {"properties", "*"}}));
    payments_ = add_csv_source(kPayments, "Payments", "charges");
    ASSERT_FALSE(payments_.empty());
    ASSERT_NO_FATAL_FAILURE(map_identity(payments_, {{"email", "email"}, {"customer", "stripe_customer"}}));
    ASSERT_NO_FATAL_FAILURE(map_user_events(payments_, "Payments", "stripe_customer",
                                            Json{{"event_name", "event"},
                                                 {"timestamp", "created"},
                                                 {"user_id", "customer"},
                                                 {"properties", "*"},
                                                 {"value", "amount"}}));
    ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
    ASSERT_TRUE(settled(5));
  }

  void sync_again() {
    sync_csv(app_, std::string(kApp) + kAppLater);
    sync_csv(payments_, std::string(kPayments) + kPaymentsLater);
    ASSERT_TRUE(settled(6));
    ASSERT_EQ(hand_one("SELECT count(DISTINCT vuid) FROM models.events WHERE user_id IN ('u1', 'u7', 'cus_1', "
                       "'cus_6')"),
              "1");
  }

  // The checks of `walk` hold on the first upload and again after a second
  // sync.
  void before_and_after_sync(const std::function<void()>& walk) {
    walk();
    ASSERT_NO_FATAL_FAILURE(sync_again());
    walk();
  }

  // The people at each step of sign-up, trial and payment, by hand, as the
  // body of over_uploads: entering at their first sign-up whose `day`
  // ("lt", local, or "t", UTC) is from `start` to `end`, each later step the
  // first `after` the step before (">" or ">=") within `window` of the
  // sign-up.
  static std::string funnel_by_hand(const std::string& day, const std::string& start, const std::string& end,
                                    const std::string& window, const std::string& after) {
    return fmt::format(
        ", s1 AS (SELECT person, min(t) AS t1 FROM e WHERE event = 'signup' AND CAST({4} AS DATE) "
        "BETWEEN DATE '{0}' AND DATE '{1}' GROUP BY person),\n"
        "s2 AS (SELECT s1.person, s1.t1, min(e.t) AS t2 FROM s1 JOIN e ON e.person = s1.person AND "
        "e.event = 'trial_started' AND e.t {3} s1.t1 AND e.t <= s1.t1 + {2} GROUP BY 1, 2),\n"
        "s3 AS (SELECT s2.person, min(e.t) AS t3 FROM s2 JOIN e ON e.person = s2.person AND e.event = "
        "'paid' AND e.t {3} s2.t2 AND e.t <= s2.t1 + {2} GROUP BY 1)\n"
        "SELECT '1|' || (SELECT count(*) FROM s1) UNION ALL SELECT '2|' || (SELECT count(*) FROM s2) "
        "UNION ALL SELECT '3|' || (SELECT count(*) FROM s3) ORDER BY 1",
        start, end, window, after, day);
  }

  // The uploaded rows of both sources as `e`: the person (the e-mail
  // address), the event, its instant in UTC, its plan and its local time in
  // `zone`, then `body`, further common tables beginning with ",".
  std::string over_uploads(const std::string& zone, const std::string& body) {
    return fmt::format(
        "WITH u AS (SELECT email AS person, event, CAST(happened_at AS TIMESTAMP) AS t, plan FROM {1}\n"
        "  UNION ALL SELECT email, event, CAST(created AS TIMESTAMP), NULL FROM {2}),\n"
        "e AS (SELECT person, event, t, plan, timezone({0}, timezone('UTC', t)) AS lt FROM u)\n{3}",
        sqltext::literal(zone), sqltext::qualified("raw", raw_table(app_)),
        sqltext::qualified("raw", raw_table(payments_)), body);
  }

  std::string zone_of(const Json& answer) const {
    if (answer.contains("timezone") && answer["timezone"].is_string()) return answer["timezone"];
    return "UTC";
  }

  Json ask(const std::string& start, const std::string& end, const std::string& rest) {
    const auto r = call("POST", "/v1/query/execute", test::events_query(start, end, rest));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // query_data's answer to `arguments`.
  tarvo_engine::mcp::ToolOutcome ask_tool(Json arguments) {
    auto client = tarvo_engine::mcp::EngineClient::create(dir_.path() / "engine.sock").value();
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return test::await(*runtime_, tarvo_engine::mcp::query_data::query_data_tool(
                                      client, tarvo_engine::mcp::JsonValue(std::move(arguments)), today));
  }

  std::string app_, payments_;

 private:
  std::optional<std::string> saved_tz_;
};

std::vector<std::string> rows_of(const Json& answer, const std::vector<std::string>& names) {
  return test::answer_rows(answer, names, cell);
}

// Sign-up, trial and payment, each person entering at their first sign-up
// of the range's local days and each later step the first after the step
// before (or at its instant, when steps may share one) within the window
// from the sign-up; counted by person, and by session where events have
// one.
TEST_P(SubscriptionJourney, FunnelsFromSignupToPaymentAreTheStepsByHand) {
  ASSERT_NO_FATAL_FAILURE(build());
  struct Case {
    const char* start;
    const char* end;
    const char* window;
    const char* window_sql;
    bool same_time;
  } cases[] = {
      {"2024-03-09", "2024-03-31", R"({"value": 7, "unit": "day"})", "INTERVAL 7 DAY", false},
      {"2024-03-09", "2024-03-31", R"({"value": 7, "unit": "day"})", "INTERVAL 7 DAY", true},
      {"2024-03-09", "2024-03-31", R"({"value": 169, "unit": "hour"})", "INTERVAL 169 HOUR", false},
      {"2024-03-10", "2024-03-10", R"({"value": 3600, "unit": "second"})", "INTERVAL 3600 SECOND", true},
      {"2024-03-31", "2024-03-31", R"({"value": 270, "unit": "minute"})", "INTERVAL 270 MINUTE", false},
  };
  auto walk = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} to {}, {}{}", c.start, c.end, c.window, c.same_time ? ", same time" : ""));
      auto funnel = [&](const char* counting) {
        return ask(c.start, c.end,
                   fmt::format(R"("reportType": "funnel", "config": {{
            "steps": [{{"id": "a", "eventName": "signup"}}, {{"id": "b", "eventName": "trial_started"}},
                      {{"id": "c", "eventName": "paid"}}],
            "conversionWindow": {}, "counting": "{}"{}}})",
                               c.window, counting, c.same_time ? R"(, "allowSameTime": true)" : ""));
      };
      const auto answer = funnel("unique_users");
      const std::string after = c.same_time ? ">=" : ">";
      const auto theirs =
          hand(over_uploads(zone_of(answer), funnel_by_hand("lt", c.start, c.end, c.window_sql, after)));
      EXPECT_EQ(rows_of(answer, {"step", "users"}), theirs) << answer.dump();
      // The uploads carry no sessions: each person's events are one unit.
      // Every event was once left out, and nobody entered.
      const auto sessions = funnel("sessions");
      EXPECT_EQ(rows_of(sessions, {"step", "users"}), theirs) << sessions.dump();
      // By the plan of each person's first sign-up, whatever the later
      // events carry (payments carry none).
      const auto by_plan = ask(c.start, c.end,
                               fmt::format(R"("reportType": "funnel", "config": {{
            "steps": [{{"id": "a", "eventName": "signup"}}, {{"id": "b", "eventName": "trial_started"}},
                      {{"id": "c", "eventName": "paid"}}],
            "conversionWindow": {}, "counting": "unique_users"{}}},
            "dimensions": [{{"id": "d", "field": {{"kind": "property", "entityId": "e", "property": "plan"}}}}])",
                                           c.window, c.same_time ? R"(, "allowSameTime": true)" : ""));
      const auto planned = hand(over_uploads(
          zone_of(answer),
          fmt::format(", s1 AS (SELECT person, min(t) AS t1, arg_min(COALESCE(plan, '(none)'), t) AS label FROM e "
                      "WHERE event = 'signup' AND CAST(lt AS DATE) BETWEEN DATE '{0}' AND DATE '{1}' GROUP BY "
                      "person),\n"
                      "s2 AS (SELECT s1.person, s1.t1, min(e.t) AS t2 FROM s1 JOIN e ON e.person = s1.person AND "
                      "e.event = 'trial_started' AND e.t {3} s1.t1 AND e.t <= s1.t1 + {2} GROUP BY 1, 2),\n"
                      "s3 AS (SELECT s2.person, min(e.t) AS t3 FROM s2 JOIN e ON e.person = s2.person AND e.event = "
                      "'paid' AND e.t {3} s2.t2 AND e.t <= s2.t1 + {2} GROUP BY 1)\n"
                      "SELECT label || '|' || n.step || '|' || count(*) FILTER (WHERE n.step = 1 OR (n.step = 2 AND "
                      "s2.person IS NOT NULL) OR (n.step = 3 AND s3.person IS NOT NULL)) FROM s1 LEFT JOIN s2 USING "
                      "(person) LEFT JOIN s3 USING (person), range(1, 4) AS n(step) GROUP BY label, n.step ORDER BY "
                      "label, n.step",
                      c.start, c.end, c.window_sql, after)));
      // Nobody entering, no plan has a row: the answer is empty, or the one
      // without a breakdown when no event at all was read.
      const auto shown = rows_of(by_plan, {"breakdown", "step", "users"});
      if (planned.empty() && !shown.empty())
        EXPECT_EQ(shown, (std::vector<std::string>{"NULL|1|0", "NULL|2|0", "NULL|3|0"})) << by_plan.dump();
      else
        EXPECT_EQ(shown, planned) << by_plan.dump();
    }
  };
  ASSERT_NO_FATAL_FAILURE(before_and_after_sync(walk));
}

// Weekly and monthly retention from sign-up to payment, on the period and on
// or after it, by the local weeks (from Monday) and months of the workspace;
// returns are seen until the end of the last cohort's last period.
TEST_P(SubscriptionJourney, RetentionFromSignupToPaymentIsTheCountByHand) {
  ASSERT_NO_FATAL_FAILURE(build());
  struct Case {
    const char* grain;
    const char* start;
    const char* end;
    int periods;
    const char* type;
    const char* cohort = "signup";
  } cases[] = {
      {"week", "2024-03-04", "2024-03-31", 3, "on"},
      {"week", "2024-03-04", "2024-03-31", 3, "on_or_after"},
      {"month", "2024-02-01", "2024-03-31", 2, "on"},
      {"month", "2024-03-01", "2024-04-30", 2, "on_or_after"},
      {"day", "2024-03-09", "2024-03-11", 3, "on"},
      // Cohorts by the month of the first payment, returning by paying again.
      {"month", "2024-03-01", "2024-04-30", 2, "on", "paid"},
      {"quarter", "2024-01-01", "2024-06-30", 1, "on", "paid"},
  };
  auto walk = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {} from {} to {}", c.grain, c.type, c.start, c.end));
      const auto answer = ask(c.start, c.end,
                              fmt::format(R"("reportType": "retention", "config": {{
          "cohortEvent": "{}", "returningEvent": "paid", "granularity": "{}", "periods": {},
          "retentionType": "{}"}})",
                                          c.cohort, c.grain, c.periods, c.type));
      const std::string grain = c.grain;
      const std::string apart = grain == "quarter" ? "datediff('quarter', c.b, r.b)"
                                : grain == "month" ? "datediff('month', c.b, r.b)"
                                : grain == "week"  ? "datediff('day', c.b, r.b) // 7"
                                                   : "datediff('day', c.b, r.b)";
      const std::string kept = std::string(c.type) == "on" ? "r.d = p.p" : "r.d >= p.p";
      const auto theirs = hand(over_uploads(
          zone_of(answer),
          fmt::format(", c AS (SELECT person, min(CAST(date_trunc('{0}', lt) AS DATE)) AS b FROM e WHERE event = "
                      "'{7}' AND CAST(lt AS DATE) BETWEEN DATE '{1}' AND DATE '{2}' GROUP BY person),\n"
                      "r AS (SELECT DISTINCT c.person, c.b, {3} AS d FROM c JOIN e ON e.person = c.person AND "
                      "e.event = 'paid' AND e.lt < date_trunc('{0}', DATE '{2}') + INTERVAL {6} {8}, LATERAL (SELECT "
                      "CAST(date_trunc('{0}', e.lt) AS DATE) AS b) AS r),\n"
                      "sizes AS (SELECT b, count(*) AS n FROM c GROUP BY b)\n"
                      "SELECT strftime(s.b, '%Y-%m-%d') || '|' || p.p || '|' || s.n || '|' || CASE WHEN p.p = 0 "
                      "THEN s.n ELSE (SELECT count(DISTINCT r.person) FROM r WHERE r.b = s.b AND r.d >= 1 AND {4}) "
                      "END FROM sizes AS s, range(0, {5} + 1) AS p(p) ORDER BY s.b, p.p",
                      c.grain, c.start, c.end, apart, kept, c.periods, (c.periods + 1) * (grain == "quarter" ? 3 : 1),
                      c.cohort, grain == "quarter" ? "month" : grain)));
      EXPECT_EQ(rows_of(answer, {"cohort_date", "period", "cohort_size", "retained_users"}), theirs) << answer.dump();
    }
  };
  ASSERT_NO_FATAL_FAILURE(before_and_after_sync(walk));
}

// query_data's funnel of the same steps, of the UTC days from and to, each
// later step at or after the step before within the window's days from the
// sign-up, as by hand; in a workspace kept in UTC the query route's funnel
// that lets steps share an instant gives the same counts.
TEST_P(SubscriptionJourney, QueryDataFunnelsAreTheStepsByHandAndTheRoutesAgree) {
  ASSERT_NO_FATAL_FAILURE(build());
  struct Case {
    const char* from;
    const char* to;
    int days;
  } cases[] = {{"2024-03-09", "2024-03-31", 7}, {"2024-03-10", "2024-03-11", 1}, {"2024-03-09", "2024-03-09", 3}};
  auto walk = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} to {}, {} days", c.from, c.to, c.days));
      auto answer = ask_tool({{"analysisType", "funnel"},
                              {"funnelSteps", {"signup", "trial_started", "paid"}},
                              {"conversionWindowDays", c.days},
                              {"from", c.from},
                              {"to", c.to}});
      ASSERT_TRUE(answer) << answer.error();
      std::vector<std::string> mine;
      for (const auto& row : answer->get()["rows"]) mine.push_back(cell(row[0]) + "|" + cell(row[2]));
      const auto theirs =
          hand(over_uploads("UTC", funnel_by_hand("t", c.from, c.to, fmt::format("INTERVAL {} DAY", c.days), ">=")));
      EXPECT_EQ(mine, theirs) << answer->get()["sql"].get<std::string>();
      if (std::get<1>(GetParam()) != "UTC") continue;
      const auto routed = ask(c.from, c.to,
                              fmt::format(R"("reportType": "funnel", "config": {{
          "steps": [{{"id": "a", "eventName": "signup"}}, {{"id": "b", "eventName": "trial_started"}},
                    {{"id": "c", "eventName": "paid"}}],
          "conversionWindow": {{"value": {}, "unit": "day"}}, "counting": "unique_users", "allowSameTime": true}})",
                                          c.days));
      EXPECT_EQ(rows_of(routed, {"step", "users"}), mine) << routed.dump();
    }
  };
  ASSERT_NO_FATAL_FAILURE(before_and_after_sync(walk));
}

// query_data's retention and the query route's, in a workspace kept in UTC,
// count the same cohorts and the same people retained in each period that
// query_data shows after the first (whose retained people query_data counts
// as those who paid in it, the query route as the whole cohort).
// query_data counts UTC days: the comparison holds in a workspace kept in UTC.
class SubscriptionJourneyInUtc : public SubscriptionJourney {};

TEST_P(SubscriptionJourneyInUtc, QueryDataRetentionAgreesWithTheQueryRoute) {
  ASSERT_NO_FATAL_FAILURE(build());
  struct Case {
    const char* grain;
    const char* from;
    const char* to;
    int periods;
  } cases[] = {{"week", "2024-03-04", "2024-03-31", 3}, {"month", "2024-03-01", "2024-05-31", 2}};
  auto walk = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} from {} to {}", c.grain, c.from, c.to));
      auto tool = ask_tool({{"analysisType", "retention"},
                            {"birthEvent", "signup"},
                            {"returnEvent", "paid"},
                            {"retentionGrain", c.grain},
                            {"retentionPeriods", c.periods},
                            {"from", c.from},
                            {"to", c.to}});
      ASSERT_TRUE(tool) << tool.error();
      std::vector<std::string> theirs;
      for (const auto& row : tool->get()["rows"])
        if (row[2] != 0) theirs.push_back(cell(row[0]) + "|" + cell(row[2]) + "|" + cell(row[1]) + "|" + cell(row[3]));
      const auto routed = ask(c.from, c.to,
                              fmt::format(R"("reportType": "retention", "config": {{
          "cohortEvent": "signup", "returningEvent": "paid", "granularity": "{}", "periods": {},
          "retentionType": "on"}})",
                                          c.grain, c.periods));
      std::vector<std::string> mine;
      for (const auto& line : rows_of(routed, {"cohort_date", "period", "cohort_size", "retained_users"}))
        if (std::find_if(theirs.begin(), theirs.end(), [&](const std::string& t) {
              return t.substr(0, t.find('|', 11)) == line.substr(0, line.find('|', 11));
            }) != theirs.end())
          mine.push_back(line);
      ASSERT_FALSE(theirs.empty());
      EXPECT_EQ(mine, theirs) << routed.dump() << "\n" << tool->get().dump();
    }
  };
  ASSERT_NO_FATAL_FAILURE(before_and_after_sync(walk));
}

// Revenue net of refunds, by local month and by local week from Monday:
// the sum of every event's value, a refund's negative; and paying people per
// month.
TEST_P(SubscriptionJourney, RevenueNetOfRefundsIsTheSumByHand) {
  ASSERT_NO_FATAL_FAILURE(build());
  auto walk = [&] {
    for (const char* grain : {"month", "week", "day"}) {
      SCOPED_TRACE(grain);
      const auto answer = ask(
          "2024-03-01", "2024-05-31",
          fmt::format(
              R"("reportType": "segmentation", "config": {{}}, "dimensions": [{{"id": "p", "field": {{"kind": "time", "grain": "{}"}}}}],
          "measures": [{{"kind": "event", "id": "v", "entityId": "e", "eventName": "*", "aggregation": "sum"}},
                       {{"kind": "event", "id": "u", "entityId": "e", "eventName": "paid", "aggregation": "unique"}}])",
              grain));
      std::vector<std::string> mine;
      for (const auto& row : answer.value("rows", Json::array())) {
        if (row["p"].is_null()) continue;
        std::string p = cell(row["p"]).substr(0, 10);
        mine.push_back(p + "|" + cell(row["v"]) + "|" + cell(row["u"]));
      }
      std::sort(mine.begin(), mine.end());
      const auto theirs = hand(fmt::format(
          "WITH u AS (SELECT email AS person, event, CAST(created AS TIMESTAMP) AS t, CAST(amount AS DECIMAL(18, 2)) "
          "AS amount FROM {1}\n"
          "  UNION ALL SELECT email, event, CAST(happened_at AS TIMESTAMP), NULL FROM {3}),\n"
          "e AS (SELECT person, event, amount, timezone({0}, timezone('UTC', t)) AS lt FROM u)\n"
          "SELECT strftime(date_trunc('{2}', lt), '%Y-%m-%d') || '|' || COALESCE(CAST(CAST(sum(amount) AS BIGINT) AS "
          "VARCHAR), 'NULL') || '|' || count(DISTINCT person) "
          "FILTER (WHERE event = 'paid') FROM e WHERE CAST(lt AS DATE) BETWEEN DATE '2024-03-01' AND DATE '2024-05-31' "
          "GROUP BY date_trunc('{2}', lt) ORDER BY 1",
          sqltext::literal(zone_of(answer)), sqltext::qualified("raw", raw_table(payments_)), grain,
          sqltext::qualified("raw", raw_table(app_))));
      EXPECT_EQ(mine, theirs) << answer.dump();
    }
  };
  ASSERT_NO_FATAL_FAILURE(before_and_after_sync(walk));
}

// The same business with its payments read from Stripe (the connector test
// kit's account: three customers, two subscriptions, a charge that
// succeeded for each of two of them and a declined one), its customers tied
// to the app's users by e-mail address.
class StripeJourney : public test::BuiltIdentity {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::unsetenv("TZ");
    BuiltIdentity::SetUp();
  }
  void TearDown() override {
    BuiltIdentity::TearDown();
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
  }

  // The engine in New York sent to the kit's Stripe, signed in and synced
  // from 60 days ago; the app's sign-ups uploaded; identity resolved.
  void build() {
    auto entry = tarvo_ingest::catalog::find("stripe");
    ASSERT_TRUE(entry);
    auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
    const char* src = std::getenv("TARVO_SOURCE_DIR");
    auto started = tarvo_testkit::KitBuilder(
                       std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin/stripe", manifest)
                       .start(*runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    kit = std::move(started->kit);
    test::EngineOptions options;
    options.overrides.sign_in_base = kit->url() + "/";
    options.overrides.connector_bases["stripe"] = kit->url();
    options.settings = {{"time_zone", "America/New_York"}};
    start(options);
    serve();
    auto r = call("POST", "/v1/connectors/stripe/sign-in");
    ASSERT_EQ(r.status, 201u) << r.body;
    const auto signing = Json::parse(r.body);
    const std::string callback = test::browser_get(signing["url"]).location;
    auto done = call("POST", "/v1/sign-ins/" + signing["attempt"].get<std::string>() + "/finish",
                     Json{{"callback", callback}}.dump());
    ASSERT_EQ(done.status, 200u) << done.body;
    auto added = call(
        "POST", "/v1/sources",
        Json{{"connector", "stripe"}, {"signIn", signing["attempt"]}, {"values", {{"start_date", test::days_ago(60)}}}}
            .dump());
    ASSERT_EQ(added.status, 201u) << added.body;
    const auto body = Json::parse(added.body);
    stripe_ = body["source"]["id"];
    ASSERT_EQ(job_ended(stripe_, body["jobId"]), "completed");
    charges_ = table("charges");
    customers_ = table("customers");
    ASSERT_FALSE(charges_.empty());
    ASSERT_FALSE(customers_.empty());
    ASSERT_NO_FATAL_FAILURE(add_id_system("App user", "app_user"));
    ASSERT_NO_FATAL_FAILURE(add_id_system("Stripe customer", "stripe_customer"));
    auto mapped =
        call("POST", "/v1/identity/mappings",
             Json{{"sourceId", stripe_},
                  {"tableSchema", "raw"},
                  {"tableName", customers_},
                  {"mappings",
                   {{{"column", "email"}, {"idSystem", "email"}}, {{"column", "id"}, {"idSystem", "stripe_customer"}}}}}
                 .dump());
    ASSERT_EQ(mapped.status, 201u) << mapped.body;
    auto events = call("POST", "/v1/semantic-mappings",
                       Json{{"inputType", "source"},
                            {"sourceId", stripe_},
                            {"tableName", charges_},
                            {"name", "Charges"},
                            {"dataType", "event"},
                            {"userSystem", "stripe_customer"},
                            {"columnMapping",
                             {{"event_name", "status"},
                              {"timestamp", "created"},
                              {"user_id", "customer"},
                              {"value", "amount"},
                              {"properties", "*"}}}}
                           .dump());
    ASSERT_EQ(events.status, 201u) << events.body;
    // Each customer signs up in the app a day before becoming one in Stripe.
    std::string csv = "user_id,email,event,happened_at\n";
    for (const auto& row : hand(fmt::format(
             "SELECT id || ',' || email || ',signup,' || strftime(created - INTERVAL 1 DAY, '%Y-%m-%dT%H:%M:%SZ') "
             "FROM {} ORDER BY id",
             sqltext::qualified("raw", customers_))))
      csv += "app_" + row + "\n";
    app_ = add_csv_source(csv, "App", "events");
    ASSERT_FALSE(app_.empty());
    ASSERT_NO_FATAL_FAILURE(map_identity(app_, {{"email", "email"}, {"user_id", "app_user"}}));
    ASSERT_NO_FATAL_FAILURE(map_user_events(
        app_, "App events", "app_user",
        Json{{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}, {"properties", "*"}}));
    ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
    ASSERT_TRUE(settled(3));
  }

  // The name of the Stripe source's raw table of `stream`.
  std::string table(const std::string& stream) {
    return hand_one(
        fmt::format("SELECT table_name FROM information_schema.tables WHERE table_schema = 'raw' AND "
                    "table_name = 'stripe_' || left(replace({}, '-', ''), 12) || '_' || {}",
                    sqltext::literal(stripe_), sqltext::literal(stream)));
  }

  Json ask(const std::string& start, const std::string& end, const std::string& rest) {
    const auto r = call("POST", "/v1/query/execute", test::events_query(start, end, rest));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // The sign-ups and the charges by hand as `e`: the person (the e-mail
  // address), the event, its instant and its New York time.
  std::string over_stripe(const std::string& body) {
    return fmt::format(
        "WITH u AS (SELECT email AS person, event, CAST(happened_at AS TIMESTAMP) AS t, NULL AS amount FROM {0}\n"
        "  UNION ALL SELECT c.email, ch.status, ch.created, ch.amount FROM {1} AS ch JOIN {2} AS c ON c.id = "
        "ch.customer),\n"
        "e AS (SELECT person, event, t, amount, timezone('America/New_York', timezone('UTC', t)) AS lt FROM u)\n{3}",
        sqltext::qualified("raw", raw_table(app_)), sqltext::qualified("raw", charges_),
        sqltext::qualified("raw", customers_), body);
  }

  std::string stripe_, charges_, customers_, app_;

 private:
  std::optional<std::string> saved_tz_;
};

// From sign-up to a charge that succeeded, within 30 and 60 days, and paying
// people and revenue per local month: each by hand over the raw Stripe
// tables, and again after a second sync has read the charges of its
// lookback again.
TEST_F(StripeJourney, PaymentsFromStripeMeetTheirPeopleAsByHand) {
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_FALSE(charges_.empty());
  const std::string from = test::days_ago(60), to = test::days_ago(0);
  for (int sync = 1; sync <= 2; ++sync) {
    SCOPED_TRACE(sync);
    if (sync == 2) {
      // A second sync reads the charges of its lookback again.
      auto again = call("POST", "/v1/sources/" + stripe_ + "/sync");
      ASSERT_EQ(again.status, 202u) << again.body;
      ASSERT_EQ(job_ended(stripe_, Json::parse(again.body)["jobId"]), "completed");
      ASSERT_EQ(hand_one("SELECT count(*) FROM models.events WHERE event_name IN ('succeeded', 'failed')"),
                hand_one(fmt::format("SELECT count(*) FROM {}", sqltext::qualified("raw", charges_))));
    }
    for (int days : {30, 60}) {
      SCOPED_TRACE(days);
      const auto answer = ask(from, to,
                              fmt::format(R"("reportType": "funnel", "config": {{
        "steps": [{{"id": "a", "eventName": "signup"}}, {{"id": "b", "eventName": "succeeded"}}],
        "conversionWindow": {{"value": {}, "unit": "day"}}, "counting": "unique_users"}})",
                                          days));
      const auto theirs = hand(over_stripe(fmt::format(
          ", s1 AS (SELECT person, min(t) AS t1 FROM e WHERE event = 'signup' AND CAST(lt AS DATE) BETWEEN DATE '{0}' "
          "AND DATE '{1}' GROUP BY person),\n"
          "s2 AS (SELECT DISTINCT s1.person FROM s1 JOIN e ON e.person = s1.person AND e.event = 'succeeded' AND e.t > "
          "s1.t1 AND e.t <= s1.t1 + INTERVAL {2} DAY)\n"
          "SELECT '1|' || (SELECT count(*) FROM s1) UNION ALL SELECT '2|' || (SELECT count(*) FROM s2) ORDER BY 1",
          from, to, days)));
      EXPECT_EQ(rows_of(answer, {"step", "users"}), theirs) << answer.dump();
    }
    const auto monthly = ask(from, to, R"("reportType": "segmentation", "config": {}, "dimensions": [{"id": "p",
      "field": {"kind": "time", "grain": "month"}}], "measures": [{"kind": "event", "id": "v", "entityId": "e",
      "eventName": "succeeded", "aggregation": "sum"}, {"kind": "event", "id": "u", "entityId": "e",
      "eventName": "succeeded", "aggregation": "unique"}])");
    std::vector<std::string> mine;
    for (const auto& row : monthly.value("rows", Json::array()))
      if (!row["p"].is_null() && !row["v"].is_null())
        mine.push_back(cell(row["p"]).substr(0, 10) + "|" + cell(row["v"]) + "|" + cell(row["u"]));
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, hand(over_stripe(fmt::format(
                        "SELECT strftime(date_trunc('month', lt), '%Y-%m-%d') || '|' || sum(amount) || '|' || "
                        "count(DISTINCT person) FROM e WHERE event = 'succeeded' AND CAST(lt AS DATE) BETWEEN DATE "
                        "'{}' AND DATE '{}' GROUP BY date_trunc('month', lt) ORDER BY 1",
                        from, to))))
        << monthly.dump();
    ASSERT_FALSE(mine.empty());
  }
}

// Cancellations read from Stripe's subscriptions, each an event at its
// cancellation (an active subscription's has no time and is in no week):
// churned people per local week, as by hand.
TEST_F(StripeJourney, CancellationsCountPerWeekAsByHand) {
  ASSERT_NO_FATAL_FAILURE(build());
  const auto subscriptions = table("subscriptions");
  ASSERT_FALSE(subscriptions.empty());
  auto mapped = call(
      "POST", "/v1/semantic-mappings",
      Json{{"inputType", "source"},
           {"sourceId", stripe_},
           {"tableName", subscriptions},
           {"name", "Cancellations"},
           {"dataType", "event"},
           {"userSystem", "stripe_customer"},
           {"columnMapping",
            {{"event_name", "status"}, {"timestamp", "canceled_at"}, {"user_id", "customer"}, {"properties", "*"}}}}
          .dump());
  ASSERT_EQ(mapped.status, 201u) << mapped.body;
  const std::string from = test::days_ago(60), to = test::days_ago(0);
  const auto answer = ask(from, to, R"("reportType": "segmentation", "config": {}, "dimensions": [{"id": "p",
      "field": {"kind": "time", "grain": "week"}}], "measures": [{"kind": "event", "id": "u", "entityId": "e",
      "eventName": "canceled", "aggregation": "unique"}])");
  std::vector<std::string> mine;
  for (const auto& row : answer.value("rows", Json::array()))
    if (!row["p"].is_null()) mine.push_back(cell(row["p"]).substr(0, 10) + "|" + cell(row["u"]));
  std::sort(mine.begin(), mine.end());
  const auto theirs = hand(fmt::format(
      "WITH s AS (SELECT c.email, timezone('America/New_York', timezone('UTC', s.canceled_at)) AS lt FROM {} AS s "
      "JOIN {} AS c ON c.id = s.customer WHERE s.status = 'canceled')\n"
      "SELECT strftime(date_trunc('week', lt), '%Y-%m-%d') || '|' || count(DISTINCT email) FROM s WHERE CAST(lt AS "
      "DATE) BETWEEN DATE '{}' AND DATE '{}' GROUP BY date_trunc('week', lt) ORDER BY 1",
      sqltext::qualified("raw", subscriptions), sqltext::qualified("raw", customers_), from, to));
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(mine, theirs) << answer.dump();
}

INSTANTIATE_TEST_SUITE_P(Zones, SubscriptionJourney,
                         ::testing::Values(std::tuple{"", "America/New_York"}, std::tuple{"Asia/Tokyo", ""},
                                           std::tuple{"Australia/Sydney", "Europe/London"}, std::tuple{"", "UTC"}));
INSTANTIATE_TEST_SUITE_P(Zones, SubscriptionJourneyInUtc, ::testing::Values(std::tuple{"", "UTC"}));

}  // namespace
