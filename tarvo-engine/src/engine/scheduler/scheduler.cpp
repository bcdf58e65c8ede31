#include "engine/scheduler/scheduler.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "brain/event_bus/routing.hpp"
#include "engine/chat/chat.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/destinations/push.hpp"
#include "engine/jobs/start.hpp"
#include "engine/metrics/alerts.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/network/network.hpp"
#include "engine/rates/rates.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/scheduler/tick.hpp"
#include "engine/social/publish.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/state/job_endings.hpp"
#include "engine/update/update.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/http/clock.hpp"
#include "rt/asio.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::scheduler {

namespace {

constexpr const char* kTarget = "tarvo_engine::scheduler";

// The machine's time zone; none (UTC) when it is not known.
const date::time_zone* local_zone(api::EngineState& state) {
  auto zone = control::machine_zone(state.machine_zone());
  if (!zone) return nullptr;
  try {
    return date::locate_zone(*zone);
  } catch (...) {
    return nullptr;
  }
}

// An uncaught failure of a piece is dropped: the pass and the loop go on.
template <typename Fn>
auto guarded(Fn&& fn) -> std::optional<decltype(fn())> {
  try {
    return fn();
  } catch (...) {
    return std::nullopt;
  }
}

template <typename Fn>
void guarded_void(Fn&& fn) {
  try {
    fn();
  } catch (...) {}
}

// The tick's view of the engine.
class StateWorld : public TickWorld {
 public:
  explicit StateWorld(api::EngineState& state) : state_(state) {}
  bool holding() override { return state_.hold().since_at(std::chrono::system_clock::now()).has_value(); }
  std::vector<std::string> resume() override { return update::resume(state_.control(), starters(state_)); }
  std::expected<std::vector<Source>, errs::Error> sources() override {
    return control::sources::sources(state_.control());
  }
  std::expected<std::vector<Stream>, errs::Error> streams(const Source& source) override {
    return streams_of(state_.control(), source);
  }
  bool is_running(const std::string& source_id) override { return state_.running().is_running(source_id); }
  std::expected<std::string, std::string> start_sync(const std::string& source_id, const std::string& trigger,
                                                     std::optional<std::vector<std::string>> streams) override {
    auto job = jobs::start_sync(state_, source_id, trigger, std::move(streams));
    if (!job) return std::unexpected(job.error().message());
    return std::move(*job);
  }
  std::expected<void, errs::Error> route_events(Time now) override {
    auto routed =
        state_.workspace().route_brain_events(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    if (!routed) return std::unexpected(std::move(routed.error()));
    return {};
  }
  std::vector<std::string> model_tables(Time now) override {
    return tarvo_engine::model_tables::tick(state_,
                                            std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  }

 private:
  api::EngineState& state_;
};

}  // namespace

void run_pass(const Pieces& pieces, const std::function<Time()>& clock) {
  if (pieces.endings) guarded_void(pieces.endings);
  bool online = pieces.online ? guarded(pieces.online).value_or(false) : true;
  if (network::note(online, std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock()))) {
    if (online) {
      slog::info(kTarget, "this Mac is online again: scheduled syncs run again");
    } else {
      slog::warn(kTarget, "this Mac has no internet connection: scheduled syncs wait for it");
    }
  }
  auto holding = [&] { return pieces.holding && guarded(pieces.holding).value_or(false); };

  if (online && pieces.tick) {
    auto jobs = guarded([&] { return pieces.tick(clock()); }).value_or(std::vector<std::string>{});
    if (!jobs.empty()) {
      slog::info(kTarget, "scheduled syncs started", {slog::num("jobs", static_cast<std::uint64_t>(jobs.size()))});
    }
  }
  if (online && pieces.social && !holding()) {
    auto posts = guarded([&] { return pieces.social(clock()); }).value_or(std::pair<std::size_t, std::size_t>{});
    if (posts.first > 0 || posts.second > 0) {
      slog::info(kTarget, "social posts",
                 {slog::num("started", static_cast<std::uint64_t>(posts.first)),
                  slog::num("waiting", static_cast<std::uint64_t>(posts.second))});
    }
  }
  if (online && pieces.rates_due && !holding()) {
    auto due = guarded([&] { return pieces.rates_due(clock()); });
    if (due && *due && **due && pieces.rates_apply) guarded_void(pieces.rates_apply);
  }
  if (pieces.chat) guarded_void(pieces.chat);
  if (pieces.alerts && !holding()) guarded_void([&] { pieces.alerts(clock()); });
}

Pieces pieces(std::shared_ptr<api::EngineState> state) {
  Pieces p;
  // A stored model's run whose end was refused is recorded here too, on
  // every pass: offline, the model tick does not run, and the run held its
  // model as running until the network came back.
  p.endings = [state] {
    api::record_kept_job_endings(*state);
    tarvo_engine::model_tables::finish_unrecorded(*state);
  };
  p.online = [] { return network::online(); };
  p.holding = [state] { return state->hold().holding(); };
  p.tick = [state](Time now) {
    StateWorld world(*state);
    return tick(world, now);
  };
  p.rates_due = [state](Time now) {
    return rates::due(state->control(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  };
  p.rates_apply = [state] { rates::apply(jobs::rates_env(*state), false); };
  p.social = [state](Time now) {
    auto summary =
        social::publish::tick(*state, std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    return std::pair<std::size_t, std::size_t>{summary.started.size(), summary.waiting.size()};
  };
  p.chat = [state] {
    const auto now = std::chrono::system_clock::now();
    chat::Chats::of(*state).start_due_run(*state, now, local_zone(*state));
  };
  p.alerts = [state](Time now) {
    metrics::alerts::tick(*state, std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  };
  return p;
}

update::Starters starters(api::EngineState& state) {
  return {
      .sync = [&state](const std::string& source,
                       const std::string& trigger) -> std::expected<std::string, std::string> {
        auto started = jobs::start_sync(state, source, trigger, std::nullopt);
        if (!started) return std::unexpected(started.error().message());
        return *started;
      },
      .push = [&state](const std::string& destination,
                       const std::string& trigger) -> std::expected<std::string, std::string> {
        auto started = destinations::start_push(state, destination, trigger);
        if (!started) return std::unexpected(started.error().message());
        return *started;
      },
      .stopping = [&state] { return state.stopping(); },
  };
}

boost::asio::awaitable<void> loop(rt::Runtime& runtime, std::shared_ptr<const Pieces> parts,
                                  std::shared_ptr<tarvo_ingest::limits::Clock> clock) {
  auto now = [clock] { return Time(std::chrono::milliseconds(clock->now_ms())); };
  PassTimer timer(now());
  for (;;) {
    auto wait = timer.wait(now());
    if (wait > std::chrono::nanoseconds::zero())
      co_await clock->sleep(std::chrono::ceil<std::chrono::milliseconds>(wait));
    timer.started(now());
    // Named first: g++ 12 destroys a capturing lambda twice when it is a
    // temporary inside a co_await expression.
    auto work = [parts, now] { run_pass(*parts, now); };
    co_await rt::blocking(runtime, std::move(work));
  }
}

void run(std::shared_ptr<api::EngineState> state) {
  auto parts = std::make_shared<const Pieces>(pieces(state));
  rt::co_spawn_detached(state->runtime(),
                        loop(state->runtime(), std::move(parts), tarvo_ingest::limits::system_clock()));
}

}  // namespace tarvo_engine::scheduler
