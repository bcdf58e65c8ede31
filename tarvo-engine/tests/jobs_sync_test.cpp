// Source syncs end to end on the engine's real pieces: a published workspace
// connector run against the loopback fake provider, into the workspace's
// warehouse, with its job row, event lines and live progress.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/jobs/start.hpp"
#include "engine/running/running_jobs.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/http/clock.hpp"
#include "rt/asio.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::FakeProvider;
using test_support::Reply;
namespace control = tarvo_engine::control;
namespace jobs = tarvo_engine::jobs;

constexpr const char* kConnector = "sync_shop";

std::string manifest_text() {
  return fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Sync Shop\n"
      "hosts: [api.example.test]\n"
      "setup: {{sections: [], fields: []}}\n"
      "http: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}}}\n"
      "streams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, records: {{path: "
      "data}}, output: {{schema: {0}/orders, unique_keys: [id]}}}}\n"
      "  refunds: {{display_name: Refunds, fetch_method: cursor_rest, request: {{url: /v1/refunds}}, records: {{path: "
      "data}}, output: {{schema: {0}/refunds, unique_keys: [id]}}}}\n",
      kConnector);
}

std::string schemas_text() {
  const char* columns = R"([{"name": "id", "type": "INT64"}, {"name": "total", "type": "INT64"}])";
  return Json{{fmt::format("{}/orders", kConnector), columns}, {fmt::format("{}/refunds", kConnector), columns}}.dump();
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

// A clock that moves only when the test moves it.
class ManualClock final : public tarvo_ingest::limits::Clock {
 public:
  std::int64_t now_ms() const override { return now_.load(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    std::int64_t deadline = now_.load() + duration.count();
    while (now_.load() < deadline) co_await rt::sleep_for(1ms);
  }
  void advance(std::chrono::milliseconds by) { now_ += by.count(); }

 private:
  std::atomic<std::int64_t> now_{1'767'268'800'000};
};

template <class F>
bool eventually(F condition, std::chrono::milliseconds bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

class JobsSync : public test::ApiFixture {
 protected:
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
      std::string yaml = manifest_text();
      ASSERT_TRUE(control::save_workspace_connector_draft(db, {.id = kConnector,
                                                               .yaml = yaml,
                                                               .schemas_json = schemas_text(),
                                                               .sha256 = tarvo_ingest::catalog::sha256_hex(yaml),
                                                               .created_by = "test"}));
      ASSERT_TRUE(control::publish_workspace_connector_draft(db, kConnector));
    }
    tarvo_engine::api::StartOptions options;
    options.assertion = std::make_unique<test::FakeAssertion>();
    options.keychain = std::make_shared<test::MemoryKeychain>();
    options.budget = budget;
    options.job_clock = std::move(clock);
    options.overrides.connector_bases[kConnector] = provider_.base_url();
    state_ = tarvo_engine::api::EngineState::create(std::move(*ws), std::move(options), false, *runtime_);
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

  FakeProvider provider_;
  Gate gate_;
  std::atomic<int> orders_status_{200};
  std::vector<std::string> sources_;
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
  EXPECT_FALSE(state_->running().progress(id, true)) << "a finished job's progress is gone";
  auto stored = control::sources::source(state_->control(), source);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->auth_failed_at, std::nullopt);
}

}  // namespace
