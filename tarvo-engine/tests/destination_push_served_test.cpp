// BigQuery destinations served end to end: adding one over the socket, its
// pushes into a loopback BigQuery that keeps what it is sent, and the
// refusals of the destination routes, which store and push nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/destinations.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/destinations/push.hpp"
#include "engine/jobs/start.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/workspace/workspace.hpp"
#include "fake_bigquery.hpp"
#include "google_token_endpoint.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/destination/bookkeeping.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "served_fixture.hpp"
#include "sqlite/sqlite.hpp"
#include "support/held_removal.hpp"
#include "test_clock.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace records = tarvo_engine::control::destinations;

// A built-in connector with a merge stream of plain columns and a load
// time, and the stream.
struct Picked {
  std::string connector;
  tarvo_ingest::catalog::StreamEntry stream;
  tarvo_ingest::schema::TableSchema schema;
  std::string key;
  std::string load_time;
};

// A workspace connector whose one stream merges by `id` and keeps its
// rows' load time, as imports write them.
constexpr const char* kConnector = "push_shop";

Picked merge_stream(tarvo_engine::control::ControlDb& db) {
  const std::string yaml = fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Push Shop\nhosts: [api.example.test]\n"
      "setup: {{sections: [], fields: []}}\nhttp: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}}}\nstreams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, output: "
      "{{schema: {0}/orders, unique_keys: [id]}}}}\n"
      "  events: {{display_name: Events, fetch_method: cursor_rest, request: {{url: /v1/events}}, output: "
      "{{schema: {0}/orders, table_suffix: events, load: append}}}}\n"
      "  plain: {{display_name: Plain, fetch_method: cursor_rest, request: {{url: /v1/plain}}, output: "
      "{{schema: {0}/plain, table_suffix: plain, load: full_replace}}}}\n",
      kConnector);
  const std::string schemas = Json{{fmt::format("{}/orders", kConnector),
                                    R"([{"name": "id", "type": "STRING"}, {"name": "note", "type": "STRING"},)"
                                    R"( {"name": "extracted_at", "type": "TIMESTAMP"}])"},
                                   {fmt::format("{}/plain", kConnector), R"([{"name": "id", "type": "STRING"}])"}}
                                  .dump();
  auto saved =
      tarvo_engine::control::save_workspace_connector_draft(db, {.id = kConnector,
                                                                 .yaml = yaml,
                                                                 .schemas_json = schemas,
                                                                 .sha256 = tarvo_ingest::catalog::sha256_hex(yaml),
                                                                 .created_by = "test"});
  EXPECT_TRUE(saved);
  EXPECT_TRUE(tarvo_engine::control::publish_workspace_connector_draft(db, kConnector));
  auto connector = tarvo_engine::connectors::Connector::resolve(db, kConnector);
  if (!connector) {
    ADD_FAILURE() << "the workspace connector does not resolve";
    return {};
  }
  auto stream = connector->streams().at(0);
  auto schema = tarvo_ingest::schema::embedded(stream.schema);
  EXPECT_TRUE(schema);
  return {kConnector, stream, *schema, "id", "extracted_at"};
}

std::string error_of(const rt::http::Response& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

class DestinationPush : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    bq.verify_with(&account);
    bq.dataset("shop");
    start_with_clock();
    serve();
    picked = merge_stream(state_->control());
    ASSERT_TRUE(records_ok(tarvo_engine::control::sources::insert_source(
        state_->control(), "s1", "Shop", picked.connector, Json::object(), std::nullopt)));
    table = tarvo_ingest::duckdb::raw_table_name(picked.connector, "s1", picked.stream.table_suffix);
  }

  // As the fixture's start, with the loopback BigQuery and the test clock
  // for the job waits.
  void start_with_clock() {
    auto ws = open_workspace();
    ASSERT_TRUE(ws) << ws.error().chain();
    tarvo_engine::api::StartOptions options;
    options.assertion = std::make_unique<test::FakeAssertion>();
    options.keychain = std::make_shared<test::MemoryKeychain>();
    options.overrides.connector_bases["bigquery"] = bq.base_url();
    options.rates_address = "http://127.0.0.1:1/usd.jsonl.gz";
    options.job_clock = clock;
    state_ = tarvo_engine::api::EngineState::create(std::move(*ws), std::move(options), false, *runtime_);
    handler_ = tarvo_engine::api::router(state_);
  }

  template <class E>
  static bool records_ok(const E& e) {
    return static_cast<bool>(e);
  }

  // Adds rows key0… with load times in the given minute.
  void add_rows(int from, int count, int minute) {
    auto conn = state_->workspace().warehouse();
    auto made = conn->query(
        fmt::format("CREATE TABLE IF NOT EXISTS raw.\"{}\" ({})", table, picked.schema.columns_sql_as(false)));
    ASSERT_TRUE(made) << made.error().chain();
    auto added = conn->query(fmt::format(
        "INSERT INTO raw.\"{0}\" (\"{1}\", \"{2}\") SELECT 'key' || i, TIMESTAMP '2026-03-01 08:{3:02d}:00' "
        "FROM range({4}, {5}) AS t(i)",
        table, picked.key, picked.load_time, minute, from, from + count));
    ASSERT_TRUE(added) << added.error().chain();
  }

  Json body(const Json& inputs, std::optional<std::string> name = std::nullopt) {
    Json b{{"connector", "bigquery"},
           {"values",
            Json{{"service_account_json", account.key_json()}, {"project_id", "proj-one"}, {"dataset_id", "shop"}}},
           {"inputs", inputs}};
    if (name) b["name"] = *name;
    return b;
  }

  // Waits for the destination's latest job to end; gives its status.
  std::string ended(const std::string& id, const std::string& job) {
    const auto until = std::chrono::steady_clock::now() + 2min;
    while (std::chrono::steady_clock::now() < until) {
      auto d = Json::parse(call("GET", "/v1/destinations/" + id).body);
      if (d["lastJobId"] == job && d["lastJobStatus"] != "queued" && d["lastJobStatus"] != "running" &&
          !state_->running().is_running(id)) {
        return d["lastJobStatus"];
      }
      std::this_thread::sleep_for(5ms);
    }
    return "still running";
  }

  std::vector<std::string> events(const std::string& job) {
    std::vector<std::string> out;
    auto list = tarvo_engine::control::job_events(state_->control(), job);
    EXPECT_TRUE(list);
    for (const auto& e : *list) out.push_back(e.level + " " + e.message);
    return out;
  }

  // The raw table's rows as the push sends them, by key.
  std::vector<Json> raw_rows() {
    auto conn = state_->workspace().warehouse();
    auto r = conn->query(
        fmt::format("SELECT CAST(to_json(t) AS VARCHAR) FROM raw.\"{}\" AS t ORDER BY \"{}\"", table, picked.key));
    EXPECT_TRUE(r);
    std::vector<Json> out;
    for (std::size_t i = 0; i < r->row_count(); ++i) out.push_back(Json::parse(*r->text(i, 0).value()));
    return out;
  }

  // A second table of the source, of appended events, each with its own
  // load time: its raw name, rows added to it, its rows and the rows the
  // target holds of it, both in one order.
  std::string events_table() const { return tarvo_ingest::duckdb::raw_table_name(picked.connector, "s1", "events"); }
  void add_events(int from, int count, int minute) {
    auto conn = state_->workspace().warehouse();
    const auto appended = events_table();
    ASSERT_TRUE(conn->query(
        fmt::format("CREATE TABLE IF NOT EXISTS raw.\"{}\" ({})", appended, picked.schema.columns_sql_as(false))));
    ASSERT_TRUE(conn->query(
        fmt::format("INSERT INTO raw.\"{}\" (id, extracted_at) SELECT 'e' || i, TIMESTAMP '2026-03-01 08:{:02d}:00' "
                    "FROM range({}, {}) AS t(i)",
                    appended, minute, from, from + count)));
  }
  static void in_one_order(std::vector<Json>& rows) {
    std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  }
  std::vector<Json> events_rows() {
    auto conn = state_->workspace().warehouse();
    auto r = conn->query(fmt::format("SELECT CAST(to_json(t) AS VARCHAR) FROM raw.\"{}\" AS t", events_table()));
    EXPECT_TRUE(r);
    std::vector<Json> out;
    for (std::size_t i = 0; r && i < r->row_count(); ++i) out.push_back(Json::parse(*r->text(i, 0).value()));
    in_one_order(out);
    return out;
  }
  std::vector<Json> events_sent() {
    auto t = bq.kept("shop", events_table());
    EXPECT_TRUE(t);
    if (!t) return {};
    auto rows = t->rows;
    in_one_order(rows);
    return rows;
  }

  std::vector<Json> kept_rows(const std::string& name) {
    auto t = bq.kept("shop", name);
    if (!t) return {};
    auto rows = t->rows;
    std::sort(rows.begin(), rows.end(),
              [&](const Json& a, const Json& b) { return a[picked.key].dump() < b[picked.key].dump(); });
    return rows;
  }

  // A model shown as a view of the SQL, as the model store keeps one.
  void add_view_model(const std::string& id, const std::string& name, const std::string& slug, const std::string& sql) {
    ASSERT_TRUE(tarvo_engine::control::insert_model(state_->control(), {.id = id,
                                                                        .name = name,
                                                                        .slug = slug,
                                                                        .sql = sql,
                                                                        .materialization = "view",
                                                                        .status = "valid",
                                                                        .created_at = "2026-01-01T00:00:00Z",
                                                                        .updated_at = "2026-01-01T00:00:00Z"}));
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query("CREATE SCHEMA IF NOT EXISTS models"));
    ASSERT_TRUE(conn->query(fmt::format("CREATE VIEW models.{} AS {}", slug, sql)));
  }

  // Adds the destination; gives its id and first job.
  std::pair<std::string, std::string> add(const Json& inputs) {
    auto r = call("POST", "/v1/destinations", body(inputs).dump());
    EXPECT_EQ(r.status, 201u) << r.body;
    auto j = Json::parse(r.body);
    return {j["destination"]["id"], j.value("jobId", "")};
  }

  std::string push(const std::string& id) {
    auto r = call("POST", "/v1/destinations/" + id + "/sync");
    EXPECT_EQ(r.status, 202u) << r.body;
    return Json::parse(r.body).value("jobId", "");
  }

  test_support::TestServiceAccount account;
  test_support::FakeBigQuery bq{"proj-one", "ya29.fake"};
  std::shared_ptr<test_support::TestClock> clock = std::make_shared<test_support::TestClock>();
  Picked picked;
  std::string table;
};

