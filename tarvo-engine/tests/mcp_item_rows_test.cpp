// The pure steps get_item shapes its answers with, and how current a
// source's data is.
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/event_catalog.hpp"
#include "engine/mcp/item_rows.hpp"
#include "engine/mcp/workspace/currency.hpp"
#include "engine/mcp/workspace/failures.hpp"
#include "ingest/catalog/catalog.hpp"

namespace {

using namespace tarvo_engine::mcp;
using Json = nlohmann::ordered_json;

tools::Items items(const char* text) {
  Json a = Json::parse(text);
  return tools::Items(a.begin(), a.end());
}

TEST(McpItemLookups, FindTheFirstMatchByTheirOwnRule) {
  auto metrics = items(R"([{"id":"a","name":"Revenue"},{"id":"b","name":"x","displayName":"Gross Margin"},
                            {"id":"c","name":"Revenue"},{"id":"d","name":"Éclair"},{"id":"e"}])");
  struct Case {
    const char* text;
    const char* id;  // nullptr: no match
  } by_name[] = {
      {"revenue", "a"},    {"REVENUE", "a"}, {"gross margin", "b"}, {"Éclair", "d"},
      {"éclair", nullptr}, {"", "a"},        {"Revenue ", nullptr},
  };
  for (const auto& c : by_name) {
    auto found = tools::find_by_name(metrics, c.text);
    ASSERT_EQ(found.has_value(), c.id != nullptr) << c.text;
    if (found) {
      EXPECT_EQ((*found)["id"], c.id) << c.text;
    }
  }
  auto models = items(R"([{"id":"1","slug":"orders"},{"id":"2","slug":"orders"},{"id":"3","slug":"Orders"}])");
  EXPECT_EQ((*tools::find_by_slug(models, "orders"))["id"], "1");
  EXPECT_EQ((*tools::find_by_slug(models, "Orders"))["id"], "3");
  EXPECT_FALSE(tools::find_by_slug(models, "ORDERS"));
  EXPECT_FALSE(tools::find_by_id(items(R"([{"id":"Ch1"},{"id":7}])"), "ch1"));
  EXPECT_FALSE(tools::find_by_id(items(R"([{"id":7}])"), "7"));
  EXPECT_FALSE(tools::find_by_subject(items(R"([{"subjectId":"event:purchase/prop:currency"}])"), "currency"));

  auto networks = items(R"([{"id":"7","n":"text"},{"id":7.0,"n":"float"},{"id":7,"n":"int"},{"n":"none"}])");
  struct Net {
    Json channel;
    const char* network;
  } nets[] = {
      {{{"network", 7}}, "int"}, {{{"network", "7"}}, "text"},  {{{"network", 7.0}}, "float"},
      {Json::object(), "none"},  {{{"network", "x"}}, nullptr},
  };
  for (const auto& c : nets) {
    auto found = tools::find_network(networks, c.channel);
    ASSERT_EQ(found.has_value(), c.network != nullptr) << c.channel.dump();
    if (found) {
      EXPECT_EQ((*found)["n"], c.network) << c.channel.dump();
    }
  }
}

