#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/api/api_error.hpp"
#include "engine/semantic/contract.hpp"
#include "served_fixture.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"
#include "support/metrics_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kMetric = R"({"id":"revenue","name":"Revenue","status":"active","createdAt":"ignored",
  "definition":{"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
  "eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})";

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

bool plus_zero(const Json& time) { return time.is_string() && time.get<std::string>().ends_with("+00:00"); }

class MetricRoutes : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start({.machine_zone = [] { return std::optional<std::string>("UTC"); }});
    {
      auto conn = state_->workspace().warehouse();
      ASSERT_TRUE(conn->query(tarvo_engine::metrics::test::kSevenEvents));
    }
    serve();
  }

  Json json(const rt::http::Response& r) { return Json::parse(r.body, nullptr, false); }

  std::int64_t rows(const std::string& table) {
    return state_->control()
        .with([&](sqlite::Connection& c) -> std::expected<std::int64_t, errs::Error> {
          auto st = c.cached("SELECT COUNT(*) FROM " + table);
          if (!st) return std::unexpected(std::move(st.error()));
          if (auto step = (*st)->step(); !step) return std::unexpected(std::move(step.error()));
          return (*st)->column_int64(0).value_or(-1);
        })
        .value_or(-1);
  }
};

TEST_F(MetricRoutes, EndToEnd) {
  auto created = call("POST", "/v1/metrics", kMetric);
  ASSERT_EQ(created.status, 201u) << created.body;
  auto detail = json(created);
  EXPECT_EQ(keys(detail), (std::vector<std::string>{"metric", "targets", "alerts", "executable", "unavailableReason"}));
  EXPECT_EQ(detail["metric"].size(), 16U);
  EXPECT_TRUE(plus_zero(detail["metric"]["createdAt"]));
  EXPECT_TRUE(detail["metric"]["unit"].is_null());
  EXPECT_EQ(detail["executable"], true);

  auto march = call("POST", "/v1/metrics/revenue/evaluate",
                    R"({"from":"2025-03-01","to":"2025-03-31","grain":"week","compare":"previous_period"})");
  ASSERT_EQ(march.status, 200u) << march.body;
  auto e = json(march);
  EXPECT_EQ(keys(e), (std::vector<std::string>{"computable", "reason", "from", "to", "grain", "timezone", "total",
                                               "empty", "series", "comparison", "targets", "sql"}));
  EXPECT_EQ(e["total"], 180.0);
  std::vector<double> weeks;
  for (const auto& p : e["series"]) weeks.push_back(p["value"]);
  EXPECT_EQ(weeks, (std::vector<double>{100, 50, 30}));
  EXPECT_EQ(keys(e["comparison"]),
            (std::vector<std::string>{"mode", "from", "to", "total", "delta", "deltaPercent", "series"}));
  EXPECT_EQ(e["comparison"]["total"], 20.0);
  EXPECT_EQ(e["comparison"]["delta"], 160.0);
  EXPECT_EQ(e["comparison"]["deltaPercent"], 800.0);

  auto target = call("POST", "/v1/metrics/revenue/targets",
                     R"({"cadence":"monthly","targetType":"cumulative","targetValue":400})");
  ASSERT_EQ(target.status, 201u) << target.body;
  EXPECT_EQ(json(target).size(), 12U);

  auto value = call("GET", "/v1/metrics/revenue/value?asOf=2025-03-16");
  ASSERT_EQ(value.status, 200u) << value.body;
  auto progress = json(value)["targets"][0];
  EXPECT_EQ(progress.size(), 13U);
  EXPECT_DOUBLE_EQ(progress["achievementPercent"].get<double>(), 45);
  EXPECT_NEAR(progress["timeElapsedPercent"].get<double>(), 51.61, 0.01);
  EXPECT_NEAR(progress["paceDeltaPercent"].get<double>(), -6.61, 0.01);
  EXPECT_EQ(progress["status"], "behind");

  auto alert = call("POST", "/v1/metrics/revenue/alerts",
                    R"({"name":"Slow day","conditionKind":"threshold","operator":"below","value":10,"period":"day"})");
  ASSERT_EQ(alert.status, 201u) << alert.body;
  auto rule = json(alert);
  EXPECT_EQ(rule.size(), 22U);
  EXPECT_TRUE(rule["state"].is_string()) << alert.body;  // the first check ran
  EXPECT_TRUE(rule["lastCheckedAt"].is_string());
  EXPECT_TRUE(rule["changeUnit"].is_null());
  auto paused = call("POST", "/v1/metrics/revenue/alerts",
                     R"({"name":"Quiet","conditionKind":"threshold","operator":"above","value":1,"period":"week",
                         "status":"paused"})");
  ASSERT_EQ(paused.status, 201u);
  EXPECT_TRUE(json(paused)["state"].is_null());
  EXPECT_TRUE(json(paused)["lastCheckedAt"].is_null());
  std::string rule_id = rule["id"];

  auto checks = call("GET", "/v1/metrics/revenue/alerts/" + rule_id + "/checks");
  ASSERT_EQ(checks.status, 200u);
  ASSERT_EQ(json(checks)["data"].size(), 1U);
  EXPECT_EQ(json(checks)["data"][0].size(), 10U);
  auto again = call("POST", "/v1/metrics/revenue/alerts/" + rule_id + "/check");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(keys(json(again)), (std::vector<std::string>{"outcome", "rule"}));
  EXPECT_EQ(json(call("GET", "/v1/metrics/revenue/alerts"))["data"].size(), 2U);
  auto tried = call("POST", "/v1/metrics/revenue/alerts/test",
                    R"({"conditionKind":"threshold","operator":"below","value":10,"period":"day"})");
  ASSERT_EQ(tried.status, 200u) << tried.body;
  EXPECT_EQ(keys(json(tried)),
            (std::vector<std::string>{"computable", "error", "period", "checkedCount", "fired", "points"}));
  auto patched = call("PATCH", "/v1/metrics/revenue/alerts/" + rule_id, R"({"name":"Slower day","id":"x"})");
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(json(patched)["name"], "Slower day");
  EXPECT_EQ(json(patched)["id"], rule_id);
  auto events = call("GET", "/v1/metrics/alerts/events?limit=5");
  ASSERT_EQ(events.status, 200u);
  EXPECT_TRUE(json(events)["data"].is_array());

  auto list = call("GET", "/v1/metrics?days=1000&compare=PRIOR_PERIOD");
  ASSERT_EQ(list.status, 200u) << list.body;
  auto item = json(list)["data"][0];
  EXPECT_EQ(item.size(), 19U);
  EXPECT_EQ(item["id"], "revenue");
  EXPECT_FALSE(item.contains("metric"));
  EXPECT_EQ(item["summary"].size(), 12U);
  EXPECT_EQ(item["targetCount"], 1);
  EXPECT_EQ(item["alertCounts"]["total"], 2);
  EXPECT_EQ(item["alertCounts"]["active"], 1);

  auto inputs = call("GET", "/v1/metrics/inputs");
  ASSERT_EQ(inputs.status, 200u) << inputs.body;
  EXPECT_EQ(json(inputs).size(), 10U);
  auto preview = call("POST", "/v1/metrics/preview",
                      std::string(R"({"asOf":"nonsense","from":"2025-03-01","to":"2025-03-31","definition":)") +
                          json(created)["metric"]["definition"].dump() + "}");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_EQ(json(preview)["total"], 180.0);

  // Governed queries over the same events.
  auto query = [&](const std::string& body) {
    auto r = call("POST", "/v1/metrics/query-data", body);
    EXPECT_EQ(r.status, 200u) << body << ": " << r.body;
    return json(r);
  };
  const std::string march_range = R"j("time_range":{"from":"2025-03-01","to":"2025-03-31"})j";
  auto count = query(R"j({"measures":[{"event":"purchase","agg":"count"}],)j" + march_range + "}");
  EXPECT_EQ(keys(count),
            (std::vector<std::string>{"source", "columns", "rows", "row_count", "truncated", "definitions",
                                      "time_range", "bytes_processed", "_compiledSql", "_recommendedChartType"}));
  EXPECT_EQ(count["rows"], Json::parse("[[3]]"));
  EXPECT_EQ(count["source"], "governed");
  EXPECT_EQ(count["columns"], Json::parse(R"j([{"name":"purchase (count)","type":"NUMBER"}])j"));
  EXPECT_EQ(count["definitions"], Json::parse(R"j([{"kind":"event","name":"purchase"}])j"));
  EXPECT_EQ(count["time_range"], Json::parse(R"j({"from":"2025-03-01","to":"2025-03-31","timezone":"UTC"})j"));
  EXPECT_TRUE(count["bytes_processed"].is_null());
  EXPECT_EQ(count["_recommendedChartType"], "number");
  EXPECT_TRUE(count["_compiledSql"].get<std::string>().starts_with("WITH __m_0 AS ("));

  auto compared =
      query(R"j({"measures":[{"event":"purchase","agg":"count"}],"compare":"previous_period",)j" + march_range + "}");
  EXPECT_EQ(compared["rows"], Json::parse("[[3,1,200]]"));
  EXPECT_EQ(compared["columns"][1]["name"], "purchase (count) (previous)");
  EXPECT_EQ(compared["columns"][2]["unit"], "percent");
  EXPECT_EQ(compared["comparison"], Json::parse(R"j({"mode":"previous_period","from":"2025-01-29","to":"2025-02-28",
      "totals":{"purchase (count)":1.0},
      "deltas":{"purchase (count)":{"current":3.0,"previous":1.0,"delta":2.0,"delta_percent":200.0}}})j"));

  auto daily =
      query(R"j({"measures":[{"event":"purchase","agg":"count"}],"granularity":"day","limit":2,)j" + march_range + "}");
  EXPECT_EQ(daily["rows"], Json::parse(R"j([["2025-03-02",1],["2025-03-05",1]])j"));
  EXPECT_EQ(daily["row_count"], 2);
  EXPECT_EQ(daily["truncated"], true);
  EXPECT_EQ(daily["truncation_notice"], "Partial result: showing first 2 of 3 rows (limit 2 reached).");
  EXPECT_EQ(daily["_recommendedChartType"], "line");

  auto us = query(R"j({"measures":[{"event":"purchase","agg":"count"}],"breakdowns":["utm_source"],
      "filters":[{"field":"country","op":"eq","value":"US"}],"include_sql":true,"title":"US",)j" +
                  march_range + "}");
  EXPECT_EQ(us["rows"], Json::parse(R"j([["google",2]])j"));
  EXPECT_EQ(us["columns"][0], Json::parse(R"j({"name":"utm_source","type":"STRING"})j"));
  EXPECT_EQ(us["sql"], us["_compiledSql"]);
  EXPECT_EQ(us["chart"], Json::parse(R"j({"title":"US","chart_type":"bar"})j"));
  EXPECT_EQ(us["_recommendedChartType"], "bar");

  auto gone = call("DELETE", "/v1/metrics/revenue");
  EXPECT_EQ(gone.status, 204u);
  EXPECT_EQ(gone.body, "");
  auto twice = call("DELETE", "/v1/metrics/revenue");
  EXPECT_EQ(twice.status, 404u);
  EXPECT_EQ(json(twice)["error"], "Saved metric not found.");
  EXPECT_EQ(rows("metric_targets"), 0);
  EXPECT_EQ(rows("alert_rules"), 0);
  EXPECT_EQ(rows("alert_rule_checks"), 0);
  EXPECT_EQ(call("GET", "/v1/metrics/revenue").status, 404u);
}

