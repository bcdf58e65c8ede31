#include "control/external_mcp_servers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kMask = "\u2022\u2022\u2022\u2022";

class McpServers : public test::ControlFixture {
 protected:
  ExternalMcpServer create(ExternalMcpServerInput input) {
    auto r = create_external_mcp_server(db(), input);
    EXPECT_TRUE(r) << (r ? "" : message(r.error()));
    return r ? *r : ExternalMcpServer{};
  }
};

TEST(McpTransport, NamesAreNormalised) {
  struct Case {
    const char* text;
    const char* stored;
  } cases[] = {{"HTTP", "http"}, {" Sse ", "http"}, {"\tstreamable_http ", "http"}, {"STDIO", "stdio"}};
  for (const auto& c : cases) {
    auto t = parse_transport(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.stored);
  }
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {{" WebSocket ", "Invalid transport `websocket`. Expected `http` or `stdio`."},
             {"   ", "Invalid transport ``. Expected `http` or `stdio`."}};
  for (const auto& b : bad) {
    auto t = parse_transport(b.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, McpServerErrorKind::InvalidTransport);
    EXPECT_EQ(message(t.error()), b.message);
  }
}

TEST(McpHeaderMask, ShortValuesAreHiddenWholeLongOnesShowTheirEnd) {
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"", kMask},
      {"secret", kMask},
      {"12345678901", kMask},
      {"123456789012", kMask + "9012"},
      {"Bearer sk-live-abcdefWXYZ", kMask + "WXYZ"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", kMask + "\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_header_value(c.value), c.shown) << c.value;
}

