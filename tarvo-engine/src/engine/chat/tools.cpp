#include "engine/chat/tools.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/chat/child.hpp"
#include "engine/chat/refusal.hpp"
#include "slog/slog.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace tarvo_engine::chat::setup {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tarvo_engine::chat::setup";
constexpr std::string_view kMarker = "@@PATH@@";
constexpr auto kChildLimit = 3s;
constexpr auto kCacheAge = 60s;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::move(fallback);
}

// The output of a child, collected by reader threads; the waiting side
// bounds the wait, so a child that keeps its output open cannot hold it.
struct Collected {
  std::mutex mutex;
  std::condition_variable done;
  std::string out, err;
  int open = 0;
};

void read_into(int fd, std::shared_ptr<Collected> c, std::string Collected::*into) {
  char buf[4096];
  std::string got;
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::lock_guard lock(c->mutex);
  (*c).*into = std::move(got);
  --c->open;
  c->done.notify_all();
}

struct ChildOutput {
  std::string out, err;
};

// Runs argv with the environment, standard input from /dev/null; none when
// it cannot start or does not close its output within the limit. A child
// still running at the limit, with its output closed or not, has its
// process group killed and is reaped.
std::optional<ChildOutput> run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     std::chrono::milliseconds limit, bool* timed_out = nullptr) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a time-out ends whatever the child started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto c = std::make_shared<Collected>();
  c->open = 2;
  std::thread(read_into, out[0], c, &Collected::out).detach();
  std::thread(read_into, err[0], c, &Collected::err).detach();
  std::unique_lock lock(c->mutex);
  const bool closed = c->done.wait_until(lock, deadline, [&] { return c->open == 0; });
  lock.unlock();
  int status = 0;
  bool reaped = false;
  if (closed) {
    // A child that closed its output may still run on: it is waited for
    // until the same limit, and what it printed stands.
    for (;;) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid || (got < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }
  if (timed_out) *timed_out = !closed;
  if (!closed) return std::nullopt;
  return ChildOutput{text::utf8_lossy(c->out), text::utf8_lossy(c->err)};
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string fallback_path(std::string_view home) {
  return fmt::format("{}/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", home);
}
std::string fallback_path() { return fallback_path(env_or("HOME", "")); }

std::optional<std::string> trimmed_text(std::string_view text) {
  auto t = text::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

EngineSetup EngineSetup::with_key_state(KeyState state) const {
  if (!installed) return *this;
  EngineSetup out = *this;
  out.ready = state == KeyState::Saved;
  out.plan = out.ready ? std::optional<std::string>("Anthropic API key") : std::nullopt;
  switch (state) {
    case KeyState::Saved:
      out.problem.reset();
      break;
    case KeyState::Missing:
      out.problem = "Add an Anthropic API key in Settings ▸ AI.";
      break;
    case KeyState::Waiting:
      out.problem =
          "Waiting for the Keychain. Click Always Allow in the macOS prompt for tarvo-engine, then press Check Again.";
      break;
  }
  return out;
}

std::vector<std::string> child_environment(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kKept{
      "HOME=", "USER=", "LOGNAME=", "LANG=", "TMPDIR=", "TERM=", "SHELL=", "LC_"};
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    for (auto kept : kKept) {
      if (entry.starts_with(kept)) {
        out.emplace_back(entry);
        break;
      }
    }
  }
  out.push_back(fmt::format("PATH={}", path));
  return out;
}

std::optional<std::string> shell_path(const std::string& shell, const std::string& flag,
                                      std::chrono::milliseconds limit) {
  bool late = false;
  auto run =
      run_child({shell, flag, R"(printf '\n@@PATH@@%s' "$PATH")"}, child_environment(fallback_path()), limit, &late);
  if (late) {
    slog::warn(kTarget, "chat: the login shell did not print its PATH in time",
               {slog::str("shell", shell), slog::str("flags", flag)});
  }
  if (!run) return std::nullopt;
  const auto at = run->out.rfind(kMarker);
  if (at == std::string::npos) return std::nullopt;
  return trimmed_text(std::string_view(run->out).substr(at + kMarker.size()));
}

std::string login_path_of(const std::optional<std::string>& shell_given, const std::string& home,
                          std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const std::string shell = shell_given.value_or("/bin/zsh");
  std::string flag = "-ilc";
  auto found = shell_path(shell, flag, limit);
  if (!found) {
    flag = "-lc";
    found = shell_path(shell, flag, limit);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  slog::info(kTarget, "chat: read the login-shell PATH",
             {slog::str("shell", shell), slog::str("flags", flag), slog::flag("found", found.has_value()),
              slog::num("ms", static_cast<std::uint64_t>(ms.count()))});
  return found ? fmt::format("{}:{}", *found, fallback_path(home)) : fallback_path(home);
}

std::string login_shell_path() {
  static std::once_flag once;
  // Never freed: warm_path's detached thread may still be setting it while
  // the process exits and runs the destructors of its statics.
  static std::string* const path = new std::string;
  std::call_once(once, [] {
    const char* shell = std::getenv("SHELL");
    *path = login_path_of(shell ? std::optional<std::string>(shell) : std::nullopt, env_or("HOME", ""));
  });
  return *path;
}

void warm_path() {
  std::thread([] { (void)login_shell_path(); }).detach();
}

namespace {
std::mutex given_mutex;
std::optional<std::string> given_path;
}  // namespace

std::string login_path() {
  {
    std::lock_guard lock(given_mutex);
    if (given_path) return *given_path;
  }
  return login_shell_path();
}

void use_login_path(std::optional<std::string> path) {
  std::lock_guard lock(given_mutex);
  given_path = std::move(path);
}

std::optional<std::string> which(std::string_view tool, std::string_view path) {
  if (tool == "codex") {
    constexpr std::string_view kApp = "Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex";
    if (const std::string root = fmt::format("/{}", kApp); is_file(root)) return root;
    if (const char* home = std::getenv("HOME")) {
      if (auto in_home = (std::filesystem::path(home) / kApp).string(); is_file(in_home)) return in_home;
    }
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    auto colon = path.find(':', start);
    auto entry = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!entry.empty()) {
      // A relative entry names a folder of the engine's working folder; the
      // agents start in folders of their own, so the path they are run by
      // is made whole here.
      if (auto file = (std::filesystem::path(entry) / tool).string(); is_file(file)) {
        std::error_code ec;
        auto whole = std::filesystem::absolute(file, ec).lexically_normal();
        return ec ? file : whole.string();
      }
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<std::string> which(std::string_view tool) { return which(tool, login_path()); }

std::optional<std::string> tool_version(const std::string& tool) {
  auto run = run_child({tool, "--version"}, child_environment(login_path()), kChildLimit);
  if (!run) return std::nullopt;
  return trimmed_text(run->out);
}

std::expected<void, errs::Error> start_codex_login() {
  const std::string path = login_path();
  auto found = which("codex", path);
  if (!found) return std::unexpected(refusal(400, "Codex is not installed."));
  auto child = Child::start(
      {.argv = {*found, "login"}, .env = child_environment(path), .output_pipe = false, .error_pipe = false});
  if (!child) return std::unexpected(std::move(child.error()).context("starting codex login"));
  std::thread([child = std::make_shared<Child>(std::move(*child))] { child->wait(); }).detach();
  return {};
}

std::optional<std::string> codex_plan(std::string_view status) {
  if (status.find("ChatGPT") != std::string_view::npos) return "ChatGPT plan";
  if (text::ascii_lower(status).find("api key") != std::string::npos) return "OpenAI API key";
  return std::nullopt;
}

EngineSetup claude_tool() {
  auto found = which("claude");
  if (!found) return {"claude", false, std::nullopt, false, std::nullopt, "Claude Code is not installed."};
  return {"claude", true, tool_version(*found), false, std::nullopt, std::nullopt};
}

EngineSetup codex_tool() {
  auto found = which("codex");
  if (!found) return {"codex", false, std::nullopt, false, std::nullopt, "Codex is not installed."};
  auto status = run_child({*found, "login", "status"}, child_environment(login_path()), kChildLimit);
  auto plan = codex_plan(status ? status->out + status->err : std::string());
  std::optional<std::string> problem;
  if (!plan) problem = "Codex is not signed in. Run `codex login` in Terminal.";
  return {"codex", true, tool_version(*found), plan.has_value(), plan, problem};
}

std::vector<EngineSetup> probe_engines() {
  EngineSetup claude;
  std::thread side([&] { claude = claude_tool(); });
  EngineSetup codex = codex_tool();
  side.join();
  return {std::move(codex), std::move(claude)};
}

struct ToolCache::Impl {
  Clock clock;
  Probe probe;
  std::mutex mutex;
  std::condition_variable settled;
  std::optional<std::pair<std::vector<EngineSetup>, std::chrono::steady_clock::time_point>> held;
  std::atomic<bool> refreshing = false;

  void store(std::vector<EngineSetup> list) {
    std::lock_guard lock(mutex);
    held.emplace(std::move(list), clock());
  }
};

ToolCache::ToolCache(Clock clock, Probe probe) : impl_(std::make_shared<Impl>()) {
  impl_->clock = std::move(clock);
  impl_->probe = std::move(probe);
}

ToolCache::~ToolCache() { settle(); }

void ToolCache::store(std::vector<EngineSetup> list) { impl_->store(std::move(list)); }

std::vector<EngineSetup> ToolCache::tools(bool refresh) {
  if (!refresh) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->held) {
      auto [list, at] = *impl_->held;
      lock.unlock();
      bool clear = false;
      if (impl_->clock() - at >= kCacheAge && impl_->refreshing.compare_exchange_strong(clear, true)) {
        std::thread([impl = impl_] {
          // The flag is cleared on every path, so a failed probe cannot stop
          // later refreshes.
          try {
            impl->store(impl->probe());
          } catch (const std::exception& e) {
            slog::error(kTarget, fmt::format("chat: the engines' refresh stopped: {}", e.what()));
          }
          std::lock_guard done(impl->mutex);
          impl->refreshing = false;
          impl->settled.notify_all();
        }).detach();
      }
      return list;
    }
  }
  auto list = impl_->probe();
  impl_->store(list);
  return list;
}

void ToolCache::settle() {
  std::unique_lock lock(impl_->mutex);
  impl_->settled.wait(lock, [&] { return !impl_->refreshing.load(); });
}

std::vector<EngineSetup> tools(bool refresh) {
  static ToolCache cache([] { return std::chrono::steady_clock::now(); }, probe_engines);
  return cache.tools(refresh);
}

}  // namespace tarvo_engine::chat::setup
