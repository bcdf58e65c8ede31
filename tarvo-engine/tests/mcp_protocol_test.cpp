// The MCP session over pipes: versions, _meta, ping, cancellation, batches,
// methods nobody serves, and the end of the input.
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "support/mcp_session.hpp"
#include "support/process.hpp"

namespace {

using test::Json;
using ::testing::HasSubstr;

class McpProtocol : public ::testing::Test {
 protected:
  void SetUp() override { runtime = rt::Runtime::create({.workers = 4}).value(); }
  void TearDown() override { runtime->shutdown(); }
  std::filesystem::path folder() const { return t.path() / "ws"; }
  test::TempDir t;
  std::unique_ptr<rt::Runtime> runtime;
};

Json expected_capabilities() {
  return Json{{"tools", Json::object()},
              {"resources", Json::object()},
              {"extensions", {{"io.modelcontextprotocol/skills", Json::object()}}}};
}

TEST_F(McpProtocol, InitializeEchoesTheFourHandshakeVersionsAndOffersOnlyTheLatestForOthers) {
  struct Case {
    const char* requested;
    const char* answered;
  } cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2030-01-01", "2025-11-25"},
  };
  for (const auto& c : cases) {
    test::McpSession mcp(*runtime, folder());
    Json reply = mcp.initialize(c.requested);
    const Json& result = reply["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered) << c.requested;
    EXPECT_EQ(result["capabilities"], expected_capabilities()) << c.requested;
    EXPECT_EQ(result["serverInfo"], (Json{{"name", "qel-desktop"}, {"version", "0.3.16"}}));
    std::string instructions = result["instructions"];
    EXPECT_EQ(instructions.size(), 5787u);
    EXPECT_TRUE(instructions.ends_with("and get_item (kind skill).")) << c.requested;
    EXPECT_TRUE(mcp.finish().has_value());
  }
}

TEST_F(McpProtocol, ServerDiscoverAndTheMetaOfEachRequest) {
  test::McpSession mcp(*runtime, folder());
  Json discover = mcp.request(1, "server/discover", {{"_meta", test::modern_meta()}})["result"];
  EXPECT_EQ(discover["resultType"], "complete");
  EXPECT_EQ(discover["supportedVersions"],
            (Json{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  EXPECT_EQ(discover["capabilities"], expected_capabilities());
  EXPECT_EQ(discover["serverInfo"]["name"], "qel-desktop");
  EXPECT_EQ(discover["instructions"].get<std::string>().size(), 5787u);
  EXPECT_TRUE(discover["ttlMs"].is_number_integer());
  EXPECT_EQ(discover["cacheScope"], "public");

  Json list = mcp.request(2, "tools/list", {{"_meta", test::modern_meta()}})["result"];
  EXPECT_EQ(list["resultType"], "complete");
  EXPECT_EQ(list["tools"].size(), 50u);
  EXPECT_TRUE(list.contains("ttlMs"));

  Json unknown = mcp.request(3, "tools/list", {{"_meta", test::modern_meta("2099-01-01")}});
  EXPECT_EQ(unknown["error"]["code"], -32022);
  EXPECT_EQ(unknown["error"]["data"]["requested"], "2099-01-01");
  EXPECT_EQ(unknown["error"]["data"]["supported"], discover["supportedVersions"]);

  EXPECT_EQ(mcp.request(4, "tools/list")["error"]["code"], -32602) << "no _meta and no initialize";
  EXPECT_EQ(mcp.request(5, "server/discover")["error"]["code"], -32602);
  Json no_capabilities = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  EXPECT_EQ(mcp.request(6, "tools/list", {{"_meta", no_capabilities}})["error"]["code"], -32602);
  EXPECT_EQ(mcp.request(7, "prompts/list", {{"_meta", test::modern_meta()}})["error"]["code"], -32601);
  EXPECT_TRUE(mcp.finish().has_value());
}

TEST_F(McpProtocol, PingMethodsNobodyServesAndLegacyResultsWithoutCacheHints) {
  test::McpSession mcp(*runtime, folder());
  EXPECT_EQ(mcp.request(0, "ping")["result"], Json::object()) << "ping before initialize";
  mcp.initialize("2025-06-18");
  EXPECT_EQ(mcp.request(1, "ping")["result"], Json::object());
  for (const char* method : {"prompts/list", "resources/subscribe", "tasks/get", "resources/templates/list"}) {
    Json reply = mcp.request(method, method);
    EXPECT_EQ(reply["error"]["code"], -32601) << method;
  }
  Json list = mcp.request(2, "tools/list", {{"cursor", "anything"}})["result"];
  EXPECT_EQ(list["tools"].size(), 50u);
  EXPECT_FALSE(list.contains("nextCursor"));
  EXPECT_FALSE(list.contains("resultType"));
  EXPECT_FALSE(list.contains("ttlMs"));
  EXPECT_TRUE(mcp.finish().has_value());
}

TEST_F(McpProtocol, BatchesOnlyIn20250326) {
  {
    test::McpSession mcp(*runtime, folder());
    mcp.initialize("2025-03-26");
    mcp.send_line(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
                  R"({"jsonrpc":"2.0","id":2,"method":"nothing/here"}])");
    Json batch = Json::parse(mcp.line().value());
    ASSERT_TRUE(batch.is_array());
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["id"], 1);
    EXPECT_EQ(batch[0]["result"], Json::object());
    EXPECT_EQ(batch[1]["error"]["code"], -32601);
  }
  test::McpSession mcp(*runtime, folder());
  mcp.initialize("2025-06-18");
  mcp.send_line(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  Json refused = Json::parse(mcp.line().value());
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_TRUE(refused["id"].is_null());
}

// Answers of the peer's in a batch are left unanswered, as one sent alone
// is; an element that is neither is still refused.
TEST_F(McpProtocol, AnswersInABatchAreLeftUnanswered) {
  test::McpSession mcp(*runtime, folder());
  mcp.initialize("2025-03-26");
  mcp.send_line(R"([{"jsonrpc":"2.0","id":4,"method":"ping"},{"jsonrpc":"2.0","id":6,"result":{}},)"
                R"({"jsonrpc":"2.0","id":"x","error":{"code":-1,"message":"no"}},7])");
  Json batch = Json::parse(mcp.line().value());
  ASSERT_TRUE(batch.is_array()) << batch.dump();
  ASSERT_EQ(batch.size(), 2u) << batch.dump();
  EXPECT_EQ(batch[0], Json::parse(R"({"jsonrpc":"2.0","id":4,"result":{}})"));
  EXPECT_EQ(batch[1],
            Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"));
  // A batch of answers alone has no answer: the next line is the ping's.
  mcp.send_line(
      R"([{"jsonrpc":"2.0","id":6,"result":{}},{"jsonrpc":"2.0","id":8,"error":{"code":-1,"message":"no"}}])");
  EXPECT_EQ(mcp.request(9, "ping"), Json::parse(R"({"jsonrpc":"2.0","id":9,"result":{}})"));
}

// A number id is answered in the digits the peer wrote, past the 64-bit
// range too, whether the session or the handler answers it, alone or in a
// batch; a text id as the same text.
TEST_F(McpProtocol, IdsAreAnsweredAsTheyWereWritten) {
  const char* ids[] = {"123456789012345678901234567890",
                       "-9223372036854775809",
                       "18446744073709551616",
                       "18446744073709551615",
                       "-7",
                       "1.50",
                       "1e3",
                       R"("é x")",
                       R"("12345678901234567890123")"};
  test::McpSession mcp(*runtime, folder());
  mcp.initialize("2025-03-26");
  for (const char* id : ids) {
    mcp.send_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id));
    EXPECT_EQ(mcp.line(), fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id)) << id;
    mcp.send_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"nothing/here"}})", id));
    EXPECT_EQ(mcp.line(),
              fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found: )"
                          R"(nothing/here"}}}})",
                          id))
        << id;
  }
  mcp.send_line(R"([{"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"id":2.5}}},7,)"
                R"({"id":98765432109876543210,"jsonrpc":"2.0","method":"nothing/here"},)"
                R"({"jsonrpc":"2.0","method":"ping","id":1.0e400000}])");
  EXPECT_EQ(mcp.line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})")
      << "a number no double holds";
  mcp.send_line(R"([{"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"id":2.5}}},7,)"
                R"({"id":98765432109876543210,"jsonrpc":"2.0","method":"nothing/here"},)"
                R"({"jsonrpc":"2.0","method":"ping","id":4.0E0}])");
  EXPECT_EQ(mcp.line(), R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}},)"
                        R"({"jsonrpc":"2.0","id":98765432109876543210,"error":{"code":-32601,"message":)"
                        R"("Method not found: nothing/here"}},{"jsonrpc":"2.0","id":4.0E0,"result":{}}])");
  // A member named twice counts as its last, as the message is read: a
  // written double before it is not what the request is answered under.
  mcp.send_line(R"([{"jsonrpc":"2.0","id":1.5,"id":"x","method":"ping"},)"
                R"({"jsonrpc":"2.0","id":1.25,"id":3,"method":"ping"},)"
                R"({"jsonrpc":"2.0","id":0.5,"id":2.50,"method":"ping"}])");
  EXPECT_EQ(mcp.line(), R"([{"jsonrpc":"2.0","id":"x","result":{}},{"jsonrpc":"2.0","id":3,"result":{}},)"
                        R"({"jsonrpc":"2.0","id":2.50,"result":{}}])");
}

