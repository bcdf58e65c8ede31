// A push of a destination driven by a destination file: every active sync
// delivered to Mixpanel (a local fake at its overridden address), each run
// recorded with its counts, refused rows kept, failures noted, never thrown.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/control/destinations.hpp"
#include "engine/destinations/push.hpp"
#include "engine/destinations/sync_runs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_provider.hpp"
#include "ingest/destination/destination_file.hpp"
#include "rt/asio.hpp"

namespace {

using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::Reply;

constexpr const char* kTable = "shopify_s1_events";

// A webhook whose events must not arrive twice: a request that fails in
// transit is never sent again, so its rows are left unconfirmed.
const char* const kHooks =
    "destination: hooks\n"
    "version: 1\n"
    "display_name: Hooks\n"
    "hosts: [api.hooks.test]\n"
    "http: {base_url: 'https://api.hooks.test'}\n"
    "setup: {sections: [], fields: []}\n"
    "check: {request: {url: /me}}\n"
    "objects:\n"
    "  events:\n"
    "    label: Events\n"
    "    modes: [full_refresh]\n"
    "    resend: unsafe\n"
    "    key: id\n"
    "    fields: {id: {label: ID, required: true}, event: {label: Event}}\n"
    "    batch: {rows: 1}\n"
    "    request: {method: POST, url: /events}\n"
    "    body: {rows_at: rows, row: {fields: [id, event]}}\n"
    "    response:\n"
    "      rejected: {path: errors, index: index, message: message}\n"
    "      rejected_statuses: [422]\n";

// Answers the provider holds until the test lets them go. The provider's
// thread may still wait in one when the push has ended and wake whenever it
// is next scheduled, possibly after the test has returned: each answer owns
// a share of what it waits on, and a `Release` lets go however the test ends.
struct AnswerGate {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0, answered = 0;
  bool released = false;
  // In the provider's thread: a held answer waits for the release.
  void pass(bool hold) {
    std::unique_lock lock(mutex);
    ++(hold ? held : answered);
    changed.notify_all();
    if (hold) changed.wait(lock, [&] { return released; });
  }
  // Whether the counts came to what `ready` asks within a minute.
  bool wait(const std::function<bool(int held, int answered)>& ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(1), [&] { return ready(held, answered); });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  struct Release {
    std::shared_ptr<AnswerGate> gate;
    ~Release() { gate->release(); }
  };
};

class DestinationSyncRuns : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    test::EngineOptions options;
    options.overrides.connector_bases["mixpanel"] = provider_.base_url();
    options.overrides.connector_bases["hooks"] = provider_.base_url();
    start(options);
    control(R"sql(
INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES
 ('s1', 'Shop', 'shopify', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES
 ('d1', 'Product analytics', 'mixpanel', '{"project_id":"123","region":"US","project_token":"0123456789abcdef0123456789abcdef"}',
  '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO jobs (id, kind, status, trigger, created_at, destination_id) VALUES
 ('j1', 'destination_push', 'running', 'manual', '2026-01-01T00:00:00Z', 'd1'),
 ('j2', 'destination_push', 'running', 'manual', '2026-01-01T00:00:00Z', 'd1');
)sql");
    auto main = state_->workspace().warehouse();
    ASSERT_TRUE(main->query(
        fmt::format("CREATE TABLE raw.\"{0}\" (event_name VARCHAR, user_id VARCHAR, ts TIMESTAMP, id VARCHAR);"
                    "INSERT INTO raw.\"{0}\" VALUES ('Order', 'u1', TIMESTAMP '2026-12-01 10:00:00', 'e1'),"
                    " ('Refund', 'u2', TIMESTAMP '2026-12-02 11:00:00', 'e2');",
                    kTable)));
    ASSERT_TRUE(state_->secrets()->save(
        "destination:d1", Json{{"service_account_username", "svc"}, {"service_account_secret", std::string(32, 's')}}));
  }

  void control(const std::string& sql) {
    auto done = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().chain();
  }
  rt::http::Response send(const std::string& method, const std::string& target, const std::string& body = {}) {
    if (body.empty()) return ask(method, target);
    return ask(method, target, body, {{"Content-Type", "application/json"}});
  }
  std::string add_sync(const std::string& name, const std::string& table = kTable) {
    return add_sync_of(name, Json{{"kind", "source"}, {"id", "s1"}, {"table", table}}, "full_refresh");
  }
  // A sync of the input to Mixpanel's events in the mode; an incremental one
  // by the rows' `ts`.
  std::string add_sync_of(const std::string& name, const Json& input, const std::string& mode) {
    Json settings{{"object", "events"},
                  {"mode", mode},
                  {"mapping",
                   {{"event", {{"column", "event_name"}}},
                    {"distinct_id", {{"column", "user_id"}}},
                    {"time", {{"column", "ts"}}},
                    {"$insert_id", {{"column", "id"}}}}}};
    if (mode == "incremental") settings["cursor"] = "ts";
    Json body{{"input", input}, {"settings", settings}, {"name", name}};
    auto r = send("POST", "/v1/destinations/d1/syncs", body.dump());
    EXPECT_EQ(r.status, 201u) << r.body;
    return r.status == 201u ? Json::parse(r.body)["id"].get<std::string>() : std::string();
  }
  tarvo_engine::destinations::syncs::SyncRunsResult push(const std::string& job) {
    auto row = tarvo_engine::control::destinations::destination(state_->control(), "d1");
    EXPECT_TRUE(row && *row);
    const auto* file = tarvo_ingest::destination::find_bundled("mixpanel");
    auto secrets = state_->secrets()->load("destination:d1");
    EXPECT_TRUE(secrets);
    return boost::asio::co_spawn(rt::executor(*runtime_),
                                 tarvo_engine::destinations::syncs::run(*state_, job, **row, *file, *secrets),
                                 boost::asio::use_future)
        .get();
  }
  Json runs(const std::string& sync) { return runs_of("d1", sync); }
  Json runs_of(const std::string& destination, const std::string& sync) {
    auto r = send("GET", "/v1/destinations/" + destination + "/syncs/" + sync + "/runs");
    EXPECT_EQ(r.status, 200u) << r.body;
    return Json::parse(r.body)["data"];
  }

  // Waits for the destination's push job to end; gives its row.
  Json ended_push(const std::string& destination = "d1") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      auto d = Json::parse(send("GET", "/v1/destinations/" + destination).body);
      auto status = d["lastJobStatus"];
      if (status.is_string() && status != "queued" && status != "running" &&
          !state_->running().is_running(destination)) {
        return d;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Json{{"lastJobStatus", "still running"}};
  }
  Json job(const std::string& id) { return Json::parse(send("GET", "/v1/jobs/" + id).body); }

  // The webhook destination d2, of kHooks taking incremental syncs too.
  void add_incremental_hooks() {
    std::string hooks = kHooks;
    const std::string modes = "modes: [full_refresh]";
    hooks.replace(hooks.find(modes), modes.size(), "modes: [incremental, full_refresh]");
    ASSERT_EQ(send("PUT", "/v1/custom-destinations/hooks", Json{{"yaml", hooks}}.dump()).status, 200u);
    control(
        "INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES "
        "('d2', 'Hooks', 'hooks', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  // The settings of an incremental sync to the webhook's events by `ts`, its
  // id and event from the columns named.
  static Json hooks_settings(const std::string& id, const std::string& event) {
    return Json{{"object", "events"},
                {"mode", "incremental"},
                {"cursor", "ts"},
                {"mapping", {{"id", {{"column", id}}}, {"event", {{"column", event}}}}}};
  }
  static Json source_input(const std::string& table) {
    return Json{{"kind", "source"}, {"id", "s1"}, {"table", table}};
  }
  // A sync of s1's table to d2; its id, empty when it was not made.
  std::string add_hooks_sync(const std::string& name, const std::string& table, const Json& settings) {
    Json body{{"input", source_input(table)}, {"settings", settings}, {"name", name}};
    auto made = send("POST", "/v1/destinations/d2/syncs", body.dump());
    EXPECT_EQ(made.status, 201u) << made.body;
    return made.status == 201u ? Json::parse(made.body)["id"].get<std::string>() : std::string();
  }
  // Pushes d2 and waits for the push to end; gives the job's status.
  std::string push_hooks() {
    auto started = send("POST", "/v1/destinations/d2/sync");
    EXPECT_EQ(started.status, 202u) << started.body;
    if (started.status != 202u) return "not started";
    return ended_push("d2")["lastJobStatus"];
  }

  test_support::FakeProvider provider_;
};

TEST_F(DestinationSyncRuns, AnImportPushesThroughTheActiveSyncsAndCompletesTheJob) {
  provider_.script([](const Call& c) {
    if (c.path != "/import") return Reply{.status = 404};
    return Reply::json(200, R"({"code":200,"num_records_imported":2,"status":"OK"})");
  });
  auto sync = add_sync("Orders \u2192 Events");
  control("DELETE FROM jobs");
  tarvo_engine::destinations::push_after_import(*state_, "s1", {});
  auto d = ended_push();
  ASSERT_EQ(d["lastJobStatus"], "completed") << d.dump();
  ASSERT_EQ(provider_.call_count(), 1u);
  auto sent = provider_.calls()[0].body;
  EXPECT_NE(sent.find("\"Order\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"Refund\""), std::string::npos) << sent;
  auto listed = runs(sync);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["jobId"], d["lastJobId"]);
  EXPECT_EQ(listed[0]["status"], "completed");
  auto row = job(d["lastJobId"]);
  EXPECT_EQ(row["trigger"], "upstream") << row.dump();
  EXPECT_EQ(row["rowsWritten"], 2) << row.dump();
  EXPECT_EQ(row["metrics"]["push"]["accepted"], 2) << row.dump();
}

TEST_F(DestinationSyncRuns, ACanceledPushOfSyncsEndsCanceled) {
  auto gate = std::make_shared<AnswerGate>();
  AnswerGate::Release release{gate};
  provider_.script([gate](const Call&) {
    gate->pass(true);
    return Reply::json(200, R"({"code":200,"num_records_imported":2,"status":"OK"})");
  });
  add_sync("Orders \u2192 Events");
  auto started = send("POST", "/v1/destinations/d1/sync");
  ASSERT_EQ(started.status, 202u) << started.body;
  auto job_id = Json::parse(started.body)["jobId"].get<std::string>();
  ASSERT_TRUE(gate->wait([](int held, int) { return held == 1; }));
  auto canceled = send("POST", "/v1/jobs/" + job_id + "/cancel");
  EXPECT_LT(canceled.status, 300u) << canceled.body;
  auto d = ended_push();
  gate->release();
  EXPECT_EQ(d["lastJobStatus"], "canceled") << d.dump();
  EXPECT_EQ(job(job_id)["error"], "Canceled by user.");
}

// A push canceled while one request of several sent at once waits keeps
// what the others' answers said: the next push sends none of those rows
// again, which a webhook that must not see an event twice would count twice.
TEST_F(DestinationSyncRuns, ACanceledPushRecordsTheAnswersItHad) {
  std::string hooks = kHooks;
  const std::string one_a_request = "batch: {rows: 1}";
  hooks.replace(hooks.find(one_a_request), one_a_request.size(), "batch: {rows: 1, parallel: 4}");
  const std::string modes = "modes: [full_refresh]";
  hooks.replace(hooks.find(modes), modes.size(), "modes: [incremental, full_refresh]");
  auto saved = send("PUT", "/v1/custom-destinations/hooks", Json{{"yaml", hooks}}.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  control(
      "INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES "
      "('d2', 'Hooks', 'hooks', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto main = state_->workspace().warehouse();
  ASSERT_TRUE(
      main->query(fmt::format("INSERT INTO raw.\"{}\" VALUES ('Order', 'u3', TIMESTAMP '2026-12-03 10:00:00', "
                              "'e3'), ('Order', 'u4', TIMESTAMP '2026-12-04 10:00:00', 'e4')",
                              kTable)));
  Json body{{"input", {{"kind", "source"}, {"id", "s1"}, {"table", kTable}}},
            {"settings",
             {{"object", "events"},
              {"mode", "incremental"},
              {"cursor", "ts"},
              {"mapping", {{"id", {{"column", "id"}}}, {"event", {{"column", "event_name"}}}}}}},
            {"name", "Orders \u2192 Hooks"}};
  ASSERT_EQ(send("POST", "/v1/destinations/d2/syncs", body.dump()).status, 201u);
  // e4's answer waits until the test lets it go (or ends); the others come
  // at once.
  auto gate = std::make_shared<AnswerGate>();
  AnswerGate::Release release{gate};
  provider_.script([gate](const Call& call) {
    gate->pass(call.body.find("\"e4\"") != std::string::npos);
    return Reply::json(200, "{}");
  });
  auto started = send("POST", "/v1/destinations/d2/sync");
  ASSERT_EQ(started.status, 202u) << started.body;
  const auto job_id = Json::parse(started.body)["jobId"].get<std::string>();
  ASSERT_TRUE(gate->wait([](int held, int answered) { return held == 1 && answered == 3; }));
  // Whether or not the engine has read the three answers when the cancel
  // comes, none of those rows goes again: a row answered is recorded, one
  // whose answer was left unread may have arrived.
  EXPECT_LT(send("POST", "/v1/jobs/" + job_id + "/cancel").status, 300u);
  auto d = ended_push("d2");
  EXPECT_EQ(d["lastJobStatus"], "canceled") << d.dump();
  gate->release();

  const auto before = provider_.calls().size();
  auto again = send("POST", "/v1/destinations/d2/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  ended_push("d2");
  auto calls = provider_.calls();
  for (std::size_t i = before; i < calls.size(); ++i) {
    for (const char* id : {"\"e1\"", "\"e2\"", "\"e3\""}) {
      EXPECT_EQ(calls[i].body.find(id), std::string::npos) << "sent again: " << calls[i].body;
    }
  }
}

TEST_F(DestinationSyncRuns, ThePushJobEndsAsItsSyncsDo) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* job_status;
    const char* error_part;
  };
  const Case cases[] = {
      {"refused rows", 400,
       R"({"code":400,"num_records_imported":1,"status":"Bad Request","failed_records":[{"index":1,)"
       R"("insert_id":"e2","field":"properties.time","message":"'properties.time' is invalid"}]})",
       "warning", "Orders \u2192 Events: 1 rows rejected"},
      {"refused credentials", 401, R"({"error":"bad service account"})", "failed",
       "Mixpanel refused the service account"},
  };
  auto sync = add_sync("Orders \u2192 Events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.script([&c](const Call&) { return Reply::json(c.status, c.body); });
    auto started = send("POST", "/v1/destinations/d1/sync");
    ASSERT_EQ(started.status, 202u) << started.body;
    auto job_id = Json::parse(started.body)["jobId"].get<std::string>();
    auto d = ended_push();
    EXPECT_EQ(d["lastJobId"], job_id);
    EXPECT_EQ(d["lastJobStatus"], c.job_status) << d.dump();
    auto row = job(job_id);
    EXPECT_NE(row["error"].dump().find(c.error_part), std::string::npos) << row.dump();
  }
}

TEST_F(DestinationSyncRuns, RowsThatMayHaveArrivedEndThePushInAWarning) {
  auto saved = send("PUT", "/v1/custom-destinations/hooks", Json{{"yaml", kHooks}}.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  control(
      "INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES "
      "('d2', 'Hooks', 'hooks', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  Json body{{"input", {{"kind", "source"}, {"id", "s1"}, {"table", kTable}}},
            {"settings",
             {{"object", "events"},
              {"mode", "full_refresh"},
              {"mapping", {{"id", {{"column", "id"}}}, {"event", {{"column", "event_name"}}}}}}},
            {"name", "Orders \u2192 Hooks"}};
  auto added = send("POST", "/v1/destinations/d2/syncs", body.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  const auto sync = Json::parse(added.body)["id"].get<std::string>();
  // One row a request: each row's answer is scripted by its id.
  struct Case {
    const char* name;
    int e1, e2;
    const char* note;
    std::int64_t rejected, unknown;
  };
  const Case cases[] = {
      {"every row unconfirmed", 500, 500, "Orders \u2192 Hooks: 2 rows may have arrived; qel could not confirm them", 0,
       2},
      {"one refused, one unconfirmed", 422, 500,
       "Orders \u2192 Hooks: 1 rows rejected; 1 rows may have arrived; qel could not confirm them", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.script([&c](const Call& call) {
      const int status = call.body.find("\"e1\"") != std::string::npos ? c.e1 : c.e2;
      if (status == 422) return Reply::json(422, R"({"errors":[{"index":0,"message":"bad event"}]})");
      return Reply::json(status, R"({"error":"down"})");
    });
    auto started = send("POST", "/v1/destinations/d2/sync");
    ASSERT_EQ(started.status, 202u) << started.body;
    auto job_id = Json::parse(started.body)["jobId"].get<std::string>();
    auto d = ended_push("d2");
    EXPECT_EQ(d["lastJobId"], job_id);
    EXPECT_EQ(d["lastJobStatus"], "warning") << d.dump();
    auto row = job(job_id);
    EXPECT_EQ(row["status"], "warning") << row.dump();
    EXPECT_EQ(row["error"], c.note) << row.dump();
    auto listed = runs_of("d2", sync);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0]["jobId"], job_id);
    EXPECT_EQ(listed[0]["status"], "warning");
    EXPECT_EQ(listed[0]["counts"]["rejected"], c.rejected);
    EXPECT_EQ(listed[0]["counts"]["unknown"], c.unknown);
    auto events = Json::parse(send("GET", "/v1/jobs/" + job_id + "/events").body)["data"];
    auto summary = std::find_if(events.begin(), events.end(), [](const Json& e) {
      return e["message"].get<std::string>().find(" accepted, ") != std::string::npos;
    });
    ASSERT_NE(summary, events.end()) << events.dump();
    EXPECT_EQ((*summary)["level"], "warn") << summary->dump();
  }
}

TEST_F(DestinationSyncRuns, EverySyncIsDeliveredAndItsRunRecordedWithCounts) {
  provider_.script([](const Call& c) {
    if (c.path != "/import") return Reply{.status = 404};
    return Reply::json(200, R"({"code":200,"num_records_imported":2,"status":"OK"})");
  });
  auto sync = add_sync("Orders \u2192 Events");
  auto done = push("j1");
  EXPECT_TRUE(done.notes.empty()) << done.notes.front();
  EXPECT_EQ(done.accepted_by_sync, (Json{{"Orders \u2192 Events", 2}}));
  EXPECT_EQ(done.totals.sent, 2);
  EXPECT_EQ(done.totals.accepted, 2);
  ASSERT_EQ(provider_.call_count(), 1u);
  auto call = provider_.calls()[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_NE(call.query.find("project_id=123"), std::string::npos) << call.query;
  auto listed = runs(sync);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["jobId"], "j1");
  EXPECT_EQ(listed[0]["status"], "completed");
  EXPECT_EQ(listed[0]["counts"]["accepted"], 2);
  EXPECT_EQ(listed[0]["counts"]["input"], 2);
  EXPECT_TRUE(listed[0]["error"].is_null());
  auto list = Json::parse(send("GET", "/v1/destinations/d1/syncs").body)["data"];
  EXPECT_EQ(list[0]["lastRun"]["jobId"], "j1");
}

TEST_F(DestinationSyncRuns, RefusedRowsAreKeptAndTheRunIsAWarning) {
  provider_.script([](const Call&) {
    return Reply::json(400, R"({"code":400,"num_records_imported":1,"status":"Bad Request",)"
                            R"("failed_records":[{"index":1,"insert_id":"e2","field":"properties.time",)"
                            R"("message":"'properties.time' is invalid"}]})");
  });
  auto sync = add_sync("Orders \u2192 Events");
  auto done = push("j1");
  ASSERT_EQ(done.notes.size(), 1u);
  EXPECT_EQ(done.notes[0], "Orders \u2192 Events: 1 rows rejected");
  EXPECT_EQ(done.totals.rejected, 1);
  auto listed = runs(sync);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "warning");
  EXPECT_EQ(listed[0]["counts"]["rejected"], 1);
  auto rejected = send("GET", "/v1/destinations/d1/syncs/" + sync + "/rejected");
  ASSERT_EQ(rejected.status, 200u) << rejected.body;
  auto rows = Json::parse(rejected.body)["data"];
  ASSERT_EQ(rows.size(), 1u) << rejected.body;
  EXPECT_EQ(rows[0]["key"], "e2");
  EXPECT_EQ(rows[0]["runId"], "j1");
  EXPECT_NE(rows[0]["message"].get<std::string>().find("properties.time"), std::string::npos) << rows[0].dump();
  EXPECT_EQ(rows[0]["attempts"], 1);
}

TEST_F(DestinationSyncRuns, ASyncThatCannotStartIsFailedAndTheOthersStillRun) {
  provider_.script([](const Call&) { return Reply::json(200, R"({"num_records_imported":2})"); });
  auto broken = add_sync("Broken");
  auto paused = add_sync("Paused");
  auto good = add_sync("Good");
  control("UPDATE destination_syncs SET settings = '{\"object\": 5}' WHERE id = '" + broken + "'");
  control("UPDATE destination_syncs SET state = 'paused' WHERE id = '" + paused + "'");
  auto done = push("j1");
  ASSERT_EQ(done.notes.size(), 1u);
  EXPECT_TRUE(done.notes[0].starts_with("Broken: its settings can't be read: ")) << done.notes[0];
  auto failed = runs(broken);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["status"], "failed");
  EXPECT_EQ(failed[0]["errorKind"], "mapping");
  EXPECT_TRUE(failed[0]["counts"].is_null());
  EXPECT_TRUE(runs(paused).empty());
  EXPECT_EQ(runs(good)[0]["status"], "completed");
  EXPECT_EQ(done.accepted_by_sync, (Json{{"Good", 2}}));
  auto events = Json::parse(send("GET", "/v1/jobs/j1/events").body);
  EXPECT_NE(events.dump().find("Broken: its settings can't be read"), std::string::npos) << events.dump();
}

// A push that cannot read its destination's syncs sent nothing: it ended
// completed, as if there were no sync to run.
TEST_F(DestinationSyncRuns, APushWhoseSyncsCannotBeReadFails) {
  provider_.script([](const Call&) { return Reply::json(200, R"({"num_records_imported":2})"); });
  add_sync("Orders \u2192 Events");
  control("ALTER TABLE destination_syncs RENAME TO destination_syncs_away");
  auto started = send("POST", "/v1/destinations/d1/sync");
  ASSERT_EQ(started.status, 202u) << started.body;
  const std::string job_id = Json::parse(started.body)["jobId"];
  Json row;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    row = job(job_id);
    if (row["status"] != "queued" && row["status"] != "running" && !state_->running().is_running("d1")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  control("ALTER TABLE destination_syncs_away RENAME TO destination_syncs");
  EXPECT_EQ(row["status"], "failed") << row.dump();
  EXPECT_NE(row["error"].dump().find("the destination's syncs can't be read: "), std::string::npos) << row.dump();
  EXPECT_EQ(provider_.call_count(), 0u);
}

TEST_F(DestinationSyncRuns, AFailedDeliveryIsFailedWithItsKind) {
  provider_.script([](const Call&) { return Reply::json(401, R"({"error":"bad service account"})"); });
  auto sync = add_sync("Orders \u2192 Events");
  auto done = push("j2");
  ASSERT_EQ(done.notes.size(), 1u);
  EXPECT_NE(done.notes[0].find("Mixpanel refused the service account"), std::string::npos) << done.notes[0];
  EXPECT_TRUE(done.accepted_by_sync.empty());
  auto listed = runs(sync);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "failed");
  EXPECT_EQ(listed[0]["errorKind"], "credentials");
  EXPECT_EQ(listed[0]["error"].get<std::string>().find(std::string(32, 's')), std::string::npos);
}

}  // namespace
namespace {

// A table that left the warehouse after its sync was set up (a model's view
// dropped, a source's table gone) fails its run with a sentence of its own,
// where the run and the job held DuckDB's catalog error and its query.
TEST_F(DestinationSyncRuns, ASyncWhoseTableLeftTheWarehouseFailsWithASentence) {
  control(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
      "('m1', 'Signups', 'signups', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto main = state_->workspace().warehouse();
  ASSERT_TRUE(main->query("CREATE SCHEMA IF NOT EXISTS models"));
  ASSERT_TRUE(main->query(fmt::format("CREATE VIEW models.signups AS SELECT * FROM raw.\"{}\"", kTable)));
  const auto by_source = add_sync("Orders \u2192 Events");
  const auto by_model = add_sync_of("Signups \u2192 Events", Json{{"kind", "model"}, {"id", "m1"}}, "full_refresh");
  ASSERT_FALSE(by_model.empty());
  ASSERT_TRUE(main->query("DROP VIEW models.signups"));
  ASSERT_TRUE(main->query(fmt::format("DROP TABLE raw.\"{}\"", kTable)));

  auto done = push("j1");
  struct Case {
    std::string sync;
    std::string error;
  } cases[] = {
      {by_source, fmt::format("Orders \u2192 Events: {} has no data yet: sync its source first", kTable)},
      {by_model, "Signups \u2192 Events: Signups has no data yet: sync its source first"},
  };
  std::vector<std::string> notes;
  for (const auto& c : cases) {
    notes.push_back(c.error);
    auto listed = runs(c.sync);
    ASSERT_EQ(listed.size(), 1u) << c.error;
    EXPECT_EQ(listed[0]["status"], "failed");
    EXPECT_EQ(listed[0]["errorKind"], "mapping");
    EXPECT_EQ(listed[0]["error"], c.error);
  }
  EXPECT_EQ(done.notes, notes);
  EXPECT_EQ(done.accepted_by_sync, Json::object());
  EXPECT_EQ(provider_.call_count(), 0u);
}

}  // namespace

namespace {

// An incremental sync sends the rows past its saved cursor. An import
// commits its rows window by window, often under one cursor value (its load
// time): a sync delivered between two windows saved that value, and the
// later windows' rows under it were never sent. A sync of a source that is
// importing waits for the push after the import.
TEST_F(DestinationSyncRuns, AnIncrementalSyncOfASourceThatIsImportingWaitsForTheImport) {
  std::mutex mutex;
  std::vector<std::string> bodies;
  provider_.script([&](const Call& c) {
    std::lock_guard l(mutex);
    bodies.push_back(c.body);
    return Reply::json(200, R"({"code":200,"num_records_imported":1,"status":"OK"})");
  });
  const auto sync =
      add_sync_of("Orders \u2192 Events", Json{{"kind", "source"}, {"id", "s1"}, {"table", kTable}}, "incremental");
  ASSERT_FALSE(sync.empty());
  auto first = push("j1");
  EXPECT_EQ(first.accepted_by_sync, (Json{{"Orders \u2192 Events", 2}}));

  auto main = state_->workspace().warehouse();
  auto add_row = [&](const std::string& id) {
    ASSERT_TRUE(main->query(fmt::format(
        "INSERT INTO raw.\"{}\" VALUES ('Order', 'u3', TIMESTAMP '2026-12-03 12:00:00', '{}')", kTable, id)));
  };
  // The import's first window is in, its second is not yet.
  ASSERT_TRUE(state_->running().claim("s1"));
  add_row("e3");
  auto during = push("j2");
  EXPECT_TRUE(during.notes.empty()) << during.notes.front();
  EXPECT_EQ(during.accepted_by_sync, Json::object());
  EXPECT_EQ(runs(sync).size(), 1u);
  const Json events = Json::parse(send("GET", "/v1/jobs/j2/events").body);
  Json lines = Json::array();
  for (const auto& e : events["data"]) lines.push_back(e["message"]);
  EXPECT_EQ(lines, (Json::array({"Orders \u2192 Events: its source is importing; it is sent after the import."})));
  add_row("e4");
  state_->running().release("s1");
  auto after = push("j2");
  EXPECT_EQ(after.accepted_by_sync, (Json{{"Orders \u2192 Events", 2}}));

  auto ids = main->query(fmt::format("SELECT id FROM raw.\"{}\" ORDER BY id", kTable));
  ASSERT_TRUE(ids);
  std::lock_guard l(mutex);
  for (std::size_t i = 0; i < ids->row_count(); ++i) {
    const auto id = *ids->text(i, 0).value();
    std::size_t times = 0;
    for (const auto& b : bodies) {
      for (auto at = b.find("\"" + id + "\""); at != std::string::npos; at = b.find("\"" + id + "\"", at + 1)) ++times;
    }
    EXPECT_EQ(times, 1u) << id;
  }
}

// Events that must not arrive twice keep their cursor across an edit of the
// sync's mapping. A sync moved to another input starts that input from its
// first row: the cursor of the old one was kept, and the new input's rows
// before it were never sent while every run said it completed.
TEST_F(DestinationSyncRuns, ASyncMovedToAnotherInputSendsItsEarlierRows) {
  add_incremental_hooks();
  {
    // Another table of the source: one event older than the first table's
    // newest, one newer.
    auto main = state_->workspace().warehouse();
    ASSERT_TRUE(main->query(
        "CREATE TABLE raw.shopify_s1_orders (event_name VARCHAR, user_id VARCHAR, ts TIMESTAMP, id VARCHAR);"
        "INSERT INTO raw.shopify_s1_orders VALUES ('Order', 'u1', TIMESTAMP '2026-12-01 09:00:00', 'f1'),"
        " ('Order', 'u2', TIMESTAMP '2026-12-10 09:00:00', 'f2')"));
  }
  provider_.script([](const Call&) { return Reply::json(200, "{}"); });
  const auto sync = add_hooks_sync("Events \u2192 Hooks", kTable, hooks_settings("id", "event_name"));
  ASSERT_FALSE(sync.empty());
  auto sent_ids = [&](std::size_t from) {
    std::vector<std::string> ids;
    auto calls = provider_.calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      const auto body = Json::parse(calls[i].body);
      for (const auto& row : body["rows"]) ids.push_back(row["id"]);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto push_d2 = [&] {
    const auto before = provider_.calls().size();
    EXPECT_EQ(push_hooks(), "completed");
    return sent_ids(before);
  };
  EXPECT_EQ(push_d2(), (std::vector<std::string>{"e1", "e2"}));

  struct Case {
    const char* name;
    Json change;
    std::vector<std::string> sent;
  } cases[] = {
      {"the mapping edited: nothing again", {{"settings", hooks_settings("id", "user_id")}}, {}},
      {"another table: all of its rows", {{"input", source_input("shopify_s1_orders")}}, {"f1", "f2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = send("PATCH", "/v1/destinations/d2/syncs/" + sync, c.change.dump());
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(push_d2(), c.sent);
  }
}

// A row the destination refused is sent again by the next run, whatever the
// cursor. An edit of the mapping, such as one that mends the refused rows,
// keeps the cursor of events that must not arrive twice: it forgot the
// refusals with it, and those rows were never sent again while every run
// said it completed.
TEST_F(DestinationSyncRuns, ARowRefusedBeforeAMappingEditIsSentAfterIt) {
  add_incremental_hooks();
  const auto sync = add_hooks_sync("Events \u2192 Hooks", kTable, hooks_settings("id", "event_name"));
  ASSERT_FALSE(sync.empty());
  // The older event is refused; the newer one moves the cursor past it.
  provider_.script([](const Call& c) {
    if (c.body.find("\"e1\"") != std::string::npos) {
      return Reply::json(422, R"({"errors":[{"index":0,"message":"no such event"}]})");
    }
    return Reply::json(200, "{}");
  });
  ASSERT_EQ(push_hooks(), "warning");
  auto rejected = [&] {
    return Json::parse(send("GET", "/v1/destinations/d2/syncs/" + sync + "/rejected").body)["data"];
  };
  ASSERT_EQ(rejected().size(), 1u);
  EXPECT_EQ(rejected()[0]["key"], "e1");

  provider_.script([](const Call&) { return Reply::json(200, "{}"); });
  auto changed =
      send("PATCH", "/v1/destinations/d2/syncs/" + sync, Json{{"settings", hooks_settings("id", "user_id")}}.dump());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const auto before = provider_.calls().size();
  EXPECT_EQ(push_hooks(), "completed");
  auto calls = provider_.calls();
  ASSERT_EQ(calls.size(), before + 1) << "only the refused row goes again";
  EXPECT_EQ(Json::parse(calls.back().body), (Json{{"rows", {{{"id", "e1"}, {"event", "u1"}}}}}));
  EXPECT_EQ(runs_of("d2", sync)[0]["counts"]["accepted"], 1);
  EXPECT_TRUE(rejected().empty()) << rejected().dump();
}

// The refusals kept across a mapping edit are of keys made the old way: an
// edit that takes the key from another column made another row's key match a
// refused one, and that row, sent already, went twice. Such an edit forgets
// the refusals, as it forgets what was sent.
TEST_F(DestinationSyncRuns, AMappingEditOfTheKeyDoesNotSendASentRowAgain) {
  add_incremental_hooks();
  const std::string table = "shopify_s1_lines";
  ASSERT_TRUE(state_->workspace().warehouse()->query(
      fmt::format("CREATE TABLE raw.\"{0}\" (order_id VARCHAR, line_id VARCHAR, event_name VARCHAR, ts TIMESTAMP);"
                  "INSERT INTO raw.\"{0}\" VALUES ('1', '2', 'Order', TIMESTAMP '2026-12-01 10:00:00'),"
                  " ('2', '1', 'Order', TIMESTAMP '2026-12-02 10:00:00');",
                  table)));
  const auto sync = add_hooks_sync("Lines \u2192 Hooks", table, hooks_settings("order_id", "event_name"));
  ASSERT_FALSE(sync.empty());
  // Order 1 is refused; order 2 goes, and the cursor moves past both.
  provider_.script([](const Call& c) {
    if (c.body.find(R"("id":"1")") != std::string::npos) {
      return Reply::json(422, R"({"errors":[{"index":0,"message":"no such event"}]})");
    }
    return Reply::json(200, "{}");
  });
  ASSERT_EQ(push_hooks(), "warning");

  // The key comes from the line now: order 2's line is 1, the refused key.
  provider_.script([](const Call&) { return Reply::json(200, "{}"); });
  auto changed = send("PATCH", "/v1/destinations/d2/syncs/" + sync,
                      Json{{"settings", hooks_settings("line_id", "event_name")}}.dump());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const auto before = provider_.calls().size();
  EXPECT_EQ(push_hooks(), "completed");
  auto calls = provider_.calls();
  EXPECT_EQ(calls.size(), before) << "sent again: " << calls.back().body;
}

}  // namespace
