// Data quality through the served engine: a synced source's default checks
// run and are listed with their results, a blocking check guards its table's
// reads until it passes again, defaults stay as the connector declares them,
// a runaway check is an error stored only after its run, and the create
// route refuses what it cannot store.
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/connector.hpp"
#include "served_fixture.hpp"
#include "support/address_space_cap.hpp"
#include "support/clock_race.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kConnector = "dq_shop";

std::string manifest() {
  return fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: DQ Shop\n"
      "hosts: [api.example.test]\n"
      "setup:\n"
      "  sections: [{{key: main, title: Main}}]\n"
      "  fields: [{{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}}]\n"
      "auth: {{type: bearer, token: '{{{{ secrets.api_key }}}}'}}\n"
      "http: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}}}\n"
      "streams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, records: {{path: "
      "data}}, output: {{schema: {0}/orders, unique_keys: [id], quality: {{freshness: none, required_columns: [id, "
      "total], key_columns: [id]}}}}}}\n",
      kConnector);
}

class QualityRoutes : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    provider.script([](const test_support::Call& c) {
      if (c.path == "/me") return test_support::Reply::json(200, R"({"ok":true})");
      if (c.path == "/v1/orders")
        return test_support::Reply::json(200, R"({"data":[{"id":1,"total":10},{"id":2,"total":20}]})");
      return test_support::Reply{.status = 404};
    });
    test::EngineOptions options;
    options.overrides.connector_bases[kConnector] = provider.base_url();
    start(options);
    const char* columns = R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"}])";
    Json schemas{{fmt::format("{}/orders", kConnector), columns}};
    std::string yaml = manifest();
    auto& db = state_->control();
    ASSERT_TRUE(
        tarvo_engine::control::save_workspace_connector_draft(db, {.id = kConnector,
                                                                   .yaml = yaml,
                                                                   .schemas_json = schemas.dump(),
                                                                   .sha256 = tarvo_ingest::catalog::sha256_hex(yaml)}));
    ASSERT_TRUE(tarvo_engine::control::publish_workspace_connector_draft(db, kConnector));
    serve();
    auto added = call("POST", "/v1/sources",
                      Json{{"connector", kConnector}, {"name", "Shop"}, {"values", {{"api_key", "sk"}}}}.dump());
    ASSERT_EQ(added.status, 201u) << added.body;
    auto body = Json::parse(added.body);
    source = body["source"]["id"];
    job = body["jobId"];
    ASSERT_EQ(job_ended(source, job), "completed");
    auto tables = Json::parse(call("GET", "/v1/sources/" + source + "/tables").body)["data"];
    ASSERT_EQ(tables.size(), 1u) << tables.dump();
    table = tables[0]["name"];
  }
  Json checks() { return Json::parse(call("GET", "/v1/sources/" + source + "/data-quality").body)["data"]; }
  rt::http::Response create(Json body, std::vector<rt::http::Header> headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    return ask("POST", "/v1/data-quality/checks", body.dump(), headers);
  }

  // The model m1, "Paid orders", a view of the synced orders.
  void add_paid_orders() {
    auto done = state_->control().with([&](sqlite::Connection& c) {
      return c.exec(fmt::format(
          "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('m1', 'Paid orders', "
          "'paid_orders', 'SELECT 1', 't', 't'); INSERT INTO model_inputs (model_id, input_schema, input_table) "
          "VALUES ('m1', 'raw', '{}')",
          table));
    });
    ASSERT_TRUE(done) << done.error().chain();
    auto main = state_->workspace().warehouse();
    ASSERT_TRUE(main->query(fmt::format("CREATE VIEW models.paid_orders AS SELECT * FROM raw.\"{}\"", table)));
  }

  test_support::FakeProvider provider;
  std::string source, job, table;
};

TEST_F(QualityRoutes, ASyncRunsTheDefaultChecksAndListsThem) {
  auto list = checks();
  ASSERT_EQ(list.size(), 3u) << list.dump();
  std::vector<std::string> names;
  for (const auto& c : list) {
    names.push_back(c["name"]);
    EXPECT_EQ(c["default"], true);
    EXPECT_EQ(c["stream"], "orders");
    EXPECT_EQ(c["subjectId"], "raw." + table);
    ASSERT_EQ(c["results"].size(), 1u) << c.dump();
    EXPECT_EQ(c["results"][0]["status"], "passed") << c.dump();
    EXPECT_EQ(c["results"][0]["jobId"], job);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"orders_id_present", "orders_not_empty", "orders_required_columns"}));
  auto events = call("GET", "/v1/jobs/" + job + "/events");
  EXPECT_NE(events.body.find("Data quality: 3 passed"), std::string::npos) << events.body;

  // A default check stays as the connector declares it.
  const std::string id = list[0]["id"];
  auto changed = call("PATCH", "/v1/data-quality/checks/" + id, R"({"name": "mine"})");
  EXPECT_EQ(changed.status, 409u);
  EXPECT_EQ(Json::parse(changed.body)["error"], "A connector's default check cannot be changed.");
  auto deleted = call("DELETE", "/v1/data-quality/checks/" + id);
  EXPECT_EQ(deleted.status, 409u);
  EXPECT_EQ(Json::parse(deleted.body)["error"], "A connector's default check cannot be deleted.");
  EXPECT_EQ(checks().size(), 3u);

  auto ran = call("POST", "/v1/sources/" + source + "/data-quality/run");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(Json::parse(ran.body)["data"][0]["results"].size(), 2u);

  // With its raw table gone the source wants no default checks: they are
  // switched off, not deleted.
  {
    auto main = state_->workspace().warehouse();
    ASSERT_TRUE(main->query(fmt::format("DROP TABLE raw.\"{}\"", table)));
  }
  auto emptied = call("POST", "/v1/sources/" + source + "/data-quality/run");
  ASSERT_EQ(emptied.status, 200u) << emptied.body;
  EXPECT_TRUE(Json::parse(emptied.body)["data"].empty()) << emptied.body;
  auto kept = state_->control().with([&](sqlite::Connection& c) -> std::int64_t {
    auto st = c.prepare("SELECT count(*) FROM data_quality_checks WHERE integration_id = ?1 AND is_active = 0");
    if (!st || !st->bind(1, source)) return -1;
    return st->step().value_or(false) ? st->column_int64(0).value_or(-1) : -1;
  });
  EXPECT_EQ(kept, 3);
}

