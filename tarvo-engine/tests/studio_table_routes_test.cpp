// Studio's table and query routes on a served engine: the answers' shapes,
// every refusal with its sentence and nothing run, the data-quality guard,
// and statements stopped by time or memory while the engine goes on.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/quality.hpp"
#include "engine/quality/quality.hpp"
#include "served_fixture.hpp"
#include "sqlite/sqlite.hpp"
#include "support/address_space_cap.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;

class StudioTableRoutes : public test::ServedFixture {
 protected:
  // Studio's time limit of the served engine: the engine's own, which no
  // statement of these tests comes near, however loaded the machine.
  virtual std::chrono::milliseconds studio_limit() const { return std::chrono::seconds(30); }
  void SetUp() override {
    ServedFixture::SetUp();
    serve_with_studio_limit(studio_limit());
    sql("CREATE TABLE raw.orders AS SELECT range AS id, 'user' || range || '@example.com' AS email FROM range(3);"
        "CREATE TABLE raw.empty (id INTEGER);"
        "CREATE VIEW models.weekly AS SELECT id FROM raw.orders;"
        "CREATE VIEW models.slow AS SELECT count(*) AS n FROM range(100000000) a, range(100000000) b;"
        "CREATE SCHEMA IF NOT EXISTS identity; CREATE TABLE identity.customer_list (vuid VARCHAR)");
  }
  void sql(const std::string& text) {
    auto conn = state_->workspace().warehouse();
    auto r = conn->query(text);
    ASSERT_TRUE(r) << r.error().chain();
  }
  rt::http::Response query(const Json& body) { return call("POST", "/v1/query", body.dump()); }
  std::int64_t rows_of(const std::string& table) {
    auto conn = state_->workspace().warehouse();
    auto r = conn->query("SELECT count(*) FROM " + table);
    return r ? r->int64(0, 0).value().value_or(-1) : -1;
  }
};

TEST_F(StudioTableRoutes, AQueryAnswersOnePageOfTextCells) {
  auto r = query({{"sql", "SELECT 42 AS answer"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto page = Json::parse(r.body);
  EXPECT_EQ(page["columns"], Json::parse(R"([{"name":"answer","type":"INTEGER"}])"));
  EXPECT_EQ(page["rows"], Json::parse(R"([["42"]])"));
  EXPECT_EQ(page["totalRows"], 1);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["limit"], 1000);
  EXPECT_TRUE(page["durationMs"].is_number_unsigned());
  std::vector<std::string> keys;
  for (auto& [k, v] : page.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "rows", "totalRows", "offset", "limit", "durationMs"}));

  auto paged = query({{"sql", "SELECT id FROM orders ORDER BY id"}, {"offset", 1}, {"limit", 1}});
  ASSERT_EQ(paged.status, 200u) << paged.body;
  EXPECT_EQ(Json::parse(paged.body)["rows"], Json::parse(R"([["1"]])"));
  EXPECT_EQ(Json::parse(paged.body)["totalRows"], 3);
}