constexpr const char* kQueryData = "/v1/metrics/query-data";

// A governed request over March with the measures and further members.
std::string governed(const std::string& measures, const std::string& more = "") {
  return R"j({"measures":)j" + measures + R"j(,"time_range":{"from":"2025-03-01","to":"2025-03-31"})j" + more + "}";
}

// The keys the registry lists events under name those events in saved
// metrics and governed queries alike.
TEST_F(MetricRoutes, EventsNamedByTheRegistrysKeys) {
  {
    // The canonical events the registry lists, as the event upkeep keeps them.
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query(
        "CREATE SCHEMA IF NOT EXISTS tarvo;"
        "CREATE TABLE tarvo.canonical_events AS SELECT event_name, source_id, CAST(event_time AS TIMESTAMP) AS "
        "event_time, CAST(properties AS JSON) AS properties FROM models.events;"
        "CREATE TABLE tarvo.canonical_event_producers (model_id VARCHAR, source_id VARCHAR, recipe VARCHAR, "
        "built_at TIMESTAMP);"
        "INSERT INTO tarvo.canonical_event_producers VALUES ('m1', 's1', 'r', TIMESTAMP '2026-01-01 00:00:00'), "
        "('m1', 's2', 'r', TIMESTAMP '2026-01-01 00:00:00')"));
  }
  auto registry = json(call("GET", "/v1/semantic/registry"));
  std::string key;
  for (const auto& [k, e] : registry["document"]["events"].items()) {
    if (e["name"] == "purchase" && e["owner"] == "s1") key = k;
  }
  ASSERT_EQ(key, tarvo_engine::semantic::contract::event_key("s1", "purchase"))
      << registry["document"]["events"].dump();
  auto conn = state_->workspace().reader();
  ASSERT_TRUE(conn);
  auto hand = conn->query(
      "SELECT SUM(CAST(json_extract_string(properties, '$.value') AS DOUBLE)), CAST(COUNT(*) AS DOUBLE) FROM "
      "models.events WHERE event_name = 'purchase' AND CAST(timezone('UTC', event_time) AS DATE) BETWEEN DATE "
      "'2025-03-01' AND DATE '2025-03-31'");
  ASSERT_TRUE(hand);
  const double sum = hand->float64(0, 0).value().value(), count = hand->float64(0, 1).value().value();

  Json metric = Json::parse(kMetric);
  metric["definition"]["measures"][0]["eventName"] = key;
  ASSERT_EQ(call("POST", "/v1/metrics", metric.dump()).status, 201u);
  auto evaluated = json(call("POST", "/v1/metrics/revenue/evaluate", R"({"from":"2025-03-01","to":"2025-03-31"})"));
  EXPECT_EQ(evaluated["total"], sum) << evaluated.dump();
  auto governed = json(call("POST", "/v1/metrics/query-data",
                            R"j({"measures":[{"event":")j" + key +
                                R"j(","agg":"count"}],"time_range":{"from":"2025-03-01","to":"2025-03-31"}})j"));
  EXPECT_EQ(governed["rows"][0][0], count) << governed.dump();
  EXPECT_EQ(governed["definitions"][0]["name"], "purchase");
}

