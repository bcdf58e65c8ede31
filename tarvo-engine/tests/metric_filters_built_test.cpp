// Saved metrics over tables the engine built from uploads, evaluated through
// the metric routes with the process's zone unset, in a workspace zone (New
// York) and in the machine's: each answer held against hand-written DuckDB
// SQL of the same question over the same warehouse.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqltext/quote.hpp"
#include "support/zoned_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;

class MetricFiltersBuilt : public test::ZonedWorkspace {
 protected:
  // Saves the segmentation of `measure` (with the definition's `filters`)
  // as the metric `id`.
  void save(const std::string& id, const std::string& measure, const std::string& filters = "[]") {
    const std::string body = fmt::format(
        R"({{"id":"{0}","name":"{0}","status":"active","definition":{{"version":2,"reportType":"segmentation",)"
        R"("measures":[{1}],"filters":{2},"metricOutput":{{"kind":"measure","measureId":"m"}}}}}})",
        id, measure, filters);
    auto saved = call("POST", "/v1/metrics", body);
    ASSERT_EQ(saved.status, 201u) << saved.body;
  }
  // The evaluation of the metric over the March days, day by day.
  Json evaluate(const std::string& id, const std::string& from = "2024-03-09", const std::string& to = "2024-03-13") {
    auto r = call("POST", "/v1/metrics/" + id + "/evaluate",
                  fmt::format(R"({{"from":"{}","to":"{}","grain":"day"}})", from, to));
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200u ? Json::parse(r.body) : Json::object();
  }
  // The answer's points and total as lines "day|value" and "total|value".
  static std::vector<std::string> lines(const Json& e) {
    std::vector<std::string> out;
    for (const auto& p : e["series"])
      out.push_back(fmt::format("{}|{}", p["date"].get<std::string>(), number(p["value"])));
    out.push_back("total|" + (e["total"].is_null() ? std::string("NULL") : number(e["total"])));
    return out;
  }
  static std::string number(const Json& v) { return fmt::format("{}", v.get<double>()); }
  // Hand SQL's "day|value" rows with the value written as the answer's.
  std::vector<std::string> by_hand(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& line : hand(sql)) {
      const auto bar = line.find('|');
      out.push_back(line.substr(0, bar + 1) + fmt::format("{}", std::stod(line.substr(bar + 1))));
    }
    return out;
  }

  struct TimeCase {
    std::string op;
    std::string value;  // JSON
    std::string which;  // by hand, on the stored instant "timestamp"
  };
  void check(const std::vector<TimeCase>& cases);
};

// The events of models.events with their local day in `zone` as `e`, the
// days and the total of `value` over the rows `which` keeps of the March
// days as "day|value" lines.
std::string march_counts(const std::string& zone, const std::string& which) {
  const std::string e = fmt::format(
      "WITH e AS (SELECT *, CAST(timezone({0}, timezone('UTC', \"timestamp\")) AS DATE) AS local_day FROM "
      "models.events WHERE CAST(timezone({0}, timezone('UTC', \"timestamp\")) AS DATE) BETWEEN DATE '2024-03-09' "
      "AND DATE '2024-03-13' AND ({1}))",
      sqltext::literal(zone), which);
  return e +
         " SELECT * FROM (SELECT CAST(local_day AS VARCHAR) AS d, CAST(count(*) AS DOUBLE) FROM e GROUP BY 1 ORDER BY "
         "1) UNION ALL SELECT 'total', CAST(count(*) AS DOUBLE) FROM e";
}

// Orderings and ranges with a day or a date and time, on the events' time
// column and on a property holding the same times as texts: a day is whole
// (on or before it takes its last event, after it none of its own), and a
// time with an offset is the instant it names. On or before a day left the
// day out and after a day took it in, each time of the day being written
// after the day's text; a bound's offset was dropped, and its "T" stood
// above every stored time of its day.
TEST_P(MetricFiltersBuilt, OrderingsWithADayOrATimeMeetTheWholeDayAndTheInstant) {
  auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  const std::vector<TimeCase> cases = {
      {"lte", R"("2024-03-12")", "CAST(\"timestamp\" AS DATE) <= DATE '2024-03-12'"},
      {"gt", R"("2024-03-11")", "CAST(\"timestamp\" AS DATE) > DATE '2024-03-11'"},
      {"gte", R"("2024-03-11")", "CAST(\"timestamp\" AS DATE) >= DATE '2024-03-11'"},
      {"lt", R"("2024-03-12")", "CAST(\"timestamp\" AS DATE) < DATE '2024-03-12'"},
      {"between", R"(["2024-03-10","2024-03-12"])",
       "CAST(\"timestamp\" AS DATE) BETWEEN DATE '2024-03-10' AND DATE "
       "'2024-03-12'"},
      {"gte", R"("2024-03-12T10:00:00-04:00")", "\"timestamp\" >= TIMESTAMP '2024-03-12 14:00:00'"},
      {"lt", R"("2024-03-12T16:00:00+01:00")", "\"timestamp\" < TIMESTAMP '2024-03-12 15:00:00'"},
      {"lte", R"("2024-03-12T02:00:00")", "\"timestamp\" <= TIMESTAMP '2024-03-12 02:00:00'"},
      {"between", R"(["2024-03-10T06:30:00Z","2024-03-12T02:00:00Z"])",
       "\"timestamp\" BETWEEN TIMESTAMP '2024-03-10 06:30:00' AND TIMESTAMP '2024-03-12 02:00:00'"},
      {"between", R"(["2024-03-11","2024-03-12T15:00:00Z"])",
       "\"timestamp\" >= TIMESTAMP '2024-03-11 00:00:00' AND \"timestamp\" <= TIMESTAMP '2024-03-12 15:00:00'"},
  };
  check(cases);
}