// Each bad input answers its sentence and runs nothing: the table that a
// statement would change keeps its rows.
TEST_F(StudioTableRoutes, BadInputsAreRefusedWithTheirSentenceAndRunNothing) {
  const std::string function =
      "The table function {} is not allowed. Read warehouse tables by name; range, generate_series and unnest are "
      "the table functions a statement may use.";
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string message;  // the JSON answer's error, or the start of a plain-text refusal
  } cases[] = {
      {"POST", "/v1/query", R"~({"sql": ""})~", 400, "Write a SELECT statement first."},
      {"POST", "/v1/query", R"~({"sql": "SELECT 1; SELECT 2"})~", 400, "Run one SELECT statement at a time."},
      {"POST", "/v1/query", R"~({"sql": "DELETE FROM raw.orders"})~", 400, "Only SELECT statements are allowed."},
      {"POST", "/v1/query", R"~({"sql": "SELECT * FROM other.t"})~", 400,
       "Table other.t does not exist. Studio reads the raw and models tables."},
      {"POST", "/v1/query", R"~({"sql": "SELECT * FROM memory.raw.t"})~", 400,
       "Only the raw and models tables can be read (memory.raw.t)."},
      {"POST", "/v1/query", R"~({"sql": "SELECT * FROM query('DELETE FROM raw.orders')"})~", 400,
       "Read warehouse tables by name; functions that run SQL text, name tables in text or read files are not "
       "allowed."},
      {"POST", "/v1/query", R"~({"sql": "SELECT * FROM checkpoint()"})~", 400,
       fmt::format(fmt::runtime(function), "checkpoint")},
      {"POST", "/v1/query", R"~({"sql": "SELECT * FROM attribution_credits('m1', 'purchase')"})~", 400,
       "attribution_credits: save an attribution model first (Data › Attribution)."},
      {"POST", "/v1/query", R"~({"sql": "SELECT 1", "limit": -1})~", 422, ""},
      {"POST", "/v1/query", R"~({"offset": 0})~", 422, ""},
      {"GET", "/v1/tables/raw/orders/preview?limit=-1", "", 400, ""},
      {"GET", "/v1/tables/identity/customer_list/preview", "", 404, "No such table."},
      {"GET", "/v1/tables/raw/nowhere/preview", "", 404, "No such table."},
      {"GET", "/v1/tables/RAW/orders", "", 404, "No such table."},
      {"GET", "/v1/tables/identity/customer_list/profile", "", 404, "No such table."},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    if (!c.message.empty()) {
      ASSERT_TRUE(Json::accept(r.body)) << r.body;
      EXPECT_EQ(Json::parse(r.body)["error"], c.message) << c.body;
    }
  }
  EXPECT_EQ(rows_of("raw.orders"), 3);
}

TEST_F(StudioTableRoutes, TablesDetailsProfilesAndPreviews) {
  auto tables = call("GET", "/v1/tables");
  ASSERT_EQ(tables.status, 200u) << tables.body;
  EXPECT_EQ(Json::parse(tables.body)["data"],
            Json::parse(R"([{"schema":"models","name":"slow","kind":"view","rows":null},)"
                        R"({"schema":"models","name":"weekly","kind":"view","rows":null},)"
                        R"({"schema":"raw","name":"empty","kind":"table","rows":0},)"
                        R"({"schema":"raw","name":"orders","kind":"table","rows":3}])"));
  auto detail = call("GET", "/v1/tables/raw/orders");
  ASSERT_EQ(detail.status, 200u) << detail.body;
  EXPECT_EQ(Json::parse(detail.body),
            Json::parse(R"({"schema":"raw","name":"orders","kind":"table","rows":3,)"
                        R"("columns":[{"name":"id","type":"BIGINT"},{"name":"email","type":"VARCHAR"}]})"));
  auto profile = call("GET", "/v1/tables/raw/orders/profile");
  ASSERT_EQ(profile.status, 200u) << profile.body;
  auto email = Json::parse(profile.body)["data"][1];
  EXPECT_EQ(email["name"], "email");
  EXPECT_EQ(email["fillPercent"], 100.0);
  EXPECT_EQ(email["nulls"], 0);
  EXPECT_EQ(email["sample"], "user0@example.com");

  struct Case {
    const char* query;
    std::size_t rows;
  } cases[] = {{"", 3}, {"?limit=0", 1}, {"?limit=2", 2}, {"?limit=10000", 3}};
  for (const auto& c : cases) {
    auto r = call("GET", std::string("/v1/tables/raw/orders/preview") + c.query);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto p = Json::parse(r.body);
    EXPECT_EQ(p["schema"], "raw");
    EXPECT_EQ(p["table"], "orders");
    EXPECT_EQ(p["columns"], Json::parse(R"(["id","email"])"));
    EXPECT_EQ(p["rows"].size(), c.rows) << c.query;
  }
  EXPECT_EQ(Json::parse(call("GET", "/v1/tables/raw/orders/preview?limit=1").body)["rows"],
            Json::parse(R"([["0","user0@example.com"]])"));
}

