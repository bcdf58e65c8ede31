// The engine client of the MCP tools, the tool calls and query_warehouse,
// on a recording stub of the engine API.
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "engine/mcp/client.hpp"
#include "engine/mcp/results.hpp"
#include "engine/mcp/tool_calls.hpp"
#include "rt/asio.hpp"
#include "support/mcp_session.hpp"

namespace {

using namespace tarvo_engine::mcp;
using test::Json;
using ::testing::HasSubstr;

using test::await;

class McpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = rt::Runtime::create({.workers = 4}).value();
    std::filesystem::create_directories(folder());
  }
  void TearDown() override { runtime->shutdown(); }
  std::filesystem::path folder() const { return t.path() / "ws"; }
  std::filesystem::path socket() const { return folder() / "engine.sock"; }
  EngineClient client(EngineClient::Deadline deadline = {}) const {
    return EngineClient::create(socket(), std::move(deadline)).value();
  }
  std::expected<JsonValue, EngineError> get(const EngineClient& c, std::string path) {
    return await(*runtime, c.get(std::move(path)));
  }
  test::TempDir t;
  std::unique_ptr<rt::Runtime> runtime;
};

TEST(McpClientRules, DeadlinesRoutesAndSentences) {
  struct Case {
    const char* path;
    unsigned seconds;
  } cases[] = {
      {"/v1/query", 35},
      {"/v1/query?x=1", 35},
      {"/v1/queryx", 45},
      {"/v1/query/compile", 35},
      {"/v1/sources/s1/tables", 180},
      {"/v1/sources/s1/tables?limit=2", 180},
      {"/v1/sources/tables", 180},
      {"/v1/sources/s1/tables/t/preview", 45},
      {"/v1/reports", 45},
      {"/v1/reports/", 90},
      {"/v1/reports/saved", 90},
      {"/v1/workspace-connectors/c/test", 120},
      {"/v1/workspace-connectors/c/draft-run", 120},
      {"/v1/workspace-connectors/c/testx", 45},
      {"/v1/workspace-connectors/validate", 45},
      {"/v1/metrics/query-data", 45},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_for(route(c.path)), c.seconds) << c.path;
  EXPECT_EQ(route("/a?b?c"), "/a");
  EXPECT_EQ(route("?x"), "");
  EXPECT_EQ(sentence("  no stop  "), "no stop.");
  EXPECT_EQ(sentence(" done. "), "done.");
  EXPECT_EQ(sentence("why?"), "why?");
  EXPECT_EQ(sentence("\u00A0"), ".");
  EXPECT_EQ(sentence("said \"x.\""), "said \"x.\".");

  EngineError e404{"no such model", 404, false};
  EXPECT_EQ(e404.about("model", "m1"),
            "No model found for \"m1\" (no such model). Use find_items to get a current id.");
  EngineError e422{"The SQL is wrong", 422, false};
  EXPECT_EQ(e422.about("model", "m1"), "qel can't do this with this model: The SQL is wrong. Check it in the qel app.");
  EngineError e502{"BigQuery broke", 502, false};
  EXPECT_EQ(
      e502.about("source", "s"),
      "qel couldn't finish reading this source: BigQuery broke. Try again in a moment; if it keeps failing, open it "
      "in the qel app.");
  EngineError e500{"As is", 500, false};
  EXPECT_EQ(e500.about("source", "s"), "As is");
  EXPECT_EQ(EngineError::not_found().message, "not in the Data Catalog");
  EXPECT_EQ(EngineError::not_found().status, 404);
}

