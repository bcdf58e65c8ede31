// End-to-end tests of the executable: command line, start-up and shutdown.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "rt/http_client.hpp"
#include "support/process.hpp"

namespace {

using test::Process;
using test::TempDir;
using ::testing::HasSubstr;

// Permissions and file type of the path itself: lstat does not follow a symbolic link. A path that
// cannot be examined gives 0, which matches no file type and no expected permissions, so a missing
// file fails the caller's check instead of throwing.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(Cli, VersionPrintsOneLineAndCreatesNoLogFolder) {
  TempDir t;
  Process p({"version"}, test::engine_environment(t), t.path() / "run");
  ASSERT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), "0.3.16 (20261213100558-7d5e05)\n");
  EXPECT_EQ(p.err(), "");
  EXPECT_FALSE(std::filesystem::exists(t.path() / "logs"));
}

// Runs each command line in a folder of its own and checks exit status, both output streams and
// the absence of a log folder. Status 2 marks a command line the parser refuses, 0 one it answers
// itself with help or the version.
TEST(Cli, ParserOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // substring expected on stdout ("" = stdout empty)
    const char* err;  // substring expected on stderr ("" = stderr empty)
  } cases[] = {
      {{}, 2, "", "The Tarvo Local engine."},
      {{"--help"}, 0, "Open the workspace and serve the engine API on its socket", ""},
      {{"--version"}, 0, "tarvo-engine 0.3.16", ""},
      {{"-V"}, 0, "tarvo-engine 0.3.16", ""},
      {{"serve", "/tmp/somewhere"}, 2, "", "error"},
      {{"bogus"}, 2, "", "error"},
      {{"serve", "--workspace"}, 2, "", "error"},
      {{"mcp", "--nope"}, 2, "", "error"},
      // A value that is another option is a missing value, never a folder or
      // a chat of that name.
      {{"serve", "--workspace", "--help"}, 2, "", "--workspace: 1 required TEXT missing"},
      {{"serve", "--workspace", "--"}, 2, "", "--workspace: 1 required TEXT missing"},
      {{"mcp", "--workspace", "-h"}, 2, "", "--workspace: 1 required TEXT missing"},
      {{"mcp", "--workspace", "ws", "--chat", "--version"}, 2, "", "--chat: 1 required TEXT missing"},
  };
  for (const auto& c : cases) {
    TempDir t;
    Process p(c.args, test::engine_environment(t), t.path() / "run");
    // The arguments joined by spaces, to tell the rows apart in a failure message. The row without
    // arguments leaves it empty.
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    ASSERT_EQ(p.wait(), c.status) << name;
    // An empty expectation is the stricter one: the stream must hold nothing at all, while any
    // other text need only occur somewhere in it. The same goes for stderr below.
    if (*c.out)
      EXPECT_THAT(p.out(), HasSubstr(c.out)) << name;
    else
      EXPECT_EQ(p.out(), "") << name;
    if (*c.err)
      EXPECT_THAT(p.err(), HasSubstr(c.err)) << name;
    else
      EXPECT_EQ(p.err(), "") << name;
    // The folder is new for each row, so a log folder here could only come from this command.
    EXPECT_FALSE(std::filesystem::exists(t.path() / "logs")) << name;
  }
}

// An option whose value is another option is refused in the very words the
// parser has for the value left off, word for word.
TEST(Cli, AValueThatIsAnOptionIsRefusedAsAMissingValue) {
  // The checks below index args up to [2] and missing up to [1], so a new row needs at least three
  // and two words.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> missing;  // the same command with the value left off
  } cases[] = {
      {{"serve", "--workspace", "--help"}, {"serve", "--workspace"}},
      {{"mcp", "--workspace", "-h", "--chat", "c"}, {"mcp", "--workspace"}},
      {{"mcp", "--chat", "--", "x"}, {"mcp", "--chat"}},
      {{"serve", "--chat", "--help"}, {"serve", "--chat"}},
  };
  for (const auto& c : cases) {
    TempDir t;
    Process missing(c.missing, test::engine_environment(t), t.path() / "missing");
    ASSERT_EQ(missing.wait(), 2);
    Process p(c.args, test::engine_environment(t), t.path() / "run");
    ASSERT_EQ(p.wait(), 2) << c.args[1] << " " << c.args[2];
    // Without this, two runs that both printed nothing would pass the comparison that follows.
    EXPECT_THAT(missing.err(), HasSubstr("error: ")) << c.missing[1];
    EXPECT_EQ(p.err(), missing.err()) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(p.out(), "");
  }
}

