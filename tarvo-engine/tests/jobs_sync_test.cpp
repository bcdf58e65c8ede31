// Source syncs end to end on the engine's real pieces: a published workspace
// connector run against the loopback fake provider, into the workspace's
// warehouse, with its job row, event lines and live progress.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/control/verifications.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/jobs/output.hpp"
#include "engine/jobs/run.hpp"
#include "engine/jobs/start.hpp"
#include "engine/jobs/tasks.hpp"
#include "engine/jobs/verify.hpp"
#include "engine/platform/time_zone.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/workspace/workspace.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/http/clock.hpp"
#include "manual_clock.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"
#include "support/workflow_subscription.hpp"
#include "test_clock.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::FakeProvider;
using test_support::Reply;
namespace control = tarvo_engine::control;
namespace jobs = tarvo_engine::jobs;

constexpr const char* kConnector = "sync_shop";

// A verification counts days in the zone the setting names, else in the
// machine's zone as the reports take it (TZ first), else in UTC.
TEST(WorkspaceZone, IsTheSettingsZoneElseTheMachinesAsTheReportsTakeIt) {
  EXPECT_EQ(jobs::workspace_zone("Asia/Kolkata")->name(), "Asia/Kolkata");
  const auto machine = tarvo_engine::platform::machine_time_zone();
  for (const auto& setting : {std::optional<std::string>(), std::optional<std::string>("Mars/Olympus")}) {
    const auto* zone = jobs::workspace_zone(setting);
    EXPECT_EQ(zone ? zone->name() : "UTC", machine.value_or("UTC")) << setting.value_or("no setting");
  }
}

// `budget`, when given, is a limits section whose budget `api` every request
// counts against.
std::string manifest_text(const std::string& budget = {}, const std::string& more_streams = {}) {
  return fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Sync Shop\n"
      "hosts: [api.example.test]\n"
      "setup: {{sections: [], fields: []}}\n"
      "http: {{base_url: 'https://api.example.test'{1}}}\n"
      "{2}"
      "check: {{request: {{url: /me}}}}\n"
      "streams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, records: {{path: "
      "data}}, output: {{schema: {0}/orders, unique_keys: [id]}}}}\n"
      "  refunds: {{display_name: Refunds, fetch_method: cursor_rest, request: {{url: /v1/refunds}}, records: {{path: "
      "data}}, output: {{schema: {0}/refunds, unique_keys: [id]}}}}\n{3}",
      kConnector, budget.empty() ? "" : ", budget: api", budget, more_streams);
}

std::string schemas_text() {
  const char* columns = R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"}])";
  return Json{{fmt::format("{}/orders", kConnector), columns},
              {fmt::format("{}/refunds", kConnector), columns},
              {fmt::format("{}/visits", kConnector), columns}}
      .dump();
}

// Answers that a test can hold back until it lets them go.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits for the gate, at most 20 s so that a failing test ends.
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
};

using test::ManualClock;

