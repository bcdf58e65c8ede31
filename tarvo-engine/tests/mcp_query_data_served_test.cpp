// query_data against a served engine over the kit-synced WooCommerce shop:
// the compiled road through /v1/query, the governed road through the
// governed query, each held against hand-written DuckDB SQL.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/mcp/query_data_ref.hpp"
#include "engine/mcp/query_data_tool.hpp"
#include "engine/mcp/results.hpp"
#include "engine/semantic/contract.hpp"
#include "support/built_workspace.hpp"
#include "support/mcp_session.hpp"
#include "testkit/kit/kit.hpp"
#include "text/base64.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace tarvo_engine::mcp;

// A saved metric counting a source's purchase events, as the Metrics page
// sends it.
Json purchase_count(const std::string& id, const std::string& name, const std::string& source) {
  return {{"id", id},
          {"name", name},
          {"status", "active"},
          {"definition",
           {{"version", 2},
            {"reportType", "segmentation"},
            {"measures",
             {{{"kind", "event"},
               {"id", "m1"},
               {"entityId", "e"},
               {"eventName", tarvo_engine::semantic::contract::event_key(source, "purchase")},
               {"aggregation", "count"}}}},
            {"metricOutput", {{"kind", "measure"}, {"measureId", "m1"}}}}}};
}

class QueryDataServed : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open({}, true);
    shop = add_shop();
    ASSERT_FALSE(shop.empty());
    from = hand_one("SELECT CAST(MIN(CAST(\"timestamp\" AS DATE)) AS VARCHAR) FROM models.events");
    to = hand_one("SELECT CAST(MAX(CAST(\"timestamp\" AS DATE)) AS VARCHAR) FROM models.events");
  }
  ToolOutcome ask(Json arguments) {
    auto client = EngineClient::create(dir_.path() / "engine.sock").value();
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return test::await(*runtime_, query_data::query_data_tool(client, JsonValue(std::move(arguments)), today));
  }
  static Json ref_json(const std::string& ref) {
    std::string tail = ref.substr(14);
    for (char& c : tail) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (tail.size() % 4) tail += '=';
    return Json::parse(text::from_base64(tail).value());
  }
  std::string shop, from, to;
};

TEST_F(QueryDataServed, EventsByDayAreCutAtTheCapWithAReference) {
  // The shop's later order falls on a day of its own.
  ASSERT_TRUE(kit->scenario("new_order"));
  auto again = call("POST", "/v1/sources/" + shop + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  ASSERT_EQ(job_ended(shop, Json::parse(again.body)["jobId"]), "completed");
  to = hand_one("SELECT CAST(MAX(CAST(\"timestamp\" AS DATE)) AS VARCHAR) FROM models.events");
  auto answer = ask({{"analysisType", "events"}, {"timeGrain", "day"}, {"maxRows", 2}, {"from", from}, {"to", to}});
  ASSERT_TRUE(answer) << answer.error();
  const Json& a = answer->get();
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"source", "analysisType", "description", "range", "columns", "returned_rows",
                                      "row_count", "truncated", "rows", "sql", "recommended_chart_type", "query_ref",
                                      "duration_ms", "truncation_notice"}));
  const std::string days = hand_one(
      fmt::format("SELECT CAST(COUNT(DISTINCT STRFTIME(DATE_TRUNC('day', \"timestamp\"), '%Y-%m-%d')) AS VARCHAR) FROM "
                  "models.events WHERE CAST(\"timestamp\" AS DATE) BETWEEN DATE '{}' AND DATE '{}'",
                  from, to));
  ASSERT_GT(std::stoi(days), 2) << "the shop's events span more than two days";
  EXPECT_EQ(a["row_count"], std::stoi(days));
  EXPECT_EQ(a["returned_rows"], 2);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_TRUE(a["truncation_notice"].get<std::string>().starts_with(
      fmt::format("Partial result: showing first 2 of {} rows (maxRows cap 2 reached).", days)));
  // The first day's count is DuckDB's.
  EXPECT_EQ(std::to_string(a["rows"][0][2].get<std::int64_t>()),
            hand_one(fmt::format("SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events WHERE "
                                 "STRFTIME(DATE_TRUNC('day', \"timestamp\"), '%Y-%m-%d') = '{}'",
                                 a["rows"][0][0].get<std::string>())));
  const std::string ref = a["query_ref"];
  EXPECT_EQ(ref.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(ref_json(ref).begin().key(), "version");
  EXPECT_EQ(ref_json(ref)["version"], 1);
}

