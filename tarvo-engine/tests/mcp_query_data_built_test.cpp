// query_data's compiled road over tables the engine built from uploads
// (events mapped and built, ad rows of two sources mapped), each answer held
// against hand-written DuckDB SQL of the same question, with the process's
// zone unset and the workspace in New York: periods at month ends, on 29
// February, by weeks and across the clock changes; the previous period; the
// funnel's order and window; ads of two sources; filters on values holding
// quotes, percent signs and underscores.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/query_data_tool.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"
#include "support/mcp_session.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace tarvo_engine::mcp;

// Events on both sides of the leap day and of the month's end, on a Sunday
// and the Monday after (a week's edge), across both New York clock changes,
// and the steps of a funnel done in and out of order and in and out of its
// window. Plans hold quotes, percent signs and underscores.
const std::string kEvents =
    "user_id,anonymous_id,event,happened_at,plan,country,age,value\n"
    "p1,,signup,2024-02-28T23:59:59Z,O'Brien,US,30,1.5\n"
    "p1,,cart,2024-02-29T00:00:00Z,50%,US,30,2\n"
    "p1,,purchase,2024-02-29T23:59:59Z,a_b,US,30,4\n"
    "p2,,signup,2024-02-29T12:00:00Z,axb,US,30,8\n"
    "p2,,purchase,2024-03-01T00:00:00Z,500,US,30,16\n"
    "p2,,cart,2024-03-02T00:00:00Z,50 off,US,30,32\n"
    "p3,,signup,2024-03-01T10:00:00Z,'quoted',US,30,64\n"
    "p3,,cart,2024-03-08T10:00:00Z,free,US,30,128\n"
    "p3,,purchase,2024-03-08T10:00:01Z,free,US,30,256\n"
    "p4,,signup,2024-03-03T23:30:00Z,free,US,30,\n"
    "p4,,cart,2024-03-04T00:30:00Z,free,US,30,\n"
    "p4,,purchase,2024-03-10T06:59:59Z,free,US,30,\n"
    "p5,,signup,2024-03-10T07:00:00Z,pro,US,30,\n"
    "p5,,cart,2024-03-17T07:00:00Z,pro,US,30,\n"
    "p5,,purchase,2024-03-17T07:00:00Z,pro,US,30,\n"
    "p6,,signup,2024-03-31T23:00:00Z,pro,US,30,\n"
    "p6,,cart,2024-04-01T01:00:00Z,pro,US,30,\n"
    "p6,,purchase,2024-04-05T01:00:00Z,pro,US,30,\n"
    "p7,,cart,2024-03-05T00:00:00Z,pro,US,30,\n"
    "p7,,signup,2024-03-05T01:00:00Z,pro,US,30,\n"
    "p7,,purchase,2024-03-05T02:00:00Z,pro,US,30,\n"
    "p8,,signup,2024-02-20T00:00:00Z,pro,US,30,\n"
    "p8,,signup,2024-03-06T00:00:00Z,pro,US,30,\n"
    "p8,,cart,2024-03-06T01:00:00Z,pro,US,30,\n"
    "p9,,signup,2024-11-03T05:30:00Z,pro,US,30,\n"
    "p9,,purchase,2024-11-03T06:30:00Z,pro,US,30,\n";

// The same rows and later ones, as a second upload sends them.
const std::string kEventsLater = kEvents +
                                 "p10,,signup,2024-03-12T00:00:00Z,50%,US,30,\n"
                                 "p10,,cart,2024-03-12T01:00:00Z,50%,US,30,\n"
                                 "p10,,purchase,2024-03-12T02:00:00Z,50%,US,30,\n"
                                 "p2,,signup,2024-02-29T13:00:00Z,O'Brien,US,30,\n";