TEST_F(DestinationPush, AFirstPushCopiesTheTableThenSendsOnlyNewRowsThroughAMerge) {
  add_rows(0, 5, 0);
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(ended(id, job), "completed");
  auto d = records::destination(state_->control(), id);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->name, "Shop → Google BigQuery");
  EXPECT_EQ((*d)->config["client_email"], account.client_email());
  EXPECT_EQ(kept_rows(table), raw_rows());
  ASSERT_EQ(bq.loads().size(), 1u);
  EXPECT_EQ(bq.loads()[0]["/configuration/load/writeDisposition"_json_pointer], "WRITE_TRUNCATE");
  EXPECT_EQ(events(job), std::vector<std::string>{fmt::format("info {}: 5 rows sent.", table)});
  auto mark = records::push_watermark(state_->control(), id, "s1", picked.stream.name);
  EXPECT_EQ(mark.value(), "2026-03-01 08:00:00");

  auto again = push(id);
  EXPECT_EQ(ended(id, again), "completed");
  EXPECT_EQ(events(again), std::vector<std::string>{fmt::format("info {}: nothing new to send.", table)});
  EXPECT_EQ(bq.loads().size(), 1u);
  EXPECT_TRUE(bq.scripts().empty());

  add_rows(3, 5, 5);  // keys 3 and 4 again, three new ones
  auto third = push(id);
  EXPECT_EQ(ended(id, third), "completed");
  EXPECT_EQ(events(third), std::vector<std::string>{fmt::format("info {}: 5 rows sent.", table)});
  ASSERT_EQ(bq.scripts().size(), 1u);
  EXPECT_TRUE(
      bq.scripts()[0].starts_with("MERGE INTO `proj-one.shop." + table + "` AS T USING `proj-one.shop._tarvo_stage_"));
  EXPECT_FALSE(bq.kept("shop", "_tarvo_stage_" + table));
  EXPECT_EQ(kept_rows(table).size(), 8u);
  EXPECT_EQ(records::push_watermark(state_->control(), id, "s1", picked.stream.name).value(), "2026-03-01 08:05:00");
}

