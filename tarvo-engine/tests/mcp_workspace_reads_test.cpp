// The read tools that pass one engine answer on, on a recording stub of the
// engine API.
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/mcp/tool_calls.hpp"
#include "rt/asio.hpp"
#include "support/mcp_folder.hpp"
#include "support/mcp_session.hpp"

namespace {

using namespace tarvo_engine::mcp;
using test::Json;

class McpWorkspaceReads : public test::McpFolder {
 protected:
  McpWorkspaceReads() : McpFolder(2) {}
  void SetUp() override {
    McpFolder::SetUp();
    engine.emplace(*runtime, t.path() / "ws" / "engine.sock",
                   [this](const rt::http::Request& req, rt::http::Reply reply) {
                     std::lock_guard lock(mutex);
                     auto it = routes.find(std::string(route(req.target)));
                     if (it == routes.end()) return reply(rt::http::Response::json(200, R"({"ok":true})"));
                     reply(rt::http::Response::json(it->second.first, it->second.second));
                   });
  }
  void TearDown() override {
    engine.reset();
    McpFolder::TearDown();
  }
  void answer(std::string route, unsigned status, std::string body) {
    std::lock_guard lock(mutex);
    routes[std::move(route)] = {status, std::move(body)};
  }
  ToolOutcome call(const std::string& tool, Json arguments) {
    ServerRecord record{EngineClient::create(t.path() / "ws" / "engine.sock").value(), std::nullopt, {}};
    return boost::asio::co_spawn(rt::executor(*runtime),
                                 dispatch_read_tool(std::move(record), tool, JsonValue(std::move(arguments))),
                                 boost::asio::use_future)
        .get();
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : engine->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::mutex mutex;
  std::map<std::string, std::pair<unsigned, std::string>> routes;
  std::optional<test::StubEngine> engine;
};

TEST_F(McpWorkspaceReads, AttachmentLineNumbersAreLenient) {
  struct Case {
    Json extra;
    const char* query;
  } cases[] = {
      {Json::object(), "offsetLines=0&maxLines=200"},
      {{{"maxLines", 0}}, "offsetLines=0&maxLines=1"},
      {{{"maxLines", 5000}}, "offsetLines=0&maxLines=1000"},
      {{{"maxLines", -3}}, "offsetLines=0&maxLines=200"},
      {{{"maxLines", "50"}}, "offsetLines=0&maxLines=200"},
      {{{"maxLines", 50.0}}, "offsetLines=0&maxLines=200"},
      {{{"maxLines", nullptr}, {"offsetLines", -1}}, "offsetLines=0&maxLines=200"},
      {{{"offsetLines", "10"}}, "offsetLines=0&maxLines=200"},
      {{{"offsetLines", 1000000}, {"maxLines", 7}}, "offsetLines=1000000&maxLines=7"},
  };
  for (const auto& c : cases) {
    Json arguments = {{"chatId", "c1"}, {"attachmentId", "a1"}};
    arguments.update(c.extra);
    auto r = call("read_chat_attachment", arguments);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get(), (Json{{"ok", true}}));
    EXPECT_EQ(targets().back(), fmt::format("GET /v1/chats/c1/attachments/a1/text?{}", c.query)) << arguments.dump();
  }
}

TEST_F(McpWorkspaceReads, AttachmentIdsStayInTheirSegmentAsGiven) {
  answer("/v1/chats/c%201/attachments/a%2Fb%3Fc%23d/text", 404, R"({"error":"No such attachment."})");
  auto r = call("read_chat_attachment", {{"chatId", "c 1"}, {"attachmentId", "a/b?c#d"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "No attachment found for \"a/b?c#d\" (No such attachment.). Use find_items to get a current id.");
  EXPECT_EQ(targets(),
            std::vector<std::string>{"GET /v1/chats/c%201/attachments/a%2Fb%3Fc%23d/text?offsetLines=0&maxLines=200"});
}

TEST_F(McpWorkspaceReads, RefusedArgumentsAskNothing) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* error;
  } cases[] = {
      {"read_chat_attachment",
       {{"chatId", "c1"}, {"attachmentId", "a1"}, {"limit", 5}},
       "limit isn't an argument here."},
      {"read_chat_attachment", {{"limit", 5}}, "limit isn't an argument here."},
      {"read_chat_attachment", {{"chatId", "c1"}}, "attachmentId is required."},
      {"read_chat_attachment", {{"chatId", 7}, {"attachmentId", "a1"}}, "chatId must be a string."},
      {"validate_connector", {{"schemas", {}}, {"x", 1}}, "x isn't an argument here."},
      {"validate_connector", {{"yaml", "  \n "}}, "yaml is required."},
      {"validate_connector",
       {{"yaml", "id: a"}, {"schemas", "x"}},
       "schemas must be an object mapping schema paths to JSON strings."},
      {"validate_connector",
       {{"yaml", "id: a"}, {"schemas", Json::array()}},
       "schemas must be an object mapping schema paths to JSON strings."},
      {"test_connector", {{"secrets", {{"token", "s3cr3t"}}}}, "id is required."},
      {"test_connector", {{"id", 7}}, "id must be a string."},
      {"get_report", Json::object(), "reportId is required."},
      {"get_report", {{"reportId", nullptr}}, "reportId is required."},
      {"get_report", {{"reportId", "  "}}, "reportId is required."},
      {"get_report", {{"reportId", 7}}, "reportId must be a string."},
      {"get_report", {{"reportId", "/r1"}}, "Invalid reportId."},
      {"get_report", {{"reportId", "a..b"}}, "Invalid reportId."},
      {"get_report", {{"reportId", ".."}}, "Invalid reportId."},
      {"list_app_operations", Json::object(), "appId is required."},
      {"list_app_operations", {{"appId", "a/b"}}, "Invalid appId."},
      {"list_app_operations", {{"appId", "x..y"}}, "Invalid appId."},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.arguments);
    ASSERT_FALSE(r) << c.tool << " " << c.arguments.dump();
    EXPECT_EQ(r.error(), c.error) << c.tool << " " << c.arguments.dump();
  }
  EXPECT_TRUE(targets().empty());
}