TEST_F(MetricRoutes, BadInputsAreRefusedAndStoreNothing) {
  ASSERT_EQ(call("POST", "/v1/metrics", kMetric).status, 201u);
  ASSERT_EQ(call("POST", "/v1/metrics", R"({"id":"other","name":"Other"})").status, 201u);
  auto rule = Json::parse(call("POST", "/v1/metrics/other/alerts",
                               R"({"name":"r","conditionKind":"threshold","operator":"above","value":1,
                                   "period":"day","status":"paused"})")
                              .body);
  std::string other_rule = "/v1/metrics/revenue/alerts/" + rule["id"].get<std::string>();
  auto target = Json::parse(
      call("POST", "/v1/metrics/other/targets", R"({"cadence":"weekly","targetType":"per_period","targetValue":1})")
          .body);
  std::int64_t metrics = rows("saved_metrics"), targets = rows("metric_targets"), rules = rows("alert_rules"),
               checks = rows("alert_rule_checks");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    unsigned status;
    std::string error;  // the error sentence, or the start of a plain-text refusal
  } cases[] = {
      {"POST", "/v1/metrics", R"({"name":"  "})", 400, "Metric name cannot be empty."},
      {"POST", "/v1/metrics", R"({"name":"x","status":"live"})", 400,
       R"(Metric status must be "draft" or "active", got "live".)"},
      {"POST", "/v1/metrics", R"({"tags":"x"})", 422, ""},
      {"POST", "/v1/metrics/revenue/evaluate", R"({"from":"2025-03-31","to":"2025-03-01"})", 400,
       "Date range start (2025-03-31) must be <= end (2025-03-01)."},
      {"POST", "/v1/metrics/revenue/evaluate", R"({"days":"7"})", 422, ""},
      {"GET", "/v1/metrics/revenue/value?asOf=2025-02-30", "", 400,
       R"(Invalid calendar date "2025-02-30" (expected YYYY-MM-DD).)"},
      {"GET", "/v1/metrics/revenue/value?compare=weekly", "", 400,
       R"(Unsupported comparison mode "weekly". Use off, previous_period, wow, mom, yoy, or custom.)"},
      {"GET", "/v1/metrics?compare=weekly", "", 400,
       R"(Unsupported comparison mode "weekly". Use off, previous_period, wow, mom, yoy, or custom.)"},
      {"GET", "/v1/metrics?days=abc", "", 400, "Failed to deserialize query string"},
      {"POST", "/v1/metrics/nope/evaluate", "{}", 404, "Saved metric not found."},
      {"POST", "/v1/metrics/preview", R"({"format":"number"})", 422, ""},
      {"POST", "/v1/metrics/nope/targets", R"({"cadence":"monthly","targetType":"cumulative","targetValue":1})", 400,
       R"(Metric "nope" was not found.)"},
      {"POST", "/v1/metrics/revenue/targets", R"({"cadence":"daily","targetType":"cumulative","targetValue":1})", 400,
       R"(Target cadence must be weekly, monthly, quarterly, or annual; got "daily".)"},
      {"POST", "/v1/metrics/revenue/targets", R"({"cadence":"monthly","targetType":"cumulative"})", 400,
       "A fixed target requires a numeric targetValue."},
      {"DELETE", "/v1/metrics/revenue/targets/" + target["id"].get<std::string>(), "", 404, "Metric target not found."},
      {"POST", "/v1/metrics/nope/alerts",
       R"({"name":"r","conditionKind":"threshold","operator":"above","value":1,"period":"day"})", 400,
       "Saved metric not found."},
      {"POST", "/v1/metrics/revenue/alerts",
       R"({"name":"r","conditionKind":"threshold","operator":"above","value":1,"period":"hour"})", 400,
       R"(Alert period must be "day", "week", or "month".)"},
      {"POST", "/v1/metrics/revenue/alerts/test",
       R"({"conditionKind":"threshold","operator":"above","value":1,"period":"hour"})", 400,
       R"(Alert period must be day, week, or month; got "hour".)"},
      {"POST", "/v1/metrics/nope/alerts/test",
       R"({"conditionKind":"threshold","operator":"above","value":1,"period":"day"})", 400, "Saved metric not found."},
      {"PATCH", other_rule, R"({"name":"x"})", 404, "Alert rule not found."},
      {"DELETE", other_rule, "", 404, "Alert rule not found."},
      {"GET", other_rule + "/checks", "", 404, "Alert rule not found."},
      {"POST", other_rule + "/check", "", 404, "Alert rule not found."},
      {"GET", other_rule + "/checks?limit=-1", "", 400, "Failed to deserialize query string"},
      {"PATCH", "/v1/metrics/revenue/alerts/test", "{}", 405, ""},
      {"DELETE", "/v1/metrics/revenue/alerts/test", "", 405, ""},
      {"PATCH", "/v1/metrics/nope", R"({"name":"x"})", 404, "Saved metric not found."},
      {"POST", "/v1/query/compile", std::string(1'048'577, ' '), 413, "the request is too large"},
      {"POST", kQueryData, "{}", 400, "`measures` must contain at least one measure."},
      {"POST", kQueryData, governed(R"j([{"event":"purchase","agg":"count"}])j", R"j(,"measures":"x")j"), 422, ""},
      {"POST", kQueryData, R"j({"measures":[{"event":"purchase","agg":"count"}]})j", 400,
       "`time_range` is required for governed queries."},
      {"POST", kQueryData, R"j({"measures":[{"event":"purchase","agg":"count"}],"time_range":"Last_7_days"})j", 400,
       R"j(Unsupported time_range preset "Last_7_days". Use last_N_days, last_week, this_month, last_month, this_quarter, last_quarter, year_to_date, this_year, last_year, last_12_months, all_time, or {"from", "to"}.)j"},
      {"POST", kQueryData, governed(R"j([{"event":"purchase","agg":"count"}])j", R"j(,"compare":"weekly")j"), 400,
       R"j(Unsupported comparison mode "weekly". Use off, previous_period, wow, mom, yoy, or custom.)j"},
      {"POST", kQueryData,
       R"j({"measures":[{"event":"purchase","agg":"count"}],"time_range":"all_time","compare":"off"})j", 400,
       "`all_time` has no previous period to compare."},
      {"POST", kQueryData, governed(R"j([{"event":"purchase","agg":"count"}])j", R"j(,"granularity":"hourly")j"), 400,
       R"j(Unsupported time grain "hourly". Use day, week, month, quarter, or year.)j"},
      {"POST", kQueryData, governed(R"j([{"event":"purchase","agg":"count"}])j", R"j(,"as_of":"2025-3-1")j"), 400,
       R"j(Invalid calendar date "2025-3-1" (expected YYYY-MM-DD).)j"},
      {"POST", kQueryData, governed(R"j([{"event":"purchase"}])j"), 400, "Event measure requires `agg`."},
      {"POST", kQueryData, governed(R"j([{"event":"purchase","agg":"total_sessions"}])j"), 400,
       R"j(NOT_EXPRESSIBLE: Aggregation "total_sessions" is not supported. Use count (or events, total_events), sum, avg, min, max, median, unique_users (or users, uniques, distinct_users) or distinct_count.)j"},
      {"POST", kQueryData, governed(R"j([{"group":"acme"}])j"), 400,
       R"j(NOT_EXPRESSIBLE: Group "acme" is not available because Groups are not set up in this workspace yet.)j"},
      {"POST", kQueryData, governed(R"j([{"metric":"nope"}])j"), 400,
       R"j(Saved metric "nope" was not found. Call find_items with kinds ["metric"] or get_workspace to see available metrics.)j"},
      {"POST", kQueryData, governed(R"j([{"event":"purchase","agg":"count"}])j", R"j(,"breakdowns":["group:plan"])j"),
       400,
       R"j(NOT_EXPRESSIBLE: Breakdown "group:plan" requires Groups, which are not set up in this workspace yet.)j"},
      {"POST", kQueryData, governed(R"j([{"event":"purchase","agg":"count"}])j", R"j(,"breakdowns":["user:plan"])j"),
       400,
       R"j(Breakdown "user:plan" reads Customers, but no Customers table (models.customers) is available yet. Enable Identity Resolution or map a People source first.)j"},
      {"POST", kQueryData, governed(R"j([{"entity":"users","agg":"count"}])j", R"j(,"breakdowns":["utm_source"])j"),
       400, "Breakdowns currently support Event, Ads, and Event/Ads Saved Metrics."},
      {"POST", kQueryData,
       governed(R"j([{"event":"purchase","agg":"count","filters":[{"field":"group:acme","op":"eq"}]}])j"), 400,
       "Needs Groups \u2014 group filters (group:acme) are not set up in this workspace yet."},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (c.error.empty()) continue;
    auto body = Json::parse(r.body, nullptr, false);
    if (body.is_object()) {
      EXPECT_EQ(body["error"], c.error) << c.target;
    } else {
      EXPECT_TRUE(r.body.starts_with(c.error)) << c.target << ": " << r.body;
    }
  }
  // Breakdown names holding quotes and a backslash read their own JSON key.
  auto quoted = call("POST", kQueryData,
                     governed(R"j([{"event":"purchase","agg":"count"}])j", R"j(,"breakdowns":["a'b","c\"d","e\\"])j"));
  ASSERT_EQ(quoted.status, 200u) << quoted.body;
  EXPECT_EQ(Json::parse(quoted.body)["rows"], Json::parse(R"j([["(unknown)","(unknown)","(unknown)",3]])j"));
  EXPECT_EQ(rows("saved_metrics"), metrics);
  EXPECT_EQ(rows("metric_targets"), targets);
  EXPECT_EQ(rows("alert_rules"), rules);
  EXPECT_EQ(rows("alert_rule_checks"), checks);
}

// A metric value whose warehouse runs out of memory is read twice (the
// read repeated once) and, running out again, answered 503 with a clear
// sentence; the engine's out-of-memory mark stays inside the engine.
TEST_F(MetricRoutes, AValueOutOfMemoryIsReadOnceMore) {
  ASSERT_EQ(call("POST", "/v1/metrics",
                 R"({"id":"buyers","name":"Buyers","status":"active","definition":{"version":2,
                     "reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
                     "eventName":"purchase","aggregation":"unique"}],
                     "metricOutput":{"kind":"measure","measureId":"m1"}}})")
                .status,
            201u);
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query(
        "INSERT INTO models.events SELECT 'purchase', md5(CAST(range AS VARCHAR)) || md5(CAST(range * 7 AS VARCHAR)), "
        "md5(CAST(range AS VARCHAR)) || md5(CAST(range * 7 AS VARCHAR)), TIMESTAMPTZ '2025-03-02 12:00:00+00', 's1', "
        "'google', '{}' FROM range(2000000)"));
    ASSERT_TRUE(conn->query("SET memory_limit = '24MB'"));
  }
  const std::string sentence = tarvo_engine::api::ApiError::out_of_memory("").message();
  slog::Capture logs(slog::Level::Warn);
  auto value = call("GET", "/v1/metrics/buyers/value?asOf=2025-03-16");
  EXPECT_EQ(value.status, 503u) << value.body;
  EXPECT_EQ(json(value)["error"], sentence) << value.body;
  EXPECT_FALSE(tarvo_engine::api::has_out_of_memory_mark(value)) << value.body;
  EXPECT_EQ(logs.count("a read ran out of memory; trying it once more"), 1U);
  // Each try that ran out of memory logs its failure: two tries, no third.
  std::size_t tries = 0;
  for (const auto& r : logs.records()) {
    if (r.level == slog::Level::Error && r.message.starts_with("request failed: ")) ++tries;
  }
  EXPECT_EQ(tries, 2U) << ::testing::PrintToString(logs.messages());
}

