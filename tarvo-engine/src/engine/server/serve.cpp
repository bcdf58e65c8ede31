#include "engine/server/serve.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/api/router.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/tools.hpp"
#include "engine/computed/computed.hpp"
#include "engine/connectors/drafts.hpp"
#include "engine/identity_run/identity.hpp"
#include "engine/jobs/start.hpp"
#include "engine/platform/socket_path.hpp"
#include "engine/scheduler/scheduler.hpp"
#include "engine/server/body_budget.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/endpoint.hpp"
#include "engine/version/version.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/drafts.hpp"
#include "ingest/memory/memory.hpp"
#include "rt/asio.hpp"
#include "rt/runtime.hpp"
#include "rt/signals.hpp"
#include "slog/slog.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::server {

namespace {

constexpr const char* kTarget = "tarvo_engine";
// How long a coding agent has to stop on its interrupt as the engine stops.
constexpr std::chrono::seconds kAgentGrace{3};
// How long the jobs still running at a stop have to record their ends.
constexpr std::chrono::milliseconds kStopGrace{30000};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void load_draft_connectors() {
  auto value = env("TARVO_DRAFT_CONNECTORS");
  auto folder = connectors::drafts_folder(build_kind(), value);
  if (folder) {
    auto loaded = tarvo_ingest::catalog::load_drafts(*folder);
    if (!loaded) {
      slog::error(kTarget, "could not load the drafts folder: " + loaded.error().chain());
      return;
    }
    slog::warn(
        kTarget, "draft connectors loaded",
        {slog::disp("folder", workspace::path_text(loaded->folder)), slog::list("connectors", loaded->connectors),
         slog::num("schemas", static_cast<std::uint64_t>(loaded->schemas))});
    for (const auto& f : loaded->failed) {
      slog::error(kTarget, fmt::format("draft did not load: {}", f.error), {slog::disp("draft", f.id)});
    }
  } else if (value && !value->empty()) {
    slog::warn(kTarget, "TARVO_DRAFT_CONNECTORS is ignored: release engines never load drafts");
  }
}

std::expected<std::unique_ptr<workspace::Workspace>, errs::Error> open_workspace(const std::filesystem::path& folder,
                                                                                 const ServeOptions& options) {
  bool waited = false;
  for (;;) {
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{folder});
    if (ws) {
      if (waited) slog::info(kTarget, "the other engine stopped: this engine serves the workspace");
      return ws;
    }
    if (!ws.error().find<workspace::AlreadyServed>()) {
      slog::error(kTarget, "could not open the workspace: " + ws.error().chain());
      return std::unexpected(ws.error());
    }
    if (!waited) slog::warn(kTarget, ws.error().chain() + ": waiting until it stops");
    waited = true;
    std::this_thread::sleep_for(options.retry_interval);
  }
}

// Once serving has begun, a stop signal never ends the process by the
// signal's default action: the runtime's set of signals goes with
// serve_engine, and a second SIGTERM or Ctrl-C while the runtime shuts down
// killed the engine in the middle of the work it lets finish (a cancelled
// model run's record, the kept-model check), with a signal's exit status and
// the log's last lines unwritten. Installed after that set is gone, so it is
// not undone by it; a handler, unlike SIG_IGN, is not handed on to children.
extern "C" void swallow_stop_signal(int) {}

struct StopSignalsSwallowed {
  bool armed = false;
  ~StopSignalsSwallowed() {
    if (!armed) return;
    struct sigaction action {};
    action.sa_handler = swallow_stop_signal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }
};

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> unicode_env(const char* name) {
  auto v = env(name);
  if (v && !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::expected<rt::http::Listener, errs::Error> bind(rt::Runtime& runtime, const workspace::WorkspacePaths& paths) {
  const auto path = paths.socket();
  // A stale socket or other file is replaced, but a directory (even an empty
  // one) is something the engine did not leave there: unlink refuses it, and
  // start-up fails instead of deleting it. A missing file is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    return std::unexpected(
        errs::Error(std::system_category().message(err)).context(fmt::format("removing {}", path.string())));
  }
  auto listener = rt::http::listen_unix(runtime, path);
  if (!listener) {
    return std::unexpected(errs::Error(listener.error().message()).context(fmt::format("binding {}", path.string())));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    return std::unexpected(
        errs::Error(std::system_category().message(err)).context(fmt::format("restricting {}", path.string())));
  }
  return std::move(*listener);
}

// Measured with bench_api at 16 keep-alive clients: past a few workers the
// handing of each request between threads costs more than the workers add
// (on 15 cores, 4 workers served about twice the requests of 15).
unsigned api_workers() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 4u : std::min(cores, 4u);
}

bool served_past_cap(std::string_view method, std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  return (method == "GET" || method == "HEAD") && path == "/v1/status";
}