TEST(Cli, AnotherDuckDbReleaseFailsStartUp) {
  // The sentence is expected twice, after "Error: " on stderr and after "ERROR tarvo_engine: " in
  // the log, so it is built once without either prefix.
  const std::string sentence = std::string("this engine was built for DuckDB ") + TARVO_DUCKDB_VERSION +
                               ", but the DuckDB library it loaded is v1.4.4";
  // A sanitizer build's runtime would refuse the preloaded library before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept and the new one is joined with a colon, which is left out when
  // there are none: "a=1" becomes "a=1:verify_asan_link_order=0", while unset or empty gives
  // "verify_asan_link_order=0" alone.
  std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  // The loader splits LD_PRELOAD at spaces, so it names the library alone
  // and the library path says where it lies, whatever the folder is called.
  const std::filesystem::path other = TARVO_OTHER_DUCKDB;
  for (const char* command : {"serve", "mcp"}) {
    TempDir t;
    auto ws = t.path() / "ws";
    Process p({command, "--workspace", ws.string()},
              test::engine_environment(t, {{"LD_PRELOAD", other.filename().string()},
                                           {"LD_LIBRARY_PATH", other.parent_path().string()},
                                           {"ASAN_OPTIONS", asan_options}}),
              t.path() / "run");
    // Status 1 is a failure at start-up, as opposed to the 2 of a refused command line.
    ASSERT_EQ(p.wait(), 1) << command << ": " << p.err();
    EXPECT_THAT(p.err(), HasSubstr("Error: " + sentence)) << command;
    // The two commands log to different files in the same folder.
    auto log = test::read_file(t.path() / "logs" / (std::string(command) == "serve" ? "engine.log" : "mcp.log"));
    EXPECT_THAT(log, HasSubstr("ERROR tarvo_engine: " + sentence)) << command;
    // The release must be compared before the workspace folder is made, so that a mismatched
    // library never gets to its databases.
    EXPECT_FALSE(std::filesystem::exists(ws)) << command << ": the workspace was opened";
  }
}

TEST(Cli, NeitherHomeNorLogDirIsAnError) {
  TempDir t;
  // Both variables have to go: with a log folder named, the engine would have no need of HOME to
  // find one.
  auto env = test::environment({{"TARVO_LOG_DIR", std::nullopt}, {"HOME", std::nullopt}});
  Process p({"serve", "--workspace", (t.path() / "ws").string()}, env, t.path() / "run");
  ASSERT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), "Error: HOME is not set\n");
  EXPECT_FALSE(std::filesystem::exists(t.path() / "ws"));
}

TEST(Cli, LogFolderThatCannotBeCreated) {
  TempDir t;
  // A regular file as the parent makes creating the folder fail for every user, root included,
  // which a permission bit would not. The unnamed stream is closed at the end of the statement, so
  // the file is complete before the engine starts.
  std::ofstream(t.path() / "file") << "x";
  Process p({"serve", "--workspace", (t.path() / "ws").string()},
            test::engine_environment(t, {{"TARVO_LOG_DIR", (t.path() / "file" / "logs").string()}}), t.path() / "run");
  ASSERT_EQ(p.wait(), 1);
  // The system's own words for the cause are left unchecked; the heading and the indent before
  // them are part of the expected format.
  EXPECT_THAT(p.err(), HasSubstr("Error: creating " + (t.path() / "file" / "logs").string() + "\n\nCaused by:\n    "));
}

TEST(Cli, McpWhoseInputEndsAtOnceFails) {
  TempDir t;
  Process p({"mcp", "--workspace", (t.path() / "ws").string(), "--chat", "c1"}, test::engine_environment(t),
            t.path() / "run");
  ASSERT_EQ(p.wait(), 1);
  EXPECT_THAT(p.err(), HasSubstr("Error: starting the MCP server\n"));
  EXPECT_EQ(p.out(), "");
  EXPECT_THAT(test::read_file(t.path() / "logs" / "mcp.log"), HasSubstr("starting the MCP server"));
  EXPECT_FALSE(std::filesystem::exists(t.path() / "ws")) << "the MCP server opens no workspace";
}