// models.events as a model that never finishes, beside a small Ads table.
// A failing blocking check on the events holds back every governed answer
// that reads them, as the query route does: a saved metric's evaluation and
// value, a preview and a governed query answer 403 naming the check, and the
// list shows why the metric has no figures. What reads only the Ads table
// still answers; a passing check lets the events through again.
TEST_F(MetricRoutes, AFailingBlockingCheckHoldsBackTheMetricsThatReadItsTable) {
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(
        conn->query("CREATE TABLE models.ads (v_date DATE, v_ad_platform VARCHAR, v_spend DOUBLE);"
                    "INSERT INTO models.ads VALUES ('2025-03-03', 'google', 100)"));
  }
  ASSERT_EQ(call("POST", "/v1/metrics", kMetric).status, 201u);
  ASSERT_EQ(call("POST", "/v1/metrics",
                 R"j({"id":"spend","name":"Spend","status":"active","definition":{"version":2,
                      "reportType":"segmentation","measures":[{"kind":"entity","id":"m1","dataType":"ads",
                      "entityId":"ads","aggregation":"sum","property":"spend"}],
                      "metricOutput":{"kind":"measure","measureId":"m1"}}})j")
                .status,
            201u);
  auto result = [&](const char* status) {
    auto stored = state_->control().with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
      return c.exec(fmt::format(
          "INSERT OR IGNORE INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('m1', 'Events', "
          "'events', 'SELECT 1', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');"
          "INSERT OR IGNORE INTO data_quality_checks (id, model_id, stream, subject_id, check_name, check_kind, "
          "check_config, created_at, updated_at) VALUES ('c1', 'm1', 'events', 'models.events', 'enough events', "
          "'row_count', "
          "'{{\"min\":100,\"on_failure\":\"block\"}}', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');"
          "INSERT INTO data_quality_results (check_id, status, started_at, finished_at, result) VALUES ('c1', "
          "'{0}', '2025-01-0{1}T00:00:00Z', '2025-01-0{1}T00:00:01Z', "
          "'{{\"message\":\"too few\",\"metadata\":{{\"check_policy\":{{\"on_failure\":\"block\"}}}}}}')",
          status, std::string_view(status) == "failed" ? 2 : 3));
    });
    ASSERT_TRUE(stored) << stored.error().chain();
  };
  result("failed");
  const std::string march = R"j("from":"2025-03-01","to":"2025-03-31")j";
  const std::string definition = json(call("GET", "/v1/metrics/revenue"))["metric"]["definition"].dump();
  struct Asked {
    const char* method;
    std::string target, body;
  };
  const std::vector<Asked> held = {
      {"POST", "/v1/metrics/revenue/evaluate", "{" + march + "}"},
      {"GET", "/v1/metrics/revenue/value?from=2025-03-01&to=2025-03-31", ""},
      {"POST", "/v1/metrics/preview", "{" + march + R"j(,"definition":)j" + definition + "}"},
      {"POST", "/v1/metrics/query-data",
       R"j({"measures":[{"event":"purchase","agg":"count"}],"time_range":{)j" + march + "}}"},
      {"POST", "/v1/metrics/query-data",
       R"j({"measures":[{"metric":"revenue"}],"breakdowns":["utm_source"],"time_range":{)j" + march + "}}"},
  };
  for (const auto& a : held) {
    auto r = call(a.method, a.target, a.body);
    EXPECT_EQ(r.status, 403u) << a.target << " " << a.body << ": " << r.body;
    EXPECT_EQ(json(r)["code"], "data_quality_blocked") << r.body;
    EXPECT_EQ(json(r)["checkId"], "c1") << r.body;
    EXPECT_NE(json(r)["error"].get<std::string>().find("enough events"), std::string::npos) << r.body;
  }
  auto listed = call("GET", "/v1/metrics");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const auto metrics = json(listed);
  ASSERT_EQ(metrics["data"].size(), 2u) << listed.body;
  for (const auto& item : metrics["data"]) {
    if (item["id"] == "revenue") {
      EXPECT_EQ(item["summary"]["computable"], false) << item.dump();
      EXPECT_NE(item["summary"]["reason"].get<std::string>().find("enough events"), std::string::npos);
    } else {
      EXPECT_EQ(item["summary"]["computable"], true) << item.dump();
    }
  }
  auto spend = call("POST", "/v1/metrics/spend/evaluate", "{" + march + "}");
  ASSERT_EQ(spend.status, 200u) << spend.body;
  EXPECT_EQ(json(spend)["total"], 100.0);
  EXPECT_EQ(
      call("POST", "/v1/metrics/query-data", R"j({"measures":[{"metric":"spend"}],"time_range":{)j" + march + "}}")
          .status,
      200u);

  result("passed");
  auto evaluated = call("POST", "/v1/metrics/revenue/evaluate", "{" + march + "}");
  ASSERT_EQ(evaluated.status, 200u) << evaluated.body;
  EXPECT_EQ(json(evaluated)["total"], 180.0);
}