TEST_F(QualityRoutes, ABlockingCheckGuardsReadsUntilItPasses) {
  auto made = create(Json{{"sourceId", source},
                          {"table", table},
                          {"name", " orders total "},
                          {"kind", "row_count"},
                          {"config", {{"threshold", "= 2"}, {"on_failure", "block"}}}});
  ASSERT_EQ(made.status, 201u) << made.body;
  auto view = Json::parse(made.body);
  EXPECT_EQ(view["name"], "orders total");
  EXPECT_EQ(view["onFailure"], "block");
  const std::string id = view["id"];
  const std::string preview = "/v1/sources/" + source + "/tables/" + table + "/preview";
  EXPECT_EQ(call("GET", preview).status, 200u);

  auto failing =
      call("PATCH", "/v1/data-quality/checks/" + id, R"({"config": {"threshold": "= 3", "on_failure": "block"}})");
  ASSERT_EQ(failing.status, 200u) << failing.body;
  auto again = call("POST", "/v1/data-quality/checks/" + id + "/run");
  ASSERT_EQ(again.status, 200u) << again.body;
  auto refused = call("GET", preview);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(Json::parse(refused.body)["error"],
            "This data is blocked by check \"orders total\". A passing check restores access.");

  auto passing =
      call("PATCH", "/v1/data-quality/checks/" + id, R"({"config": {"threshold": "= 2", "on_failure": "block"}})");
  ASSERT_EQ(passing.status, 200u) << passing.body;
  auto results = Json::parse(passing.body)["results"];
  ASSERT_EQ(results.size(), 4u) << results.dump();
  std::vector<Json> alerts;
  for (auto it = results.rbegin(); it != results.rend(); ++it) alerts.push_back((*it)["alert"]);
  EXPECT_EQ(alerts, (std::vector<Json>{nullptr, "failed", nullptr, "recovered"}));
  EXPECT_EQ(call("GET", preview).status, 200u);
}

// A custom SQL check shows what its statement reads: one that reads a table
// another failing blocking check holds back ends as an error without its
// values, where it showed the blocked rows. A check still reads its own
// table, or a blocking one could never pass again.
TEST_F(QualityRoutes, ACustomCheckDoesNotReadAnotherChecksBlockedTable) {
  add_paid_orders();
  auto blocking = create(Json{{"sourceId", source},
                              {"table", table},
                              {"name", "three orders"},
                              {"kind", "row_count"},
                              {"config", {{"threshold", "= 3"}, {"on_failure", "block"}}}});
  ASSERT_EQ(blocking.status, 201u) << blocking.body;
  ASSERT_EQ(Json::parse(blocking.body)["results"][0]["status"], "failed");
  const std::string peek = fmt::format("SELECT string_agg(CAST(total AS VARCHAR), ',') FROM raw.\"{}\"", table);
  auto other = create(Json{{"modelId", "m1"},
                           {"name", "peek"},
                           {"kind", "custom_sql"},
                           {"config", {{"sql", peek}, {"expect", "single_value_true"}}}});
  ASSERT_EQ(other.status, 201u) << other.body;
  const auto result = Json::parse(other.body)["results"][0];
  EXPECT_EQ(result["status"], "error") << result.dump();
  EXPECT_EQ(result["actual"], nullptr) << result.dump();
  EXPECT_EQ(result.dump().find("10,20"), std::string::npos) << result.dump();
  EXPECT_NE(result.dump().find("held back"), std::string::npos) << result.dump();
  // Its own table, the blocked one, a check on it still reads.
  auto own = create(Json{{"sourceId", source},
                         {"table", table},
                         {"name", "totals"},
                         {"kind", "custom_sql"},
                         {"config", {{"sql", peek}, {"expect", "single_value_true"}}}});
  ASSERT_EQ(own.status, 201u) << own.body;
  EXPECT_NE(Json::parse(own.body)["results"][0]["status"], "error") << own.body;
}

