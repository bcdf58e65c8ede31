// The query_data tool on a recording stub of the engine API: the choice of
// road, the governed road, the compiled road with its periods, totals and
// comparison, and the query_ref it hands back.
#include <chrono>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/catalogue.hpp"
#include "engine/mcp/query_data_periods.hpp"
#include "engine/mcp/query_data_ref.hpp"
#include "engine/mcp/query_data_tool.hpp"
#include "support/mcp_folder.hpp"
#include "support/mcp_session.hpp"
#include "text/base64.hpp"

namespace tarvo_engine::mcp::query_data {
namespace {

using std::chrono::sys_days;
using test::Json;
using ::testing::HasSubstr;

constexpr sys_days kToday{std::chrono::year{2026} / 3 / 15};

// The JSON inside a query_ref.
Json ref_json(const std::string& ref) {
  std::string tail = ref.substr(14);
  for (char& c : tail) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (tail.size() % 4) tail += '=';
  return Json::parse(text::from_base64(tail).value());
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class QueryDataTool : public test::McpFolder {
 protected:
  // The stub's answer to a route; /v1/query may answer by the SQL it got.
  std::map<std::string, std::pair<unsigned, std::string>> routes;
  std::function<std::pair<unsigned, std::string>(const std::string& sql)> query;
  test::StubEngine::Answer answers() {
    return [this](const rt::http::Request& req, rt::http::Reply reply) {
      std::string r(route(req.target));
      if (r == "/v1/query" && query) {
        auto [status, body] = query(Json::parse(req.body)["sql"].get<std::string>());
        return reply(rt::http::Response::json(status, body));
      }
      auto it = routes.find(r);
      if (it == routes.end()) return reply(rt::http::Response::json(200, "{}"));
      reply(rt::http::Response::json(it->second.first, it->second.second));
    };
  }
  ToolOutcome run(Json arguments) {
    auto client = EngineClient::create(socket()).value().acting_as("t");
    return test::await(*runtime, query_data_tool(client, JsonValue(std::move(arguments)), kToday));
  }
};

TEST(QueryDataRoad, KeyPresenceDecides) {
  struct Case {
    Json arguments;
    bool governed;
  } cases[] = {
      {Json::object(), false},
      {{{"measures", {{{"metric", "revenue"}}}}}, true},
      {{{"measures", {{{"metric", "revenue"}}}}, {"maxRows", nullptr}}, false},
      {{{"time_range", "last_30_days"}, {"table", "models.ads"}}, false},
      {{{"time_range", "last_30_days"}}, true},
      {{{"include_sql", nullptr}}, true},
      {{{"measures", Json::array()}}, false},
      {{{"measures", {{{"kind", "event"}}}}}, false},
      {{{"measures", {1, "metric", {{"metric", nullptr}}}}}, true},
      {{{"measures", {{{"Metric", "x"}}}}}, false},
      {{{"measures", {{{"formula", "A/B"}}}}}, true},
      {{{"measures", {{"aggregation", "count"}}}}, false},
      {{{"title", "x"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hosted_governed_query(c.arguments), c.governed) << c.arguments.dump();
}

TEST_F(QueryDataTool, TheGovernedRoadPostsTheBodyUnchanged) {
  routes["/v1/metrics/query-data"] = {
      200, R"({"source":"governed","_compiledSql":"SELECT 1","rows":[[1]],"_recommendedChartType":"line",)"
           R"("time_range":{"from":"2026-01-01","to":"2026-01-31"},"duration_ms":3})"};
  test::StubEngine engine(*runtime, socket(), answers());
  Json arguments = {{"title", ""}, {"measures", {{{"metric", "revenue"}}}}, {"as_of", "2026-02-01"}};
  auto answer = run(arguments);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(Json::parse(engine.requests_to("/v1/metrics/query-data").at(0).body), arguments);
  const Json& a = answer->get();
  // Each removed key's place is taken by the answer's last key.
  EXPECT_EQ(keys(a), (std::vector<std::string>{"source", "duration_ms", "rows", "time_range", "query_ref"}));
  Json ref = ref_json(a["query_ref"]);
  EXPECT_EQ(ref.dump(),
            Json({{"version", 1},
                  {"analysisType", "governed"},
                  {"querySpec",
                   {{"analysisType", "sql"}, {"from", "2026-01-01"}, {"to", "2026-01-31"}, {"customSql", "SELECT 1"}}},
                  {"recommendedChartType", "line"},
                  {"title", ""}})
                .dump());

  routes["/v1/metrics/query-data"] = {200, R"({"rows":[],"_compiledSql":"","_recommendedChartType":7})"};
  std::filesystem::remove(socket());
  test::StubEngine again(*runtime, socket(), answers());
  auto plain = run({{"measures", {{{"metric", "revenue"}}}}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get(), Json({{"rows", Json::array()}}));

  EXPECT_EQ(run({{"measures", {{{"metric", "m"}}}}, {"zzz", 1}, {"aaa", 2}}).error(),
            "zzz isn't an argument for query_data.");
}

TEST_F(QueryDataTool, GovernedRefusalsBecomeTheirJsonText) {
  const std::string next =
      "Check get_workspace or find_items for available metrics, events, and tables, or use query_warehouse for raw "
      "SQL.";
  struct Case {
    std::string engine;
    std::optional<std::string> message;  // none: the engine's text unchanged
  } cases[] = {
      {"NOT_EXPRESSIBLE: Groups are not set up in this workspace.", "Groups are not set up in this workspace."},
      {"NOT_EXPRESSIBLE: NOT_EXPRESSIBLE:  Two markers.", "Two markers."},
      {"The measure NOT_EXPRESSIBLE: median of a group.", "The measure NOT_EXPRESSIBLE: median of a group."},
      {"Unknown metric \"x\".", std::nullopt},
  };
  for (const auto& c : cases) {
    routes["/v1/metrics/query-data"] = {422, Json{{"error", c.engine}}.dump()};
    std::filesystem::remove(socket());
    test::StubEngine engine(*runtime, socket(), answers());
    auto answer = run({{"measures", {{{"group", "company"}, {"agg", "count"}}}}});
    ASSERT_FALSE(answer) << c.engine;
    if (!c.message) {
      EXPECT_EQ(answer.error(), c.engine);
      continue;
    }
    Json want = {{"error", {{"code", "NOT_EXPRESSIBLE"}, {"message", *c.message}, {"next", next}}}};
    EXPECT_EQ(answer.error(), want.dump(2)) << c.engine;
  }
}

TEST_F(QueryDataTool, CompiledArgumentsAreCheckedBeforeTheEngineIsAsked) {
  test::StubEngine engine(*runtime, socket(), answers());
  const std::string cap = "maxRows must be a whole number between 1 and 1000.";
  const std::string only = "\". Only `models.<view>` and `raw.<table>` identifiers are allowed.";
  Json thirteen = Json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back("e" + std::to_string(i));
  struct Case {
    Json arguments;
    std::string error;
  } cases[] = {
      {{{"maxRows", 0}}, cap},
      {{{"maxRows", 1001}}, cap},
      {{{"maxRows", 10.0}}, cap},
      {{{"maxRows", -1}}, cap},
      {{{"maxRows", "10"}}, cap},
      {{{"from", "2024-02-30"}}, "from must be a YYYY-MM-DD date, got \"2024-02-30\"."},
      {{{"from", " 05/01/2024 "}}, "from must be a YYYY-MM-DD date, got \"05/01/2024\"."},
      {{{"to", 20240101}}, "to must be a YYYY-MM-DD date string."},
      {{{"from", "2024-03-02"}, {"to", "2024-03-01"}}, "`from` (2024-03-02) must be on or before `to` (2024-03-01)."},
      // Only `to`, 40 days back: `from` still defaults to today less 29 days.
      {{{"to", "2026-02-03"}}, "`from` (2026-02-14) must be on or before `to` (2026-02-03)."},
      {{{"analysisType", "Events"}},
       "Unsupported analysisType \"Events\". Expected: segmentation, ads, events, funnel, retention."},
      {{{"table", "events"}},
       "Invalid table \"events\". Use a schema-qualified table like `models.ads`, `models.events`, or `raw.<table>`."},
      {{{"table", "models.events.x"}}, "Invalid table \"models.events.x" + only},
      {{{"table", "analytics.events"}}, "Invalid table \"analytics.events" + only},
      {{{"filters", {{{"column", "c"}, {"operator", "=="}, {"value", 1}}}}},
       "Unsupported filter operator \"==\". Use eq, neq, in, not_in, gt, gte, lt, lte, contains, is_set, or "
       "is_not_set."},
      {{{"funnelSteps", {"signup"}}}, "Funnel query requires `funnelSteps` with at least 2 event names."},
      {{{"funnelSteps", thirteen}}, "Funnel query supports at most 12 steps."},
      {{{"measures", {{{"metric", "revenue"}}}}, {"maxRows", 5}, {"compare", "previous_period"}},
       "compare isn't an argument for query_data."},
      {{{"analysisType", "events"}, {"bogus", 1}, {"other", 2}}, "bogus isn't an argument for query_data."},
      {{{"from", "0001-01-01"}, {"comparePrevious", true}},
       "comparePrevious can't be used for this period: the period before it would begin before 0001-01-01, the "
       "first day a date can name."},
  };
  for (const auto& c : cases) {
    auto answer = run(c.arguments);
    ASSERT_FALSE(answer) << c.arguments.dump();
    EXPECT_EQ(answer.error(), c.error) << c.arguments.dump();
  }
  EXPECT_TRUE(engine.requests_to("/v1/query").empty());
}

TEST_F(QueryDataTool, TheCompiledAnswer) {
  Json rows = Json::array();
  for (int i = 0; i < 250; ++i) rows.push_back({"2026-03-01", "All", std::to_string(i), "extra"});
  routes["/v1/query"] = {200, Json{{"columns",
                                    {{{"name", "period"}, {"type", "VARCHAR"}},
                                     {{"name", "breakdown"}, {"type", "VARCHAR"}},
                                     {{"name", "value"}, {"type", "BIGINT"}}}},
                                   {"rows", rows},
                                   {"totalRows", 4000},
                                   {"durationMs", 12}}
                                  .dump()};
  test::StubEngine engine(*runtime, socket(), answers());
  auto answer = run({{"analysisType", " events "}, {"chartType", "  "}, {"title", "  "}});
  ASSERT_TRUE(answer) << answer.error();
  const Json& a = answer->get();
  EXPECT_EQ(keys(a),
            (std::vector<std::string>{"source", "analysisType", "description", "range", "columns", "returned_rows",
                                      "row_count", "truncated", "rows", "sql", "recommended_chart_type", "query_ref",
                                      "duration_ms", "truncation_notice"}));
  EXPECT_EQ(a["source"], "governed");
  EXPECT_EQ(a["range"], Json({{"from", "2026-02-14"}, {"to", "2026-03-15"}}));
  EXPECT_EQ(a["returned_rows"], 100);
  EXPECT_EQ(a["rows"].size(), 100u);
  EXPECT_EQ(a["rows"][7], Json({"2026-03-01", "All", 7}));
  EXPECT_EQ(a["row_count"], 4000);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_EQ(a["recommended_chart_type"], "line");
  EXPECT_EQ(a["duration_ms"], 12);
  EXPECT_THAT(a["truncation_notice"].get<std::string>(),
              HasSubstr("Partial result: showing first 100 of 4000 rows (maxRows cap 100 reached)."));
  auto sent = Json::parse(engine.requests_to("/v1/query").at(0).body);
  EXPECT_EQ(keys(sent), (std::vector<std::string>{"sql", "limit", "nestedAsJson"}));
  EXPECT_EQ(sent["limit"], 100);
  EXPECT_EQ(sent["sql"], a["sql"]);
  const std::string ref = a["query_ref"];
  EXPECT_EQ(ref.find_first_of("+/="), std::string::npos);
  Json decoded = ref_json(ref);
  EXPECT_EQ(keys(decoded), (std::vector<std::string>{"version", "analysisType", "querySpec", "recommendedChartType",
                                                     "description", "columnMapping"}));
  EXPECT_EQ(decoded["version"], 1);
  EXPECT_EQ(decoded["description"], "count of all events by week (2026-02-14 to 2026-03-15)");

  // Without totalRows the kept rows are the total; without rows, none.
  routes["/v1/query"] = {200, R"({"columns":[{"name":"n","type":"BIGINT"}],"rows":[["1"],{"a":1}]})"};
  std::filesystem::remove(socket());
  test::StubEngine again(*runtime, socket(), answers());
  auto whole = run({{"maxRows", 1000}, {"chartType", " bar "}, {"title", " Weekly "}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->get()["row_count"], 2);
  EXPECT_EQ(whole->get()["truncated"], false);
  EXPECT_EQ(whole->get()["rows"], Json::parse(R"([[1],[]])"));
  EXPECT_FALSE(whole->get().contains("truncation_notice"));
  EXPECT_EQ(whole->get()["recommended_chart_type"], "bar");
  EXPECT_EQ(ref_json(whole->get()["query_ref"])["title"], "Weekly");
}

TEST_F(QueryDataTool, ComparisonWithThePreviousPeriod) {
  const std::string columns =
      R"j("columns":[{"name":"period","type":"VARCHAR"},{"name":"orders","type":"BIGINT"},)j"
      R"j({"name":"revenue","type":"DECIMAL(18,2)"},{"name":"share","type":"DOUBLE"},{"name":"n","type":"UBIGINT"}])j";
  query = [&](const std::string& sql) -> std::pair<unsigned, std::string> {
    if (sql.find("2026-01-01 00:00:00") != std::string::npos) {  // this period
      return {200, "{" + columns + R"(,"rows":[["a","100","99.90","0.06173","1"],["b","50","0.10","0.06173","1"]]})"};
    }
    return {200, "{" + columns + R"(,"rows":[["a","100","299.95","0","1"],["b","20","0.05","0","1"]]})"};
  };
  test::StubEngine engine(*runtime, socket(), answers());
  auto answer = run({{"from", "2026-01-01"}, {"to", "2026-01-31"}, {"comparePrevious", true}});
  ASSERT_TRUE(answer) << answer.error();
  Json want = Json::parse(R"({"previous_range":{"from":"2025-12-01","to":"2025-12-31"},
      "current_totals":{"orders":150.0,"revenue":100.0,"share":0.1235},
      "previous_totals":{"orders":120.0,"revenue":300.0,"share":0.0},
      "delta_percent":{"orders":25.0,"revenue":-66.67}})");
  EXPECT_EQ(answer->get()["comparison"].dump(), want.dump());
  ASSERT_EQ(engine.requests_to("/v1/query").size(), 2u);

  // A failed previous run drops only the comparison.
  query = [&](const std::string& sql) -> std::pair<unsigned, std::string> {
    if (sql.find("2026-01-01 00:00:00") != std::string::npos) return {200, "{" + columns + R"(,"rows":[]})"};
    return {400, R"({"error":"Binder Error: no such column"})"};
  };
  auto dropped = run({{"from", "2026-01-01"}, {"to", "2026-01-31"}, {"comparePrevious", true}});
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_FALSE(dropped->get().contains("comparison"));
  EXPECT_EQ(dropped->get()["row_count"], 0);

  // Funnels get no previous range, so no comparison and one run.
  auto before = engine.requests_to("/v1/query").size();
  auto funnel = run({{"funnelSteps", {"a", "b"}}, {"from", "2026-01-01"}, {"comparePrevious", true}});
  ASSERT_TRUE(funnel) << funnel.error();
  EXPECT_FALSE(funnel->get().contains("comparison"));
  EXPECT_EQ(engine.requests_to("/v1/query").size(), before + 1);
  // The text "true" asks for nothing.
  auto text = run({{"from", "2026-01-01"}, {"comparePrevious", "true"}});
  EXPECT_FALSE(text->get().contains("comparison"));
}

TEST(QueryDataTotals, RoundingAndQualifyingColumns) {
  Json columns = Json::parse(R"j([{"name":"a","type":"decimal(10,2)"},{"name":"b","type":"UBIGINT"},
      {"name":"c","type":"FLOAT4"},{"type":"INTEGER"},{"name":"d","type":"INT"},{"name":"a","type":"DOUBLE"}])j");
  Json rows = Json::parse(R"([["1.5",5,0.5,1,1,"x"],["2.25",5,null,1,1,1],[null],"no row"])");
  EXPECT_EQ(sum_numeric_columns(columns, rows).dump(), R"({"a":1.0,"c":0.5})");
  EXPECT_EQ(sum_numeric_columns(Json::parse(R"([{"name":"x","type":"DOUBLE"}])"), Json::parse(R"([[0.12346]])")).dump(),
            R"({"x":0.1235})");
  EXPECT_EQ(sum_numeric_columns(Json::parse(R"([{"name":"x","type":"DOUBLE"}])"), Json::array()).dump(),
            R"({"x":0.0})");
  auto prev =
      previous_date_range(sys_days{std::chrono::year{2024} / 3 / 1}, sys_days{std::chrono::year{2024} / 3 / 31});
  EXPECT_EQ(prev->from + " " + prev->to, "2024-01-30 2024-02-29");
  prev = previous_date_range(sys_days{std::chrono::year{2025} / 1 / 1}, sys_days{std::chrono::year{2025} / 1 / 7});
  EXPECT_EQ(prev->from + " " + prev->to, "2024-12-25 2024-12-31");
  Json none = Json::object();
  auto range = parse_date_range(none, kToday);
  EXPECT_EQ(range->from + " " + range->to, "2026-02-14 2026-03-15");
}

// A change halfway between hundredths of a percent rounds away from zero:
// 23 more or fewer than 160 is 14.375 %, which showed 14.37 when the change
// was scaled by 100 twice before rounding.
TEST(QueryDataTotals, AChangeHalfwayBetweenHundredthsRoundsAwayFromZero) {
  struct Case {
    int current, previous;
    const char* delta;
  } cases[] = {{183, 160, "14.38"}, {137, 160, "-14.38"}, {-137, -160, "-14.38"}, {150, 120, "25.0"}, {1, 3, "-66.67"}};
  const Json columns = Json::parse(R"([{"name":"n","type":"BIGINT"}])");
  const QueryDateRange previous{"2025-12-01", "2025-12-31", sys_days{std::chrono::year{2025} / 12 / 1},
                                sys_days{std::chrono::year{2025} / 12 / 31}};
  for (const auto& c : cases) {
    const Json answer = comparison(previous, columns, Json::array({Json::array({c.current})}), columns,
                                   Json::array({Json::array({c.previous})}));
    EXPECT_EQ(answer["delta_percent"]["n"].dump(), c.delta) << c.current << " against " << c.previous;
  }
}

TEST(QueryDataRef, DecodingFillsTheCard) {
  LocalQueryRef reference;
  reference.analysis_type = "events";
  reference.query_spec = Json{{"analysisType", "events"}, {"from", "2026-01-01"}};
  reference.recommended_chart_type = "line";
  reference.description = "count of all events";
  reference.column_mapping = Json{{"xColumn", "period"}};
  const std::string ref = encode_query_ref(reference).value();
  auto encode = [](const Json& json) { return "qref_local_v1_" + text::base64url(json.dump()); };
  Json base = ref_json(ref);
  Json v2 = base;
  v2["version"] = 2;
  Json extra = base;
  extra["later"] = {1, 2};
  Json spec_text = base;
  spec_text["querySpec"] = "SELECT 1";
  std::string padded = "qref_local_v1_" + text::base64(base.dump());
  if (padded.back() != '=') padded = "qref_local_v1_" + text::base64(base.dump() + " ");
  const std::string damaged = "query_ref is damaged. Run query_data again.";
  const std::string foreign =
      "This query_ref did not come from query_data. Run query_data first and pass the query_ref it returned.";
  struct Case {
    Json card;
    std::string want;  // the filled card, or the error
  } cases[] = {
      {{{"query_ref", "  " + ref + "\n"}},
       R"({"querySpec":{"analysisType":"events","from":"2026-01-01"},)"
       R"("chartType":"line","title":"count of all events",)"
       R"("columnMapping":{"xColumn":"period"}})"},
      {{{"query_ref", padded}}, damaged},
      {{{"query_ref", "qref_local_v1_"}}, damaged},
      {{{"query_ref", "qref_local_v1_e30*"}}, damaged},
      {{{"query_ref", encode(v2)}}, "query_ref is damaged or unsupported. Run query_data again."},
      {{{"query_ref", encode(spec_text)}}, "query_ref is damaged or unsupported. Run query_data again."},
      {{{"query_ref", "qref_local_v1"}}, foreign},
      {{{"query_ref", "sql:SELECT 1"}}, foreign},
      {{{"query_ref", 5}}, "Card `query_ref` must be a string returned by query_data."},
      {{{"query_ref", nullptr}, {"title", "t"}}, R"({"title":"t"})"},
      {{{"title", "Mine"}, {"chartType", "bar"}, {"columnMapping", nullptr}, {"query_ref", encode(extra)}},
       R"({"title":"Mine","chartType":"bar","columnMapping":null,)"
       R"("querySpec":{"analysisType":"events","from":"2026-01-01"}})"},
      {{{"title", " "}, {"query_ref", ref}, {"queryRef", "x"}},
       R"({"title":"count of all events","queryRef":"x","querySpec":{"analysisType":"events","from":"2026-01-01"},)"
       R"("chartType":"line","columnMapping":{"xColumn":"period"}})"},
      {{{"queryRef", ref}},
       R"({"querySpec":{"analysisType":"events","from":"2026-01-01"},"chartType":"line",)"
       R"("title":"count of all events","columnMapping":{"xColumn":"period"}})"},
  };
  for (auto c : cases) {
    auto done = decode_query_ref(c.card);
    EXPECT_EQ(done ? c.card.dump() : done.error(), c.want) << c.card.dump();
  }
  // A repeated field is damage; the title of the reference wins over its description.
  Json titled = base;
  titled["title"] = "Weekly";
  Json card = {{"query_ref", encode(titled)}};
  ASSERT_TRUE(decode_query_ref(card));
  EXPECT_EQ(card["title"], "Weekly");
  Json repeated = {{"query_ref", "qref_local_v1_" + text::base64url(R"({"version":1,"version":1,"analysisType":"a",)"
                                                                    R"("querySpec":{},"recommendedChartType":"x"})")}};
  EXPECT_EQ(decode_query_ref(repeated).error(), damaged);
  // A forged statement decodes: what runs it is /v1/query's checker.
  Json forged = {
      {"query_ref", encode({{"version", 1},
                            {"analysisType", "governed"},
                            {"querySpec", {{"analysisType", "sql"}, {"customSql", "DELETE FROM raw.orders"}}},
                            {"recommendedChartType", "table"}})}};
  ASSERT_TRUE(decode_query_ref(forged));
  EXPECT_EQ(forged["querySpec"]["customSql"], "DELETE FROM raw.orders");
}

TEST(QueryDataCatalogue, TheSchemaTakesTheCompiledKeys) {
  auto tools = tool_list().value();
  const Json* schema = nullptr;
  for (const auto& t : *tools) {
    if (t.get()["name"] == "query_data") schema = &t.get()["inputSchema"];
  }
  ASSERT_NE(schema, nullptr);
  for (const char* key : {"as_of",      "analysisType", "table",          "measures",
                          "breakdowns", "breakdown",    "timeColumn",     "timeGrain",
                          "from",       "to",           "filters",        "comparePrevious",
                          "eventName",  "aggregation",  "funnelSteps",    "conversionWindowDays",
                          "birthEvent", "returnEvent",  "retentionGrain", "retentionPeriods",
                          "adsMetric",  "metric",       "adsBreakdown",   "orderBy",
                          "maxRows",    "title",        "chartType"}) {
    EXPECT_TRUE((*schema)["properties"].contains(key)) << key;
  }
  EXPECT_FALSE((*schema).contains("required"));
}

}  // namespace
}  // namespace tarvo_engine::mcp::query_data