class MetricRoutesOverASlowModel : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start();
    {
      auto conn = state_->workspace().warehouse();
      ASSERT_TRUE(conn->query(R"sql(
CREATE SCHEMA IF NOT EXISTS models;
CREATE VIEW models.events AS SELECT 'purchase' AS event_name, CAST(range % 1000 AS VARCHAR) AS user_id,
  CAST(range % 1000 AS VARCHAR) AS vuid, make_timestamp(range) AS event_time, 's1' AS source_id,
  'ads' AS utm_source, '{}' AS properties FROM range(20000000000);
CREATE TABLE models.ads (v_date DATE, v_ad_platform VARCHAR, v_spend DOUBLE);
INSERT INTO models.ads VALUES ('2025-03-03', 'google', 100), ('2025-03-04', 'meta', 60);
)sql"));
    }
    serve();
  }
};

// The governed statement stops at the 30-second limit with 408; the engine
// then answers the next governed query at once.
TEST_F(MetricRoutesOverASlowModel, AGovernedQueryStopsAtThirtySeconds) {
  auto started = std::chrono::steady_clock::now();
  auto slow = call("POST", "/v1/metrics/query-data",
                   R"j({"measures":[{"event":"purchase","agg":"count"}],"breakdowns":["utm_source"],
                        "time_range":{"from":"2025-03-01","to":"2025-03-31"}})j");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow.status, 408u) << slow.body;
  EXPECT_EQ(Json::parse(slow.body, nullptr, false)["error"], "The query took longer than 30 seconds and was stopped.");
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(32));
  ASSERT_EQ(
      call("POST", "/v1/metrics",
           R"j({"id":"spend","name":"Spend","status":"active","definition":{"version":2,"reportType":"segmentation",
                     "measures":[{"kind":"entity","id":"m1","dataType":"ads","entityId":"ads","aggregation":"sum",
                     "property":"spend"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})j")
          .status,
      201u);
  auto fresh = call("POST", "/v1/metrics/query-data",
                    R"j({"measures":[{"metric":"spend"}],"breakdowns":["channel"],
                         "time_range":{"from":"2025-03-01","to":"2025-03-31"}})j");
  ASSERT_EQ(fresh.status, 200u) << fresh.body;
  EXPECT_EQ(Json::parse(fresh.body)["rows"], Json::parse(R"j([["google",100.0],["meta",60.0]])j"));
}