TEST_F(QualityRoutes, ARunawayCheckEndsAsAnErrorAndIsStoredOnlyAfterItsRun) {
  // Every reading of the store's clock is a second later than the one
  // before, so the order of the run and of the insert shows in the times.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  state_->control().set_clock([ticks] {
    return std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) +
           std::chrono::seconds(ticks->fetch_add(1));
  });
  {
    auto main = state_->workspace().warehouse();
    ASSERT_TRUE(
        main->query(fmt::format("INSERT INTO raw.\"{}\" (id, total) SELECT 100 + i, i FROM range(100) r(i)", table)));
  }
  // Each row's value is a text of 2 GB, and a chunk of rows holds all of
  // them at once: DuckDB's memory limit does not count such values, and its
  // interrupt is not seen while one chunk is made.
  const Json runaway{{"sourceId", source},
                     {"table", table},
                     {"name", "runaway"},
                     {"kind", "row_count"},
                     {"config",
                      {{"min", 1},
                       {"where", "length(repeat(CAST(id AS VARCHAR) || 'someone@example.com', 100000000)) > 0"},
                       {"on_failure", "block"}}}};
  rt::http::Response made;
  {
    test::AddressSpaceCap cap(std::uint64_t{1536} << 20);
    if (!cap.capped()) GTEST_SKIP() << "the address space cannot be capped here";
    made = create(runaway);
  }
  ASSERT_EQ(made.status, 201u) << made.body;
  auto view = Json::parse(made.body);
  ASSERT_EQ(view["results"].size(), 1u) << made.body;
  const Json result = view["results"][0];
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["message"], "The check ran out of memory and was stopped.");
  EXPECT_EQ(result["metadata"]["check_policy"], (Json{{"on_failure", "block"}, {"outcome", "error"}}));

  const std::string id = view["id"];
  auto stored_at = [&](const char* column) {
    return state_->control().with([&](sqlite::Connection& c) -> std::string {
      auto st = c.prepare(fmt::format("SELECT {} FROM data_quality_checks WHERE id = ?1", column));
      if (!st || !st->bind(1, id) || !st->step().value_or(false)) return "";
      return st->column_text(0).value_or("");
    });
  };
  EXPECT_LT(result["startedAt"].get<std::string>(), stored_at("created_at"))
      << "the check was stored before its run began";

  // The engine still answers, and the check that could not run blocks nothing.
  const std::string preview = "/v1/sources/" + source + "/tables/" + table + "/preview";
  EXPECT_EQ(call("GET", preview).status, 200u);

  // A later run of the source's checks gives it the same answer, and the
  // default checks that read the table in the same scan still pass.
  rt::http::Response rerun;
  {
    test::AddressSpaceCap cap(std::uint64_t{1536} << 20);
    ASSERT_TRUE(cap.capped());
    rerun = call("POST", "/v1/sources/" + source + "/data-quality/run");
  }
  ASSERT_EQ(rerun.status, 200u) << rerun.body;
  auto list = Json::parse(rerun.body)["data"];
  ASSERT_EQ(list.size(), 4u) << list.dump();
  for (const auto& c : list) {
    ASSERT_EQ(c["results"].size(), 2u) << c.dump();
    const Json newest = c["results"][0];
    if (c["name"] == "runaway") {
      EXPECT_EQ(newest["status"], "error");
      EXPECT_EQ(newest["message"], "The check ran out of memory and was stopped.");
    } else {
      EXPECT_EQ(newest["status"], "passed") << c.dump();
    }
  }
  EXPECT_EQ(call("GET", preview).status, 200u);

  // Changed into an ordinary check that fails, it runs before the change is
  // stored, fails and blocks.
  auto changed = call("PATCH", "/v1/data-quality/checks/" + id, R"({"config": {"min": 1000, "on_failure": "block"}})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const Json latest = Json::parse(changed.body)["results"][0];
  EXPECT_EQ(latest["status"], "failed");
  EXPECT_EQ(latest["message"], "row count 102 violates >= 1000");
  EXPECT_LT(latest["startedAt"].get<std::string>(), stored_at("updated_at"))
      << "the change was stored before its run began";
  EXPECT_EQ(call("GET", preview).status, 403u);
}

// Two checks renamed to one name at once: one is renamed, the other is told
// the name is taken, as at creation; the second answered 500 with SQLite's
// own sentence.
TEST_F(QualityRoutes, TwoRenamesToOneNameAtOnceGiveOneConflict) {
  std::vector<std::string> ids;
  for (const char* name : {"a", "b"}) {
    auto made = create(
        {{"sourceId", source}, {"table", table}, {"name", name}, {"kind", "row_count"}, {"config", {{"min", 1}}}});
    ASSERT_EQ(made.status, 201u) << made.body;
    ids.push_back(Json::parse(made.body)["id"]);
  }
  for (int round = 0; round < 15; ++round) {
    const std::string body = fmt::format(R"({{"name": "same {}"}})", round);
    std::array<unsigned, 2> statuses{};
    std::array<std::string, 2> errors;
    std::vector<std::thread> renames;
    for (std::size_t i = 0; i < 2; ++i)
      renames.emplace_back([&, i] {
        auto r = call("PATCH", "/v1/data-quality/checks/" + ids[i], body);
        statuses[i] = r.status;
        errors[i] = r.body;
      });
    for (auto& t : renames) t.join();
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::array<unsigned, 2>{200u, 409u})) << errors[0] << " " << errors[1];
  }
}