std::expected<void, errs::Error> serve_engine(rt::Runtime& runtime, const std::filesystem::path& folder,
                                              ServeOptions options) {
  slog::info(kTarget, "engine starting",
             {slog::str("version", version()), slog::str("build", build_id()),
              slog::disp("root", workspace::path_text(folder))});
  // The socket is bound only once the workspace's databases exist; a folder
  // whose socket could never be bound is refused before any is created. It
  // is measured as the workspace will bind it, which may be longer than the
  // folder as given ("./" before a relative "file:ws").
  if (auto refused =
          platform::socket_path_too_long(workspace::WorkspacePaths{workspace::opened_root(folder)}.socket())) {
    slog::error(kTarget, *refused);
    return std::unexpected(errs::Error(*refused));
  }
  load_draft_connectors();
  auto ws = open_workspace(folder, options);
  if (!ws) return std::unexpected(ws.error());
  auto user_root = workspace::WorkspacePaths::user_root();
  bool drafts = connectors::draft_runs_allowed(build_kind(), folder, user_root);
  if (drafts) slog::warn(kTarget, "draft runs from the CLI are on (a debug engine on a test workspace)");
  auto endpoint = usage::endpoint(build_kind(), folder, user_root, unicode_env("TARVO_USAGE_API_BASE"));
  slog::info(kTarget,
             endpoint ? "usage events go to Mixpanel while sharing is on" : "usage events are off for this engine");
  // The one engine state; every later step shares it.
  api::StartOptions start;
  start.usage_endpoint = endpoint;
  start.revalidate_users = computed::revalidate_users;
  start.keychain = options.keychain;
  auto state = api::EngineState::create(std::move(*ws), std::move(start), drafts, runtime);
  // Moving per-item secrets runs on its own and never holds start-up.
  state->move_secrets_to_vault();
  slog::info(kTarget, "memory budget", {slog::num("budget_mb", state->admission().budget() / 1048576)});
  // The stop signals are caught before the socket exists: a SIGTERM sent as
  // soon as a client could connect, or on the "engine serving" line, stops
  // the engine gracefully instead of killing it (a stop asked before serving
  // starts makes serving return at once).
  rt::http::StopSource stop;
  // Declared before the signal wait, so it acts once that is gone.
  StopSignalsSwallowed swallowed;
  auto signals = rt::SignalWait::install(runtime, {SIGTERM, SIGINT});
  if (!signals) return std::unexpected(signals.error());
  signals->on_first([&stop](int) { stop.request_stop(); });
  // No request is answered before serving starts; connections wait in the backlog.
  const auto socket = state->workspace().paths().socket();
  auto listener = bind(runtime, state->workspace().paths());
  if (!listener) {
    slog::error(kTarget, "could not open the engine socket: " + listener.error().chain(),
                {slog::disp("socket", workspace::path_text(socket))});
    return std::unexpected(listener.error());
  }
  if (chat::enabled(*state)) chat::setup::warm_path();
  // Background work, none of it awaited here.
  scheduler::run(state);
  identity::resume_asked(*state);
  usage::run(runtime, state, state->usage(), state->control(), state->client());
  runtime.spawn_blocking([state]() mutable {
    if (auto r = jobs::keep_models_at_start(*state); !r) {
      slog::warn(kTarget, "startup kept-model check failed: " + r.error().chain());
    }
    state.reset();
  });
  slog::info(kTarget, "engine serving",
             {slog::disp("socket", workspace::path_text(socket)), slog::disp("workspace", state->workspace().id())});
  rt::http::ServeOptions serve_options;
  serve_options.body_limit = api::body_limit;
  serve_options.over_limit = api::body_over_limit;
  serve_options.limits = options.http;
  serve_options.served_past_cap = served_past_cap;
  // Buffered request bodies are memory the engine holds like a job's.
  serve_options.body_budget =
      body_budget(tarvo_ingest::memory::JobMemory::create(rt::executor(runtime), options.http.body_budget));
  swallowed.armed = true;
  auto served = rt::http::serve(runtime, std::move(*listener), api::router(state), serve_options, stop);
  // What still runs ends now, on record, while the runtime it runs on is
  // there: a sync left to the runtime's end recorded nothing (and was
  // "failed" at the next start even with its rows in), and a connector
  // test's long wait ended in a crash.
  if (!jobs::stop_everything(*state, kStopGrace)) {
    slog::warn(kTarget, "some work had not ended when the engine stopped; the next start records it as interrupted");
  }
  // An agent's child would outlive the engine and go on working (and
  // spending) where nobody reads it.
  chat::Chats::of(*state).close(kAgentGrace);
  // A failed server leaves the socket in place; a stopped one removes it.
  if (!served) return std::unexpected(served.error().context("serving the engine API"));
  std::error_code ec;
  std::filesystem::remove(socket, ec);
  slog::info(kTarget, "engine stopped");
  return {};
}

}  // namespace tarvo_engine::server