// A client waits for a push by its job's status alone and then acts on the
// destination: the moment the row reads its ending, the destination is free
// for the next push. It was given back only after the push's task had
// ended, so in that moment the next push was refused as "This destination is
// already syncing.".
TEST_F(DestinationPush, TheDestinationIsFreeOnceItsJobReadsItsEnding) {
  add_rows(0, 2, 0);
  auto [id, first] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  ASSERT_EQ(ended(id, first), "completed");
  int still_claimed = 0;
  for (int round = 0; round < 20; ++round) {
    const auto job = push(id);
    ASSERT_FALSE(job.empty()) << "round " << round;
    std::string status;
    const auto until = std::chrono::steady_clock::now() + 20s;
    do {
      auto row = tarvo_engine::control::job(state_->control(), job);
      ASSERT_TRUE(row && *row);
      status = (*row)->status;
    } while ((status == "queued" || status == "running") && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(status, "completed") << "round " << round;
    if (state_->running().is_running(id)) ++still_claimed;
    ASSERT_EQ(ended(id, job), "completed");
  }
  EXPECT_EQ(still_claimed, 0) << "pushes whose destination was still held once their job read completed";
}

// A table without a load time is marked with the time of its push, in UTC
// whatever zone the machine runs in, so that a later push's mark comes after
// it even across a change of the machine's clock or zone.
TEST_F(DestinationPush, ATableWithoutALoadTimeIsMarkedWithTheTimeOfItsPushInUtc) {
  const std::string plain = tarvo_ingest::duckdb::raw_table_name(picked.connector, "s1", "plain");
  auto conn = state_->workspace().warehouse();
  ASSERT_TRUE(conn->query(fmt::format("CREATE TABLE raw.\"{}\" (id VARCHAR)", plain)));
  ASSERT_TRUE(conn->query(fmt::format("INSERT INTO raw.\"{}\" VALUES ('a'), ('b')", plain)));
  auto utc_now = [] {
    return date::format("%F %T", std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  };
  const std::string before = utc_now();
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(ended(id, job), "completed");
  const std::string after = utc_now();
  EXPECT_EQ(kept_rows(plain).size(), 2u);
  auto mark = records::push_watermark(state_->control(), id, "s1", "plain");
  ASSERT_TRUE(mark && *mark);
  EXPECT_GE(**mark, before);
  EXPECT_LE(**mark, after);
}

TEST_F(DestinationPush, LargeTablesGoAsTruncateThenAppendLoads) {
  // Rows of about 1 KiB, as many as make some 70 MiB of JSON: three loads.
  int rows = 0;
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query(fmt::format("CREATE TABLE raw.\"{}\" ({})", table, picked.schema.columns_sql_as(false))));
    auto insert = [&](int from, int to) {
      auto done =
          conn->query(fmt::format("INSERT INTO raw.\"{0}\" (\"{1}\", \"{2}\") SELECT 'key' || i || repeat('x', 1000), "
                                  "TIMESTAMP '2026-03-01 08:00:00' FROM range({3}, {4}) AS t(i)",
                                  table, picked.key, picked.load_time, from, to));
      ASSERT_TRUE(done) << done.error().chain();
    };
    insert(0, 1000);
    auto measured = conn->query(
        fmt::format("SELECT CAST(sum(length(CAST(to_json(t) AS VARCHAR)) + 1) AS BIGINT) FROM raw.\"{}\" AS t", table));
    ASSERT_TRUE(measured);
    const std::int64_t per_row = *measured->int64(0, 0).value() / 1000;
    rows = static_cast<int>((70ll << 20) / per_row);
    insert(1000, rows);
  }
  bq.count_rows_only();
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "completed");
  std::vector<std::string> dispositions;
  for (const auto& l : bq.loads()) dispositions.push_back(l["/configuration/load/writeDisposition"_json_pointer]);
  EXPECT_EQ(dispositions, (std::vector<std::string>{"WRITE_TRUNCATE", "WRITE_APPEND", "WRITE_APPEND"}));
  for (std::size_t i = 0; i + 1 < bq.load_bytes().size(); ++i) {
    EXPECT_GE(bq.load_bytes()[i], 32u << 20);
    EXPECT_LT(bq.load_bytes()[i], (32u << 20) + 4096);
  }
  EXPECT_EQ(bq.kept("shop", table)->row_count, static_cast<std::uint64_t>(rows));
}

TEST_F(DestinationPush, ALoadLeftRunningIsCanceledAfterThirtyMinutes) {
  add_rows(0, 2, 0);
  bq.hold_loads(true);
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "failed");
  ASSERT_EQ(bq.canceled().size(), 1u);
  auto line = fmt::format("warn {}: BigQuery did not finish (load {}) within 30 minutes, so the job was canceled.",
                          table, table);
  EXPECT_EQ(events(job), std::vector<std::string>{line});
  EXPECT_FALSE(records::push_watermark(state_->control(), id, "s1", picked.stream.name).value());
}

TEST_F(DestinationPush, OneFailingTableOfSeveralEndsInAWarning) {
  add_rows(0, 2, 0);
  add_view_model("m1", "revenue", "revenue", "SELECT 1 AS n");
  bq.fail_loads_into(table, "Invalid schema update.");
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}, Json{{"kind", "model"}, {"id", "m1"}}}));
  EXPECT_EQ(ended(id, job), "warning");
  EXPECT_EQ(events(job), (std::vector<std::string>{
                             fmt::format("warn {}: BigQuery could not load {}: Invalid schema update.", table, table),
                             "info revenue: 1 row sent."}));
  EXPECT_EQ(bq.kept("shop", "revenue")->rows, (std::vector<Json>{Json{{"n", 1}}}));
}

TEST_F(DestinationPush, AModelAndASourceTableOfOneNameAreRefusedWhicheverComesSecond) {
  add_rows(0, 1, 0);
  for (const auto& [id, slug] : std::vector<std::pair<std::string, std::string>>{{"m1", table}, {"m2", "spare"}}) {
    add_view_model(id, "Model " + id, slug, "SELECT 1 AS n");
  }
  // The source first: the model of its table's name is refused.
  auto [first, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}, Json{{"kind", "model"}, {"id", "m1"}}}));
  EXPECT_EQ(ended(first, job), "warning");
  EXPECT_EQ(events(job).back(),
            fmt::format("warn Model \"Model m1\": a source table in this destination is also called {}.", table));

  // The model first: the source table of its name is refused, and the
  // model's rows stay.
  ASSERT_TRUE(records::update_destination(
      state_->control(), first,
      {.inputs = std::vector<records::DestinationInput>{records::DestinationInput::model("m1"),
                                                        records::DestinationInput::source("s1")}}));
  auto second = push(first);
  EXPECT_EQ(ended(first, second), "warning");
  EXPECT_EQ(events(second).back(), fmt::format("warn {0}: a model in this destination is also called {0}.", table));
  EXPECT_EQ(bq.kept("shop", table)->rows, (std::vector<Json>{Json{{"n", 1}}}));
}

// DuckDB writes a double that is no finite number as a bare word, which is no
// JSON: each such row went as a line BigQuery refuses, and the model never
// loaded. Integers JSON numbers cannot carry exactly go as texts, as
// BigQuery asks; texts and nested values keep what they hold.
TEST_F(DestinationPush, NonFiniteDoublesAndLongIntegersGoAsTextsBigQueryReads) {
  const std::string sql =
      "SELECT i AS id, CASE i WHEN 0 THEN CAST('nan' AS DOUBLE) WHEN 1 THEN CAST('inf' AS DOUBLE) WHEN 2 THEN "
      "CAST('-inf' AS DOUBLE) ELSE 1.5 END AS ratio, CAST(9007199254740990 AS BIGINT) + i AS big, -9007199254740993 "
      "- i AS low, CAST(12345678901234567.125 AS DECIMAL(38, 3)) AS money, 'NaN, Infinity and 12345678901234567890' "
      "AS note, {'share': CAST('inf' AS DOUBLE), 'n': 12345678901234567890} AS nested, CAST(0.5 AS DECIMAL(18, 18)) AS "
      "part, CAST(-0.25 AS DECIMAL(18, 18)) AS minus FROM range(4) AS t(i)";
  add_view_model("m1", "ratios", "ratios", sql);
  auto [id, job] = add(Json::array({Json{{"kind", "model"}, {"id", "m1"}}}));
  ASSERT_EQ(ended(id, job), "completed") << Json(events(job)).dump();
  auto kept = bq.kept("shop", "ratios");
  ASSERT_TRUE(kept);
  auto rows = kept->rows;
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<Json> ratios = {"NaN", "inf", "-inf", 1.5};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["ratio"], ratios[i]) << rows[i].dump();
    EXPECT_EQ(rows[i]["note"], "NaN, Infinity and 12345678901234567890");
    EXPECT_TRUE(rows[i]["money"].is_number_float()) << rows[i].dump();  // a fraction stays a number
    EXPECT_EQ(rows[i]["nested"]["share"], "inf");
    EXPECT_EQ(rows[i]["nested"]["n"].dump(), "12345678901234567890");
    EXPECT_EQ(rows[i]["part"], 0.5);  // DuckDB writes it as .500000000000000000
    EXPECT_EQ(rows[i]["minus"], -0.25);
  }
  // 2^53 - 1 is the last integer a JSON number carries exactly.
  EXPECT_EQ(rows[0]["big"], 9007199254740990);
  EXPECT_EQ(rows[1]["big"], 9007199254740991);
  EXPECT_EQ(rows[2]["big"], "9007199254740992");
  EXPECT_EQ(rows[3]["big"], "9007199254740993");
  EXPECT_EQ(rows[0]["low"], "-9007199254740993");
}