template <class F>
bool eventually(F condition, std::chrono::milliseconds bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Saves the workspace connector `id` as a draft and publishes it.
void publish_connector(control::ControlDb& db, const std::string& id, const std::string& yaml,
                       const std::string& schemas_json) {
  ASSERT_TRUE(control::save_workspace_connector_draft(db, {.id = id,
                                                           .yaml = yaml,
                                                           .schemas_json = schemas_json,
                                                           .sha256 = tarvo_ingest::catalog::sha256_hex(yaml),
                                                           .created_by = "test"}));
  auto published = control::publish_workspace_connector_draft(db, id);
  ASSERT_TRUE(published) << published.error().error.chain();
}

class JobsSync : public test::ApiFixture {
 protected:
  // Publishes the workspace connector `id` of a shop whose daily orders,
  // read from `from` on, are checked against its totals; with `refunds`, a
  // stream that no check reads beside them.
  void publish_checked_shop(const std::string& id, const std::string& from, bool refunds) {
    std::string yaml = fmt::format(
        "connector: {0}\nversion: 1\ndisplay_name: Checked Shop\nhosts: [api.example.test]\n"
        "setup: {{sections: [], fields: []}}\nhttp: {{base_url: 'https://api.example.test'}}\n"
        "check: {{request: {{url: /me}}}}\n"
        "streams:\n"
        "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/daily, params: {{day: "
        "'{{{{ window.start }}}}'}}}}, records: {{path: data}}, incremental: {{cursor_field: day, start: '{1}', "
        "window: {{step_days: 1}}}}, output: {{schema: {0}/orders, unique_keys: [day]}}}}\n"
        "{2}"
        "verification: [{{name: totals, label: Totals, streams: [orders], settling_days: 1, tolerance: 0.07, "
        "metrics: {{total: {{request: {{url: /v1/totals}}, from: total, streams: [orders]}}}}, "
        "local: 'SELECT day, total FROM {{{{ tables.orders }}}} JOIN {{{{ window.days }}}} USING (day)'}}]\n",
        id, from,
        refunds ? fmt::format("  refunds: {{display_name: Refunds, fetch_method: cursor_rest, request: {{url: "
                              "/v1/refunds}}, records: {{path: data}}, output: {{schema: {}/refunds, unique_keys: "
                              "[id]}}}}\n",
                              id)
                : std::string());
    Json schemas = Json::object();
    schemas[id + "/orders"] = R"([{"name": "day", "type": "DATE"}, {"name": "total", "type": "INT64"}])";
    if (refunds) schemas[id + "/refunds"] = R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"}])";
    ASSERT_NO_FATAL_FAILURE(publish_connector(state_->control(), id, yaml, schemas.dump()));
    routed_.push_back(id);
  }
  void SetUp() override {
    ApiFixture::SetUp();
    provider_.script([this](const Call& c) { return answer(c); });
  }
  void TearDown() override {
    gate_.open();
    // Jobs still running hold the state; they end once the provider answers.
    if (state_) eventually([&] { return !running_any(); });
    ApiFixture::TearDown();
  }

  bool running_any() {
    for (const auto& id : sources_) {
      if (state_->running().is_running(id)) return true;
    }
    return false;
  }

  Reply answer(const Call& c) {
    if (c.path == "/v1/orders") {
      gate_.pass();
      if (orders_status_ != 200) return Reply::json(orders_status_, R"({"error":"no access"})");
      return Reply::json(200, R"({"data":[{"id":1,"total":10},{"id":2,"total":20}]})");
    }
    if (c.path == "/v1/refunds") return Reply::json(200, R"({"data":[{"id":7,"total":-5}]})");
    if (c.path == "/v1/visits") {
      gate_.pass();
      return Reply::json(200, R"({"data":[{"id":3,"total":1}]})");
    }
    return Reply{.status = 404};
  }

  // Starts the engine with the connector published and its requests sent to
  // the fake provider.
  void boot(std::uint64_t budget = 1ull << 30, std::shared_ptr<tarvo_ingest::limits::Clock> clock = nullptr) {
    release_state();
    auto ws = open_workspace();
    ASSERT_TRUE(ws) << ws.error().chain();
    auto& db = (*ws)->control();
    if (!control::latest_published_workspace_connector(db, kConnector).value_or(std::nullopt)) {
      std::string yaml = manifest_text(budget_, more_streams_);
      ASSERT_NO_FATAL_FAILURE(publish_connector(db, kConnector, yaml, schemas_text()));
    }
    tarvo_engine::api::StartOptions options;
    options.assertion = std::make_unique<test::FakeAssertion>();
    options.keychain = std::make_shared<test::MemoryKeychain>();
    options.budget = budget;
    options.job_clock = std::move(clock);
    for (const auto& id : routed_) options.overrides.connector_bases[id] = provider_.base_url();
    state_ = tarvo_engine::api::EngineState::create(std::move(*ws), std::move(options), false, *runtime_);
    handler_ = tarvo_engine::api::router(state_);
  }

  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }

  std::string add_source(const std::string& id) {
    auto done =
        control::sources::insert_source(state_->control(), id, "Shop " + id, kConnector, Json::object(), std::nullopt);
    EXPECT_TRUE(done) << (done ? "" : done.error().chain());
    sources_.push_back(id);
    return id;
  }

  std::string start(const std::string& source, std::optional<std::vector<std::string>> streams = std::nullopt) {
    auto id = jobs::start_sync(*state_, source, "manual", std::move(streams));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : std::string();
  }

  // A sync of the source whose first page the provider answers with a
  // minute's pause, started and seen waiting on the job's clock, which does
  // not move by itself; gives the job's id.
  std::string waiting_out_a_pause(const std::string& source, ManualClock& clock) {
    provider_.script([this](const Call& c) {
      if (c.path == "/v1/orders" && pauses_asked_++ == 0) {
        return Reply{
            .status = 429, .headers = {{"Retry-After", "60"}, {"Content-Type", "application/json"}}, .body = "{}"};
      }
      return answer(c);
    });
    auto id = start(source);
    EXPECT_TRUE(eventually([&] { return pauses_asked_.load() > 0 && job(id).status == "running"; }));
    EXPECT_TRUE(eventually([&] { return clock.sleepers() > 0; })) << "the job waits out the provider's pause";
    return id;
  }
  std::atomic<int> pauses_asked_{0};

  control::JobRow job(const std::string& id) {
    auto row = control::job(state_->control(), id);
    EXPECT_TRUE(row && *row) << id;
    return row && *row ? **row : control::JobRow{};
  }

  // Waits until the job has a final status and its source is free.
  control::JobRow ended(const std::string& id, const std::string& source) {
    EXPECT_TRUE(eventually([&] {
      auto s = job(id).status;
      return s != "queued" && s != "pending" && s != "running" && !state_->running().is_running(source);
    })) << job(id).status;
    return job(id);
  }

  std::vector<std::string> lines(const std::string& id) {
    std::vector<std::string> out;
    auto events = control::job_events(state_->control(), id);
    EXPECT_TRUE(events);
    if (events) {
      for (const auto& e : *events) out.push_back(e.level + " " + e.message);
    }
    return out;
  }

  bool has_line(const std::string& id, const std::string& line) {
    auto all = lines(id);
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  std::vector<std::string> warehouse_rows(const std::string& sql) {
    auto reader = state_->workspace().reader();
    EXPECT_TRUE(reader) << reader.error().chain();
    std::vector<std::string> out;
    if (!reader) return out;
    auto result = reader->query(sql);
    EXPECT_TRUE(result) << result.error().chain();
    if (!result) return out;
    for (std::size_t r = 0; r < result->row_count(); ++r) {
      std::string row;
      for (std::size_t c = 0; c < result->column_count(); ++c) {
        auto v = result->text(r, c);
        row += (c ? "|" : "") + (v && *v ? **v : std::string("-"));
      }
      out.push_back(row);
    }
    return out;
  }

  static std::string table(const std::string& source, const std::string& stream) {
    std::string compact;
    for (char ch : source) {
      if (ch != '-') compact.push_back(ch);
    }
    return fmt::format("raw.{}_{}_{}", kConnector, compact.substr(0, 12), stream);
  }

  // The limits section of the connector booted (none by default).
  std::string budget_;
  // Streams the connector booted has besides orders and refunds.
  std::string more_streams_;
  FakeProvider provider_;
  Gate gate_;
  std::atomic<int> orders_status_{200};
  std::vector<std::string> sources_;
  // The connectors whose requests go to the fake provider.
  std::vector<std::string> routed_{kConnector};
};

TEST_F(JobsSync, ASyncLoadsTheWarehouseAndEndsCompleted) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000001");
  gate_.close();
  auto id = start(source);
  // While the orders page is held back, the job shows its live progress.
  ASSERT_TRUE(eventually([&] {
    auto p = state_->running().progress(id, false);
    return p && !p->streams.empty() && p->streams[0].status == "running";
  }));
  auto live = state_->running().progress(id, false);
  EXPECT_EQ(live->streams.size(), 2u);
  EXPECT_EQ(live->streams[0].display_name, "Orders");
  EXPECT_EQ(job(id).status, "running");
  gate_.open();

  auto row = ended(id, source);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.error, std::nullopt);
  EXPECT_EQ(row.rows_written, 3);
  EXPECT_EQ(row.stats, R"({"orders":2,"refunds":1})");
  EXPECT_EQ(
      warehouse_rows(fmt::format("SELECT id::VARCHAR, total::VARCHAR FROM {} ORDER BY id", table(source, "orders"))),
      (std::vector<std::string>{"1|10", "2|20"}));
  EXPECT_EQ(warehouse_rows(fmt::format("SELECT id::VARCHAR, total::VARCHAR FROM {}", table(source, "refunds"))),
            std::vector<std::string>{"7|-5"});
  EXPECT_EQ(lines(id), (std::vector<std::string>{
                           "info Orders: full refresh, reading",
                           "info Orders: done, 2 rows, 50 bytes downloaded",
                           "info Refunds: full refresh, reading",
                           "info Refunds: done, 1 row, 30 bytes downloaded",
                           "info Completed: 3 rows, 2 requests, 80 bytes downloaded",
                       }));
  auto metrics = Json::parse(row.metrics.value_or("{}"));
  EXPECT_EQ(metrics["http"]["requests"], 2);
  EXPECT_EQ(metrics["memory"]["jobBudgetBytes"], 268'435'456);
  // The progress goes with the job's supervisor, a moment after the source.
  EXPECT_TRUE(eventually([&] { return !state_->running().progress(id, true); })) << "a finished job's progress is gone";
  EXPECT_EQ(published(),
            std::vector<std::string>{fmt::format("dataset.published|source:{0}|source:{0}:job:{1}", source, id)});

  // The job routes answer the finished job with their keys in order.
  auto answer = ask("GET", "/v1/jobs/" + id);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto one = Json::parse(answer.body);
  EXPECT_EQ(keys(one),
            (std::vector<std::string>{"id", "sourceId", "destinationId", "kind", "status", "trigger", "createdAt",
                                      "startedAt", "finishedAt", "rowsWritten", "error", "stats", "metrics"}));
  EXPECT_EQ(one["status"], "completed");
  EXPECT_EQ(keys(one["metrics"]),
            (std::vector<std::string>{"memory", "connector", "http", "timing", "streams", "limits"}));
  EXPECT_EQ(keys(one["metrics"]["streams"]), (std::vector<std::string>{"orders", "refunds"}));
  auto events = Json::parse(ask("GET", "/v1/jobs/" + id + "/events").body);
  ASSERT_TRUE(events["data"].is_array()) << events.dump();
  EXPECT_EQ(events["data"].size(), 5u);
  EXPECT_EQ(events["data"].back()["message"], "Completed: 3 rows, 2 requests, 80 bytes downloaded");
  auto stored = control::sources::source(state_->control(), source);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->auth_failed_at, std::nullopt);
}

// A workflow subscription whose last mark is a job id, the version an older
// engine gave its events: every later sync must still reach it, in order.
TEST_F(JobsSync, SyncsInARowEachReachAWorkflowSubscription) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000011");
  ASSERT_NO_FATAL_FAILURE(test::add_workflow_subscription(folder() / "brain.sqlite", state_->workspace().id(),
                                                          "dataset.published", "source:" + source));
  std::vector<std::string> jobs_run;
  for (int i = 0; i < 3; ++i) {
    auto id = start(source);
    ASSERT_EQ(ended(id, source).status, "completed");
    jobs_run.push_back(id);
  }
  test::expect_each_reached_the_subscription(folder() / "brain.sqlite", 0, jobs_run);
}

TEST_F(JobsSync, AProviderThatRefusesFailsTheJobWithItsSentence) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000002");
  orders_status_ = 403;
  auto id = start(source, std::vector<std::string>{"orders"});
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "failed");
  ASSERT_TRUE(row.error);
  EXPECT_EQ(row.error, R"(orders: Sync Shop returned 403: {"error":"no access"})");
  EXPECT_EQ(lines(id), (std::vector<std::string>{
                           "info Syncing Orders only.",
                           "info Orders: full refresh, reading",
                           R"(warn Orders failed: Sync Shop returned 403: {"error":"no access"})",
                           R"(warn Failed: orders: Sync Shop returned 403: {"error":"no access"})",
                       }));
  auto stored = control::sources::source(state_->control(), source);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->auth_failed_at) << "every stream failed on its sign-in: " << *row.error;
  EXPECT_TRUE(published().empty()) << "a failed sync publishes no new data";
}

// A stream that fails sync after sync while the others load is shown on its
// source from the fifth failure on, until it loads again. Its failure is
// in the job's stream metrics; its stats entry holds the rows it wrote.
TEST_F(JobsSync, AStreamFailingFiveSyncsInARowIsShownOnItsSource) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-00000000000f");
  orders_status_ = 400;
  auto warnings = [&] {
    auto answer = ask("GET", "/v1/sources/" + source);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return Json::parse(answer.body).value("warnings", Json::array());
  };
  for (int i = 1; i <= 5; ++i) {
    auto row = ended(start(source), source);
    EXPECT_EQ(row.status, "warning") << i;
    EXPECT_EQ(row.stats, R"({"orders":0,"refunds":1})") << i;
    if (i < 5) EXPECT_EQ(warnings(), Json::array()) << i;
  }
  EXPECT_EQ(warnings().dump(),
            R"([{"kind":"stream_failing","summary":"Orders has failed 5 syncs in a row.","stream":"orders",)"
            R"("streamDisplayName":"Orders","consecutiveFailures":5,)"
            R"("lastError":"Sync Shop returned 400: {\"error\":\"no access\"}"}])");
  orders_status_ = 200;
  EXPECT_EQ(ended(start(source), source).status, "completed");
  EXPECT_EQ(warnings(), Json::array());
}

