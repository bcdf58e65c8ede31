// The routes of the outside MCP servers the user registers for the chat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/external_mcp_servers.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

class RefusingKeychain : public test::MemoryKeychain {
 public:
  OsStatus add(std::string_view service, std::string_view account, std::string_view data) override {
    return refusing ? -25293 : MemoryKeychain::add(service, account, data);
  }
  OsStatus update(std::string_view service, std::string_view account, std::string_view data) override {
    return refusing ? -25293 : MemoryKeychain::update(service, account, data);
  }
  std::atomic<bool> refusing{false};
};

class McpServerRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start({.keychain = keychain});
  }
  rt::http::Response send(std::string method, std::string target, std::optional<Json> body = {}) {
    if (!body) return ask(std::move(method), std::move(target));
    return ask(std::move(method), std::move(target), body->dump(), {{"Content-Type", "application/json"}});
  }
  Json create(Json body) {
    auto r = send("POST", "/v1/chat/mcp-servers", body);
    EXPECT_EQ(r.status, 201u) << r.body;
    return Json::parse(r.body);
  }
  std::shared_ptr<RefusingKeychain> keychain = std::make_shared<RefusingKeychain>();
};

TEST_F(McpServerRoutes, RecordsComeBackWithTheirHeaderValuesMasked) {
  Json created = create({{"name", "  Docs  "},
                         {"endpoint", " https://docs.example/mcp "},
                         {"headers", {{"Authorization", "Bearer secret-token-123456"}, {"X-Count", 5}}},
                         {"id", "mine"}});
  std::string id = created["id"];
  EXPECT_TRUE(id.starts_with("mcp-"));
  EXPECT_EQ(created["name"], "Docs");
  EXPECT_EQ(created["endpoint"], "https://docs.example/mcp");
  EXPECT_EQ(created["transport"], "http");
  EXPECT_EQ(created["args"], Json::array());
  EXPECT_EQ(created["enabled"], true);
  EXPECT_EQ(created["createdAt"], created["updatedAt"]);
  EXPECT_EQ(created["headers"],
            (Json{{"Authorization", "\u2022\u2022\u2022\u20223456"}, {"X-Count", "\u2022\u2022\u2022\u2022"}}));

  // The masked value sent back keeps the stored one; the answers never show it.
  auto changed = send("PATCH", "/v1/chat/mcp-servers/" + id, Json{{"headers", created["headers"]}, {"enabled", false}});
  ASSERT_EQ(changed.status, 200u) << changed.body;
  auto listed = send("GET", "/v1/chat/mcp-servers");
  ASSERT_EQ(listed.status, 200u);
  for (const auto* body : {&changed.body, &listed.body}) EXPECT_EQ(body->find("secret-token"), std::string::npos);
  EXPECT_EQ(Json::parse(changed.body)["enabled"], false);
  auto stored = tarvo_engine::control::external_mcp_server_headers(state_->control(), *state_->secrets(), id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).get()["Authorization"], "Bearer secret-token-123456");
  EXPECT_EQ((**stored).get()["X-Count"], 5);
}

TEST_F(McpServerRoutes, ListsByNameAndRefusesWhatDoesNotRead) {
  EXPECT_EQ(Json::parse(send("GET", "/v1/chat/mcp-servers").body), (Json{{"data", Json::array()}}));
  for (const char* name : {"beta", "Alpha", "delta"})
    create({{"name", name}, {"endpoint", "https://x.test"}, {"transport", " SSE "}});
  Json data = Json::parse(send("GET", "/v1/chat/mcp-servers").body)["data"];
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]["name"], "Alpha");
  EXPECT_EQ(data[2]["name"], "delta");
  EXPECT_EQ(data[0]["transport"], "http");

  struct Case {
    Json body;
    unsigned status;
    std::string text;
  } cases[] = {
      {{{"name", " "}, {"endpoint", "x"}, {"transport", "nope"}}, 400, "Server name is required."},
      {{{"name", "a"}, {"endpoint", ""}}, 400, "Endpoint URL or command is required."},
      {{{"name", "a"}, {"endpoint", "x"}, {"transport", ""}}, 400, "Invalid transport ``. Expected `http` or `stdio`."},
      {{{"name", "a"}, {"endpoint", "x"}, {"transport", "WebSocket"}},
       400,
       "Invalid transport `websocket`. Expected `http` or `stdio`."},
      {{{"name", "a"}, {"endpoint", "x"}, {"transport", nullptr}}, 422, "Failed to deserialize the JSON body"},
      {{{"name", "a"}, {"endpoint", "x"}, {"args", nullptr}}, 422, "Failed to deserialize the JSON body"},
      {{{"name", "a"}, {"endpoint", "x"}, {"enabled", "yes"}}, 422, "Failed to deserialize the JSON body"},
      {{{"name", "a"}, {"endpoint", "x"}, {"headers", Json::array()}}, 422, "Failed to deserialize the JSON body"},
      {{{"endpoint", "x"}}, 422, "Failed to deserialize the JSON body"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/v1/chat/mcp-servers", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_THAT(r.body, HasSubstr(c.text)) << c.body.dump();
  }
  EXPECT_EQ(Json::parse(send("GET", "/v1/chat/mcp-servers").body)["data"].size(), 3u) << "nothing stored";
}

