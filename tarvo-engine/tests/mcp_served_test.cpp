// query_warehouse on a served engine, through an MCP session over pipes:
// its argument checks, typed cells, the row cap with its notice, the slow
// query, every statement the warehouse refuses, the rewordings, and the
// chat's in-process calls giving the same JSON.
#include <chrono>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/mcp/catalogue.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/results.hpp"
#include "engine/mcp/tool_calls.hpp"
#include "rt/asio.hpp"
#include "served_fixture.hpp"
#include "sqltext/quote.hpp"
#include "support/mcp_session.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace tarvo_engine::mcp;

const std::string kFaster =
    " To make it faster, add a date filter or GROUP BY, or query a per-source model (find_items with kinds "
    "[\"model\"]) instead of models.ads.";

class McpServedQueryWarehouse : public test::ServedFixture {
 protected:
  // Studio's time limit of the served engine: the engine's own, which no
  // query of these tests comes near, however loaded the machine.
  virtual std::chrono::milliseconds studio_limit() const { return std::chrono::seconds(30); }
  void SetUp() override {
    ServedFixture::SetUp();
    serve_with_studio_limit(studio_limit());
    auto conn = state_->workspace().warehouse();
    auto made = conn->query(
        "CREATE TABLE raw.orders AS SELECT range AS id, range % 7 AS customer_id FROM range(5000);"
        "CREATE TABLE raw.big AS SELECT range AS id FROM range(200000)");
    ASSERT_TRUE(made) << made.error().chain();
    mcp = std::make_unique<test::McpSession>(*runtime_, dir_.path());
    mcp->initialize();
  }
  void TearDown() override {
    mcp.reset();
    ServedFixture::TearDown();
  }
  // The tool result of one query_warehouse call.
  Json tool(Json arguments) {
    return mcp->request(++id, "tools/call",
                        {{"name", "query_warehouse"}, {"arguments", std::move(arguments)}})["result"];
  }
  // The tool's answer of a call that succeeded.
  Json answer(Json arguments) {
    Json result = tool(arguments);
    EXPECT_EQ(result["isError"], false) << arguments.dump() << ": " << result.dump();
    return Json::parse(result["content"][0]["text"].get<std::string>());
  }
  // The tool's error text of a call that failed.
  std::string error(Json arguments) {
    Json result = tool(arguments);
    EXPECT_EQ(result["isError"], true) << arguments.dump() << ": " << result.dump();
    return result["content"][0]["text"].get<std::string>();
  }
  // What the engine's query route itself answers for `sql`.
  rt::http::Response route(const std::string& sql) { return call("POST", "/v1/query", Json{{"sql", sql}}.dump()); }
  std::string hand_one(const std::string& sql) {
    auto reader = state_->workspace().reader();
    auto r = reader->query("SELECT (" + sql + ")::VARCHAR");
    EXPECT_TRUE(r) << r.error().chain();
    return r ? r->text(0, 0).value().value_or("NULL") : "";
  }

  std::unique_ptr<test::McpSession> mcp;
  int id = 0;
};

TEST_F(McpServedQueryWarehouse, ArgumentsAreRefusedWithTheirSentences) {
  for (const auto& c : test::query_warehouse_argument_errors()) {
    EXPECT_EQ(error(c.arguments), c.error) << c.arguments.dump();
  }
  Json whole = answer({{"query", "  SELECT id FROM raw.orders ORDER BY id  "}, {"maxRows", 1000.0}});
  EXPECT_EQ(whole["returned_rows"], 1000);
  EXPECT_EQ(whole["rows"][999], Json::array({999}));
}