// Fixture for tests that run the engine on one workspace. The temporary folder is a member, so it
// outlives the processes, which are locals of the test bodies.
class Serve : public ::testing::Test {
 protected:
  TempDir t;
  std::filesystem::path ws() const { return t.path() / "ws"; }
  std::filesystem::path log() const { return t.path() / "logs" / "engine.log"; }
  // Returns as soon as the process is created, so a test must wait with serving() before it looks
  // at the workspace. A test that starts several engines gives each its own run name, and env adds
  // to or replaces the usual variables.
  std::unique_ptr<Process> start(const std::string& run = "run",
                                 std::map<std::string, std::optional<std::string>> env = {}) {
    return std::make_unique<Process>(std::vector<std::string>{"serve", "--workspace", ws().string()},
                                     test::engine_environment(t, env), t.path() / run);
  }
  // Searches the whole log, so a line left by an earlier engine in the same file counts too. After
  // a restart on the same log, a test has to look for a second line itself.
  bool serving(const std::filesystem::path& logfile) {
    return test::eventually([&] { return test::read_file(logfile).find("engine serving") != std::string::npos; });
  }
};

TEST_F(Serve, NewFolderStartsServesAndStops) {
  // The folder exists beforehand with a leftover in its spool and mode 0755, so the checks below
  // show that start-up empties the spool and narrows the mode to 0700.
  std::filesystem::create_directories(ws() / "spool" / "old");
  std::ofstream(ws() / "spool" / "old" / "left.ndjson") << "{}";
  ::chmod(ws().c_str(), 0755);

  auto p = start();
  ASSERT_TRUE(serving(log())) << test::read_file(log()) << p->err();

  // The mask drops the file type: a directory of mode 040700 leaves 0700.
  EXPECT_EQ(mode_of(ws()) & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_regular_file(ws() / "engine.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(ws() / "spool"));
  EXPECT_TRUE(std::filesystem::is_empty(ws() / "spool"));
  for (auto f : {"control.sqlite", "brain.sqlite", "warehouse.duckdb"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(ws() / f)) << f;
  }
  auto sock = ws() / "engine.sock";
  EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
  EXPECT_EQ(mode_of(sock) & 0777, 0600u);

  auto unknown = rt::http::request_unix(sock, "GET", "/v1/nope");
  ASSERT_TRUE(unknown) << unknown.error().chain();
  EXPECT_EQ(unknown->status, 404u);
  EXPECT_EQ(unknown->body, R"({"error":"unknown endpoint"})");

  auto status = rt::http::request_unix(sock, "GET", "/v1/update/prepare");
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->status, 200u);
  EXPECT_EQ(status->body, R"({"holding":false,"ready":true,"running":[]})");

  p->signal(SIGTERM);
  // Status 0 shows that the signal was handled as an orderly stop; a process ended by SIGTERM
  // itself is reported as 143, as in the waiting test below.
  ASSERT_EQ(p->wait(), 0) << p->err();
  EXPECT_FALSE(std::filesystem::exists(sock));

  auto text = test::read_file(log());
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 2u);
  // The level is padded to five characters, so INFO and WARN carry a leading space and follow the
  // time after two spaces, while ERROR follows after one.
  const std::regex line_format(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S.*$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line_format)) << l;
  EXPECT_THAT(lines.front(), HasSubstr(" INFO tarvo_engine: engine starting version=\"0.3.16\" "
                                       "build=\"20261213100558-7d5e05\" root=" +
                                       ws().string()));
  // The chat's warm-up of the login shell's PATH runs on a thread of its own
  // and may log after the stop; every other line comes before it.
  std::vector<std::string> own;
  for (const auto& l : lines) {
    if (l.find(" tarvo_engine::chat::setup: ") == std::string::npos) own.push_back(l);
  }
  ASSERT_FALSE(own.empty());
  EXPECT_THAT(own.back(), HasSubstr(" INFO tarvo_engine: engine stopped"));
  EXPECT_THAT(text, HasSubstr("tarvo_engine: usage events are off for this engine"));
  EXPECT_THAT(text, HasSubstr("tarvo_engine: memory budget budget_mb="));
  EXPECT_THAT(text, HasSubstr("tarvo_engine: engine serving socket=" + sock.string() + " workspace="));
  // ESC followed by "[" begins a terminal colour sequence, which has no place in a log file.
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
}

