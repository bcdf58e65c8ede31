#include "engine/state/engine_state.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/catalog/catalog.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/settings.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/in_place/tables.hpp"
#include "engine/platform/keychain_items.hpp"
#include "engine/power/power.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "engine/state/approval_key.hpp"
#include "engine/state/engine_secrets.hpp"
#include "engine/state/start_cleanup.hpp"
#include "engine/usage/queue.hpp"
#include "engine/version/version.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/http/clock.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/memory/memory.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::api {

namespace {
constexpr const char* kTarget = "tarvo_engine::api";

// The endings of the jobs an earlier process left active, for when marking
// them failed at start was refused (a full disk): unwritten, they would read
// as running for as long as this process runs, so they are kept and each
// scheduler pass writes them again until they land. A job that stored its
// counts while it ran keeps them.
std::vector<jobs::KeptEnding> interrupted_endings(control::ControlDb& db) {
  std::vector<jobs::KeptEnding> out;
  const auto at = db.now();
  const control::JobFilter active{.statuses = {"queued", "pending", "running"}};
  constexpr std::uint32_t kPage = 1000;
  for (std::uint32_t offset = 0;; offset += kPage) {
    auto page = control::job_page(db, active, control::JobSort::Created, false, kPage, offset);
    if (!page) {
      slog::warn(kTarget, "could not read the jobs interrupted by the last stop: " + page.error().chain());
      break;
    }
    for (const auto& job : page->items) {
      auto stats = nlohmann::ordered_json::parse(job.stats.value_or(""), nullptr, /*allow_exceptions=*/false);
      out.push_back({.job_id = job.id,
                     .status = "failed",
                     .stats = stats.is_object() ? stats.dump() : "{}",
                     .error = std::string(control::kInterruptedJob),
                     .at = at});
    }
    if (page->items.size() < kPage) break;
  }
  return out;
}

}  // namespace

EngineState::EngineState(std::unique_ptr<workspace::Workspace> workspace, rt::Runtime& runtime, std::uint64_t budget)
    : workspace_(std::move(workspace)),
      workspace_info_(std::make_unique<const workspace::WorkspaceInfo>(workspace_->info())),
      runtime_(runtime),
      admission_(budget),
      publish_gate_(std::make_unique<rt::Semaphore>(rt::executor(runtime), 1)),
      body_memory_(tarvo_ingest::memory::JobMemory::create(rt::executor(runtime), budget)),
      table_lists_(std::make_shared<in_place::TableLists>(runtime)) {
  static std::atomic<std::uint64_t> made{0};
  serial_ = made.fetch_add(1, std::memory_order_relaxed) + 1;
}

EngineState::~EngineState() = default;

std::uint64_t EngineState::revision() const {
  auto changes = workspace_->control().changes();
  return changes < 0 ? 0 : static_cast<std::uint64_t>(changes);
}

control::ControlDb& EngineState::control() { return workspace_->control(); }

