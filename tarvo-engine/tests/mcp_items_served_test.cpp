// get_item against a served engine whose WooCommerce shop was synced from
// the connector test kit, held against hand-written SQL over the same
// warehouse.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/social_store.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/items.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "support/built_workspace.hpp"
#include "support/mcp_session.hpp"

namespace {

using namespace tarvo_engine::mcp;
using Json = nlohmann::ordered_json;

// The served engine does not answer POST /v1/query yet, so a relay on a
// socket of its own passes every other request to it and runs the query's
// SQL on the same warehouse, as that route will.
class McpServedItems : public test::BuiltWorkspace {
 protected:
  void relay() {
    relay_runtime = rt::Runtime::create({.workers = 2}).value();
    auto socket = dir_.path() / "relay.sock";
    relay_engine = std::make_unique<test::StubEngine>(
        *relay_runtime, socket, [this](const rt::http::Request& req, rt::http::Reply reply) {
          if (req.method == "POST" && req.target == "/v1/query") {
            Json rows = Json::array();
            for (const auto& line : hand(Json::parse(req.body)["sql"].get<std::string>())) {
              auto bar = line.find('|');
              rows.push_back(Json::array({line.substr(0, bar), line.substr(bar + 1)}));
            }
            return reply(rt::http::Response::json(200, Json{{"rows", rows}}.dump()));
          }
          reply(call(req.method, req.target, req.body));
        });
    client = EngineClient::create(socket).value().acting_as("t");
  }
  void TearDown() override {
    relay_engine.reset();
    if (relay_runtime) relay_runtime->shutdown();
    test::BuiltWorkspace::TearDown();
  }
  ToolOutcome ask(Json arguments) {
    return test::await(*runtime_, tools::get_item(*client, JsonValue(std::move(arguments))));
  }
  Json item(Json arguments) {
    auto outcome = ask(std::move(arguments));
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
    return outcome ? outcome->get() : Json();
  }
  std::unique_ptr<rt::Runtime> relay_runtime;
  std::unique_ptr<test::StubEngine> relay_engine;
  std::optional<EngineClient> client;
};

TEST_F(McpServedItems, AShopSourceHasItsTablesAndTheNewestDayOfItsData) {
  open({}, true);
  auto id = add_shop();
  ASSERT_FALSE(id.empty());
  relay();
  Json source = item({{"kind", "source"}, {"id", id}});
  ASSERT_TRUE(source.is_object());
  EXPECT_EQ(source["kind"], "source");
  EXPECT_EQ(source["platform"], "woocommerce");
  EXPECT_EQ(source["state"], "active");
  EXPECT_EQ(source["lastError"], nullptr);
  EXPECT_FALSE(source.contains("inPlace"));

  std::vector<std::string> ids;
  for (const auto& t : source["tables"]) ids.push_back(t["id"].get<std::string>());
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> hand_ids;
  for (const auto& name : hand(fmt::format("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                           "'raw' AND starts_with(table_name, '{}') ORDER BY table_name",
                                           tarvo_ingest::duckdb::raw_table_name("woocommerce", id, "")))) {
    hand_ids.push_back("raw." + name);
  }
  EXPECT_FALSE(hand_ids.empty());
  EXPECT_EQ(ids, hand_ids);

  // Each stream's day is the newest day of its rows by the sync's cursor
  // column, and the source's is the newest of them.
  auto day_of = [&](const std::string& stream) {
    return hand_one(fmt::format("SELECT CAST(CAST(max(date_modified_gmt) AS DATE) AS VARCHAR) FROM raw.\"{}\"",
                                tarvo_ingest::duckdb::raw_table_name("woocommerce", id, stream)));
  };
  std::string newest;
  std::vector<std::string> dated;
  for (const auto& s : source["streams"]) {
    if (s["dataThrough"].is_null()) continue;
    auto stream = s["stream"].get<std::string>();
    auto day = day_of(stream);
    EXPECT_EQ(s["dataThrough"], day) << stream;
    newest = std::max(newest, day);
    dated.push_back(stream);
  }
  EXPECT_NE(std::find(dated.begin(), dated.end(), "orders"), dated.end());
  EXPECT_FALSE(day_of("orders").empty());
  EXPECT_EQ(source["dataThrough"], newest);

  // The kit dates its rows back from today. The shop's streams are dated by
  // the time a row last changed, and none is compared for lag: its
  // products, changed weeks before its orders, are no stream that lags.
  auto week_ago = hand_one("SELECT CAST(CAST(now() AT TIME ZONE 'UTC' AS DATE) - 7 AS VARCHAR)");
  Json note;
  if (newest < week_ago) {
    note = fmt::format("Synced recently, but the newest data is from {}: the provider has sent nothing newer.", newest);
  }
  EXPECT_EQ(source["note"], note);

  // An id of dots reaches the source route as an id, which the engine does
  // not know.
  auto dots = ask({{"kind", "source"}, {"id", ".."}});
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error(), "No source found for \"..\" (No source with this id.). Use find_items to get a current id.");
}

}  // namespace

