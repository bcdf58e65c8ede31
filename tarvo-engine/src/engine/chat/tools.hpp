// engine/chat/tools.hpp: the command-line agents the chat may run (`claude`,
// `codex`), found on the PATH of the user's login shell, their versions and
// sign-in state, and a short-lived cache of what was found.
//
//   auto engines = setup::tools(false);   // [codex, claude], from the cache when it has a list
//   auto child_env = setup::child_environment();   // what a chat's child process gets
//
// Every child here runs for at most three seconds and gets an environment
// made from an allow-list, so no engine setting or secret reaches it.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat/setup.hpp"

namespace tarvo_engine::chat::setup {

struct EngineSetup {
  std::string id;  // "claude", "codex", "openai" or "openrouter"
  bool installed = false;
  std::optional<std::string> version;
  bool ready = false;
  std::optional<std::string> plan;
  std::optional<std::string> problem;
  bool operator==(const EngineSetup&) const = default;

  // Claude's readiness from the Anthropic key; unchanged when not installed.
  EngineSetup with_key_state(KeyState state) const;
};

// What a child process may see of the engine's environment: HOME, USER,
// LOGNAME, LANG, LC_*, TMPDIR, TERM, SHELL, and `path` as PATH.
std::vector<std::string> child_environment(std::string_view path);

// One run of `shell flag <print the PATH after a marker>`; the text after
// the last marker, or none when the shell fails, prints no marker or takes
// longer than `limit`.
std::optional<std::string> shell_path(const std::string& shell, const std::string& flag,
                                      std::chrono::milliseconds limit = std::chrono::seconds(3));
// The PATH of the shell (none: "/bin/zsh") as an interactive login shell,
// else as a login shell, followed by the usual folders under `home`; the
// usual folders alone when neither run gives one.
std::string login_path_of(const std::optional<std::string>& shell, const std::string& home,
                          std::chrono::milliseconds limit = std::chrono::seconds(3));
// login_path_of the user's SHELL and HOME, computed once per process; later
// callers wait for it and share the text.
std::string login_shell_path();
// Computes the login shell's PATH on a thread of its own; returns at once.
void warm_path();
// The PATH the chat's command-line agents are found on and run with: the
// one given to use_login_path, else login_shell_path.
std::string login_path();
// Puts `path` in place of the login shell's PATH for this process (tests
// and benches put their stand-in tools on it); none goes back to the shell's.
void use_login_path(std::optional<std::string> path);

// The tool's file on the login PATH (for `codex`, the ChatGPT app's copy
// first), or none.
std::optional<std::string> which(std::string_view tool, std::string_view path);
std::optional<std::string> which(std::string_view tool);
// The trimmed standard output of `tool --version`, within three seconds.
std::optional<std::string> tool_version(const std::string& tool);
// Starts `codex login` with its input and output on the null device and a
// thread that reaps it; returns once it runs. A refusal (400) "Codex is not
// installed." without the tool.
std::expected<void, errs::Error> start_codex_login();
// "ChatGPT plan" or "OpenAI API key" from `codex login status`, or none.
std::optional<std::string> codex_plan(std::string_view status);

EngineSetup claude_tool();
EngineSetup codex_tool();
// Both probes side by side: [codex, claude].
std::vector<EngineSetup> probe_engines();

// The engines list of at most 60 s ago, renewed by one background refresh
// once older; made now when empty or when `refresh`.
class ToolCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Probe = std::function<std::vector<EngineSetup>()>;
  ToolCache(Clock clock, Probe probe);
  ~ToolCache();
  std::vector<EngineSetup> tools(bool refresh);
  void store(std::vector<EngineSetup> list);
  // Waits until no background refresh runs (for tests and shutdown).
  void settle();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process's cache over probe_engines.
std::vector<EngineSetup> tools(bool refresh);

}  // namespace tarvo_engine::chat::setup