class QueryDataBuilt : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
    ::unsetenv("TZ");
    BuiltWorkspace::SetUp();
    open({{"time_zone", "America/New_York"}});
  }
  void TearDown() override {
    BuiltWorkspace::TearDown();
    if (saved_tz) ::setenv("TZ", saved_tz->c_str(), 1);
  }
  void add_events(const std::string& csv) {
    source = add_csv_source(csv);
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(map_events(source).empty());
  }
  ToolOutcome ask(Json arguments) {
    auto client = EngineClient::create(dir_.path() / "engine.sock").value();
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return test::await(*runtime_, query_data::query_data_tool(client, JsonValue(std::move(arguments)), today));
  }
  // The answer's rows, each its cells as text joined by "|" (numbers as
  // DuckDB writes them to text), in the answer's order.
  static std::vector<std::string> lines(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
      std::string line;
      for (const auto& cell : row) {
        if (!line.empty()) line += "|";
        if (cell.is_string()) {
          line += cell.get<std::string>();
        } else if (cell.is_number_float()) {
          line += fmt::format("{}", cell.get<double>());
        } else {
          line += cell.dump();
        }
      }
      out.push_back(line);
    }
    return out;
  }
  std::optional<std::string> saved_tz;
  std::string source;
};

// The rows of events within whole UTC days, bucketed by the grain, as
// DuckDB counts them by hand.
std::string events_by_hand(const char* grain, const std::string& from, const std::string& to) {
  return fmt::format(
      "SELECT STRFTIME(DATE_TRUNC('{0}', \"timestamp\"), '%Y-%m-%d'), 'All', COUNT(*) FROM models.events WHERE "
      "CAST(\"timestamp\" AS DATE) BETWEEN DATE '{1}' AND DATE '{2}' GROUP BY 1 ORDER BY 1",
      grain, from, to);
}

TEST_F(QueryDataBuilt, PeriodsCoverTheirWholeDaysAndThePreviousPeriodIsAsLong) {
  add_events(kEvents);
  struct Case {
    const char* from;
    const char* to;
    const char* grain;
    const char* previous_from;
    const char* previous_to;
  } cases[] = {
      {"2024-02-29", "2024-02-29", "day", "2024-02-28", "2024-02-28"},
      {"2024-03-01", "2024-03-31", "day", "2024-01-30", "2024-02-29"},
      {"2024-03-01", "2024-03-01", "day", "2024-02-29", "2024-02-29"},
      {"2024-03-03", "2024-03-04", "week", "2024-03-01", "2024-03-02"},
      {"2024-03-09", "2024-03-11", "day", "2024-03-06", "2024-03-08"},
      {"2024-02-01", "2024-04-30", "month", "2023-11-03", "2024-01-31"},
      {"2024-11-02", "2024-11-04", "day", "2024-10-30", "2024-11-01"},
  };
  for (int sync = 1; sync <= 2; ++sync) {
    if (sync == 2) sync_csv(source, kEventsLater);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("sync {}: {} to {} by {}", sync, c.from, c.to, c.grain));
      auto answer = ask({{"analysisType", "events"},
                         {"timeGrain", c.grain},
                         {"from", c.from},
                         {"to", c.to},
                         {"comparePrevious", true}});
      ASSERT_TRUE(answer) << answer.error();
      const Json& a = answer->get();
      EXPECT_EQ(lines(a["rows"]), hand(events_by_hand(c.grain, c.from, c.to))) << a["sql"].get<std::string>();
      EXPECT_EQ(a["truncated"], false);
      EXPECT_FALSE(a.contains("truncation_notice"));
      ASSERT_TRUE(a.contains("comparison")) << a.dump();
      const Json& comparison = a["comparison"];
      EXPECT_EQ(comparison["previous_range"], (Json{{"from", c.previous_from}, {"to", c.previous_to}}));
      auto total = [&](const char* from, const char* to) {
        return std::stod(
            hand_one(fmt::format("SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events WHERE "
                                 "CAST(\"timestamp\" AS DATE) BETWEEN DATE '{}' AND DATE '{}'",
                                 from, to)));
      };
      EXPECT_EQ(comparison["current_totals"]["value"].get<double>(), total(c.from, c.to));
      EXPECT_EQ(comparison["previous_totals"]["value"].get<double>(), total(c.previous_from, c.previous_to));
    }
  }
}

