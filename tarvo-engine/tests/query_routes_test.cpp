#include "engine/api/query_routes.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "duck/duck.hpp"
#include "engine/semantic/contract.hpp"
#include "engine/workspace/workspace.hpp"
#include "query/bridge/prepare.hpp"
#include "query/catalog/catalog.hpp"
#include "served_fixture.hpp"
#include "support/built_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace qr = tarvo_engine::api::query_routes;

constexpr const char* kWarehouse = R"sql(
CREATE SCHEMA IF NOT EXISTS gold;
CREATE TABLE gold.events(vuid VARCHAR, person_key BIGINT, event_name VARCHAR, event_time TIMESTAMP,
                         properties VARCHAR, is_deleted BOOLEAN, utm_source VARCHAR);
INSERT INTO gold.events VALUES
  ('u1', 1, 'signup', '2024-03-09 14:00:00', '{}', false, 'ads'),
  ('u2', 2, 'signup', '2024-03-10 07:30:00', '{}', false, 'mail'),
  ('u3', 3, 'signup', '2024-03-11 03:30:00', '{}', false, 'ads');
CREATE SCHEMA IF NOT EXISTS models;
CREATE VIEW models.slow_events AS SELECT CAST(range % 1000 AS VARCHAR) AS vuid, range % 1000 AS person_key,
  CASE WHEN md5(CAST(range AS VARCHAR)) < '8' THEN 'signup' ELSE 'purchase' END AS event_name,
  make_timestamp(range) AS event_time, '{}' AS properties, false AS is_deleted, 'ads' AS utm_source
  FROM range(20000000000);
)sql";

std::string spec(const std::string& extra = "") {
  return std::string(R"({"version": 2, "id": "q", "timeRange": {"start": "2024-03-09", "end": "2024-03-12"},
    "reportType": "segmentation", "config": {"breakdownHierarchy": true},
    "dimensions": [{"id": "src", "field": {"kind": "property", "entityId": "e", "property": "utm_source"}}],
    "measures": [{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "total"}])") +
         extra + "}";
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class QueryRoutes : public test::ServedFixture {
 protected:
  void SetUp() override {
    start_with_warehouse();
    serve();
  }
  // The engine started over the test's warehouse tables, not yet served.
  void start_with_warehouse() {
    ServedFixture::SetUp();
    start();
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query(kWarehouse));
  }
};

TEST_F(QueryRoutes, CompileAndExecute) {
  auto compiled = call("POST", "/v1/query/compile", R"({"spec":)" + spec() + R"(,"timezone":"  ","now":" "})");
  ASSERT_EQ(compiled.status, 200u) << compiled.body;
  auto c = Json::parse(compiled.body);
  // A limit the query has none of is left out, never written as null: the
  // breakdown value limit always, the row limit when the request lifts it.
  EXPECT_EQ(keys(c),
            (std::vector<std::string>{"ok", "dialect", "sql", "resultRowLimit", "columns", "resolution", "timezone"}));
  EXPECT_EQ(c["dialect"], "duckdb");
  EXPECT_EQ(c["resultRowLimit"], 1000);
  auto unlimited =
      Json::parse(call("POST", "/v1/query/compile", R"({"spec":)" + spec() + R"(,"resultRowLimit":null})").body);
  EXPECT_EQ(keys(unlimited), (std::vector<std::string>{"ok", "dialect", "sql", "columns", "resolution", "timezone"}));

  auto executed = call("POST", "/v1/query/execute", R"({"spec":)" + spec() + R"(,"timezone":"UTC"})");
  ASSERT_EQ(executed.status, 200u) << executed.body;
  auto e = Json::parse(executed.body);
  EXPECT_EQ(e["ok"], true) << executed.body;
  EXPECT_EQ(keys(e)[0], "ok");
  EXPECT_EQ(keys(e), (std::vector<std::string>{"ok", "columns", "rows", "sql", "jobStats", "resolution", "receipt",
                                               "timezone"}));
  EXPECT_EQ(e["timezone"], "UTC");
  // ads and mail, and their roll-up.
  EXPECT_EQ(e["rows"].size(), 3U) << executed.body;
}

// The request as the list of its values may stop after the query: the rest
// take their defaults, as keys left out of the object do.
TEST_F(QueryRoutes, TheListOfTheValuesMayStopAfterTheQuery) {
  auto object = call("POST", "/v1/query/compile", R"({"spec":)" + spec() + R"(,"timezone":"UTC"})");
  ASSERT_EQ(object.status, 200u) << object.body;
  struct Case {
    std::string body;
  } cases[] = {{"[" + spec() + R"(, "UTC"])"}, {"[" + spec() + R"(, "UTC", null, 1000, false, {}])"}};
  for (const auto& c : cases) {
    auto listed = call("POST", "/v1/query/compile", c.body);
    ASSERT_EQ(listed.status, 200u) << c.body << ": " << listed.body;
    EXPECT_EQ(listed.body, object.body) << c.body;
  }
  auto none = call("POST", "/v1/query/compile", "[]");
  EXPECT_EQ(none.status, 422u) << none.body;
  EXPECT_NE(none.body.find("invalid length 0, expected struct GovernedQueryRequest with 6 elements"), std::string::npos)
      << none.body;
}