TEST_F(QueryDataServed, AFunnelCountsAsDuckDbDoes) {
  auto answer = ask({{"funnelSteps", {"purchase", "purchase"}}, {"from", from}, {"to", to}});
  ASSERT_TRUE(answer) << answer.error();
  const std::string people = hand_one(fmt::format(
      "SELECT CAST(COUNT(DISTINCT COALESCE(vuid, user_id)) AS VARCHAR) FROM models.events WHERE event_name = "
      "'purchase' AND CAST(\"timestamp\" AS DATE) BETWEEN DATE '{}' AND DATE '{}'",
      from, to));
  ASSERT_NE(people, "0");
  EXPECT_EQ(std::to_string(answer->get()["rows"][0][2].get<std::int64_t>()), people);
  EXPECT_EQ(std::to_string(answer->get()["rows"][1][2].get<std::int64_t>()), people);
}

TEST_F(QueryDataServed, ASavedMetricAnswersWithItsReference) {
  auto saved = call("POST", "/v1/metrics", purchase_count("orders", "Orders", shop).dump());
  ASSERT_EQ(saved.status, 201u) << saved.body;
  auto answer = ask({{"measures", {{{"metric", "orders"}}}}, {"time_range", {{"from", from}, {"to", to}}}});
  ASSERT_TRUE(answer) << answer.error();
  const Json& a = answer->get();
  ASSERT_TRUE(a.contains("query_ref")) << a.dump();
  EXPECT_FALSE(a.contains("_compiledSql"));
  EXPECT_FALSE(a.contains("_recommendedChartType"));
  Json ref = ref_json(a["query_ref"]);
  EXPECT_EQ(ref["analysisType"], "governed");
  EXPECT_EQ(ref["querySpec"]["from"], from);
  // The days are the workspace's, in its zone (the machine's, unless set).
  const std::string zone = a["time_range"]["timezone"];
  const std::string orders = hand_one(fmt::format(
      "SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events WHERE event_name = 'purchase' AND source_id = "
      "'{}' AND CAST((\"timestamp\" AT TIME ZONE 'UTC') AT TIME ZONE '{}' AS DATE) BETWEEN DATE '{}' AND DATE '{}'",
      shop, zone, from, to));
  EXPECT_EQ(a["rows"][0][0].get<double>(), std::stod(orders)) << a.dump();
}

TEST_F(QueryDataServed, RefusalsOfBothRoads) {
  auto unknown = ask({{"measures", {{{"event", "purchase"}, {"agg", "bogus"}}}}, {"time_range", "all_time"}});
  ASSERT_FALSE(unknown);
  Json refusal = Json::parse(unknown.error());
  EXPECT_EQ(refusal["error"]["code"], "NOT_EXPRESSIBLE");
  EXPECT_EQ(refusal["error"]["message"].get<std::string>().substr(0, 24), "Aggregation \"bogus\" is n");

  // A forged reference decodes, but its statement runs only through the
  // engine's checker, which refuses what is not a read.
  Json card = {
      {"query_ref",
       "qref_local_v1_" + text::base64url(Json{
                              {"version", 1},
                              {"analysisType", "governed"},
                              {"querySpec", {{"analysisType", "sql"}, {"customSql", "DELETE FROM models.events"}}},
                              {"recommendedChartType",
                               "table"}}.dump())}};
  ASSERT_TRUE(query_data::decode_query_ref(card));
  auto client = EngineClient::create(dir_.path() / "engine.sock").value();
  auto ran = test::await(*runtime_, query_data::run_local_sql(client, card["querySpec"]["customSql"], 10));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().status, 400);
  EXPECT_NE(hand_one("SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events"), "0");
}

}  // namespace