TEST_F(McpServedQueryWarehouse, CellsAreTypedByTheirColumns) {
  Json a = answer({{"query",
                    "SELECT 42::INTEGER AS i, 1.5::DOUBLE AS d, true AS b, 12.50::DECIMAL(18,2) AS m, "
                    "[1, 2]::INTEGER[] AS l, {'a': 1} AS s, NULL::INTEGER AS n"}});
  EXPECT_EQ(a["rows"], Json::parse(R"([[42,1.5,true,"12.50",[1,2],{"a":1},null]])"));
  // The nested cells are what DuckDB itself writes as JSON.
  EXPECT_EQ(a["rows"][0][4].dump(), hand_one("SELECT to_json([1, 2]::INTEGER[])"));
  EXPECT_EQ(a["rows"][0][5].dump(), hand_one("SELECT to_json({'a': 1})"));
  EXPECT_EQ(a["columns"], Json::parse(R"j([{"name":"i","type":"INTEGER"},{"name":"d","type":"DOUBLE"},)j"
                                      R"j({"name":"b","type":"BOOLEAN"},{"name":"m","type":"DECIMAL(18,2)"},)j"
                                      R"j({"name":"l","type":"INTEGER[]"},{"name":"s","type":"STRUCT(a INTEGER)"},)j"
                                      R"j({"name":"n","type":"INTEGER"}])j"));
  EXPECT_EQ(a["source"], "sql");
  EXPECT_EQ(a["truncated"], false);
  EXPECT_EQ(a["returned_rows"], 1);
  EXPECT_EQ(a["row_count"], 1);
  EXPECT_TRUE(a["duration_ms"].is_number_unsigned()) << a.dump();
  EXPECT_FALSE(a.contains("truncation_notice"));
}

// An unsigned column past the signed 64-bit range (hashes are) is numbers
// all through, as DuckDB's own JSON writes them, not numbers up to 2^63 - 1
// and texts beyond.
TEST_F(McpServedQueryWarehouse, UnsignedCellsPastTheSignedRangeAreNumbers) {
  const std::string sql =
      "SELECT 9223372036854775806::UBIGINT + range::UBIGINT AS u FROM range(3) UNION ALL "
      "SELECT 18446744073709551615::UBIGINT UNION ALL SELECT hash('qel') ORDER BY u";
  Json a = answer({{"query", sql}});
  ASSERT_EQ(a["rows"].size(), 5u) << a.dump();
  EXPECT_EQ(a["columns"][0]["type"], "UBIGINT");
  Json column = Json::array();
  for (const auto& row : a["rows"]) {
    EXPECT_TRUE(row[0].is_number_unsigned()) << row.dump();
    column.push_back(row[0]);
  }
  EXPECT_EQ(column.dump(), hand_one("SELECT to_json(list(u ORDER BY u)) FROM (" + sql + ")"));
}