// A check removed while it runs is gone: its runs answer 404, not 500.
TEST_F(QualityRoutes, RunsOfACheckRemovedMeanwhileFindItGone) {
  for (int round = 0; round < 6; ++round) {
    auto made = create(Json{{"sourceId", source},
                            {"table", table},
                            {"name", fmt::format("alerting {}", round)},
                            {"kind", "row_count"},
                            {"config", {{"threshold", "= 2"}, {"on_failure", "warn"}}}});
    ASSERT_EQ(made.status, 201u) << made.body;
    const std::string id = Json::parse(made.body)["id"];
    std::vector<std::thread> runs;
    std::atomic<int> odd{0};
    for (int i = 0; i < 8; ++i)
      runs.emplace_back([&] {
        auto r = call("POST", "/v1/data-quality/checks/" + id + "/run");
        if (r.status != 200u && r.status != 404u) {
          ++odd;
          ADD_FAILURE() << r.status << " " << r.body;
        }
      });
    auto removed = call("DELETE", "/v1/data-quality/checks/" + id);
    EXPECT_EQ(removed.status, 204u) << removed.body;
    for (auto& t : runs) t.join();
    EXPECT_EQ(odd, 0) << "round " << round;
  }
}

// A check changed while it ran answers its run with the settings it holds
// now: the run's own result goes unrecorded, and the answer shows neither it
// nor the settings it ran with.
TEST_F(QualityRoutes, ARunOfACheckChangedMeanwhileAnswersTheCheckAsItStands) {
  auto made = create(Json{{"sourceId", source},
                          {"table", table},
                          {"name", "enough orders"},
                          {"kind", "row_count"},
                          {"config", {{"min", 1}}}});
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = Json::parse(made.body)["id"];
  auto& db = state_->control();
  test::AtFirstClockRead change(db, [&] {
    auto done = db.with([&](sqlite::Connection& c) {
      return c.exec("UPDATE data_quality_checks SET check_config = '{\"min\":5}' WHERE id = '" + id + "'");
    });
    ASSERT_TRUE(done) << done.error().chain();
  });
  auto ran = call("POST", "/v1/data-quality/checks/" + id + "/run");
  change.join();
  ASSERT_TRUE(change.fired());
  ASSERT_EQ(ran.status, 200u) << ran.body;
  auto answer = Json::parse(ran.body);
  EXPECT_EQ(answer["config"], (Json{{"min", 5}}));
  auto listed = checks();
  auto stored = std::find_if(listed.begin(), listed.end(), [&](const Json& c) { return c["id"] == id; });
  ASSERT_NE(stored, listed.end());
  EXPECT_EQ(answer["config"], (*stored)["config"]);
  EXPECT_EQ(answer["results"], (*stored)["results"]);
}

// A source removed while its checks run on demand is gone: the run answers
// 404, as for a source that is not there, where it answered 500 with
// SQLite's own sentence as it stored the source's default checks again.
TEST_F(QualityRoutes, ARunOfASourceRemovedMeanwhileFindsItGone) {
  auto& db = state_->control();
  // The run's second clock reading stamps the default checks it brings in
  // step, once it has read which raw tables the source has.
  auto reads = std::make_shared<std::atomic<int>>(0);
  rt::http::Response removed;
  test::AtFirstClockRead removal(
      db, [reads] { return reads->fetch_add(1) == 1; }, [&] { removed = call("DELETE", "/v1/sources/" + source); });
  auto ran = call("POST", "/v1/sources/" + source + "/data-quality/run");
  removal.join();
  ASSERT_TRUE(removal.fired());
  EXPECT_EQ(removed.status, 204u) << removed.body;
  EXPECT_EQ(ran.status, 404u) << ran.body;
  EXPECT_EQ(Json::parse(ran.body)["error"], "No source with this id.") << ran.body;
  auto left = db.with([&](sqlite::Connection& c) -> std::int64_t {
    auto st = c.prepare("SELECT count(*) FROM data_quality_checks WHERE integration_id = ?1");
    if (!st || !st->bind(1, source)) return -1;
    return st->step().value_or(false) ? st->column_int64(0).value_or(-1) : -1;
  });
  EXPECT_EQ(left, 0);
}

// A check made for a source or a model that is removed while the new check
// has its first run is refused as for one that is not there, where storing
// it failed on the gone source or model and answered 500 with SQLite's
// sentence.
TEST_F(QualityRoutes, ACheckForASourceOrModelRemovedMeanwhileIsRefusedAsGone) {
  add_paid_orders();
  struct Case {
    Json body;
    std::string removal;  // the route that removes what the check is for
    std::string error;
  } cases[] = {
      {Json{{"modelId", "m1"}, {"name", "some"}, {"kind", "row_count"}, {"config", {{"min", 1}}}}, "/v1/models/m1",
       "No model with this id."},
      {Json{{"sourceId", source}, {"table", table}, {"name", "some"}, {"kind", "row_count"}, {"config", {{"min", 1}}}},
       "/v1/sources/" + source, "No source with this id."},
  };
  for (const auto& c : cases) {
    rt::http::Response removed;
    rt::http::Response made;
    {
      // The new check's first run reads the clock first, after the lookups.
      test::AtFirstClockRead removal(state_->control(), [&] { removed = call("DELETE", c.removal); });
      made = create(c.body);
      removal.join();
      ASSERT_TRUE(removal.fired()) << c.removal;
    }
    EXPECT_EQ(removed.status, 204u) << c.removal << ": " << removed.body;
    EXPECT_EQ(made.status, 404u) << c.removal << ": " << made.body;
    EXPECT_EQ(Json::parse(made.body).value("error", ""), c.error) << made.body;
  }
}