TEST_F(McpClient, AnswersBecomeValuesOrSentences) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<Json> value;
    std::string message;
  } cases[] = {
      {200, R"({"ok":true})", Json{{"ok", true}}, ""},
      {204, "", Json(), ""},
      {200, "null", Json(), ""},
      {200, R"({"error":"kept"})", Json{{"error", "kept"}}, ""},
      {400, R"({"error":"Name cannot be empty."})", std::nullopt, "Name cannot be empty."},
      {400,
       R"({"error":"caf)"
       "\xff"
       R"("})",
       std::nullopt, "caf\uFFFD"},
      {500, R"({"error":{"a":1}})", std::nullopt, "The qel engine answered 500 Internal Server Error."},
      {404, "", std::nullopt, "The qel engine answered 404 Not Found."},
      {599, "{}", std::nullopt, "The qel engine answered 599 <unknown status code>."},
      {501, R"({"error":"This part of the engine is not available yet."})", std::nullopt,
       "This part of the engine is not available yet."},
      // A body the engine cannot read is refused in a plain sentence.
      {422, "Failed to deserialize the JSON body into the target type: title: invalid type: integer `5`\n",
       std::nullopt, "Failed to deserialize the JSON body into the target type: title: invalid type: integer `5`"},
  };
  for (const auto& c : cases) {
    test::StubEngine engine(*runtime, socket(), test::always(c.status, c.body));
    auto answer = get(client(), "/v1/x");
    if (c.value) {
      ASSERT_TRUE(answer.has_value()) << c.status << " " << c.body;
      EXPECT_EQ(answer->get(), *c.value);
    } else {
      ASSERT_FALSE(answer.has_value()) << c.status << " " << c.body;
      EXPECT_EQ(answer.error().message, c.message);
      EXPECT_EQ(answer.error().status, c.status);
      EXPECT_FALSE(answer.error().timed_out);
    }
    std::filesystem::remove(socket());
  }
  // The fault in the client's own words, with where the text stops being
  // JSON; never the JSON library's exception text.
  struct Unreadable {
    unsigned status;
    std::string body;
    std::string why;
  } unreadable[] = {
      {200, "ok", "it is not JSON from byte 1 on"},
      {200, R"({"a": 1} {"b": 2})", "it is not JSON from byte 10 on"},
      {200, "[1,]", "it is not JSON from byte 4 on"},
      {502, "{\"error\":", "it ends before its JSON does"},
      {200, "  ", "it ends before its JSON does"},
      // Counted in the bytes the engine sent, not in the copy whose bytes
      // that are not UTF-8 became U+FFFD.
      {200, "[\"\xFF\", x]", "it is not JSON from byte 7 on"},
      {200, "[\"\xF0\x9F\x98\", \"\xC3\xA9\xE9\" x]", "it is not JSON from byte 15 on"},
      {200, "{\"n\": 1\xFF}", "it is not JSON from byte 8 on"},
  };
  for (const auto& c : unreadable) {
    test::StubEngine engine(*runtime, socket(), test::always(c.status, c.body));
    auto read = get(client(), "/v1/x");
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error().message, "The qel engine answered something unreadable: " + c.why) << c.body;
    EXPECT_EQ(read.error().status, c.status) << c.body;
    std::filesystem::remove(socket());
  }
  test::StubEngine engine(*runtime, socket(), test::always(200, "  "));
  auto blank = get(client(), "/v1/x");
  ASSERT_FALSE(blank.has_value());
  EXPECT_THAT(blank.error().message, HasSubstr("The qel engine answered something unreadable: "));
  EXPECT_EQ(blank.error().status, 200);
  // A refusal that is broken JSON, or a success in plain text, is still unreadable.
  for (const auto& [status, body] : {std::pair{400u, std::string("{\"error\":")}, std::pair{200u, std::string("ok")}}) {
    std::filesystem::remove(socket());
    test::StubEngine broken(*runtime, socket(), test::always(status, body));
    auto read = get(client(), "/v1/x");
    ASSERT_FALSE(read.has_value()) << body;
    EXPECT_THAT(read.error().message, HasSubstr("The qel engine answered something unreadable: ")) << body;
  }
}

TEST_F(McpClient, TimeOutNotRunningAndBrokeOffAreToldApart) {
  auto down = get(client(), "/v1/status");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message,
            "qel isn't running on this Mac (no engine at " + socket().string() + "). Open the qel app and try again.");
  EXPECT_FALSE(down.error().status.has_value());

  std::mutex mutex;
  std::vector<rt::http::Reply> held;
  {
    test::StubEngine engine(*runtime, socket(), [&](const rt::http::Request&, rt::http::Reply r) {
      std::lock_guard lock(mutex);
      held.push_back(std::move(r));
    });
    auto quick = client([](std::string_view) { return std::chrono::milliseconds(200); });
    auto slow = get(quick, "/v1/query?sql=1");
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().message,
              "GET /v1/query took longer than 35 s, so qel-desktop stopped waiting. qel may be busy with a sync, a "
              "report or another query; try again in a moment.");
    EXPECT_TRUE(slow.error().timed_out);
    EXPECT_FALSE(slow.error().status.has_value());
    std::lock_guard lock(mutex);
    held.clear();
  }
  // A socket file with nobody accepting on it.
  std::filesystem::remove(socket());
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto refused = get(client(), "/v1/status");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("qel isn't running on this Mac"));

  // An answer cut short: the engine takes the request and closes the
  // connection after half an answer.
  ASSERT_EQ(::listen(stale, 4), 0);
  std::thread cut([stale] {
    int conn = ::accept(stale, nullptr, nullptr);
    char buffer[4096];
    (void)::read(conn, buffer, sizeof buffer);
    const char half[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\"";
    (void)::write(conn, half, sizeof half - 1);
    ::close(conn);
  });
  auto broke = get(client(), "/v1/status");
  cut.join();
  ::close(stale);
  ASSERT_FALSE(broke.has_value());
  EXPECT_THAT(broke.error().message, ::testing::StartsWith("The qel engine's answer broke off ("));
  EXPECT_THAT(broke.error().message, ::testing::EndsWith("). Check that the qel app is open, then try again."));
  EXPECT_FALSE(broke.error().status.has_value());
  EXPECT_FALSE(broke.error().timed_out);
}

