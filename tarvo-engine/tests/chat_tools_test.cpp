// The command-line agents' discovery: the login shell's PATH after its last
// marker, bounded shell runs, finding tools on a PATH, the sign-in plan, the
// environment children get, Claude's readiness by its key, and the cache of
// the engines list.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/chat/tools.hpp"
#include "slog/slog.hpp"
#include "support/temp_dir.hpp"

namespace tarvo_engine::chat::setup {
namespace {

using namespace std::chrono_literals;

std::string script(const std::filesystem::path& at, const std::string& body) {
  {
    std::ofstream out(at);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(at.c_str(), 0755);
  return at.string();
}

TEST(ChatLoginPath, TheTextAfterTheLastMarkerIsThePath) {
  test::TempDir dir;
  struct Case {
    const char* name;
    const char* body;  // the fake shell; $2 is the command the engine asks it to run
    std::optional<std::string> want;
  } cases[] = {
      {"runs the command", R"(PATH=/opt/a:/opt/b; export PATH; eval "$2")", "/opt/a:/opt/b"},
      {"start-up chatter and an early marker",
       R"(echo 'hello'; printf '@@PATH@@/wrong\n'; PATH=/right; export PATH; eval "$2")", "/right"},
      {"no marker", "echo nothing", std::nullopt},
      {"empty path", R"(printf '\n@@PATH@@  \n')", std::nullopt},
      {"fails", "exit 3", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto shell = script(dir.path() / ("sh" + std::to_string(n++)), c.body);
    EXPECT_EQ(shell_path(shell, "-lc"), c.want) << c.name;
  }
  EXPECT_EQ(shell_path((dir.path() / "absent").string(), "-lc"), std::nullopt);
}

TEST(ChatLoginPath, AShellThatHangsIsKilledAtTheLimit) {
  test::TempDir dir;
  // The shell starts a child that keeps the output open as well.
  auto shell = script(dir.path() / "hang", "sleep 30 & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell_path(shell, "-ilc", 100ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A run that closes its output and then hangs holds no caller past the
// limit either: what it printed still counts, and its group is ended.
TEST(ChatLoginPath, ARunThatClosesItsOutputAndHangsIsKilledAtTheLimit) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"after its PATH", R"(eval "$2"; exec >/dev/null 2>&1; /bin/sleep 30)", "/opt/a"},
      {"before any PATH", "exec >/dev/null 2>&1; /bin/sleep 30", std::nullopt},
      {"waiting on a child of its own", R"(eval "$2"; exec >/dev/null 2>&1; /bin/sleep 30 & wait)", "/opt/a"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto shell = script(dir.path() / ("closes" + std::to_string(n++)), "PATH=/opt/a; export PATH; " + c.body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shell_path(shell, "-lc", 200ms), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
  }
  // The version and sign-in runs of the setup go the same way.
  auto tool = script(dir.path() / "codex", "echo 0.9.1; exec >/dev/null 2>&1; /bin/sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tool_version(tool), "0.9.1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ChatLoginPath, AHangingInteractiveRunFallsBackToTheLoginRunThenToTheUsualFolders) {
  test::TempDir dir;
  slog::Capture cap;
  // Hangs when asked for an interactive login run, answers a plain login run.
  auto shell =
      script(dir.path() / "sh", R"(if [ "$1" = "-ilc" ]; then sleep 30; fi; PATH=/login; export PATH; eval "$2")");
  const std::string usual = "/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  EXPECT_EQ(login_path_of(shell, "/home/u", 100ms), "/login:" + usual);
  EXPECT_EQ(cap.count("chat: the login shell did not print its PATH in time"), 1u);
  auto silent = script(dir.path() / "silent", "exit 0");
  EXPECT_EQ(login_path_of(silent, "/home/u", 100ms), usual);
  // No SHELL runs /bin/zsh, and where it is not installed the usual folders remain.
  const auto zsh = login_path_of(std::nullopt, "/home/u", 3s);
  EXPECT_TRUE(zsh.ends_with(usual)) << zsh;
  bool named = false;
  for (const auto& r : cap.records()) named = named || r.line.find("/bin/zsh") != std::string::npos;
  EXPECT_TRUE(named);
}

// The shared PATH is still whole while the process exits: the thread that
// warms it is detached and may read or set it after main has returned.
TEST(ChatLoginPath, TheSharedPathOutlivesTheExitOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // No such shell: the usual folders under HOME, a text on the heap.
        ::setenv("SHELL", "/nonexistent/sh", 1);
        ::setenv("HOME", "/home/u", 1);
        // Registered before the path is first made, so this runs after the
        // destructors of the statics made later, as a late reader would.
        std::atexit([] {
          const bool whole =
              login_shell_path() == "/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
          std::_Exit(whole ? 0 : 3);
        });
        (void)login_shell_path();
        std::exit(1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ChatTools, WhichWalksThePathSkippingEmptyEntries) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  std::filesystem::create_directories(dir.path() / "c" / "claude");  // a folder is no tool
  auto tool = script(dir.path() / "b" / "claude", "echo 2.1.0");
  const std::string path =
      fmt::format("{}::{}:{}", (dir.path() / "a").string(), (dir.path() / "c").string(), (dir.path() / "b").string());
  EXPECT_EQ(which("claude", path), tool);
  EXPECT_EQ(which("claude", ""), std::nullopt);
  EXPECT_EQ(which("nope", path), std::nullopt);
  EXPECT_EQ(tool_version(tool), "2.1.0");
  EXPECT_EQ(tool_version(script(dir.path() / "quiet", "echo only-on-stderr >&2")), std::nullopt);
}

// A relative entry of the PATH is found from the engine's working folder,
// and the tool's path is given whole: the agents start in folders of their
// own, where the relative path would name another file or none.
TEST(ChatTools, AToolOnARelativeEntryIsGivenByItsWholePath) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "rel");
  auto tool = script(dir.path() / "rel" / "claude", "echo 2.1.0");
  const auto was = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto found = which("claude", "rel:/nonexistent");
  const auto dotted = which("claude", "./rel");
  std::filesystem::current_path(was);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(std::filesystem::path(*found).is_absolute()) << *found;
  EXPECT_TRUE(std::filesystem::equivalent(*found, tool)) << *found;
  ASSERT_TRUE(dotted.has_value());
  EXPECT_TRUE(std::filesystem::path(*dotted).is_absolute()) << *dotted;
  EXPECT_TRUE(std::filesystem::equivalent(*dotted, tool)) << *dotted;
}

TEST(ChatTools, ThePlanComesFromTheSignInStatus) {
  struct Case {
    const char* status;
    std::optional<std::string> plan;
  } cases[] = {{"Logged in using ChatGPT", "ChatGPT plan"},
               {"Logged in using an API KEY - sk-***", "OpenAI API key"},
               {"ChatGPT, and an api key too", "ChatGPT plan"},
               {"Not logged in", std::nullopt},
               {"chatgpt", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(codex_plan(c.status), c.plan) << c.status;
}

TEST(ChatTools, ChildrenSeeOnlyTheAllowedEnvironment) {
  ::setenv("TARVO_CANARY_SECRET", "canary-1", 1);
  ::setenv("ANTHROPIC_AUTH_TOKEN", "canary-2", 1);
  ::setenv("LC_TIME", "C", 1);
  auto env = child_environment("/login/bin");
  ::unsetenv("TARVO_CANARY_SECRET");
  ::unsetenv("ANTHROPIC_AUTH_TOKEN");
  for (const auto& e : env) {
    EXPECT_EQ(e.find("canary"), std::string::npos) << e;
    EXPECT_FALSE(e.starts_with("PATH=") && e != "PATH=/login/bin") << e;
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "LC_TIME=C"), env.end());
  // The login shell itself runs with that environment.
  test::TempDir dir;
  auto shell = script(dir.path() / "sh", R"(printf '@@PATH@@%s-%s' "${TARVO_CANARY_SECRET:-none}" "${LC_TIME:-}")");
  ::setenv("TARVO_CANARY_SECRET", "canary-1", 1);
  EXPECT_EQ(shell_path(shell, "-lc"), "none-C");
  ::unsetenv("TARVO_CANARY_SECRET");
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/login/bin"), env.end());
}

TEST(ChatTools, ClaudeIsReadyOnlyWithItsKey) {
  const EngineSetup found{"claude", true, "2.1.0", false, std::nullopt, std::nullopt};
  const EngineSetup missing{"claude", false, std::nullopt, false, std::nullopt, "Claude Code is not installed."};
  struct Case {
    KeyState state;
    EngineSetup want;
  } cases[] = {
      {KeyState::Saved, {"claude", true, "2.1.0", true, "Anthropic API key", std::nullopt}},
      {KeyState::Missing, {"claude", true, "2.1.0", false, std::nullopt, "Add an Anthropic API key in Settings ▸ AI."}},
      {KeyState::Waiting,
       {"claude", true, "2.1.0", false, std::nullopt,
        "Waiting for the Keychain. Click Always Allow in the macOS prompt for tarvo-engine, then press Check Again."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found.with_key_state(c.state), c.want) << key_state_name(c.state);
    EXPECT_EQ(missing.with_key_state(c.state), missing);
  }
}

TEST(ChatTools, TheListIsCachedAndRefreshedOnceInTheBackground) {
  std::atomic<std::int64_t> seconds = 0;
  std::atomic<int> probes = 0;
  std::mutex gate;
  gate.lock();  // the second probe waits here until the test lets it go
  ToolCache cache([&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); },
                  [&] {
                    const int n = ++probes;
                    if (n == 2) std::lock_guard hold(gate);
                    return std::vector<EngineSetup>{{"codex", n > 0, std::to_string(n)}};
                  });
  EXPECT_EQ(cache.tools(false).front().version, "1");  // made before it returns
  seconds = 59;
  EXPECT_EQ(cache.tools(false).front().version, "1");
  EXPECT_EQ(probes, 1);
  seconds = 61;
  EXPECT_EQ(cache.tools(false).front().version, "1");  // stale, at once, one refresh started
  EXPECT_EQ(cache.tools(false).front().version, "1");  // during the refresh: no second one
  gate.unlock();
  cache.settle();
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(cache.tools(false).front().version, "2");
  EXPECT_EQ(cache.tools(true).front().version, "3");  // an explicit refresh probes now
}

}  // namespace
}  // namespace tarvo_engine::chat::setup