// The row cap keeps the first days in order and says when it cut some; a
// cap the rows fit under says nothing.
TEST_F(QueryDataBuilt, TheRowCapKeepsTheFirstDaysAndSaysWhenItCut) {
  add_events(kEvents);
  const auto days = hand(events_by_hand("day", "2024-02-28", "2024-03-31"));
  ASSERT_EQ(days.size(), 12u);
  struct Case {
    int cap;
    bool cut;
  } cases[] = {{1, true}, {5, true}, {11, true}, {12, false}, {1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    auto answer = ask({{"timeGrain", "day"}, {"from", "2024-02-28"}, {"to", "2024-03-31"}, {"maxRows", c.cap}});
    ASSERT_TRUE(answer) << answer.error();
    const Json& a = answer->get();
    const std::size_t kept = c.cut ? static_cast<std::size_t>(c.cap) : days.size();
    EXPECT_EQ(lines(a["rows"]), std::vector<std::string>(days.begin(), days.begin() + kept));
    EXPECT_EQ(a["returned_rows"], kept);
    EXPECT_EQ(a["row_count"], days.size());
    EXPECT_EQ(a["truncated"], c.cut);
    if (c.cut) {
      EXPECT_EQ(a.value("truncation_notice", ""),
                fmt::format("Partial result: showing first {} of 12 rows (maxRows cap {} reached). Do not compute "
                            "full totals from truncated rows \u2014 add a tighter date range, filter, or GROUP BY, "
                            "or raise maxRows (up to 1000).",
                            c.cap, c.cap));
    } else {
      EXPECT_FALSE(a.contains("truncation_notice")) << a.dump();
    }
  }
}

// Each aggregation and breakdown of the events vocabulary, by week across
// the spring change, against DuckDB's own figures.
TEST_F(QueryDataBuilt, EventsAggregationsAndBreakdownsCountAsDuckDbDoes) {
  add_events(kEventsLater);
  struct Case {
    const char* aggregation;
    const char* breakdown;
    const char* event;
    const char* value;  // the hand expression
    const char* label;  // the hand breakdown
  } cases[] = {
      {"count", "event_name", "__all__", "COUNT(*)", "event_name"},
      {"unique_users", "none", "cart", "COUNT(DISTINCT user_id)", "'All'"},
      {"sum_value", "source_name", " purchase ", "COALESCE(SUM(CAST(value AS DOUBLE)), 0)", "source_name"},
      {"avg_value", "event_name", "", "COALESCE(AVG(CAST(value AS DOUBLE)), 0)", "event_name"},
      {"count", "utm_source", "signup", "COUNT(*)", "'(direct)'"},
      {"count", "country", "signup", "COUNT(*)", "'(unknown)'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} by {} of {}", c.aggregation, c.breakdown, c.event));
    auto answer = ask({{"aggregation", c.aggregation},
                       {"breakdown", c.breakdown},
                       {"eventName", c.event},
                       {"from", "2024-02-26"},
                       {"to", "2024-03-17"}});
    ASSERT_TRUE(answer) << answer.error();
    std::string trimmed = c.event;
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    const std::string named =
        trimmed.empty() || trimmed == "__all__" ? std::string("TRUE") : "event_name = " + sqltext::literal(trimmed);
    auto by_hand = hand(fmt::format(
        "SELECT STRFTIME(CAST(\"timestamp\" AS DATE) - CAST(ISODOW(\"timestamp\") - 1 AS INTEGER), '%Y-%m-%d'), "
        "{}, {} FROM models.events WHERE CAST(\"timestamp\" AS DATE) BETWEEN DATE '2024-02-26' AND DATE "
        "'2024-03-17' AND {} GROUP BY 1, 2 ORDER BY 1, 2",
        c.label, c.value, named));
    auto answered = lines(answer->get()["rows"]);
    for (auto& line : by_hand) {
      auto bar = line.rfind('|');
      line = line.substr(0, bar + 1) + fmt::format("{}", std::stod(line.substr(bar + 1)));
    }
    for (auto& line : answered) {
      auto bar = line.rfind('|');
      line = line.substr(0, bar + 1) + fmt::format("{}", std::stod(line.substr(bar + 1)));
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, by_hand) << answer->get()["sql"].get<std::string>();
  }
}

