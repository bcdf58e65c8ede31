// The governed query (POST /v1/metrics/query-data) over tables the engine
// built from uploads, each answer held against hand-written DuckDB SQL of
// the same question over the same warehouse, with the process's zone unset:
// days counted in the workspace's zone (New York) or, without the setting,
// in the machine's, whichever the answer names.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqltext/quote.hpp"
#include "support/zoned_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;

class GovernedBuilt : public test::ZonedWorkspace {
 protected:
  // The governed answer of `body`, or null with the test failed.
  Json ask(const std::string& body) {
    auto r = call("POST", "/v1/metrics/query-data", body);
    EXPECT_EQ(r.status, 200u) << body << "\n" << r.body;
    return r.status == 200u ? Json::parse(r.body) : Json();
  }
  // The zone the answer counted its days in.
  static std::string zone_of(const Json& answer) { return answer["time_range"]["timezone"].get<std::string>(); }
  // The answer's rows, each its cells joined by "|".
  static std::vector<std::string> lines(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& row : answer["rows"]) {
      std::string line;
      for (const auto& cell : row)
        line += (line.empty() ? "" : "|") + (cell.is_string() ? cell.get<std::string>() : cell.dump());
      out.push_back(plain(line));
    }
    return out;
  }
  // A line of cells with each number written as its shortest text, so that
  // DuckDB's 5.0 or 19.990000000 reads as the answer's 5 or 19.99.
  static std::string plain(const std::string& line) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
      const auto bar = line.find('|', start);
      const std::string cell = line.substr(start, bar == std::string::npos ? bar : bar - start);
      std::size_t used = 0;
      double v = 0;
      try {
        v = std::stod(cell, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      out += (start == 0 ? "" : "|") + (used == cell.size() && !cell.empty() ? fmt::format("{}", v) : cell);
      if (bar == std::string::npos) return out;
      start = bar + 1;
    }
  }
  // Hand SQL's rows as plain lines.
  std::vector<std::string> by_hand(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& line : hand(sql)) out.push_back(plain(line));
    return out;
  }
};

// The events of models.events with the person the governed query counts
// (the resolved id, else the user id) and the local day in `zone`, as `e`.
std::string over_events(const std::string& zone, const std::string& body) {
  return fmt::format(
      "WITH e AS (SELECT *, COALESCE(NULLIF(CAST(vuid AS VARCHAR), ''), CAST(user_id AS VARCHAR)) AS person, "
      "CAST(timezone({0}, timezone('UTC', \"timestamp\")) AS DATE) AS local_day FROM models.events) {1}",
      sqltext::literal(zone), body);
}

// Each person's first event counts once, on its local day, and only when
// that day is in the range; an event that names no person is nobody's first
// event. The anonymous rows (a page view and a signup of a visitor without
// a user id, a page view of another) were taken together as one person,
// whose earliest row was counted: a first-time count above the people
// counted over the same events.
TEST_P(GovernedBuilt, FirstEventsAreEachPersonsFirstAndNoneOfAnonymousRows) {
  auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  struct Case {
    std::string event;
    std::string agg;
    std::string value;  // by hand, over the first events `f`
    std::string granularity;
  } cases[] = {
      {"*", "count", "count(*)", ""},           {"*", "count", "count(*)", "day"},
      {"signup", "count", "count(*)", "day"},   {"page_view", "count", "count(*)", ""},
      {"purchase", "sum", "sum(value)", "day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " " + c.agg + " " + c.granularity);
    const std::string body =
        fmt::format(R"({{"measures":[{{"event":"{}","agg":"{}","property":"value","first_time_only":true}}],{})"
                    R"("time_range":{{"from":"2024-03-09","to":"2024-03-13"}}}})",
                    c.event, c.agg, c.granularity.empty() ? "" : fmt::format(R"("granularity":"{}",)", c.granularity));
    const Json answer = ask(body);
    if (answer.is_null()) continue;
    const std::string event = c.event == "*" ? "TRUE" : "event_name = " + sqltext::literal(c.event);
    const std::string firsts = fmt::format(
        ", f AS (SELECT * FROM e WHERE person IS NOT NULL AND {} QUALIFY row_number() OVER (PARTITION BY person "
        "ORDER BY \"timestamp\") = 1) SELECT {}{} FROM f WHERE local_day BETWEEN DATE '2024-03-09' AND DATE "
        "'2024-03-13'{}",
        event, c.granularity.empty() ? "" : "CAST(local_day AS VARCHAR), ", c.value,
        c.granularity.empty() ? "" : " GROUP BY 1 ORDER BY 1");
    EXPECT_EQ(lines(answer), by_hand(over_events(zone_of(answer), firsts)))
        << body << "\n"
        << answer["_compiledSql"].get<std::string>();
  }
}

// A saved metric of another report than a segmentation (a funnel's, a
// retention's) is not answered, with or without breakdowns, nor in a
// comparison's totals: broken down, its measure was read as the plain
// count of its event, which the same question without breakdowns refuses.
TEST_P(GovernedBuilt, OnlySegmentationMetricsAreAnsweredWithBreakdownsToo) {
  auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  for (const char* type : {"funnel", "retention"}) {
    const Json metric{{"id", type},
                      {"name", type},
                      {"status", "active"},
                      {"definition", Json::parse(fmt::format(
                                         R"({{"version":2,"reportType":"{}","measures":[{{"kind":"event","id":"m1",)"
                                         R"("entityId":"e","eventName":"purchase","aggregation":"count"}}],)"
                                         R"("metricOutput":{{"kind":"measure","measureId":"m1"}}}})",
                                         type))}};
    auto saved = call("POST", "/v1/metrics", metric.dump());
    ASSERT_EQ(saved.status, 201u) << saved.body;
    const std::string refusal = Json{
        {"error",
         fmt::format("NOT_EXPRESSIBLE: Report type \"{}\" metrics are preserved "
                     "unchanged but not yet executable locally.",
                     type)}}.dump();
    for (const char* rest : {"", R"("breakdowns":["country"],)", R"("breakdowns":["country"],"granularity":"day",)",
                             R"("breakdowns":["country"],"compare":"previous_period",)"}) {
      SCOPED_TRACE(fmt::format("{} {}", type, rest));
      auto r = call("POST", "/v1/metrics/query-data",
                    fmt::format(R"({{"measures":[{{"metric":"{}"}}],{}"time_range":{{"from":"2024-03-09",)"
                                R"("to":"2024-03-13"}}}})",
                                type, rest));
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.body, refusal);
    }
  }
  // A segmentation of the same measure is answered, by country as DuckDB
  // counts the purchases.
  auto saved = call("POST", "/v1/metrics", R"({"id":"purchases","name":"Purchases","status":"active","definition":{
    "version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase",
    "aggregation":"count"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})");
  ASSERT_EQ(saved.status, 201u) << saved.body;
  const Json answer = ask(
      R"({"measures":[{"metric":"purchases"}],"breakdowns":["country"],"time_range":{"from":"2024-03-09","to":"2024-03-13"}})");
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(lines(answer),
            by_hand(over_events(zone_of(answer),
                                "SELECT COALESCE(json_extract_string(properties, '$.country'), '(unknown)'), count(*) "
                                "FROM e WHERE event_name = 'purchase' AND local_day BETWEEN DATE '2024-03-09' AND DATE "
                                "'2024-03-13' GROUP BY 1 ORDER BY 1")));
}