TEST_F(McpProtocol, AStalledCallHoldsBackNoOtherAndCancellationEndsIt) {
  std::mutex mutex;
  std::vector<rt::http::Reply> held;
  std::filesystem::create_directories(folder());
  test::StubEngine engine(*runtime, folder() / "engine.sock", [&](const rt::http::Request& req, rt::http::Reply r) {
    if (req.target == "/v1/query") {
      std::lock_guard lock(mutex);
      held.push_back(std::move(r));  // never answered while the test runs
    } else {
      r(rt::http::Response::json(200, "{}"));
    }
  });
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  mcp.send(Json{{"jsonrpc", "2.0"},
                {"id", 10},
                {"method", "tools/call"},
                {"params", {{"name", "query_warehouse"}, {"arguments", {{"query", "SELECT 1"}}}}}});
  ASSERT_TRUE(test::eventually([&] { return !engine.requests_to("/v1/query").empty(); }));
  // Answered while the call stalls.
  EXPECT_EQ(mcp.request(11, "ping")["result"], Json::object());
  EXPECT_EQ(mcp.request(12, "tools/list")["result"]["tools"].size(), 50u);
  mcp.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 10}}}});
  // Once cancelled, nothing holds the session open, and the cancelled call
  // is never answered.
  EXPECT_TRUE(mcp.finish().has_value());
  EXPECT_EQ(mcp.line(std::chrono::milliseconds(200)), std::nullopt);
  std::lock_guard lock(mutex);
  held.clear();
}