// A failing blocking check on a table guards the query, the preview and the
// profile (which shows sample values) before anything runs; the detail,
// which shows no values, does not consult it.
TEST_F(StudioTableRoutes, AFailingBlockingCheckGuardsQueriesAndPreviews) {
  auto done = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO sources (id, connector, name, created_at, updated_at) VALUES "
        "('s1', 'shop', 'Shop', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  });
  ASSERT_TRUE(done) << done.error().chain();
  auto id = control::add_check(state_->control(), {.source_id = "s1",
                                                   .model_id = std::nullopt,
                                                   .stream = "",
                                                   .subject_id = "raw.orders",
                                                   .name = "enough orders",
                                                   .kind = "row_count",
                                                   .config = Json{{"min", 10}, {"on_failure", "block"}}});
  ASSERT_TRUE(id && *id);
  auto check = control::quality_check(state_->control(), **id);
  ASSERT_TRUE(check && *check);
  ASSERT_TRUE(tarvo_engine::quality::check_now(*state_, **check));

  const std::string blocked = "This data is blocked by check \"enough orders\". A passing check restores access.";
  for (const auto& r : {query({{"sql", "SELECT o.id FROM orders o JOIN raw.empty e USING (id)"}}),
                        call("GET", "/v1/tables/raw/orders/preview"), call("GET", "/v1/tables/raw/orders/profile")}) {
    EXPECT_EQ(r.status, 403u) << r.body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"code", "data_quality_blocked"}, {"error", blocked}}));
  }
  EXPECT_EQ(call("GET", "/v1/tables/raw/orders").status, 200u);
  EXPECT_EQ(query({{"sql", "SELECT 1 AS one"}}).status, 200u);
}

// The time limit is the engine's (short here); past it the statement
// answers 408 and the next one runs.
// A second stands in for the 30 seconds: the statements below never end by
// themselves, and the one after them takes a few milliseconds.
class StudioTableRoutesShortLimit : public StudioTableRoutes {
 protected:
  std::chrono::milliseconds studio_limit() const override { return std::chrono::seconds(1); }
};

TEST_F(StudioTableRoutesShortLimit, StatementsPastTheTimeLimitAnswer408AndTheEngineGoesOn) {
  const std::string stopped = "The query took longer than 30 seconds and was stopped.";
  for (const auto& r : {query({{"sql", "SELECT count(*) FROM range(100000000) a, range(100000000) b"}}),
                        call("GET", "/v1/tables/models/slow/preview")}) {
    EXPECT_EQ(r.status, 408u) << r.body;
    EXPECT_EQ(Json::parse(r.body)["error"], stopped);
  }
  auto next = query({{"sql", "SELECT count(*) AS n FROM orders"}});
  ASSERT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(Json::parse(next.body)["rows"], Json::parse(R"([["3"]])"));
}

// A statement whose own error names the word is refused with that error at
// once, not said to have run past the time limit.
TEST_F(StudioTableRoutes, AnErrorThatNamesAnInterruptIsTheStatementsOwn) {
  struct Case {
    const char* sql;
    const char* in_error;  // a text DuckDB's own message holds
  } cases[] = {
      {"SELECT CAST('INTERRUPT' AS INTEGER) AS n", "Could not convert string 'INTERRUPT'"},
      {"SELECT error('Interrupted by the user') AS n", "Interrupted by the user"},
  };
  for (const auto& c : cases) {
    auto r = query({{"sql", c.sql}});
    EXPECT_EQ(r.status, 400u) << c.sql << ": " << r.body;
    EXPECT_NE(Json::parse(r.body)["error"].get<std::string>().find(c.in_error), std::string::npos) << r.body;
  }
}

// Each value is a text of well over a gigabyte, which DuckDB's memory limit
// does not count. Nothing in the engine bounds that; the test caps its own
// address space so that the statement meets the end of memory at once.
TEST_F(StudioTableRoutes, AStatementThatRunsOutOfMemoryAnswers503AndTheEngineGoesOn) {
  rt::http::Response r;
  {
    test::AddressSpaceCap cap(std::uint64_t{1536} << 20);
    if (!cap.capped()) GTEST_SKIP() << "the address space cannot be capped here";
    r = query({{"sql", "SELECT length(repeat(email, 100000000)) FROM orders"}});
  }
  EXPECT_EQ(r.status, 503u) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"code", "out_of_memory"},
                                       {"error", "qel did not have enough memory for this. Try again in a moment."}}));
  auto next = query({{"sql", "SELECT sum(length(email)) AS n FROM orders"}});
  EXPECT_EQ(next.status, 200u) << next.body;
}

}  // namespace
