// engine/state/engine_state.hpp: the engine's shared state.
//
// Built once at start-up and shared by reference count with every API
// handler, the scheduler and every job. Building it cleans up after the
// previous process: jobs and chat turns it left running are marked failed,
// and posts it was publishing are queued again. Nothing in it is ever
// replaced: what changes at run time is a lock, an atomic or a
// component with its own locking.
//
// Threads: every accessor may be called from any thread. The mutexes are
// blocking ones, taken only for short sections inside blocking work; the
// Google Ads publish gate is an async semaphore that handlers only try.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/admission/admission.hpp"
#include "engine/connectors/access.hpp"
#include "engine/control/setting_cache.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/identity/runner.hpp"
#include "engine/power/power.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/state/google_ads_pulls.hpp"
#include "engine/update/hold.hpp"
#include "errs/error.hpp"

namespace rt {
class Runtime;
class Semaphore;
}  // namespace rt

namespace tarvo_engine::workspace {
class Workspace;
struct WorkspaceInfo;
}  // namespace tarvo_engine::workspace
namespace tarvo_engine::control {
class ControlDb;
}
namespace tarvo_engine::usage {
class Usage;
}
namespace tarvo_engine::secrets {
class SecretStore;
}
namespace tarvo_engine::platform {
class KeychainItems;
}
namespace tarvo_engine::http_client {
class Client;
}
namespace tarvo_engine::in_place {
class TableLists;
}
namespace tarvo_engine::sign_in {
class SignIns;
}
namespace tarvo_engine::catalog {
class Cache;
}
namespace tarvo_ingest::memory {
class JobMemory;
}
namespace tarvo_ingest::limits {
class Clock;
class Limiter;
}  // namespace tarvo_ingest::limits