// A machine in New York (TZ) serving a workspace that sets no zone: every
// answer counts New York's days and names New York. 2025-03-01 03:00 UTC is
// still 28 February there.
class MetricRoutesOnANewYorkMachine : public test::ServedFixture {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) kept_ = tz;
    ::setenv("TZ", "America/New_York", 1);
    ServedFixture::SetUp();
    start();
    {
      auto conn = state_->workspace().warehouse();
      ASSERT_TRUE(conn->query(tarvo_engine::metrics::test::kSevenEvents));
      ASSERT_TRUE(conn->query(
          "INSERT INTO models.events VALUES ('purchase', 'u5', 'u5', '2025-03-01 03:00:00+00', 's1', 'mail', '{}')"));
      // DuckDB's sessions take the zone the process finds at its start; this
      // process began before TZ was set, so its sessions are put there by hand.
      ASSERT_TRUE(conn->query("SET GLOBAL TimeZone = 'America/New_York'"));
    }
    serve();
  }
  void TearDown() override {
    ServedFixture::TearDown();
    if (kept_) {
      ::setenv("TZ", kept_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

  // The hand-written count of March's purchases in the zone's days.
  double march_purchases(const std::string& zone) {
    auto conn = state_->workspace().reader();
    EXPECT_TRUE(conn);
    auto r = conn->query(
        "SELECT CAST(COUNT(*) AS DOUBLE) FROM models.events WHERE event_name = 'purchase' AND "
        "CAST(timezone('" +
        zone + "', event_time) AS DATE) BETWEEN DATE '2025-03-01' AND DATE '2025-03-31'");
    EXPECT_TRUE(r);
    return r ? r->float64(0, 0).value().value_or(-1) : -1;
  }

  std::optional<std::string> kept_;
};

TEST_F(MetricRoutesOnANewYorkMachine, EveryAnswerCountsAndNamesTheMachinesZone) {
  const double expected = march_purchases("America/New_York");
  EXPECT_EQ(expected, 3);
  auto registry = Json::parse(call("GET", "/v1/semantic/registry").body);
  EXPECT_EQ(registry["document"]["workspace"]["timezone"], "America/New_York");
  auto inputs = Json::parse(call("GET", "/v1/metrics/inputs").body);
  EXPECT_EQ(inputs["timezone"], "America/New_York");

  ASSERT_EQ(call("POST", "/v1/metrics",
                 R"j({"id":"purchases","name":"Purchases","status":"active","definition":{"version":2,
                     "reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
                     "eventName":"purchase","aggregation":"count"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})j")
                .status,
            201u);
  auto evaluated =
      Json::parse(call("POST", "/v1/metrics/purchases/evaluate", R"({"from":"2025-03-01","to":"2025-03-31"})").body);
  EXPECT_EQ(evaluated["total"], expected) << evaluated.dump();
  EXPECT_EQ(evaluated["timezone"], "America/New_York");

  auto governed = Json::parse(call("POST", "/v1/metrics/query-data",
                                   R"j({"measures":[{"event":"purchase","agg":"count"}],
                                        "time_range":{"from":"2025-03-01","to":"2025-03-31"}})j")
                                  .body);
  EXPECT_EQ(governed["rows"][0][0], expected) << governed.dump();
  EXPECT_EQ(governed["time_range"]["timezone"], "America/New_York");

  // A zone the workspace sets decides instead, whatever zone the machine's
  // DuckDB sessions would count in.
  for (const char* zone : {"UTC", "Europe/Paris", "Asia/Tokyo"}) {
    ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "time_zone", zone));
    const double in_zone = march_purchases(zone);
    auto e =
        Json::parse(call("POST", "/v1/metrics/purchases/evaluate", R"({"from":"2025-03-01","to":"2025-03-31"})").body);
    EXPECT_EQ(e["total"], in_zone) << zone << ": " << e.dump();
    EXPECT_EQ(e["timezone"], zone);
    auto g = Json::parse(call("POST", "/v1/metrics/query-data",
                              R"j({"measures":[{"event":"purchase","agg":"count"}],"breakdowns":["utm_source"],
                                   "time_range":{"from":"2025-03-01","to":"2025-03-31"}})j")
                             .body);
    double sum = 0;
    for (const auto& row : g["rows"]) sum += row[1].get<double>();
    EXPECT_EQ(sum, in_zone) << zone << ": " << g.dump();
  }
}

}  // namespace