// A request over the engine's limits is answered and the connection closed
// before the request is all written: the client reads that answer, which
// says what was wrong, rather than telling of an engine that went away.
TEST_F(McpClient, TheEnginesAnswerToARequestItWouldNotTakeWholeIsRead) {
  rt::http::ServeOptions options;
  options.body_limit = [](std::string_view, std::string_view) { return std::size_t{1024}; };
  test::StubEngine engine(*runtime, socket(), test::always(200, "{}"), std::move(options));
  // Far more than the socket's buffers hold, so the write cannot end before
  // the engine closes.
  const std::string big(32 * 1024 * 1024, 'a');
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> body;
    unsigned status;
    std::string message;
  } cases[] = {
      {"a body over the limit", "/v1/x", Json{{"text", big}}.dump(), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"a header section over the limit", "/v1/x?q=" + big, std::nullopt, 431, "Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    auto answer =
        c.body ? await(*runtime, client().post(c.path, JsonValue(Json::parse(*c.body)))) : get(client(), c.path);
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error().message, c.message) << c.what;
    EXPECT_EQ(answer.error().status, c.status) << c.what;
    EXPECT_FALSE(answer.error().timed_out) << c.what;
  }
  // The engine is still there for the next request.
  EXPECT_TRUE(get(client(), "/v1/x").has_value());
}

TEST_F(McpClient, HeadersNameTheClientAndTheActor) {
  test::StubEngine engine(*runtime, socket(), test::always(200, "{}"));
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> actor;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"  Claude Code  ", "agent:Claude Code"},
      {"", "agent:AI client"},
      {" \t ", "agent:AI client"},
      {std::string(100, 'a'), "agent:" + std::string(80, 'a')},
      {"Evil\r\nx-qel-client: forged\r\nx-qel-actor: user", "agent:Evilx-qel-client: forgedx-qel-actor: user"},
  };
  for (const auto& c : cases) {
    auto base = client();
    auto c2 = c.name ? base.acting_as(*c.name) : base;
    ASSERT_TRUE(get(c2, "/v1/status").has_value());
    auto r = engine.requests().back();
    EXPECT_EQ(r.all("x-qel-client"), std::vector<std::string>{"mcp"}) << c.name.value_or("<none>");
    auto actors = r.all("x-qel-actor");
    if (c.actor) {
      EXPECT_EQ(actors, std::vector<std::string>{*c.actor});
    } else {
      EXPECT_TRUE(actors.empty());
    }
  }
  EXPECT_EQ(client().actor_name(), "AI client");
}

class McpToolCalls : public McpClient {
 protected:
  // The stub's answers by route; anything else answers {}.
  std::map<std::string, std::pair<unsigned, std::string>> routes = {
      {"/v1/status", {200, R"({"workspace":{"id":"ws1"}})"}},
  };
  test::StubEngine::Answer answers() {
    return [this](const rt::http::Request& req, rt::http::Reply reply) {
      auto it = routes.find(std::string(route(req.target)));
      if (it == routes.end()) return reply(rt::http::Response::json(200, "{}"));
      reply(rt::http::Response::json(it->second.first, it->second.second));
    };
  }
  Json call(test::McpSession& mcp, int id, const std::string& name, Json arguments) {
    return mcp.request(id, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}})["result"];
  }
};

