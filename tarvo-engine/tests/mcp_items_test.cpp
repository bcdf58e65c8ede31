// get_item on a recording stub of the engine API: the argument checks, the
// wording of engine errors, the paths the ids reach, waiting for a job on a
// test clock, and the kinds' answers.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <date/date.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/client.hpp"
#include "engine/mcp/items.hpp"
#include "rt/asio.hpp"
#include "support/mcp_folder.hpp"
#include "support/mcp_session.hpp"

namespace {

using namespace tarvo_engine::mcp;
using test::Json;

constexpr const char* kKinds =
    "metric, task, post, channel, source, destination, job, model, table, report, event, property, skill, connector";

class McpGetItem : public test::McpFolder {
 protected:
  void TearDown() override {
    engine.reset();
    McpFolder::TearDown();
  }

  // Serves `answers` by whole target (path and query); anything else is 404
  // {"error": "not found"}. `connections`: how many it serves at once, when
  // not the server's own cap.
  void serve(std::optional<std::size_t> connections = std::nullopt) {
    rt::http::ServeOptions options;
    if (connections) options.limits.max_connections = *connections;
    engine = std::make_unique<test::StubEngine>(
        *runtime, socket(),
        [this](const rt::http::Request& req, rt::http::Reply reply) {
          std::pair<unsigned, std::string> answer{404, R"({"error":"not found"})"};
          {
            std::lock_guard lock(mutex);
            if (on_request) on_request(req.target);
            auto it = answers.find(req.target);
            if (it != answers.end()) answer = it->second;
          }
          reply(rt::http::Response::json(answer.first, answer.second));
        },
        std::move(options));
  }
  ToolOutcome item(Json arguments) {
    auto client = EngineClient::create(socket()).value().acting_as("t");
    return test::await(*runtime, tools::get_item(client, JsonValue(std::move(arguments)), clocks));
  }
  Json ok(Json arguments) {
    auto outcome = item(arguments);
    EXPECT_TRUE(outcome.has_value()) << arguments.dump() << ": " << (outcome ? "" : outcome.error());
    return outcome ? outcome->get() : Json();
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : engine->requests()) out.push_back(r.target);
    return out;
  }
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }

  std::unique_ptr<test::StubEngine> engine;
  std::mutex mutex;
  std::map<std::string, std::pair<unsigned, std::string>> answers;
  std::function<void(const std::string&)> on_request;
  tools::ItemClocks clocks;
};