// The days a query counts are those of the zone it is asked in, whatever
// zone the machine's DuckDB sessions would take: 2024-03-09 02:00 UTC is in
// range in UTC and not in New York.
TEST_F(QueryRoutes, DaysOfTheQuerysZoneWhateverTheSessionsZone) {
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query(
        "CREATE OR REPLACE TABLE gold.events AS SELECT vuid, person_key, event_name, CAST(event_time AS TIMESTAMPTZ) "
        "AS event_time, properties, is_deleted, utm_source FROM gold.events;"
        "INSERT INTO gold.events VALUES ('u4', 4, 'signup', TIMESTAMPTZ '2024-03-09 02:00:00+00', '{}', false, "
        "'ads');"
        "SET GLOBAL TimeZone = 'America/New_York'"));
  }
  struct Case {
    const char* zone;
    const char* hand;
  } cases[] = {{"UTC", "timezone('UTC', event_time)"},
               {"America/New_York", "timezone('America/New_York', event_time)"}};
  for (const auto& c : cases) {
    auto conn = state_->workspace().reader();
    ASSERT_TRUE(conn);
    auto hand = conn->query(fmt::format(
        "SELECT CAST(COUNT(DISTINCT person_key) AS DOUBLE) FROM gold.events WHERE CAST({} AS DATE) BETWEEN DATE "
        "'2024-03-09' AND DATE '2024-03-12'",
        c.hand));
    ASSERT_TRUE(hand);
    const double expected = hand->float64(0, 0).value().value();
    auto r = call("POST", "/v1/query/execute", R"({"spec":)" + spec() + R"(,"timezone":")" + c.zone + R"("})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto e = Json::parse(r.body);
    double top = -1;
    for (const auto& row : e["rows"]) {
      if (row.is_array() && !row.empty() && row.back().is_number()) top = std::max(top, row.back().get<double>());
      if (row.is_object())
        for (const auto& [k, v] : row.items())
          if (v.is_number()) top = std::max(top, v.get<double>());
    }
    EXPECT_EQ(top, expected) << c.zone << ": " << r.body;
  }
}

// A filter naming an event by the key the semantic registry lists it under
// keeps that event's rows.
TEST_F(QueryRoutes, EventsNamedByTheRegistrysKeys) {
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query(
        "CREATE SCHEMA IF NOT EXISTS tarvo;"
        "CREATE TABLE tarvo.canonical_events (event_name VARCHAR, source_id VARCHAR, event_time TIMESTAMP, "
        "properties JSON);"
        "CREATE TABLE tarvo.canonical_event_producers (model_id VARCHAR, source_id VARCHAR, recipe VARCHAR, "
        "built_at TIMESTAMP);"
        "INSERT INTO tarvo.canonical_event_producers VALUES ('m1', 's1', 'r', TIMESTAMP '2026-01-01 00:00:00');"
        "INSERT INTO tarvo.canonical_events VALUES ('signup', 's1', TIMESTAMP '2024-03-09 14:00:00', '{}')"));
  }
  auto conn = state_->workspace().reader();
  ASSERT_TRUE(conn);
  auto hand = conn->query(
      "SELECT CAST(COUNT(*) AS DOUBLE) FROM gold.events WHERE event_name = 'signup' AND event_time >= TIMESTAMP "
      "'2024-03-09' AND event_time < TIMESTAMP '2024-03-13'");
  ASSERT_TRUE(hand);
  const double signups = hand->float64(0, 0).value().value();
  const std::string key = tarvo_engine::semantic::contract::event_key("s1", "signup");
  struct Case {
    std::string value;
    double total;
  } cases[] = {{key, signups}, {"signup", signups}, {std::string(32, 'a'), 0}};
  for (const auto& c : cases) {
    const std::string filters =
        fmt::format(R"(,"filters":[{{"id":"f","field":{{"kind":"property","entityId":"e","property":"event_name"}},)"
                    R"("operator":"eq","value":"{}"}}])",
                    c.value);
    auto r = call("POST", "/v1/query/execute", R"({"spec":)" + spec(filters) + R"(,"timezone":"UTC"})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto e = Json::parse(r.body);
    double total = 0;
    for (const auto& row : e["rows"]) {
      if (row.is_object() && row["grouping_id"] == 1) total = row["n"].get<double>();
    }
    EXPECT_EQ(total, c.total) << c.value << ": " << r.body;
  }
}

// Without a zone in the request the query counts the workspace's reporting
// zone, which falls back to the machine's when the workspace sets none.
TEST_F(QueryRoutes, TheReportingZoneWhenTheRequestNamesNone) {
  struct Case {
    std::optional<std::string> setting;
    std::string request;
    std::string zone;
  } cases[] = {
      {std::nullopt, "", "America/New_York"},
      {std::nullopt, R"(,"timezone":" ")", "America/New_York"},
      {"Asia/Tokyo", "", "Asia/Tokyo"},
      {"Asia/Tokyo", R"(,"timezone":"Europe/Paris")", "Europe/Paris"},
  };
  served.reset();  // asked through the router from here on
  for (const auto& c : cases) {
    test::EngineOptions options;
    options.machine_zone = [] { return std::optional<std::string>("America/New_York"); };
    if (c.setting) options.settings["time_zone"] = *c.setting;
    start(std::move(options));
    for (const char* route : {"/v1/query/compile", "/v1/query/execute"}) {
      auto r = ask("POST", route, R"({"spec":)" + spec() + c.request + "}", {{"Content-Type", "application/json"}});
      ASSERT_EQ(r.status, 200u) << route << ": " << r.body;
      EXPECT_EQ(Json::parse(r.body)["timezone"], c.zone) << route << c.request;
    }
  }
}