// Uploaded events across both New York clock changes, the workspace's time
// zone New York and the process's own zone unset: the governed road counts
// by New York days, bounds on the stored instants; the compiled road keeps
// to UTC days, as its range does.
class QueryDataAcrossClockChanges : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
    ::unsetenv("TZ");
    BuiltWorkspace::SetUp();
    open({{"time_zone", "America/New_York"}});
    source = add_csv_source(test::kBuiltEventsCsv);
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(map_events(source).empty());
  }
  void TearDown() override {
    BuiltWorkspace::TearDown();
    if (saved_tz) ::setenv("TZ", saved_tz->c_str(), 1);
  }
  ToolOutcome ask(Json arguments) {
    auto client = EngineClient::create(dir_.path() / "engine.sock").value();
    auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return test::await(*runtime_, query_data::query_data_tool(client, JsonValue(std::move(arguments)), today));
  }
  // The events from March to November under one filter, their months'
  // counts summed; the tool's error when it refuses the question.
  std::expected<std::int64_t, std::string> counted_under(const Json& filter) {
    auto answer = ask({{"analysisType", "events"},
                       {"timeGrain", "month"},
                       {"from", "2024-03-01"},
                       {"to", "2024-11-30"},
                       {"filters", {filter}}});
    if (!answer) return std::unexpected(answer.error());
    std::int64_t counted = 0;
    for (const auto& row : answer->get()["rows"]) counted += row[2].get<std::int64_t>();
    return counted;
  }
  struct FilterCase {
    Json filter;
    std::string by_hand;  // the same question's condition
  };
  // Each filter counts what its hand-written condition counts over the same
  // months; with each_counts_some, the condition must count some events,
  // so that the case tells a match from no match.
  void expect_counts_as_by_hand(const std::vector<FilterCase>& cases, bool each_counts_some) {
    for (const auto& c : cases) {
      auto counted = counted_under(c.filter);
      if (!counted) {
        ADD_FAILURE() << c.filter.dump() << ": " << counted.error();
        continue;
      }
      const std::string by_hand = hand_one(fmt::format(
          "SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events WHERE CAST(\"timestamp\" AS DATE) BETWEEN DATE "
          "'2024-03-01' AND DATE '2024-11-30' AND ({})",
          c.by_hand));
      if (each_counts_some) {
        EXPECT_NE(by_hand, "0") << c.filter.dump();
      }
      EXPECT_EQ(std::to_string(*counted), by_hand) << c.filter.dump();
    }
  }
  std::optional<std::string> saved_tz;
  std::string source;
};