// A daily reconciliation is due again at the next day's scheduled sync,
// which is created a day after this one: it is stamped with the time its
// sync was created. Stamped as it ended, a reconciliation that took longer
// than the scheduler's lag was not yet a day old then, and ran every other
// day.
TEST_F(JobsSync, AReconciliationIsStampedWithItsSyncsCreation) {
  more_streams_ =
      "  visits: {display_name: Visits, fetch_method: cursor_rest, request: {url: /v1/visits, params: {from: '{{ "
      "window.start | date }}'}}, records: {path: data}, incremental: {start: '{{ now | add_days(-20) | date }}', "
      "window: {step_days: 30}}, output: {schema: sync_shop/visits, unique_keys: [id]}}\n";
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-00000000000e");
  auto set = ask("PATCH", "/v1/sources/" + source + "/streams",
                 R"({"streams": [{"stream": "visits", "reconcile": {"every": "daily", "days": 7}}]})",
                 {{"Content-Type", "application/json"}});
  ASSERT_EQ(set.status, 200u) << set.body;
  gate_.close();
  auto id = start(source, std::vector<std::string>{"visits"});
  const auto created = job(id).created_at;
  ASSERT_GE(created.size(), 19u) << created;
  // Held until the clock has left the second the job was created in.
  ASSERT_TRUE(eventually([&] {
    return tarvo_engine::control::timestamp(std::chrono::system_clock::now()).substr(0, 19) > created.substr(0, 19);
  }));
  gate_.open();
  ASSERT_EQ(ended(id, source).status, "completed");
  auto streams = ask("GET", "/v1/sources/" + source + "/streams");
  ASSERT_EQ(streams.status, 200u) << streams.body;
  std::string reconciled;
  const auto listed = Json::parse(streams.body);
  for (const auto& s : listed["data"]) {
    if (s["stream"] == "visits" && s["lastReconciledAt"].is_string()) reconciled = s["lastReconciledAt"];
  }
  ASSERT_GE(reconciled.size(), 19u) << streams.body;
  EXPECT_LE(reconciled.substr(0, 19), created.substr(0, 19)) << streams.body;
}

TEST_F(JobsSync, ASyncRefusedMemoryGivesTheNextOneWhatItNeeded) {
  // A first sync of a few records leaves the source at the least budget,
  // 64 MiB; the orders page then grows to 9 MiB, 72 MiB of charge. A sync
  // refused for want of memory records what it needed, more than it was
  // given, so each next one is given more until one completes, where every
  // later sync was refused the same way. A declared length is refused
  // before any byte (the job held nothing), an undeclared one as the bytes
  // come.
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "no declared length");
    boot();
    auto source =
        add_source(declared ? "a1b2c3d4-0000-4000-8000-0000000000c1" : "a1b2c3d4-0000-4000-8000-0000000000c2");
    const std::vector<std::string> orders_only{"orders"};
    ASSERT_EQ(ended(start(source, orders_only), source).status, "completed");

    constexpr std::uint64_t kPadding = 9ull << 20;
    provider_.script([this, declared](const Call& c) {
      if (c.path != "/v1/orders") return answer(c);
      // One record, then blank space the JSON ends after.
      Reply page{.status = 200, .headers = {{"Content-Type", "application/json"}}};
      page.pieces = {R"({"data":[{"id":3,"total":30}])"};
      page.generated = kPadding;
      page.generate = [](std::uint64_t offset, char* out, std::size_t size) {
        std::fill(out, out + size, ' ');
        if (offset + size == kPadding) out[size - 1] = '}';
      };
      page.until_close = !declared;
      return page;
    });
    std::uint64_t given = 0;
    control::JobRow row;
    for (int sync = 0; sync < 5 && row.status != "completed"; ++sync) {
      row = ended(start(source, orders_only), source);
      auto figures = Json::parse(row.metrics.value_or("{}"))["memory"];
      EXPECT_GT(figures["jobBudgetBytes"].get<std::uint64_t>(), given) << "sync " << sync << ": " << figures.dump();
      given = figures["jobBudgetBytes"].get<std::uint64_t>();
      if (sync == 0) EXPECT_EQ(given, 64ull << 20);
      if (row.status == "completed") break;
      EXPECT_EQ(row.status, "failed");
      EXPECT_NE(row.error.value_or("").find(fmt::format("more than this job's memory budget of {} MB.", given >> 20)),
                std::string::npos)
          << row.error.value_or("");
      EXPECT_GT(figures["jobPeakBytes"].get<std::uint64_t>(), given) << "what it needed, not what it held";
    }
    EXPECT_EQ(row.status, "completed") << row.error.value_or("");
    EXPECT_EQ(row.rows_written, 1);
    EXPECT_GE(given, 8 * kPadding);
    provider_.script([this](const Call& c) { return answer(c); });
  }
}

TEST_F(JobsSync, TheJobsErrorItsDetailAndItsLinesHideTheSourcesSecrets) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000009");
  ASSERT_TRUE(state_->secrets()->save("source:" + source, Json{{"api_key", "sekret-abcdef"}}));
  provider_.script([](const Call& c) {
    if (c.path == "/v1/orders") return Reply::json(403, R"({"error":"bad key sekret-abcdef"})");
    return Reply::json(200, R"({"data":[]})");
  });
  auto id = start(source);
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "warning");
  ASSERT_TRUE(row.error);
  EXPECT_EQ(row.error->find("sekret-abcdef"), std::string::npos) << *row.error;
  EXPECT_NE(row.error->find("[redacted]"), std::string::npos) << *row.error;
  EXPECT_EQ(row.metrics.value_or("").find("sekret-abcdef"), std::string::npos) << *row.metrics;
  for (const auto& line : lines(id)) EXPECT_EQ(line.find("sekret-abcdef"), std::string::npos) << line;
}

TEST_F(JobsSync, ACancelBeforeTheStopperIsAttachedIsNeverLost) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-00000000000c");
  // The job's row exists and its source is claimed, but no stopper is
  // attached yet: the cancel closes the row itself.
  ASSERT_TRUE(control::create_job(state_->control(), "job-early", source, "source_sync", "manual"));
  ASSERT_TRUE(state_->running().claim(source));
  ASSERT_TRUE(jobs::cancel(*state_, "job-early"));
  EXPECT_EQ(job("job-early").status, "canceled");

  auto inputs = std::make_shared<jobs::SyncInputs>();
  inputs->state = state_;
  inputs->job_id = "job-early";
  inputs->source_id = source;
  inputs->source = **control::sources::source(state_->control(), source);
  inputs->connector = std::make_shared<const tarvo_engine::connectors::Connector>(
      *tarvo_engine::connectors::Connector::resolve(state_->control(), kConnector));
  inputs->output = jobs::Output::create(state_, kConnector, source);
  auto task = rt::spawn_abortable(*runtime_, jobs::run(inputs));
  state_->running().attach("job-early", task.abort_handle(), inputs->cancel);
  auto stats = [output = inputs->output] { return output->stats(); };
  rt::co_spawn_detached(*runtime_, jobs::supervise("job-early", source, state_, stats, std::move(task)));
  auto row = ended("job-early", source);
  EXPECT_EQ(row.status, "canceled") << "the runner's start changes a row only while it is active";
  EXPECT_EQ(row.started_at, std::nullopt);
  EXPECT_EQ(row.error, "Canceled by user.");
  EXPECT_EQ(provider_.call_count(), 0u) << "the job read nothing";
}

// A row the database will not mark running is closed as failed with the
// reason, rather than left queued with nothing to run it.
TEST_F(JobsSync, AJobTheDatabaseWillNotMarkRunningEndsFailed) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000101");
  state_->control().with([&](sqlite::Connection& conn) {
    ASSERT_TRUE(conn.exec(
        "CREATE TRIGGER refuse_start BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'running' BEGIN SELECT "
        "RAISE(ABORT, 'the jobs table is locked'); END"));
  });
  auto id = start(source);
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.started_at, std::nullopt);
  ASSERT_TRUE(row.error);
  EXPECT_TRUE(row.error->starts_with("The engine failed: ")) << *row.error;
  EXPECT_NE(row.error->find("the jobs table is locked"), std::string::npos) << *row.error;
  EXPECT_EQ(provider_.call_count(), 0u) << "the job read nothing";
}