TEST_F(McpServers, CreateValidatesInOrder) {
  struct Case {
    ExternalMcpServerInput input;
    McpServerErrorKind kind;
    const char* message;
  } cases[] = {
      {{.name = "  ", .endpoint = ""}, McpServerErrorKind::NameRequired, "Server name is required."},
      {{.name = "x", .transport = "bad", .endpoint = " \t"}, McpServerErrorKind::EndpointRequired,
       "Endpoint URL or command is required."},
      {{.name = "x", .transport = "ws", .endpoint = "e"}, McpServerErrorKind::InvalidTransport,
       "Invalid transport `ws`. Expected `http` or `stdio`."},
      {{.name = "x", .endpoint = "e", .headers = json::array()}, McpServerErrorKind::HeadersNotObject,
       "Headers must be a JSON object."},
  };
  for (const auto& c : cases) {
    auto r = create_external_mcp_server(db(), c.input);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(message(r.error()), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_mcp_servers"), 0);
}

TEST_F(McpServers, CreateStoresTrimmedValuesAndAnswersMasked) {
  freeze_clock(test::utc(2026, 12, 17, 0, 55, 17) + 123456us);
  auto s = create({.name = " Docs ",
                   .transport = " SSE",
                   .endpoint = " https://docs.example/mcp ",
                   .args = {"--a", "b"},
                   .headers = json{{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Short", "abc"}},
                   .enabled = false});
  EXPECT_TRUE(s.id.starts_with("mcp-"));
  EXPECT_EQ(s.id.size(), 40u);
  EXPECT_EQ(s.name, "Docs");
  EXPECT_EQ(s.transport, "http");
  EXPECT_EQ(s.endpoint, "https://docs.example/mcp");
  EXPECT_EQ(s.args, (std::vector<std::string>{"--a", "b"}));
  EXPECT_EQ(s.headers.get(), (json{{"Authorization", kMask + "abcd"}, {"X-Short", kMask}}));
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.created_at, "2026-12-17T00:55:17.123456+00:00");
  EXPECT_EQ(s.updated_at, s.created_at);
  EXPECT_EQ(text("SELECT args_json || ' ' || headers_json FROM external_mcp_servers"),
            R"(["--a","b"] {"Authorization":"Bearer sk-1234567890abcd","X-Short":"abc"})");

  auto list = external_mcp_servers(db());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], s) << "lists mask like answers";
  auto secret = external_mcp_server_headers(db(), " " + s.id + " ");
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ((*secret)->get()["Authorization"], "Bearer sk-1234567890abcd");
  EXPECT_FALSE(*external_mcp_server_headers(db(), "mcp-nope"));
}

TEST_F(McpServers, UpdateAppliesThePatchFieldByField) {
  auto s = create({.name = "Docs", .endpoint = "https://a", .args = {"x"}, .headers = json{{"K", "v"}}});
  struct Case {
    ExternalMcpServerPatch patch;
    const char* name;
    const char* transport;
    const char* endpoint;
    std::vector<std::string> args;
    bool enabled;
  } cases[] = {
      {{.name = "   "}, "Docs", "http", "https://a", {"x"}, true},
      {{.name = " New ", .endpoint = "  "}, "New", "http", "https://a", {"x"}, true},
      {{.transport = "STDIO", .endpoint = " run-me "}, "New", "stdio", "run-me", {"x"}, true},
      {{.args = std::vector<std::string>{}}, "New", "stdio", "run-me", {}, true},
      {{.enabled = false}, "New", "stdio", "run-me", {}, false},
  };
  for (auto& c : cases) {
    auto u = update_external_mcp_server(db(), s.id, c.patch);
    ASSERT_TRUE(u) << message(u.error());
    ASSERT_TRUE(*u);
    EXPECT_EQ((*u)->name, c.name);
    EXPECT_EQ((*u)->transport, c.transport);
    EXPECT_EQ((*u)->endpoint, c.endpoint);
    EXPECT_EQ((*u)->args, c.args);
    EXPECT_EQ((*u)->enabled, c.enabled);
    EXPECT_EQ((*u)->created_at, s.created_at);
  }
}

TEST_F(McpServers, UpdateTransportErrorsAndUnknownIds) {
  auto s = create({.name = "Docs", .endpoint = "e"});
  auto blank = update_external_mcp_server(db(), s.id, {.transport = "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(message(blank.error()), "Invalid transport ``. Expected `http` or `stdio`.");
  auto unknown = update_external_mcp_server(db(), "mcp-nope", {.transport = "websocket"});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(McpServers, MaskedHeadersSentBackKeepTheStoredSecrets) {
  auto s = create({.name = "Docs", .endpoint = "e",
                   .headers = json{{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Team", "t1"}}});
  json round_trip = s.headers.get();
  round_trip["X-Team"] = "t2";
  round_trip["X-New"] = "n";
  auto u = update_external_mcp_server(db(), s.id, {.headers = round_trip});
  ASSERT_TRUE(u && *u);
  auto stored = external_mcp_server_headers(db(), s.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->get(), (json{{"Authorization", "Bearer sk-1234567890abcd"}, {"X-Team", "t2"}, {"X-New", "n"}}));

  auto cleared = update_external_mcp_server(db(), s.id, {.headers = json::object()});
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ((*external_mcp_server_headers(db(), s.id))->get(), json::object());
}

TEST_F(McpServers, UnreadableStoredJsonReadsAsEmpty) {
  auto s = create({.name = "Docs", .endpoint = "e", .args = {"a"}});
  exec("UPDATE external_mcp_servers SET args_json = 'nope', headers_json = '[1]'");
  auto list = external_mcp_servers(db());
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[0].args.empty());
  EXPECT_EQ((*list)[0].headers.get(), json::object());
  exec("UPDATE external_mcp_servers SET args_json = '[\"a\", 1]', enabled = 7");
  list = external_mcp_servers(db());
  EXPECT_TRUE((*list)[0].args.empty()) << "an array with a non-string is no argument list";
  EXPECT_TRUE((*list)[0].enabled);
}

TEST_F(McpServers, ListIsByNameIgnoringCase) {
  create({.name = "Docs", .endpoint = "e"});
  create({.name = "api", .endpoint = "e"});
  auto list = external_mcp_servers(db());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "api");
  EXPECT_EQ((*list)[1].name, "Docs");
}

TEST_F(McpServers, DeleteTrimsTheId) {
  auto s = create({.name = "Docs", .endpoint = "e"});
  EXPECT_FALSE(*delete_external_mcp_server(db(), "mcp-nope"));
  EXPECT_TRUE(*delete_external_mcp_server(db(), "  " + s.id + " "));
  EXPECT_FALSE(*delete_external_mcp_server(db(), s.id));
}

TEST_F(McpServers, JsonFormKeysInOrder) {
  auto s = create({.name = "Docs", .endpoint = "e", .headers = json{{"A", "123456789012345"}}});
  auto j = to_json(s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "transport", "endpoint", "args", "headers", "enabled",
                                            "createdAt", "updatedAt"}));
  EXPECT_EQ(j["headers"]["A"], kMask + "2345");
  EXPECT_EQ(j["args"], json::array());
}

}  // namespace
}  // namespace tarvo_engine::control