// Segmentation by the one breakdown `breakdown` or `breakdowns` names; an
// empty `breakdowns` list names none, and `breakdown` is then not read, so
// the answer is the one total, as is `breakdown` "none".
TEST_F(QueryDataBuilt, SegmentationBreaksDownByTheNamedColumnOnly) {
  add_events(kEvents);
  const auto by_name = hand("SELECT event_name, COUNT(*) FROM models.events GROUP BY 1 ORDER BY 2 DESC, 1");
  ASSERT_EQ(by_name.size(), 3u);
  const auto total = hand("SELECT COUNT(*) FROM models.events");
  struct Case {
    Json arguments;
    const std::vector<std::string>& rows;
    const char* chart;
  } cases[] = {
      {{{"table", "models.events"}, {"breakdown", "event_name"}}, by_name, "grouped_bar"},
      {{{"table", "models.events"}, {"breakdowns", {"event_name"}}}, by_name, "grouped_bar"},
      {{{"table", "models.events"}, {"breakdowns", {"event_name"}}, {"breakdown", "source_name"}},
       by_name,
       "grouped_bar"},
      {{{"table", "models.events"}, {"breakdowns", Json::array()}, {"breakdown", "event_name"}}, total, "number"},
      {{{"table", "models.events"}, {"breakdown", "none"}}, total, "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto answer = ask(c.arguments);
    ASSERT_TRUE(answer) << answer.error();
    auto answered = lines(answer->get()["rows"]);
    // Rows of equal counts come in either order.
    std::sort(answered.begin(), answered.end(), [](const std::string& a, const std::string& b) {
      auto count = [](const std::string& s) { return std::stoll(s.substr(s.rfind('|') + 1)); };
      return count(a) != count(b) ? count(a) > count(b) : a < b;
    });
    EXPECT_EQ(answered, c.rows) << answer->get()["sql"].get<std::string>();
    EXPECT_EQ(answer->get()["recommended_chart_type"], c.chart);
  }
}

// A person reaches a step by its event at or after the moment they reached
// the step before, no later than the window's days after their first step
// inside the period; the hand answer walks each person's events.
TEST_F(QueryDataBuilt, AFunnelCountsPeopleInOrderWithinTheWindow) {
  add_events(kEvents);
  struct Case {
    const char* from;
    const char* to;
    int window;
    Json filters;
  } cases[] = {
      {"2024-02-29", "2024-03-31", 7, Json()},
      {"2024-03-01", "2024-03-31", 1, Json()},
      {"2024-02-01", "2024-03-10", 30, Json()},
      {"2024-03-01", "2024-03-31", 7,
       Json::array({{{"column", "properties.plan"}, {"operator", "neq"}, {"value", "free"}}})},
      {"2024-11-03", "2024-11-03", 0, Json()},
  };
  for (int sync = 1; sync <= 2; ++sync) {
    if (sync == 2) sync_csv(source, kEventsLater);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("sync {}: {} to {}, {} days", sync, c.from, c.to, c.window));
      Json arguments = {{"funnelSteps", {"signup", "cart", "purchase"}},
                        {"conversionWindowDays", c.window},
                        {"from", c.from},
                        {"to", c.to}};
      std::string filter = "TRUE";
      if (!c.filters.is_null()) {
        arguments["filters"] = c.filters;
        filter = "json_extract_string(properties, '$.plan') IS DISTINCT FROM 'free'";
      }
      auto answer = ask(arguments);
      ASSERT_TRUE(answer) << answer.error();
      const int w = std::max(c.window, 1);
      const std::string by_hand = fmt::format(
          "WITH e AS (SELECT COALESCE(vuid, user_id) AS who, event_name AS name, \"timestamp\" AS ts FROM "
          "models.events WHERE COALESCE(vuid, user_id) IS NOT NULL AND ({3})), "
          "s0 AS (SELECT who, MIN(ts) AS t0 FROM e WHERE name = 'signup' AND CAST(ts AS DATE) BETWEEN DATE '{0}' "
          "AND DATE '{1}' GROUP BY who), "
          "s1 AS (SELECT s0.who, s0.t0, (SELECT MIN(ts) FROM e WHERE e.who = s0.who AND name = 'cart' AND ts >= "
          "s0.t0 AND ts <= s0.t0 + INTERVAL {2} DAY) AS t1 FROM s0), "
          "s2 AS (SELECT s1.who, s1.t1, (SELECT MIN(ts) FROM e WHERE e.who = s1.who AND name = 'purchase' AND ts >= "
          "s1.t1 AND ts <= s1.t0 + INTERVAL {2} DAY) AS t2 FROM s1 WHERE t1 IS NOT NULL) "
          "SELECT '1|signup|' || (SELECT COUNT(*) FROM s0) UNION ALL SELECT '2|cart|' || (SELECT COUNT(*) FROM s1 "
          "WHERE t1 IS NOT NULL) UNION ALL SELECT '3|purchase|' || (SELECT COUNT(*) FROM s2 WHERE t2 IS NOT NULL) "
          "ORDER BY 1",
          c.from, c.to, w, filter);
      EXPECT_EQ(lines(answer->get()["rows"]), hand(by_hand)) << answer->get()["sql"].get<std::string>();
    }
  }
}