TEST_F(DestinationPush, ACanceledPushEndsCanceled) {
  add_rows(0, 2, 0);
  bq.hold_loads(true);
  clock->freeze(true);
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  while (bq.loads().empty()) std::this_thread::sleep_for(2ms);
  auto r = call("POST", "/v1/jobs/" + job + "/cancel");
  EXPECT_LT(r.status, 300u) << r.body;
  EXPECT_EQ(ended(id, job), "canceled");
  auto row = tarvo_engine::control::job(state_->control(), job);
  EXPECT_EQ((*row)->error, "Canceled by user.");
}

// A push the engine's own stop ends says so, not that the user canceled it.
TEST_F(DestinationPush, APushTheEnginesStopEndsSaysSo) {
  add_rows(0, 2, 0);
  bq.hold_loads(true);
  clock->freeze(true);
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  while (bq.loads().empty()) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(tarvo_engine::jobs::stop_everything(*state_, std::chrono::seconds(20)));
  EXPECT_EQ(ended(id, job), "canceled");
  auto row = tarvo_engine::control::job(state_->control(), job);
  EXPECT_EQ((*row)->error, tarvo_engine::control::kStoppedJob);
}

TEST_F(DestinationPush, BadRequestsAreRefusedAndStoreNothing) {
  add_rows(0, 1, 0);
  ASSERT_TRUE(tarvo_engine::control::sources::insert_source(state_->control(), "inplace", "Lake", "bigquery_source",
                                                            Json{{"project_id", "proj-one"}}, std::nullopt));
  struct Case {
    Json body;
    unsigned status;
    std::string error;
  } cases[] = {
      {body(Json::array()), 400, "Choose at least one source or model to send."},
      {[&] {
         auto b = body(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
         b["signIn"] = "attempt";
         return b;
       }(),
       400, "Google BigQuery doesn't sign in with a browser."},
      {Json{{"connector", "nothing"}}, 400, "Unknown destination nothing."},
      {body(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}), std::string(121, 'n')), 400,
       "Name must be 120 characters or fewer."},
      {body(Json::array({Json{{"kind", "table"}, {"id", "s1"}}})), 400,
       "Unknown input kind table; use source or model."},
      {body(Json::array({Json{{"kind", "source"}, {"id", "gone"}}})), 400, "No source with id gone."},
      {body(Json::array({Json{{"kind", "source"}, {"id", "inplace"}}})), 400,
       "Lake reads its dataset in place, so its data is already in its warehouse. A destination sends sources this "
       "Mac imports."},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/destinations", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(error_of(r), c.error);
  }
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "completed");
  const auto loads = bq.loads().size();

  auto patch = call("PATCH", "/v1/destinations/" + id, R"({"state":"Active"})");
  EXPECT_EQ(patch.status, 400u);
  EXPECT_EQ(error_of(patch), "State must be active or paused.");
  EXPECT_EQ(call("GET", "/v1/destinations/nope").status, 404u);
  EXPECT_EQ(error_of(call("POST", "/v1/destinations/nope/sync")), "No destination with this id.");

  ASSERT_TRUE(state_->running().claim(id));
  auto busy = call("DELETE", "/v1/destinations/" + id);
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(error_of(busy), "This destination is syncing. Delete it when the sync ends.");
  auto twice = call("POST", "/v1/destinations/" + id + "/sync");
  EXPECT_EQ(twice.status, 409u);
  EXPECT_EQ(error_of(twice), "This destination is already syncing.");
  state_->running().release(id);

  auto all = Json::parse(call("GET", "/v1/destinations").body);
  EXPECT_EQ(all["data"].size(), 1u);
  EXPECT_EQ(bq.loads().size(), loads);

  EXPECT_EQ(call("DELETE", "/v1/destinations/" + id).status, 204u);
  EXPECT_EQ(Json::parse(call("GET", "/v1/destinations").body)["data"].size(), 0u);
  auto secret = state_->secrets()->load("destination:" + id);
  EXPECT_FALSE(secret);
}