// The whole answer line of a call, byte for byte, over cells of every kind:
// escapes, characters past ASCII, numbers at their edges, nested and JSON
// values with their indentation, and the notice of rows past the cap.
TEST_F(McpServedQueryWarehouse, TheAnswerLineIsWrittenExactly) {
  const std::string sql =
      "SELECT * FROM (SELECT 42::INTEGER AS i, -7::BIGINT AS neg, 18446744073709551615::UBIGINT AS ub, "
      "170141183460469231731687303715884105727::HUGEINT AS huge, 1.5::DOUBLE AS d, 1e21::DOUBLE AS e, "
      "0.1::REAL AS r, -0.0::DOUBLE AS nz, 3.0::DOUBLE AS whole, 'inf'::DOUBLE AS inf, true AS b, "
      "12.50::DECIMAL(18,2) AS m, 'tab' || chr(9) || 'quote\" back\\ ' || chr(1) || chr(127) || "
      "' caf\u00e9 \u2603 \U0001F600 / ' || chr(10) AS s, [1, 2]::INTEGER[] AS l, [] :: INTEGER[] AS el, "
      "{'a': 1, 'b': [true, NULL], 'c': {'d': 'x'}} AS st, MAP {'k': 1.25} AS mp, "
      "'{\"x\": 1, \"x\": 2, \"y\": {\"z\": -0, \"u\": \"\\u00e9\\n\", \"f\": 2.50e3}, \"e\": {}, \"a\": []}'::JSON AS "
      "j, "
      "'\\xFF'::BLOB AS blob, NULL::INTEGER AS n, TIMESTAMP '2026-01-01 10:00:00' AS ts, 1 AS k "
      "UNION ALL SELECT 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, false, 0, '', [], [], {'a': 2, 'b': [], 'c': {'d': ''}}, "
      "MAP {'k': 0.5}, '[1, \"2\", [null]]', '', 3, TIMESTAMP '2026-01-02 00:00:00', 2) ORDER BY k";
  mcp->send({{"jsonrpc", "2.0"},
             {"id", 77},
             {"method", "tools/call"},
             {"params", {{"name", "query_warehouse"}, {"arguments", {{"query", sql}, {"maxRows", 1}}}}}});
  auto line = mcp->line();
  ASSERT_TRUE(line);
  // Only the engine's time of the run differs between runs.
  const std::string key = R"(\"duration_ms\": )";
  auto at = line->find(key);
  ASSERT_NE(at, std::string::npos) << *line;
  auto end = line->find_first_not_of("0123456789", at + key.size());
  line->replace(at + key.size(), end - at - key.size(), "0");
  const std::string expected =
      R"l({"jsonrpc":"2.0","id":77,"result":{"content":[{"type":"text","text":"{\n  \"source\": \"sql\",\n)l"
      R"l(  \"columns\": [\n    {\n      \"name\": \"i\",\n      \"type\": \"INTEGER\"\n    },\n    {\n   )l"
      R"l(   \"name\": \"neg\",\n      \"type\": \"BIGINT\"\n    },\n    {\n      \"name\": \"ub\",\n     )l"
      R"l( \"type\": \"HUGEINT\"\n    },\n    {\n      \"name\": \"huge\",\n      \"type\": \"HUGEINT\"\n )l"
      R"l(   },\n    {\n      \"name\": \"d\",\n      \"type\": \"DOUBLE\"\n    },\n    {\n      \"name\":)l"
      R"l( \"e\",\n      \"type\": \"DOUBLE\"\n    },\n    {\n      \"name\": \"r\",\n      \"type\": \"FL)l"
      R"l(OAT\"\n    },\n    {\n      \"name\": \"nz\",\n      \"type\": \"DOUBLE\"\n    },\n    {\n      )l"
      R"l(\"name\": \"whole\",\n      \"type\": \"DOUBLE\"\n    },\n    {\n      \"name\": \"inf\",\n     )l"
      R"l( \"type\": \"DOUBLE\"\n    },\n    {\n      \"name\": \"b\",\n      \"type\": \"BOOLEAN\"\n    })l"
      R"l(,\n    {\n      \"name\": \"m\",\n      \"type\": \"DECIMAL(18,2)\"\n    },\n    {\n      \"name)l"
      R"l(\": \"s\",\n      \"type\": \"VARCHAR\"\n    },\n    {\n      \"name\": \"l\",\n      \"type\": )l"
      R"l(\"INTEGER[]\"\n    },\n    {\n      \"name\": \"el\",\n      \"type\": \"INTEGER[]\"\n    },\n  )l"
      R"l(  {\n      \"name\": \"st\",\n      \"type\": \"STRUCT(a INTEGER, b BOOLEAN[], c STRUCT(d VARCHA)l"
      R"l(R))\"\n    },\n    {\n      \"name\": \"mp\",\n      \"type\": \"MAP(VARCHAR, DECIMAL(3,2))\"\n )l"
      R"l(   },\n    {\n      \"name\": \"j\",\n      \"type\": \"JSON\"\n    },\n    {\n      \"name\": \)l"
      R"l("blob\",\n      \"type\": \"BLOB\"\n    },\n    {\n      \"name\": \"n\",\n      \"type\": \"INT)l"
      R"l(EGER\"\n    },\n    {\n      \"name\": \"ts\",\n      \"type\": \"TIMESTAMP\"\n    },\n    {\n  )l"
      R"l(    \"name\": \"k\",\n      \"type\": \"INTEGER\"\n    }\n  ],\n  \"truncated\": true,\n  \"retu)l"
      R"l(rned_rows\": 1,\n  \"row_count\": 2,\n  \"rows\": [\n    [\n      42,\n      -7,\n      184467)l"
      R"l(44073709551615,\n      \"170141183460469231731687303715884105727\",\n      1.5,\n      1e+21,\)l"
      R"l(n      0.1,\n      -0.0,\n      3.0,\n      \"inf\",\n      true,\n      \"12.50\",\n      \"tab)l"
      R"l(\\tquote\\\" back\\\\ \\u0001)l"
      "\x7F"
      R"l( caf)l"
      "\xC3\xA9"
      R"l( )l"
      "\xE2\x98\x83"
      R"l( )l"
      "\xF0\x9F\x98\x80"
      R"l( / \\n\",\n      [\n        1,\n        2\n      ],\n      [],\n      {\n        \"a\": 1,\n    )l"
      R"l(    \"b\": [\n          true,\n          null\n        ],\n        \"c\": {\n          \"d\": \")l"
      R"l(x\"\n        }\n      },\n      {\n        \"k\": 1.25\n      },\n      {\n        \"x\": 2,\n  )l"
      R"l(      \"y\": {\n          \"z\": 0,\n          \"u\": \")l"
      "\xC3\xA9"
      R"l(\\n\",\n          \"f\": 2500.0\n        },\n        \"e\": {},\n        \"a\": []\n      },\n  )l"
      R"l(    \"\\\\xFF\",\n      null,\n      \"2026-01-01 10:00:00\",\n      1\n    ]\n  ],\n  \"duratio)l"
      R"l(n_ms\": 0,\n  \"truncation_notice\": \"Partial result: showing first 1 of 2 rows (maxRows cap 1 )l"
      R"l(reached). Do not compute full totals from truncated rows )l"
      "\xE2\x80\x94"
      R"l( add a tighter date range, filter, or GROUP BY, or raise maxRows (up to 1000).\"\n}"}],"isError")l"
      R"l(:false}})l";
  EXPECT_EQ(*line, expected);
}