// A value holding a quote, a percent sign or an underscore is matched as the
// text it is by the comparisons; contains reads % and _ as LIKE wildcards.
TEST_F(QueryDataBuilt, FiltersOnValuesWithQuotesPercentsAndUnderscores) {
  add_events(kEvents);
  struct Case {
    Json filter;
    std::string by_hand;
  } cases[] = {
      {{{"column", "properties.plan"}, {"value", "O'Brien"}}, "plan = 'O''Brien'"},
      {{{"column", "properties.plan"}, {"value", "'quoted'"}}, "plan = '''quoted'''"},
      {{{"column", "properties.plan"}, {"value", "a_b"}}, "plan = 'a_b'"},
      {{{"column", "properties.plan"}, {"value", "50%"}}, "plan = '50%'"},
      {{{"column", "properties.plan"}, {"operator", "neq"}, {"value", "O'Brien"}},
       "plan IS NULL OR plan <> 'O''Brien'"},
      {{{"column", "properties.plan"}, {"operator", "in"}, {"value", {"O'Brien", "a_b"}}},
       "plan IN ('O''Brien', 'a_b')"},
      {{{"column", "properties.plan"}, {"operator", "not_in"}, {"value", {"O'Brien", "50%"}}},
       "plan IS NULL OR plan NOT IN ('O''Brien', '50%')"},
      {{{"column", "properties.plan"}, {"operator", "contains"}, {"value", "'B"}}, "lower(plan) LIKE '%''b%'"},
      {{{"column", "properties.plan"}, {"operator", "contains"}, {"value", "50%"}}, "lower(plan) LIKE '%50%%'"},
      {{{"column", "properties.plan"}, {"operator", "contains"}, {"value", "a_b"}}, "lower(plan) LIKE '%a_b%'"},
  };
  for (int sync = 1; sync <= 2; ++sync) {
    if (sync == 2) sync_csv(source, kEventsLater);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("sync {}: {}", sync, c.filter.dump()));
      auto answer = ask({{"analysisType", "events"},
                         {"timeGrain", "month"},
                         {"from", "2024-02-01"},
                         {"to", "2024-11-30"},
                         {"filters", {c.filter}}});
      ASSERT_TRUE(answer) << answer.error();
      std::int64_t counted = 0;
      for (const auto& row : answer->get()["rows"]) counted += row[2].get<std::int64_t>();
      const std::string by_hand =
          hand_one(fmt::format("SELECT CAST(COUNT(*) AS VARCHAR) FROM (SELECT json_extract_string(properties, "
                               "'$.plan') AS plan FROM models.events WHERE CAST(\"timestamp\" AS DATE) BETWEEN DATE "
                               "'2024-02-01' AND DATE '2024-11-30') WHERE {}",
                               c.by_hand));
      EXPECT_NE(by_hand, "0");
      EXPECT_EQ(std::to_string(counted), by_hand) << answer->get()["sql"].get<std::string>();
    }
  }
}