TEST_F(McpToolCalls, UsageReportsAndActingNames) {
  struct Case {
    std::optional<std::string> chat;
    std::optional<std::string> client;
    std::string reported, actor;
  } cases[] = {
      {std::nullopt, "Claude Code", "Claude Code", "agent:Claude Code"},
      {std::nullopt, std::nullopt, "unknown", "agent:AI client"},
      {"c1", "Claude Code", "qel-chat", "agent:qel Chat"},
  };
  for (const auto& c : cases) {
    test::StubEngine engine(*runtime, socket(), answers());
    {
      test::McpSession mcp(*runtime, folder(), c.chat);
      mcp.initialize("2025-11-25", c.client);
      Json result = call(mcp, 1, "query_warehouse", {{"query", "SELECT 1"}});
      EXPECT_EQ(result["isError"], false) << c.reported;
      ASSERT_TRUE(test::eventually([&] { return !engine.requests_to("/v1/usage/ai-tool-calls").empty(); }));
    }
    auto usage = engine.requests_to("/v1/usage/ai-tool-calls");
    ASSERT_EQ(usage.size(), 1u) << c.reported;
    EXPECT_EQ(Json::parse(usage[0].body), (Json{{"tool", c.reported}}));
    EXPECT_EQ(usage[0].method, "POST");
    EXPECT_TRUE(usage[0].all("x-qel-actor").empty()) << "the report goes without an actor";
    auto query = engine.requests_to("/v1/query");
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].all("x-qel-actor"), std::vector<std::string>{c.actor});
    std::filesystem::remove(socket());
  }
}

TEST_F(McpToolCalls, AnUnknownToolAsksTheEngineNothing) {
  test::StubEngine engine(*runtime, socket(), answers());
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  Json reply = mcp.request(1, "tools/call", {{"name", "Get_Item"}, {"arguments", Json::object()}});
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_EQ(reply["error"]["message"], "qel has no tool Get_Item on this Mac");
  EXPECT_EQ(mcp.request(2, "ping")["result"], Json::object());
  EXPECT_TRUE(engine.requests().empty());
}

// Arguments that are no object are refused as invalid parameters before the
// tool runs; null ones count as absent, as an empty object.
TEST_F(McpToolCalls, ArgumentsThatAreNoObjectAreInvalidParameters) {
  test::StubEngine engine(*runtime, socket(), answers());
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  int id = 0;
  for (Json arguments : {Json("SELECT 1"), Json::array({"SELECT 1"}), Json(5), Json(true)}) {
    Json reply = mcp.request(++id, "tools/call", {{"name", "query_data"}, {"arguments", arguments}});
    EXPECT_EQ(reply["error"]["code"], -32602) << arguments.dump() << " " << reply.dump();
    EXPECT_EQ(reply["error"]["message"], "tools/call arguments must be an object.") << arguments.dump();
  }
  EXPECT_TRUE(engine.requests().empty()) << "nothing ran";
  for (Json params : {Json{{"name", "get_item"}, {"arguments", nullptr}}, Json{{"name", "get_item"}}}) {
    Json result = mcp.request(++id, "tools/call", params)["result"];
    EXPECT_EQ(result["isError"], true) << params.dump();
    EXPECT_EQ(result["content"][0]["text"], "kind is required.") << params.dump();
  }
}

TEST_F(McpToolCalls, AccountChecks) {
  struct Case {
    Json arguments;
    std::string status_body;
    std::size_t status_requests;
    std::string text;
  } cases[] = {
      {{{"sourceId", "s1"}, {"accountId", "ws1"}},
       R"({"workspace":{"id":"ws1"}})",
       1,
       "sourceId isn't an argument here."},
      {{{"sourceId", "s1"}, {"account_id", 7}}, R"({"workspace":{"id":"ws1"}})", 0, "sourceId isn't an argument here."},
      {{{"account_id", "ws1"}, {"accountId", "ws2"}},
       R"({"workspace":{"id":"ws1"}})",
       1,
       "qel on this Mac serves one workspace (ws1); account ws2 is not on this Mac."},
      {{{"accountId", "ws1"}},
       R"({"workspace":{"id":5}})",
       1,
       "qel on this Mac serves one workspace (); account ws1 is not on this Mac."},
  };
  for (const auto& c : cases) {
    routes["/v1/status"] = {200, c.status_body};
    test::StubEngine engine(*runtime, socket(), answers());
    test::McpSession mcp(*runtime, folder());
    mcp.initialize();
    Json result = call(mcp, 1, "sync_integration", c.arguments);
    EXPECT_EQ(result["isError"], true) << c.arguments.dump();
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.arguments.dump();
    EXPECT_EQ(engine.requests_to("/v1/status").size(), c.status_requests) << c.arguments.dump();
    EXPECT_TRUE(mcp.finish().has_value()) << c.arguments.dump();
    std::filesystem::remove(socket());
  }
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  Json down = call(mcp, 1, "sync_integration", {{"accountId", "ws1"}});
  EXPECT_THAT(down["content"][0]["text"].get<std::string>(), HasSubstr("qel isn't running on this Mac"));
  Json workspace = call(mcp, 2, "get_workspace", Json::object());
  EXPECT_EQ(workspace["content"][0]["text"],
            fmt::format("qel isn't running on this Mac (no engine at {}). Open the qel app and try again.",
                        socket().string()));
}