// A request of a batch is cancelled by its id as one sent alone is: the
// batch's answer leaves it out, and a batch left with nothing to answer
// has no answer at all.
TEST_F(McpProtocol, ACancelledRequestOfABatchIsLeftOutOfItsAnswer) {
  std::mutex mutex;
  std::vector<rt::http::Reply> held;
  std::filesystem::create_directories(folder());
  test::StubEngine engine(*runtime, folder() / "engine.sock", [&](const rt::http::Request& req, rt::http::Reply r) {
    if (req.target == "/v1/query") {
      std::lock_guard lock(mutex);
      held.push_back(std::move(r));  // never answered while the test runs
    } else {
      r(rt::http::Response::json(200, "{}"));
    }
  });
  test::McpSession mcp(*runtime, folder());
  mcp.initialize("2025-03-26");
  const std::string stalled =
      R"({"jsonrpc":"2.0","id":%,"method":"tools/call","params":{"name":"query_warehouse","arguments":{"query":"SELECT 1"}}})";
  auto call = [&](int id) {
    std::string text = stalled;
    return text.replace(text.find('%'), 1, std::to_string(id));
  };
  mcp.send_line("[" + call(20) + R"(,{"jsonrpc":"2.0","id":21,"method":"ping"},7])");
  ASSERT_TRUE(test::eventually([&] { return engine.requests_to("/v1/query").size() == 1; }));
  mcp.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 20}}}});
  EXPECT_EQ(mcp.line(), R"([{"jsonrpc":"2.0","id":21,"result":{}},)"
                        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}])");

  mcp.send_line("[" + call(22) + "]");
  ASSERT_TRUE(test::eventually([&] { return engine.requests_to("/v1/query").size() == 2; }));
  mcp.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 22}}}});
  mcp.send(Json{{"jsonrpc", "2.0"}, {"id", 23}, {"method", "ping"}});
  // Every line the session wrote is there once it has ended: the ping's
  // answer alone, with no empty batch before or after it.
  EXPECT_TRUE(mcp.finish().has_value());
  EXPECT_EQ(mcp.line(), R"({"jsonrpc":"2.0","id":23,"result":{}})");
  EXPECT_EQ(mcp.line(), std::nullopt);
  std::lock_guard lock(mutex);
  held.clear();
}