TEST_F(QualityRoutes, CreationRefusesWhatItCannotStore) {
  const Json base{
      {"sourceId", source}, {"table", table}, {"name", "n"}, {"kind", "row_count"}, {"config", {{"min", 1}}}};
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json body = base;
    for (const auto& [k, v] : changes) {
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    return body;
  };
  ASSERT_EQ(create(with({})).status, 201u);
  struct Case {
    Json body;
    unsigned status;
    std::string error;
  } cases[] = {
      {with({{"kind", "Freshness"}}), 400,
       "Unknown check kind Freshness; use freshness, row_count, empty_string, schema, null_rate, null_keyword, "
       "custom_sql or delta_row_count."},
      {with({{"name", "   "}}), 400, "Name the check."},
      {with({{"modelId", "m1"}}), 400, "Give a modelId, or a sourceId and its table."},
      {with({{"sourceId", nullptr}, {"table", nullptr}}), 400, "Give a modelId, or a sourceId and its table."},
      {with({{"table", nullptr}}), 400, "Choose the source's table."},
      {with({{"name", "w"}, {"config", {{"min", 1}, {"where", "id = 1; DROP TABLE x"}}}}), 400,
       "row_count `where` must not contain semicolons"},
      {with({{"name", "w"}, {"config", {{"min", 1}, {"where", "id IN (SELECT id FROM raw.other)"}}}}), 400,
       fmt::format("row_count `where` must be one condition on the rows of raw.{}, without subqueries", table)},
      {with({{"name", "t"}, {"config", {{"threshold", "> 1 & > 2"}}}}), 400,
       "invalid threshold: duplicate \">\" bound in threshold: \"> 1 & > 2\""},
      {with({{"name", "s"}, {"kind", "custom_sql"}, {"config", {{"sql", "SELECT 1; SELECT 2"}}}}), 400,
       "Run one SELECT statement at a time."},
      {with({{"name", " n "}}), 409, fmt::format("raw.{} already has a check called n.", table)},
      {with({{"name", "orders_not_empty"}}), 409,
       fmt::format("raw.{} already has a check called orders_not_empty.", table)},
      {with({{"table", "other_table"}}), 400, "other_table is not a table of Shop."},
      {with({{"table", table + "_later"}}), 400, table + "_later is not a table of Shop."},
      {with({{"sourceId", "nope"}}), 404, "No source with this id."},
  };
  for (const auto& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.body.dump();
  }
  // An AI tool may not make or set a blocking check; the app may.
  const Json block = with({{"name", "b"}, {"config", {{"min", 1}, {"on_failure", "block"}}}});
  // Also one whose name is not plain ASCII, or not text at all.
  for (const char* actor :
       {"agent:claude", "agent:Zed \xC3\x89diteur", "agent:Claude \xE2\x9C\xA8", "agent:\xFF\xFE"}) {
    auto agent = create(block, {{"x-qel-actor", actor}});
    EXPECT_EQ(agent.status, 403u) << actor << ": " << agent.body;
    EXPECT_EQ(Json::parse(agent.body)["error"],
              "An AI tool cannot make a check that blocks data, since it stops models, pushes and reads until it "
              "passes; ask the person at the app to choose \"block\" there.")
        << actor;
  }
  auto warn = create(with({{"name", "b"}, {"config", {{"min", 1}, {"on_failure", "warn"}}}}),
                     {{"x-qel-actor", "agent:claude"}});
  ASSERT_EQ(warn.status, 201u) << warn.body;
  const std::string id = Json::parse(warn.body)["id"];
  auto to_block = ask("PATCH", "/v1/data-quality/checks/" + id, R"({"config": {"min": 1, "on_failure": "block"}})",
                      {{"Content-Type", "application/json"}, {"x-qel-actor", "agent:claude"}});
  EXPECT_EQ(to_block.status, 403u) << to_block.body;
  Json from_app = block;
  from_app["name"] = "b from the app";
  EXPECT_EQ(create(from_app, {{"x-qel-actor", "user"}}).status, 201u);
  // "agent:" with no name after it names nobody: the person at the app.
  Json unnamed = block;
  unnamed["name"] = "b from an unnamed agent";
  EXPECT_EQ(create(unnamed, {{"x-qel-actor", "agent:   "}}).status, 201u);
}