TEST_F(QueryRoutes, Refusals) {
  struct Case {
    std::string target, body;
    unsigned status;
    std::string error;  // empty: a plain-text refusal
  } cases[] = {
      {"/v1/query/compile", "{}", 422, ""},
      {"/v1/query/execute", R"({"timezone":"UTC"})", 422, ""},
      {"/v1/query/compile", R"({"spec":)" + spec() + R"(,"now":"2024-13-01T00:00:00Z"})", 400,
       "Invalid RFC3339 timestamp \"2024-13-01T00:00:00Z\" for `now`."},
      {"/v1/query/execute", R"({"spec":)" + spec() + R"(,"now":"yesterday"})", 400,
       "Invalid RFC3339 timestamp \"yesterday\" for `now`."},
      {"/v1/query/compile", R"({"spec":{"version":2}})", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(r.body)["error"], c.error);
    }
  }
}

// A regular expression the warehouse cannot read is the caller's to mend:
// answered 400 with the part at fault, where DuckDB's refusal of the
// statement was answered 500. One it reads answers as DuckDB does by hand.
TEST_F(QueryRoutes, AFilterPatternTheWarehouseCannotReadIsTheCallersToMend) {
  auto conn = state_->workspace().warehouse();
  ASSERT_TRUE(
      conn->query("CREATE TABLE gold.ad_data(v_date DATE, v_campaign_name VARCHAR, v_spend DOUBLE); "
                  "INSERT INTO gold.ad_data VALUES ('2024-03-09', 'Brand', 10), ('2024-03-10', 'Search', 4), "
                  "('2024-03-11', 'brand two', 6)"));
  auto query = [](const char* pattern) {
    return fmt::format(R"({{"timezone": "UTC", "spec": {{"version": 2, "id": "q",
        "timeRange": {{"start": "2024-03-09", "end": "2024-03-12"}}, "reportType": "segmentation", "config": {{}},
        "entities": [{{"id": "ads", "kind": "ads", "label": "Ads"}}],
        "filters": [{{"id": "f", "field": {{"kind": "property", "entityId": "ads", "property": "v_campaign_name"}},
                      "operator": "regex_contains", "value": {}}}],
        "measures": [{{"kind": "entity", "id": "spend", "dataType": "ads", "entityId": "ads", "aggregation": "sum",
                      "property": "v_spend"}}]}}}})",
                       Json(pattern).dump());
  };
  struct Case {
    const char* pattern;
    std::string refused;
  } cases[] = {
      {"(", "Filter \"f\" has a value that is not a regular expression the warehouse can read (at \"(\")."},
      {"[z-a]", "Filter \"f\" has a value that is not a regular expression the warehouse can read (at \"z-a\")."},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/query/execute", query(c.pattern));
    EXPECT_EQ(r.status, 400u) << c.pattern << "\n" << r.body;
    EXPECT_EQ(Json::parse(r.body).value("error", ""), c.refused) << r.body;
  }
  auto r = call("POST", "/v1/query/execute", query("(?i)^brand"));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto hand = conn->query(
      "SELECT CAST(SUM(v_spend) AS VARCHAR) FROM gold.ad_data WHERE "
      "regexp_matches(v_campaign_name, '(?i)^brand')");
  ASSERT_TRUE(hand) << hand.error().message();
  const auto rows = Json::parse(r.body)["rows"];
  ASSERT_EQ(rows.size(), 1u) << r.body;
  EXPECT_EQ(rows[0]["measure_0"].dump(), "16.0");
  EXPECT_EQ(*hand->text(0, 0), std::optional<std::string>("16.0"));
}

