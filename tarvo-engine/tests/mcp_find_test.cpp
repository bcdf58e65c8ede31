// The item search of find_items, on a recording stub of the engine API.
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/mcp/event_catalog.hpp"
#include "engine/mcp/find.hpp"
#include "engine/mcp/tool_calls.hpp"
#include "rt/asio.hpp"
#include "support/mcp_folder.hpp"
#include "support/mcp_session.hpp"

namespace {

using namespace tarvo_engine::mcp;
using test::Json;

constexpr const char* kNotYet = R"({"error":"This part of the engine is not available yet."})";

class McpFind : public test::McpFolder {
 protected:
  McpFind() : McpFolder(2) {}

  // The engine as it stands: the routes of kinds not served yet answer 501,
  // every other route an empty list unless a test gives it.
  std::map<std::string, std::pair<unsigned, std::string>> routes = {
      {"/v1/tasks/sidebar", {501, kNotYet}}, {"/v1/tasks", {501, kNotYet}},
      {"/v1/social/posts", {501, kNotYet}},  {"/v1/social/channels", {501, kNotYet}},
      {"/v1/destinations", {501, kNotYet}},
  };
  test::StubEngine::Answer answers() {
    return [this](const rt::http::Request& req, rt::http::Reply reply) {
      auto it = routes.find(std::string(route(req.target)));
      if (it == routes.end()) return reply(rt::http::Response::json(200, "[]"));
      reply(rt::http::Response::json(it->second.first, it->second.second));
    };
  }
  ToolOutcome find(Json arguments) {
    auto client = EngineClient::create(socket()).value();
    return boost::asio::co_spawn(rt::executor(*runtime), tools::find(client, JsonValue(std::move(arguments))),
                                 boost::asio::use_future)
        .get();
  }
  // The kinds and ids of an answer's results, as "kind:id".
  static std::vector<std::string> hits(const JsonValue& answer) {
    std::vector<std::string> out;
    for (const auto& r : answer.get()["results"]) {
      out.push_back(fmt::format("{}:{}", r["kind"].get<std::string>(),
                                r["id"].is_string() ? r["id"].get<std::string>() : r["id"].dump()));
    }
    return out;
  }
};

TEST_F(McpFind, RefusesArgumentsBeforeAnyRequest) {
  struct Case {
    Json arguments;
    const char* error;
  } cases[] = {
      {{{"query", 7}, {"page", 2}}, "page isn't an argument here."},
      {{{"query", 7}}, "query must be a string."},
      {{{"query", " a "}}, "query needs at least 2 characters."},
      {{{"kinds", Json::array()}}, "kinds must be a list of kinds."},
      {{{"kinds", "metric"}}, "kinds must be a list of kinds."},
      {{{"kinds", {"Metric"}}},
       "qel on this Mac has no Metrics. Kinds here: metric, task, post, channel, source, destination, job, model, "
       "table, report, event, property, skill, connector."},
      {{{"kinds", {1}}},
       "qel on this Mac has no s. Kinds here: metric, task, post, channel, source, destination, job, model, table, "
       "report, event, property, skill, connector."},
      {{{"limit", 0}}, "limit must be between 1 and 10."},
      {{{"limit", 11}}, "limit must be between 1 and 10."},
      {{{"offset", -1}}, "offset must be between 0 and 199."},
      {{{"offset", 200}}, "offset must be between 0 and 199."},
      {{{"limit", 2.5}}, "limit must be a whole number."},
      {{{"limit", "3"}}, "limit must be a whole number."},
      {{{"filter", Json::array()}}, "filter must be an object."},
      {{{"filter", "status"}}, "filter must be an object."},
      {{{"filter", {{"name", "x"}}}}, "filter.name isn't a filter here."},
  };
  test::StubEngine engine(*runtime, socket(), answers());
  for (const auto& c : cases) {
    auto r = find(c.arguments);
    ASSERT_FALSE(r) << c.arguments.dump();
    EXPECT_EQ(r.error(), c.error) << c.arguments.dump();
  }
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(McpFind, AcceptsTheQuieterForms) {
  routes["/v1/metrics"] = {200, R"([{"id":1,"name":"éé orders"}])"};
  test::StubEngine engine(*runtime, socket(), answers());
  struct Case {
    Json arguments;
    std::size_t total;
  } cases[] = {
      {{{"query", "éé"}, {"kinds", {"metric"}}}, 1},
      {{{"query", "   "}, {"kinds", {"metric", "metric"}}}, 1},
      {{{"query", nullptr}, {"kinds", {"metric"}}, {"limit", 10.0}, {"filter", nullptr}}, 1},
      {{{"query", "zz"}, {"kinds", {"metric"}}}, 0},
  };
  for (const auto& c : cases) {
    auto r = find(c.arguments);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get()["total"], c.total) << c.arguments.dump();
  }
  EXPECT_EQ(engine.requests_to("/v1/metrics").size(), 4u) << "a kind named twice is searched once";
}

TEST_F(McpFind, RanksNameStartsFirstAndKeepsStepOrder) {
  routes["/v1/metrics"] = {200, R"({"data":[{"id":1,"name":"Daily orders"},{"id":2,"name":"Orders",
      "description":"","format":"currency","status":"active","summary":{"total":12.5}}]})"};
  routes["/v1/sources"] = {200, R"([{"id":"s1","name":"Orders shop","connector":"shopify"},
      {"id":"s2","name":"Ads","connector":"ord-connector"}])"};
  test::StubEngine engine(*runtime, socket(), answers());
  // The steps keep their own order whatever the order of the kinds named.
  auto r = find({{"query", "ord"}, {"kinds", {"source", "metric"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(hits(*r), (std::vector<std::string>{"metric:2", "source:s1", "metric:1", "source:s2"}));
  const Json& orders = r->get()["results"][0];
  EXPECT_EQ(orders.dump(), R"j({"kind":"metric","id":2,"name":"Orders","summary":"currency metric (active)",)j"
                           R"("hint":{"status":"active","format":"currency","unit":null,"value_30d":12.5}})");
}

TEST_F(McpFind, PagesInsideTheWindowOf200) {
  struct Case {
    int metrics;
    Json arguments;
    std::size_t shown, total;
    std::optional<std::uint64_t> next;
    std::string first;
  } cases[] = {
      {12, Json::object(), 10, 12, 10, "metric:0"},
      {12, {{"offset", 10}}, 2, 12, std::nullopt, "metric:10"},
      {12, {{"offset", 50}}, 0, 12, std::nullopt, ""},
      {12, {{"offset", 3}, {"limit", 2}}, 2, 12, 5, "metric:3"},
      {230, {{"offset", 195}}, 5, 200, std::nullopt, "metric:195"},
      {230, {{"offset", 190}}, 10, 200, std::nullopt, "metric:190"},
  };
  for (const auto& c : cases) {
    Json metrics = Json::array();
    for (int i = 0; i < c.metrics; ++i) metrics.push_back({{"id", i}, {"name", fmt::format("m{}", i)}});
    routes["/v1/metrics"] = {200, metrics.dump()};
    test::StubEngine engine(*runtime, socket(), answers());
    Json arguments = c.arguments;
    arguments["kinds"] = {"metric"};
    auto r = find(arguments);
    ASSERT_TRUE(r) << r.error();
    const Json& a = r->get();
    EXPECT_EQ(a["results"].size(), c.shown) << arguments.dump();
    EXPECT_EQ(a["total"], c.total) << arguments.dump();
    EXPECT_EQ(a.contains("next_offset") ? std::optional(a["next_offset"].get<std::uint64_t>()) : std::nullopt, c.next)
        << arguments.dump();
    auto got = hits(*r);
    EXPECT_EQ(got.empty() ? "" : got[0], c.first) << arguments.dump();
    EXPECT_FALSE(a.contains("note"));
    std::filesystem::remove(socket());
  }
}

TEST_F(McpFind, TheWindowTakesRankTwoBeforeRankOne) {
  Json metrics = Json::array();
  for (int i = 0; i < 300; ++i) metrics.push_back({{"id", i}, {"name", i % 2 ? "ab" : "x ab"}});
  routes["/v1/metrics"] = {200, metrics.dump()};
  test::StubEngine engine(*runtime, socket(), answers());
  auto r = find({{"query", "ab"}, {"kinds", {"metric"}}, {"offset", 148}, {"limit", 4}});
  ASSERT_TRUE(r) << r.error();
  // 150 names start with the query (the odd ids), 150 hold it later.
  EXPECT_EQ(hits(*r), (std::vector<std::string>{"metric:297", "metric:299", "metric:0", "metric:2"}));
  EXPECT_EQ(r->get()["total"], 200);
}

// Once the window is full, the later kinds are still read, so that their
// failures still end the call; with a query, a later name that starts with
// it still goes before the hits that only hold it.
TEST_F(McpFind, AFullWindowStillReadsEveryKind) {
  Json metrics = Json::array();
  for (int i = 0; i < 250; ++i) metrics.push_back({{"id", i}, {"name", fmt::format("x ab {}", i)}});
  routes["/v1/metrics"] = {200, metrics.dump()};
  routes["/v1/models"] = {200, R"([{"id":"m1","name":"ab model","slug":"ab"},{"id":"m2","name":"x ab"}])"};
  routes["/v1/catalog/events"] = {200, R"([{"subjectId":"e1","eventName":"ab_event","sourceName":"Shop"}])"};
  routes["/v1/tables"] = {200, R"([{"schema":"raw","name":"ab"}])"};
  struct Case {
    Json arguments;
    std::size_t total;
    std::vector<std::string> first;
  } cases[] = {
      {Json::object(), 200, {"metric:0", "metric:1"}},
      {{{"query", "ab"}}, 200, {"model:m1", "table:raw.ab", "event:e1", "metric:0"}},
  };
  for (const auto& c : cases) {
    test::StubEngine engine(*runtime, socket(), answers());
    auto r = find(c.arguments);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get()["total"], c.total) << c.arguments.dump();
    auto got = hits(*r);
    std::erase_if(got, [](const std::string& h) { return h.starts_with("skill:"); });
    got.resize(std::min(got.size(), c.first.size()));
    EXPECT_EQ(got, c.first) << c.arguments.dump();
    for (const char* read : {"/v1/metrics", "/v1/sources", "/v1/jobs", "/v1/models", "/v1/tables", "/v1/catalog/events",
                             "/v1/workspace-connectors", "/v1/connectors"}) {
      EXPECT_EQ(engine.requests_to(read).size(), 1u) << read << " " << c.arguments.dump();
    }
    std::filesystem::remove(socket());
  }
  routes["/v1/catalog/events"] = {500, R"({"error":"The catalog broke."})"};
  test::StubEngine engine(*runtime, socket(), answers());
  auto r = find(Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The catalog broke.");
}

TEST_F(McpFind, FailurePolicy) {
  struct Case {
    std::map<std::string, std::pair<unsigned, std::string>> routes;
    Json arguments;
    std::optional<std::string> error;
    std::vector<std::string> hits;
  } cases[] = {
      // The engine as it stands: kinds it does not serve yet are left out.
      {{}, Json::object(), std::nullopt, {"report:marketing-overview", "report:ad-insights"}},
      {{}, {{"kinds", {"task"}}}, "This part of the engine is not available yet.", {}},
      {{}, {{"kinds", {"source", "destination"}}}, "This part of the engine is not available yet.", {}},
      // Social publishing forbidden: left out only when no kinds were named.
      {{{"/v1/social/posts", {403, R"({"error":"Social publishing is off."})"}},
        {"/v1/social/channels", {200, R"([{"id":"c1","name":"Shop"}])"}}},
       {{"query", "shop"}},
       std::nullopt,
       {}},
      {{{"/v1/social/posts", {403, R"({"error":"Social publishing is off."})"}}},
       {{"kinds", {"post"}}},
       "Social publishing is off.",
       {}},
      {{{"/v1/social/posts", {403, R"({"error":"Social publishing is off."})"}},
        {"/v1/tasks/sidebar", {200, "{}"}},
        {"/v1/tasks", {200, "[]"}}},
       {{"kinds", nullptr}},
       "Social publishing is off.",
       {}},
      // Any other failure ends the call and drops what was found.
      {{{"/v1/metrics", {200, R"([{"id":1,"name":"m"}])"}}, {"/v1/models", {500, R"({"error":"Models broke."})"}}},
       Json::object(),
       "Models broke.",
       {}},
      {{{"/v1/metrics", {200, R"([{"id":1,"name":"m"}])"}}},
       {{"kinds", {"metric", "task"}}, {"filter", {{"list", "Inbox"}}}},
       "filter.list is one of inbox, today, upcoming, anytime, someday, logbook, trash, project:<id> or area:<id>, "
       "not Inbox.",
       {}},
      {{{"/v1/sources/nope", {404, R"({"error":"No source with this id."})"}}},
       {{"kinds", {"table"}}, {"filter", {{"source_id", "nope"}}}},
       EngineError{"No source with this id.", 404}.about("source", "nope"),
       {}},
  };
  for (const auto& c : cases) {
    auto saved = routes;
    for (const auto& [route, answer] : c.routes) routes[route] = answer;
    test::StubEngine engine(*runtime, socket(), answers());
    auto r = find(c.arguments);
    if (c.error) {
      ASSERT_FALSE(r) << c.arguments.dump();
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      auto got = hits(*r);
      std::erase_if(got, [](const std::string& h) { return h.starts_with("skill:"); });
      EXPECT_EQ(got, c.hits) << c.arguments.dump();
    }
    routes = saved;
    std::filesystem::remove(socket());
  }
}

TEST_F(McpFind, ReportsAndSkillsNeedNoEngine) {
  auto r = find({{"query", "ad"}, {"kinds", {"report", "skill"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(hits(*r)[0], "report:ad-insights");
  auto overview = find({{"query", "overview"}, {"kinds", {"report"}}});
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->get()["results"].dump(),
            R"([{"kind":"report","id":"marketing-overview","name":"Marketing Overview",)"
            R"("summary":"One of the app's reports, from models.ads."}])");
  auto down = find({{"kinds", {"metric"}}});
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().find("qel"), std::string::npos) << down.error();
}

TEST_F(McpFind, FilterTextsReachTheEngineAsOneValue) {
  routes["/v1/tasks/sidebar"] = {200, R"({"projects":[{"id":"a","title":"Launch"}],"areas":[]})"};
  routes["/v1/tasks"] = {200, R"([{"id":"t1","title":"Brief","kind":"task","projectId":"a","notes":"Line one\nTwo"},
      {"id":"h","title":"Heading","kind":"heading"}])"};
  test::StubEngine engine(*runtime, socket(), answers());
  auto r = find({{"kinds", {"task", "job"}}, {"filter", {{"list", "project:a&view=trash"}, {"source_id", "s/1&x"}}}});
  ASSERT_TRUE(r) << r.error();
  auto views = engine.requests_to("/v1/tasks");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].target, "/v1/tasks?view=project%3Aa%26view%3Dtrash");
  auto jobs = engine.requests_to("/v1/jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].target, "/v1/jobs?limit=500&source=s%2F1%26x");
  EXPECT_EQ(r->get()["results"].dump(),
            R"([{"kind":"task","id":"t1","name":"Brief","summary":"Line one","hint":{"type":"task","status":null,)"
            R"("list":null,"when_date":null,"deadline":null,"project":{"id":"a","title":"Launch"},"area":null,)"
            R"("assignee":null}}])");
}

TEST_F(McpFind, KindFilters) {
  routes["/v1/jobs"] = {200, R"([{"id":"j1","kind":"source_sync","status":"canceled","createdAt":"2026-01-02"},
      {"id":"j2","status":"failed","error":"first\nsecond"},
      {"id":"j3","status":"warning","error":"2 streams failed\nsee below","metrics":{"streams":{
        "orders":{"error":"401 Unauthorized\nretry"},"ads":{"rows":2},"refunds":{"error":"401 Unauthorized\nretry"}}}}])"};
  routes["/v1/sources"] = {200, R"([{"id":"s1","name":"A","state":"paused"},{"id":"s2","name":"B"}])"};
  routes["/v1/tables"] = {200, R"([{"schema":"raw","name":"orders","kind":"view","rows":3},{"name":"x"}])"};
  test::StubEngine engine(*runtime, socket(), answers());
  struct Case {
    Json arguments;
    std::vector<std::string> hits;
  } cases[] = {
      {{{"kinds", {"job"}}, {"filter", {{"status", "cancelled"}}}}, {"job:j1"}},
      {{{"kinds", {"job"}}, {"filter", {{"status", "errored"}}}}, {"job:j2"}},
      {{{"kinds", {"source"}}, {"filter", {{"state", "inactive"}}}}, {"source:s1"}},
      {{{"kinds", {"source"}}, {"filter", {{"state", "Active"}}}}, {}},
      {{{"kinds", {"table"}}}, {"table:raw.orders"}},
      {{{"query", "import"}, {"kinds", {"job"}}}, {"job:j1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits(find(c.arguments).value()), c.hits) << c.arguments.dump();
  auto jobs = find({{"kinds", {"job"}}}).value();
  EXPECT_EQ(jobs.get()["results"][0]["name"], "import canceled 2026-01-02");
  EXPECT_EQ(jobs.get()["results"][1]["name"], "job failed ");
  EXPECT_EQ(jobs.get()["results"][1]["hint"]["error"], "first");
  // Failing streams are told by their own names, one part per error.
  EXPECT_EQ(jobs.get()["results"][2]["hint"]["error"], "orders, refunds: 401 Unauthorized");
  auto tables = find({{"kinds", {"table"}}}).value();
  EXPECT_EQ(tables.get()["results"][0]["hint"].dump(), R"({"dataset":"raw","rows":3,"type":"VIEW"})");
}

TEST_F(McpFind, InPlaceSourcesGiveTheNote) {
  routes["/v1/sources/bq"] = {200, R"({"id":"bq","name":"Warehouse","connector":"bigquery"})"};
  routes["/v1/connectors"] = {200, R"({"data":[{"id":"bigquery","inPlace":"bigquery"},{"id":"shopify"}]})"};
  routes["/v1/tables"] = {200, R"([{"schema":"raw","name":"orders"}])"};
  test::StubEngine engine(*runtime, socket(), answers());
  auto r = find({{"kinds", {"table"}}, {"filter", {{"source_id", "bq"}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get().dump(),
            R"({"results":[],"total":0,"note":"Warehouse reads BigQuery in place: its tables are not in the warehouse )"
            R"(on this Mac, so find_items and query_warehouse cannot read them. get_item (kind \"source\") lists )"
            R"(some of them."})");
  EXPECT_TRUE(engine.requests_to("/v1/sources/bq/tables").empty());
}

TEST(McpEventCatalog, FoldsRowsByEventAndSaturates) {
  auto rows = Json::parse(R"([
      {"subjectId":"A","eventName":"order","displayName":"Order","sourceName":"shop","events":5},
      {"subjectId":"B","eventName":"visit","events":"12"},
      {"subjectId":"A","eventName":"other","displayName":"Other","sourceName":"ads","events":7},
      {"subjectId":"a","events":1},
      {"events":2},{"events":3},
      {"subjectId":"C","events":9223372036854775807},{"subjectId":"C","events":9},
      {"subjectId":"D","events":-9223372036854775807},{"subjectId":"D","events":-9},
      {"subjectId":"E","events":18446744073709551615},{"subjectId":"E","events":1.5}])");
  std::vector<Json> list(rows.begin(), rows.end());
  auto entries = tools::catalog_events(list);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].dump(),
            R"({"id":"A","name":"order","display_name":"Order","description":null,"status":null,"events":12,)"
            R"("sources":[{"source_id":null,"source_name":"shop","events":5,"first_seen_at":null,"last_seen_at":null},)"
            R"({"source_id":null,"source_name":"ads","events":7,"first_seen_at":null,"last_seen_at":null}]})");
  EXPECT_EQ(entries[1]["events"], 0);
  EXPECT_EQ(entries[1]["sources"][0]["events"], "12");
  EXPECT_EQ(entries[2]["id"], "a");
  EXPECT_EQ(entries[3]["id"], nullptr);
  EXPECT_EQ(entries[3]["events"], 5);
  EXPECT_EQ(entries[4]["events"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(entries[5]["events"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(entries[6]["events"], 0);
  EXPECT_TRUE(tools::catalog_events({}).empty());
}

}  // namespace
