#include "engine/scheduler/scheduler.hpp"

#include "engine/destinations/push.hpp"
#include "engine/jobs/start.hpp"
#include "engine/network/network.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/update/update.hpp"
#include "rt/asio.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::scheduler {

namespace {
constexpr const char* kTarget = "tarvo_engine::scheduler";
}

void pass(api::EngineState& state) {
  auto now = std::chrono::system_clock::now();
  bool online = network::online();
  if (network::note(online, now)) {
    if (online) {
      slog::info(kTarget, "this Mac is online again: scheduled syncs run again");
    } else {
      slog::warn(kTarget, "this Mac has no internet connection: scheduled syncs wait for it");
    }
  }
  if (state.hold().holding()) return;
  update::resume(state.control(), starters(state));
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
                       const std::string& trigger) { return destinations::start_push(state, destination, trigger); },
  };
}

void run(std::shared_ptr<api::EngineState> state) {
  rt::co_spawn_detached(state->runtime(), [](std::shared_ptr<api::EngineState> s) -> boost::asio::awaitable<void> {
    for (;;) {
      co_await rt::sleep_for(std::chrono::seconds(30));
      // Named first: g++ 12 destroys a capturing lambda twice when it is a
      // temporary inside a co_await expression.
      auto work = [s] { pass(*s); };
      co_await rt::blocking(s->runtime(), std::move(work));
    }
  }(state));
}

}  // namespace tarvo_engine::scheduler
