// api_fixture.hpp: an engine state over a fresh workspace, and ways to ask
// its router: directly through the handler, or over a real socket.
#pragma once
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/router.hpp"
#include "engine/computed/computed.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/platform/keychain_items.hpp"
#include "engine/power/power.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/http_client.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"
#include "sqlite/sqlite.hpp"
#include "support/process.hpp"

namespace test {

// An assertion the test can refuse.
class FakeAssertion : public tarvo_engine::power::SleepAssertion {
 public:
  explicit FakeAssertion(bool grants = true) : grants_(grants) {}
  bool hold() override { return grants_; }
  void release() override {}

 private:
  bool grants_;
};

// Keychain items kept in memory.
class MemoryKeychain : public tarvo_engine::platform::KeychainItems {
 public:
  using OsStatus = tarvo_engine::platform::OsStatus;
  std::expected<std::string, OsStatus> copy(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::unexpected(tarvo_engine::platform::kSecItemNotFound);
    return it->second;
  }
  OsStatus add(std::string_view service, std::string_view account, std::string_view data) override {
    std::lock_guard lock(mutex_);
    return items_.emplace(key(service, account), std::string(data)).second ? 0
                                                                           : tarvo_engine::platform::kSecDuplicateItem;
  }
  OsStatus update(std::string_view service, std::string_view account, std::string_view data) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return tarvo_engine::platform::kSecItemNotFound;
    it->second = data;
    return 0;
  }
  OsStatus remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    return items_.erase(key(service, account)) ? 0 : tarvo_engine::platform::kSecItemNotFound;
  }
  std::string describe() const override { return "memory"; }

 private:
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + "\n" + std::string(a); }
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

struct EngineOptions {
  bool draft_runs = false;
  tarvo_engine::power::KeepAwakeMode stored_mode = tarvo_engine::power::KeepAwakeMode::WhileRunning;
  std::map<std::string, std::string> settings;                      // stored before the engine starts
  std::optional<std::string> usage_endpoint;                        // none: usage events are dropped
  std::uint64_t budget = 64 << 20;                                  // the engine-wide memory budget
  tarvo_engine::connectors::EndpointOverrides overrides;            // connectors' and the sign-in service's addresses
  std::shared_ptr<tarvo_engine::platform::KeychainItems> keychain;  // none: one in memory
  // Where the exchange rates are fetched: a closed local port, so a refresh
  // fails at once and never leaves the machine.
  std::string rates_address = "http://127.0.0.1:1/usd.jsonl.gz";
  // The clock browser sign-ins expire on; none: the system's.
  std::function<std::chrono::steady_clock::time_point()> sign_in_clock;
  // The time limit of each data-quality check.
  std::chrono::milliseconds check_time_limit{30'000};
  // The time limit of a Studio query, profile or preview.
  std::chrono::milliseconds studio_time_limit{30'000};
  // The zone the machine runs in; none: the platform's.
  tarvo_engine::control::MachineZone machine_zone;
  // How own-key chat turns wait before they try a provider again; none: a real wait.
  tarvo_engine::api::ChatWait chat_wait;
  // How the social publisher waits between tries; none: a real sleep.
  std::function<void(std::chrono::seconds)> social_sleep;
  // The longest one call to a social network may take.
  std::chrono::milliseconds social_time_limit{120'000};
  // The clock of sync jobs' waits and connector runs; none: the system's.
  std::shared_ptr<tarvo_ingest::limits::Clock> job_clock;
};

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*rt::Runtime::create({.workers = 2, .blocking_threads = 4})); }
  void TearDown() override {
    handler_ = nullptr;
    state_.reset();
    runtime_->shutdown();
  }

  std::filesystem::path folder() const { return dir_.path() / "ws"; }

