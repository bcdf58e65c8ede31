// support/process.hpp: runs the built executable for end-to-end tests.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace test {

inline std::filesystem::path engine_binary() {
  if (const char* dir = std::getenv("TARVO_BINARY_DIR")) return std::filesystem::path(dir) / "bin" / "tarvo-engine";
  // Test executables live in <build>/tests, the engine in <build>/bin.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "tarvo-engine";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The current environment with changes: a value of nullopt removes the name.
inline std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The environment of an engine started by a test: its log folder and home
// inside `t`, and none of the user's own engine settings, nor the session
// bus through which it would reach the user's keyring; `more` changes it
// further.
inline std::vector<std::string> engine_environment(const TempDir& t,
                                                   std::map<std::string, std::optional<std::string>> more = {}) {
  std::map<std::string, std::optional<std::string>> changes = {
      {"TARVO_LOG_DIR", (t.path() / "logs").string()},
      {"HOME", (t.path() / "home").string()},
      {"XDG_DATA_HOME", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"TARVO_WORKSPACE_DIR", std::nullopt},
      {"TARVO_DRAFT_CONNECTORS", std::nullopt},
      {"TARVO_LOG", std::nullopt},
      {"NO_COLOR", std::nullopt},
  };
  for (auto& [k, v] : more) changes[k] = v;
  return environment(changes);
}

class Process {
 public:
  // Runs `program` (the engine when not given) with `args`, in the folder
  // `cwd` when one is given.
  Process(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& out_dir,
          const std::filesystem::path& program = engine_binary(), const std::filesystem::path& cwd = {})
      : out_(std::filesystem::absolute(out_dir) / "stdout"), err_(std::filesystem::absolute(out_dir) / "stderr") {
    std::filesystem::create_directories(out_dir);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    std::string bin = program.string();
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Tests may block signals; the engine must start with the defaults.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Without a child (its start failed) nothing is signalled: -1 would
  // reach every process the user runs.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status, or nothing when it has not ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (status_ || pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Text with bytes that are not printable ASCII written as \xNN.
inline std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Waits until pred() holds or the limit passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace test