TEST_F(QueryDataAcrossClockChanges, GovernedDaysAreNewYorkDaysAndCompiledDaysAreUtc) {
  auto saved = call("POST", "/v1/metrics", purchase_count("purchases", "Purchases", source).dump());
  ASSERT_EQ(saved.status, 201u) << saved.body;
  // Each New York day as the stored instants it spans: the day after the
  // spring change, and the 25-hour day of the autumn one.
  struct Case {
    const char* day;
    const char* from_utc;
    const char* to_utc;
    const char* utc_count;  // what a UTC day would wrongly give
  } cases[] = {
      {"2024-03-11", "2024-03-11 04:00:00", "2024-03-12 04:00:00", "0"},
      {"2024-11-03", "2024-11-03 04:00:00", "2024-11-04 05:00:00", "2"},
  };
  for (const auto& c : cases) {
    auto answer = ask({{"measures", {{{"metric", "purchases"}}}}, {"time_range", {{"from", c.day}, {"to", c.day}}}});
    ASSERT_TRUE(answer) << answer.error();
    const std::string by_hand = hand_one(fmt::format(
        "SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events WHERE event_name = 'purchase' AND \"timestamp\" >= "
        "TIMESTAMP '{}' AND \"timestamp\" < TIMESTAMP '{}'",
        c.from_utc, c.to_utc));
    EXPECT_EQ(by_hand, "1") << c.day;
    ASSERT_FALSE(answer->get()["rows"].empty()) << answer->get().dump();
    EXPECT_EQ(answer->get()["rows"][0][0].get<double>(), std::stod(by_hand)) << c.day << " " << answer->get().dump();
    EXPECT_EQ(hand_one(fmt::format("SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events WHERE event_name = "
                                   "'purchase' AND CAST(\"timestamp\" AS DATE) = DATE '{}'",
                                   c.day)),
              c.utc_count);
  }

  auto compiled = ask({{"analysisType", "events"},
                       {"timeGrain", "day"},
                       {"maxRows", 100},
                       {"from", "2024-03-09"},
                       {"to", "2024-03-13"}});
  ASSERT_TRUE(compiled) << compiled.error();
  std::map<std::string, std::int64_t> engine_days;
  for (const auto& row : compiled->get()["rows"]) engine_days[row[0].get<std::string>()] += row[2].get<std::int64_t>();
  std::map<std::string, std::int64_t> hand_days;
  for (const auto& line : hand("SELECT STRFTIME(DATE_TRUNC('day', \"timestamp\"), '%Y-%m-%d') AS d, COUNT(*) "
                               "FROM models.events WHERE CAST(\"timestamp\" AS DATE) BETWEEN DATE '2024-03-09' AND "
                               "DATE '2024-03-13' GROUP BY d")) {
    auto bar = line.find('|');
    hand_days[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
  }
  EXPECT_EQ(engine_days, hand_days) << compiled->get().dump();

  // A second upload adds later rows: the New York day of 12 March counts
  // them, without counting the first upload's rows twice.
  sync_csv(source, test::kBuiltEventsCsvLater);
  auto later =
      ask({{"measures", {{{"metric", "purchases"}}}}, {"time_range", {{"from", "2024-03-12"}, {"to", "2024-03-12"}}}});
  ASSERT_TRUE(later) << later.error();
  const std::string later_hand = hand_one(
      "SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events WHERE event_name = 'purchase' AND \"timestamp\" >= "
      "TIMESTAMP '2024-03-12 04:00:00' AND \"timestamp\" < TIMESTAMP '2024-03-13 04:00:00'");
  EXPECT_EQ(later_hand, "2");
  ASSERT_FALSE(later->get()["rows"].empty()) << later->get().dump();
  EXPECT_EQ(later->get()["rows"][0][0].get<double>(), std::stod(later_hand)) << later->get().dump();
}

// Rows whose text together would pass what the AI tool's line carries: the
// answer keeps the first rows that fit and says it was cut for its size.
TEST_F(QueryDataAcrossClockChanges, AnAnswerTooLargeForTheLineKeepsTheRowsThatFit) {
  std::string csv = "user_id,anonymous_id,event,happened_at,plan,country,age,value\n";
  for (int i = 0; i < 700; ++i) {
    csv += fmt::format("u{},,signup,2024-03-09T15:00:00Z,{}{},US,34,\n", i, std::string(16000, 'x'), i);
  }
  sync_csv(source, csv);
  ASSERT_EQ(hand_one("SELECT CAST(COUNT(DISTINCT properties) AS VARCHAR) FROM models.events"), "700");
  auto answer = ask({{"table", "models.events"}, {"breakdowns", {"properties"}}, {"maxRows", 1000}});
  ASSERT_TRUE(answer) << answer.error().substr(0, 300);
  const Json& a = answer->get();
  // The text as the answer line holds it, a JSON string.
  const std::string line = Json(decode::json_text(a, 2)).dump();
  EXPECT_LE(line.size() - 2, tools::kAnswerBytes);
  const auto kept = a["returned_rows"].get<std::uint64_t>();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 700u);
  EXPECT_EQ(a["rows"].size(), kept);
  EXPECT_EQ(a["row_count"], 700);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_EQ(a.value("truncation_notice", ""), tools::size_cut_notice(kept, 700));
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "truncation_notice");
  EXPECT_EQ(keys[keys.size() - 2], "duration_ms");
  // Cut where the next row would not fit: two rows' room at most is left.
  EXPECT_GT(line.size() - 2, tools::kAnswerBytes - 2 * 17000);
}