TEST_F(JobsSync, StartRefusalsLeaveNoJob) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000003");
  control::StreamStateRow off{.stream = "refunds", .enabled = false};
  ASSERT_TRUE(control::sources::set_stream_settings(state_->control(), source, off));
  struct Case {
    std::vector<std::string> streams;
    const char* message;
  } cases[] = {
      {{}, "Choose a stream to sync."},
      {{"orders", "payouts"}, "Sync Shop has no stream payouts."},
      {{"refunds"}, "Refunds is off. Turn it on in Streams to sync it."},
  };
  for (const auto& c : cases) {
    auto r = jobs::start_sync(*state_, source, "manual", c.streams);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().status(), 400) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto all = control::jobs(state_->control(), std::nullopt, 10);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(state_->running().is_running(source));

  // With no list, every enabled stream syncs and is stamped with the run.
  auto id = start(source);
  EXPECT_EQ(ended(id, source).stats, R"({"orders":2})");
  auto states = control::sources::stream_states(state_->control(), source);
  ASSERT_TRUE(states);
  for (const auto& s : *states) EXPECT_EQ(s.last_run_at.has_value(), s.stream == "orders") << s.stream;
}

TEST_F(JobsSync, TheSyncRouteStartsAJobAndRefusesASecond) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-00000000000e");
  gate_.close();
  auto started = ask("POST", "/v1/sources/" + source + "/sync", "{}", {{"Content-Type", "application/json"}});
  ASSERT_EQ(started.status, 202u) << started.body;
  std::string id = Json::parse(started.body)["jobId"];
  auto again = ask("POST", "/v1/sources/" + source + "/sync", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"This source is already syncing."})");
  gate_.open();
  EXPECT_EQ(ended(id, source).status, "completed");
}

TEST_F(JobsSync, ASecondStartWhileTheFirstRunsIsAConflict) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000004");
  gate_.close();
  auto first = start(source);
  auto second = jobs::start_sync(*state_, source, "manual", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status(), 409);
  EXPECT_EQ(second.error().message(), "This source is already syncing.");
  gate_.open();
  EXPECT_EQ(ended(first, source).status, "completed") << "the first job is untouched";
  EXPECT_EQ(ended(start(source), source).status, "completed") << "once it ended the source syncs again";
}

// A client waits for a sync by its job's status alone and then acts on the
// source: the moment the row reads its ending, the source is free for the
// next sync (or an upload, a change of its settings). The source was given
// back only after the job's task had ended, so in that moment the next start
// was refused as "This source is already syncing.".
TEST_F(JobsSync, TheSourceIsFreeOnceItsJobReadsItsEnding) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-0000000000f5");
  int still_claimed = 0;
  for (int round = 0; round < 20; ++round) {
    auto id = jobs::start_sync(*state_, source, "manual", std::nullopt);
    ASSERT_TRUE(id) << "round " << round << ": " << id.error().message();
    std::string status;
    const auto until = std::chrono::steady_clock::now() + 20s;
    do {
      status = job(*id).status;
    } while ((status == "queued" || status == "running") && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(status, "completed") << "round " << round;
    if (state_->running().is_running(source)) ++still_claimed;
    ASSERT_EQ(ended(*id, source).status, "completed");
  }
  EXPECT_EQ(still_claimed, 0) << "syncs whose source was still held once their job read completed";
}

TEST_F(JobsSync, TwoSourcesSyncAtOnce) {
  boot();
  // Raw tables are named after the first 12 characters of the source id.
  auto a = add_source("aaaaaaaa-0000-4000-8000-00000000000a");
  auto b = add_source("bbbbbbbb-0000-4000-8000-00000000000b");
  gate_.close();
  auto first = start(a);
  auto second = start(b);
  ASSERT_TRUE(eventually([&] { return job(first).status == "running" && job(second).status == "running"; }));
  gate_.open();
  EXPECT_EQ(ended(first, a).status, "completed");
  EXPECT_EQ(ended(second, b).status, "completed");
  EXPECT_EQ(warehouse_rows(fmt::format("SELECT count(*)::VARCHAR FROM {}", table(a, "orders"))),
            std::vector<std::string>{"2"});
  EXPECT_EQ(warehouse_rows(fmt::format("SELECT count(*)::VARCHAR FROM {}", table(b, "orders"))),
            std::vector<std::string>{"2"});
}

TEST_F(JobsSync, ASecondSyncWaitsForMemoryAndStartsWhenTheFirstEnds) {
  // A budget of 64 MiB: each sync reserves all of it.
  boot(64ull << 20);
  auto a = add_source("a1b2c3d4-0000-4000-8000-0000000000a1");
  auto b = add_source("a1b2c3d4-0000-4000-8000-0000000000b1");
  gate_.close();
  auto first = start(a);
  ASSERT_TRUE(eventually([&] { return job(first).status == "running"; }));
  auto second = start(b);
  const std::string wait =
      "info Waiting for memory: this sync needs 67.1 MB, and other syncs hold 67.1 MB of the 67.1 MB the engine may "
      "use.";
  ASSERT_TRUE(eventually([&] { return has_line(second, wait); })) << ::testing::PrintToString(lines(second));
  EXPECT_EQ(job(second).status, "queued");
  EXPECT_EQ(state_->running().progress(second, false)->waiting_for, "memory");
  std::this_thread::sleep_for(600ms);  // two more tries at least
  auto all = lines(second);
  EXPECT_EQ(std::count(all.begin(), all.end(), wait), 1) << "one waiting line however long it waits";
  gate_.open();
  EXPECT_EQ(ended(first, a).status, "completed");
  EXPECT_EQ(ended(second, b).status, "completed");
  // The grant goes with the run's last step, a moment after the source.
  EXPECT_TRUE(eventually([&] { return state_->admission().admitted() == 0u; })) << state_->admission().admitted();
}

TEST_F(JobsSync, ASyncWaitsForTheWarehouseWhileAnotherWriterHoldsIt) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-00000000000f");
  const std::string queued = "info Queued: waiting for another sync or model build to finish with the warehouse.";
  std::string id;
  {
    // A model build holds the workspace's warehouse writer.
    auto writer = state_->workspace().warehouse();
    id = start(source);
    ASSERT_TRUE(eventually([&] { return has_line(id, queued); })) << ::testing::PrintToString(lines(id));
    auto live = state_->running().progress(id, false);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->waiting_for, "warehouse");
    EXPECT_EQ(job(id).status, "queued") << "the job starts once it has its own connection";
  }
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "completed");
  auto all = lines(id);
  EXPECT_EQ(std::count(all.begin(), all.end(), queued), 1);
}

TEST_F(JobsSync, ACancelWhileTheJobWaitsForMemoryEndsItBeforeItStarts) {
  boot(64ull << 20);
  auto a = add_source("a1b2c3d4-0000-4000-8000-0000000000a2");
  auto b = add_source("a1b2c3d4-0000-4000-8000-0000000000b2");
  gate_.close();
  auto first = start(a);
  ASSERT_TRUE(eventually([&] { return job(first).status == "running"; }));
  auto second = start(b);
  ASSERT_TRUE(eventually([&] { return state_->running().progress(second, false).has_value(); }));
  ASSERT_TRUE(jobs::cancel(*state_, second));
  auto row = ended(second, b);
  EXPECT_EQ(row.status, "canceled");
  EXPECT_EQ(row.error, "Canceled by user.");
  EXPECT_EQ(row.started_at, std::nullopt);
  EXPECT_TRUE(has_line(second, "info Canceled by user before it started."));
  EXPECT_EQ(state_->admission().admitted(), 64ull << 20) << "only the first job holds memory";
  gate_.open();
  EXPECT_EQ(ended(first, a).status, "completed");
  // The grant goes with the run's last step, a moment after the source.
  EXPECT_TRUE(eventually([&] { return state_->admission().admitted() == 0u; })) << state_->admission().admitted();
  // The second job ended by itself; its watchdog, asleep for the grace, does
  // not keep the engine (and its workspace) that long.
  release_state();
}