// A Segment report over ads compares a text column with a list of numbers
// as the column itself, as a report over events binds them: the warehouse
// cannot read its names as numbers, and the query is the caller's to mend,
// answered 400 with the sentence that asks for a value of the field's kind,
// as a report over events is answered. Equality with a number reads each
// name as a number, and a list of texts compares the column's text, as
// DuckDB answers by hand.
TEST_F(QueryRoutes, AListOfNumbersOnATextColumnIsTheCallersToMend) {
  auto conn = state_->workspace().warehouse();
  ASSERT_TRUE(
      conn->query("CREATE TABLE gold.ad_data(v_date DATE, v_campaign_name VARCHAR, v_spend DOUBLE); "
                  "INSERT INTO gold.ad_data VALUES ('2024-03-09', 'Brand', 10), ('2024-03-10', '7', 4), "
                  "('2024-03-11', '7.0', 6)"));
  auto query = [](const char* op, const char* value) {
    return fmt::format(R"({{"timezone": "UTC", "spec": {{"version": 2, "id": "q",
        "timeRange": {{"start": "2024-03-09", "end": "2024-03-12"}}, "reportType": "segmentation", "config": {{}},
        "entities": [{{"id": "ads", "kind": "ads", "label": "Ads"}}],
        "filters": [{{"id": "f", "field": {{"kind": "property", "entityId": "ads", "property": "v_campaign_name"}},
                      "operator": "{}", "value": {}}}],
        "measures": [{{"kind": "entity", "id": "spend", "dataType": "ads", "entityId": "ads", "aggregation": "sum",
                      "property": "v_spend"}}]}}}})",
                       op, value);
  };
  const std::string unreadable_value =
      "A value cannot be read as the type the query uses it as: give each filter a value of its field's kind (a "
      "number for a number field, a date (YYYY-MM-DD) or time for a time field, a text for a text field), and read "
      "as numbers or times only fields that hold them.";
  struct Case {
    const char* op;
    const char* value;
    const char* hand;  // the rows kept, over v_campaign_name; nothing when refused
  } cases[] = {
      {"in", "[7, 9]", nullptr},
      {"not_in", "[7]", nullptr},
      {"in", R"(["7", "9"])", "CAST(v_campaign_name AS VARCHAR) IN ('7', '9')"},
      {"eq", "7", "TRY_CAST(v_campaign_name AS DOUBLE) = 7"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/query/execute", query(c.op, c.value));
    if (c.hand == nullptr) {
      EXPECT_EQ(r.status, 400u) << c.op << " " << c.value << "\n" << r.body;
      EXPECT_EQ(Json::parse(r.body).value("error", ""), unreadable_value) << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200u) << c.op << " " << c.value << "\n" << r.body;
    auto hand = conn->query(fmt::format("SELECT CAST(SUM(v_spend) AS VARCHAR) FROM gold.ad_data WHERE {}", c.hand));
    ASSERT_TRUE(hand) << hand.error().message();
    const auto rows = Json::parse(r.body)["rows"];
    ASSERT_EQ(rows.size(), 1u) << r.body;
    EXPECT_EQ(std::optional<std::string>(rows[0]["measure_0"].dump()), *hand->text(0, 0)) << c.hand;
  }
}

TEST(QueryRouteParts, TimesAndErrors) {
  using namespace std::chrono;
  EXPECT_EQ(qr::parse_rfc3339("2024-03-10T07:30:00Z"), sys_days(2024y / 3 / 10) + 7h + 30min);
  EXPECT_EQ(qr::parse_rfc3339("2024-03-10T07:30:00.250+01:00"), sys_days(2024y / 3 / 10) + 6h + 30min);
  for (const char* bad : {"2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-03-10 07:30:00", "2024-03-10T07:30:00",
                          "2024-03-10T25:00:00Z", "2024-03-10T07:30:00.Z"}) {
    EXPECT_FALSE(qr::parse_rfc3339(bad)) << bad;
  }
  using tarvo_query::error::QueryError;
  auto unreachable = qr::map_query_error(QueryError::missing_field("no such field"));
  EXPECT_EQ(unreachable.status(), 400);
  EXPECT_EQ(unreachable.body(), R"({"code":"field_unreachable","error":"no such field"})");
  EXPECT_EQ(qr::map_query_error(QueryError::invalid_query("bad")).body(), R"({"error":"bad"})");
  EXPECT_EQ(qr::map_query_error(QueryError::timeout()).status(), 408);
  EXPECT_EQ(qr::map_query_error(QueryError::out_of_memory("Out of Memory Error")).status(), 503);
  EXPECT_EQ(qr::map_query_error(QueryError::execution("boom")).status(), 500);
}

// A slow table named by an override is stopped, at the limit or when a
// stop is asked for a client that has gone, long before the limit, and
// answered as the time-out; the reader then serves the next query.
TEST(QueryRouteParts, ASlowTableStopsAtTheLimitOrWhenItsClientHasGone) {
  struct Case {
    const char* label;
    std::chrono::milliseconds limit;
    bool gone;
  } cases[] = {{"the limit", std::chrono::milliseconds(500), false}, {"a client gone", std::chrono::seconds(30), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto db = duck::Database::open(":memory:").value();
    auto conn = duck::Connection::connect(db).value();
    ASSERT_TRUE(conn.query(kWarehouse));
    auto spec_doc = tarvo_query::spec::read_query_spec(spec());
    ASSERT_TRUE(spec_doc);
    tarvo_query::bridge::QueryContext context;
    context.timezone = "UTC";
    context.catalog = tarvo_query::catalog::CatalogSnapshot::from_connection(conn).value();
    context.table_overrides["events"] = {"models", "slow_events"};
    context.now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto prepared = tarvo_query::bridge::prepare(*spec_doc, context);
    ASSERT_TRUE(prepared) << prepared.error().display();
    std::stop_source client;
    if (c.gone) client.request_stop();
    auto started = std::chrono::steady_clock::now();
    auto run = qr::execute_with_deadline(*prepared, conn, 1000, c.limit, client.get_token());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().status(), 408);
    EXPECT_EQ(run.error().message(), "The query took longer than 30 seconds and was stopped.");
    EXPECT_LT(took, std::chrono::seconds(10));
    context.table_overrides.clear();
    auto quick = tarvo_query::bridge::prepare(*spec_doc, context);
    ASSERT_TRUE(quick);
    auto again =
        qr::execute_with_deadline(*quick, conn, 1000, std::chrono::seconds(30), std::stop_source().get_token());
    ASSERT_TRUE(again) << again.error().message();
  }
}

}  // namespace