// After a second upload, across both clock changes: segmentation buckets and
// measures, and the monthly retention triangle, are DuckDB's own figures over
// the built events, without rows counted twice.
TEST_F(QueryDataAcrossClockChanges, SegmentationAndRetentionMatchHandWrittenSql) {
  sync_csv(source, test::kBuiltEventsCsvLater);
  auto seg = ask({{"table", "models.events"},
                  {"timeColumn", "timestamp"},
                  {"timeGrain", "week"},
                  {"breakdowns", {"event_name"}},
                  {"from", "2024-03-10"},
                  {"to", "2024-11-03"},
                  {"measures",
                   {{{"aggregation", "count"}},
                    {{"aggregation", "count_distinct"}, {"column", "user_id"}},
                    {{"aggregation", "sum"}, {"column", "value"}}}}});
  ASSERT_TRUE(seg) << seg.error();
  std::set<std::string> engine_rows;
  for (const auto& r : seg->get()["rows"]) {
    engine_rows.insert(fmt::format("{}|{}|{}|{}|{}", r[0].get<std::string>(), r[1].get<std::string>(),
                                   r[2].get<std::int64_t>(), r[3].get<std::int64_t>(),
                                   std::llround(r[4].get<double>() * 100)));
  }
  auto hand_rows = hand(
      "SELECT CAST(CAST(\"timestamp\" AS DATE) - CAST(ISODOW(\"timestamp\") - 1 AS INTEGER) AS VARCHAR), event_name, "
      "COUNT(*), "
      "COUNT(DISTINCT user_id), CAST(ROUND(COALESCE(SUM(value), 0) * 100) AS BIGINT) FROM models.events WHERE "
      "CAST(\"timestamp\" AS DATE) BETWEEN DATE '2024-03-10' AND DATE '2024-11-03' GROUP BY 1, 2");
  EXPECT_EQ(engine_rows, std::set<std::string>(hand_rows.begin(), hand_rows.end())) << seg->get().dump();
  EXPECT_EQ(engine_rows.size(), 8u);
  EXPECT_EQ(hand_one("SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events"), "21");

  auto ret = ask({{"birthEvent", "signup"},
                  {"returnEvent", "purchase"},
                  {"retentionPeriods", 12},
                  {"from", "2024-03-01"},
                  {"to", "2024-11-30"}});
  ASSERT_TRUE(ret) << ret.error();
  std::map<std::string, std::int64_t> sizes;
  std::set<std::string> kept;
  for (const auto& r : ret->get()["rows"]) {
    sizes[r[0].get<std::string>()] = r[1].get<std::int64_t>();
    if (r[3].get<std::int64_t>() > 0)
      kept.insert(fmt::format("{}|{}|{}", r[0].get<std::string>(), r[2].get<std::int64_t>(), r[3].get<std::int64_t>()));
  }
  std::map<std::string, std::int64_t> hand_sizes;
  for (const auto& line : hand("SELECT CAST(c AS VARCHAR), COUNT(*) FROM (SELECT user_id, CAST(DATE_TRUNC('month', "
                               "MIN(\"timestamp\")) AS DATE) AS c FROM models.events WHERE event_name = 'signup' AND "
                               "user_id IS NOT NULL GROUP BY 1) GROUP BY 1")) {
    hand_sizes[line.substr(0, line.find('|'))] = std::stoll(line.substr(line.find('|') + 1));
  }
  EXPECT_EQ(sizes, hand_sizes);
  // Who came back, by months between the birth month and the purchase's;
  // the last period shown is November's.
  auto returns = hand(
      "WITH b AS (SELECT user_id, CAST(DATE_TRUNC('month', MIN(\"timestamp\")) AS DATE) AS c FROM models.events "
      "WHERE event_name = 'signup' AND user_id IS NOT NULL GROUP BY 1) SELECT CAST(b.c AS VARCHAR), "
      "DATEDIFF('month', b.c, CAST(DATE_TRUNC('month', e.\"timestamp\") AS DATE)) AS p, COUNT(DISTINCT b.user_id) "
      "FROM b JOIN models.events e ON e.user_id = b.user_id AND e.event_name = 'purchase' AND e.\"timestamp\" >= "
      "b.c WHERE b.c + INTERVAL (DATEDIFF('month', b.c, CAST(DATE_TRUNC('month', e.\"timestamp\") AS DATE))) MONTH "
      "<= DATE '2024-11-01' GROUP BY 1, 2");
  EXPECT_EQ(kept, std::set<std::string>(returns.begin(), returns.end())) << ret->get().dump();
  // u1's purchase of 3 November, eight months after the March signup.
  EXPECT_TRUE(kept.contains("2024-03-01|8|1"));
}