// A source or model removed while BigQuery is asked for the dataset: the
// destination is not stored and the answer names the input that is gone, as
// the first check does, where the insert failed on its key and answered 500
// with SQLite's sentence.
TEST_F(DestinationPush, AnInputRemovedWhileTheDatasetIsCheckedStoresNoDestination) {
  add_view_model("m1", "revenue", "revenue", "SELECT 1 AS n");
  struct Case {
    Json input;
    const char* removal;
    std::string error;
  } cases[] = {
      {{{"kind", "source"}, {"id", "s1"}}, "DELETE FROM sources WHERE id = 's1'", "No source with id s1."},
      {{{"kind", "model"}, {"id", "m1"}}, "DELETE FROM models WHERE id = 'm1'", "No model with id m1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removal);
    std::atomic<bool> removed = false;
    bq.before_each([&](const test_support::Call& asked) {
      if (asked.method == "GET" && asked.path.ends_with("/datasets/shop") && !removed.exchange(true)) {
        auto done = state_->control().with([&](sqlite::Connection& conn) { return conn.exec(c.removal); });
        EXPECT_TRUE(done) << done.error().chain();
      }
    });
    auto r = call("POST", "/v1/destinations", body(Json::array({c.input})).dump());
    bq.before_each(nullptr);
    EXPECT_TRUE(removed) << "the dataset is checked";
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(Json::parse(call("GET", "/v1/destinations").body)["data"].size(), 0u);
  }
}

TEST_F(DestinationPush, AKeyGoogleRefusesIsAnsweredBeforeAnythingIsStored) {
  test_support::TestServiceAccount stranger("other@proj-one.iam.gserviceaccount.com");
  auto b = body(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  b["values"]["service_account_json"] = stranger.key_json();
  auto r = call("POST", "/v1/destinations", b.dump());
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(error_of(r), "Google refused the service account key: Invalid JWT Signature.");
  EXPECT_EQ(Json::parse(call("GET", "/v1/destinations").body)["data"].size(), 0u);
}

TEST_F(DestinationPush, ChangesRenamePauseAndReplaceInputs) {
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "completed");
  auto r = call("PATCH", "/v1/destinations/" + id, R"({"name":"  Lake  ","state":"paused"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto d = Json::parse(r.body);
  EXPECT_EQ(d["name"], "Lake");
  EXPECT_EQ(d["state"], "paused");
  EXPECT_EQ(d["lastJobStatus"], "completed");
  auto bad = call("PATCH", "/v1/destinations/" + id, R"({"inputs":[]})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(error_of(bad), "Choose at least one source or model to send.");
}

// A destination's entries lose the white space pasting brings, Unicode's
// too: BigQuery is asked with the trimmed project and dataset, and the
// destination keeps them and the service account's key as they were checked.
TEST_F(DestinationPush, ANewDestinationKeepsItsEntriesTrimmed) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  Json b = body(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  b["values"] = {{"service_account_json", "\n" + account.key_json() + "\r\n" + nbsp},
                 {"project_id", "proj-one" + nbsp},
                 {"dataset_id", ideographic + "shop "}};
  auto r = call("POST", "/v1/destinations", b.dump());
  ASSERT_EQ(r.status, 201u) << r.body;
  const auto made = Json::parse(r.body);
  const std::string id = made["destination"]["id"];
  EXPECT_EQ(ended(id, made.value("jobId", "")), "completed");
  auto stored = tarvo_engine::control::destinations::destination(state_->control(), id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->config.value("project_id", ""), "proj-one");
  EXPECT_EQ((*stored)->config.value("dataset_id", ""), "shop");
  auto secret = state_->secrets()->load("destination:" + id);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret).value("service_account_json", ""), account.key_json());
}

// A destination and its change as the lists of their values: the connector,
// the name, the values, the inputs and the sign-in; the name, the state and
// the inputs.
TEST_F(DestinationPush, ADestinationAndItsChangeMayBeTheListsOfTheirValues) {
  const Json b = body(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  auto r =
      call("POST", "/v1/destinations", Json::array({"bigquery", "Lake", b["values"], b["inputs"], nullptr}).dump());
  ASSERT_EQ(r.status, 201u) << r.body;
  auto made = Json::parse(r.body);
  EXPECT_EQ(made["destination"]["name"], "Lake");
  const std::string id = made["destination"]["id"];
  EXPECT_EQ(ended(id, made.value("jobId", "")), "completed");
  auto changed = call("PATCH", "/v1/destinations/" + id, Json::array({"Pond", "paused", nullptr}).dump());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["name"], "Pond");
  EXPECT_EQ(Json::parse(changed.body)["state"], "paused");
}

TEST_F(DestinationPush, AnAppendWindowIsStagedAndInsertedByOneScript) {
  const auto appended = events_table();
  add_events(0, 2, 0);
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "completed");
  add_events(2, 3, 5);
  // The window's load fails the first time: nothing reaches the target.
  bq.fail_loads_into("_tarvo_stage_" + appended, "Backend error.");
  auto failed = push(id);
  EXPECT_EQ(ended(id, failed), "failed");
  EXPECT_EQ(bq.kept("shop", appended)->rows.size(), 2u);
  bq.fail_loads_into("_tarvo_stage_" + appended, "");
  auto again = push(id);
  EXPECT_EQ(ended(id, again), "completed");
  EXPECT_EQ(events(again), std::vector<std::string>{fmt::format("info {}: 3 rows sent.", appended)});
  ASSERT_FALSE(bq.scripts().empty());
  EXPECT_EQ(bq.scripts().back(),
            fmt::format("BEGIN TRANSACTION;\nINSERT INTO `proj-one.shop.{0}` (`id`, `note`, `extracted_at`) SELECT "
                        "`id`, `note`, `extracted_at` FROM `proj-one.shop._tarvo_stage_{0}`;\nCOMMIT TRANSACTION;",
                        appended));
  EXPECT_EQ(bq.kept("shop", appended)->rows.size(), 5u);
  EXPECT_FALSE(bq.kept("shop", "_tarvo_stage_" + appended));
}

TEST_F(DestinationPush, AJobThatCannotBeMarkedStartedEndsFailed) {
  add_rows(0, 1, 0);
  state_->control().with([](sqlite::Connection& c) {
    ASSERT_TRUE(
        c.exec("CREATE TRIGGER no_start BEFORE UPDATE ON jobs WHEN NEW.status = 'running' "
               "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
  });
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "failed");
  auto row = tarvo_engine::control::job(state_->control(), job);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->error.value_or("").starts_with("could not start the job: ")) << (*row)->error.value_or("");
  EXPECT_TRUE(bq.loads().empty());
}

// A cancel that lands after the push's job is kept and before its stopper
// is there closes the row itself; the push then sends nothing.
TEST_F(DestinationPush, APushClosedBeforeItStartsSendsNothing) {
  add_rows(0, 2, 0);
  state_->control().with([](sqlite::Connection& c) {
    ASSERT_TRUE(
        c.exec("CREATE TRIGGER closed_at_once AFTER INSERT ON jobs BEGIN "
               "UPDATE jobs SET status = 'canceled', error = 'Canceled by user.', finished_at = NEW.created_at "
               "WHERE id = NEW.id; END"));
  });
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "canceled");
  auto row = tarvo_engine::control::job(state_->control(), job);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->error, "Canceled by user.");
  EXPECT_TRUE(bq.loads().empty());
  EXPECT_FALSE(bq.kept("shop", table));
}

TEST_F(DestinationPush, ANameWithABackquoteIsRefusedBeforeAnyScript) {
  add_rows(0, 1, 0);
  add_view_model("m1", "revenue", "revenue", "SELECT 1 AS \"rev`enue\"");
  auto [id, job] = add(Json::array({Json{{"kind", "model"}, {"id", "m1"}}}));
  EXPECT_EQ(ended(id, job), "failed");
  EXPECT_EQ(events(job), std::vector<std::string>{"warn Model \"revenue\": Column rev`enue holds a backquote or a "
                                                  "line break, which BigQuery names cannot hold here."});
  EXPECT_TRUE(bq.loads().empty());
}

// A model goes into the table of its slug, the name of its view, and its
// lines name it as the user does: its name went as the table's id, which
// BigQuery refuses when it holds a bracket or a dot, so such a model never
// went. An invalid model without a reason says it does not run, and a model
// whose slug a source table took is refused as such even when invalid.
TEST_F(DestinationPush, AModelGoesIntoTheTableOfItsSlug) {
  add_rows(0, 1, 0);
  add_view_model("m1", "Daily Revenue (EUR)", "daily_revenue_eur", "SELECT 1 AS n");
  for (const auto& [id, name, slug] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"m2", "Broken", "broken"}, {"m3", "Orders again", table}}) {
    ASSERT_TRUE(tarvo_engine::control::insert_model(state_->control(), {.id = id,
                                                                        .name = name,
                                                                        .slug = slug,
                                                                        .sql = "SELECT 1 AS n",
                                                                        .materialization = "view",
                                                                        .status = "invalid",
                                                                        .created_at = "2026-01-01T00:00:00Z",
                                                                        .updated_at = "2026-01-01T00:00:00Z"}));
  }
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}, Json{{"kind", "model"}, {"id", "m1"}},
                                    Json{{"kind", "model"}, {"id", "m2"}}, Json{{"kind", "model"}, {"id", "m3"}}}));
  EXPECT_EQ(ended(id, job), "warning");
  EXPECT_EQ(
      events(job),
      (std::vector<std::string>{
          fmt::format("info {}: 1 row sent.", table), "info daily_revenue_eur: 1 row sent.",
          "warn Model \"Broken\": the model is invalid: it does not run",
          fmt::format("warn Model \"Orders again\": a source table in this destination is also called {}.", table)}));
  auto model = bq.kept("shop", "daily_revenue_eur");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->rows, (std::vector<Json>{Json{{"n", 1}}}));
  EXPECT_FALSE(bq.kept("shop", "Daily Revenue (EUR)"));
  auto row = tarvo_engine::control::job(state_->control(), job);
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE((*row)->stats);
  EXPECT_EQ(Json::parse(*(*row)->stats), (Json{{table, 1}, {"daily_revenue_eur", 1}}));
}