// A freshness check that follows a stream names a stream of its source, when
// it is made and when its settings change; a refused change keeps the
// settings stored.
TEST_F(QualityRoutes, AStreamFreshnessCheckNamesAStreamOfItsSource) {
  auto settings = [](const char* stream) {
    return Json{{"mode", "stream"}, {"stream", stream}, {"max_age_hours", 24}};
  };
  struct Case {
    const char* name;
    Json config;
    unsigned status;
    std::string error;  // empty: none
  } cases[] = {
      {"unknown", settings("nope"), 400, "nope is not a stream of Shop."},
      {"cased", settings("Orders"), 400, "Orders is not a stream of Shop."},
      {"own", settings("orders"), 201, ""},
      {"by column", Json{{"mode", "column"}, {"stream", "nope"}, {"timestamp_column", "id"}, {"max_age_hours", 24}},
       201, ""},
  };
  std::string id;
  for (const auto& c : cases) {
    auto r = create(
        Json{{"sourceId", source}, {"table", table}, {"name", c.name}, {"kind", "freshness"}, {"config", c.config}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.name;
    }
    if (r.status == 201 && c.config["mode"] == "stream") id = Json::parse(r.body)["id"];
  }
  ASSERT_FALSE(id.empty());
  auto changed = ask("PATCH", "/v1/data-quality/checks/" + id, Json{{"config", settings("gone")}}.dump(),
                     {{"Content-Type", "application/json"}});
  EXPECT_EQ(changed.status, 400u) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["error"], "gone is not a stream of Shop.");
  auto list = checks();
  auto kept = std::find_if(list.begin(), list.end(), [&](const Json& c) { return c["id"] == id; });
  ASSERT_NE(kept, list.end());
  EXPECT_EQ((*kept)["config"]["stream"], "orders") << kept->dump();
}

}  // namespace

namespace {

// A model's checks run together while one is removed: the others' results
// are kept and the run answers, as the removed one is gone, not broken.
TEST_F(QualityRoutes, AModelsChecksRunWhileOneIsRemoved) {
  add_paid_orders();
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> ids;
    for (int k = 0; k < 3; ++k) {
      auto made = create(Json{{"modelId", "m1"},
                              {"name", fmt::format("rows {} {}", round, k)},
                              {"kind", "row_count"},
                              {"config", {{"min", 1}}}});
      ASSERT_EQ(made.status, 201u) << made.body;
      ids.push_back(Json::parse(made.body)["id"]);
    }
    std::vector<std::thread> runs;
    for (int i = 0; i < 4; ++i)
      runs.emplace_back([&] {
        auto r = call("POST", "/v1/models/m1/data-quality/run");
        EXPECT_EQ(r.status, 200u) << r.body;
      });
    for (const auto& id : ids) EXPECT_EQ(call("DELETE", "/v1/data-quality/checks/" + id).status, 204u);
    for (auto& t : runs) t.join();
  }
}

TEST_F(QualityRoutes, AModelsChecksAreMadeListedRunAndRemoved) {
  add_paid_orders();
  auto made = create(Json{{"modelId", "m1"}, {"name", "has rows"}, {"kind", "row_count"}, {"config", {{"min", 1}}}});
  ASSERT_EQ(made.status, 201u) << made.body;
  auto view = Json::parse(made.body);
  EXPECT_EQ(view["subjectId"], "models.paid_orders");
  EXPECT_EQ(view["modelId"], "m1");
  EXPECT_EQ(view["sourceId"], nullptr);
  ASSERT_EQ(view["results"].size(), 1u);
  EXPECT_EQ(view["results"][0]["status"], "passed");
  EXPECT_EQ(view["results"][0]["actual"], 2);
  const std::string id = view["id"];

  for (int i = 0; i < 11; ++i) ASSERT_EQ(call("POST", "/v1/data-quality/checks/" + id + "/run").status, 200u);
  auto ran = call("POST", "/v1/models/m1/data-quality/run");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  EXPECT_EQ(Json::parse(ran.body)["data"][0]["results"].size(), 10u);
  for (auto [query, results] :
       {std::pair{"", 10u}, std::pair{"?limit=0", 1u}, std::pair{"?limit=3", 3u}, std::pair{"?limit=500", 13u}}) {
    auto listed = call("GET", std::string("/v1/models/m1/data-quality") + query);
    ASSERT_EQ(listed.status, 200u) << listed.body;
    EXPECT_EQ(Json::parse(listed.body)["data"][0]["results"].size(), results) << query;
  }
  EXPECT_EQ(call("GET", "/v1/models/nope/data-quality").body, R"({"error":"No model with this id."})");

  // Switched off, a check runs only when asked by name; a null config
  // changes nothing.
  auto off = call("PATCH", "/v1/data-quality/checks/" + id, R"({"active": false, "config": null})");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(Json::parse(off.body)["config"], (Json{{"min", 1}}));
  EXPECT_EQ(Json::parse(off.body)["results"][0]["id"], Json::parse(ran.body)["data"][0]["results"][0]["id"])
      << "the change ran nothing";
  EXPECT_TRUE(Json::parse(call("GET", "/v1/models/m1/data-quality").body)["data"].empty());
  auto asked = call("POST", "/v1/data-quality/checks/" + id + "/run");
  EXPECT_NE(Json::parse(asked.body)["results"][0]["id"], Json::parse(off.body)["results"][0]["id"]);

  EXPECT_EQ(call("DELETE", "/v1/data-quality/checks/" + id).status, 204u);
  EXPECT_EQ(call("POST", "/v1/data-quality/checks/" + id + "/run").body, R"({"error":"No check with this id."})");
  auto gone = state_->control().with([&](sqlite::Connection& c) -> std::int64_t {
    auto st = c.prepare("SELECT count(*) FROM data_quality_results WHERE check_id = ?1");
    if (!st || !st->bind(1, id)) return -1;
    return st->step().value_or(false) ? st->column_int64(0).value_or(-1) : -1;
  });
  EXPECT_EQ(gone, 0);
}

}  // namespace