TEST_F(McpToolCalls, AFolderTooLongForTheSocketIsToldAsNoEngine) {
  // The socket path's length past a Unix socket's limit of 107 bytes.
  struct Case {
    std::size_t past;
    std::string text;  // {0} the socket path, {1} its bytes
  } cases[] = {
      {0, "qel isn't running on this Mac (no engine at {0}). Open the qel app and try again."},
      {1,
       "The workspace folder's path is too long for the engine's socket: {0} is {1} bytes, 1 more than the 107 a "
       "socket's path may have. Choose a workspace folder with a shorter path."},
      {60,
       "The workspace folder's path is too long for the engine's socket: {0} is {1} bytes, 60 more than the 107 a "
       "socket's path may have. Choose a workspace folder with a shorter path."},
  };
  for (const auto& c : cases) {
    const std::size_t base = (t.path() / "engine.sock").native().size() + 1;
    auto long_folder = t.path() / std::string(107 + c.past - base, 'a');
    auto socket = long_folder / "engine.sock";
    ASSERT_EQ(socket.native().size(), 107 + c.past);
    std::filesystem::create_directories(long_folder);
    test::McpSession mcp(*runtime, long_folder);
    mcp.initialize();
    Json result = call(mcp, 1, "get_workspace", Json::object());
    EXPECT_EQ(result["isError"], true) << c.past;
    EXPECT_EQ(result["content"][0]["text"], fmt::format(fmt::runtime(c.text), socket.string(), 107 + c.past)) << c.past;
    EXPECT_TRUE(mcp.finish().has_value()) << c.past;
  }
}

TEST_F(McpToolCalls, InProcessCallsGiveTheSameJson) {
  routes["/v1/query"] = {200,
                         R"({"columns":[{"name":"n","type":"INTEGER"}],"rows":[["1"]],"totalRows":1,"durationMs":3})"};
  test::StubEngine engine(*runtime, socket(), answers());
  auto tools = tool_list().value();
  ServerRecord record{client().acting_as("qel Chat"), std::string("c1"), tools};
  auto in_process =
      await(*runtime, call_tool_in_process(record, "query_warehouse", JsonValue(Json{{"query", "SELECT 1"}})));
  EXPECT_FALSE(in_process.is_error);
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  Json served = call(mcp, 1, "query_warehouse", {{"query", "SELECT 1"}});
  EXPECT_EQ(served["content"][0]["text"], in_process.value.get().dump(2));

  auto unknown = await(*runtime, call_tool_in_process(record, "nothing", JsonValue(Json::array())));
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.value.get(), (Json{{"error", "qel has no tool nothing on this Mac."}}));
  auto account = await(*runtime, call_tool_in_process(record, "query_warehouse",
                                                      JsonValue(Json{{"query", "x"}, {"account_id", "other"}})));
  EXPECT_EQ(account.value.get()["error"],
            "qel on this Mac serves one workspace (ws1); account other is not on this Mac.");
}

TEST_F(McpToolCalls, TheLogNamesToolTimeAndOutcomeOnly) {
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"test_connector","arguments":{"id":"acme","secrets":{"token":"s3cr3t-value"}}}})"
      "\n";
  auto run = test::run_mcp_binary(t, {"--workspace", folder().string()}, input);
  EXPECT_EQ(run.status, 0);
  std::string log = test::read_file(t.path() / "logs" / "mcp.log");
  EXPECT_THAT(log, HasSubstr("tool call tool=\"test_connector\" ms="));
  EXPECT_THAT(log, HasSubstr("outcome=\"failed\""));
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("acme"), std::string::npos);
}