TEST_F(DestinationPush, DeletingADestinationForgetsWhatItsSyncsSent) {
  ASSERT_TRUE(records::insert_destination(state_->control(), "d9", "Braze", "braze", Json::object(), {}));
  state_->control().with([](sqlite::Connection& c) {
    ASSERT_TRUE(
        c.exec("INSERT INTO destination_syncs (id, destination_id, name, source_id, source_table, settings, "
               "created_at, updated_at) VALUES ('y1', 'd9', 'Shop → Users', 's1', 'orders', '{}', "
               "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
  });
  auto count = [&] {
    auto conn = state_->workspace().warehouse();
    auto r = conn->query("SELECT count(*) FROM _tarvo_destinations.sent WHERE sync_id = 'y1'");
    return r ? r->int64(0, 0).value().value_or(-1) : -1;
  };
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(tarvo_ingest::destination::rows::ensure_state(*conn));
    ASSERT_TRUE(
        conn->query("INSERT INTO _tarvo_destinations.sent (sync_id, key, hash, sent_at) VALUES "
                    "('y1', 'a', 'h', TIMESTAMP '2026-01-01 00:00:00'), "
                    "('y2', 'a', 'h', TIMESTAMP '2026-01-01 00:00:00')"));
  }
  ASSERT_EQ(count(), 1);
  EXPECT_EQ(call("DELETE", "/v1/destinations/d9").status, 204u);
  EXPECT_EQ(count(), 0);
  auto conn = state_->workspace().warehouse();
  auto other = conn->query("SELECT count(*) FROM _tarvo_destinations.sent WHERE sync_id = 'y2'");
  EXPECT_EQ(other->int64(0, 0).value(), 1);
  EXPECT_FALSE(*records::destination(state_->control(), "d9"));
}

// A removal holds the destination from its check to its end: a push asked
// for while it forgets what the syncs sent (here kept waiting for the
// warehouse) is refused, where it started and sent rows of syncs being
// forgotten, its job taken away with the destination under it.
TEST_F(DestinationPush, APushAskedWhileItsDestinationIsRemovedIsRefused) {
  ASSERT_TRUE(records::insert_destination(state_->control(), "d9", "Braze", "braze", Json::object(), {}));
  state_->control().with([](sqlite::Connection& c) {
    ASSERT_TRUE(
        c.exec("INSERT INTO destination_syncs (id, destination_id, name, source_id, source_table, settings, "
               "created_at, updated_at) VALUES ('y1', 'd9', 'Shop → Users', 's1', 'orders', '{}', "
               "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
  });
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(tarvo_ingest::destination::rows::ensure_state(*conn));
  }
  test::HeldRemoval removal(state_->workspace(), [&] { return call("DELETE", "/v1/destinations/d9"); });
  ASSERT_TRUE(removal.started()) << "nothing else holds the warehouse";
  EXPECT_TRUE(removal.holds(state_->running(), "d9")) << "the removal holds the destination";
  for (const char* trigger : {"manual", "scheduled", "upstream"}) {
    auto started = tarvo_engine::destinations::start_push(*state_, "d9", trigger);
    EXPECT_FALSE(started) << trigger << " started " << (started ? *started : "");
    if (!started) {
      EXPECT_EQ(started.error().status, 409) << trigger;
    }
  }
  auto removed = removal.finish();
  EXPECT_EQ(removed.status, 204u) << removed.body;
  EXPECT_FALSE(state_->running().is_running("d9")) << "the removal gives the slot back";
  EXPECT_FALSE(*records::destination(state_->control(), "d9"));
  auto jobs = tarvo_engine::control::jobs(state_->control(), std::nullopt, 10);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty()) << "no push of the removed destination is on record";
  auto conn = state_->workspace().warehouse();
  auto sent = conn->query("SELECT count(*) FROM _tarvo_destinations.sent WHERE sync_id = 'y1'");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->int64(0, 0).value(), 0);
}

// A push an import asks for while a removal holds the destination is owed
// to the destination, as one asked behind a push is: when the removal fails
// part-way (here the control database refuses to drop the record) the
// destination is still there and its push runs after the removal, where
// the note stayed behind and nothing sent the import's rows until some
// later push ended; when the removal ends, the note goes with it.
TEST_F(DestinationPush, APushAnImportAskedWhileItsDestinationIsRemovedRunsWhenTheRemovalFails) {
  struct Case {
    const char* name;
    bool kept;  // the control database refuses to drop the record
    unsigned status;
    std::size_t pushes;
  } cases[] = {
      {"the removal ends", false, 204u, 0},
      {"the removal fails", true, 500u, 1},
  };
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(tarvo_ingest::destination::rows::ensure_state(*conn));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(records::insert_destination(state_->control(), "d9", "Braze", "braze", Json::object(), {}));
    state_->control().with([&](sqlite::Connection& conn) {
      ASSERT_TRUE(
          conn.exec("INSERT INTO destination_syncs (id, destination_id, name, source_id, source_table, settings, "
                    "created_at, updated_at) VALUES ('y1', 'd9', 'Shop → Users', 's1', 'orders', '{}', "
                    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
      if (c.kept) {
        ASSERT_TRUE(
            conn.exec("CREATE TRIGGER kept BEFORE DELETE ON destinations BEGIN SELECT RAISE(ABORT, 'the disk is "
                      "full'); END"));
      }
    });
    test::HeldRemoval removal(state_->workspace(), [&] { return call("DELETE", "/v1/destinations/d9"); });
    ASSERT_TRUE(removal.started()) << "nothing else holds the warehouse";
    ASSERT_TRUE(removal.holds(state_->running(), "d9")) << "the removal holds the destination";
    auto started = tarvo_engine::destinations::start_push(*state_, "d9", "upstream");
    EXPECT_FALSE(started) << "started " << (started ? *started : "");
    auto removed = removal.finish();
    EXPECT_EQ(removed.status, c.status) << removed.body;
    // The owed push, if any, has ended and given the slot back.
    std::vector<tarvo_engine::control::JobRow> pushes;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto jobs = tarvo_engine::control::jobs(state_->control(), std::nullopt, 10);
      ASSERT_TRUE(jobs);
      pushes = *jobs;
      if (pushes.size() >= c.pushes &&
          std::ranges::all_of(pushes, [](const auto& j) { return j.finished_at.has_value(); }) &&
          !state_->running().is_running("d9")) {
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(pushes.size(), c.pushes);
    if (c.pushes) EXPECT_EQ(pushes[0].trigger, "upstream");
    EXPECT_FALSE(state_->running().take_again("d9")) << "no push is left owed";
    EXPECT_FALSE(state_->running().is_running("d9"));
    state_->control().with([](sqlite::Connection& conn) {
      ASSERT_TRUE(conn.exec("DROP TRIGGER IF EXISTS kept; DELETE FROM destinations WHERE id = 'd9'"));
    });
  }
}

// A push asked for once the engine stops (the one owed behind a push that
// just ended, or a scheduled one) starts no job: it would be cut off at the
// runtime's end, part sent and nothing on record.
TEST_F(DestinationPush, NoPushStartsOnceTheEngineStops) {
  add_rows(0, 1, 0);
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "completed");
  const auto loads = bq.loads().size();
  ASSERT_TRUE(tarvo_engine::jobs::stop_everything(*state_, std::chrono::seconds(5)));
  for (const char* trigger : {"upstream", "scheduled", "manual"}) {
    auto r = tarvo_engine::destinations::start_push(*state_, id, trigger);
    ASSERT_FALSE(r) << trigger;
    EXPECT_EQ(r.error().status, 409) << trigger;
    EXPECT_EQ(r.error().message(), "The engine is stopping. Start this again once it has started.") << trigger;
  }
  EXPECT_FALSE(state_->running().is_running(id));
  EXPECT_FALSE(state_->running().take_again(id)) << "no push is owed to a later one";
  auto d = records::destination(state_->control(), id);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(bq.loads().size(), loads);
  auto jobs = tarvo_engine::control::jobs(state_->control(), std::nullopt, 10);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 1u) << "only the first push is on record";
}