TEST_F(McpServedQueryWarehouse, RowsPastTheCapCarryTheNotice) {
  Json a = answer({{"query", "SELECT * FROM raw.orders ORDER BY id"}});
  EXPECT_EQ(a["returned_rows"], 100);
  EXPECT_EQ(a["rows"].size(), 100u);
  EXPECT_EQ(a["row_count"], std::stoll(hand_one("SELECT count(*) FROM raw.orders")));
  EXPECT_EQ(a["row_count"], 5000);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_EQ(a["rows"][99], Json::array({99, 99 % 7}));
  EXPECT_EQ(a["truncation_notice"],
            "Partial result: showing first 100 of 5000 rows (maxRows cap 100 reached). Do not compute full totals from "
            "truncated rows \u2014 add a tighter date range, filter, or GROUP BY, or raise maxRows (up to 1000).");
}

// A thousand rows of 11 KB would make a line past the 10 MiB that the
// official SDK's stdio client reads: the answer keeps its first rows that
// fit and says it was cut for size; half as many rows come back whole.
TEST_F(McpServedQueryWarehouse, AnAnswerPastTheSizeLimitKeepsItsFirstRows) {
  const std::string body = "repeat('Lorem ipsum dolor sit amet. ', 400)";
  const std::string cell = hand_one(body);
  for (int rows : {1000, 500}) {
    const std::string sql = fmt::format("SELECT range AS i, {} AS body FROM range({}) ORDER BY i", body, rows);
    mcp->send({{"jsonrpc", "2.0"},
               {"id", ++id},
               {"method", "tools/call"},
               {"params", {{"name", "query_warehouse"}, {"arguments", {{"query", sql}, {"maxRows", 1000}}}}}});
    auto line = mcp->line();
    ASSERT_TRUE(line);
    EXPECT_LT(line->size(), std::size_t{10'485'760}) << rows;
    Json result = Json::parse(*line)["result"];
    ASSERT_EQ(result["isError"], false) << rows << " " << result.dump().substr(0, 2000);
    const std::string& text = result["content"][0]["text"].get_ref<const std::string&>();
    EXPECT_LE(Json(text).dump().size() - 2, tools::kAnswerBytes) << rows;
    Json a = Json::parse(text);
    EXPECT_EQ(a["row_count"], std::stoll(hand_one(fmt::format("SELECT count(*) FROM ({})", sql)))) << rows;
    const auto kept = a["returned_rows"].get<std::int64_t>();
    ASSERT_EQ(a["rows"].size(), static_cast<std::size_t>(kept));
    for (std::int64_t i = 0; i < kept; ++i) ASSERT_EQ(a["rows"][i], Json::array({i, cell})) << i;
    if (rows == 500) {
      EXPECT_EQ(kept, 500);
      EXPECT_EQ(a["truncated"], false);
      EXPECT_FALSE(a.contains("truncation_notice"));
      continue;
    }
    EXPECT_GT(kept, 500);
    EXPECT_LT(kept, 1000);
    EXPECT_EQ(a["truncated"], true);
    EXPECT_EQ(a["truncation_notice"],
              fmt::format("Partial result: showing first {} of 1000 rows (the answer's size limit was reached). Do "
                          "not compute full totals from truncated rows \u2014 select fewer or narrower columns, add a "
                          "tighter date range, filter, or GROUP BY.",
                          kept));
  }
  // The session goes on.
  EXPECT_EQ(answer({{"query", "SELECT 1 AS one"}})["rows"], Json::parse("[[1]]"));
}

// A second stands in for the 30 seconds: the query below never ends by
// itself, and the one after it takes a few milliseconds.
class McpServedQueryWarehouseShortLimit : public McpServedQueryWarehouse {
 protected:
  std::chrono::milliseconds studio_limit() const override { return std::chrono::seconds(1); }
};