TEST_F(McpProtocol, TwoCallsSentBackToBackBothAnswerUnderTheirOwnIds) {
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  for (int id : {1, 2}) {
    mcp.send(Json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "tools/call"},
                  {"params", {{"name", "query_warehouse"}, {"arguments", {{"query", "SELECT 1"}}}}}});
  }
  for (int id : {2, 1}) {
    Json reply = mcp.answer(id);
    EXPECT_EQ(reply["result"]["isError"], true) << id;
    EXPECT_THAT(reply["result"]["content"][0]["text"].get<std::string>(), HasSubstr("isn't running on this Mac"));
  }
}

TEST_F(McpProtocol, MalformedLinesAreAnsweredAndTheSessionGoesOn) {
  test::McpSession mcp(*runtime, folder());
  mcp.send_line("{not json");
  EXPECT_EQ(Json::parse(mcp.line().value())["error"]["code"], -32700);
  mcp.initialize();
  EXPECT_EQ(mcp.request(1, "tools/list", Json::array())["error"]["code"], -32602) << "params that are no object";
  EXPECT_EQ(mcp.request(2, "ping")["result"], Json::object());
}

// Half of a surrogate pair escaped without its other half is read as the
// replacement character, as the peers' own JSON readers write it out, so
// the request is answered under its id; whole pairs, escaped backslashes
// and quotes around them stay as they were written.
TEST_F(McpProtocol, AnEscapedHalfOfASurrogatePairReadsAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string written, read;
  };
  const std::vector<Case> cases = {
      {R"(\ud800)", fffd},
      {R"(\uDC00x)", fffd + "x"},
      {R"(\uDBFF\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
      {R"(\udc00\ud800)", fffd + fffd},
      {R"(\ud83d\ude00\ud83d)", "\xF0\x9F\x98\x80" + fffd},
      {R"(\\ud800\ud800)", "\\ud800" + fffd},
      {R"(\"\ud800\\)", "\"" + fffd + "\\"},
  };
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    mcp.send_line(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"a{}"}}}})", id, c.written));
    Json answer = mcp.answer(id, std::chrono::seconds(2));
    EXPECT_EQ(answer["error"]["message"], "qel has no tool a" + c.read + " on this Mac") << c.written;
  }
  // The same half in a message that is no JSON for another reason.
  mcp.send_line(R"({"jsonrpc":"2.0","method":"ping","params":{"x":"\ud800",},"id":99})");
  EXPECT_EQ(mcp.line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_EQ(mcp.request(100, "ping")["result"], Json::object());
}