namespace tarvo_engine::api {

// How the sync job runner retries a run that failed with a passing provider
// problem: before retry n (from 0) it waits first_wait * 2^n, at most
// longest_wait, and it retries at most `retries` times.
struct SyncRetry {
  std::chrono::seconds first_wait{2};
  std::chrono::seconds longest_wait{300};
  std::uint32_t retries = 5;
};

// How many new sign-ins each source was given (a reconnect) while the
// engine runs, and the lock a source's sign-in mark is written under: a
// sync that began before a new sign-in does not mark the source as refused
// with the old tokens, which the new ones replaced.
class SignInRounds {
 public:
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  // The source's count; under the lock.
  std::uint64_t of(std::string_view source_id) const {
    auto it = counts_.find(source_id);
    return it == counts_.end() ? 0 : it->second;
  }
  // Under the lock.
  void count(std::string_view source_id) {
    auto it = counts_.find(source_id);
    if (it == counts_.end()) it = counts_.emplace(std::string(source_id), 0).first;
    ++it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

class EngineState;

using ChatWait = std::function<bool(std::chrono::milliseconds, const std::function<bool()>& stopped)>;

struct StartOptions {
  // The analytics endpoint chosen at start-up; none sends nothing.
  std::optional<std::string> usage_endpoint;
  // The sleep assertion of the keep-awake controller; none takes the
  // platform's.
  std::unique_ptr<power::SleepAssertion> assertion;
  // The engine-wide memory budget; none computes it for this machine.
  std::optional<std::uint64_t> budget;
  // The Keychain under the engine's secret store; none takes the system's.
  std::shared_ptr<platform::KeychainItems> keychain;
  SyncRetry sync_retry;
  // The time limit of each data-quality check's statements; Studio's limit
  // unless a test sets a shorter one.
  std::chrono::milliseconds check_time_limit{30'000};
  // The time limit of a Studio query, profile or preview.
  std::chrono::milliseconds studio_time_limit{30'000};
  // Where the exchange-rates file is fetched from; none: the built-in address.
  std::optional<std::string> rates_address;
  // The sign-in service's and connectors' replacement addresses; a shipped
  // `serve` sets none.
  connectors::EndpointOverrides overrides;
  // The clock of sync jobs' waits (retries, the cancel watchdog) and of
  // their connector runs; none takes the system's.
  std::shared_ptr<tarvo_ingest::limits::Clock> job_clock;
  // The monotonic clock that browser sign-ins expire on; none takes the
  // system's.
  std::function<std::chrono::steady_clock::time_point()> sign_in_clock;
  // The rebuild of the Customers' user-level properties, which the model
  // operations ask for after a User Feature model changed. It lives in the
  // computed properties, above the models, so the layers above both give
  // it here; none: nothing is rebuilt.
  std::function<std::expected<void, errs::Error>(EngineState&)> revalidate_users;
  // The zone the machine runs in, which the reporting zone falls back to
  // when the workspace sets none; none: the platform's.
  control::MachineZone machine_zone;
  // How an own-key chat turn waits before it asks a provider again: the
  // wait, and a check that tells whether the turn was stopped meanwhile;
  // false when it was. None: a real wait that looks every 25 ms.
  ChatWait chat_wait;
  // How the social publisher waits before it tries a channel again; none:
  // the thread sleeps.
  std::function<void(std::chrono::seconds)> social_sleep;
  // The longest one call to a social network may take.
  std::chrono::milliseconds social_time_limit{120'000};
};

class EngineState : public std::enable_shared_from_this<EngineState> {
 public:
  // Builds the state once. It does not fail: problems are logged and the
  // engine starts anyway, except an HTTP client that cannot be built, which
  // stops the process.
  static std::shared_ptr<EngineState> create(std::unique_ptr<workspace::Workspace> workspace, StartOptions options,
                                             bool draft_runs_allowed, rt::Runtime& runtime);
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  workspace::Workspace& workspace() { return *workspace_; }
  control::ControlDb& control();
  rt::Runtime& runtime() { return runtime_; }
  update::Hold& hold() { return hold_; }
  power::Power& power() { return *power_; }
  admission::Admission& admission() { return admission_; }
  // The running-job registry: busy sources and destinations, stoppers and
  // live progress.
  jobs::RunningJobs& running() { return *running_; }
  identity::Runner& identity() { return identity_; }
  const std::optional<std::string>& usage_endpoint() const { return usage_endpoint_; }
  // The usage store: the queue in usage.sqlite when there is an endpoint.
  usage::Usage& usage() { return *usage_; }
  bool draft_runs_allowed() const { return draft_runs_allowed_; }
  std::chrono::sys_seconds started_at() const { return started_at_; }
  // The sources whose sync the last stop broke off: their stored models may
  // not have run on what it wrote.
  const std::vector<std::string>& interrupted_syncs() const { return interrupted_syncs_; }
  // The stored models whose run for changed data (trigger "upstream") the
  // last stop broke off or left queued.
  const std::vector<std::string>& interrupted_model_runs() const { return interrupted_model_runs_; }
  // A number no other engine state of this process has had or will have:
  // what is fixed for the state's life (its start, its workspace's record,
  // its vault item) is known by it.
  std::uint64_t serial() const { return serial_; }

  // The engine's client for outside services ("TarvoLocal/<version>").
  const std::shared_ptr<http_client::Client>& client() const { return client_; }
  // The engine's secret store: the workspace's record in the Keychain.
  const std::shared_ptr<secrets::SecretStore>& secrets() const { return secrets_; }
  // The Keychain account name of the workspace's secrets record:
  // "vault:<workspace id>", or "vault:test:<workspace id>" while draft runs
  // are allowed.
  const std::optional<std::string>& vault_item() const { return vault_item_; }
  const SyncRetry& sync_retry() const { return sync_retry_; }
  std::chrono::milliseconds check_time_limit() const { return check_time_limit_; }
  std::chrono::milliseconds studio_time_limit() const { return studio_time_limit_; }
  // The machine's zone as the reporting zone reads it
  // (`control::reporting_time_zone`).
  const control::MachineZone& machine_zone() const { return machine_zone_; }
  const std::optional<std::string>& rates_address() const { return rates_address_; }
  const connectors::EndpointOverrides& overrides() const { return overrides_; }
  // The per-provider rate limiter every connector job of this engine shares,
  // so one provider's budgets hold across jobs.
  const std::shared_ptr<tarvo_ingest::limits::Limiter>& limiter() const { return limiter_; }
  const std::shared_ptr<tarvo_ingest::limits::Clock>& job_clock() const { return job_clock_; }
  // The memory identity resolution holds against the budget while it runs.
  std::uint64_t identity_memory() const;
  // The account that request bodies draw from while they are read and
  // handled, as large as the engine-wide budget: what many large bodies at
  // once would hold is refused rather than taken from the system.
  const std::shared_ptr<tarvo_ingest::memory::JobMemory>& body_memory() const { return body_memory_; }
  // The kept table lists of sources that read BigQuery in place, shared
  // with the background re-listings that outlive a request.
  const std::shared_ptr<in_place::TableLists>& table_lists() const { return table_lists_; }
  // The finished browser sign-ins that no addition has used yet.
  sign_in::SignIns& sign_ins() { return *sign_ins_; }
  // The event catalog read from the canonical events, per producer fingerprint.
  catalog::Cache& catalog() { return *catalog_; }
  // Rebuilds the Customers' user-level properties through the start
  // options' rebuild; nothing when they gave none.
  std::expected<void, errs::Error> revalidate_users();
  const ChatWait& chat_wait() const { return chat_wait_; }
  const std::function<void(std::chrono::seconds)>& social_sleep() const { return social_sleep_; }
  std::chrono::milliseconds social_time_limit() const { return social_time_limit_; }
  // The monotonic clock that pending X sign-ins of social channels expire on.
  std::chrono::steady_clock::time_point social_now() const;
  // The social layer's pending X sign-ins, made by it on first use.
  std::shared_ptr<void> social_sign_ins(const std::function<std::shared_ptr<void>()>& make);

  // The keep-awake controller's mode and whether it holds the system's
  // assertion at this moment, each read under the controller's lock alone;
  // a new mode is applied by the controller at once.
  power::KeepAwakeMode keep_awake_mode() const;
  bool keep_awake_holding() const;
  void set_keep_awake_mode(power::KeepAwakeMode mode);

  // The open workspace's record (id, creation time, paths); it never
  // changes while the workspace is open, so it is built once.
  const workspace::WorkspaceInfo& workspace_info() const { return *workspace_info_; }

  // The Ads Manager switch (`ads_manager_enabled` is "on"), which the status
  // answer shows on every request.
  control::CachedSwitch& ads_manager_switch() { return ads_manager_switch_; }

  // The workspace's revision counter, read with acquire ordering.
  // It is the control database's change counter, which grows whenever the
  // control database changed.
  std::uint64_t revision() const;

  // Serialises the upkeep of the built-in models (the combined role models
  // and the customer list); taken before the warehouse writer's lock.
  std::mutex& kept_models_lock() { return kept_models_lock_; }
  // Set once the engine has begun to stop: a job stopped from then on was
  // stopped by that, not by the user.
  void begin_stop() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }
  SignInRounds& sign_in_rounds() { return sign_in_rounds_; }
  // Serialises every change to the local Google Ads mirror and its edits.
  std::mutex& google_ads_lock() { return google_ads_lock_; }
  // The Google Ads pulls of this engine run, by source.
  GoogleAdsPulls& google_ads_pulls() { return google_ads_pulls_; }
  // One permit: at most one Google Ads publish, reconcile or test at a time.
  rt::Semaphore& google_ads_publish_gate() { return *publish_gate_; }

  // The approval key minted at this start (state/approval_key.hpp); never
  // to be logged, answered or handed to a child process.
  const std::string& approval_key() const { return approval_key_; }

  // Starts moving per-item secrets into the workspace's secret record;
  // returns at once.
  void move_secrets_to_vault();

 private:
  EngineState(std::unique_ptr<workspace::Workspace> workspace, rt::Runtime& runtime, std::uint64_t budget);

  std::unique_ptr<workspace::Workspace> workspace_;
  std::unique_ptr<const workspace::WorkspaceInfo> workspace_info_;
  rt::Runtime& runtime_;
  std::shared_ptr<secrets::SecretStore> secrets_;
  std::optional<std::string> vault_item_;
  std::shared_ptr<http_client::Client> client_;
  update::Hold hold_;
  std::unique_ptr<power::Power> power_;
  admission::Admission admission_;
  std::unique_ptr<jobs::RunningJobs> running_;
  identity::Runner identity_;
  std::mutex kept_models_lock_;
  std::atomic<bool> stopping_{false};
  std::mutex google_ads_lock_;
  SignInRounds sign_in_rounds_;
  GoogleAdsPulls google_ads_pulls_;
  std::unique_ptr<rt::Semaphore> publish_gate_;
  std::shared_ptr<tarvo_ingest::memory::JobMemory> body_memory_;
  std::shared_ptr<in_place::TableLists> table_lists_;
  std::unique_ptr<sign_in::SignIns> sign_ins_;
  std::unique_ptr<catalog::Cache> catalog_;
  std::optional<std::string> usage_endpoint_;
  std::unique_ptr<usage::Usage> usage_;
  control::CachedSwitch ads_manager_switch_{"ads_manager_enabled"};
  SyncRetry sync_retry_;
  std::chrono::milliseconds check_time_limit_{30'000};
  std::chrono::milliseconds studio_time_limit_{30'000};
  control::MachineZone machine_zone_;
  std::optional<std::string> rates_address_;
  connectors::EndpointOverrides overrides_;
  std::shared_ptr<tarvo_ingest::limits::Limiter> limiter_;
  std::shared_ptr<tarvo_ingest::limits::Clock> job_clock_;
  std::function<std::expected<void, errs::Error>(EngineState&)> revalidate_users_;
  ChatWait chat_wait_;
  std::function<void(std::chrono::seconds)> social_sleep_;
  std::chrono::milliseconds social_time_limit_{120'000};
  std::function<std::chrono::steady_clock::time_point()> social_clock_;
  std::mutex social_lock_;
  std::shared_ptr<void> social_sign_ins_;
  std::chrono::sys_seconds started_at_{};
  std::vector<std::string> interrupted_syncs_;
  std::vector<std::string> interrupted_model_runs_;
  std::uint64_t serial_ = 0;
  std::string approval_key_;
  bool draft_runs_allowed_ = false;
};

}  // namespace tarvo_engine::api