std::shared_ptr<EngineState> EngineState::create(std::unique_ptr<workspace::Workspace> workspace, StartOptions options,
                                                 bool draft_runs_allowed, rt::Runtime& runtime) {
  auto& db = workspace->control();
  // Jobs of an earlier process can no longer finish; a stored model whose
  // run was one of them says so, or it showed its run before as its last.
  auto model_runs = control::active_model_runs(db);
  if (!model_runs) slog::warn(kTarget, "could not read interrupted model runs: " + model_runs.error().chain());
  auto syncs = control::active_sync_sources(db);
  if (!syncs) slog::warn(kTarget, "could not read interrupted syncs: " + syncs.error().chain());
  std::vector<jobs::KeptEnding> unmarked;
  if (auto r = control::fail_interrupted_jobs(db); !r) {
    slog::error(kTarget, "could not mark interrupted jobs: " + r.error().chain());
    unmarked = interrupted_endings(db);
  } else if (*r > 0) {
    slog::warn(kTarget, "marked jobs interrupted by the last stop as failed", {slog::num("count", *r)});
    for (const auto& run : model_runs.value_or(std::vector<control::JobRow>{})) {
      if (auto f = control::finish_model_run(db, *run.model_id, run.id, "failed", control::kInterruptedJob, db.now());
          !f) {
        slog::warn(kTarget, "could not record an interrupted model run: " + f.error().chain(),
                   {slog::str("model", *run.model_id)});
      }
    }
  }
  // Posts that were being sent go back to the queue; the publisher sees
  // from their targets what already went out.
  if (auto r = resume_interrupted_social_posts(db); !r) {
    slog::error(kTarget, fmt::format("could not resume interrupted posts: Database({})", r.error().chain()));
  } else if (*r > 0) {
    slog::warn(kTarget, "posts interrupted by the last stop publish again", {slog::num("count", *r)});
  }
  // A chat turn cannot outlive the process that ran it; a to-do's run reads
  // its outcome from its chat, so it is looked at once the chats are.
  if (auto r = fail_interrupted_chats(db); !r) {
    slog::error(kTarget, "could not mark interrupted chats: " + r.error().chain());
  } else if (auto r = fail_unbegun_task_runs(db); !r) {
    slog::error(kTarget, "could not fail the to-do runs the last stop cut off: " + r.error().chain());
  } else if (*r > 0) {
    slog::warn(kTarget, "to-do runs the last stop cut off before they began failed", {slog::num("count", *r)});
  }

  // Without its own client the engine cannot reach any outside service:
  // a broken environment, not an input.
  auto client = http_client::Client::create({.user_agent = fmt::format("TarvoLocal/{}", version())});
  if (!client) {
    std::fprintf(stderr, "building the HTTP client: %s\n", client.error().chain().c_str());
    std::abort();
  }

  // A keep-awake setting that cannot be read leaves the default mode.
  power::KeepAwakeMode mode = power::KeepAwakeMode::WhileRunning;
  if (auto stored = control::setting(db, "keep_awake"); !stored) {
    slog::error(kTarget, "could not read the keep-awake setting: " + stored.error().chain());
  } else if (*stored) {
    mode = power::parse_keep_awake_mode(**stored);
  }

  std::uint64_t budget = options.budget ? *options.budget : tarvo_ingest::memory::engine_budget();
  std::shared_ptr<EngineState> state(new EngineState(std::move(workspace), runtime, budget));
  state->client_ = std::move(*client);
  auto assertion = options.assertion ? std::move(options.assertion) : std::make_unique<power::IoKitAssertion>();
  state->power_ = std::make_unique<power::Power>(std::move(assertion), mode);
  state->running_ = std::make_unique<jobs::RunningJobs>(*state->power_);
  for (auto& ending : unmarked) state->running_->keep_ending(std::move(ending));
  // The workspace's secrets live in one Keychain record named after it.
  const auto& id = state->workspace_->id();
  auto keychain = options.keychain ? std::move(options.keychain) : platform::system_keychain();
  state->secrets_ = secrets::engine_store(std::move(keychain), id, draft_runs_allowed);
  state->vault_item_ = secrets::record_name(id, draft_runs_allowed);
  // A new approval key at every start, kept for the app in the secret store;
  // the log names the failure, never the key.
  state->approval_key_ = mint_approval_key();
  if (auto saved = state->secrets_->save(kApprovalKeyItem, {{"key", state->approval_key_}}); !saved) {
    slog::warn(kTarget, "the approval key could not be kept for the app: " + saved.error().chain());
  }
  state->usage_endpoint_ = options.usage_endpoint;
  // Without an endpoint nothing is opened and every usage event is dropped.
  state->usage_ = usage::Usage::open(std::move(options.usage_endpoint), state->workspace_->paths().usage_db());
  state->sync_retry_ = options.sync_retry;
  state->check_time_limit_ = options.check_time_limit;
  state->studio_time_limit_ = options.studio_time_limit;
  state->machine_zone_ = std::move(options.machine_zone);
  state->rates_address_ = options.rates_address;
  state->overrides_ = std::move(options.overrides);
  state->job_clock_ = options.job_clock ? std::move(options.job_clock) : tarvo_ingest::limits::system_clock();
  // One limiter for every connector request of the engine, so that two syncs
  // of one provider budget share its rates and cooldowns.
  state->limiter_ =
      std::make_shared<tarvo_ingest::limits::Limiter>(32, tarvo_ingest::limits::Limiter::Blocking{}, state->job_clock_);
  state->social_clock_ = options.sign_in_clock;
  state->sign_ins_ = std::make_unique<sign_in::SignIns>(std::move(options.sign_in_clock));
  state->social_sleep_ = std::move(options.social_sleep);
  state->social_time_limit_ = options.social_time_limit;
  state->catalog_ = std::make_unique<catalog::Cache>();
  state->revalidate_users_ = std::move(options.revalidate_users);
  state->chat_wait_ = std::move(options.chat_wait);
  state->draft_runs_allowed_ = draft_runs_allowed;
  if (syncs) state->interrupted_syncs_ = std::move(*syncs);
  for (const auto& run : model_runs.value_or(std::vector<control::JobRow>{})) {
    if (run.trigger != "upstream" || !run.model_id) continue;
    auto& owed = state->interrupted_model_runs_;
    if (std::find(owed.begin(), owed.end(), *run.model_id) == owed.end()) owed.push_back(*run.model_id);
  }
  // The status answer's start time, in whole seconds.
  state->started_at_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return state;
}

std::uint64_t EngineState::identity_memory() const { return identity_.memory(); }

std::chrono::steady_clock::time_point EngineState::social_now() const {
  return social_clock_ ? social_clock_() : std::chrono::steady_clock::now();
}

std::shared_ptr<void> EngineState::social_sign_ins(const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(social_lock_);
  if (!social_sign_ins_) social_sign_ins_ = make();
  return social_sign_ins_;
}

power::KeepAwakeMode EngineState::keep_awake_mode() const { return power_->mode(); }

bool EngineState::keep_awake_holding() const { return power_->holding(); }

void EngineState::set_keep_awake_mode(power::KeepAwakeMode mode) { power_->set_mode(mode); }

std::expected<void, errs::Error> EngineState::revalidate_users() {
  if (!revalidate_users_) return {};
  return revalidate_users_(*this);
}

void EngineState::move_secrets_to_vault() {
  if (!vault_item_) return;
  secrets::move_secrets_to_vault(secrets_, control(), "chat:anthropic-key:" + workspace_->id());
}

}  // namespace tarvo_engine::api