// A line that is no JSON as a whole is answered as a parse error under the
// id its object names before the fault, which the peer can match to its
// request; without one (an id after the fault, of another kind, inside
// params, or in a batch) under a null id.
TEST_F(McpProtocol, AParseErrorIsAnsweredUnderAnIdWrittenBeforeTheFault) {
  struct Case {
    std::string line, id;
  };
  const std::string digits(400, '9');
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"query_warehouse","arguments":{"maxRows":1e400}}})",
       "5"},
      {R"({"jsonrpc":"2.0","id":"s","method":"ping","params":{"n":)" + digits + "}}", R"("s")"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"params\":{\"x\":\"\xFF\"}}", "7"},
      {R"({"jsonrpc":"2.0","id":2.50,"method":"ping","params":{)", "2.50"},
      {R"({"id":1,"id":"b","x":1e400})", R"("b")"},
      {R"({"jsonrpc":"2.0","method":"ping","x":1e400,"id":9})", "null"},
      {R"({"jsonrpc":"2.0","id":true,"x":1e400})", "null"},
      {R"({"id":3,"id":{"a":1},"x":1e400})", "null"},
      {R"({"jsonrpc":"2.0","method":"ping","params":{"id":3,"x":1e400}})", "null"},
      {R"([{"jsonrpc":"2.0","id":4,"method":"ping","x":1e400}])", "null"},
  };
  test::McpSession mcp(*runtime, folder());
  mcp.initialize("2025-03-26");
  for (const auto& c : cases) {
    mcp.send_line(c.line);
    EXPECT_EQ(mcp.line(),
              fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32700,"message":"Parse error"}}}})", c.id))
        << c.line;
  }
  EXPECT_EQ(mcp.request(100, "ping")["result"], Json::object());
}

