#include "engine/identity/job.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "engine/admission/admission.hpp"
#include "engine/identity/runner.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::identity {

namespace {

constexpr std::string_view kTarget = "tarvo_engine::identity";

boost::asio::awaitable<void> job(rt::Runtime& runtime, admission::Admission& gate, Runner& runner,
                                 std::function<void()> once, std::chrono::milliseconds retry,
                                 std::function<bool()> stopping) {
  if (runner.is_running()) co_return;
  auto stops = [&] { return stopping && stopping(); };
  std::optional<admission::Admitted> grant;
  for (;;) {
    // Memory a stop gave back is no call to begin a run the exit would wait for.
    if (stops()) co_return;
    grant = gate.try_admit(kRunMemory);
    if (grant) break;
    co_await rt::sleep_for(retry);
  }
  std::optional<std::string> stopped;
  try {
    co_await rt::blocking(runtime, [&runner, &once] { runner.drain(once); });
  } catch (const rt::Cancelled&) {
    // The engine is shutting down: the loop never ran.
  } catch (const std::exception& e) {
    stopped = e.what();
  } catch (...) {
    stopped = "an unknown failure";
  }
  if (stopped) slog::error(kTarget, fmt::format("identity run stopped: {}", *stopped));
  grant.reset();
  once = nullptr;
}

}  // namespace

void start_job(rt::Runtime& runtime, admission::Admission& gate, Runner& runner, std::function<void()> once,
               std::chrono::milliseconds retry, std::function<bool()> stopping) {
  rt::co_spawn_detached(runtime, job(runtime, gate, runner, std::move(once), retry, std::move(stopping)));
}

}  // namespace tarvo_engine::identity