TEST_F(DestinationPush, AnUpstreamAskWhileAPushRunsGivesOneMorePushAfterIt) {
  add_rows(0, 1, 0);
  bq.hold_loads(true);
  clock->freeze(true);
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  while (bq.loads().empty()) std::this_thread::sleep_for(2ms);
  auto manual = tarvo_engine::destinations::start_push(*state_, id, "manual");
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().status, 409);
  for (int i = 0; i < 2; ++i) {
    auto upstream = tarvo_engine::destinations::start_push(*state_, id, "upstream");
    ASSERT_FALSE(upstream);
    EXPECT_EQ(upstream.error().message(), "This destination is already syncing.");
  }
  bq.hold_loads(false);
  // The first push ends, then its watcher starts exactly one more.
  std::string next;
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (next.empty() && std::chrono::steady_clock::now() < until) {
    auto d = Json::parse(call("GET", "/v1/destinations/" + id).body);
    if (d["lastJobId"].is_string() && d["lastJobId"] != job) next = d["lastJobId"];
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(ended(id, next), "completed");
  auto first = tarvo_engine::control::job(state_->control(), job);
  EXPECT_EQ((*first)->status, "completed");
  EXPECT_EQ((*first)->trigger, "manual");
  auto second = tarvo_engine::control::job(state_->control(), next);
  EXPECT_EQ((*second)->trigger, "upstream");
  EXPECT_EQ((*second)->kind, "export");
  EXPECT_EQ(tarvo_engine::control::jobs(state_->control(), std::nullopt, 10)->size(), 2u);
}

}  // namespace

namespace {

// Rows an import adds while a first push runs come after the mark that push
// keeps, so the push leaves them to the next one, which sends them once: the
// whole table sent the first time took them too, and an append stream held
// them twice.
TEST_F(DestinationPush, RowsImportedDuringAFirstPushAreSentOnce) {
  const auto appended = events_table();
  add_events(0, 2, 0);
  // The push asks BigQuery for the target after it read the table's mark,
  // before it reads the rows: the import lands in between.
  std::atomic<bool> landed = false;
  bq.before_each([&](const test_support::Call& c) {
    if (c.method == "GET" && c.path.ends_with("/tables/" + appended) && !landed.exchange(true)) add_events(2, 3, 5);
  });
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "completed");
  ASSERT_TRUE(landed);
  bq.before_each(nullptr);
  auto again = push(id);
  EXPECT_EQ(ended(id, again), "completed");

  const auto rows = events_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(events_sent(), rows);
  EXPECT_EQ(records::push_watermark(state_->control(), id, "s1", "events").value(), "2026-03-01 08:05:00");
}

}  // namespace

namespace {

// A model of the workspace whose table the warehouse does not hold (it has
// not run yet) is told so in words, and its neighbours still go; its line
// held DuckDB's catalog error and the DESCRIBE it ran.
TEST_F(DestinationPush, AModelWithoutItsTableIsToldSoAndTheOthersGo) {
  ASSERT_TRUE(tarvo_engine::control::insert_model(state_->control(), {.id = "m1",
                                                                      .name = "revenue",
                                                                      .slug = "revenue",
                                                                      .sql = "SELECT 1 AS n",
                                                                      .materialization = "view",
                                                                      .status = "valid",
                                                                      .created_at = "2026-01-01T00:00:00Z",
                                                                      .updated_at = "2026-01-01T00:00:00Z"}));
  add_view_model("m2", "spend", "spend", "SELECT 2 AS n");
  auto [id, job] = add(Json::array({Json{{"kind", "model"}, {"id", "m1"}}, Json{{"kind", "model"}, {"id", "m2"}}}));
  EXPECT_EQ(ended(id, job), "warning");
  const std::string line = "Model \"revenue\": the model has no data yet; run it first.";
  EXPECT_EQ(events(job), (std::vector<std::string>{"warn " + line, "info spend: 1 row sent."}));
  auto row = tarvo_engine::control::job(state_->control(), job);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->error, line);
  EXPECT_FALSE(bq.kept("shop", "revenue"));
  EXPECT_EQ(bq.kept("shop", "spend")->rows, (std::vector<Json>{Json{{"n", 2}}}));
}

}  // namespace

namespace {

// An import of the source that starts while the push sends its first table
// commits its rows window by window, all under one load time: the push
// leaves the source's further tables to the push after the import, where it
// sent the windows in so far and kept their load time as its mark, so the
// import's later windows, under that same time, were never sent.
TEST_F(DestinationPush, TablesOfASourceThatStartsImportingMidPushWaitForTheImport) {
  const auto appended = events_table();
  add_rows(0, 2, 0);
  add_events(0, 2, 0);
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "completed");