TEST(McpItemRows, RecordsBecomeCompactRows) {
  Json post_events = Json::array();
  for (int i = 0; i < 30; ++i) post_events.push_back({{"kind", i}, {"actor", "me"}, {"at", i}, {"other", 1}});
  auto history = tools::post_event_rows(tools::Items(post_events.begin(), post_events.end()));
  EXPECT_EQ(history.size(), 20u);
  EXPECT_EQ(history[0], (Json{{"event", 29}, {"by", "me"}, {"at", 29}}));
  EXPECT_EQ(history[19]["event"], 10);
  EXPECT_EQ(tools::post_event_rows({}), Json::array());

  auto properties = items(R"([{"subjectId":"event:signup/prop:plan","property":"plan","dataType":"text"},
                               {"subjectId":"event:signups/prop:plan"},{"subjectId":5},
                               {"subjectId":"event:signup/prop:price"}])");
  auto rows = tools::event_property_rows(properties, "event:signup");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], Json::parse(R"({"id":"event:signup/prop:plan","name":"plan","type":"text","display_name":null,
                                     "description":null,"source":null,"last_seen_at":null})"));

  Json bigquery = Json::array();
  for (int i = 0; i < 120; ++i) bigquery.push_back({{"schema", "ds"}, {"name", "t"}});
  EXPECT_EQ(tools::bigquery_table_rows(tools::Items(bigquery.begin(), bigquery.end())).size(), 50u);
  EXPECT_EQ(
      tools::bigquery_table_rows(items(R"([{"schema":"ds","name":"a.b","kind":"VIEW","rows":3},
                                                 {"schema":"","name":"c"},{"name":"d"},{"schema":"ds","name":5}])")),
      Json::parse(R"([{"bigqueryTable":"a.b","type":"VIEW","rows":3},{"bigqueryTable":"c","type":null,"rows":null},
                            {"bigqueryTable":"d","type":null,"rows":null},{"bigqueryTable":"ds.","type":null,"rows":null}])"));
  EXPECT_EQ(tools::source_table_rows(items(R"([{"name":"x","stream":"s","rows":1},{"schema":"models"}])")),
            Json::parse(R"([{"id":"raw.x","stream":"s","rows":1},{"id":"models.","stream":null,"rows":null}])"));
  EXPECT_EQ(tools::enabled_streams(items(R"([{"stream":"a","enabled":true},{"stream":"b","enabled":"true"},
                                              {"stream":"c"},{"enabled":true},{"stream":"d","enabled":false}])")),
            Json::parse(R"(["a",null])"));
}

TEST(McpJobShaping, SummariesStatusesTimesAndTypes) {
  EXPECT_EQ(tools::job_summary(Json::parse(R"({"id":"j","status":"failed","error":"a\nb","errorMessage":"x",
                                                "stats":1,"rowsWritten":0})")),
            Json::parse(R"({"id":"j","status":"failed","startedAt":null,"finishedAt":null,"errorMessage":"a\nb",
                            "rowsWritten":0,"createdAt":null})"));
  struct Status {
    Json status;
    bool running;
  } statuses[] = {{"queued", true},   {"pending", true},   {"running", true}, {"Running", false}, {"completed", false},
                  {"warning", false}, {"canceled", false}, {5, false},        {nullptr, false}};
  for (const auto& c : statuses) EXPECT_EQ(tools::running(Json{{"status", c.status}}), c.running) << c.status;
  EXPECT_FALSE(tools::running(Json::object()));
  EXPECT_EQ(tools::job_time(Json::parse(R"({"finishedAt":null,"createdAt":"c"})")), "c");
  EXPECT_EQ(tools::job_time(Json::parse(R"({"finishedAt":"","createdAt":"c","startedAt":"s"})")), "");
  EXPECT_EQ(tools::job_time(Json::object()), nullptr);
  struct Kind {
    Json kind;
    Json type;
  } kinds[] = {{"source_sync", "import"}, {"sql_model", "sql_model"}, {"", ""}, {5, nullptr}, {nullptr, nullptr}};
  for (const auto& c : kinds) EXPECT_EQ(tools::job_type(Json{{"kind", c.kind}}), c.type) << c.kind;
  Json sidebar = Json::parse(R"({"projects":[{"id":"p1","title":"Launch"}],"areas":[{"id":"a1"}]})");
  EXPECT_EQ(tools::task_hint(Json::parse(R"({"kind":"todo","whenDate":"2026-01-02","projectId":"p1","areaId":"a2",
                                             "assignee":{"id":"me"}})"),
                             sidebar),
            Json::parse(R"({"type":"todo","status":null,"list":null,"when_date":"2026-01-02","deadline":null,
                            "project":{"id":"p1","title":"Launch"},"area":{"id":"a2"},"assignee":"me"})"));
  EXPECT_EQ(tools::task_hint(Json::parse(R"({"assignee":{}})"), sidebar)["assignee"], nullptr);
}