namespace {

// A failing blocking check on the model that an override names refuses the
// query before it runs; without the override the query runs.
TEST_F(QueryRoutes, AGuardedTableNamedByAnOverrideIsRefused) {
  auto stored = state_->control().with([](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    return c.exec(
        "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('m1', 'Slow', 'slow_events', "
        "'SELECT 1', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');"
        "INSERT INTO data_quality_checks (id, model_id, stream, subject_id, check_name, check_kind, check_config, "
        "created_at, updated_at) VALUES ('c1', 'm1', 'slow_events', 'models.slow_events', 'kept', 'row_count', "
        "'{\"min\":1,\"on_failure\":\"block\"}', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');"
        "INSERT INTO data_quality_results (check_id, status, started_at, finished_at, result) VALUES ('c1', "
        "'failed', '2024-01-01T00:00:00Z', '2024-01-01T00:00:01Z', "
        "'{\"message\":\"too few\",\"metadata\":{\"check_policy\":{\"on_failure\":\"block\"}}}')");
  });
  ASSERT_TRUE(stored) << stored.error().chain();
  auto refused =
      call("POST", "/v1/query/execute",
           R"({"spec":)" + spec() + R"(,"tableOverrides":{"events":{"schema":"models","table":"slow_events"}}})");
  EXPECT_EQ(refused.status, 403u) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["code"], "data_quality_blocked");
  EXPECT_EQ(call("POST", "/v1/query/execute", R"({"spec":)" + spec() + "}").status, 200u);
}

// The query routes served with the answers they give seen as they go out,
// whether anyone reads them or not.
class QueryRoutesSeen : public QueryRoutes {
 protected:
  void SetUp() override {
    start_with_warehouse();
    served = std::make_unique<test::Served>(
        *runtime_, dir_.path() / "engine.sock", [this](rt::http::Request&& req, rt::http::Reply reply) {
          std::string target = req.target;
          {
            std::lock_guard lock(mutex_);
            ++asked_;
          }
          changed_.notify_all();
          handler_(std::move(req), [this, reply = std::move(reply), target](rt::http::Response r) {
            {
              std::lock_guard lock(mutex_);
              answered_.emplace_back(target, r.status);
            }
            changed_.notify_all();
            reply(std::move(r));
          });
        });
  }
  // Waits, at most `limit`, until `n` requests have reached the router.
  bool wait_asked(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return asked_ >= n; });
  }
  // Waits, at most `limit`, for the `n`th answer given; its status.
  std::optional<unsigned> wait_answer(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answered_.size() >= n; })) return std::nullopt;
    return answered_[n - 1].second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t asked_ = 0;
  std::vector<std::pair<std::string, unsigned>> answered_;
};

// Sends one request on a connection of its own and hangs up without reading
// the answer.
void ask_and_hang_up(const std::filesystem::path& socket, const std::string& target, const std::string& body,
                     const std::function<void()>& before_hanging_up) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string request =
      fmt::format("POST {} HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                  target, body.size(), body);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  before_hanging_up();
  ::close(fd);
}

// A query whose client hangs up while it runs is stopped then, not at the
// 30-second limit, on both query routes; its answer, which nobody reads, is
// the time-out's and no server fault, and the engine answers the next query
// as ever.
TEST_F(QueryRoutesSeen, AQueryWhoseClientHangsUpStopsLongBeforeTheLimit) {
  struct Case {
    const char* target;
    std::string body;
  } cases[] = {
      {"/v1/query", R"({"sql": "SELECT sum(a.range * b.range) FROM range(200000) a, range(200000) b"})"},
      {"/v1/query/execute",
       R"({"spec":)" + spec() + R"(,"tableOverrides":{"events":{"schema":"models","table":"slow_events"}}})"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    ++n;
    const auto sent = std::chrono::steady_clock::now();
    ask_and_hang_up(served->socket(), c.target, c.body,
                    [&] { ASSERT_TRUE(wait_asked(n, std::chrono::seconds(10))) << c.target; });
    auto status = wait_answer(n, std::chrono::seconds(15));
    ASSERT_TRUE(status) << c.target << ": still running";
    EXPECT_EQ(*status, 408u) << c.target;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(15)) << c.target;
  }
  auto next = call("POST", "/v1/query", R"({"sql": "SELECT 42 AS answer"})");
  ASSERT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(Json::parse(next.body)["rows"], Json::parse(R"([["42"]])"));
  auto executed = call("POST", "/v1/query/execute", R"({"spec":)" + spec() + R"(,"timezone":"UTC"})");
  EXPECT_EQ(executed.status, 200u) << executed.body;
}

}  // namespace