TEST_F(McpServedQueryWarehouseShortLimit, AQueryPastTheTimeLimitIsReworded) {
  EXPECT_EQ(error({{"query", "SELECT count(*) FROM raw.big a, raw.big b, raw.big c WHERE a.id + b.id + c.id < 0"}}),
            "The query took longer than 30 seconds and was stopped." + kFaster);
  EXPECT_EQ(answer({{"query", "SELECT count(*) AS n FROM raw.orders"}})["rows"], Json::parse("[[5000]]"))
      << "the engine goes on";
}

// Each statement the warehouse refuses fails the call with the route's own
// sentence, changes nothing and shows no file.
TEST_F(McpServedQueryWarehouse, StatementsTheWarehouseRefusesFail) {
  const auto copied = dir_.path() / "copied.csv";
  const std::string select = "Only SELECT statements are allowed.";
  const std::string by_name =
      "Read warehouse tables by name; functions that run SQL text, name tables in text or read files are not allowed.";
  const std::pair<std::string, std::string> statements[] = {
      {"DELETE FROM raw.orders", select},
      {"SELECT 1; SELECT 2", "Run one SELECT statement at a time."},
      {"SELECT * FROM read_csv('/etc/passwd')", by_name},
      {"SELECT * FROM read_text('/etc/passwd')", by_name},
      {"ATTACH '/etc/passwd' AS p", select},
      {"COPY raw.orders TO " + sqltext::literal(copied.string()), select},
      {"PRAGMA database_list", select},
      {"INSTALL httpfs", select},
  };
  for (const auto& [sql, sentence] : statements) {
    std::string text = error({{"query", sql}});
    EXPECT_EQ(text, sentence) << sql;
    EXPECT_EQ(text.find("root:"), std::string::npos) << sql << ": " << text;
    auto direct = route(sql);
    EXPECT_EQ(direct.status, 400u) << sql;
    EXPECT_EQ(text, Json::parse(direct.body)["error"]) << sql;
  }
  EXPECT_EQ(hand_one("SELECT count(*) FROM raw.orders"), "5000");
  EXPECT_FALSE(std::filesystem::exists(copied));
}

// The warehouse has its time-zone functions, so only the catalog views are
// refused here (the time-zone wording is tried on the stub engine).
TEST_F(McpServedQueryWarehouse, CatalogViewsPointToGetItem) {
  const std::string hint = " To see a table's or model's columns, use get_item on the table or model.";
  EXPECT_EQ(error({{"query", "SELECT * FROM information_schema.tables"}}),
            "Table information_schema.tables does not exist. Studio reads the raw and models tables." + hint);
  EXPECT_EQ(error({{"query", "SELECT column_name FROM INFORMATION_SCHEMA.columns"}}),
            "Table INFORMATION_SCHEMA.columns does not exist. Studio reads the raw and models tables." + hint);
}

TEST_F(McpServedQueryWarehouse, InProcessCallsGiveTheSameJson) {
  ServerRecord record{EngineClient::create(dir_.path() / "engine.sock").value().acting_as("qel Chat"),
                      std::string("c1"), tool_list().value()};
  const Json cases[] = {
      {{"query", "SELECT id, customer_id FROM raw.orders ORDER BY id"}, {"maxRows", 3}},
      {{"query", "DELETE FROM raw.orders"}},
  };
  for (const auto& arguments : cases) {
    std::promise<InProcessOutcome> promise;
    auto future = promise.get_future();
    auto run = [](ServerRecord r, Json a, std::promise<InProcessOutcome> p) -> boost::asio::awaitable<void> {
      p.set_value(co_await call_tool_in_process(std::move(r), "query_warehouse", JsonValue(std::move(a))));
    };
    rt::co_spawn_detached(*runtime_, run(record, arguments, std::move(promise)));
    auto in_process = future.get();
    Json served = tool(arguments);
    EXPECT_EQ(in_process.is_error, served["isError"].get<bool>()) << arguments.dump();
    const std::string text = served["content"][0]["text"];
    if (in_process.is_error) {
      EXPECT_EQ(in_process.value.get(), (Json{{"error", text}}));
    } else {
      // duration_ms is each run's own time.
      Json mine = in_process.value.get();
      Json theirs = Json::parse(text);
      mine["duration_ms"] = theirs["duration_ms"];
      EXPECT_EQ(mine.dump(2), text);
    }
  }
}

}  // namespace