TEST_F(McpWorkspaceReads, ListsOfEitherShapeAreCounted) {
  struct Case {
    const char* tool;
    const char* route;
    const char* body;
    const char* answer;
  } cases[] = {
      {"list_memories", "/v1/memories", R"([{"id":"m1"},{"id":"m2"}])",
       R"({"memories":[{"id":"m1"},{"id":"m2"}],"count":2})"},
      {"list_memories", "/v1/memories", R"({"data":[{"id":"m1"}]})", R"({"memories":[{"id":"m1"}],"count":1})"},
      {"list_apps", "/v1/apps", R"({"data":{"id":"x"}})", R"({"apps":[],"count":0})"},
      {"list_apps", "/v1/apps", R"([{"id":"b"},{"id":"a"}])", R"({"apps":[{"id":"b"},{"id":"a"}],"count":2})"},
      {"list_reports", "/v1/reports/saved", R"({"data":[]})", R"({"reports":[],"count":0})"},
      {"list_reports", "/v1/reports/saved", R"("text")", R"({"reports":[],"count":0})"},
      {"list_reports", "/v1/reports/saved",
       R"([{"id":"r1","name":"Weekly","kind":"custom","config":{"cards":[1,2,3]},"createdAt":"x","updatedAt":"u"},
           {"id":"r2","config":"cards"}])",
       R"({"reports":[{"id":"r1","name":"Weekly","kind":"custom","description":null,"cardCount":3,"updatedAt":"u"},)"
       R"({"id":"r2","name":null,"kind":null,"description":null,"cardCount":0,"updatedAt":null}],"count":2})"},
  };
  for (const auto& c : cases) {
    answer(c.route, 200, c.body);
    auto r = call(c.tool, {{"ignored", 1}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get().dump(), c.answer) << c.tool << " " << c.body;
  }
  answer("/v1/memories", 501, R"({"error":"This part of the engine is not available yet."})");
  auto off = call("list_memories", Json::object());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "This part of the engine is not available yet.");
}

TEST_F(McpWorkspaceReads, ReportsAndOperationsByTrimmedId) {
  answer("/v1/reports/saved/r%201", 404, R"({"error":"No saved report with this id."})");
  auto report = call("get_report", {{"reportId", " r 1 "}, {"other", true}});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "No saved report with this id.");
  auto ops = call("list_app_operations", {{"appId", " shop?x "}});
  ASSERT_TRUE(ops) << ops.error();
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/reports/saved/r%201", "GET /v1/apps/shop%3Fx/operations"}));
}

TEST_F(McpWorkspaceReads, ConnectorChecksSendTheirBodies) {
  answer("/v1/workspace-connectors/a%2Fb%3F/test", 404,
         R"({"error":"No draft or published workspace connector found for this id."})");
  ASSERT_TRUE(call("validate_connector", {{"yaml", "\nid: a\n"}}));
  ASSERT_TRUE(call("validate_connector", {{"yaml", "id: a"}, {"schemas", nullptr}}));
  ASSERT_TRUE(call("test_connector", {{"id", " acme "}, {"streams", nullptr}, {"config", {{"shop", "x"}}}}));
  auto missing = call("test_connector", {{"id", "a/b?"}, {"secrets", {{"token", "s3cr3t"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "No connector found for \"a/b?\" (No draft or published workspace connector found for this id.). Use "
            "find_items to get a current id.");
  auto sent = engine->requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/v1/workspace-connectors/validate");
  EXPECT_EQ(Json::parse(sent[0].body).dump(), R"({"yaml":"\nid: a\n","schemas":{}})");
  EXPECT_EQ(Json::parse(sent[1].body).dump(), R"({"yaml":"id: a","schemas":{}})");
  EXPECT_EQ(sent[2].target, "/v1/workspace-connectors/acme/test");
  EXPECT_EQ(Json::parse(sent[2].body).dump(), R"({"config":{"shop":"x"}})");
  EXPECT_EQ(sent[3].method, "POST");
  EXPECT_EQ(Json::parse(sent[3].body).dump(), R"({"secrets":{"token":"s3cr3t"}})");
}

}  // namespace