namespace {

// Each kind read from the engine's own records answers with its keys in
// their order and the values copied from the engine's names for them: a
// post's first comment, media and previews, a channel's network limits, a
// task from the task reader, a built-in connector, a saved metric named by
// its display name, an uploaded table and its events.
TEST_F(McpServedItems, KindsReadFromTheEngineCarryTheirKeysInOrder) {
  open({{"social_enabled", "on"}});
  auto source = add_csv_source(
      "user_id,anonymous_id,event,happened_at,plan,value\n"
      "p1,,purchase,2024-02-28T23:59:59Z,pro,1.5\n"
      "p2,,purchase,2024-02-29T00:00:00Z,free,2\n");
  ASSERT_FALSE(map_events(source).empty());
  auto channel =
      tarvo_engine::control::social::save_social_channel(state_->control(), "mastodon", "Main", "@main", "main");
  ASSERT_TRUE(channel);
  auto post = call(
      "POST", "/v1/social/posts",
      Json{{"text", "First line\r\nsecond"}, {"firstComment", "more"}, {"channels", {{{"channelId", channel->id}}}}}
          .dump());
  ASSERT_EQ(post.status, 201u) << post.body;
  const std::string post_id = Json::parse(post.body)["id"];
  auto task = call("POST", "/v1/tasks", Json{{"title", "Do it"}}.dump());
  ASSERT_EQ(task.status, 201u) << task.body;
  auto metric = call("POST", "/v1/metrics",
                     R"({"id":"revenue","name":"Revenue","displayName":"Shop revenue","status":"active",)"
                     R"("definition":{"version":2,"reportType":"segmentation","measures":[{"kind":"event",)"
                     R"("id":"m1","entityId":"e","eventName":"purchase","aggregation":"count"}],)"
                     R"("metricOutput":{"kind":"measure","measureId":"m1"}}})");
  ASSERT_EQ(metric.status, 201u) << metric.body;
  relay();

  using Keys = std::vector<std::string>;
  struct Case {
    Json arguments;
    Keys keys;
    Json expected;  // values the answer holds, by key
  } cases[] = {
      {{{"kind", "post"}, {"id", post_id}},
       {"kind", "id", "name", "text", "first_comment", "status", "scheduled_at", "published_at", "error", "warning",
        "utm", "channels", "images", "what_each_channel_sends", "problems", "revision", "created_by", "history",
        "hint"},
       {{"name", "First line"}, {"first_comment", "more"}, {"status", "draft"}, {"images", Json::array()}}},
      {{{"kind", "channel"}, {"id", channel->id}},
       {"kind", "id", "name", "network", "handle", "password_refused", "limits"},
       {{"name", "Main"}, {"network", "mastodon"}, {"handle", "@main"}, {"password_refused", false}}},
      {{{"kind", "task"}, {"id", Json::parse(task.body)["id"]}},
       {"kind",       "id",         "name",    "type",     "title",   "notes",        "status",
        "list",       "when_date",  "evening", "deadline", "project", "area",         "heading_id",
        "tags",       "checklist",  "repeat",  "assignee", "trashed", "completed_at", "revision",
        "created_at", "updated_at", "history", "hint"},
       {{"name", "Do it"}, {"type", "todo"}, {"list", "inbox"}, {"trashed", false}}},
      {{{"kind", "metric"}, {"id", " shop REVENUE "}},
       {"kind", "id", "name", "display_name", "description", "status", "format", "unit", "higher_is_better", "tags",
        "definition", "targets", "executable", "unavailable_reason", "value_30d", "updated_at"},
       {{"id", "revenue"}, {"name", "Revenue"}, {"display_name", "Shop revenue"}, {"executable", true}}},
      {{{"kind", "table"}, {"id", "raw." + raw_table(source)}},
       {"kind", "id", "name", "dataset", "rows", "columns", "profile", "sample"},
       {{"name", raw_table(source)}, {"dataset", "raw"}, {"rows", 2}}},
      {{{"kind", "event"}, {"id", "purchase"}},
       {"kind", "id", "name", "display_name", "description", "status", "events", "sources", "properties", "note"},
       {{"id", "event:purchase"}, {"name", "purchase"}, {"events", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    Json answer = item(c.arguments);
    ASSERT_TRUE(answer.is_object());
    Keys keys;
    for (const auto& [k, v] : answer.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(answer[k], v) << k;
  }
  // The channel's limits are its network's description, and the post's
  // previews are what each channel would receive.
  Json channel_item = item({{"kind", "channel"}, {"id", channel->id}});
  EXPECT_EQ(channel_item["limits"]["id"], "mastodon");
  Json post_item = item({{"kind", "post"}, {"id", post_id}});
  ASSERT_EQ(post_item["what_each_channel_sends"].size(), 1u);
  EXPECT_EQ(post_item["what_each_channel_sends"][0]["channelId"], channel->id);
  // A table's sample rows are the preview's, each a row of cells.
  Json table_item = item({{"kind", "table"}, {"id", "raw." + raw_table(source)}});
  ASSERT_EQ(table_item["sample"]["rows"].size(), 2u);
  EXPECT_TRUE(table_item["sample"]["rows"][0].is_array());
  EXPECT_FALSE(table_item["sample"].contains("note"));
}

}  // namespace