// Lines reach the server in pieces of any size: one longer than a read,
// its end in a later read together with the next line, a line cut right
// after its end, and blank and CRLF lines between them.
TEST_F(McpProtocol, LinesCutAnywhereByTheReadsAreEachAnsweredOnce) {
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  auto ping = [](int id, std::size_t pad) {
    return Json{
        {"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}, {"params", {{"_meta", {{"pad", std::string(pad, 'x')}}}}}}
        .dump();
  };
  const std::string first = ping(1, 300'000);
  mcp.send_bytes(std::string_view(first).substr(0, 70'000));
  mcp.send_bytes(std::string_view(first).substr(70'000, 140'000));
  mcp.send_bytes(std::string(std::string_view(first).substr(210'000)) + "\n" + ping(2, 10));
  mcp.send_bytes("\r\n\n  \n" + ping(3, 100'000) + "\r\n");
  mcp.send_bytes(ping(4, 0));
  mcp.send_bytes("\n");
  for (int id = 1; id <= 4; ++id) {
    auto line = mcp.line();
    ASSERT_TRUE(line) << id;
    Json reply = Json::parse(*line);
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["result"], Json::object()) << id;
  }
  EXPECT_FALSE(mcp.line(std::chrono::milliseconds(200))) << "blank lines are no messages";
}

// An object that is neither a request, a notification nor an answer is an
// invalid request, answered under a null id, alone or in a batch; a
// notification is left unanswered.
TEST_F(McpProtocol, InvalidRequestObjectsAreAnsweredAndNotificationsAreNot) {
  test::McpSession mcp(*runtime, folder());
  mcp.initialize("2025-03-26");
  const Json invalid =
      Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  for (const char* line : {R"({"jsonrpc":"2.0","method":5})", R"({"jsonrpc":"2.0","method":null,"params":{}})",
                           R"({"jsonrpc":"2.0","method":["ping"]})", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
                           R"({"jsonrpc":"2.0"})", R"(7)"}) {
    mcp.send_line(line);
    // A notification sent after it is not answered, so the next line is the
    // invalid one's.
    mcp.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    auto answer = mcp.line(std::chrono::seconds(2));
    ASSERT_TRUE(answer) << line << " was not answered";
    EXPECT_EQ(Json::parse(*answer), invalid) << line;
  }
  mcp.send_line(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":5},)"
                R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"}])");
  auto batch = mcp.line();
  ASSERT_TRUE(batch);
  EXPECT_EQ(Json::parse(*batch),
            Json::array({Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"), invalid, invalid}));
  EXPECT_EQ(mcp.request(2, "ping")["result"], Json::object());
}

// A message nested far deeper than any tool's arguments is answered as
// unreadable, under the id it names before it nests too deep, instead of
// ending the server on its stack; one at the limit is read.
TEST_F(McpProtocol, AMessageNestedTooDeepIsAnsweredAndTheSessionGoesOn) {
  test::McpSession mcp(*runtime, folder());
  mcp.initialize();
  auto call_nested = [&](int id, std::size_t depth) {
    mcp.send_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping","params":{{"_meta":{{"x":{}{}}}}}}})", id,
                              std::string(depth, '['), std::string(depth, ']')));
    return Json::parse(mcp.line().value());
  };
  auto deep = call_nested(1, 200'000);
  EXPECT_EQ(deep["error"]["code"], -32700);
  EXPECT_EQ(deep["error"]["message"], "Parse error: the message nests more than 128 levels deep.");
  EXPECT_EQ(deep["id"], 1);
  EXPECT_EQ(call_nested(2, 125)["result"], Json::object());
  auto past = call_nested(3, 126);
  EXPECT_EQ(past["error"]["code"], -32700);
  EXPECT_EQ(past["id"], 3);
  // An id written after the place where the line nests too deep is not read.
  mcp.send_line(fmt::format(R"({{"jsonrpc":"2.0","method":"ping","params":{{"x":{}{}}},"id":5}})",
                            std::string(200, '['), std::string(200, ']')));
  EXPECT_EQ(Json::parse(mcp.line().value())["id"], nullptr);
  EXPECT_EQ(mcp.request(4, "ping")["result"], Json::object());
}

// `tarvo-engine mcp` with its input kept open and its output read through a
// pipe whose reader may be closed.
class McpChild {
 public:
  McpChild(const test::TempDir& t, const std::filesystem::path& folder) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The engine starts with the signals' own actions, whatever the test's are.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string bin = test::engine_binary().string();
    std::vector<std::string> args = {bin, "mcp", "--workspace", folder.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = test::engine_environment(t);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data());
    EXPECT_EQ(spawned, 0) << bin;
    // A child that did not start has no id: -1 would signal every process
    // the user runs and wait for any child of the test.
    if (spawned != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~McpChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (to_ >= 0) ::close(to_);
    close_output();
  }
  void send(const Json& message) {
    std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::optional<Json> line() {
    std::string text;
    char c;
    while (::read(from_, &c, 1) == 1) {
      if (c == '\n') return Json::parse(text);
      text += c;
    }
    return std::nullopt;
  }
  void close_output() {
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }
  // The exit status (128 and the signal's number for a signal), or nothing
  // while it runs.
  std::optional<int> ended() {
    if (status_) return status_;
    int st;
    if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::optional<int> status_;
};

// An AI tool that stops reading the answers has left the session: the
// server stops serving, with a call still waiting on the engine and its
// input still open, and ends as a session that ended does, where the first
// answer written after that killed it by SIGPIPE.
TEST_F(McpProtocol, AReaderOfTheAnswersThatWentAwayEndsTheSession) {
  std::mutex mutex;
  std::vector<rt::http::Reply> held;
  std::filesystem::create_directories(folder());
  test::StubEngine engine(*runtime, folder() / "engine.sock", [&](const rt::http::Request& req, rt::http::Reply r) {
    if (req.target == "/v1/query") {
      std::lock_guard lock(mutex);
      held.push_back(std::move(r));  // never answered while the test runs
    } else {
      r(rt::http::Response::json(200, "{}"));
    }
  });
  McpChild mcp(t, folder());
  mcp.send(Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "initialize"},
                {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}}}});
  ASSERT_EQ(mcp.line().value()["id"], 1);
  mcp.send(Json{{"jsonrpc", "2.0"},
                {"id", 2},
                {"method", "tools/call"},
                {"params", {{"name", "query_warehouse"}, {"arguments", {{"query", "SELECT 1"}}}}}});
  ASSERT_TRUE(test::eventually([&] { return !engine.requests_to("/v1/query").empty(); }));
  mcp.close_output();
  mcp.send(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}});
  ASSERT_TRUE(test::eventually([&] { return mcp.ended().has_value(); }, std::chrono::seconds(30)))
      << "the server went on serving nobody";
  EXPECT_EQ(mcp.ended(), 0);
  std::lock_guard lock(mutex);
  held.clear();
}

// An AI tool may hand the server a non-blocking input or output: a read
// that finds nothing yet is no end of the input, and an output that is full
// is written once the reader takes what is there, not given up as a reader
// that went away.
TEST_F(McpProtocol, AnInputOrOutputThatWouldBlockIsWaitedOn) {
  struct Case {
    const char* name;
    bool input;
    bool output;
  } cases[] = {{"a non-blocking input", true, false}, {"a non-blocking output", false, true}};
  auto ping = [](int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id) + "\n"; };
  auto pong = [](int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id); };
  for (const auto& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    if (c.input) ASSERT_EQ(::fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
    if (c.output) ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    std::expected<void, errs::Error> served;
    std::thread server([&] { served = tarvo_engine::mcp::serve_mcp_stdio(*runtime, folder(), {}, in[0], out[1]); });
    auto send = [&](const std::string& line) {
      EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size())) << c.name;
    };
    // `count` bytes of the output, or fewer when nothing comes within the wait.
    auto take = [&](std::size_t count) {
      std::string got;
      while (got.size() < count) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) break;
        std::string chunk(count - got.size(), '\0');
        ssize_t n = ::read(out[0], chunk.data(), chunk.size());
        if (n <= 0) break;
        got.append(chunk, 0, static_cast<std::size_t>(n));
      }
      return got;
    };
    send(ping(1));
    EXPECT_EQ(take(pong(1).size() + 1), pong(1) + "\n") << c.name;
    send(ping(2));
    EXPECT_EQ(take(pong(2).size() + 1), pong(2) + "\n") << c.name;
    if (c.output) {
      // Filled from this end of the pipe, so that the next answer finds no room.
      std::size_t filled = 0;
      for (std::string filler(4096, 'x');;) {
        ssize_t n = ::write(out[1], filler.data(), filler.size());
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
      }
      EXPECT_EQ(errno, EAGAIN);
      send(ping(3));
      EXPECT_TRUE(test::eventually([&] {
        int queued = -1;
        return ::ioctl(in[0], FIONREAD, &queued) == 0 && queued == 0;
      })) << "the server did not read the request";
      std::string drained = take(filled);
      EXPECT_EQ(drained.size(), filled);
      EXPECT_EQ(drained.find_first_not_of('x'), std::string::npos);
      EXPECT_EQ(take(pong(3).size() + 1), pong(3) + "\n") << c.name;
    }
    ::close(in[1]);
    server.join();
    EXPECT_TRUE(served.has_value()) << c.name;
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(take(1), "") << c.name << ": nothing more was written";
    ::close(out[0]);
  }
}

TEST_F(McpProtocol, InputEndingBeforeAFirstRequestFails) {
  test::McpSession only_a_notification(*runtime, folder());
  only_a_notification.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  auto ended = only_a_notification.finish();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "starting the MCP server");
}

}  // namespace