// A presence filter on a property of the events' JSON column: an upload's
// empty cell is stored as JSON null, which is no SQL NULL, and must count
// as not set, as DuckDB's own reading of the property says.
TEST_F(QueryDataAcrossClockChanges, PresenceFiltersOnJsonPropertiesCountAsDuckDbReadsThem) {
  sync_csv(source, test::kBuiltEventsCsvLater);
  expect_counts_as_by_hand(
      {
          {{{"column", "properties.plan"}, {"operator", "is_set"}},
           "NULLIF(json_extract_string(properties, '$.plan'), '') IS NOT NULL"},
          {{{"column", "properties.plan"}, {"operator", "is_not_set"}},
           "NULLIF(json_extract_string(properties, '$.plan'), '') IS NULL"},
          {{{"column", "properties.value"}, {"operator", "is_set"}},
           "NULLIF(json_extract_string(properties, '$.value'), '') IS NOT NULL"},
          {{{"column", "properties.value"}, {"operator", "is_not_set"}},
           "NULLIF(json_extract_string(properties, '$.value'), '') IS NULL"},
          {{{"column", "event_name"}, {"operator", "is_set"}}, "event_name IS NOT NULL AND event_name <> ''"},
          {{{"column", "user_id"}, {"operator", "is_not_set"}}, "user_id IS NULL OR user_id = ''"},
      },
      false);
  // Neither side is empty: the plan is missing from some rows only.
  EXPECT_EQ(hand_one("SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events WHERE "
                     "json_extract_string(properties, '$.plan') IS NULL"),
            "7");
}

// A comparison of an event property with a text, as the AI writes it: the
// property's own text is compared, as DuckDB reads it out of the JSON, where
// a struct field and a plain column compare as their own types.
TEST_F(QueryDataAcrossClockChanges, TextFiltersOnJsonPropertiesCountAsDuckDbReadsThem) {
  sync_csv(source, test::kBuiltEventsCsvLater);
  const std::string plan = "json_extract_string(properties, '$.plan')";
  const std::string age = "json_extract_string(properties, '$.age')";
  expect_counts_as_by_hand(
      {
          {{{"column", "properties.plan"}, {"operator", "eq"}, {"value", "pro"}}, plan + " = 'pro'"},
          {{{"column", "properties.plan"}, {"operator", "neq"}, {"value", "pro"}}, plan + " <> 'pro'"},
          {{{"column", "properties.plan"}, {"operator", "in"}, {"value", {"pro", "free"}}},
           plan + " IN ('pro', 'free')"},
          {{{"column", "properties.plan"}, {"operator", "not_in"}, {"value", "free"}}, plan + " NOT IN ('free')"},
          {{{"column", "properties.age"}, {"operator", "eq"}, {"value", "34"}}, age + " = '34'"},
          {{{"column", "properties.country"}, {"operator", "gte"}, {"value", "FR"}},
           "json_extract_string(properties, '$.country') >= 'FR'"},
          // A number compares as DuckDB compares JSON with a number, as before.
          {{{"column", "properties.age"}, {"operator", "eq"}, {"value", 34}}, "CAST(" + age + " AS INTEGER) = 34"},
          {{{"column", "event_name"}, {"operator", "eq"}, {"value", "signup"}}, "event_name = 'signup'"},
          {{{"column", "timestamp"}, {"operator", "gte"}, {"value", "2024-11-01"}},
           "\"timestamp\" >= TIMESTAMP '2024-11-01'"},
      },
      true);
}

// A question the warehouse cannot answer as compiled (a column that is not
// there, a text column bucketed by time) fails with DuckDB's sentence, with
// neither its kind nor an excerpt of the statement as the engine ran it.
TEST_F(QueryDataAcrossClockChanges, RefusedStatementsAreToldAsSentences) {
  const std::string table = "raw." + raw_table(source);
  struct Case {
    Json arguments;
    std::string error;
  } cases[] = {
      {{{"analysisType", "events"}, {"filters", {{{"column", "nosuch"}, {"operator", "eq"}, {"value", 1}}}}},
       "Referenced column \"nosuch\" not found in FROM clause! Candidate bindings: \"source_id\", \"source_name\", "
       "\"source_value\", \"source_currency\", \"currency\""},
      {{{"table", table}, {"timeColumn", "happened_at"}, {"from", "2024-03-01"}, {"to", "2024-03-31"}},
       "Cannot compare values of type VARCHAR and type TIMESTAMP - an explicit cast is required"},
      // The engine's own sentences stay as they are.
      {{{"table", "models.nosuch"}}, "Table models.nosuch does not exist. Studio reads the raw and models tables."},
  };
  for (const auto& c : cases) {
    auto answer = ask(c.arguments);
    ASSERT_FALSE(answer) << c.arguments.dump();
    EXPECT_EQ(answer.error(), c.error) << c.arguments.dump();
  }
}