namespace {

// A source that lists its tables syncs a stream per table, named by it; a
// check on one of those tables follows that stream as a check on a table of
// the connector's own streams does.
class QualityOfListedTables : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    provider.script([](const test_support::Call& c) {
      if (c.path == "/rest/v1/") return test_support::Reply::json(200, R"({"paths": {"/customers": {}}})");
      // Each table's rows fit the first page; the page past them is empty.
      if (c.query.find("offset=") != std::string::npos) return test_support::Reply::json(200, "[]");
      if (c.path == "/rest/v1/customers") return test_support::Reply::json(200, R"([{"id": 1}, {"id": 2}])");
      if (c.path == "/rest/v1/plans") return test_support::Reply::json(200, R"([{"code": "pro"}])");
      return test_support::Reply::json(404, R"({"message": "Could not find the table"})");
    });
    test::EngineOptions options;
    options.overrides.connector_bases["supabase"] = provider.base_url();
    start(options);
    serve();
    auto added =
        call("POST", "/v1/sources",
             Json{{"connector", "supabase"},
                  {"name", "Project"},
                  {"values", {{"project_ref", "abcdefghijklmnop"}, {"api_key", "k"}, {"tables", "customers, plans"}}}}
                 .dump());
    ASSERT_EQ(added.status, 201u) << added.body;
    auto body = Json::parse(added.body);
    source = body["source"]["id"];
    ASSERT_EQ(job_ended(source, body["jobId"]), "completed");
    const auto listed = Json::parse(call("GET", "/v1/sources/" + source + "/tables").body);
    for (const auto& t : listed["data"]) tables[t["stream"]] = t["name"];
    ASSERT_EQ(tables.size(), 2u) << listed.dump();
  }
  rt::http::Response create(const Json& body) {
    return ask("POST", "/v1/data-quality/checks", body.dump(), {{"Content-Type", "application/json"}});
  }
  Json check(const std::string& id) {
    const auto listed = Json::parse(call("GET", "/v1/sources/" + source + "/data-quality").body);
    for (const auto& c : listed["data"]) {
      if (c["id"] == id) return c;
    }
    return Json();
  }

  test_support::FakeProvider provider;
  std::string source;
  std::map<std::string, std::string> tables;  // by stream
};

TEST_F(QualityOfListedTables, AStreamFreshnessCheckOnAListedTableFollowsItsSync) {
  struct Case {
    const char* table;   // the listed table checked
    bool on;             // whether its stream is on at the sync
    const char* status;  // the result after the sync
    const char* message;
  } cases[] = {
      {"customers", true, "passed", nullptr},
      {"plans", false, "skipped", "the stream is off"},
  };
  std::vector<std::pair<std::string, const Case*>> made;
  for (const auto& c : cases) {
    auto r = create(Json{{"sourceId", source},
                         {"table", tables.at(c.table)},
                         {"name", std::string("fresh ") + c.table},
                         {"kind", "freshness"},
                         {"config", {{"mode", "stream"}, {"stream", c.table}, {"max_age_hours", 24}}}});
    ASSERT_EQ(r.status, 201u) << c.table << ": " << r.body;
    auto created = Json::parse(r.body);
    EXPECT_EQ(created["stream"], c.table);
    EXPECT_EQ(created["subjectId"], "raw." + tables.at(c.table));
    ASSERT_EQ(created["results"].size(), 1u) << created.dump();
    EXPECT_EQ(created["results"][0]["status"], "passed") << c.table << ": " << created.dump();
    made.emplace_back(created["id"], &c);
  }
  // A check naming a stream the source has not is still refused.
  auto unknown = create(Json{{"sourceId", source},
                             {"table", tables.at("customers")},
                             {"name", "fresh other"},
                             {"kind", "freshness"},
                             {"config", {{"mode", "stream"}, {"stream", "orders"}, {"max_age_hours", 24}}}});
  EXPECT_EQ(unknown.status, 400u) << unknown.body;
  EXPECT_EQ(Json::parse(unknown.body)["error"], "orders is not a stream of Project.");

  Json streams = Json::array();
  for (const auto& c : cases) streams.push_back({{"stream", c.table}, {"enabled", c.on}});
  auto set = ask("PATCH", "/v1/sources/" + source + "/streams", Json{{"streams", streams}}.dump(),
                 {{"Content-Type", "application/json"}});
  ASSERT_EQ(set.status, 200u) << set.body;
  auto sync = ask("POST", "/v1/sources/" + source + "/sync");
  ASSERT_EQ(sync.status, 202u) << sync.body;
  const std::string job = Json::parse(sync.body)["jobId"];
  ASSERT_EQ(job_ended(source, job), "completed");
  for (const auto& [id, c] : made) {
    auto seen = check(id);
    ASSERT_FALSE(seen["results"].empty()) << c->table << ": " << seen.dump();
    const Json& last = seen["results"][0];
    EXPECT_EQ(last["jobId"], job) << c->table << ": " << seen.dump();
    EXPECT_EQ(last["status"], c->status) << c->table << ": " << seen.dump();
    if (c->message) EXPECT_EQ(last["message"], c->message) << c->table;
  }
}

}  // namespace

