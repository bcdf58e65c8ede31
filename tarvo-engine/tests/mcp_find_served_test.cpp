// find_items against the served engine, on a workspace with the connector
// test kit's WooCommerce shop synced.
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/find.hpp"
#include "rt/asio.hpp"
#include "support/built_workspace.hpp"

namespace {

using namespace tarvo_engine::mcp;
using Json = nlohmann::ordered_json;

class McpFindServed : public test::BuiltWorkspace {
 protected:
  ToolOutcome find(Json arguments) {
    auto client = EngineClient::create(dir_.path() / "engine.sock").value();
    return boost::asio::co_spawn(rt::executor(*runtime_), tools::find(client, JsonValue(std::move(arguments))),
                                 boost::asio::use_future)
        .get();
  }
};

TEST_F(McpFindServed, FindsTheShopAndLeavesOutWhatIsNotServedYet) {
  open({}, true);
  std::string shop = add_shop();
  ASSERT_FALSE(shop.empty());

  auto all = find(Json::object());
  ASSERT_TRUE(all) << all.error();
  EXPECT_GT(all->get()["total"].get<int>(), 10);
  EXPECT_EQ(all->get()["next_offset"], 10);
  auto sources = find({{"kinds", {"source"}}});
  ASSERT_TRUE(sources) << sources.error();
  ASSERT_EQ(sources->get()["total"], 1);
  EXPECT_EQ(sources->get()["results"][0]["id"], shop);

  std::set<std::string> kinds;
  for (const char* kind : {"metric", "source", "job", "report", "event", "skill", "connector", "destination"}) {
    auto found = find({{"kinds", {kind}}});
    ASSERT_TRUE(found) << kind << ": " << found.error();
    if (found->get()["total"].get<int>() > 0) kinds.insert(kind);
  }
  EXPECT_TRUE(kinds.contains("source") && kinds.contains("job") && kinds.contains("report") &&
              kinds.contains("skill") && kinds.contains("connector"));

  // The shop's tables are found, and a workspace without to-dos finds none.
  auto tables = find({{"kinds", {"table"}}});
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_GT(tables->get()["total"].get<int>(), 0);
  auto tasks = find({{"kinds", {"task"}}});
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(tasks->get()["total"], 0);

  // Kinds whose routes the engine serves only while switched on are left
  // out of a search without kinds, and named they give the engine's sentence.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"post", "Social posting is off. Turn it on in Settings \u25b8 Social."},
      {"channel", "Social posting is off. Turn it on in Settings \u25b8 Social."}};
  for (const auto& [kind, sentence] : refused) {
    auto named = find({{"kinds", {kind}}});
    ASSERT_FALSE(named) << kind;
    EXPECT_EQ(named.error(), sentence) << kind;
  }
  auto missing = find({{"kinds", {"table"}}, {"filter", {{"source_id", ".."}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "No source found for \"..\" (No source with this id.). Use find_items to get a current id.");
}

}  // namespace