  // While the push asks BigQuery for the first table, the import starts and
  // commits its first window of events.
  std::atomic<bool> started = false;
  bq.before_each([&](const test_support::Call& c) {
    if (c.method == "GET" && c.path.ends_with("/tables/" + table) && !started.exchange(true)) {
      ASSERT_TRUE(state_->running().claim("s1"));
      add_events(2, 2, 5);
    }
  });
  auto during = push(id);
  EXPECT_EQ(ended(id, during), "completed");
  ASSERT_TRUE(started);
  bq.before_each(nullptr);
  EXPECT_EQ(events(during), (std::vector<std::string>{fmt::format("info {}: nothing new to send.", table),
                                                      "info Shop is importing; it is sent after the import."}));
  // The import's last window, under its one load time, then its end.
  add_events(4, 2, 5);
  state_->running().release("s1");
  auto after = push(id);
  EXPECT_EQ(ended(id, after), "completed");

  const auto rows = events_rows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(events_sent(), rows);
}

}  // namespace

namespace {

// A push canceled once its window is in the target, while it deletes the
// staging table, keeps the window's mark: the next push appends none of it
// again, where the mark, kept only after the delete, was lost with the
// cancel and the next push appended the window a second time.
TEST_F(DestinationPush, APushCanceledWhileItDeletesItsStagingTableKeepsItsMark) {
  const auto appended = events_table();
  add_events(0, 2, 0);
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  EXPECT_EQ(ended(id, job), "completed");
  add_events(2, 3, 5);

  // The staging table's delete waits until the push was canceled; the
  // provider's thread may still wait when the test ends, so it owns its gate.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, released = false;
  };
  auto gate = std::make_shared<Gate>();
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      {
        std::lock_guard l(gate->mutex);
        gate->released = true;
      }
      gate->changed.notify_all();
    }
  } release{gate};
  bq.before_each([gate, staging = "/tables/_tarvo_stage_" + appended](const test_support::Call& c) {
    if (c.method != "DELETE" || !c.path.ends_with(staging)) return;
    std::unique_lock l(gate->mutex);
    gate->reached = true;
    gate->changed.notify_all();
    gate->changed.wait_for(l, 1min, [&] { return gate->released; });
  });
  auto canceled = push(id);
  {
    std::unique_lock l(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(l, 1min, [&] { return gate->reached; }));
  }
  EXPECT_EQ(bq.kept("shop", appended)->rows.size(), 5u);
  auto r = call("POST", "/v1/jobs/" + canceled + "/cancel");
  EXPECT_LT(r.status, 300u) << r.body;
  EXPECT_EQ(ended(id, canceled), "canceled");
  bq.before_each(nullptr);
  {
    std::lock_guard l(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();

  auto again = push(id);
  EXPECT_EQ(ended(id, again), "completed");
  EXPECT_EQ(events(again), std::vector<std::string>{fmt::format("info {}: nothing new to send.", appended)});
  EXPECT_EQ(events_sent(), events_rows());
}

}  // namespace

namespace {

// The tables of a source left to the push after its import keep their names
// in the push: a model of one of those names is refused as when the table
// went, where it landed in the table and replaced the source's rows there,
// whose next window then went into the model's.
TEST_F(DestinationPush, TablesLeftToTheImportKeepTheirNamesFromAModel) {
  const auto appended = tarvo_ingest::duckdb::raw_table_name(picked.connector, "s1", "events");
  add_rows(0, 2, 0);
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query(fmt::format("CREATE TABLE raw.\"{}\" AS SELECT * FROM raw.\"{}\"", appended, table)));
  }
  add_view_model("m1", "Orders model", table, "SELECT 1 AS n");
  add_view_model("m2", "Events model", appended, "SELECT 1 AS n");
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}, Json{{"kind", "model"}, {"id", "m1"}},
                                    Json{{"kind", "model"}, {"id", "m2"}}}));
  EXPECT_EQ(ended(id, job), "warning");
  const auto sent = kept_rows(table);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(kept_rows(appended), sent);

  const auto refused = [](const std::string& model, const std::string& name) {
    return fmt::format("warn Model \"{}\": a source table in this destination is also called {}.", model, name);
  };
  const std::string waits = "info Shop is importing; it is sent after the import.";
  const auto orders = refused("Orders model", table);
  const auto events_line = refused("Events model", appended);
  struct Case {
    const char* when;
    bool mid_push;
    std::vector<std::string> lines;
  } cases[] = {
      {"importing as the push starts", false, {waits, orders, events_line}},
      {"importing from the first table's push on",
       true,
       {fmt::format("info {}: nothing new to send.", table), waits, orders, events_line}},
  };
  for (const auto& c : cases) {
    if (c.mid_push) {
      bq.before_each([&](const test_support::Call& call) {
        if (call.method == "GET" && call.path.ends_with("/tables/" + table)) (void)state_->running().claim("s1");
      });
    } else {
      ASSERT_TRUE(state_->running().claim("s1"));
    }
    auto during = push(id);
    ended(id, during);
    bq.before_each(nullptr);
    state_->running().release("s1");
    EXPECT_EQ(events(during), c.lines) << c.when;
    EXPECT_EQ(kept_rows(table), sent) << c.when;
    EXPECT_EQ(kept_rows(appended), sent) << c.when;
  }
}

}  // namespace

namespace {

// A raw table keeps a column its connector no longer declares, and a target
// made before a column came lacks it: each push sends the table's columns
// as DuckDB holds them, the target gaining the new one, where BigQuery
// refused the load's rows as holding a field it did not know and the merge
// as naming a column the target lacked, and every push failed.
TEST_F(DestinationPush, ColumnsTheSchemaDoesNotNameGoWithTheirValues) {
  auto sql = [&](const std::string& statement) {
    auto done = state_->workspace().warehouse()->query(statement);
    ASSERT_TRUE(done) << done.error().chain();
  };
  add_rows(0, 3, 0);
  sql(fmt::format("ALTER TABLE raw.\"{}\" ADD COLUMN dropped_field VARCHAR", table));
  sql(fmt::format("UPDATE raw.\"{}\" SET dropped_field = 'kept' WHERE \"{}\" = 'key1'", table, picked.key));
  auto [id, job] = add(Json::array({Json{{"kind", "source"}, {"id", "s1"}}}));
  ASSERT_FALSE(job.empty());
  ASSERT_EQ(ended(id, job), "completed");
  EXPECT_EQ(kept_rows(table), raw_rows());

  sql(fmt::format("ALTER TABLE raw.\"{}\" ADD COLUMN later_field BIGINT", table));
  add_rows(3, 2, 5);
  sql(fmt::format("UPDATE raw.\"{}\" SET later_field = 7 WHERE \"{}\" = 'key4'", table, picked.key));
  auto again = push(id);
  ASSERT_EQ(ended(id, again), "completed");
  EXPECT_EQ(events(again), std::vector<std::string>{fmt::format("info {}: 2 rows sent.", table)});
  auto target = bq.kept("shop", table);
  ASSERT_TRUE(target);
  ASSERT_FALSE(target->fields.empty());
  EXPECT_EQ(target->fields.back(),
            nlohmann::ordered_json::parse(R"({"name":"later_field","type":"INT64","mode":"NULLABLE"})"));
  // The rows of the first push hold no later_field; the rest are as DuckDB
  // holds them.
  auto sent = kept_rows(table);
  auto held = raw_rows();
  ASSERT_EQ(sent.size(), held.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i < 3) held[i].erase("later_field");
    EXPECT_EQ(sent[i], held[i]) << i;
  }
}

}  // namespace