// Two ad sources' rows, one platform in both: each row's spend, revenue and
// clicks count once, the ratios are the ratios of the sums, and the previous
// period's totals are those of its own days.
constexpr const char* kMetaAds =
    "date,platform,account,campaign_id,campaign,ad_id,ad,impressions,clicks,spend,revenue,conversions,currency\n"
    "2024-02-29,meta_ads,a1,c1,Leap,ad1,Ad one,100,10,40.00,80.00,2,USD\n"
    "2024-03-01,meta_ads,a1,c1,Leap,ad1,Ad one,200,20,10.00,5.00,0,USD\n"
    "2024-03-10,google_ads,a1,c1,Leap,ad1,Ad one,300,3,7.25,1.00,0,USD\n"
    "2024-03-11,meta_ads,a1,c1,Leap,ad1,Ad one,50,5,2.50,0,0,USD\n";
constexpr const char* kGoogleAds =
    "date,platform,account,campaign_id,campaign,ad_id,ad,impressions,clicks,spend,revenue,conversions,currency\n"
    "2024-02-28,google_ads,g1,c2,Brand,ad2,Ad two,10,1,1.00,2.00,1,USD\n"
    "2024-02-29,google_ads,g1,c2,Brand,ad2,Ad two,20,2,3.00,9.00,1,USD\n"
    "2024-03-01,google_ads,g1,c2,Brand,ad2,Ad two,0,0,25.50,0,0,USD\n"
    "2024-03-10,google_ads,g1,c2,Brand,ad2,Ad two,50,5,30.00,60.00,1,USD\n";
const std::string kGoogleAdsLater =
    std::string(kGoogleAds) + "2024-03-11,google_ads,g1,c2,Brand,ad2,Ad two,5,1,4.00,1.00,0,USD\n";