TEST_F(McpGetItem, ArgumentsAreCheckedInOrderBeforeTheEngineIsAsked) {
  serve();
  struct Case {
    Json arguments;
    std::string error;
  } cases[] = {
      {Json::object(), "kind is required."},
      {{{"kind", "metric"}}, "id is required."},
      {{{"kind", "metric"}, {"id", " \u00A0\t"}}, "id is required."},
      {{{"kind", 5}, {"id", "x"}}, "kind must be a string."},
      {{{"kind", "metric"}, {"id", 5}}, "id must be a string."},
      {{{"limit", 1}, {"kind", "metric"}}, "limit isn't an argument here."},
      {{{"kind", "table"}, {"id", "raw.orders"}, {"wait_seconds", 5}}, "`wait_seconds` applies to jobs only."},
      {{{"kind", "nothing"}, {"id", "x"}, {"wait_seconds", 5}}, "`wait_seconds` applies to jobs only."},
      {{{"kind", "job"}, {"id", "j"}, {"wait_seconds", 241}}, "wait_seconds must be between 0 and 240."},
      {{{"kind", "job"}, {"id", "j"}, {"wait_seconds", 2.5}}, "wait_seconds must be a whole number."},
      {{{"kind", "job"}, {"id", "j"}, {"wait_seconds", "5"}}, "wait_seconds must be a whole number."},
      {{{"kind", "Metric"}, {"id", "x"}}, fmt::format("qel on this Mac has no Metrics. Kinds here: {}.", kKinds)},
      {{{"kind", " metric"}, {"id", "x"}}, fmt::format("qel on this Mac has no  metrics. Kinds here: {}.", kKinds)},
      {{{"kind", "table"}, {"id", "RAW.orders"}}, "A table id is raw.<table> or models.<view>, not RAW.orders."},
      {{{"kind", "table"}, {"id", "raw."}}, "A table id is raw.<table> or models.<view>, not raw.."},
      {{{"kind", "report"}, {"id", "Marketing-Overview"}},
       "No report found for \"Marketing-Overview\". Reports here: marketing-overview, ad-insights."},
      {{{"kind", "skill"}, {"id", "NO-SUCH"}},
       "No skill found for \"NO-SUCH\". Use find_items with kind skill to list qel's skills."},
  };
  for (const auto& c : cases) {
    auto outcome = item(c.arguments);
    ASSERT_FALSE(outcome.has_value()) << c.arguments.dump();
    EXPECT_EQ(outcome.error(), c.error) << c.arguments.dump();
  }
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(McpGetItem, EngineErrorsAreWordedForTheKindAndTheTrimmedId) {
  answers = {
      {"/v1/sources/src-x", {404, R"({"error":"No source with this id."})"}},
      {"/v1/destinations/d1", {422, R"({"error":"the dataset is gone  "})"}},
      {"/v1/models/m1", {502, R"({"error":"BigQuery refused"})"}},
      {"/v1/tasks/t1", {501, R"({"error":"This part of the engine is not available yet."})"}},
      {"/v1/social/channels", {200, R"({"data":[{"id":"Ch1"}]})"}},
      {"/v1/metrics", {200, R"([{"id":"m-1","name":"Revenue"}])"}},
      {"/v1/connectors", {200, R"({"data":[{"id":"shopify"}]})"}},
      {"/v1/catalog/events", {200, R"([{"subjectId":"event:purchase"}])"}},
      {"/v1/catalog/event-properties", {200, R"([{"subjectId":"event:purchase/prop:currency"}])"}},
  };
  serve();
  struct Case {
    const char* kind;
    const char* id;
    std::string error;
  } cases[] = {
      {"source", "  src-x\n",
       "No source found for \"src-x\" (No source with this id.). Use find_items to get a current id."},
      {"destination", "d1", "qel can't do this with this destination: the dataset is gone. Check it in the qel app."},
      {"model", "m1",
       "qel couldn't finish reading this model: BigQuery refused. Try again in a moment; if it keeps failing, open it "
       "in "
       "the qel app."},
      {"task", "t1", "This part of the engine is not available yet."},
      {"channel", "ch1", "No channel found for \"ch1\" (no such channel). Use find_items to get a current id."},
      {"metric", "metric:Profit",
       "No metric found for \"metric:Profit\" (not in the Data Catalog). Use find_items to get a current id."},
      {"connector", "Shopify",
       "No connector found for \"Shopify\" (no connector named \"Shopify\"). Use find_items to get a current id."},
      {"event", "signup",
       "No event found for \"signup\" (not in the Data Catalog). Use find_items to get a current id."},
      {"property", "currency",
       "No property found for \"currency\" (not in the Data Catalog). Use find_items to get a current id."},
  };
  for (const auto& c : cases) {
    auto outcome = item({{"kind", c.kind}, {"id", c.id}});
    ASSERT_FALSE(outcome.has_value()) << c.kind;
    EXPECT_EQ(outcome.error(), c.error) << c.kind;
  }
}

TEST_F(McpGetItem, IdsReachOnlyTheirOwnRoutes) {
  answers = {{"/v1/models", {200, R"({"data":[{"id":"m-9","slug":"orders"}]})"}}};
  serve();
  EXPECT_FALSE(item({{"kind", "job"}, {"id", "../../chat/mcp-servers#"}}).has_value());
  EXPECT_FALSE(item({{"kind", "model"}, {"id", "../chat/mcp-servers#"}}).has_value());
  EXPECT_FALSE(item({{"kind", "source"}, {"id", "a b?c=1&d#e"}}).has_value());
  // An id of dots stays an id: the client sends the target as it is and the
  // router matches segments literally.
  EXPECT_FALSE(item({{"kind", "destination"}, {"id", ".."}}).has_value());
  EXPECT_EQ(targets(), (std::vector<std::string>{"/v1/jobs/..%2F..%2Fchat%2Fmcp-servers%23",
                                                 "/v1/models/..%2Fchat%2Fmcp-servers%23", "/v1/models",
                                                 "/v1/sources/a%20b%3Fc%3D1%26d%23e", "/v1/destinations/.."}));
}

TEST_F(McpGetItem, AJobIsReadEveryTwoSecondsWithinTheWait) {
  // A test clock: a request takes 1 ms, a sleep moves the clock on.
  std::atomic<std::int64_t> ms{0};
  clocks.monotonic = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  clocks.sleep = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    ms += d.count();
    co_return;
  };
  std::int64_t finishes_at = 0;
  std::string status_while_open;
  serve();
  on_request = [&](const std::string& target) {
    ms += 1;
    if (target != "/v1/jobs/j1") return;
    bool open = ms.load() < finishes_at;
    answers[target] = {200, Json{{"id", "other"},
                                 {"kind", "source_sync"},
                                 {"status", open ? status_while_open : std::string("completed")},
                                 {"error", nullptr}}
                                .dump()};
  };
  answers["/v1/jobs/j1/events"] = {200, R"({"data":[{"seq":1},{"seq":2}]})"};
  struct Case {
    unsigned wait;
    std::int64_t finishes_at;
    const char* open_status;
    std::size_t reads;
    const char* status;
    std::int64_t waited;
  } cases[] = {
      {0, 60'000, "running", 1, "running", 0},
      {10, 3'000, "running", 3, "completed", 4},
      {3, 60'000, "queued", 2, "queued", 2},
      {2, 60'000, "pending", 1, "pending", 0},
      {240, 1'000'000, "running", 120, "running", 238},
      {240, 0, "running", 1, "completed", 0},
      {10, 60'000, "Running", 1, "Running", 0},
  };
  for (const auto& c : cases) {
    ms = 0;
    finishes_at = c.finishes_at;
    status_while_open = c.open_status;
    auto before = engine->requests_to("/v1/jobs/j1").size();
    Json job = ok({{"kind", "job"}, {"id", " j1 "}, {"wait_seconds", c.wait}});
    EXPECT_EQ(engine->requests_to("/v1/jobs/j1").size() - before, c.reads) << c.wait;
    EXPECT_EQ(job["status"], c.status) << c.wait;
    EXPECT_EQ(job["waitedSeconds"], c.waited) << c.wait;
    EXPECT_EQ(job["id"], "j1");
    EXPECT_EQ(job["jobType"], "import");
    EXPECT_EQ(keys(job),
              (std::vector<std::string>{"kind", "id", "sourceId", "integrationId", "jobType", "status", "trigger",
                                        "startedAt", "finishedAt", "errorMessage", "rowsWritten", "stats", "metrics",
                                        "progress", "events", "createdAt", "waitedSeconds"}));
    EXPECT_EQ(job["events"].size(), 2u);
  }
}

// A wait of 240 seconds for a job; `ended` is told whether it ended by
// cancellation.
boost::asio::awaitable<void> wait_for_job(EngineClient client, tools::ItemClocks clocks, std::promise<bool>* ended) {
  bool thrown = false;
  try {
    Json arguments = {{"kind", "job"}, {"id", "j1"}, {"wait_seconds", 240}};
    auto work = tools::get_item(client, JsonValue(std::move(arguments)), std::move(clocks));
    co_await std::move(work);
  } catch (const boost::system::system_error&) {
    thrown = true;
  }
  ended->set_value(thrown);
}

// The wait for a job sleeps on the runtime's timer, so cancelling the call
// (the AI tool's cancellation) ends it at once, without another read.
TEST_F(McpGetItem, CancellingTheCallEndsTheWaitForAJob) {
  answers["/v1/jobs/j1"] = {200, R"({"status":"running"})"};
  serve();
  // The runtime's own sleep, telling the test when it has begun.
  std::promise<void> sleeping;
  clocks.sleep = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    sleeping.set_value();
    co_await rt::sleep_for(d);
  };
  auto strand = boost::asio::make_strand(rt::executor(*runtime));
  boost::asio::cancellation_signal cancel;
  std::promise<bool> ended;
  boost::asio::co_spawn(strand, wait_for_job(EngineClient::create(socket()).value(), clocks, &ended),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  sleeping.get_future().wait();
  // The strand runs this once the call waits on the timer.
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto done = ended.get_future();
  done.wait();
  EXPECT_TRUE(done.get());
  EXPECT_EQ(engine->requests_to("/v1/jobs/j1").size(), 1u);
  EXPECT_TRUE(engine->requests_to("/v1/jobs/j1/events").empty());
}

TEST_F(McpGetItem, ATaskHasItsTwentyThreeKeysNamedReferencesAndNewestHistory) {
  Json events = Json::array();
  for (int i = 1; i <= 25; ++i) {
    events.push_back({{"eventType", fmt::format("e{}", i)}, {"actorType", "user"}, {"createdAt", i}});
  }
  events[24] = {{"eventType", "e25"},
                {"actorType", "system"},
                {"createdAt", 25},
                {"payload", {{"changes", {{"title", 1}, {"status", 2}}}}}};
  events[23] = {{"eventType", "e24"}, {"actorType", "agent"}, {"actorId", "Claude"}, {"payload", {{"changes", 3}}}};
  events[22] = {{"eventType", "e23"}, {"actorType", 7}, {"payload", {{"changes", Json::object()}}}};
  answers = {
      {"/v1/tasks/t%201",
       {200, R"({"id":"t 1","title":"Call back","kind":"todo","projectId":"p1","areaId":"a9","tagIds":["g1","g2"],
                 "trashedAt":null,"revision":4,"assignee":{"id":"me"}})"}},
      {"/v1/tasks/sidebar",
       {200, R"({"projects":[{"id":"p1","title":"Launch"}],"areas":[],"tags":[{"id":"g2","title":"Urgent"}]})"}},
      {"/v1/tasks/t%201/events", {200, events.dump()}},
  };
  serve();
  Json task = ok({{"kind", "task"}, {"id", " t 1 "}});
  EXPECT_EQ(keys(task), (std::vector<std::string>{"kind",      "id",         "name",       "type",       "title",
                                                  "notes",     "status",     "list",       "when_date",  "evening",
                                                  "deadline",  "project",    "area",       "heading_id", "tags",
                                                  "checklist", "repeat",     "assignee",   "trashed",    "completed_at",
                                                  "revision",  "created_at", "updated_at", "history",    "hint"}));
  EXPECT_EQ(task["id"], "t 1");
  EXPECT_EQ(task["name"], "Call back");
  EXPECT_EQ(task["type"], "todo");
  EXPECT_EQ(task["project"], (Json{{"id", "p1"}, {"title", "Launch"}}));
  EXPECT_EQ(task["area"], (Json{{"id", "a9"}}));
  EXPECT_EQ(task["tags"], Json::parse(R"([{"id":"g1"},{"id":"g2","title":"Urgent"}])"));
  EXPECT_EQ(task["trashed"], false);
  EXPECT_EQ(task["history"].size(), 20u);
  EXPECT_EQ(task["history"][0], Json::parse(R"({"event":"e25","by":"qel","at":25,"changed":["title","status"]})"));
  EXPECT_EQ(task["history"][1], Json::parse(R"({"event":"e24","by":"Claude","at":null,"changed":null})"));
  EXPECT_EQ(task["history"][2], Json::parse(R"({"event":"e23","by":"user","at":null,"changed":[]})"));
  EXPECT_EQ(task["history"][19]["event"], "e6");
  EXPECT_EQ(task["hint"],
            "To work on it, save it with kind \"task\", its id, status \"in_progress\" and assignee \"me\"; record "
            "findings in notes or the checklist, then set status \"completed\". Pass revision as expected_revision so "
            "you never overwrite the user's edit.");
  EXPECT_EQ(task["hint"].get<std::string>().size(), 235u);

  // A failing sidebar fails the whole read.
  answers.erase("/v1/tasks/sidebar");
  EXPECT_FALSE(item({{"kind", "task"}, {"id", "t 1"}}).has_value());
}

TEST_F(McpGetItem, AReportCoversThirtyUtcDaysWithRoundedFiguresAndNotes) {
  clocks.now = [] {
    return std::chrono::system_clock::time_point(date::sys_days(date::year(2024) / 3 / 1) + std::chrono::hours(23));
  };
  answers = {{"/v1/reports/ad-insights?from=2024-01-31&to=2024-02-29",
              {200, R"({"accounts":[{"platform":"Meta","noAdSpend":42.5,"currency":"EUR"},{"noAdSpend":0}],
                        "ads":[],"spend":1.005,"clicks":7})"}}};
  serve();
  Json report = ok({{"kind", "report"}, {"id", " ad-insights "}});
  EXPECT_EQ(keys(report), (std::vector<std::string>{"kind", "id", "name", "range", "figures", "hint", "notes"}));
  EXPECT_EQ(report["name"], "Ad Insights");
  EXPECT_EQ(report["range"], (Json{{"from", "2024-01-31"}, {"to", "2024-02-29"}}));
  EXPECT_EQ(report["figures"]["spend"].dump(), "1.0");
  EXPECT_EQ(report["figures"]["clicks"].dump(), "7");
  EXPECT_TRUE(report["figures"].contains("campaigns"));
  EXPECT_EQ(report["notes"], (Json{"Meta: 42.50 EUR of spend has no ad ID (noAdSpend), so it is in no ad in `ads` and "
                                   "not in their totals.",
                                   "No ad had spend in this range, so `ads` is empty."}));
}

TEST_F(McpGetItem, KindsAnswerWithTheirKeysInOrder) {
  answers = {
      {"/v1/metrics/Revenue", {404, R"({"error":"no metric"})"}},
      {"/v1/metrics", {200, R"([{"id":"m 1","name":"Other","displayName":"REVENUE"}])"}},
      {"/v1/metrics/m%201", {200, R"({"metric":{"id":"m 1","name":"Other","updatedAt":"t"},"targets":[]})"}},
      {"/v1/metrics/m%201/value?days=30&compare=previous_period", {500, R"({"error":"cannot compute"})"}},
      {"/v1/social/posts/p1", {200, R"({"id":"zzz","text":"  Spring sale\r\nmore","firstComment":"c","media":[1]})"}},
      {"/v1/social/posts/p1/events", {200, R"([{"kind":"created","actor":"me","at":1},{"kind":"edited","at":2}])"}},
      {"/v1/social/channels", {200, R"([{"id":"c1","name":"Shop","network":"x","authFailedAt":"2026-01-01"}])"}},
      {"/v1/social/networks", {200, R"({"data":[{"id":"x","maxChars":280}]})"}},
      {"/v1/destinations/d1", {200, R"({"name":"BQ","connector":"bigquery","state":"paused","lastJobError":"e"})"}},
      {"/v1/connectors", {200, R"({"data":[{"id":"bigquery","role":"source","actions":[1]},
                                           {"id":"bigquery","role":"destination","actions":[{"id":"a"}]}]})"}},
      {"/v1/models/models.orders", {404, R"({"error":"no model"})"}},
      {"/v1/models", {200, R"([{"id":"m-9","slug":"orders","status":"valid","tarvoModel":"x"}])"}},
      {"/v1/tables/models/orders", {200, R"({"columns":[{"name":"id"}]})"}},
      {"/v1/tables/raw/a.b", {200, R"({"rows":3,"columns":[{"name":"c"}]})"}},
      {"/v1/tables/raw/a.b/profile", {200, R"({"data":[{"column":"c"}]})"}},
      {"/v1/tables/raw/a.b/preview?limit=20", {200, R"({"columns":["c"],"rows":[["x"],5]})"}},
      {"/v1/catalog/events", {200, R"([{"subjectId":"event:Order%20Completed","eventName":"Order Completed","events":5,
                                         "sourceId":"s1"},{"subjectId":"event:Order%20Completed","events":"7",
                                         "sourceId":"s2"}])"}},
      // One event's properties are read for that event.
      {"/v1/catalog/event-properties?event=Order%20Completed",
       {200, R"([{"subjectId":"event:Order%20Completed/prop:total","property":"total"},
                 {"subjectId":"event:Order%20Completed2/prop:x"}])"}},
      {"/v1/workspace-connectors/mine", {200, R"({"id":"mine","scope":"x","name":"Mine"})"}},
  };
  serve();
  Json metric = ok({{"kind", "metric"}, {"id", "Revenue"}});
  EXPECT_EQ(metric["id"], "m 1");
  EXPECT_EQ(metric["value_30d"], nullptr);
  EXPECT_EQ(keys(metric),
            (std::vector<std::string>{"kind", "id", "name", "display_name", "description", "status", "format", "unit",
                                      "higher_is_better", "tags", "definition", "targets", "executable",
                                      "unavailable_reason", "value_30d", "updated_at"}));
  Json post = ok({{"kind", "post"}, {"id", "p1"}});
  EXPECT_EQ(post["id"], "p1");
  EXPECT_EQ(post["name"], "Spring sale");
  EXPECT_EQ(post["images"], Json::array({1}));
  EXPECT_EQ(post["history"],
            Json::parse(R"([{"event":"edited","by":null,"at":2},{"event":"created","by":"me","at":1}])"));
  EXPECT_FALSE(post.contains("firstComment"));
  Json channel = ok({{"kind", "channel"}, {"id", "c1"}});
  EXPECT_EQ(channel, Json::parse(R"({"kind":"channel","id":"c1","name":"Shop","network":"x","handle":null,
                                     "password_refused":true,"limits":{"id":"x","maxChars":280}})"));
  Json destination = ok({{"kind", "destination"}, {"id", "d1"}});
  EXPECT_EQ(destination["state"], "inactive");
  EXPECT_EQ(destination["lastError"], "e");
  EXPECT_EQ(destination["actions"], Json::parse(R"([{"id":"a"}])"));
  Json model = ok({{"kind", "model"}, {"id", "models.orders"}});
  EXPECT_EQ(model["id"], "m-9");
  EXPECT_EQ(model["view"], "models.orders");
  EXPECT_EQ(model["isValid"], true);
  EXPECT_EQ(model["managedBy"], "tarvo");
  EXPECT_EQ(model["outputColumns"], Json::parse(R"([{"name":"id"}])"));
  EXPECT_EQ(model["lineage"], nullptr);
  Json table = ok({{"kind", "table"}, {"id", "raw.a.b"}});
  EXPECT_EQ(table, Json::parse(R"({"kind":"table","id":"raw.a.b","name":"a.b","dataset":"raw","rows":3,
                                   "columns":[{"name":"c"}],"profile":[{"column":"c"}],
                                   "sample":{"columns":["c"],"rows":[["x"],[]]}})"));
  Json event = ok({{"kind", "event"}, {"id", "Order Completed"}});
  EXPECT_EQ(event["id"], "event:Order%20Completed");
  EXPECT_EQ(event["events"], 5);
  EXPECT_EQ(event["sources"].size(), 2u);
  EXPECT_EQ(event["properties"].size(), 1u);
  EXPECT_EQ(keys(event), (std::vector<std::string>{"kind", "id", "name", "display_name", "description", "status",
                                                   "events", "sources", "properties", "note"}));
  Json property = ok({{"kind", "property"}, {"id", "event:Order%20Completed/prop:total"}});
  EXPECT_EQ(keys(property), (std::vector<std::string>{"kind", "id", "name", "event", "type", "display_name",
                                                      "description", "status", "source_id", "source", "last_seen_at"}));
  Json own = ok({{"kind", "connector"}, {"id", "mine"}});
  EXPECT_EQ(keys(own), (std::vector<std::string>{"kind", "id", "scope", "name"}));
  EXPECT_EQ(own["scope"], "workspace");
  Json builtin = ok({{"kind", "connector"}, {"id", "bigquery"}});
  EXPECT_EQ(builtin["scope"], "builtin");
  EXPECT_TRUE(engine->requests_to("/v1/workspace-connectors/bigquery").size() == 1);
}

TEST_F(McpGetItem, ASourceReadInPlaceListsAtMostFiftyTablesWithinItsTimeLimit) {
  Json tables = Json::array();
  for (int i = 0; i < 51; ++i) tables.push_back({{"schema", "ds"}, {"name", fmt::format("t{}", i)}, {"kind", "TABLE"}});
  tables[1]["name"] = "other.t1";
  answers = {
      {"/v1/sources/bq1", {200, R"({"id":"bq1","name":"Lake","connector":"bigquery","state":"error",
                                     "config":{"project_id":"p","dataset_id":""},"lastJobError":"boom","lastJobId":"j2"})"}},
      {"/v1/jobs?limit=20&source=bq1", {200, R"({"data":[{"id":"j1","sourceId":"bq1","status":"running","stats":1},
                         {"id":"j2","status":"failed","metrics":{"streams":{"a":{"error":"401"},"b":{"error":"401"}}}}]})"}},
      {"/v1/sources/bq1/streams", {200, R"([{"stream":"a","enabled":true,"displayName":"Alpha"},{"stream":"b"}])"}},
      {"/v1/models", {500, R"({"error":"models broke"})"}},
      {"/v1/connectors", {200, R"({"data":[{"id":"bigquery","inPlace":"bigquery"}]})"}},
      {"/v1/sources/bq1/tables", {200, tables.dump()}},
  };
  serve();
  Json source = ok({{"kind", "source"}, {"id", "bq1"}});
  EXPECT_EQ(source["state"], "active");
  EXPECT_EQ(source["importTasks"], Json::array({"a"}));
  EXPECT_EQ(source["lastError"], "Alpha, b: 401");
  EXPECT_EQ(source["activeJob"], Json::parse(R"({"id":"j1","status":"running","startedAt":null,"finishedAt":null,
                                                "errorMessage":null,"rowsWritten":null,"createdAt":null})"));
  EXPECT_EQ(source["models"], nullptr);
  EXPECT_EQ(source["dataset"], "every dataset");
  EXPECT_EQ(source["tables"].size(), 50u);
  EXPECT_EQ(source["tables"][0], Json::parse(R"({"bigqueryTable":"ds.t0","type":"TABLE","rows":null})"));
  EXPECT_EQ(source["tables"][1]["bigqueryTable"], "other.t1");
  EXPECT_EQ(source["tablesTotal"], 51);
  EXPECT_EQ(source["tablesPartial"], true);
  EXPECT_FALSE(source.contains("dataThrough"));
  EXPECT_EQ(source["tablesNote"].get<std::string>().size(), 173u);

  // A listing slower than the limit leaves the rest of the answer standing.
  clocks.in_place_listing = std::chrono::milliseconds(50);
  std::promise<void> release;
  auto released = release.get_future().share();
  engine.reset();
  std::filesystem::remove(socket());
  engine = std::make_unique<test::StubEngine>(*runtime, socket(),
                                              [&, released](const rt::http::Request& req, rt::http::Reply reply) {
                                                std::pair<unsigned, std::string> answer{404, "{}"};
                                                {
                                                  std::lock_guard lock(mutex);
                                                  if (auto it = answers.find(req.target); it != answers.end())
                                                    answer = it->second;
                                                }
                                                if (req.target == "/v1/sources/bq1/tables") released.wait();
                                                reply(rt::http::Response::json(answer.first, answer.second));
                                              });
  Json slow = ok({{"kind", "source"}, {"id", "bq1"}});
  release.set_value();
  EXPECT_FALSE(slow.contains("tables"));
  EXPECT_EQ(slow["tablesError"],
            "Listing this source's BigQuery tables took longer than 10 s (a project with many datasets takes minutes). "
            "The source itself is fine: open its Data tab in the qel app to see them.");
}

// The listing and its time limit race on the runtime's many workers: calls
// whose listing ends at about its limit, each awaited as a task's call is
// (with a cancellation slot) but on no strand of its own, each give the
// listing or the limit's sentence, and every one of them ends.
TEST_F(McpGetItem, ListingsEndingAtTheirLimitOnManyThreadsEachGiveOneAnswer) {
  runtime->shutdown();
  runtime = rt::Runtime::create({.workers = 8}).value();
  answers = {
      {"/v1/sources/bq1", {200, R"({"id":"bq1","connector":"bigquery","state":"active","lastJobError":null})"}},
      {"/v1/jobs?limit=20&source=bq1", {200, "[]"}},
      {"/v1/sources/bq1/streams", {200, "[]"}},
      {"/v1/models", {200, "[]"}},
      {"/v1/connectors", {200, R"({"data":[{"id":"bigquery","inPlace":"bigquery"}]})"}},
      {"/v1/sources/bq1/tables", {200, R"([{"schema":"ds","name":"t","kind":"TABLE"}])"}},
  };
  constexpr int kCalls = 1500;
  // Every call in flight at once is served: past the cap, the answers would be 503s.
  serve(2 * kCalls);
  const std::string late =
      "Listing this source's BigQuery tables took longer than 10 s (a project with many datasets takes minutes). "
      "The source itself is fine: open its Data tab in the qel app to see them.";
  std::deque<boost::asio::cancellation_signal> slots(kCalls);
  std::mutex ended_mutex;
  std::condition_variable ended_cv;
  std::vector<std::optional<ToolOutcome>> outcomes(kCalls);
  int ended = 0;
  auto client = EngineClient::create(socket()).value().acting_as("t");
  for (int i = 0; i < kCalls; ++i) {
    tools::ItemClocks limited = clocks;
    // From at once to a little past the time the stub takes to answer.
    limited.in_place_listing = std::chrono::milliseconds(i % 3);
    auto work = tools::get_item(client, JsonValue(Json{{"kind", "source"}, {"id", "bq1"}}), std::move(limited));
    auto done = [&, i](std::exception_ptr broke, ToolOutcome outcome) {
      std::lock_guard lock(ended_mutex);
      outcomes[i] = broke ? ToolOutcome(std::unexpected(std::string("the call threw"))) : std::move(outcome);
      ++ended;
      ended_cv.notify_all();
    };
    boost::asio::co_spawn(rt::executor(*runtime), std::move(work),
                          boost::asio::bind_cancellation_slot(slots[i].slot(), std::move(done)));
  }
  {
    std::unique_lock lock(ended_mutex);
    ended_cv.wait(lock, [&] { return ended == kCalls; });
  }
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(outcomes[i] && outcomes[i]->has_value()) << i << ": " << (outcomes[i] ? outcomes[i]->error() : "");
    const Json& source = (*outcomes[i])->get();
    if (source.contains("tables")) {
      EXPECT_EQ(source["tables"], Json::parse(R"([{"bigqueryTable":"ds.t","type":"TABLE","rows":null}])")) << i;
      EXPECT_FALSE(source.contains("tablesError")) << i;
    } else {
      EXPECT_EQ(source["tablesError"], late) << i;
    }
  }
}

TEST_F(McpGetItem, AWarehouseSourceOfAnUnknownConnectorSendsNoQuery) {
  answers = {
      {"/v1/sources/s1", {200, R"({"id":"s1","connector":"nobody","state":"paused","lastJobError":null})"}},
      {"/v1/jobs?limit=20&source=s1", {200, "[]"}},
      {"/v1/sources/s1/streams", {200, R"([{"stream":"orders","enabled":true}])"}},
      {"/v1/models", {200, R"([{"slug":"m1","inputs":[{"schema":"raw","table":"nobody_s1_orders"}]},
                               {"slug":"m2","inputs":[{"schema":"models","table":"m1"}]},{"slug":"m3"}])"}},
      {"/v1/connectors", {500, R"({"error":"x"})"}},
      {"/v1/sources/s1/tables", {200, R"([{"name":"nobody_s1_orders","stream":"orders","rows":4},{"schema":5}])"}},
  };
  serve();
  Json source = ok({{"kind", "source"}, {"id", "s1"}});
  EXPECT_EQ(source["state"], "inactive");
  EXPECT_EQ(source["lastError"], nullptr);
  EXPECT_EQ(source["models"], Json::array({"m1", "m2"}));
  EXPECT_EQ(source["note"], nullptr);
  EXPECT_EQ(source["dataThrough"], nullptr);
  EXPECT_EQ(source["dataThroughOldest"], nullptr);
  EXPECT_EQ(source["streams"][0]["dataThrough"], nullptr);
  EXPECT_EQ(source["tables"], Json::parse(R"([{"id":"raw.nobody_s1_orders","stream":"orders","rows":4},
                                              {"id":"raw.","stream":null,"rows":null}])"));
  EXPECT_TRUE(engine->requests_to("/v1/query").empty());
  EXPECT_EQ(engine->requests_to("/v1/sources/s1/tables").size(), 1u);
}

}  // namespace