namespace {

// A source of two streams, orders and refunds, each with its own table.
class QualityOfTwoStreams : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    provider.script([](const test_support::Call& c) {
      if (c.path == "/me") return test_support::Reply::json(200, R"({"ok":true})");
      if (c.path == "/v1/orders") return test_support::Reply::json(200, R"({"data":[{"id":1},{"id":2}]})");
      if (c.path == "/v1/refunds") return test_support::Reply::json(200, R"({"data":[{"id":1}]})");
      return test_support::Reply{.status = 404};
    });
    test::EngineOptions options;
    options.overrides.connector_bases["dq_two"] = provider.base_url();
    start(options);
    const std::string yaml =
        "connector: dq_two\nversion: 1\ndisplay_name: DQ Two\nhosts: [api.example.test]\n"
        "setup:\n"
        "  sections: [{key: main, title: Main}]\n"
        "  fields: [{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}]\n"
        "auth: {type: bearer, token: '{{ secrets.api_key }}'}\n"
        "http: {base_url: 'https://api.example.test'}\n"
        "check: {request: {url: /me}}\n"
        "streams:\n"
        "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}, records: {path: "
        "data}, "
        "output: {schema: dq_two/orders, unique_keys: [id]}}\n"
        "  refunds: {display_name: Refunds, fetch_method: cursor_rest, request: {url: /v1/refunds}, records: {path: "
        "data}, output: {schema: dq_two/refunds, unique_keys: [id]}}\n";
    const char* columns = R"([{"name": "id", "type": "INT64"}])";
    Json schemas{{"dq_two/orders", columns}, {"dq_two/refunds", columns}};
    auto& db = state_->control();
    ASSERT_TRUE(
        tarvo_engine::control::save_workspace_connector_draft(db, {.id = "dq_two",
                                                                   .yaml = yaml,
                                                                   .schemas_json = schemas.dump(),
                                                                   .sha256 = tarvo_ingest::catalog::sha256_hex(yaml)}));
    ASSERT_TRUE(tarvo_engine::control::publish_workspace_connector_draft(db, "dq_two"));
    serve();
    auto added = call("POST", "/v1/sources",
                      Json{{"connector", "dq_two"}, {"name", "Shop"}, {"values", {{"api_key", "sk"}}}}.dump());
    ASSERT_EQ(added.status, 201u) << added.body;
    auto body = Json::parse(added.body);
    source = body["source"]["id"];
    ASSERT_EQ(job_ended(source, body["jobId"]), "completed");
    const auto listed = Json::parse(call("GET", "/v1/sources/" + source + "/tables").body);
    for (const auto& t : listed["data"]) tables[t["stream"]] = t["name"];
    ASSERT_EQ(tables.size(), 2u);
  }
  // The newest result of the check, after a run of it alone or of all the
  // source's checks.
  Json ran(const std::string& id, bool alone) {
    auto r = alone ? call("POST", "/v1/data-quality/checks/" + id + "/run")
                   : call("POST", "/v1/sources/" + source + "/data-quality/run");
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto listed = Json::parse(call("GET", "/v1/sources/" + source + "/data-quality").body);
    for (const auto& c : listed["data"]) {
      if (c["id"] == id && !c["results"].empty()) return c["results"][0];
    }
    return Json();
  }

  test_support::FakeProvider provider;
  std::string source;
  std::map<std::string, std::string> tables;  // by stream
};

// A freshness check by stream on the orders table that names the refunds
// stream reads the refunds' last success and whether refunds is on, where
// it read those of the orders stream, which writes its table.
TEST_F(QualityOfTwoStreams, AStreamFreshnessCheckReadsTheStreamItNames) {
  auto made = ask("POST", "/v1/data-quality/checks",
                  Json{{"sourceId", source},
                       {"table", tables["orders"]},
                       {"name", "refunds synced"},
                       {"kind", "freshness"},
                       {"config", {{"mode", "stream"}, {"stream", "refunds"}, {"max_age_hours", 5}}}}
                      .dump(),
                  {{"Content-Type", "application/json"}});
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = Json::parse(made.body)["id"];
  EXPECT_EQ(Json::parse(made.body)["stream"], "orders");
  // The refunds last synced long ago; the orders a moment ago.
  ASSERT_TRUE(tarvo_engine::control::sources::set_streams_succeeded(state_->control(), source, {"refunds"},
                                                                    "2026-01-01T00:00:00Z"));
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "run alone" : "run with the source's checks");
    const Json result = ran(id, alone);
    EXPECT_EQ(result["status"], "failed") << result.dump();
    EXPECT_EQ(result["metadata"]["last_sync_at"], "2026-01-01T00:00:00+00:00") << result.dump();
  }
  auto off = ask("PATCH", "/v1/sources/" + source + "/streams",
                 R"({"streams": [{"stream": "refunds", "enabled": false}]})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(off.status, 200u) << off.body;
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "run alone" : "run with the source's checks");
    const Json result = ran(id, alone);
    EXPECT_EQ(result["status"], "skipped") << result.dump();
    EXPECT_EQ(result["message"], "the stream is off") << result.dump();
  }
}

}  // namespace