// An answer whose line would pass what the AI tool reads ends its session,
// so it is not sent: the call fails with a sentence and the session goes
// on. The size counts the text as the line holds it, escaped twice.
TEST_F(McpToolCalls, AnAnswerTooLargeForTheLineIsNotSent) {
  struct Case {
    const char* what;
    std::size_t bytes;
    char fill;
    bool sent;
  } cases[] = {
      {"7 MiB of letters", 7 << 20, 'x', true},
      {"9 MiB of letters", 9 << 20, 'x', false},
      {"3 MiB of quotes, 12 MiB in the line", 3 << 20, '"', false},
  };
  for (const auto& c : cases) {
    routes["/v1/memories"] = {200, Json::array({{{"key", "k"}, {"value", std::string(c.bytes, c.fill)}}}).dump()};
    test::StubEngine engine(*runtime, socket(), answers());
    test::McpSession mcp(*runtime, folder());
    mcp.initialize();
    mcp.send(Json{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params", {{"name", "list_memories"}, {"arguments", Json::object()}}}});
    auto line = mcp.line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << c.what;
    EXPECT_LE(line->size(), std::size_t{10} << 20) << c.what;
    Json result = Json::parse(*line)["result"];
    EXPECT_EQ(result["isError"], !c.sent) << c.what;
    std::string text = result["content"][0]["text"];
    if (c.sent) {
      EXPECT_EQ(Json::parse(text)["memories"][0]["value"].get<std::string>().size(), c.bytes) << c.what;
    } else {
      EXPECT_THAT(text, ::testing::MatchesRegex("The answer of list_memories was not sent: it takes [0-9]+ bytes, "
                                                "and one answer may take at most 8388608\\. What the call did "
                                                "stands; ask for less at a time \\(a narrower search, fewer items "
                                                "or a shorter period\\)\\."))
          << c.what;
    }
    EXPECT_EQ(mcp.request(2, "ping")["result"], Json::object()) << c.what;
    EXPECT_TRUE(mcp.finish().has_value()) << c.what;
    std::filesystem::remove(socket());
  }
}

// Every user of an answer copies and writes it recursively, so one that
// nests too deep is unreadable: it must not end the server that got it.
TEST_F(McpToolCalls, AnAnswerNestedTooDeepIsUnreadable) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string unreadable = "The qel engine answered something unreadable: it nests more than 128 levels deep";
  struct Case {
    unsigned status;
    std::size_t depth;
    bool read;
  } cases[] = {{200, 128, true}, {200, 129, false}, {200, 200'000, false}, {500, 200'000, false}};
  for (const auto& c : cases) {
    test::StubEngine engine(*runtime, socket(), test::always(c.status, nested(c.depth)));
    auto answer = get(client(), "/v1/x");
    ASSERT_EQ(answer.has_value(), c.read) << c.status << " " << c.depth;
    if (!c.read) {
      EXPECT_EQ(answer.error().message, unreadable) << c.status << " " << c.depth;
      EXPECT_EQ(answer.error().status, c.status);
    }
    std::filesystem::remove(socket());
  }
  routes["/v1/query"] = {200, R"({"columns":[{"name":"a","type":"JSON"}],"rows":[[)" + nested(200'000) + "]]}"};
  test::StubEngine engine(*runtime, socket(), answers());
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  Json result = call(mcp, 1, "query_warehouse", {{"query", "SELECT 1"}});
  EXPECT_EQ(result["isError"], true);
  EXPECT_THAT(result["content"][0]["text"].get<std::string>(), HasSubstr(unreadable));
  EXPECT_EQ(mcp.request(2, "ping")["result"], Json::object());
}

class McpQueryWarehouse : public McpToolCalls {
 protected:
  ToolOutcome run(Json arguments, EngineClient::Deadline deadline = {}) {
    ServerRecord record{client(std::move(deadline)).acting_as("t"), std::nullopt, tool_list().value()};
    return await(*runtime, run_tool(record, "query_warehouse", JsonValue(std::move(arguments))));
  }
};

TEST_F(McpQueryWarehouse, ArgumentsAreCheckedBeforeTheEngineIsAsked) {
  test::StubEngine engine(*runtime, socket(), answers());
  for (const auto& c : test::query_warehouse_argument_errors()) {
    auto outcome = run(c.arguments);
    ASSERT_FALSE(outcome.has_value()) << c.arguments.dump();
    EXPECT_EQ(outcome.error(), c.error) << c.arguments.dump();
  }
  EXPECT_TRUE(engine.requests_to("/v1/query").empty());
  EXPECT_TRUE(run({{"query", "x"}, {"maxRows", 1000.0}}).has_value());
  EXPECT_EQ(Json::parse(engine.requests_to("/v1/query").back().body),
            (Json{{"sql", "x"}, {"limit", 1000}, {"nestedAsJson", true}}));
  EXPECT_TRUE(run({{"query", "  SELECT 1  "}}).has_value());
  EXPECT_EQ(Json::parse(engine.requests_to("/v1/query").back().body),
            (Json{{"sql", "  SELECT 1  "}, {"limit", 100}, {"nestedAsJson", true}}));
}

TEST_F(McpQueryWarehouse, CellsAreTypedByTheirColumns) {
  routes["/v1/query"] = {200, R"j({"columns":[{"name":"i","type":"INTEGER"},{"name":"d","type":"DOUBLE"},)j"
                              R"j({"name":"b","type":"BOOLEAN"},{"name":"m","type":"DECIMAL(18,2)"},)j"
                              R"j({"name":"l","type":"INTEGER[]"},{"name":"s","type":"STRUCT(a INTEGER)"},)j"
                              R"j({"name":"n","type":"INTEGER"},{"type":"VARCHAR"}],)j"
                              R"j("rows":[["42","1.5","true","12.50","[1,2]","{\"a\":1}",null,"x","extra"],"no row"],)j"
                              R"j("totalRows":2,"durationMs":7,"offset":0})j"};
  test::StubEngine engine(*runtime, socket(), answers());
  auto outcome = run({{"query", "SELECT ..."}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const Json& a = outcome->get();
  EXPECT_EQ(a["rows"][0], Json::parse(R"([42,1.5,true,"12.50",[1,2],{"a":1},null,"x"])"));
  EXPECT_EQ(a["rows"][1], Json::array());
  EXPECT_EQ(a["columns"][7], (Json{{"name", nullptr}, {"type", "VARCHAR"}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "columns", "truncated", "returned_rows", "row_count", "rows",
                                            "duration_ms"}));
  EXPECT_EQ(a["source"], "sql");
  EXPECT_EQ(a["truncated"], false);
  EXPECT_EQ(a["duration_ms"], 7);
  struct Cell {
    Json cell;
    const char* type;
    Json typed;
  } cells[] = {
      {"9007199254740993", "BIGINT", 9007199254740993LL},
      // A whole number reads as a signed 64-bit one, else as an unsigned one.
      {"9223372036854775808", "UBIGINT", std::uint64_t{9223372036854775808ULL}},
      {"18446744073709551615", "HUGEINT", std::uint64_t{18446744073709551615ULL}},
      {"-9223372036854775808", "BIGINT", std::int64_t{-9223372036854775807LL - 1}},
      {"+7", "INTEGER", 7},
      {"+007", "UBIGINT", 7},
      {"18446744073709551616", "UHUGEINT", "18446744073709551616"},
      {"-9223372036854775809", "HUGEINT", "-9223372036854775809"},
      {"+-7", "INTEGER", "+-7"},
      {"+", "INTEGER", "+"},
      {"-", "INTEGER", "-"},
      {"", "INTEGER", ""},
      // A type is read by its name, blanks around it aside; a float may
      // carry a sign either way, and a point at either end.
      {"42", " INTEGER ", 42},
      {"42", "\u00a0bigint\t", 42},
      {"[1]", " INTEGER[] ", Json{1}},
      {"{\"a\":1}", " STRUCT (a INTEGER)", Json{{"a", 1}}},
      {"42", " INT ", "42"},
      {"+1.5", "DOUBLE", 1.5},
      {"-1.5", "DOUBLE", -1.5},
      {".5", "REAL", 0.5},
      {"5.", "FLOAT", 5.0},
      {"1e3", " double ", 1000.0},
      {"+-1.5", "DOUBLE", "+-1.5"},
      {"++1", "DOUBLE", "++1"},
      {"+", "DOUBLE", "+"},
      {"+inf", "DOUBLE", "+inf"},
      {"x", "INTEGER", "x"},
      {"1e400", "DOUBLE", "1e400"},
      // Too small for the float, a value reads as zero; too large, it stays
      // the text.
      {"1e-400", "DOUBLE", 0.0},
      {"-1e-400", "DOUBLE", -0.0},
      {"+0.0001e-99999999999999999999", "REAL", 0.0},
      {"4e-320", "DOUBLE", 4e-320},
      {"-1e400", "DOUBLE", "-1e400"},
      {"0.001e99999999999999999999", "FLOAT", "0.001e99999999999999999999"},
      {"TRUE", "BOOLEAN", "TRUE"},
      {"{\"k\":[1]}", "JSON", Json{{"k", {1}}}},
      {"{bad", "JSON", "{bad"},
      {"[1]", "MAP(VARCHAR, INTEGER)", Json{1}},
      {"7", "integer", 7},
      // Names are compared in their full upper case, which takes a dotless
      // i, a long s and the fl ligature to ASCII letters; a dotted capital I
      // stays what it is.
      {"7", "\u0131nteger", 7},
      {"1.5", "\ufb02oat", 1.5},
      {"{\"a\":1}", "\u017ftruct(a INTEGER)", Json{{"a", 1}}},
      {"7", "\u0130NTEGER", "7"},
      {"7", "", "7"},
      {5, "VARCHAR", 5},
  };
  for (const auto& c : cells) {
    EXPECT_EQ(tools::typed(JsonValue(c.cell), c.type).get(), c.typed) << c.cell << c.type;
    EXPECT_EQ(tools::typed(JsonValue(c.cell), tools::cell_sort(c.type)).get(), c.typed) << c.cell << c.type;
    Json in_place = c.cell;
    tools::type_cell(in_place, tools::cell_sort(c.type));
    EXPECT_EQ(in_place, c.typed) << c.cell << c.type;
  }
  // Equal numbers above, but a negative one keeps its sign.
  EXPECT_EQ(tools::typed(JsonValue(Json("-1e-400")), "DOUBLE").get().dump(), "-0.0");
}

TEST_F(McpQueryWarehouse, RowsCutAtTheCapCarryTheNotice) {
  Json rows = Json::array();
  for (int i = 0; i < 120; ++i) rows.push_back({std::to_string(i)});
  routes["/v1/query"] = {
      200, Json{{"columns", {{{"name", "n"}, {"type", "BIGINT"}}}}, {"rows", rows}, {"totalRows", 5000}}.dump()};
  test::StubEngine engine(*runtime, socket(), answers());
  auto cut = run({{"query", "SELECT n FROM raw.orders"}});
  ASSERT_TRUE(cut.has_value());
  const Json& a = cut->get();
  EXPECT_EQ(a["returned_rows"], 100);
  EXPECT_EQ(a["row_count"], 5000);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_TRUE(a["duration_ms"].is_null());
  EXPECT_EQ(a["truncation_notice"],
            "Partial result: showing first 100 of 5000 rows (maxRows cap 100 reached). Do not compute full totals from "
            "truncated rows \u2014 add a tighter date range, filter, or GROUP BY, or raise maxRows (up to 1000).");
  routes["/v1/query"] = {200, R"({"columns":[{"name":"n","type":"BIGINT"}],"rows":[["1"],["2"]],"totalRows":2.0})"};
  std::filesystem::remove(socket());
  test::StubEngine again(*runtime, socket(), answers());
  auto whole = run({{"query", "SELECT 1"}});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->get()["row_count"], 2);
  EXPECT_EQ(whole->get()["truncated"], false);
  EXPECT_FALSE(whole->get().contains("truncation_notice"));
}

TEST_F(McpQueryWarehouse, EngineErrorsAreReworded) {
  const std::string faster =
      " To make it faster, add a date filter or GROUP BY, or query a per-source model (find_items with kinds "
      "[\"model\"]) instead of models.ads.";
  struct Case {
    unsigned status;
    std::string error;
    std::string text;
  } cases[] = {
      {408, "The query took longer than 30 seconds and was stopped.",
       "The query took longer than 30 seconds and was stopped." + faster},
      {400,
       "Catalog Error: Scalar Function with name timezone does not exist!\nDid you mean \"...\"? It exists in the icu "
       "extension",
       "Catalog Error: Scalar Function with name timezone does not exist! The warehouse on this Mac has no time-zone "
       "functions, and extensions cannot be loaded. For today, use CAST(CAST(now() AS TIMESTAMP) AS DATE); for the "
       "time now in UTC, CAST(now() AS TIMESTAMP)."},
      {400, "Table INFORMATION_SCHEMA.columns is not allowed",
       "Table INFORMATION_SCHEMA.columns is not allowed. To see a table's or model's columns, use get_item on the "
       "table or model."},
      {400, "Only SELECT statements are allowed.", "Only SELECT statements are allowed."},
  };
  for (const auto& c : cases) {
    routes["/v1/query"] = {c.status, Json{{"error", c.error}}.dump()};
    test::StubEngine engine(*runtime, socket(), answers());
    auto outcome = run({{"query", "SELECT 1"}});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.text);
    std::filesystem::remove(socket());
  }
  std::vector<rt::http::Reply> held;
  std::mutex mutex;
  test::StubEngine stalled(*runtime, socket(), [&](const rt::http::Request&, rt::http::Reply r) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(r));
  });
  auto slow = run({{"query", "SELECT 1"}}, [](std::string_view) { return std::chrono::milliseconds(200); });
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(),
            "POST /v1/query took longer than 35 s, so qel-desktop stopped waiting. qel may be busy with a sync, a "
            "report or another query; try again in a moment." +
                faster);
  std::lock_guard lock(mutex);
  held.clear();
}

}  // namespace