  // Lets go of the engine state so that the workspace closes. The router
  // holds the state too, and a blocking-pool task that has just replied may
  // still hold its copy for a moment, so this waits (bounded) for the last.
  void release_state() {
    handler_ = nullptr;
    std::weak_ptr<tarvo_engine::api::EngineState> previous = state_;
    state_.reset();
    for (int i = 0; i < 500 && !previous.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(previous.expired()) << "the previous engine state is still held";
  }

  // Opens the workspace; the last holder of an earlier state may still be
  // closing it on another thread (the count reaches zero before the
  // destructor has run), so a busy folder is tried again for a bounded time.
  std::expected<std::unique_ptr<tarvo_engine::workspace::Workspace>, errs::Error> open_workspace() {
    for (int i = 0;; ++i) {
      auto ws = tarvo_engine::workspace::Workspace::open(tarvo_engine::workspace::WorkspacePaths{folder()});
      if (ws || i >= 500 || !ws.error().find<tarvo_engine::workspace::AlreadyServed>()) return ws;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Opens the workspace (again) and builds the engine state over it.
  void start(EngineOptions options = {}) {
    release_state();
    auto ws = open_workspace();
    ASSERT_TRUE(ws) << ws.error().chain();
    for (const auto& [k, v] : options.settings) {
      ASSERT_TRUE(tarvo_engine::control::set_setting((*ws)->control(), k, v));
    }
    tarvo_engine::api::StartOptions start;
    start.assertion = std::make_unique<FakeAssertion>();
    start.budget = options.budget;
    start.keychain = options.keychain ? options.keychain : std::make_shared<MemoryKeychain>();
    start.overrides = options.overrides;
    start.rates_address = options.rates_address;
    start.usage_endpoint = options.usage_endpoint;
    start.sign_in_clock = options.sign_in_clock;
    start.check_time_limit = options.check_time_limit;
    start.studio_time_limit = options.studio_time_limit;
    start.machine_zone = options.machine_zone;
    start.chat_wait = options.chat_wait;
    start.social_sleep = options.social_sleep;
    start.social_time_limit = options.social_time_limit;
    start.revalidate_users = tarvo_engine::computed::revalidate_users;
    start.job_clock = options.job_clock;
    state_ = tarvo_engine::api::EngineState::create(std::move(*ws), std::move(start), options.draft_runs, *runtime_);
    handler_ = tarvo_engine::api::router(state_);
  }

  // Asks the router directly and waits for its answer.
  rt::http::Response ask(std::string method, std::string target, std::string body = {},
                         std::vector<rt::http::Header> headers = {}) {
    rt::http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto done = std::make_shared<std::promise<rt::http::Response>>();
    auto answered = done->get_future();
    handler_(std::move(req), [done](rt::http::Response r) { done->set_value(std::move(r)); });
    return answered.get();
  }

  rt::http::Response patch_settings(std::string body) {
    return ask("PATCH", "/v1/settings", std::move(body), {{"Content-Type", "application/json"}});
  }

  std::optional<std::string> stored(std::string_view key) {
    auto v = tarvo_engine::control::setting(state_->control(), key);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  // The orchestrator events published so far, in order: "type|subject|key".
  std::vector<std::string> published() {
    auto db = sqlite::Connection::open(folder() / "brain.sqlite");
    EXPECT_TRUE(db) << db.error().chain();
    std::vector<std::string> out;
    if (!db) return out;
    auto st = db->prepare("SELECT event_type, subject, idempotency_key FROM events_outbox ORDER BY occurred_at");
    EXPECT_TRUE(st) << st.error().chain();
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->column_text(0).value_or("-") + "|" + st->column_text(1).value_or("-") + "|" +
                    st->column_text(2).value_or("-"));
    }
    return out;
  }

  static std::string header(const rt::http::Response& r, std::string_view name) {
    for (const auto& h : r.headers) {
      if (h.name == name) return h.value;
    }
    return "<none>";
  }

  test::TempDir dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<tarvo_engine::api::EngineState> state_;
  rt::http::Handler handler_;
};

// The router served on a socket of its own for the life of the object.
class Served {
 public:
  Served(rt::Runtime& runtime, std::filesystem::path socket, rt::http::Handler handler) : socket_(std::move(socket)) {
    auto listener = rt::http::listen_unix(runtime, socket_);
    EXPECT_TRUE(listener);
    rt::http::ServeOptions options;
    options.body_limit = tarvo_engine::api::body_limit;
    options.over_limit = tarvo_engine::api::body_over_limit;
    thread_ = std::thread([&runtime, l = std::move(*listener), handler = std::move(handler), options, this]() mutable {
      auto r = rt::http::serve(runtime, std::move(l), std::move(handler), options, stop_);
      EXPECT_TRUE(r);
    });
  }
  ~Served() {
    stop_.request_stop();
    thread_.join();
  }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_;
  rt::http::StopSource stop_;
  std::thread thread_;
};

}  // namespace test