TEST(McpEventCatalog, RowsFoldIntoOneEntryPerEvent) {
  struct Case {
    const char* rows;
    const char* entries;  // of each entry: id and events
  } cases[] = {
      {"[]", "[]"},
      {R"([{"subjectId":"a","events":5,"sourceId":"s1"},{"subjectId":"b","events":1},
           {"subjectId":"a","events":7,"sourceId":"s2"}])",
       R"([["a",12],["b",1]])"},
      {R"([{"subjectId":"a","events":"12"},{"subjectId":"a","events":2.5},{"subjectId":"a","events":-3}])",
       R"([["a",-3]])"},
      {R"([{"events":1},{"subjectId":null,"events":2},{"subjectId":"A"},{"subjectId":"a"}])",
       R"([[null,3],["A",0],["a",0]])"},
      {R"([{"subjectId":7},{"subjectId":7.0},{"subjectId":7}])", R"([[7,0],[7.0,0]])"},
      {R"([{"subjectId":"a","events":9223372036854775807},{"subjectId":"a","events":5},
           {"subjectId":"b","events":-9223372036854775807},{"subjectId":"b","events":-9},
           {"subjectId":"c","events":18446744073709551615}])",
       R"([["a",9223372036854775807],["b",-9223372036854775808],["c",0]])"},
  };
  for (const auto& c : cases) {
    auto entries = tools::catalog_events(items(c.rows));
    Json got = Json::array();
    for (const auto& e : entries) got.push_back(Json::array({e["id"], e["events"]}));
    EXPECT_EQ(got.dump(), Json::parse(c.entries).dump()) << c.rows;
  }
  auto entries = tools::catalog_events(items(R"([{"subjectId":"a","eventName":"first","displayName":"One","events":"5",
                                                   "sourceId":"s1","sourceName":"Shop","firstSeenAt":"f"},
                                                  {"subjectId":"a","displayName":"Two","events":7,"sourceId":"s2"}])"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], Json::parse(R"({"id":"a","name":"first","display_name":"One","description":null,"status":null,
      "events":7,"sources":[{"source_id":"s1","source_name":"Shop","events":"5","first_seen_at":"f","last_seen_at":null},
      {"source_id":"s2","source_name":null,"events":7,"first_seen_at":null,"last_seen_at":null}]})"));

  // The members come in any order and beside others; a line always has the
  // same five keys, and a row that is no object is a row of nulls.
  entries = tools::catalog_events(
      items(R"([{"lastSeenAt":"l","extra":[1,2],"events":3,"status":"active","sourceName":"Ads","subjectId":"x",
                 "description":"d","firstSeenAt":"f","eventName":"x_name","sourceId":"s9","displayName":"X"},
                5,
                {"zzz":{"a":1},"subjectId":"x","events":4,"sourceName":"Shop","eventName":"ignored"},
                {"events":2},"text",null])"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].dump(),
            R"({"id":"x","name":"x_name","display_name":"X","description":"d","status":"active","events":7,)"
            R"("sources":[{"source_id":"s9","source_name":"Ads","events":3,"first_seen_at":"f","last_seen_at":"l"},)"
            R"({"source_id":null,"source_name":"Shop","events":4,"first_seen_at":null,"last_seen_at":null}]})");
  const char* empty_line =
      R"({"source_id":null,"source_name":null,"events":null,"first_seen_at":null,"last_seen_at":null})";
  EXPECT_EQ(
      entries[1].dump(),
      fmt::format(R"({{"id":null,"name":null,"display_name":null,"description":null,"status":null,"events":2,)"
                  R"("sources":[{0},{1},{0},{0}]}})",
                  empty_line,
                  R"({"source_id":null,"source_name":null,"events":2,"first_seen_at":null,"last_seen_at":null})"));

  // A row at a time, keeping of each line only the source's name, the fold
  // gives the same entries with the names for lines.
  const char* rows = R"([{"subjectId":"x","eventName":"x_name","events":3,"sourceName":"Ads"},5,
                         {"subjectId":7,"events":1,"sourceName":"Shop"},{"subjectId":7.0,"events":2},
                         {"subjectId":"x","events":4,"sourceName":"Shop"}])";
  auto whole = tools::catalog_events(items(rows));
  tools::CatalogFold fold(tools::CatalogFold::Lines::names);
  for (auto& row : items(rows)) fold.add(std::move(row));
  auto named = std::move(fold).entries();
  ASSERT_EQ(named.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    Json lines = Json::array();
    for (const auto& line : whole[i]["sources"]) lines.push_back(line["source_name"]);
    whole[i]["sources"] = lines;
    EXPECT_EQ(named[i].dump(), whole[i].dump()) << i;
  }
}