namespace {

// The events the engine builds from an uploaded source, before customer
// identity has run (so `vuid` is NULL in every row): five people sign up
// inside the range and four of them buy; one more signup has a blank user
// id, which the upload reads as none, and two events lie outside the range.
// Each answer is held against DuckDB SQL written by hand.
class QueryRoutesOverBuiltEvents : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open();
    auto source = add_csv_source(R"(id,name,ts,person,props
e1,signup,2024-03-09 10:00:00,u1,"{""plan"": ""free""}"
e2,purchase,2024-03-09 12:00:00,u1,{}
e3,signup,2024-03-10 09:00:00,u2,"{""plan"": ""pro""}"
e4,purchase,2024-03-10 10:00:00,u2,{}
e5,signup,2024-03-10 11:00:00,u3,{}
e6,purchase,2024-03-11 08:00:00,u3,{}
e7,signup,2024-03-11 09:00:00,u4,"{""plan"": ""free""}"
e8,purchase,2024-03-11 10:00:00,u4,{}
e9,signup,2024-03-12 09:00:00,u5,{}
e10,signup,2024-03-12 10:00:00,,{}
e11,purchase,2024-03-01 09:00:00,u1,{}
e12,signup,2024-03-20 09:00:00,u6,{}
)");
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(map_events(source, {{"event_name", "name"},
                                     {"timestamp", "ts"},
                                     {"user_id", "person"},
                                     {"insert_id", "id"},
                                     {"properties", "props"}})
                     .empty());
  }
  // The listed columns of each answer row, numbers as integers.
  std::vector<std::string> execute(const std::string& body, const std::vector<std::string>& keys) {
    auto r = call("POST", "/v1/query/execute",
                  R"({"timezone": "UTC", "spec": {"version": 2, "id": "q",
                      "timeRange": {"start": "2024-03-09", "end": "2024-03-12"}, )" +
                      body + "}}");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto answer = Json::parse(r.body);
    EXPECT_EQ(answer["ok"], true) << r.body;
    std::vector<std::string> rows;
    for (const auto& row : answer["rows"]) {
      std::string line;
      for (const auto& key : keys) {
        const auto& v = row[key];
        std::string cell = v.is_null()     ? "NULL"
                           : v.is_string() ? v.get<std::string>()
                                           : std::to_string(v.get<std::int64_t>());
        line += (line.empty() ? "" : "|") + cell;
      }
      rows.push_back(line);
    }
    return rows;
  }
};

// A person by hand: no vuid yet, so the user id, else the anonymous id; a blank is none.
constexpr const char* kPerson = "COALESCE(NULLIF(vuid, ''), NULLIF(user_id, ''), NULLIF(identifiers.anonymous_id, ''))";
constexpr const char* kInRange = "\"timestamp\" >= TIMESTAMP '2024-03-09' AND \"timestamp\" < TIMESTAMP '2024-03-13'";

TEST_F(QueryRoutesOverBuiltEvents, TheEventsHaveNoResolvedPersonYet) {
  EXPECT_EQ(hand("SELECT count(*), count(vuid), count(user_id), count(identifiers.anonymous_id) FROM models.events"),
            (std::vector<std::string>{"12|0|11|0"}));
}

TEST_F(QueryRoutesOverBuiltEvents, AHierarchyCountsTheRangeAndItsPeople) {
  auto h =
      hand(fmt::format("SELECT event_name, count(*), count(DISTINCT {}) FROM models.events WHERE {} "
                       "GROUP BY ROLLUP (event_name) ORDER BY event_name NULLS LAST",
                       kPerson, kInRange));
  EXPECT_EQ(h, (std::vector<std::string>{"purchase|4|4", "signup|6|5", "NULL|10|5"}));
  EXPECT_EQ(execute(R"("reportType": "segmentation", "config": {"breakdownHierarchy": true},
      "dimensions": [{"id": "name", "field": {"kind": "property", "entityId": "e", "property": "event_name"}}],
      "measures": [{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "count"},
                   {"kind": "entity", "id": "p", "dataType": "users", "entityId": "e", "aggregation": "unique"}])",
                    {"name", "n", "p"}),
            h);
}

TEST_F(QueryRoutesOverBuiltEvents, AFunnelCountsPeopleByTheirOwnIds) {
  auto h = hand(
      fmt::format("WITH e AS (SELECT {0} AS person, event_name, \"timestamp\" AS t FROM models.events), "
                  "s AS (SELECT person, min(t) AS entered FROM e WHERE person IS NOT NULL AND event_name = 'signup' "
                  "AND t >= TIMESTAMP '2024-03-09' "
                  "AND t < TIMESTAMP '2024-03-13' GROUP BY person) "
                  "SELECT 1, count(*) FROM s UNION ALL SELECT 2, count(*) FROM s WHERE EXISTS (SELECT 1 FROM e "
                  "WHERE e.person = s.person AND e.event_name = 'purchase' AND e.t > s.entered "
                  "AND e.t <= s.entered + INTERVAL 7 DAY) ORDER BY 1",
                  kPerson));
  EXPECT_EQ(h, (std::vector<std::string>{"1|5", "2|4"}));
  EXPECT_EQ(execute(R"("reportType": "funnel", "config": {"steps": [{"id": "a", "eventName": "signup"},
      {"id": "b", "eventName": "purchase"}], "conversionWindow": {"value": 7, "unit": "day"},
      "counting": "unique_users"})",
                    {"step", "users"}),
            h);
}

TEST_F(QueryRoutesOverBuiltEvents, UniqueUsersPerDay) {
  auto h =
      hand(fmt::format("SELECT CAST(\"timestamp\" AS DATE), count(DISTINCT {}) FROM models.events WHERE {} "
                       "GROUP BY 1 ORDER BY 1",
                       kPerson, kInRange));
  EXPECT_EQ(h, (std::vector<std::string>{"2024-03-09|1", "2024-03-10|2", "2024-03-11|2", "2024-03-12|1"}));
  EXPECT_EQ(execute(R"("reportType": "segmentation", "config": {},
      "entities": [{"id": "e", "kind": "events", "label": "Events"}],
      "dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}}],
      "measures": [{"kind": "event", "id": "p", "entityId": "e", "eventName": "*", "aggregation": "unique"}])",
                    {"day", "p"}),
            h);
}