// The engine stopping stops a running sync as a cancel does, and waits for
// its end to be on record: it was left to the runtime's end, recorded
// nothing, and was "failed" at the next start whatever it had written.
TEST_F(JobsSync, AStopOfTheEngineEndsARunningSyncOnRecord) {
  auto clock = std::make_shared<ManualClock>();
  boot(1ull << 30, clock);
  auto id = waiting_out_a_pause(add_source("a1b2c3d4-0000-4000-8000-000000000015"), *clock);
  // Within the watchdog's bound on the job's clock, as a cancel is.
  bool stopped = jobs::stop_everything(*state_, 3s);
  if (!stopped) {
    clock->advance(30s);
    stopped = state_->running().wait_until_none(20s);
  }
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(state_->running().stopped_by().empty());
  EXPECT_EQ(job(id).status, "canceled");
  EXPECT_EQ(job(id).error, "The engine stopped before this job ended.") << "nobody canceled it";
}

// A sync the engine's stop ends between its pages says in its log that the
// engine stopped it: the line said "Canceled by user", though nobody did.
TEST_F(JobsSync, AStopOfTheEngineIsNoCancelByTheUserInTheLog) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000016");
  gate_.close();
  auto id = start(source);
  ASSERT_TRUE(eventually([&] { return job(id).status == "running"; }));
  std::thread stopper([&] { EXPECT_TRUE(jobs::stop_everything(*state_, 20s)); });
  ASSERT_TRUE(eventually([&] { return state_->stopping(); }));
  gate_.open();
  stopper.join();
  EXPECT_EQ(job(id).status, "canceled");
  EXPECT_EQ(job(id).error, "The engine stopped before this job ended.");
  const auto all = lines(id);
  EXPECT_TRUE(std::ranges::any_of(all, [](const std::string& l) {
    return l.starts_with("info Stopped with the engine: ");
  })) << ::testing::PrintToString(all);
  EXPECT_FALSE(std::ranges::any_of(all, [](const std::string& l) { return l.starts_with("info Canceled by user"); }))
      << ::testing::PrintToString(all);
}

// A sync the engine's stop ends, whose ending the database refuses at first
// (the disk was full for a moment), has it written before the stop returns:
// kept for a scheduler pass that never came, the job read as running, and
// the next start failed it as one the stop cut off.
TEST_F(JobsSync, AStopWritesTheEndingOfASyncItEndedThatTheDatabaseRefusedAtFirst) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000102");
  // The first ending written as canceled is refused, later ones go through.
  std::atomic<int> asked{0};
  state_->control().with([&](sqlite::Connection& c) {
    auto refuse_once = [](sqlite3_context* context, int, sqlite3_value**) {
      auto* count = static_cast<std::atomic<int>*>(sqlite3_user_data(context));
      sqlite3_result_int(context, count->fetch_add(1) == 0 ? 1 : 0);
    };
    ASSERT_EQ(sqlite3_create_function(c.handle(), "refuse_once", 0, SQLITE_UTF8, &asked, refuse_once, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(
        c.exec("CREATE TRIGGER full_for_a_moment BEFORE UPDATE OF status ON jobs WHEN CASE WHEN NEW.status = "
               "'canceled' THEN refuse_once() ELSE 0 END BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  });
  gate_.close();
  auto id = start(source);
  ASSERT_TRUE(eventually([&] { return job(id).status == "running"; }));
  std::thread stopper([&] { EXPECT_TRUE(jobs::stop_everything(*state_, 20s)); });
  ASSERT_TRUE(eventually([&] { return state_->stopping(); }));
  gate_.open();
  stopper.join();
  EXPECT_GE(asked.load(), 2) << "the ending was refused once and written again";
  EXPECT_EQ(job(id).status, "canceled");
  EXPECT_EQ(job(id).error, "The engine stopped before this job ended.");
  EXPECT_TRUE(state_->running().take_endings().empty()) << "nothing is left kept";
  // The count goes with the test; the engine outlives it.
  state_->control().with([](sqlite::Connection& c) { EXPECT_TRUE(c.exec("DROP TRIGGER full_for_a_moment")); });
}

// Once the engine stops, a sync asked for meanwhile (the scheduler still
// ticks while the stop waits for what it cancelled) starts no job: it would
// run on past the stop and be cut off at the runtime's end with nothing on
// record.
TEST_F(JobsSync, NoSyncStartsOnceTheEngineStops) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000017");
  ASSERT_TRUE(jobs::stop_everything(*state_, 5s));
  auto r = jobs::start_sync(*state_, source, "scheduled", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(r.error().message(), "The engine is stopping. Start this again once it has started.");
  auto all = control::jobs(state_->control(), std::nullopt, 10);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(state_->running().is_running(source));
  EXPECT_EQ(provider_.call_count(), 0u);
}

TEST_F(JobsSync, ACancelDuringAPageWaitEndsTheJobCanceled) {
  auto clock = std::make_shared<ManualClock>();
  boot(1ull << 30, clock);
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000005");
  auto id = waiting_out_a_pause(source, *clock);
  auto canceled = ask("POST", "/v1/jobs/" + id + "/cancel");
  EXPECT_EQ(canceled.status, 202u);
  EXPECT_EQ(canceled.body, fmt::format(R"({{"jobId":"{}"}})", id));
  // Within the watchdog's bound: the job stops by itself, or its task is
  // aborted once the grace has passed on the job's clock.
  bool stopped = eventually([&] { return !state_->running().is_running(source); }, 3s);
  if (!stopped) {
    clock->advance(30s);
    stopped = eventually([&] { return !state_->running().is_running(source); });
  }
  ASSERT_TRUE(stopped);
  auto row = job(id);
  EXPECT_EQ(row.status, "canceled");
  EXPECT_EQ(row.error, "Canceled by user.");
  auto again = jobs::cancel(*state_, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Only queued or running jobs can be canceled.");
}

// A sync canceled while the provider holds its first request ends canceled
// without that answer, and sends nothing more: no other stream is read, and
// no row is written.
TEST_F(JobsSync, ACancelWhileTheProviderHoldsARequestEndsTheSyncThere) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000015");
  gate_.close();
  auto id = start(source);
  ASSERT_TRUE(eventually([&] { return provider_.call_count() == 1; }));
  EXPECT_EQ(ask("POST", "/v1/jobs/" + id + "/cancel").status, 202u);
  // Ended while the answer is still held back.
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "canceled");
  EXPECT_EQ(row.error, "Canceled by user.");
  EXPECT_EQ(row.rows_written.value_or(0), 0);
  gate_.open();
  auto calls = provider_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/orders");
  // The stream's table was made when it began, and stays empty; the next
  // stream was never begun.
  EXPECT_EQ(warehouse_rows(fmt::format("SELECT COUNT(*)::VARCHAR FROM {}", table(source, "orders"))),
            std::vector<std::string>{"0"});
  EXPECT_EQ(warehouse_rows(fmt::format("SELECT COUNT(*)::VARCHAR FROM duckdb_tables() WHERE schema_name = 'raw' AND "
                                       "table_name = '{}'",
                                       table(source, "refunds").substr(4))),
            std::vector<std::string>{"0"});
}

TEST_F(JobsSync, TwoSyncsOfOneProviderBudgetShareItsPause) {
  // One shop account behind both sources: the provider's pause asked of one
  // sync holds for the other, which waits for it before it asks at all.
  budget_ =
      "limits: {budgets: {api: {label: The shop's limit, key: one-account, rules: [{requests: 1000, per: "
      "minute}]}}}\n";
  auto clock = std::make_shared<ManualClock>();
  boot(1ull << 30, clock);
  auto a = add_source("aaaaaaaa-0000-4000-8000-00000000000a");
  auto b = add_source("bbbbbbbb-0000-4000-8000-00000000000b");
  auto first = waiting_out_a_pause(a, *clock);
  const auto asked = provider_.calls().size();
  auto second = start(b);
  ASSERT_TRUE(eventually([&] { return job(second).status == "running" && clock->sleepers() >= 2; }))
      << "the second sync waits out the pause too";
  EXPECT_EQ(provider_.calls().size(), asked) << "nothing is asked of the provider during its pause";
  auto limits = Json::parse(ask("GET", "/v1/sources/" + b + "/limits").body);
  ASSERT_EQ(limits["data"].size(), 1u);
  EXPECT_TRUE(limits["data"][0].contains("cooldownUntil")) << limits.dump();
  clock->advance(61s);
  EXPECT_EQ(ended(first, a).status, "completed");
  EXPECT_EQ(ended(second, b).status, "completed");
  EXPECT_EQ(warehouse_rows(fmt::format("SELECT count(*)::VARCHAR FROM {}", table(b, "orders"))),
            std::vector<std::string>{"2"});
}

TEST_F(JobsSync, ARestartFailsTheJobsThatWereRunning) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000006");
  ASSERT_TRUE(control::create_job(state_->control(), "left-queued", source, "source_sync", "manual"));
  ASSERT_TRUE(control::create_job(state_->control(), "left-running", source, "source_sync", "manual"));
  ASSERT_TRUE(control::start_job(state_->control(), "left-running"));
  boot();
  for (const char* id : {"left-queued", "left-running"}) {
    auto row = job(id);
    EXPECT_EQ(row.status, "failed") << id;
    EXPECT_EQ(row.error, "The engine stopped while this job was running.") << id;
  }
  EXPECT_EQ(ended(start(source), source).status, "completed") << "the source syncs again after the restart";
}

// A sync cut off by a killed engine after some of its streams' windows went
// into the warehouse is failed at the next start with the rows those windows
// hold: each committed window stores the sync's counts on its row. Its
// rowsWritten was null, as if it had written nothing known.
TEST_F(JobsSync, ASyncKilledAfterSomeWindowsTellsTheRowsTheyWrote) {
  more_streams_ =
      "  visits: {display_name: Visits, fetch_method: cursor_rest, request: {url: /v1/visits}, records: {path: data}, "
      "output: {schema: sync_shop/visits, unique_keys: [id]}}\n";
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000016");
  Gate visits;
  provider_.script([&](const Call& c) {
    if (c.path == "/v1/visits") visits.pass();
    return answer(c);
  });
  visits.close();
  auto id = start(source);
  // The visits stream starts once orders and refunds are committed, and its
  // line is written after their counts.
  ASSERT_TRUE(eventually([&] {
    auto all = lines(id);
    return std::any_of(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("info Visits:"); });
  })) << ::testing::PrintToString(lines(id));
  // The control database as a kill now would leave it.
  const auto killed = folder().parent_path() / "control-at-the-kill.sqlite";
  auto copied = state_->control().with(
      [&](sqlite::Connection& c) { return c.exec(fmt::format("VACUUM INTO '{}'", killed.string())); });
  ASSERT_TRUE(copied) << copied.error().chain();
  visits.open();
  ASSERT_EQ(ended(id, source).status, "completed");
  release_state();
  for (const char* extra : {"-wal", "-shm"})
    std::filesystem::remove(folder() / (std::string("control.sqlite") + extra));
  std::filesystem::rename(killed, folder() / "control.sqlite");

  boot();
  auto row = job(id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "The engine stopped while this job was running.");
  EXPECT_EQ(row.rows_written, 3) << row.stats.value_or("no stats");
  auto answer = ask("GET", "/v1/jobs/" + id);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto one = Json::parse(answer.body);
  EXPECT_EQ(keys(one),
            (std::vector<std::string>{"id", "sourceId", "destinationId", "kind", "status", "trigger", "createdAt",
                                      "startedAt", "finishedAt", "rowsWritten", "error", "stats", "metrics"}));
  EXPECT_EQ(one["rowsWritten"], 3);
}

TEST_F(JobsSync, AFailingRunIsRetriedFiveTimesWithGrowingWaits) {
  auto clock = std::make_shared<test_support::TestClock>();
  boot(1ull << 30, clock);
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000007");
  std::atomic<int> calls{0};
  provider_.script([&](const Call& c) {
    if (c.path == "/v1/orders") {
      ++calls;
      return Reply::json(503, "{}");
    }
    return answer(c);
  });
  auto id = start(source, std::vector<std::string>{"orders"});
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "failed");
  std::vector<std::string> retries;
  for (const auto& line : lines(id)) {
    if (line.starts_with("warn Attempt ")) retries.push_back(line);
  }
  ASSERT_EQ(retries.size(), 5u) << ::testing::PrintToString(lines(id));
  const char* waits[] = {"2 s", "4 s", "8 s", "16 s", "32 s"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(retries[i].starts_with(fmt::format("warn Attempt {0} failed: ", i + 1))) << retries[i];
    EXPECT_TRUE(retries[i].ends_with(
        fmt::format(". Retry {} of 5 in {} reads only Orders again, from where it stopped.", i + 1, waits[i])))
        << retries[i];
  }
  EXPECT_EQ(lines(id).back(), "warn Failed: " + *row.error);
  EXPECT_EQ(retries[0],
            "warn Attempt 1 failed: orders: Sync Shop returned 503: {}. Retry 1 of 5 in 2 s reads only Orders again, "
            "from where it stopped.");
  EXPECT_EQ(calls.load(), 6) << "the first attempt and five retries";
}

TEST_F(JobsSync, ARetryThatSucceedsCompletesTheJob) {
  boot(1ull << 30, std::make_shared<test_support::TestClock>());
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000008");
  std::atomic<int> calls{0};
  provider_.script([&](const Call& c) {
    if (c.path == "/v1/orders" && calls++ == 0) return Reply::json(503, "{}");
    return answer(c);
  });
  auto id = start(source);
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.error, std::nullopt);
  EXPECT_EQ(row.stats, R"({"orders":2,"refunds":1})") << "the retry read only the failed stream again";
  EXPECT_TRUE(has_line(id,
                       "warn Attempt 1 failed: orders: Sync Shop returned 503: {}. Retry 1 of 5 in 2 s reads only "
                       "Orders again, from where it stopped."))
      << ::testing::PrintToString(lines(id));
}

