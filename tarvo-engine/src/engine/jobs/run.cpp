#include "engine/jobs/run.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/event_bus/routing.hpp"
#include "contracts/event_envelope.hpp"
#include "contracts/timestamp.hpp"
#include "duck/duck.hpp"
#include "engine/connectors/access.hpp"
#include "engine/contract/job_figures.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/disk/disk.hpp"
#include "engine/disk/full.hpp"
#include "engine/identity_run/identity.hpp"
#include "engine/jobs/cursors.hpp"
#include "engine/jobs/follow_ups.hpp"
#include "engine/jobs/job_events.hpp"
#include "engine/jobs/lines.hpp"
#include "engine/jobs/output.hpp"
#include "engine/jobs/selections.hpp"
#include "engine/jobs/tasks.hpp"
#include "engine/jobs/usage_store.hpp"
#include "engine/jobs/verify.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/state/job_endings.hpp"
#include "engine/streams/streams.hpp"
#include "engine/usage/events.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/http/clock.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/driver.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::jobs {

namespace {

constexpr const char* kTarget = "tarvo_engine::jobs";
constexpr const char* kCanceled = "Canceled by user.";
constexpr const char* kCanceledBeforeStart = "Canceled by user before it started.";
// The same when the engine's stop ended the job.
constexpr const char* kStopped = control::kStoppedJob;
constexpr const char* kStoppedBeforeStart = control::kStoppedBeforeStartJob;

using Json = nlohmann::ordered_json;
using tarvo_ingest::error::ErrorKind;
using tarvo_ingest::error::IngestError;
using tarvo_ingest::run::RunOutcome;
using tarvo_ingest::run::StreamResult;
namespace ts = tarvo_contracts::timestamp;

std::string now_text() { return ts::format_whole_seconds(std::chrono::system_clock::now(), ts::Suffix::Z); }

bool retryable(const IngestError& e) { return tarvo_ingest::error::retryable(e.kind) && !e.later; }

std::string trim_full_stops(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Runs fn on the blocking pool; a task that failed itself (it threw, or the
// runtime dropped it) gives its text.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> on_pool(api::EngineState& state, F fn) {
  using T = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await rt::blocking(state.runtime(), std::move(fn));
      co_return std::expected<void, std::string>{};
    } else {
      co_return co_await rt::blocking(state.runtime(), std::move(fn));
    }
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// Records an early ending of a job that never started.
void finish_early(api::EngineState& state, const std::string& job_id, std::string_view status, const Json& stats,
                  std::string_view error) {
  if (auto done = api::record_job_ending(state, job_id, status, stats, error); !done) {
    slog::error(kTarget, "could not record the job result: " + done.error().chain(), {slog::disp("job", job_id)});
  }
}

}  // namespace

void give_back_source(SyncInputs& inputs) {
  if (!inputs.source_given_back->exchange(true)) inputs.state->running().release(inputs.source_id);
}

std::uint64_t reservation(std::optional<std::uint64_t> last_peak, std::uint64_t budget) {
  std::uint64_t estimate = kDefaultReservation;
  if (last_peak) {
    // 1.5 times the peak, computed without overflowing a huge stored peak.
    std::uint64_t p = *last_peak;
    std::uint64_t scaled = p > (UINT64_MAX / 3) ? UINT64_MAX : (3 * p) / 2;
    estimate = std::clamp(scaled, kLeastReservation, kMostReservation);
  }
  return std::min(estimate, budget);
}

boost::asio::awaitable<std::optional<admission::Admitted>> admit(api::EngineState& state, const std::string& job_id,
                                                                 std::uint64_t amount,
                                                                 std::shared_ptr<std::atomic<bool>> cancel) {
  auto& gate = state.admission();
  bool announced = false;
  for (;;) {
    std::optional<std::string> line;
    auto on_miss = [&](std::uint64_t admitted) {
      if (announced) return;
      announced = true;
      state.running().set_waiting(job_id, "memory");
      line = waiting_line(amount, admitted, state.identity_memory(), gate.budget());
    };
    auto grant = gate.try_admit(amount, on_miss);
    if (grant) {
      state.running().clear_waiting(job_id, "memory");
      co_return std::move(grant);
    }
    if (line) {
      auto write = [&state, job_id, text = *line] { log_activity(state.control(), job_id, "info", text); };
      co_await rt::blocking(state.runtime(), std::move(write));
    }
    if (cancel->load()) co_return std::nullopt;
    co_await rt::sleep_for(kAdmissionRetry);
  }
}

std::chrono::milliseconds retry_wait(std::uint32_t retry, std::chrono::milliseconds first,
                                     std::chrono::milliseconds most) {
  std::uint64_t factor = retry == 0 ? 1 : (retry - 1 >= 32 ? 0xFFFF'FFFFull : (1ull << (retry - 1)));
  auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(0, first.count()));
  std::uint64_t wait = (base != 0 && factor > UINT64_MAX / base) ? UINT64_MAX : base * factor;
  auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(0, most.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wait, cap)));
}