// The hierarchy of CompileAndExecute on the events the engine builds itself
// (an upload mapped as Events, so models.events is the event upkeep's, with
// `timestamp`, JSON properties and no person id of identity resolution):
// its rows keep to the time range, as they do on gold.events above.
class QueryRoutesOnBuiltEvents : public test::BuiltWorkspace {};

TEST_F(QueryRoutesOnBuiltEvents, AHierarchyKeepsToItsTimeRange) {
  open();
  auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(map_events(source).empty());
  auto executed = call("POST", "/v1/query/execute", R"({"spec": {"version": 2, "id": "q",
      "timeRange": {"start": "2024-03-09", "end": "2024-03-12"}, "reportType": "segmentation",
      "config": {"breakdownHierarchy": true},
      "dimensions": [{"id": "plan", "field": {"kind": "property", "entityId": "e", "property": "plan"}}],
      "measures": [{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "total"}]},
      "timezone": "UTC"})");
  ASSERT_EQ(executed.status, 200u) << executed.body;
  const auto answer = Json::parse(executed.body);
  std::vector<std::string> rows;
  for (const auto& r : answer["rows"]) {
    rows.push_back((r["plan"].is_null() ? std::string("NULL") : r["plan"].get<std::string>()) + "|" + r["n"].dump() +
                   "|" + r["grouping_id"].dump());
  }
  auto hand_rows = hand(
      "SELECT json_extract_string(properties, '$.plan') AS plan, count(*), GROUPING(plan) FROM models.events "
      "WHERE CAST(\"timestamp\" AS DATE) BETWEEN DATE '2024-03-09' AND DATE '2024-03-12' "
      "GROUP BY GROUPING SETS ((plan), ())");
  std::sort(rows.begin(), rows.end());
  std::sort(hand_rows.begin(), hand_rows.end());
  // the hierarchy read every row, outside the time range too (18 in the roll-up, not 9)
  EXPECT_EQ(rows, hand_rows) << executed.body;
}

}  // namespace

// Filters and measures whose types do not meet their fields', on the events
// the engine builds (`timestamp` a time, `value` a decimal, `event_name` a
// text, `identifiers` and `page` structs): each is the caller's query to
// mend, answered 400 with a sentence, where the warehouse's refusal was
// answered 500 in DuckDB's words. The same fields asked rightly answer what
// DuckDB answers by hand.
TEST_F(QueryRoutesOnBuiltEvents, ValuesAndAggregationsOfTheWrongTypeAreTheCallersToMend) {
  open();
  auto source = add_csv_source(test::kBuiltEventsCsv);
  ASSERT_FALSE(map_events(source).empty());
  const std::string mistyped_value =
      "A filter's value is not of its field's type, so the warehouse cannot compare them: give a number for a number "
      "field, a date (YYYY-MM-DD) or time for a time field, and a text for a text field.";
  const std::string unreadable_value =
      "A value cannot be read as the type the query uses it as: give each filter a value of its field's kind (a "
      "number for a number field, a date (YYYY-MM-DD) or time for a time field, a text for a text field), and read "
      "as numbers or times only fields that hold them.";
  const std::string mistyped_function =
      "A measure or filter applies a function to a field of a type it cannot take (a sum or an average of a property "
      "that does not hold numbers, say): choose a field of the type it needs.";
  // The query of one measure and, when one is given, one filter.
  auto query = [](const std::string& filter, const std::string& measure) {
    return fmt::format(R"({{"timezone": "UTC", "spec": {{"version": 2, "id": "q",
        "timeRange": {{"start": "2024-03-09", "end": "2024-03-13"}}, "reportType": "segmentation", "config": {{}},
        "entities": [{{"id": "e", "kind": "events", "label": "Events"}}], {}"measures": [{}]}}}})",
                       filter.empty() ? "" : fmt::format(R"("filters": [{}], )", filter), measure);
  };
  auto where = [](const char* property, const char* op, const char* value) {
    return fmt::format(
        R"({{"id": "f", "field": {{"kind": "property", "entityId": "e", "property": "{}"}}, "operator": "{}", "value": {}}})",
        property, op, value);
  };
  const std::string count =
      R"({"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "count"})";
  auto sum_of = [](const char* property) {
    return fmt::format(
        R"({{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "sum", "property": "{}"}})",
        property);
  };
  struct Case {
    std::string body;
    std::string refused;  // empty: answered, as `hand` counts
    std::string hand;
  } cases[] = {
      {query(where("timestamp", "gt", R"("abc")"), count), unreadable_value, ""},
      {query(where("timestamp", "gt", "5"), count), mistyped_value, ""},
      {query(where("timestamp", "in", R"(["x"])"), count), unreadable_value, ""},
      {query(where("value", "gt", R"("abc")"), count), unreadable_value, ""},
      {query(where("event_name", "eq", "5"), count), unreadable_value, ""},
      {query(where("identifiers", "eq", R"("x")"), count), unreadable_value, ""},
      {query("", sum_of("timestamp")), mistyped_function, ""},
      {query("", sum_of("page")), mistyped_function, ""},
      {query("", sum_of("event_name")), mistyped_function, ""},
      {query(where("timestamp", "gt", R"("2024-03-12 00:00:00")"), count), "",
       "SELECT count(*) FROM models.events WHERE \"timestamp\" > TIMESTAMP '2024-03-12 00:00:00' AND "
       "\"timestamp\" < TIMESTAMP '2024-03-14'"},
      {query(where("value", "gt", "1"), count), "",
       "SELECT count(*) FROM models.events WHERE value > 1 AND \"timestamp\" >= TIMESTAMP '2024-03-09' AND "
       "\"timestamp\" < TIMESTAMP '2024-03-14'"},
  };
  for (const auto& c : cases) {
    const std::string& body = c.body;
    auto r = call("POST", "/v1/query/execute", body);
    if (c.refused.empty()) {
      ASSERT_EQ(r.status, 200u) << body << "\n" << r.body;
      const auto rows = Json::parse(r.body)["rows"];
      ASSERT_EQ(rows.size(), 1u) << r.body;
      EXPECT_EQ(rows[0]["n"].dump(), hand_one(c.hand)) << body;
      continue;
    }
    EXPECT_EQ(r.status, 400u) << body << "\n" << r.body;
    EXPECT_EQ(Json::parse(r.body).value("error", ""), c.refused) << body << "\n" << r.body;
  }
}

