#include "engine/jobs/run.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/jobs.hpp"
#include "engine/disk/disk.hpp"
#include "engine/jobs/lines.hpp"
#include "engine/jobs/tasks.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::jobs {

namespace {

constexpr const char* kTarget = "tarvo_engine::jobs";
constexpr const char* kCanceled = "Canceled by user.";
constexpr const char* kCanceledBeforeStart = "Canceled by user before it started.";

using Json = nlohmann::ordered_json;

// Records an early ending of a job that never started.
void finish_early(api::EngineState& state, const std::string& job_id, std::string_view status, const Json& stats,
                  std::string_view error) {
  if (auto done = control::finish_job(state.control(), job_id, status, stats, error); !done) {
    slog::error(kTarget, "could not record the job result: " + done.error().chain(), {slog::disp("job", job_id)});
  }
}

}  // namespace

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

boost::asio::awaitable<RunValue> run(std::shared_ptr<SyncInputs> inputs) {
  auto& in = *inputs;
  auto& state = *in.state;
  const std::string job_id = in.job_id;
  auto stats = [] { return Json::object(); };

  // 1. The reservation: a read failure falls back to the default.
  auto read_peak = [&state, source = in.source_id] { return control::last_peak(state.control(), source); };
  auto peak = co_await rt::blocking(state.runtime(), std::move(read_peak));
  std::uint64_t amount = reservation(peak ? *peak : std::nullopt, state.admission().budget());

  // 2. Admission.
  auto grant = co_await admit(state, job_id, amount, in.cancel);
  if (!grant) {
    auto end = [&state, job_id, s = stats()] {
      log_activity(state.control(), job_id, "info", kCanceledBeforeStart);
      finish_early(state, job_id, "canceled", s, kCanceled);
    };
    co_await rt::blocking(state.runtime(), std::move(end));
    co_return std::nullopt;
  }

  // 4. A cancel that came while the job waited for the warehouse.
  if (in.cancel->load()) {
    auto end = [&state, job_id, s = stats()] {
      log_activity(state.control(), job_id, "info", kCanceledBeforeStart);
      finish_early(state, job_id, "canceled", s, kCanceled);
    };
    co_await rt::blocking(state.runtime(), std::move(end));
    co_return std::nullopt;
  }

  // 5. The start. A row closed in the meantime (a cancel that came before
  // the job's stopper was attached) stays closed, and the job does nothing.
  auto start = [&state, job_id]() -> std::expected<bool, errs::Error> {
    auto started = control::start_job(state.control(), job_id);
    if (started && *started) {
      if (auto line = disk::low_space_line(state.workspace().paths().root)) {
        slog::warn(kTarget, *line, {slog::disp("job", job_id)});
        log_activity(state.control(), job_id, "warn", *line);
      }
    }
    return started;
  };
  auto started = co_await rt::blocking(state.runtime(), std::move(start));
  if (!started) {
    slog::error(kTarget, "could not start the job: " + started.error().chain(), {slog::disp("job", job_id)});
    co_return std::nullopt;
  }
  if (!*started) {
    slog::info(kTarget, "sync closed before it started", {slog::disp("job", job_id)});
    co_return std::nullopt;
  }

  auto end = [&state, job_id, s = stats()] {
    std::string error = "The engine failed: source syncs cannot run connectors in this engine yet";
    log_activity(state.control(), job_id, "warn", "Failed: " + error);
    finish_early(state, job_id, "failed", s, error);
  };
  co_await rt::blocking(state.runtime(), std::move(end));
  co_return std::nullopt;
}

}  // namespace tarvo_engine::jobs