std::string dataset_version(std::chrono::system_clock::time_point at) {
  return tarvo_contracts::event::data_version(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
}

namespace {

// What the stream loop keeps of its attempts for the runner.
struct LoopState {
  contract::Totals totals;
  std::vector<StreamResult> results;  // per stream, in first-seen order; a retry replaces its entry
  // The job's provider access, for the verification; none when the loop
  // ended during its set-up.
  std::shared_ptr<const tarvo_ingest::run::Job> access;
};

void keep_result(LoopState& loop, const StreamResult& result) {
  for (auto& r : loop.results) {
    if (r.stream == result.stream) {
      r = result;
      return;
    }
  }
  loop.results.push_back(result);
}

// Sleeps `wait` on the jobs' clock, looking at the cancel flag every 100 ms;
// false when the flag ended the wait.
boost::asio::awaitable<bool> wait_unless_canceled(tarvo_ingest::limits::Clock& clock, std::chrono::milliseconds wait,
                                                  const std::atomic<bool>& cancel) {
  constexpr std::chrono::milliseconds kLook{100};
  std::int64_t end = clock.now_ms() + wait.count();
  for (;;) {
    if (cancel.load()) co_return false;
    std::int64_t left = end - clock.now_ms();
    if (left <= 0) co_return true;
    co_await clock.sleep(std::min(kLook, std::chrono::milliseconds(left)));
  }
}

// The stream loop: sets the connector run up and runs it, retrying a run
// that failed with a passing provider problem.
boost::asio::awaitable<std::expected<RunOutcome, IngestError>> sync_streams(
    SyncInputs& in, JobEvents& events, std::shared_ptr<tarvo_ingest::memory::JobMemory> job_memory, LoopState& loop) {
  auto& state = *in.state;
  const std::string job_id = in.job_id;

  // 1. Secrets.
  auto load = [&state, name = "source:" + in.source_id]() -> std::expected<Json, errs::Error> {
    auto set = state.secrets()->load(name);
    if (!set && secrets::is_missing(set.error())) return Json::object();
    return set;
  };
  auto secrets = co_await on_pool(state, std::move(load));
  if (!secrets) co_return std::unexpected(IngestError{.kind = ErrorKind::Internal, .message = secrets.error()});
  if (!*secrets)
    co_return std::unexpected(IngestError{.kind = ErrorKind::Internal, .message = secrets->error().chain()});
  Json secret_values = secrets->value().is_object() ? std::move(secrets->value()) : Json::object();
  events.set_redactor(tarvo_ingest::run::Redactor(secret_values));
  // The job's own account, moved into the job.
  auto memory = std::move(job_memory);

  // 2. and 3. Folders, the source's tokens and the job's provider access.
  const auto& paths = state.workspace().paths();
  Json config = in.source.config_object();
  connectors::Access access{.spool = paths.spool(),
                            .files = paths.files(),
                            .source_id = in.source_id,
                            .config = &config,
                            .secrets = &secret_values,
                            .runtime = &state.runtime(),
                            .overrides = &state.overrides(),
                            // Provider limits that span runs hold across syncs and restarts.
                            .usage = std::make_shared<ControlUsage>(in.state),
                            .limiter = state.limiter()};
  if (in.connector->browser_sign_in()) {
    auto route = sign_in::for_source(state.overrides(), state.secrets(), in.source);
    if (!route) co_return std::unexpected(IngestError{.kind = ErrorKind::Internal, .message = route.error().display()});
    access.sign_in = std::move(*route);
  } else if (in.connector->renews_tokens()) {
    access.tokens = std::make_shared<sign_in::KeychainTokens>(state.secrets(), sign_in::source_record(in.source_id));
  }
  auto built = access.job_of(*in.connector, job_id, std::move(memory));
  if (!built) {
    // Listed tables that are no table names are the source's settings at fault, not the engine.
    auto kind = built.error().kind == connectors::ConnectorErrorKind::Engine ? ErrorKind::Internal : ErrorKind::Config;
    co_return std::unexpected(IngestError{.kind = kind, .message = built.error().display()});
  }
  tarvo_ingest::run::Job& job = **built;
  // The job's streams: a source that lists its tables has one per table.
  const auto& manifest = *job.manifest;
  job.stop = in.cancel;

  // 4. Stream states.
  auto read_states = [&state, source = in.source_id] {
    return control::sources::stream_states(state.control(), source);
  };
  auto rows = co_await on_pool(state, std::move(read_states));
  if (!rows) co_return std::unexpected(IngestError{.kind = ErrorKind::Internal, .message = rows.error()});
  if (!*rows) co_return std::unexpected(IngestError{.kind = ErrorKind::Internal, .message = rows->error().chain()});

  // 5. Each stream's effective settings and the plan.
  std::vector<streams::StreamSettings> records;
  for (const auto& [name, spec] : manifest.streams) {
    const control::StreamStateRow* row = nullptr;
    for (const auto& r : **rows) {
      if (r.stream == name) row = &r;
    }
    records.push_back(streams::settings(name, spec, row));
  }
  auto plan = streams::plan(records, std::chrono::system_clock::now());

  // 6. The job's own choice of streams.
  if (in.streams) {
    std::vector<std::string> kept;
    std::vector<std::string> shown;
    for (const auto& name : plan.streams) {
      if (std::find(in.streams->begin(), in.streams->end(), name) == in.streams->end()) continue;
      kept.push_back(name);
      for (const auto& r : records) {
        if (r.name == name) shown.push_back(r.display_name);
      }
    }
    plan.streams = std::move(kept);
    auto write = [&events, text = fmt::format("Syncing {} only.", fmt::join(shown, ", "))] {
      events.line("info", text);
    };
    co_await on_pool(state, std::move(write));
  }
  // 7.
  if (plan.streams.empty()) {
    co_return std::unexpected(IngestError{.kind = ErrorKind::Config,
                                          .message = "Every stream of this source is off. Turn one on in Streams."});
  }
  // 8.
  std::vector<std::string> reconcile_due;
  for (const auto& name : plan.streams) {
    if (auto it = plan.runs.find(name); it != plan.runs.end() && it->second.reconcile_days)
      reconcile_due.push_back(name);
  }
  std::vector<std::string> only = std::move(plan.streams);
  // Each incremental stream's place is its cursor field's greatest value,
  // else its windows' date.
  WatermarkState::Fields fields;
  for (const auto& [name, spec] : manifest.streams) {
    if (!spec.incremental) continue;
    const auto& field = spec.incremental->cursor_field;
    fields.emplace(name, field ? std::string(::text::trim_unicode(*field)) : std::string());
  }
  WatermarkState cursors(state.control(), in.source_id, **rows, std::move(fields));
  const auto& policy = state.sync_retry();
  std::uint32_t retries = 0;
  auto display = [&](const std::string& name) {
    for (const auto& r : records) {
      if (r.name == name) return r.display_name;
    }
    return name;
  };
  if (!cursors.moved_at_start().empty()) {
    std::vector<std::string> lines;
    auto worded = [](const std::string& field) { return field.empty() ? std::string("its date") : field; };
    for (const auto& m : cursors.moved_at_start()) {
      if (std::find(only.begin(), only.end(), m.stream) == only.end()) continue;
      lines.push_back(
          fmt::format("{}: this connector now keeps the stream's place by {}, where the last sync kept it "
                      "by {}, so this sync reads it from its start.",
                      display(m.stream), worded(m.now), worded(m.was)));
    }
    auto write = [&events, lines = std::move(lines)] {
      for (const auto& line : lines) events.line("info", line);
    };
    co_await on_pool(state, std::move(write));
  }

  for (;;) {
    job.streams = only;
    job.runs.clear();
    for (const auto& name : only) {
      if (auto it = plan.runs.find(name); it != plan.runs.end()) job.runs.emplace(name, it->second);
    }
    tarvo_ingest::run::RunHooks hooks{.clock = state.job_clock()};
    RunOutcome report = co_await tarvo_ingest::run::run_connector_streams(job, *in.output, cursors, events, hooks);

    loop.totals.add(report);
    for (const auto& result : report.streams) keep_result(loop, result);

    // 4. Reconciliations that finished are recorded once per job.
    for (const auto& result : report.streams) {
      if (result.error) continue;
      auto due = std::find(reconcile_due.begin(), reconcile_due.end(), result.stream);
      if (due == reconcile_due.end()) continue;
      reconcile_due.erase(due);
      auto write = [&state, source = in.source_id, stream = result.stream, job_id] {
        // Stamped with the time the sync was created, from which the
        // schedule counts the next one: stamped as it ended, a daily
        // reconciliation that took longer than the scheduler's lag was not
        // yet a day old at the next day's sync, and ran every other day.
        auto row = control::job(state.control(), job_id);
        const std::string at = row && *row && !(*row)->created_at.empty() ? (*row)->created_at : now_text();
        if (auto done = control::sources::set_reconciled(state.control(), source, stream, at); !done) {
          slog::error(kTarget, "could not record the reconciliation: " + done.error().chain(),
                      {slog::disp("job", job_id)});
        }
      };
      co_await on_pool(state, std::move(write));
      if (auto it = plan.runs.find(result.stream); it != plan.runs.end()) it->second.reconcile_days.reset();
    }

    bool canceled = report.canceled || in.cancel->load();
    std::vector<std::string> failed;
    for (const auto& result : report.streams) {
      if (result.error && retryable(*result.error)) failed.push_back(result.stream);
    }
    if (!report.error || canceled || !retryable(*report.error) || retries >= policy.retries) {
      loop.access = *built;
      co_return report;
    }

    ++retries;
    auto wait = retry_wait(retries, policy.first_wait, policy.longest_wait);
    const auto& error = *report.error;
    slog::warn(kTarget,
               fmt::format("sync failed, retrying: {}{}", error.message,
                           error.detail ? fmt::format(" ({})", *error.detail) : std::string()),
               {slog::disp("job", job_id), slog::num("attempt", retries), slog::disp("delay", wait_text(wait))});
    std::string tail;
    if (failed.empty()) {
      tail = "; streams go on from their cursors.";
    } else {
      std::vector<std::string> names;
      for (const auto& f : failed) names.push_back(display(f));
      tail = fmt::format(" reads only {} again, from where it stopped.", fmt::join(names, ", "));
      only = failed;
    }
    auto write = [&events, text = fmt::format("Attempt {0} failed: {1}. Retry {0} of {2} in {3}{4}", retries,
                                              trim_full_stops(error.message), policy.retries, wait_text(wait), tail)] {
      events.line("warn", text);
    };
    co_await on_pool(state, std::move(write));
    if (!co_await wait_unless_canceled(*state.job_clock(), wait, *in.cancel)) {
      loop.access = *built;
      co_return report;
    }
  }
}

// What the steps of one sync share, from its reservation to its end.
struct SyncRun {
  explicit SyncRun(SyncInputs& inputs)
      : in(inputs), state(*inputs.state), job_id(inputs.job_id), output(inputs.output), sign_in_round([&] {
          auto lock = state.sign_in_rounds().lock();
          return state.sign_in_rounds().of(inputs.source_id);
        }()) {}

  SyncInputs& in;
  api::EngineState& state;
  const std::string job_id;
  std::shared_ptr<Output> output;
  // The source's new sign-ins when the run began.
  const std::uint64_t sign_in_round;

  std::uint64_t amount = 0;  // the bytes reserved against the memory budget
  // Held to the end, and given back after everything else the run kept.
  std::optional<admission::Admitted> grant;
  std::shared_ptr<tarvo_ingest::memory::JobMemory> memory;
  std::optional<JobEvents> events;
  LoopState loop;
  std::expected<RunOutcome, IngestError> result = std::unexpected(IngestError{});

  std::optional<IngestError> job_error;
  bool some_ok = false;
  bool canceled = false;
  std::string status;
  bool kept_going = false;  // completed or warning: the follow-up steps run
  contract::JobMetrics metrics;

  Json stats;
  std::uint64_t rows = 0;
  bool first_sync = false;
  std::vector<std::string> written;  // the names in the statistics
  std::optional<WrittenReaders> changed;
  // The sync added the source's shipped models, or gave them newer SQL:
  // they were not among those it changed.
  bool shipped_models_made = false;
  std::vector<std::string> checked_models;
};

// The reservation: a read failure falls back to the default.
boost::asio::awaitable<void> reserve(SyncRun& r) {
  auto read_peak = [&state = r.state, source = r.in.source_id] { return control::last_peak(state.control(), source); };
  auto peak = co_await on_pool(r.state, std::move(read_peak));
  std::optional<std::uint64_t> last = peak && *peak ? **peak : std::nullopt;
  r.amount = reservation(last, r.state.admission().budget());
}

// Records the ending of a job that never started.
boost::asio::awaitable<void> end_before_start(SyncRun& r, std::string status, std::string error,
                                              std::optional<std::string> line) {
  // The source goes back once the job's lines are written and, for a job a
  // cancel already shows as canceled, once its ending is too: a client that
  // waits for the source to be free then finds the whole record.
  auto write = [&state = r.state, &in = r.in, job_id = r.job_id, output = r.output, status, error, line] {
    if (line) log_activity(state.control(), job_id, "info", *line);
    if (status == "canceled") {
      finish_early(state, job_id, status, output->stats(), error);
      give_back_source(in);
    } else {
      give_back_source(in);
      finish_early(state, job_id, status, output->stats(), error);
    }
  };
  co_await on_pool(r.state, std::move(write));
  give_back_source(r.in);  // a write that threw gave nothing back
}

boost::asio::awaitable<void> end_canceled_before_start(SyncRun& r) {
  const bool stopping = r.state.stopping();
  co_await end_before_start(r, "canceled", stopping ? kStopped : kCanceled,
                            stopping ? kStoppedBeforeStart : kCanceledBeforeStart);
}

// The job's own warehouse connection, waiting while another job holds the
// writer; false when the job failed for want of it.
boost::asio::awaitable<bool> take_warehouse(SyncRun& r) {
  r.output->on_warehouse_wait([&state = r.state, job_id = r.job_id](bool waiting) {
    if (waiting) {
      state.running().set_waiting(job_id, "warehouse");
      log_activity(state.control(), job_id, "info",
                   "Queued: waiting for another sync or model build to finish with the warehouse.");
    } else {
      state.running().clear_waiting(job_id, "warehouse");
    }
  });
  auto connected = co_await r.output->connect();
  if (connected) co_return true;
  slog::error(kTarget, "could not open warehouse for sync: " + connected.error().message,
              {slog::disp("job", r.job_id)});
  co_await end_before_start(r, "failed", connected.error().message, std::nullopt);
  co_return false;
}

// Marks the row running. A row closed in the meantime (a cancel that came
// before the job's stopper was attached) stays closed, and the job does
// nothing: false.
boost::asio::awaitable<bool> start_job(SyncRun& r) {
  auto start = [&state = r.state, job_id = r.job_id]() -> std::expected<bool, errs::Error> {
    auto started = control::start_job(state.control(), job_id);
    if (started && *started) {
      if (auto line = disk::low_space_line(state.workspace().paths().root)) {
        slog::warn(kTarget, *line, {slog::disp("job", job_id)});
        log_activity(state.control(), job_id, "warn", *line);
      }
    }
    return started;
  };
  auto started = co_await on_pool(r.state, std::move(start));
  if (!started || !*started) {
    std::string why = !started ? started.error() : started->error().chain();
    slog::error(kTarget, "could not start the job: " + why, {slog::disp("job", r.job_id)});
    // The row is still queued and nothing will run it: left so, it read
    // queued until the engine stopped, and then as cut off by the stop.
    std::string error = "The engine failed: " + why;
    if (started && disk::is_full(started->error())) error = disk::kFullSentence;
    co_await end_before_start(r, "failed", error, std::nullopt);
    co_return false;
  }
  if (!**started) {
    slog::info(kTarget, "sync closed before it started", {slog::disp("job", r.job_id)});
    co_return false;
  }
  co_return true;
}

void set_up(SyncRun& r) {
  r.memory = tarvo_ingest::memory::JobMemory::create(rt::executor(r.state.runtime()), r.amount);
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& [name, spec] : r.in.connector->manifest().streams) names.emplace(name, spec.display_name);
  r.events.emplace(r.in.state, r.job_id, std::move(names));
  r.events->keep_counts([output = r.output] { return output->stats(); });
}

// The job's error, whether the run counts as canceled, and its status.
void decide_outcome(SyncRun& r) {
  const auto& result = r.result;
  if (!result) {
    r.job_error = result.error();
  } else {
    // Over every attempt's results: a retry reads only the streams that
    // failed for now, and one that failed for good before it still failed.
    bool any_failed =
        std::any_of(r.loop.results.begin(), r.loop.results.end(), [](const auto& s) { return s.error.has_value(); });
    r.job_error = any_failed ? tarvo_ingest::run::combined(r.loop.results) : result->error;
  }
  // The error is stored, logged and shown: none of it may carry a secret.
  if (r.job_error) {
    r.job_error->message = r.events->redact(r.job_error->message);
    if (r.job_error->detail) r.job_error->detail = r.events->redact(*r.job_error->detail);
  }
  r.some_ok = r.job_error && any_stream_read(r.loop.results, r.in.connector->manifest());
  bool flag = r.in.cancel->load();
  r.canceled =
      !result ? (result.error().kind == ErrorKind::Canceled || flag) : (result->canceled || (r.job_error && flag));
  r.status = r.canceled ? "canceled" : (!r.job_error ? "completed" : (r.some_ok ? "warning" : "failed"));
  r.kept_going = r.status == "completed" || r.status == "warning";
}

// Clears the source's sign-in mark after a sync that read, sets it after one
// that failed signing in; other failures leave it.
boost::asio::awaitable<void> mark_sign_in(SyncRun& r) {
  std::optional<std::optional<std::string>> mark;
  if (!r.job_error || r.some_ok) {
    mark.emplace(std::nullopt);
  } else if (r.job_error->kind == ErrorKind::Auth || r.job_error->kind == ErrorKind::Credential ||
             r.job_error->kind == ErrorKind::Permission) {
    mark.emplace(now_text());
  }
  if (!mark) co_return;
  auto write = [&state = r.state, source = r.in.source_id, job_id = r.job_id, at = *mark, round = r.sign_in_round] {
    std::optional<std::string_view> when;
    if (at) when = *at;
    // A sign-in given since the run began replaced the tokens it was refused.
    auto lock = state.sign_in_rounds().lock();
    if (when && state.sign_in_rounds().of(source) != round) return;
    if (auto done = control::sources::set_source_auth_failed(state.control(), source, when); !done) {
      slog::error(kTarget, "could not record the auth state: " + done.error().chain(), {slog::disp("job", job_id)});
    }
  };
  co_await on_pool(r.state, std::move(write));
}

boost::asio::awaitable<void> record_figures(SyncRun& r) {
  contract::MemoryMetrics memory_figures;
  if (r.result) {
    memory_figures.job_peak_bytes = r.result->job_peak_bytes;
    memory_figures.process_peak_bytes = r.result->process_peak_bytes;
  } else {
    memory_figures.job_peak_bytes = r.memory->peak();
  }
  // A job refused memory records what it needed, not the little it held
  // (nothing, for an answer refused by its declared length): the next sync
  // of the source is sized from this figure, and sized from what was held
  // it would be refused the same way every time.
  if (const auto needed = r.memory->needed(); needed > memory_figures.job_peak_bytes.value_or(0)) {
    memory_figures.job_peak_bytes = needed;
  }
  memory_figures.job_budget_bytes = r.amount;
  contract::ConnectorFile file{.version = r.in.connector->version(), .sha256 = r.in.connector->sha256()};
  if (file.sha256 && file.sha256->empty()) file.sha256.reset();
  r.metrics = r.loop.totals.metrics(memory_figures, file);
  if (r.metrics.streams) {
    for (const auto& s : r.loop.results) {
      if (!s.error) continue;
      for (auto& [name, volume] : *r.metrics.streams) {
        if (name == s.stream) volume.error = s.error->message;
      }
    }
  }
  if (r.job_error && r.job_error->detail) r.metrics.error_detail = r.job_error->detail;
  auto write = [&state = r.state, job_id = r.job_id, figures = contract::to_json(r.metrics)] {
    if (auto done = control::set_job_metrics(state.control(), job_id, figures); !done) {
      slog::error(kTarget, "could not record the job metrics: " + done.error().chain(), {slog::disp("job", job_id)});
    }
  };
  co_await on_pool(r.state, std::move(write));
}

// The output's statistics, their row total, and whether this is the
// source's first sync.
boost::asio::awaitable<void> read_statistics(SyncRun& r) {
  r.stats = r.output->stats();
  std::int64_t sum = 0;
  for (const auto& [name, value] : r.stats.items()) {
    if (value.is_number_integer()) sum += value.get<std::int64_t>();
    r.written.push_back(name);
  }
  r.rows = sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
  auto ask_first = [&state = r.state, source = r.in.source_id] {
    auto record = control::sources::source(state.control(), source);
    return record && *record && !(*record)->last_synced_at;
  };
  auto first = co_await on_pool(r.state, std::move(ask_first));
  r.first_sync = first && *first;
}

boost::asio::awaitable<void> write_outcome_line(SyncRun& r) {
  auto totals = r.metrics.http.value_or(contract::Volume{});
  std::string requests = thousands(totals.requests);
  std::string downloaded = bytes_text(totals.bytes);
  std::string rows = rows_text(r.rows);
  std::string level = "info";
  std::string outcome;
  if (r.status == "canceled") {
    slog::info(kTarget, "sync canceled", {slog::disp("job", r.job_id), slog::num("rows", r.rows)});
    // The engine stopping stops a sync as a cancel does; nobody canceled it.
    outcome =
        fmt::format("{}: {}, {} requests, {} downloaded",
                    r.state.stopping() ? "Stopped with the engine" : "Canceled by user", rows, requests, downloaded);
  } else if (r.status == "completed") {
    slog::info(kTarget, "sync completed",
               {slog::disp("job", r.job_id), slog::num("rows", r.rows), slog::num("peak", r.memory->peak())});
    outcome = fmt::format("Completed: {}, {} requests, {} downloaded", rows, requests, downloaded);
  } else if (r.status == "warning") {
    level = "warn";
    slog::warn(kTarget, "sync completed with a failed stream: " + r.job_error->message,
               {slog::disp("job", r.job_id), slog::num("rows", r.rows)});
    outcome = fmt::format("Completed with warnings: {}, {} requests, {} downloaded. Failed: {}", rows, requests,
                          downloaded, r.job_error->message);
  } else {
    level = "warn";
    slog::warn(kTarget, "sync failed: " + r.job_error->message,
               {slog::disp("job", r.job_id), slog::num("rows", r.rows)});
    outcome = "Failed: " + r.job_error->message;
  }
  auto write = [&events = *r.events, level, outcome] { events.line(level, outcome); };
  co_await on_pool(r.state, std::move(write));
}

// The provider's own totals against the warehouse's, when the stream loop
// got as far as building the job's provider access.
boost::asio::awaitable<void> verify_with_provider(SyncRun& r) {
  if (!r.loop.access) co_return;
  co_await verify_sync(r.state, r.in.source_id, r.in.connector, r.loop.results, r.loop.access, r.output, *r.events);
}

// Data quality of the streams that synced without error.
boost::asio::awaitable<void> check_quality(SyncRun& r) {
  std::vector<std::string> synced;
  for (const auto& s : r.loop.results) {
    if (!s.error) synced.push_back(s.stream);
  }
  auto check = [&state = r.state, connector = r.in.connector, source = r.in.source_id, job_id = r.job_id, synced] {
    return sync_quality(state, *connector, source, job_id, synced);
  };
  auto summary = co_await on_pool(r.state, std::move(check));
  std::optional<std::string> why;
  if (!summary) {
    why = summary.error();
  } else if (!*summary) {
    why = summary->error().chain();
  }
  if (why) {
    slog::warn(kTarget, "could not run the data-quality checks: " + *why, {slog::disp("source", r.in.source_id)});
    co_return;
  }
  const auto& counts = **summary;
  if (auto line = counts.line()) {
    auto write = [&events = *r.events, level = counts.failed > 0 ? "warn" : "info", text = *line] {
      events.line(level, text);
    };
    co_await on_pool(r.state, std::move(write));
  }
  for (const auto& alert : counts.alerts) {
    slog::info(kTarget, "data-quality check changed",
               {slog::disp("source", r.in.source_id), slog::disp("check", alert.check),
                slog::disp("alert", alert.alert), slog::disp("message", alert.message.value_or(""))});
  }
}

// The models that read what the sync wrote; unknown after a failure.
boost::asio::awaitable<void> find_changed_models(SyncRun& r) {
  auto ask = [&state = r.state, connector = r.in.connector, source = r.in.source_id, written = r.written] {
    return written_readers(state, *connector, source, written);
  };
  auto found = co_await on_pool(r.state, std::move(ask));
  if (!found) {
    slog::warn(kTarget, "could not tell which models the sync changed: " + found.error(),
               {slog::disp("job", r.job_id)});
  } else if (!*found) {
    slog::warn(kTarget, "could not tell which models the sync changed: " + found->error().chain(),
               {slog::disp("job", r.job_id)});
  } else {
    r.changed = std::move(**found);
  }
}

// The models the connector ships, and the built-in ones, with the source's
// model problem.
boost::asio::awaitable<void> keep_shipped_models(SyncRun& r) {
  std::optional<std::set<std::string>> ids;
  if (r.changed) ids = r.changed->models;
  auto keep = [&state = r.state, connector = r.in.connector, source = r.in.source_id, ids] {
    return keep_connector_models(state, source, ids, *connector);
  };
  auto kept = co_await on_pool(r.state, std::move(keep));
  if (!kept) {
    slog::error(kTarget, "could not keep the connector's models: " + kept.error(), {slog::disp("job", r.job_id)});
    co_return;
  }
  std::optional<std::string> problem;
  std::vector<std::pair<std::string, std::string>> shown;
  if (*kept) {
    r.shipped_models_made = !(*kept)->added.empty() || !(*kept)->updated.empty();
    for (auto& line : shipped_models_lines(**kept, r.in.connector->display_name())) shown.emplace_back("info", line);
    for (const auto& warning : (*kept)->problems) shown.emplace_back("warn", warning);
    if (!(*kept)->problems.empty()) problem = fmt::format("{}", fmt::join((*kept)->problems, " "));
  } else {
    slog::error(kTarget, "could not keep the connector's models: " + kept->error(), {slog::disp("job", r.job_id)});
    auto line = fmt::format("Could not keep the models {} ships: {}", r.in.connector->display_name(), kept->error());
    shown.emplace_back("warn", line);
    problem = line;
  }
  auto write = [&state = r.state, &events = *r.events, source = r.in.source_id, job_id = r.job_id, shown, problem] {
    for (const auto& [level, text] : shown) events.line(level, text);
    std::optional<std::string_view> text;
    if (problem) text = *problem;
    if (auto done = control::sources::set_source_model_problem(state.control(), source, text); !done) {
      slog::error(kTarget, "could not record the models' problem: " + done.error().chain(),
                  {slog::disp("job", job_id)});
    }
  };
  co_await on_pool(r.state, std::move(write));
}

// Whether what the workspace set up for identity reads the source: an ID
// column or a People mapping on one of its tables, or on a model that reads
// one of them (a User mapping among them).
bool identity_reads(api::EngineState& state, const control::sources::Source& source) {
  auto& db = state.control();
  const std::string prefix = tarvo_ingest::duckdb::raw_table_name(source.connector, source.id, "");
  auto warn = [&](std::string_view what, const errs::Error& e) {
    slog::warn(kTarget, fmt::format("could not read the {}: {}", what, e.chain()), {slog::str("source", source.id)});
    return false;
  };
  auto model_reads = [&](const std::string& model_id) {
    auto model = control::model(db, model_id);
    if (!model) return warn("model of an identity mapping", model.error());
    if (!*model) return false;
    auto tables = model_tables::upstream_sources(state, **model);
    if (!tables) return warn("tables of an identity mapping's model", tables.error());
    return std::ranges::any_of(*tables, [&](const std::string& t) { return t.starts_with(prefix); });
  };
  auto reads = [&](const std::optional<std::string>& source_id, const std::optional<std::string>& model_id) {
    return source_id == source.id || (model_id && model_reads(*model_id));
  };
  auto columns = control::identity_mappings(db);
  if (!columns) return warn("identity mappings", columns.error());
  for (const auto& m : *columns) {
    if (reads(m.source_id, m.model_id)) return true;
  }
  auto users = control::user_mappings(db);
  if (!users) return warn("User mappings", users.error());
  for (const auto& m : *users) {
    if (model_reads(m.model_id)) return true;
  }
  auto people = control::semantic_mappings(db);
  if (!people) return warn("semantic mappings", people.error());
  return std::ranges::any_of(*people, [&](const control::SemanticMapping& m) {
    return m.data_type == "user" && m.is_active && reads(m.source_id, m.model_id);
  });
}

// Identity resolution, when a customer model may have changed (the sync
// changed it, or made it), or rows that the workspace's own identity
// mappings read.
boost::asio::awaitable<void> request_identity(SyncRun& r) {
  const auto& models = r.in.connector->manifest().models;
  bool ships_users = std::any_of(models.begin(), models.end(),
                                 [](const auto& m) { return m.role == tarvo_ingest::manifest::ModelRole::User; });
  if (ships_users && (!r.changed || r.changed->user_models_changed || r.shipped_models_made)) {
    identity::request(r.state);
    co_return;
  }
  auto reads =
      co_await on_pool(r.state, [&state = r.state, &source = r.in.source] { return identity_reads(state, source); });
  if (reads && *reads) identity::request(r.state);
}

boost::asio::awaitable<void> checkpoint_warehouse(SyncRun& r) {
  auto checkpoint = [&state = r.state] {
    auto reader = state.workspace().reader();
    if (!reader) {
      slog::warn(kTarget, "warehouse checkpoint skipped: " + reader.error().chain());
      return;
    }
    warehouse::checkpoint(*reader, "a sync");
  };
  if (auto done = co_await on_pool(r.state, std::move(checkpoint)); !done) {
    slog::warn(kTarget, "warehouse checkpoint skipped: " + done.error(), {slog::disp("job", r.job_id)});
  }
}

// The models that read the source's tables, checked again.
boost::asio::awaitable<void> check_models(SyncRun& r) {
  auto check = [&state = r.state, connector = r.in.connector, source = r.in.source_id] {
    return check_models_after_sync(state, *connector, source);
  };
  auto checked = co_await on_pool(r.state, std::move(check));
  if (!checked) {
    slog::error(kTarget, "could not check models after the sync: " + checked.error(), {slog::disp("job", r.job_id)});
  } else if (!*checked) {
    slog::error(kTarget, "could not check models after the sync: " + checked->error().chain(),
                {slog::disp("job", r.job_id)});
  } else {
    r.checked_models = std::move(**checked);
    if (!r.checked_models.empty()) {
      slog::info(
          kTarget, "models checked after the sync",
          {slog::disp("job", r.job_id), slog::num("models", static_cast<std::uint64_t>(r.checked_models.size()))});
    }
  }
}

boost::asio::awaitable<void> record_result(SyncRun& r) {
  std::optional<std::string> error_text;
  if (r.status == "canceled") {
    error_text = r.state.stopping() ? kStopped : kCanceled;
  } else if (r.job_error) {
    error_text = r.job_error->message;
  }
  auto write = [&state = r.state, job_id = r.job_id, status = r.status, stats = r.stats, error_text] {
    std::optional<std::string_view> error;
    if (error_text) error = *error_text;
    if (auto done = api::record_job_ending(state, job_id, status, stats, error); !done) {
      slog::error(kTarget, "could not record the job result: " + done.error().chain(), {slog::disp("job", job_id)});
    }
  };
  // A canceled job already reads canceled: its source goes back once the
  // ending is written, so that a client that waits for the source finds the
  // job's figures. Any other job's source goes back right before it.
  const bool shown_ended = r.status == "canceled";
  if (!shown_ended) give_back_source(r.in);
  co_await on_pool(r.state, std::move(write));
  give_back_source(r.in);
}

// The orchestrator event of new data.
boost::asio::awaitable<void> publish_dataset(SyncRun& r) {
  auto publish = [&state = r.state, job_id = r.job_id, source = r.in.source_id, connector = r.in.connector->id(),
                  stats = r.stats, rows = r.rows] {
    auto now = std::chrono::system_clock::now();
    Json data = Json::object();
    data["source_id"] = source;
    data["connector"] = connector;
    data["job_id"] = job_id;
    data["version"] = dataset_version(now);
    data["streams"] = stats;
    namespace event = tarvo_contracts::event;
    auto envelope =
        event::brain_event_envelope("dataset.published", state.workspace().id(),
                                    event::ProducerRef{.kind = "ingest", .id = source, .run_id = job_id},
                                    fmt::format("source:{}:job:{}", source, job_id),
                                    std::chrono::time_point_cast<std::chrono::nanoseconds>(now), std::move(data));
    envelope.subject = "source:" + source;
    envelope.changes = tarvo_contracts::resource::ChangeSummary{.rows_inserted = rows};
    if (auto done = state.workspace().publish_brain_event(envelope, now); !done) {
      slog::warn(kTarget, "could not publish dataset.published to embedded brain: " + done.error().chain(),
                 {slog::disp("job", job_id)});
    }
  };
  co_await on_pool(r.state, std::move(publish));
}

boost::asio::awaitable<void> count_usage(SyncRun& r) {
  std::optional<std::string> kind;
  if (r.job_error) kind = std::string(tarvo_ingest::error::kind_text(r.job_error->kind));
  auto count = [&state = r.state, job_id = r.job_id, source = r.in.source_id, connector = r.in.connector->id(),
                status = r.status, kind, first_sync = r.first_sync] {
    std::optional<std::string_view> k;
    if (kind) k = *kind;
    usage::sync_ended(state.usage(), state.control(), job_id, source, connector, status, k, first_sync);
  };
  co_await on_pool(r.state, std::move(count));
}

// The stored models that follow the written tables.
boost::asio::awaitable<void> run_models_downstream(SyncRun& r) {
  auto run_models = [&state = r.state, connector = r.in.connector, source = r.in.source_id, written = r.written] {
    return run_stored_models(state, *connector, source, written);
  };
  auto ran = co_await on_pool(r.state, std::move(run_models));
  if (!ran) {
    slog::warn(kTarget, "could not run the stored models: " + ran.error(), {slog::disp("job", r.job_id)});
  } else if (!*ran) {
    slog::warn(kTarget, "could not run the stored models: " + ran->error().chain(), {slog::disp("job", r.job_id)});
  } else if (!(*ran)->empty()) {
    slog::info(kTarget, "stored models ran after the sync",
               {slog::disp("job", r.job_id), slog::num("models", static_cast<std::uint64_t>((*ran)->size()))});
  }
}

}  // namespace