// Over a table of the caller's own that keeps no properties column (an
// upload's raw table, named by an override), a property the table does not
// have is read as a column of its own: each query naming one, in a
// breakdown, a filter, a sum, a hierarchy or a funnel's breakdown and held
// constant, is the caller's to mend, answered 400 field_unreachable with a
// sentence naming the field, where the warehouse's Binder Error was answered
// 500. A property the table has still answers what DuckDB answers by hand.
TEST_F(QueryRoutesOnBuiltEvents, AFieldTheTableDoesNotHaveIsTheCallersToMend) {
  open();
  auto source = add_csv_source(
      "user_id,event_name,event_time,plan\n"
      "o1,signup,2024-03-10 12:00:00,free\n"
      "o1,purchase,2024-03-10 13:00:00,free\n"
      "o2,signup,2024-03-11 12:00:00,pro\n",
      "Own", "own_events");
  ASSERT_FALSE(source.empty());
  const std::string table = raw_table(source);
  ASSERT_FALSE(table.empty());
  auto query = [&](const std::string& kind, const std::string& rest) {
    return fmt::format(R"({{"timezone": "UTC", "tableOverrides": {{"events": {{"schema": "raw", "table": "{}"}}}},
        "spec": {{"version": 2, "id": "q", "timeRange": {{"start": "2024-03-09", "end": "2024-03-13"}},
        "reportType": "{}", {}}}}})",
                       table, kind, rest);
  };
  auto segment = [&](const std::string& rest) {
    return query("segmentation",
                 R"("config": {}, "entities": [{"id": "e", "kind": "events", "label": "Events"}], )" + rest);
  };
  auto field = [](const char* property) {
    return fmt::format(R"({{"kind": "property", "entityId": "e", "property": "{}"}})", property);
  };
  const std::string count =
      R"("measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "count"}])";
  const std::string funnel =
      R"("steps": [{"id": "a", "eventName": "signup"}, {"id": "b", "eventName": "purchase"}],
      "conversionWindow": {"value": 7, "unit": "day"}, "counting": "unique_users")";
  struct Case {
    std::string body;
    std::string missing;  // empty: answered
  } cases[] = {
      {segment(fmt::format(R"("dimensions": [{{"id": "d", "field": {}}}], {})", field("nope"), count)), "nope"},
      {segment(fmt::format(R"("filters": [{{"id": "f", "field": {}, "operator": "eq", "value": "x"}}], {})",
                           field("nope"), count)),
       "nope"},
      {segment(R"("measures": [{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "sum",
          "property": "nope"}])"),
       "nope"},
      {query("segmentation", fmt::format(R"("config": {{"breakdownHierarchy": true}},
          "dimensions": [{{"id": "d", "field": {}}}],
          "measures": [{{"kind": "entity", "id": "n", "dataType": "users", "entityId": "e", "aggregation": "count"}}])",
                                         field("nope"))),
       "nope"},
      {query("funnel",
             fmt::format(R"("config": {{{}}}, "dimensions": [{{"id": "d", "field": {}}}])", funnel, field("nope"))),
       "nope"},
      {query("funnel", fmt::format(R"("config": {{{}, "holdConstant": {}}})", funnel, field("held"))), "held"},
      {segment(fmt::format(R"("dimensions": [{{"id": "d", "field": {}}}], {})", field("plan"), count)), ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/query/execute", c.body);
    if (c.missing.empty()) {
      ASSERT_EQ(r.status, 200u) << c.body << "\n" << r.body;
      const auto answer = Json::parse(r.body);
      std::vector<std::string> rows;
      for (const auto& row : answer["rows"]) rows.push_back(row["d"].get<std::string>() + "|" + row["n"].dump());
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, hand(fmt::format("SELECT plan, count(*) FROM raw.{} GROUP BY 1 ORDER BY 1", table))) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400u) << c.body << "\n" << r.body;
    const auto answer = Json::parse(r.body);
    EXPECT_EQ(answer.value("error", ""),
              fmt::format("The table the query reads has no field \"{}\" (nor a properties column to find it in): "
                          "name one of the table's columns.",
                          c.missing))
        << c.body << "\n"
        << r.body;
    EXPECT_EQ(answer.value("code", ""), "field_unreachable") << r.body;
  }
}