// A contains filter on an event property finds the text the property holds,
// not its JSON text: not the quotes around it, the doubled backslash or the
// word null of a property without a value.
TEST_F(QueryDataAcrossClockChanges, ContainsFiltersOnJsonPropertiesFindTheirText) {
  sync_csv(source,
           test::kBuiltEventsCsvLater + "u7,,signup,2024-03-12T19:00:00Z,\"Caf\u00e9 \"\"Pro\"\" a\\b\",US,45,\n");
  struct Case {
    const char* column;
    const char* value;
    std::int64_t want;  // as strpos finds it in the property's text
  } cases[] = {
      {"properties.plan", "\"pro\"", 1}, {"properties.plan", "a\\b", 1}, {"properties.plan", "CAF\u00c9", 1},
      {"properties.plan", "ll", 0},      {"properties.plan", "pro", 10}, {"event_name", "IGN", 8},
  };
  for (const auto& c : cases) {
    auto counted = counted_under({{"column", c.column}, {"operator", "contains"}, {"value", c.value}});
    if (!counted) {
      ADD_FAILURE() << c.column << " " << c.value << ": " << counted.error();
      continue;
    }
    const std::string text =
        std::string(c.column) == "event_name" ? "event_name" : "json_extract_string(properties, '$.plan')";
    const std::string by_hand = hand_one(fmt::format(
        "SELECT CAST(COUNT(*) AS VARCHAR) FROM models.events WHERE strpos(LOWER({}), LOWER('{}')) > 0", text, c.value));
    EXPECT_EQ(by_hand, std::to_string(c.want)) << c.column << " " << c.value;
    EXPECT_EQ(*counted, c.want) << c.column << " " << c.value;
  }
}

// A segmentation broken down by an event property, counting it: a property
// without a value is unknown and uncounted, its values are its own texts, as
// DuckDB reads them out of the JSON; a struct field reads as it stands.
TEST_F(QueryDataAcrossClockChanges, SegmentationByJsonPropertiesCountsTheirValues) {
  sync_csv(source, test::kBuiltEventsCsvLater);
  struct Case {
    const char* column;
    std::string text;  // the column's text, by hand
  } cases[] = {
      {"properties.plan", "json_extract_string(properties, '$.plan')"},
      {"properties.country", "json_extract_string(properties, '$.country')"},
      {"identifiers.anonymous_id", "identifiers.anonymous_id"},
      {"event_name", "event_name"},
  };
  for (const auto& c : cases) {
    auto answer = ask({{"table", "models.events"},
                       {"breakdowns", {c.column}},
                       {"measures",
                        {{{"aggregation", "count"}},
                         {{"aggregation", "count"}, {"column", c.column}, {"alias", "counted"}},
                         {{"aggregation", "count_distinct"}, {"column", c.column}, {"alias", "distinct_values"}}}}});
    if (!answer) {
      ADD_FAILURE() << c.column << ": " << answer.error();
      continue;
    }
    std::set<std::string> got;
    for (const auto& r : answer->get()["rows"]) {
      got.insert(fmt::format("{}|{}|{}|{}", r[0].get<std::string>(), r[1].get<std::int64_t>(), r[2].get<std::int64_t>(),
                             r[3].get<std::int64_t>()));
    }
    auto by_hand = hand(fmt::format(
        "SELECT COALESCE({0}, '(unknown)'), COUNT(*), COUNT({0}), COUNT(DISTINCT {0}) FROM models.events GROUP BY 1",
        c.text));
    EXPECT_EQ(got, std::set<std::string>(by_hand.begin(), by_hand.end())) << c.column;
  }
  EXPECT_EQ(hand("SELECT COALESCE(json_extract_string(properties, '$.plan'), '(unknown)') AS p, COUNT(*) FROM "
                 "models.events GROUP BY 1 ORDER BY 1"),
            (std::vector<std::string>{"(unknown)|7", "free|5", "pro|9"}));
}