// A retry reads only the streams that failed for now: one that failed for
// good in the attempt before still fails the job's outcome.
TEST_F(JobsSync, AStreamThatFailedForGoodBeforeARetryStillCounts) {
  boot(1ull << 30, std::make_shared<test_support::TestClock>());
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000010");
  std::atomic<int> calls{0};
  provider_.script([&](const Call& c) {
    if (c.path == "/v1/orders" && calls++ == 0) return Reply::json(503, "{}");
    if (c.path == "/v1/refunds") return Reply::json(404, R"({"error":"gone"})");
    return answer(c);
  });
  auto id = start(source);
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "warning") << ::testing::PrintToString(lines(id));
  ASSERT_TRUE(row.error);
  EXPECT_NE(row.error->find("refunds"), std::string::npos) << *row.error;
  EXPECT_EQ(row.stats, R"({"orders":2,"refunds":0})");
  EXPECT_TRUE(lines(id).back().starts_with("warn Completed with warnings: 2 rows, ")) << lines(id).back();
}

TEST(VerificationTolerance, IsNamedInPercentAsItWasWritten) {
  const std::pair<double, const char*> cases[] = {
      {0.07, "7"}, {0.29, "29"}, {0.02, "2"}, {0.005, "0.5"}, {0, "0"}, {0.0000001, "0.00001"}, {0.123456, "12.3456"},
  };
  for (const auto& [fraction, text] : cases)
    EXPECT_EQ(tarvo_engine::jobs::tolerance_percent(fraction), text) << fraction;
}

TEST_F(JobsSync, AConnectorWithAVerificationChecksTheSyncAndKeepsTheOutcome) {
  boot();
  const std::string id = "sync_shop_checked";
  // Three daily windows up to today, whatever the day the test runs.
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::chrono::year_month_day first_day{today - std::chrono::days(3)};
  std::string three_days_ago =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(first_day.year()), static_cast<unsigned>(first_day.month()),
                  static_cast<unsigned>(first_day.day()));
  ASSERT_NO_FATAL_FAILURE(publish_checked_shop(id, three_days_ago, false));
  boot();
  // Today is the workspace's: in a zone behind UTC it is still the day
  // before for the first hours of a UTC day, and that day then settles.
  ASSERT_TRUE(control::set_setting(state_->control(), "time_zone", "UTC"));
  auto source = "a1b2c3d4-0000-4000-8000-00000000000d";
  ASSERT_TRUE(control::sources::insert_source(state_->control(), source, "Checked", id, Json::object(), std::nullopt));
  sources_.push_back(source);
  std::atomic<int> days{0};
  provider_.script([&](const Call& c) {
    if (c.path == "/v1/daily") {
      ++days;
      auto at = c.query.find("day=");
      std::string day = at == std::string::npos ? "2026-01-01" : c.query.substr(at + 4, 10);
      return Reply::json(200, fmt::format(R"({{"data":[{{"day":"{}","total":5}}]}})", day));
    }
    if (c.path == "/v1/totals") return Reply::json(200, R"({"total":5})");
    return Reply{.status = 404};
  });
  auto job_id = start(source);
  auto row = ended(job_id, source);
  EXPECT_EQ(row.status, "completed") << row.error.value_or("") << days.load();
  std::vector<std::string> reconciliations;
  for (const auto& line : lines(job_id)) {
    if (line.find("Reconciliation ") != std::string::npos) reconciliations.push_back(line);
  }
  auto day_text = [](std::chrono::sys_days d) {
    std::chrono::year_month_day ymd{d};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  };
  // Today is still settling: the check ends the day before.
  EXPECT_EQ(reconciliations,
            std::vector<std::string>{fmt::format("info Reconciliation passed: totals match Checked Shop within 7%, {} "
                                                 "to {}.",
                                                 three_days_ago, day_text(today - std::chrono::days(1)))})
      << ::testing::PrintToString(lines(job_id));
  auto kept = control::verifications(state_->control(), source, 10);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0]["status"], "passed");
  EXPECT_EQ((*kept)[0]["jobId"], job_id);
}