// A server given as the list of its values needs its name, transport and
// endpoint; the arguments, headers and switch after them may be left off.
TEST_F(McpServerRoutes, AServerMayListItsFirstThreeValuesAlone) {
  struct Case {
    Json body;
    const char* transport;
    Json args;
  } cases[] = {
      {Json::array({"a", "http", "https://y.test"}), "http", Json::array()},
      {Json::array({"b", "stdio", "run-server", Json::array({"--quiet"})}), "stdio", Json::array({"--quiet"})},
  };
  for (const auto& c : cases) {
    auto made = create(c.body);
    EXPECT_EQ(made["transport"], c.transport) << c.body.dump();
    EXPECT_EQ(made["args"], c.args) << c.body.dump();
    EXPECT_EQ(made["headers"], Json::object()) << c.body.dump();
    EXPECT_EQ(made["enabled"], true) << c.body.dump();
  }
  auto short_list = send("POST", "/v1/chat/mcp-servers", Json::array({"c", "http"}));
  EXPECT_EQ(short_list.status, 422u) << short_list.body;
  EXPECT_THAT(short_list.body, HasSubstr("invalid length 2, expected struct ExternalMcpServerInput with 6 elements"));
  EXPECT_EQ(Json::parse(send("GET", "/v1/chat/mcp-servers").body)["data"].size(), 2u);
}

TEST_F(McpServerRoutes, ChangesAndDeletesByTrimmedId) {
  Json s = create({{"name", "Local"}, {"endpoint", "npx server"}, {"transport", "stdio"}, {"args", {"-y", "x"}}});
  std::string id = s["id"];
  auto kept = send("PATCH", "/v1/chat/mcp-servers/%20" + id + "%20", Json{{"name", nullptr}, {"headers", nullptr}});
  ASSERT_EQ(kept.status, 200u) << kept.body;
  Json k = Json::parse(kept.body);
  EXPECT_EQ(k["name"], "Local");
  EXPECT_EQ(k["args"], (Json{"-y", "x"}));
  EXPECT_EQ(Json::parse(send("PATCH", "/v1/chat/mcp-servers/" + id, Json{{"args", Json::array()}}).body)["args"],
            Json::array());
  auto bad = send("PATCH", "/v1/chat/mcp-servers/" + id, Json{{"transport", "ftp"}});
  EXPECT_EQ(bad.status, 400u);
  auto unknown = send("PATCH", "/v1/chat/mcp-servers/mcp-none", Json{{"transport", "ftp"}});
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_THAT(unknown.body, HasSubstr("MCP server not found."));
  auto deleted = send("DELETE", "/v1/chat/mcp-servers/" + id);
  EXPECT_EQ(deleted.status, 204u);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(send("DELETE", "/v1/chat/mcp-servers/" + id).status, 404u);
}

TEST_F(McpServerRoutes, StorageAndSecretFailuresAreTheEnginesAndChangeNothing) {
  keychain->refusing = true;
  auto refused =
      send("POST", "/v1/chat/mcp-servers",
           Json{{"name", "Docs"}, {"endpoint", "https://d"}, {"headers", {{"Authorization", "Bearer tok"}}}});
  EXPECT_EQ(refused.status, 500u) << refused.body;
  keychain->refusing = false;
  EXPECT_EQ(Json::parse(send("GET", "/v1/chat/mcp-servers").body)["data"].size(), 0u);

  Json s = create({{"name", "Docs"}, {"endpoint", "https://d"}});
  auto dropped =
      state_->control().with([](sqlite::Connection& c) { return c.exec("DROP TABLE external_mcp_servers"); });
  ASSERT_TRUE(dropped) << dropped.error().chain();
  for (auto [method, target] :
       {std::pair{"GET", "/v1/chat/mcp-servers"}, std::pair{"DELETE", "/v1/chat/mcp-servers/x"}}) {
    auto r = send(method, target);
    EXPECT_EQ(r.status, 500u) << method << " " << r.body;
  }
  auto create_failed = send("POST", "/v1/chat/mcp-servers", Json{{"name", "b"}, {"endpoint", "https://e.test"}});
  EXPECT_EQ(create_failed.status, 500u) << create_failed.body;
  auto update_failed = send("PATCH", "/v1/chat/mcp-servers/" + s["id"].get<std::string>(), Json{{"name", "c"}});
  EXPECT_EQ(update_failed.status, 500u) << update_failed.body;
}

}  // namespace