TEST_F(QueryDataBuilt, AdsOfTwoSourcesCountEachRowOnce) {
  const auto meta = add_csv_source(kMetaAds, "Meta", "meta");
  const auto google = add_csv_source(kGoogleAds, "Google", "google");
  ASSERT_FALSE(map_ads(meta, "Meta").empty());
  ASSERT_FALSE(map_ads(google, "Google").empty());
  const auto raw = [&]() {
    return fmt::format(
        "(SELECT CAST(left(date, 10) AS DATE) AS d, platform, CAST(spend AS DOUBLE) AS spend, CAST(revenue AS DOUBLE) "
        "AS revenue, CAST(clicks AS BIGINT) AS clicks, CAST(impressions AS BIGINT) AS impressions FROM {} UNION ALL "
        "SELECT CAST(left(date, 10) AS DATE), platform, CAST(spend AS DOUBLE), CAST(revenue AS DOUBLE), CAST(clicks "
        "AS BIGINT), CAST(impressions AS BIGINT) FROM {})",
        sqltext::qualified("raw", raw_table(meta)), sqltext::qualified("raw", raw_table(google)));
  };
  struct Case {
    const char* metric;
    const char* grain;
    const char* expression;  // over the hand rows
  } cases[] = {
      {"spend", "day", "SUM(spend)"},
      {"clicks", "week", "SUM(clicks)"},
      {"revenue", "month", "SUM(revenue)"},
      {"roas", "week", "CASE WHEN SUM(spend) > 0 THEN ROUND(SUM(revenue) / SUM(spend), 4) ELSE 0 END"},
      {"ctr", "day",
       "CASE WHEN SUM(impressions) > 0 THEN ROUND(CAST(SUM(clicks) AS DOUBLE) / SUM(impressions), 6) ELSE 0 END"},
      {"cpc", "month", "CASE WHEN SUM(clicks) > 0 THEN ROUND(SUM(spend) / SUM(clicks), 4) ELSE 0 END"},
  };
  for (int sync = 1; sync <= 2; ++sync) {
    if (sync == 2) sync_csv(google, kGoogleAdsLater);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("sync {}: {} by {}", sync, c.metric, c.grain));
      auto answer = ask({{"adsMetric", c.metric},
                         {"timeGrain", c.grain},
                         {"from", "2024-02-29"},
                         {"to", "2024-03-11"},
                         {"comparePrevious", true}});
      ASSERT_TRUE(answer) << answer.error();
      const Json& a = answer->get();
      auto per_bucket = [&](const char* from, const char* to) {
        return fmt::format(
            "SELECT STRFTIME(DATE_TRUNC('{}', d), '%Y-%m-%d'), platform, CAST({} AS DOUBLE) FROM {} WHERE d BETWEEN "
            "DATE '{}' AND DATE '{}' GROUP BY 1, 2 ORDER BY 1 ASC, 3 DESC",
            c.grain, c.expression, raw(), from, to);
      };
      std::vector<std::string> by_hand;
      for (const auto& line : hand(per_bucket("2024-02-29", "2024-03-11"))) {
        auto bar = line.rfind('|');
        by_hand.push_back(line.substr(0, bar + 1) + fmt::format("{}", std::stod(line.substr(bar + 1))));
      }
      std::vector<std::string> answered;
      for (const auto& row : a["rows"]) {
        answered.push_back(
            fmt::format("{}|{}|{}", row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<double>()));
      }
      // Rows of one period with equal values come in either order.
      std::sort(answered.begin(), answered.end());
      std::sort(by_hand.begin(), by_hand.end());
      EXPECT_EQ(answered, by_hand) << a["sql"].get<std::string>();
      ASSERT_TRUE(a.contains("comparison")) << a.dump();
      EXPECT_EQ(a["comparison"]["previous_range"], (Json{{"from", "2024-02-17"}, {"to", "2024-02-28"}}));
      // The totals sum the kept rows' values, as the answer's rows hold them.
      double previous = 0;
      for (const auto& line : hand(per_bucket("2024-02-17", "2024-02-28")))
        previous += std::stod(line.substr(line.rfind('|') + 1));
      EXPECT_DOUBLE_EQ(a["comparison"]["previous_totals"][c.metric].get<double>(), std::round(previous * 1e4) / 1e4);
      // The same spend asked as a segmentation of the ads view, by day and
      // platform, with the period before.
      if (std::string(c.metric) == "spend") {
        auto seg = ask({{"table", "models.ads"},
                        {"timeColumn", "v_date"},
                        {"breakdowns", {"v_ad_platform"}},
                        {"measures", {{{"aggregation", "sum"}, {"column", "v_spend"}}}},
                        {"from", "2024-02-29"},
                        {"to", "2024-03-11"},
                        {"comparePrevious", true}});
        ASSERT_TRUE(seg) << seg.error();
        std::vector<std::string> seg_rows;
        for (const auto& row : seg->get()["rows"]) {
          seg_rows.push_back(
              fmt::format("{}|{}|{}", row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<double>()));
        }
        std::sort(seg_rows.begin(), seg_rows.end());
        EXPECT_EQ(seg_rows, by_hand) << seg->get()["sql"].get<std::string>();
        EXPECT_DOUBLE_EQ(seg->get()["comparison"]["previous_totals"]["sum_v_spend"].get<double>(),
                         std::round(previous * 1e4) / 1e4);
      }
    }
  }
}

}  // namespace