TEST_F(JobsSync, AVerifiedStreamThatFailedIsNotJudgedOnTheRowsItLeft) {
  // The other stream succeeds, so the sync ends with warnings and its
  // follow-up steps run; the verified stream fails on every day, or only on
  // its last, after the windows before it went in.
  struct Case {
    const char* name;
    bool fails_every_day;
  };
  const Case cases[] = {{"every_day", true}, {"last_day", false}};
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  auto day_text = [](std::chrono::sys_days d) {
    std::chrono::year_month_day ymd{d};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  };
  const std::string three_days_ago = day_text(today - std::chrono::days(3));
  const std::string last_day = day_text(today);
  boot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("sync_shop_broken_") + c.name;
    ASSERT_NO_FATAL_FAILURE(publish_checked_shop(id, three_days_ago, true));
  }
  boot();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("sync_shop_broken_") + c.name;
    auto source = fmt::format("a1b2c3d4-0000-4000-8000-0000000001{:02}", n++);
    ASSERT_TRUE(
        control::sources::insert_source(state_->control(), source, "Checked", id, Json::object(), std::nullopt));
    sources_.push_back(source);
    const bool every_day = c.fails_every_day;
    provider_.script([&, every_day](const Call& call) {
      if (call.path == "/v1/daily") {
        auto at = call.query.find("day=");
        std::string day = at == std::string::npos ? "2026-01-01" : call.query.substr(at + 4, 10);
        if (every_day || day == last_day) return Reply::json(403, R"({"error":"no access"})");
        return Reply::json(200, fmt::format(R"({{"data":[{{"day":"{}","total":5}}]}})", day));
      }
      if (call.path == "/v1/refunds") return Reply::json(200, R"({"data":[{"id":7,"total":-5}]})");
      if (call.path == "/v1/totals") return Reply::json(200, R"({"total":5})");
      return Reply{.status = 404};
    });
    auto job_id = start(source);
    auto row = ended(job_id, source);
    EXPECT_EQ(row.status, "warning") << row.error.value_or("");
    std::vector<std::string> reconciliations;
    for (const auto& line : lines(job_id)) {
      if (line.find("Reconciliation ") != std::string::npos) reconciliations.push_back(line);
    }
    EXPECT_EQ(reconciliations, std::vector<std::string>{}) << ::testing::PrintToString(lines(job_id));
    auto kept = control::verifications(state_->control(), source, 10);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 0u) << (kept->empty() ? "" : (*kept)[0].dump());
  }
}

// Runs a statement on the control database, for rows no route makes yet.
void control_exec(tarvo_engine::api::EngineState& state, const std::string& sql) {
  auto done = state.control().with([&](sqlite::Connection& c) { return c.exec(sql); });
  ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
}

// A model row reading one table; `columns` and `values` add more of its
// columns.
void add_model(tarvo_engine::api::EngineState& state, const std::string& id, const std::string& input_schema,
               const std::string& input_table, const std::string& columns = "", const std::string& values = "") {
  control_exec(state, fmt::format("INSERT INTO models (id, name, slug, sql, created_at, updated_at{2}) VALUES "
                                  "('{0}', 'Model {0}', '{0}', 'SELECT 1', '2026-01-01T00:00:00Z', "
                                  "'2026-01-01T00:00:00Z'{3}); "
                                  "INSERT INTO model_inputs (model_id, input_schema, input_table) VALUES "
                                  "('{0}', '{1}', '{4}')",
                                  id, input_schema, columns.empty() ? "" : ", " + columns,
                                  values.empty() ? "" : ", " + values, input_table));
}

std::string model_status(tarvo_engine::api::EngineState& state, const std::string& id) {
  auto m = control::model(state.control(), id);
  EXPECT_TRUE(m && *m) << id;
  if (!m || !*m) return "-";
  return (*m)->status + ((*m)->error ? " with an error" : "");
}

TEST_F(JobsSync, AfterTheStreamsTheQualityLineAndTheReadersOfTheTablesFollow) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-0000000000e1");
  // Two active checks and one that is off, whose subject names no table.
  for (auto [name, active] : {std::pair{"a", 1}, std::pair{"b", 1}, std::pair{"c", 0}}) {
    control_exec(*state_,
                 fmt::format("INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, "
                             "check_name, check_kind, check_config, is_active, created_at, updated_at) "
                             "VALUES ('{0}', '{1}', 'orders', 'orders', '{0}', 'row_count', '{{\"min\": 1}}', {2}, "
                             "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                             name, source, active));
  }
  auto orders = table(source, "orders").substr(4);
  // A model over the orders table whose view is not there yet, one that
  // reads it, and one that is off.
  add_model(*state_, "m_orders", "raw", orders);
  add_model(*state_, "m_top", "models", "m_orders");
  add_model(*state_, "m_off", "raw", orders, "enabled", "0");
  // A model the connector shipped once and ships no longer, and a problem
  // from an earlier sync.
  add_model(*state_, "m_gone", "raw", orders, "source_id, source_model", fmt::format("'{}', 'gone'", source));
  ASSERT_TRUE(control::sources::set_source_model_problem(state_->control(), source, "An old problem."));
  // A destination that takes the top model, pushed after the import.
  control_exec(*state_,
               "INSERT INTO destinations (id, name, connector, created_at, updated_at) VALUES ('d1', 'Out', "
               "'bigquery', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
               "INSERT INTO destination_inputs (destination_id, model_id) VALUES ('d1', 'm_top')");

  slog::Capture cap;
  auto id = start(source);
  auto row = ended(id, source);
  ASSERT_EQ(row.status, "completed") << row.error.value_or("");
  auto all = lines(id);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"info Completed: 3 rows, 2 requests, 80 bytes downloaded",
                                      "info Data quality: 0 passed, 2 not checked",
                                      "info Sync Shop no longer ships Model m_gone. It stays with this source, and you "
                                      "can delete it in Studio."}));
  auto stored = control::sources::source(state_->control(), source);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->model_problem, std::nullopt) << "a sync without warnings clears the problem";
  for (const char* stream : {"orders", "refunds"}) {
    auto at = control::sources::stream_succeeded_at(state_->control(), source, stream);
    ASSERT_TRUE(at);
    EXPECT_TRUE(at->has_value()) << stream;
  }
  EXPECT_EQ(model_status(*state_, "m_orders"), "invalid with an error");
  EXPECT_EQ(model_status(*state_, "m_top"), "invalid with an error");
  EXPECT_EQ(model_status(*state_, "m_off"), "not_validated");
  EXPECT_EQ(cap.count("models checked after the sync"), 1u);
  // The supervisor hands the checked models to the pushes after the import.
  ASSERT_TRUE(eventually([&] {
    auto records = cap.records();
    return std::any_of(records.begin(), records.end(), [](const auto& r) {
      if (r.message != "push queued") return false;
      bool to_d1 = false, upstream = false;
      for (const auto& f : r.fields) {
        to_d1 = to_d1 || (f.name == "destination" && f.value.text == "d1");
        upstream = upstream || (f.name == "trigger" && f.value.text == "upstream");
      }
      return to_d1 && upstream;
    });
  }));

  // With the view in place the next sync finds the models working again.
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(
        conn->query(fmt::format("CREATE SCHEMA IF NOT EXISTS models; CREATE VIEW models.m_orders AS "
                                "SELECT * FROM {}; CREATE VIEW models.m_top AS SELECT * FROM models.m_orders",
                                table(source, "orders"))));
  }
  auto again = start(source);
  EXPECT_EQ(ended(again, source).status, "completed");
  EXPECT_EQ(model_status(*state_, "m_orders"), "valid");
  EXPECT_EQ(model_status(*state_, "m_top"), "valid");
  EXPECT_EQ(model_status(*state_, "m_off"), "not_validated");
}