TEST(McpReportNotes, RoundsSortsAndNotes) {
  struct Round {
    const char* value;
    const char* rounded;
  } rounds[] = {
      {"12.345", "12.35"}, {"12.344", "12.34"}, {"1.005", "1.0"},    {"2.0", "2.0"},
      {"100", "100"},      {"-2.5e-3", "-0.0"}, {"1e308", "1e+308"}, {"[0.125,{\"a\":7.777}]", "[0.13,{\"a\":7.78}]"}};
  for (const auto& c : rounds) {
    Json value = Json::parse(c.value);
    tools::round_hundredths(value);
    EXPECT_EQ(value.dump(), c.rounded) << c.value;
  }

  struct Case {
    const char* report;
    const char* campaigns;  // the spends in their new order, or the value
    std::vector<std::string> notes;
  } cases[] = {
      {R"({"campaigns":[{"spend":5,"n":1},{"spend":12.5,"n":2},{"n":3},{"spend":12.5,"n":4}]})", "[2,4,1,3]", {}},
      {R"({"campaigns":[{"spend":10,"n":1},{"n":2},{"spend":25.5,"n":3},{"spend":10,"n":4},{"spend":"40","n":5}]})",
       "[3,1,4,2,5]",
       {}},
      {R"({"campaigns":[{"spend":-0.0,"n":1},{"spend":0,"n":2},{"spend":-1,"n":3},{"spend":12.344,"n":4},
                        {"spend":12.341,"n":5}]})",
       "[4,5,2,1,3]",
       {}},
      {R"({"accounts":[{"platform":"Meta","noAdSpend":42.5,"currency":"EUR"},{"noAdSpend":0},{"noAdSpend":-3},
                       {"noAdSpend":"5"},{"accountName":"Shop","noAdSpend":3,"currency":"USD"},{"noAdSpend":0.004},
                       {"noAdSpend":5,"currency":"EUR"},{"platform":"Google","accountName":"Main","noAdSpend":1234.5}],
          "ads":[]})",
       "null",
       {"Meta: 42.50 EUR of spend has no ad ID (noAdSpend), so it is in no ad in `ads` and not in their totals.",
        "Shop: 3.00 USD of spend has no ad ID (noAdSpend), so it is in no ad in `ads` and not in their totals.",
        ": 5.00 EUR of spend has no ad ID (noAdSpend), so it is in no ad in `ads` and not in their totals.",
        "Google Main: 1234.50  of spend has no ad ID (noAdSpend), so it is in no ad in `ads` and not in their totals.",
        "No ad had spend in this range, so `ads` is empty."}},
      {R"({"totals":{"spend":1}})", "null", {}},
      {R"({"ads":[{"id":1}],"accounts":{"noAdSpend":5}})", "null", {}},
  };
  for (const auto& c : cases) {
    Json report = Json::parse(c.report);
    EXPECT_EQ(tools::report_notes(report), c.notes) << c.report;
    ASSERT_TRUE(report.contains("campaigns")) << c.report;
    Json order = report["campaigns"];
    if (order.is_array()) {
      Json ns = Json::array();
      for (const auto& campaign : order) ns.push_back(campaign["n"]);
      order = ns;
    }
    EXPECT_EQ(order.dump(), c.campaigns) << c.report;
  }
}