namespace {

// Each person's first birth event in the range puts them in the cohort of
// its week or month; a return counts in the whole periods between the two
// buckets' first days, from the range's first day onwards, and the periods
// shown end at the bucket of the range's last day. The hand answer counts
// weeks from days since the epoch and months from year and month numbers.
TEST_F(QueryDataBuilt, RetentionCountsCohortsAsDuckDbDoesByHand) {
  add_events(kEvents);
  struct Case {
    const char* grain;
    const char* birth;
    const char* back;
    int periods;
    const char* from;
    const char* to;
    bool filtered;
  } cases[] = {
      {"week", "signup", "purchase", 4, "2024-02-26", "2024-03-31", false},
      {"week", "signup", "cart", 2, "2024-03-01", "2024-03-12", false},
      {"month", "signup", "purchase", 6, "2024-02-01", "2024-11-30", false},
      {"month", "signup", "signup", 3, "2024-02-15", "2024-04-30", false},
      {"week", "cart", "purchase", 3, "2024-02-26", "2024-04-07", true},
  };
  for (int sync = 1; sync <= 2; ++sync) {
    if (sync == 2) sync_csv(source, kEventsLater);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("sync {}: {} {} -> {} from {} to {}", sync, c.grain, c.birth, c.back, c.from, c.to));
      Json arguments = {{"analysisType", "retention"},
                        {"birthEvent", c.birth},
                        {"returnEvent", c.back},
                        {"retentionGrain", c.grain},
                        {"retentionPeriods", c.periods},
                        {"from", c.from},
                        {"to", c.to}};
      std::string filter = "TRUE";
      if (c.filtered) {
        arguments["filters"] = Json::array({{{"column", "properties.plan"}, {"operator", "neq"}, {"value", "free"}}});
        filter = "json_extract_string(properties, '$.plan') IS DISTINCT FROM 'free'";
      }
      auto answer = ask(arguments);
      ASSERT_TRUE(answer) << answer.error();
      const std::string bucket = std::string(c.grain) == "week" ? "CAST(ts AS DATE) - CAST(ISODOW(ts) - 1 AS INTEGER)"
                                                                : "MAKE_DATE(YEAR(ts), MONTH(ts), 1)";
      const std::string apart = std::string(c.grain) == "week"
                                    ? "CAST((EPOCH(r.b) - EPOCH(c.b)) / 86400 AS BIGINT) // 7"
                                    : "(YEAR(r.b) * 12 + MONTH(r.b)) - (YEAR(c.b) * 12 + MONTH(c.b))";
      const std::string last = fmt::format("(SELECT {} FROM (SELECT DATE '{}' AS ts))", bucket, c.to);
      const std::string by_hand = fmt::format(
          "WITH e AS (SELECT COALESCE(vuid, user_id) AS who, event_name AS name, \"timestamp\" AS ts, properties FROM "
          "models.events WHERE COALESCE(vuid, user_id) IS NOT NULL), "
          "c AS (SELECT who, MIN({0}) AS b FROM e WHERE name = '{1}' AND CAST(ts AS DATE) BETWEEN DATE '{3}' AND DATE "
          "'{4}' AND ({6}) GROUP BY who), "
          "r AS (SELECT DISTINCT who, {0} AS b FROM e WHERE name = '{2}' AND CAST(ts AS DATE) >= DATE '{3}'), "
          "sizes AS (SELECT b, COUNT(*) AS n FROM c GROUP BY b), "
          "kept AS (SELECT c.b, {7} AS p, COUNT(DISTINCT c.who) AS k FROM c JOIN r ON r.who = c.who AND r.b >= c.b "
          "GROUP BY 1, 2), "
          "grid AS (SELECT sizes.b, sizes.n, p.p FROM sizes, range(0, {5} + 1) AS p(p) WHERE CASE WHEN '{8}' = "
          "'week' THEN sizes.b + CAST(p.p * 7 AS INTEGER) ELSE CAST(sizes.b + TO_MONTHS(CAST(p.p AS INTEGER)) AS "
          "DATE) END <= {9}) "
          "SELECT STRFTIME(grid.b, '%Y-%m-%d'), grid.n, grid.p, COALESCE(kept.k, 0), CASE WHEN grid.p = 0 THEN "
          "100.0 ELSE ROUND(100.0 * COALESCE(kept.k, 0) / grid.n, 2) END FROM grid LEFT JOIN kept ON kept.b = "
          "grid.b AND kept.p = grid.p ORDER BY 1, 3",
          bucket, c.birth, c.back, c.from, c.to, c.periods, filter, apart, c.grain, last);
      std::vector<std::string> expected;
      for (const auto& line : hand(by_hand)) {
        auto bar = line.rfind('|');
        expected.push_back(line.substr(0, bar + 1) + fmt::format("{}", std::stod(line.substr(bar + 1))));
      }
      ASSERT_FALSE(expected.empty());
      const Json& a = answer->get();
      EXPECT_EQ(lines(a["rows"]), expected) << a["sql"].get<std::string>();
      EXPECT_EQ(a["columns"].size(), 5u);
    }
  }
}

}  // namespace