// A lock file removed by hand (a "stale lock" clean-up) no longer tells a
// second engine that one serves the folder; the warehouse's own lock still
// does, and the spool is emptied only once that lock is held too. It was
// emptied first, under the engine serving the folder.
TEST_F(Serve, ASecondEngineAfterTheLockFileWasRemovedLeavesTheSpool) {
  auto first = start("one");
  ASSERT_TRUE(serving(log()));
  // Written after the first engine serves, since its own start-up empties the spool.
  std::ofstream(ws() / "spool" / "busy") << "x";
  std::filesystem::remove(ws() / "engine.lock");
  // A log folder of its own keeps the second engine's lines out of the log the first one writes.
  auto second = start("two", {{"TARVO_LOG_DIR", (t.path() / "logs2").string()}});
  // With the lock file gone the second engine does not wait for the first but gives up, so this
  // wait returns while the first still serves.
  EXPECT_NE(second->wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(ws() / "spool" / "busy"));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(Serve, SecondEngineWaitsAndNeverTouchesTheSocket) {
  auto first = start("one");
  ASSERT_TRUE(serving(log()));
  struct stat before {};
  ASSERT_EQ(::stat((ws() / "engine.sock").c_str(), &before), 0);

  std::ofstream(ws() / "spool" / "busy") << "x";
  auto second_log = t.path() / "logs2" / "engine.log";
  auto second = start("two", {{"TARVO_LOG_DIR", (t.path() / "logs2").string()}});
  // This line shows that the second engine has reached the lock. Checking the socket and the spool
  // earlier would prove nothing, as it might not have come that far.
  ASSERT_TRUE(test::eventually(
      [&] { return test::read_file(second_log).find("waiting until it stops") != std::string::npos; }));
  auto text = test::read_file(second_log);
  EXPECT_THAT(text, HasSubstr(" WARN tarvo_engine: another qel engine is already serving " + ws().string() +
                              ": waiting until it stops"));

  struct stat after {};
  ASSERT_EQ(::stat((ws() / "engine.sock").c_str(), &after), 0);
  // The same inode means the socket file was not removed and bound anew.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(std::filesystem::exists(ws() / "spool" / "busy"));

  // No handler is installed while it waits: SIGTERM ends it at once.
  second->signal(SIGTERM);
  // Death by a signal is reported as 128 plus its number, here 128 + 15 = 143. A handler that
  // stopped in order would have given 0.
  EXPECT_EQ(second->wait(), 128 + SIGTERM);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(Serve, StaleSocketIsReplacedAndDirectoryIsRefused) {
  {
    auto p = start("a");
    ASSERT_TRUE(serving(log()));
    // SIGKILL cannot be caught, so the engine has no chance to remove its socket. Waiting for its
    // end makes sure it holds no lock when the next one starts.
    p->signal(SIGKILL);
    p->wait();
  }
  ASSERT_TRUE(std::filesystem::exists(ws() / "engine.sock"));
  auto p = start("b");
  // Both engines write to one log, so serving() would be true at once from the first one's line.
  // Finding the first and the last match at different places means there are two.
  ASSERT_TRUE(test::eventually([&] {
    auto t2 = test::read_file(log());
    return t2.rfind("engine serving") != std::string::npos && t2.find("engine serving") != t2.rfind("engine serving");
  }));
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(), 0);

  // The clean stop above removed the socket, which leaves its name free for a directory. The child
  // keeps that directory from being empty, as an empty one could be removed like a file.
  std::filesystem::create_directories(ws() / "engine.sock" / "x");
  auto q = start("c");
  ASSERT_EQ(q->wait(), 1);
  EXPECT_THAT(q->err(), HasSubstr("Error: removing " + (ws() / "engine.sock").string()));
  EXPECT_THAT(test::read_file(log()), HasSubstr("ERROR tarvo_engine: could not open the engine socket: removing "));
}

TEST_F(Serve, DraftsVariableIsIgnoredByAReleaseEngine) {
  // The variable names a folder that is never created; the engine must still serve and stop with
  // 0, leaving just a warning in its log.
  auto p = start("a", {{"TARVO_DRAFT_CONNECTORS", (t.path() / "drafts").string()}});
  ASSERT_TRUE(serving(log()));
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(), 0);
  EXPECT_THAT(test::read_file(log()),
              HasSubstr(" WARN tarvo_engine: TARVO_DRAFT_CONNECTORS is ignored: release engines never load drafts"));
}

}  // namespace