// One sync, step by step; an ending before the start returns nothing.
boost::asio::awaitable<RunValue> run(std::shared_ptr<SyncInputs> inputs) {
  SyncRun r(*inputs);
  co_await reserve(r);
  r.grant = co_await admit(r.state, r.job_id, r.amount, r.in.cancel);
  if (!r.grant) {
    co_await end_canceled_before_start(r);
    co_return std::nullopt;
  }
  if (!co_await take_warehouse(r)) co_return std::nullopt;
  // A cancel that came while the job waited for the warehouse.
  if (r.in.cancel->load()) {
    co_await end_canceled_before_start(r);
    co_return std::nullopt;
  }
  if (!co_await start_job(r)) co_return std::nullopt;

  set_up(r);
  r.result = co_await sync_streams(r.in, *r.events, r.memory, r.loop);
  decide_outcome(r);
  if (!r.canceled) co_await mark_sign_in(r);
  co_await record_figures(r);
  co_await read_statistics(r);
  co_await write_outcome_line(r);
  if (r.kept_going) {
    co_await verify_with_provider(r);
    co_await check_quality(r);
    co_await find_changed_models(r);
    co_await keep_shipped_models(r);
    co_await request_identity(r);
  }
  co_await checkpoint_warehouse(r);
  co_await check_models(r);
  // The stored models that read the source run before the job ends: the
  // source stays held until then, so a job that reads "completed" has its
  // tables written, and an engine that stops first leaves a job that did not.
  if (r.kept_going) co_await run_models_downstream(r);
  if (r.kept_going && r.rows > 0) co_await publish_dataset(r);
  co_await count_usage(r);
  // The job's ending last, the source given back right before it: a client
  // that reads "completed" and uploads the next file at once finds the
  // source free.
  co_await record_result(r);

  if (r.kept_going) co_return std::move(r.checked_models);
  co_return std::nullopt;
}

}  // namespace tarvo_engine::jobs