// A number, a boolean or a list mixing them with texts, compared with an
// event property that holds a word for some events: the word is no match,
// where the whole question failed as DuckDB cast the word to a number.
TEST_F(QueryDataAcrossClockChanges, NumberFiltersOnJsonPropertiesHoldingWordsMatchNoWord) {
  sync_csv(source, test::kBuiltEventsCsvLater + "u7,,signup,2024-03-12T19:00:00Z,42,US,unknown,\n");
  const std::string plan = "json_extract_string(properties, '$.plan')";
  const std::string age = "json_extract_string(properties, '$.age')";
  expect_counts_as_by_hand(
      {
          {{{"column", "properties.age"}, {"operator", "gt"}, {"value", 40}}, "TRY_CAST(" + age + " AS DOUBLE) > 40"},
          {{{"column", "properties.age"}, {"operator", "eq"}, {"value", 34}}, age + " = '34'"},
          {{{"column", "properties.age"}, {"operator", "in"}, {"value", {34, 41}}}, age + " IN ('34', '41')"},
          {{{"column", "properties.plan"}, {"operator", "eq"}, {"value", 42}}, plan + " = '42'"},
          {{{"column", "properties.plan"}, {"operator", "eq"}, {"value", 5}}, "FALSE"},
          {{{"column", "properties.plan"}, {"operator", "eq"}, {"value", true}}, "FALSE"},
          {{{"column", "properties.plan"}, {"operator", "in"}, {"value", {"pro", 42}}}, plan + " IN ('pro', '42')"},
          {{{"column", "properties.plan"}, {"operator", "not_in"}, {"value", {"pro", 42}}},
           plan + " NOT IN ('pro', '42')"},
          {{{"column", "value"}, {"operator", "gte"}, {"value", 5}}, "value >= 5"},
      },
      false);
}

// Two ids past 2^53 apart are one double: a whole number compared with a
// property written as a whole number is read exactly, so each id finds its
// own event.
TEST_F(QueryDataAcrossClockChanges, WholeNumberFiltersOnJsonPropertiesTellLargeIdsApart) {
  sync_csv(source, test::kBuiltEventsCsvLater +
                       "u7,,signup,2024-03-12T19:00:00Z,pro,US,12345678901234567,\n"
                       "u8,,signup,2024-03-12T19:30:00Z,pro,US,12345678901234568,\n"
                       "u9,,signup,2024-03-12T20:00:00Z,pro,US,unknown,\n");
  const std::string age = "json_extract_string(properties, '$.age')";
  expect_counts_as_by_hand(
      {
          {{{"column", "properties.age"}, {"operator", "eq"}, {"value", 12345678901234567}},
           age + " = '12345678901234567'"},
          {{{"column", "properties.age"}, {"operator", "gt"}, {"value", 12345678901234567}},
           age + " = '12345678901234568'"},
          {{{"column", "properties.age"}, {"operator", "in"}, {"value", {12345678901234568, 34}}},
           age + " IN ('12345678901234568', '34')"},
          {{{"column", "properties.age"}, {"operator", "eq"}, {"value", 34}}, age + " = '34'"},
      },
      true);
}

// A property holding a word is unequal to any number or boolean, as it is
// to any other text: an inequality or NOT IN of numbers counts it, where
// the word matched neither a filter nor its opposite.
TEST_F(QueryDataAcrossClockChanges, InequalityFiltersOnJsonPropertiesCountWordsAsUnequal) {
  sync_csv(source, test::kBuiltEventsCsvLater + "u7,,signup,2024-03-12T19:00:00Z,42,US,unknown,\n");
  const std::string plan = "json_extract_string(properties, '$.plan')";
  const std::string age = "json_extract_string(properties, '$.age')";
  expect_counts_as_by_hand(
      {
          {{{"column", "properties.age"}, {"operator", "neq"}, {"value", 34}}, age + " <> '34'"},
          {{{"column", "properties.age"}, {"operator", "not_in"}, {"value", {34, 41}}}, age + " NOT IN ('34', '41')"},
          {{{"column", "properties.plan"}, {"operator", "neq"}, {"value", 42}}, plan + " <> '42'"},
          {{{"column", "properties.plan"}, {"operator", "not_in"}, {"value", {42, 5.5}}}, plan + " NOT IN ('42')"},
          {{{"column", "properties.plan"}, {"operator", "!="}, {"value", true}}, plan + " IS NOT NULL"},
      },
      false);
}