TEST(McpTableSample, LongCellsAreCutAndRowsStopNearTwentyKilobytes) {
  std::string a200(200, 'a'), e201;
  for (int i = 0; i < 201; ++i) e201 += "\u00e9";
  auto sample = tools::sample_rows({Json::array({a200, 5}), Json("not a row")});
  EXPECT_FALSE(sample.cut);
  EXPECT_EQ(Json(sample.rows), Json::parse(R"([[")" + a200 + R"(",5],[]])"));
  sample = tools::sample_rows({Json::array({e201})});
  EXPECT_TRUE(sample.cut);
  EXPECT_EQ(sample.rows[0][0].get<std::string>(), e201.substr(0, 400) + "\u2026");

  // Rows of 8,000 bytes of JSON: two are kept, the third stops the sample.
  Json row = Json::array({std::string(100, 'x')});
  Json big = Json::array();
  while (big.dump().size() < 8'000) big.push_back(std::string(190, 'z'));
  sample = tools::sample_rows({big, big, big, big});
  EXPECT_TRUE(sample.cut);
  EXPECT_EQ(sample.rows.size(), 2u);
  Json huge = Json::array();
  for (int i = 0; i < 150; ++i) huge.push_back(std::string(199, 'h'));
  sample = tools::sample_rows({huge, row});
  EXPECT_EQ(sample.rows.size(), 1u);
  EXPECT_TRUE(sample.cut);
}

using workspace::Clock;

Clock::time_point at(const char* day, int hour = 12) {
  std::istringstream in(day);
  date::sys_days d;
  in >> date::parse("%Y-%m-%d", d);
  return Clock::time_point(d + std::chrono::hours(hour));
}

TEST(McpSourceCurrency, DataDaysFreshnessAndNotes) {
  struct Day {
    const char* text;
    const char* day;
  } days[] = {
      {"2026-03-01 23:30:00", "2026-03-01"},
      {"2026-03-01 23:30:00.123456", "2026-03-01"},
      {"2026-03-01 23:30:00+00", "2026-03-01"},
      {"2026-03-01 23:30:00-02", "2026-03-02"},
      {"2026-03-02 01:00:00.5+02:00", "2026-03-01"},
      {"2026-03-01", "2026-03-01"},
      {"2026-03", "2026-03"},
      {"2026-03-01T23:30:00Z", "2026-03-01"},
  };
  for (const auto& c : days) EXPECT_EQ(workspace::data_day(c.text), c.day) << c.text;
  EXPECT_EQ(workspace::name_and_day(Json::parse(R"(["orders","2026-03-01 10:00:00"])")),
            (std::pair<std::string, std::string>{"orders", "2026-03-01"}));
  EXPECT_FALSE(workspace::name_and_day(Json::parse(R"(["orders",null])")));

  auto now = at("2026-03-10");
  struct Fresh {
    const char* source;
    const char* freshness;
  } fresh[] = {
      {R"({"lastSyncedAt":"2026-03-09T12:00:00Z","lastJobError":null})", "fresh"},
      {R"({"lastSyncedAt":"2026-03-08T12:00:00Z"})", "fresh"},
      {R"({"lastSyncedAt":"2026-03-08T11:59:59Z"})", "stale"},
      {R"({"lastSyncedAt":"2026-03-09T12:00:00Z","lastJobError":"x"})", "failing"},
      {R"({"lastSyncedAt":"2026-03-09T12:00:00Z","authFailedAt":"t"})", "failing"},
      // A cancelled sync is no failure of the source.
      {R"({"lastSyncedAt":"2026-03-09T12:00:00Z","lastJobStatus":"canceled","lastJobError":"Canceled by user."})",
       "fresh"},
      {R"({"lastSyncedAt":"2026-03-01T12:00:00Z","lastJobStatus":"canceled","lastJobError":"Canceled by user."})",
       "stale"},
      {R"({"lastSyncedAt":"2026-03-09T12:00:00Z","lastJobStatus":"failed","lastJobError":"x"})", "failing"},
      {R"({"lastJobStatus":"canceled","lastJobError":"Canceled by user.","authFailedAt":"t"})", "failing"},
      {R"({"lastSyncedAt":"yesterday"})", "stale"},
      {"{}", "stale"},
  };
  for (const auto& c : fresh) EXPECT_EQ(workspace::freshness(Json::parse(c.source), now), c.freshness) << c.source;

  auto streams = items(R"([{"stream":"orders","displayName":"Orders"},{"stream":"refunds"}])");
  workspace::DataThrough through;
  EXPECT_EQ(through.newest(), nullptr);
  EXPECT_FALSE(workspace::old_data_note("fresh", through, streams, now));
  through.stream_days = {{"orders", "2026-03-02"}, {"refunds", "2026-03-09"}};
  EXPECT_EQ(through.newest(), "2026-03-09");
  EXPECT_EQ(through.of("orders"), "2026-03-02");
  EXPECT_EQ(through.of("none"), nullptr);
  EXPECT_EQ(through.oldest_value(streams), Json::parse(R"({"stream":"orders","name":"Orders","at":"2026-03-02"})"));
  EXPECT_EQ(*workspace::old_data_note("fresh", through, streams, now),
            "Synced recently, but the newest Orders data is from 2026-03-02, while other streams have data through "
            "2026-03-09.");
  EXPECT_FALSE(workspace::old_data_note("stale", through, streams, now));
  through.lag_exempt = {"orders"};
  EXPECT_EQ(through.oldest_value(streams), nullptr);
  EXPECT_FALSE(workspace::old_data_note("fresh", through, streams, now));
  through.stream_days = {{"orders", "2026-03-01"}, {"refunds", "2026-03-02"}};
  EXPECT_EQ(*workspace::old_data_note("fresh", through, streams, now),
            "Synced recently, but the newest data is from 2026-03-02: the provider has sent nothing newer.");
  through.stream_days = {{"orders", "2026-03-03"}};
  EXPECT_FALSE(workspace::old_data_note("fresh", through, streams, now));
}

TEST(McpSourceCurrency, GroupedErrorsAndReadingModels) {
  auto streams = items(R"([{"stream":"orders","displayName":"Orders"},{"stream":"refunds","displayName":"Refunds"}])");
  struct Case {
    const char* job;
    const char* line;  // nullptr: none
  } cases[] = {
      {R"({"metrics":{"streams":{"orders":{"error":"401"},"x":{"rows":1},"refunds":{"error":"401"},"y":{"error":"slow"}}}})",
       "Orders, Refunds: 401 y: slow"},
      {R"({"metrics":{"streams":{"orders":{"rows":1}}}})", nullptr},
      {R"({"metrics":{"streams":[]}})", nullptr},
      {"{}", nullptr},
  };
  for (const auto& c : cases) {
    auto line = workspace::grouped_error(Json::parse(c.job), streams);
    ASSERT_EQ(line.has_value(), c.line != nullptr) << c.job;
    if (line) {
      EXPECT_EQ(*line, c.line);
    }
  }
  auto models = items(R"([{"slug":"late","inputs":[{"schema":"models","table":"base"}]},
                          {"slug":"base","inputs":[{"schema":"raw","table":"shop_abcdef123456_orders"}]},
                          {"slug":"other","inputs":[{"schema":"raw","table":"shop_zzzz_orders"}]},
                          {"slug":"wide","inputs":[{"schema":"raw","table":"x"},{"schema":"models","table":"late"}]}])");
  EXPECT_EQ(workspace::models_reading(models, "shop", "abc-def-123456-789"),
            (std::vector<std::string>{"late", "base", "wide"}));
  EXPECT_TRUE(workspace::models_reading(models, "shop", "nothing").empty());
}

TEST(McpSourceCurrency, AStreamIsDatedByItsFirstCandidateColumn) {
  auto shop = tarvo_ingest::catalog::find("woocommerce");
  ASSERT_TRUE(shop);
  for (const auto& stream : shop->manifest.streams) {
    if (stream.first != "orders") continue;
    auto dating = workspace::dating_column(stream);
    ASSERT_TRUE(dating);
    EXPECT_EQ(dating->expression, "\"date_modified_gmt\"");
    // Its cursor dates the orders, without their being compared for lag.
    EXPECT_FALSE(dating->lag_checked);
    auto by_itself = stream;
    by_itself.second.output.dated_by = "date_created_gmt";
    by_itself.second.incremental.reset();
    dating = workspace::dating_column(by_itself);
    ASSERT_TRUE(dating);
    EXPECT_EQ(dating->expression, "\"date_created_gmt\"");
    EXPECT_FALSE(dating->lag_checked);
    by_itself.second.output.dated_by = "no_such_column";
    EXPECT_FALSE(workspace::dating_column(by_itself));
  }
}

}  // namespace