TEST_F(JobsSync, FollowUpStepsThatFailLeaveTheSyncCompleted) {
  const std::string id = "sync_shop_models";
  std::string yaml = manifest_text();
  auto at = yaml.find(kConnector);
  yaml.replace(at, std::string(kConnector).size(), id);
  for (auto p = yaml.find(std::string(kConnector) + "/"); p != std::string::npos;
       p = yaml.find(std::string(kConnector) + "/")) {
    yaml.replace(p, std::string(kConnector).size(), id);
  }
  yaml.replace(yaml.find("Sync Shop"), 9, "Model Shop");
  // Workspace connectors ship plain models only (no role).
  yaml += "models: [{key: buyers, name: Buyers, sql: 'SELECT * FROM tables.orders'}]\n";
  boot();
  Json schemas = Json::object();
  const char* columns = R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"}])";
  schemas[id + "/orders"] = columns;
  schemas[id + "/refunds"] = columns;
  ASSERT_NO_FATAL_FAILURE(publish_connector(state_->control(), id, yaml, schemas.dump()));
  routed_.push_back(id);
  boot();
  auto source = "a1b2c3d4-0000-4000-8000-0000000000e2";
  ASSERT_TRUE(control::sources::insert_source(state_->control(), source, "Buyers", id, Json::object(), std::nullopt));
  sources_.push_back(source);
  auto orders = fmt::format("{}_a1b2c3d40000_orders", id);
  // The source's shipped model, as a later engine would have added it, and
  // a stored model over the orders.
  add_model(*state_, "m_buyers", "raw", orders, "source_id, source_model", fmt::format("'{}', 'buyers'", source));
  add_model(*state_, "m_stored", "raw", orders);
  control_exec(*state_,
               "INSERT INTO model_tables (model_id, output_config, trigger, created_at, updated_at) VALUES "
               "('m_stored', '{}', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");

  slog::Capture cap;
  auto job = start(source);
  auto row = ended(job, source);
  EXPECT_EQ(row.status, "completed") << row.error.value_or("");
  // The shipped SQL names `tables.orders` outside a template, which no
  // warehouse table answers: the stored model cannot take it, its edit went
  // to a copy first, and the sync still completes.
  const std::string refusal = "Table tables.orders does not exist. Studio reads the raw and models tables.";
  const std::string problem =
      "Could not change the model \u201cModel m_buyers\u201d to the connector's newer SQL: " + refusal;
  EXPECT_TRUE(has_line(job, "warn " + problem)) << ::testing::PrintToString(lines(job));
  EXPECT_TRUE(has_line(job,
                       "info Templates are protected now: your edit moved to a new model (Model m_buyers copy), and "
                       "the template has Model Shop's SQL again."))
      << ::testing::PrintToString(lines(job));
  auto stored = control::sources::source(state_->control(), source);
  ASSERT_TRUE(stored && *stored && (*stored)->model_problem);
  EXPECT_EQ((*stored)->model_problem->message, problem);
  EXPECT_EQ(cap.count("could not change the connector's model: " + refusal), 1u);
  // Its policy does not read as one, so it does not follow the sync.
  auto stored_jobs = control::jobs(state_->control(), std::nullopt, 100);
  ASSERT_TRUE(stored_jobs);
  for (const auto& j : *stored_jobs) EXPECT_NE(j.model_id, "m_stored");
  // The connector ships no customer model: identity resolution is not asked for.
  EXPECT_FALSE(state_->identity().requested());
}

// The first sync of a source whose connector ships a customer model asks
// for identity resolution: that sync makes the model, which no step before
// it could find among the models the sync changed.
TEST_F(JobsSync, TheFirstSyncOfAConnectorThatShipsCustomersAsksForIdentity) {
  routed_.push_back("woocommerce");
  boot();
  // WooCommerce's answers ("List all customers",
  // https://woocommerce.github.io/woocommerce-rest-api-docs/#list-all-customers):
  // bare lists, GMT times without an offset.
  provider_.script([](const Call& c) {
    if (c.path.ends_with("/system_status")) return Reply::json(200, R"({"environment":{"version":"9.4.2"}})");
    if (c.path.ends_with("/customers")) {
      return Reply::json(200,
                         R"([{"id":71,"email":"ann@buyer.test","first_name":"Ann","last_name":"Berg",)"
                         R"("role":"customer","billing":{"country":"DE"},"shipping":{},)"
                         R"("date_created_gmt":"2026-12-01T10:00:00","date_modified_gmt":"2026-12-01T10:00:00"}])");
    }
    return Reply::json(200, "[]");
  });
  const std::string source = "a1b2c3d4-0000-4000-8000-0000000000e9";
  ASSERT_TRUE(control::sources::insert_source(
      state_->control(), source, "Shop", "woocommerce",
      Json{{"store_url", "https://shop.example.com"}, {"start_date", "2026-01-01"}}, std::nullopt));
  sources_.push_back(source);
  ASSERT_TRUE(state_->secrets()->save("source:" + source, Json{{"consumer_key", "ck_1"}, {"consumer_secret", "cs_1"}}));
  const auto asked = state_->identity().asks();
  auto row = ended(start(source), source);
  EXPECT_EQ(row.status, "completed") << row.error.value_or("");
  EXPECT_GT(state_->identity().asks(), asked);
}

TEST_F(JobsSync, WhenTheQualityAndModelStepsFailTheSyncStillCompletes) {
  boot();
  auto source = add_source("a1b2c3d4-0000-4000-8000-0000000000e3");
  control_exec(*state_,
               "CREATE TRIGGER hold_successes BEFORE UPDATE OF last_succeeded_at ON stream_state "
               "BEGIN SELECT RAISE(ABORT, 'the successes are held'); END; "
               "ALTER TABLE model_inputs RENAME TO inputs_elsewhere");
  slog::Capture cap;
  auto id = start(source);
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "completed") << row.error.value_or("");
  EXPECT_EQ(lines(id).back(), "info Completed: 3 rows, 2 requests, 80 bytes downloaded") << "no quality line";
  auto logged = [&](std::string_view start, slog::Level level) {
    auto records = cap.records();
    return std::count_if(records.begin(), records.end(),
                         [&](const auto& r) { return r.level == level && r.message.starts_with(start); });
  };
  EXPECT_EQ(logged("could not run the data-quality checks: the successes are held", slog::Level::Warn), 1);
  EXPECT_EQ(logged("could not tell which models the sync changed: ", slog::Level::Warn), 1);
  EXPECT_EQ(logged("could not check models after the sync: ", slog::Level::Error), 1);
  EXPECT_EQ(logged("could not run the stored models: ", slog::Level::Warn), 1);
  EXPECT_EQ(logged("could not keep the connector's models: ", slog::Level::Error), 0)
      << "the connector's models do not read the inputs";
  EXPECT_EQ(published().size(), 1u) << "the event of new data still goes out";
}

}  // namespace

// A stream that reads its partitions from another stream's table waits on
// that stream: when it fails for now, both are read again, the partitions
// from what the retry loaded. Read from the table before it, the windows
// asked for no order and their cursor moved past every day of them.
TEST_F(JobsSync, AStreamOfAnotherStreamsRowsIsRetriedWithIt) {
  more_streams_ =
      "  visits: {display_name: Visits, fetch_method: cursor_rest, each: {from: {stream: orders, column: id}}, "
      "request: {url: /v1/visits, params: {order: '{{ partition }}', day: '{{ window.first }}'}}, "
      "records: {path: data}, incremental: {start: '2025-12-31', window: {step_days: 1}}, "
      "output: {schema: sync_shop/visits, unique_keys: [id]}}\n";
  boot(1ull << 30, std::make_shared<test_support::TestClock>());
  auto source = add_source("a1b2c3d4-0000-4000-8000-000000000031");
  std::atomic<int> orders{0};
  provider_.script([&](const Call& c) {
    if (c.path == "/v1/orders" && orders++ == 0) return Reply::json(503, "{}");
    if (c.path == "/v1/visits") {
      // One visit per order and day: the order's number, then the day's.
      const auto order = c.query.substr(c.query.find("order=") + 6, 1);
      const auto day = c.query.substr(c.query.find("day=") + 4 + 8, 2);
      return Reply::json(200, fmt::format(R"({{"data":[{{"id":{}{},"total":1}}]}})", order, day));
    }
    return answer(c);
  });
  auto id = start(source, std::vector<std::string>{"orders", "visits"});
  auto row = ended(id, source);
  EXPECT_EQ(row.status, "completed") << ::testing::PrintToString(lines(id));
  EXPECT_TRUE(has_line(id,
                       "warn Attempt 1 failed: orders, visits: Sync Shop returned 503: {}. Retry 1 of 5 in 2 s reads "
                       "only Orders, Visits again, from where it stopped."))
      << ::testing::PrintToString(lines(id));
  EXPECT_EQ(warehouse_rows(fmt::format("SELECT id::VARCHAR FROM {} ORDER BY id", table(source, "visits"))),
            (std::vector<std::string>{"101", "131", "201", "231"}));
}
