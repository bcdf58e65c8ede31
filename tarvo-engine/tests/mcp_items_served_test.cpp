// get_item against a served engine whose WooCommerce shop was synced from
// the connector test kit, held against hand-written SQL over the same
// warehouse.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