// An equality with a date and time, on the same two fields, is the instant
// it names: compared as text, "2024-03-12T02:00:00Z" was never the stored
// "2024-03-12 02:00:00", so equals found nothing and not equals everything.
TEST_P(MetricFiltersBuilt, EqualitiesWithATimeMeetTheInstant) {
  auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  check({
      {"eq", R"("2024-03-12T02:00:00Z")", "\"timestamp\" = TIMESTAMP '2024-03-12 02:00:00'"},
      {"eq", R"("2024-03-11T23:00:00-03:00")", "\"timestamp\" = TIMESTAMP '2024-03-12 02:00:00'"},
      {"neq", R"("2024-03-12T02:00:00")", "\"timestamp\" != TIMESTAMP '2024-03-12 02:00:00'"},
  });
}

// Each case's filter on the events' time column and on the property holding
// the same times as texts, in a count of every event of the March days,
// against the hand count of the events `which` keeps.
void MetricFiltersBuilt::check(const std::vector<TimeCase>& cases) {
  int n = 0;
  for (const auto& c : cases) {
    for (const char* field : {"timestamp", "happened_at"}) {
      SCOPED_TRACE(fmt::format("{} {} {}", field, c.op, c.value));
      const std::string id = fmt::format("events_{}", n++);
      save(id, R"({"kind":"event","id":"m","entityId":"e","eventName":"*","aggregation":"count"})",
           fmt::format(R"([{{"id":"f","field":{{"kind":"property","entityId":"e","property":"{}"}},)"
                       R"("operator":"{}","value":{}}}])",
                       field, c.op, c.value));
      const Json e = evaluate(id);
      ASSERT_TRUE(e["computable"].get<bool>()) << e.dump();
      EXPECT_EQ(lines(e), by_hand(march_counts(e["timezone"].get<std::string>(), c.which)));
    }
  }
}

// A list's values are met as texts, numbers too, on a property holding
// numbers and on one holding names: a name is outside every list of numbers.
TEST_P(MetricFiltersBuilt, ListsMeetTheFieldsText) {
  auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(map_events(source).empty());
  struct Case {
    std::string property;
    std::string op;
    std::string value;  // JSON
    std::string which;  // by hand
  } cases[] = {
      {"country", "not_in", "[5]", "json_extract_string(properties, '$.country') IS NOT NULL"},
      {"country", "not_in", R"(["US", 5])", "json_extract_string(properties, '$.country') NOT IN ('US')"},
      {"age", "in", "[34, null]",
       "json_extract_string(properties, '$.age') = '34' OR json_extract_string(properties, '$.age') IS NULL"},
      {"age", "in", "[34, 41]", "json_extract_string(properties, '$.age') IN ('34', '41')"},
      {"age", "not_in", "[34, 41]", "json_extract_string(properties, '$.age') NOT IN ('34', '41')"},
      {"country", "in", R"(["US", "FR"])", "json_extract_string(properties, '$.country') IN ('US', 'FR')"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.property, c.op, c.value));
    const std::string id = fmt::format("listed_{}", n++);
    save(id, R"({"kind":"event","id":"m","entityId":"e","eventName":"*","aggregation":"count"})",
         fmt::format(R"([{{"id":"f","field":{{"kind":"property","entityId":"e","property":"{}"}},)"
                     R"("operator":"{}","value":{}}}])",
                     c.property, c.op, c.value));
    const Json e = evaluate(id);
    ASSERT_TRUE(e["computable"].get<bool>()) << e.dump();
    EXPECT_EQ(lines(e), by_hand(march_counts(e["timezone"].get<std::string>(), c.which)));
  }
}

// A value that the field should contain is lowered as the field is, capitals
// beyond ASCII too: lowered in ASCII alone, "ZÜRICH" was never found in the
// lowered "zürich", and every city was said not to contain "ÜR". A % or an _
// of the value is the character itself.
TEST_P(MetricFiltersBuilt, ContainsLowersTheValueAsTheFieldIsLowered) {
  auto source = add_csv_source(
      "user_id,event,happened_at,city\n"
      "u1,visit,2024-03-10T12:00:00Z,Zürich\n"
      "u2,visit,2024-03-11T12:00:00Z,ÉVRY\n"
      "u3,visit,2024-03-11T13:00:00Z,Paris_100%\n",
      "Visits", "visits");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(
      map_events(source,
                 {{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}, {"properties", "*"}})
          .empty());
  struct Case {
    std::string op;
    std::string value;
  } cases[] = {
      {"contains", "ZÜRICH"}, {"contains", "Év"},  {"contains", "évry"},  {"not_contains", "ÜR"},
      {"contains", "_100%"},  {"contains", "r_1"}, {"not_contains", "%"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.value);
    const std::string id = fmt::format("cities_{}", n++);
    const Json filters = Json::array({Json{{"id", "f"},
                                           {"field", {{"kind", "property"}, {"entityId", "e"}, {"property", "city"}}},
                                           {"operator", c.op},
                                           {"value", c.value}}});
    save(id, R"({"kind":"event","id":"m","entityId":"e","eventName":"visit","aggregation":"count"})", filters.dump());
    const Json e = evaluate(id);
    ASSERT_TRUE(e["computable"].get<bool>()) << e.dump();
    const std::string which = fmt::format("{}contains(lower(json_extract_string(properties, '$.city')), lower({}))",
                                          c.op == "contains" ? "" : "NOT ", sqltext::literal(c.value));
    EXPECT_EQ(lines(e), by_hand(march_counts(e["timezone"].get<std::string>(), which)));
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, MetricFiltersBuilt, ::testing::Values("America/New_York", ""),
                         [](const auto& info) { return info.param.empty() ? std::string("MachineZone") : "NewYork"; });

}  // namespace