// The query's filters with a day or a date and time, on the events' time
// column and on a property holding the same times as texts, broken down by
// country as DuckDB counts the events they keep: a day is whole, and a time
// with an offset is the instant it names, as in the answers without
// breakdowns.
TEST_P(GovernedBuilt, BreakdownsMeetADayOrATimeInTheFiltersAsSeriesDo) {
  auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  struct Case {
    std::string op;
    std::string value;  // JSON
    std::string which;  // by hand, on the stored instant "timestamp"
  } cases[] = {
      {"lte", R"("2024-03-12")", "CAST(\"timestamp\" AS DATE) <= DATE '2024-03-12'"},
      {"gt", R"("2024-03-11")", "CAST(\"timestamp\" AS DATE) > DATE '2024-03-11'"},
      {"between", R"(["2024-03-10","2024-03-11"])",
       "CAST(\"timestamp\" AS DATE) BETWEEN DATE '2024-03-10' AND DATE '2024-03-11'"},
      {"gte", R"("2024-03-12T10:00:00-04:00")", "\"timestamp\" >= TIMESTAMP '2024-03-12 14:00:00'"},
      {"lt", R"("2024-03-10T08:30:00+01:00")", "\"timestamp\" < TIMESTAMP '2024-03-10 07:30:00'"},
  };
  for (const auto& c : cases) {
    for (const char* field : {"timestamp", "happened_at"}) {
      for (const char* grain : {"", R"("granularity":"day",)"}) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", field, c.op, c.value, grain));
        const std::string body =
            fmt::format(R"({{"measures":[{{"event":"*","agg":"count"}}],"breakdowns":["country"],{})"
                        R"("filters":[{{"field":"{}","op":"{}","value":{}}}],)"
                        R"("time_range":{{"from":"2024-03-09","to":"2024-03-13"}}}})",
                        grain, field, c.op, c.value);
        const Json answer = ask(body);
        if (answer.is_null()) continue;
        const bool daily = *grain != '\0';
        const std::string sql = fmt::format(
            "SELECT {}COALESCE(json_extract_string(properties, '$.country'), '(unknown)'), count(*) FROM e WHERE ({}) "
            "AND local_day BETWEEN DATE '2024-03-09' AND DATE '2024-03-13' GROUP BY ALL ORDER BY 1{}",
            daily ? "CAST(local_day AS VARCHAR), " : "", c.which, daily ? ", 2" : "");
        auto got = lines(answer);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, by_hand(over_events(zone_of(answer), sql))) << body << "\n"
                                                                   << answer.value("_compiledSql", std::string());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, GovernedBuilt, ::testing::Values("America/New_York", ""), [](const auto& info) {
  return info.param.empty() ? std::string("MachineZone") : std::string("NewYork");
});

}  // namespace
