// End-to-end tests of a served engine: large bodies, a stop signal at the
// first moment, and the modes of what it writes beside the workspace.
#include <chrono>
#include <csignal>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "engine/platform/keychain_file.hpp"
#include "rt/http_client.hpp"
#include "support/process.hpp"

namespace {

using test::Process;
using test::TempDir;
using ::testing::HasSubstr;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Waits until the log tells of `times` engines serving.
bool serving(const std::filesystem::path& log, std::size_t times = 1) {
  return test::eventually([&] {
    std::string text = test::read_file(log);
    std::size_t seen = 0;
    for (auto at = text.find("engine serving"); at != std::string::npos; at = text.find("engine serving", at + 1))
      ++seen;
    return seen >= times;
  });
}

// An app event whose properties hold `keys` distinct keys: 150,000 of them
// come to about 1.4 MB, under the body limit.
std::string many_keyed_event(std::size_t keys) {
  std::string body = R"({"event":"App Opened","properties":{)";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) body += ',';
    body += fmt::format("\"{:x}\":1", i);
  }
  body += "}}";
  return body;
}

constexpr const char* kRefusedProperties =
    R"({"error":"App Opened does not take the property 0, or its value is not short text, a number or true/false."})";

// A request written whole on a connection of its own, whose answer is read
// later.
class SentRequest {
 public:
  SentRequest(const std::filesystem::path& socket, const std::string& body) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string request = fmt::format(
        "POST /v1/usage/events HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n",
        body.size());
    request += body;
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    sent_ = true;
  }
  ~SentRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  SentRequest(const SentRequest&) = delete;
  SentRequest& operator=(const SentRequest&) = delete;

  bool sent() const { return sent_; }
  // The whole answer, read until the engine closes the connection.
  std::string answer() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

class ServeBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<Process>(std::vector<std::string>{"serve", "--workspace", (t.path() / "ws").string()},
                                       test::engine_environment(t), t.path() / "run");
    ASSERT_TRUE(serving(t.path() / "logs" / "engine.log")) << engine->err();
  }
  void TearDown() override {
    engine->signal(SIGTERM);
    EXPECT_EQ(engine->wait(), 0) << engine->err();
  }
  std::filesystem::path sock() const { return t.path() / "ws" / "engine.sock"; }

  TempDir t;
  std::unique_ptr<Process> engine;
};

TEST_F(ServeBodies, ManyKeyedBodyIsAnsweredWithoutDelay) {
  auto started = std::chrono::steady_clock::now();
  auto answer = rt::http::request_unix(sock(), "POST", "/v1/usage/events", many_keyed_event(150'000),
                                       {{"Content-Type", "application/json"}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(answer->status, 400u);
  EXPECT_EQ(answer->body, kRefusedProperties);
  // Reading the body once took half a minute; the bound is generous for
  // sanitizer builds and a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ServeBodies, StatusAnswersWhileLargeBodiesAreRead) {
  const std::string body = many_keyed_event(150'000);
  std::vector<std::unique_ptr<SentRequest>> posts;
  for (int i = 0; i < 16; ++i) {
    posts.push_back(std::make_unique<SentRequest>(sock(), body));
    ASSERT_TRUE(posts.back()->sent());
  }
  auto started = std::chrono::steady_clock::now();
  auto status = rt::http::request_unix(sock(), "GET", "/v1/status");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->status, 200u);
  // With the bodies read on the async workers this waited 17 s.
  EXPECT_LT(took, std::chrono::seconds(3));
  // Each body is read and refused, unless the engine's memory budget (a
  // quarter of the machine) cannot hold all sixteen at once: then the rest
  // are turned away whole.
  std::size_t read = 0;
  for (auto& post : posts) {
    std::string answer = post->answer();
    if (answer.find(kRefusedProperties) != std::string::npos) {
      EXPECT_THAT(answer, HasSubstr("HTTP/1.1 400 "));
      ++read;
    } else {
      EXPECT_THAT(answer, HasSubstr("HTTP/1.1 503 "));
      EXPECT_THAT(answer, HasSubstr("The engine has no memory free for this request now. Try again in a moment."));
    }
  }
  EXPECT_GE(read, 1u);
}

TEST_F(ServeBodies, RefusalsQuoteAtMostTwoHundredCharacters) {
  const std::string huge(1'000'000, 'z');
  const std::string quoted = std::string(200, 'z') + "\u2026";
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"PATCH", "/v1/settings", R"({"timeZone":")" + huge + R"("})", 400,
       R"({"error":")" + quoted + R"( is not a time zone name, such as Australia/Sydney."})"},
      {"PATCH", "/v1/settings", R"({"taskAgentTime":")" + huge + R"("})", 400,
       R"({"error":")" + quoted + R"( is not a time of day such as 09:00."})"},
      {"POST", "/v1/usage/events", R"({"event":")" + huge + R"("})", 400,
       R"({"error":")" + quoted + R"( is not an event the app sends."})"},
      {"PATCH", "/v1/settings", R"({"chatEnabled":")" + huge + R"("})", 422,
       "Failed to deserialize the JSON body into the target type: chatEnabled: invalid type: string \"" + quoted +
           "\", expected a boolean at line 1 column 1000017"},
  };
  for (const auto& c : cases) {
    auto answer = rt::http::request_unix(sock(), c.method, c.target, c.body, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(answer->status, c.status) << c.target;
    EXPECT_EQ(answer->body, c.answer) << c.target;
  }
}

// umask applies to the whole process; the engine inherits the one set here.
class OpenUmask {
 public:
  OpenUmask() : before_(::umask(0)) {}
  ~OpenUmask() { ::umask(before_); }
  OpenUmask(const OpenUmask&) = delete;
  OpenUmask& operator=(const OpenUmask&) = delete;

 private:
  mode_t before_;
};

TEST(ServePrivateLogs, LogFolderAndFileArePrivateUnderAnOpenUmask) {
  TempDir t;
  auto home = t.path() / "home";
  auto folder = home / "Library" / "Logs" / "Tarvo";
  OpenUmask open;
  for (int run = 0; run < 2; ++run) {
    // The second run finds what an older engine left readable by others.
    if (run == 1) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
      ASSERT_EQ(::chmod((folder / "engine.log").c_str(), 0644), 0);
    }
    Process engine({"serve", "--workspace", (t.path() / "ws").string()},
                   test::engine_environment(t, {{"TARVO_LOG_DIR", std::nullopt}}),
                   t.path() / fmt::format("run{}", run));
    ASSERT_TRUE(serving(folder / "engine.log", run + 1)) << engine.err();
    EXPECT_EQ(mode_of(folder), 0700u) << run;
    EXPECT_EQ(mode_of(folder / "engine.log"), 0600u) << run;
    EXPECT_EQ(mode_of(home / "Library"), 0700u) << run;
    EXPECT_EQ(mode_of(home / "Library" / "Logs"), 0700u) << run;
    engine.signal(SIGTERM);
    ASSERT_EQ(engine.wait(), 0) << engine.err();
  }
}

TEST(ServePrivateLogs, NamedLogFolderIsCreatedPrivate) {
  TempDir t;
  OpenUmask open;
  auto folder = t.path() / "named" / "logs";
  Process engine({"serve", "--workspace", (t.path() / "ws").string()},
                 test::engine_environment(t, {{"TARVO_LOG_DIR", folder.string()}}), t.path() / "run");
  ASSERT_TRUE(serving(folder / "engine.log")) << engine.err();
  EXPECT_EQ(mode_of(t.path() / "named"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "engine.log"), 0600u);
  engine.signal(SIGTERM);
  ASSERT_EQ(engine.wait(), 0) << engine.err();
}

TEST(ServeStartup, SigtermAsSoonAsTheSocketExistsStopsGracefully) {
  TempDir t;
  auto ws = t.path() / "ws";
  std::filesystem::create_directories(ws);
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, ws.c_str(), IN_CREATE), 0);
  Process engine({"serve", "--workspace", ws.string()}, test::engine_environment(t), t.path() / "run");
  // The signal goes out the moment the socket is created, before a client
  // could have sent anything.
  bool seen = false;
  alignas(inotify_event) char buf[4096];
  while (!seen) {
    ssize_t n = ::read(watch, buf, sizeof buf);
    ASSERT_GT(n, 0);
    for (char* at = buf; at < buf + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name) == "engine.sock") seen = true;
      at += sizeof(inotify_event) + event->len;
    }
  }
  engine.signal(SIGTERM);
  ::close(watch);
  ASSERT_EQ(engine.wait(), 0) << engine.err();
  EXPECT_THAT(test::read_file(t.path() / "logs" / "engine.log"), HasSubstr("engine stopped"));
}

// A served engine whose chats run a stand-in for Claude Code: `turn` is the
// shell script's text for a turn (`claude --version` answers by itself).
// start() serves the workspace `ws` once to make it, gives its vault an
// Anthropic key, and serves it again, from the folder `cwd` when one is given.
class ClaudeServed {
 public:
  using Json = nlohmann::ordered_json;
  ClaudeServed(TempDir& t, std::filesystem::path ws, const std::string& turn) : t_(t), ws_(std::move(ws)) {
    const auto bin = t.path() / "home" / ".local" / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream script(bin / "claude");
      script << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '2.0.0 (Claude Code)'; exit 0; fi\n" << turn;
    }
    std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  }
  void start(const std::filesystem::path& cwd = {}) {
    const auto env = test::engine_environment(t_, {{"SHELL", "/bin/sh"}});
    const auto log = t_.path() / "logs" / "engine.log";
    std::string workspace;
    {
      Process first({"serve", "--workspace", ws_.string()}, env, t_.path() / "run", test::engine_binary(), cwd);
      ASSERT_TRUE(serving(log)) << first.err();
      auto status = call("GET", "/v1/status");
      ASSERT_TRUE(status && status->status == 200u);
      workspace = Json::parse(status->body)["workspace"]["id"];
      first.signal(SIGTERM);
      ASSERT_EQ(first.wait(), 0) << first.err();
    }
    tarvo_engine::platform::FileKeychain keys(t_.path() / "home" / ".local" / "share" / "tarvo");
    auto vault = keys.copy("so.qel.mac.engine", "vault:" + workspace);
    ASSERT_TRUE(vault);
    auto items = Json::parse(*vault);
    items["chat:anthropic-key:" + workspace] = Json{{"apiKey", "sk-ant-test-4242"}};
    ASSERT_EQ(keys.update("so.qel.mac.engine", "vault:" + workspace, items.dump()), 0);
    engine_.emplace(std::vector<std::string>{"serve", "--workspace", ws_.string()}, env, t_.path() / "run2",
                    test::engine_binary(), cwd);
    ASSERT_TRUE(serving(log, 2)) << engine_->err();
  }
  // Starts a chat with Claude and sends it "Hi".
  void send_hi() {
    auto made = call("POST", "/v1/chats", R"({"engine":"claude"})");
    ASSERT_TRUE(made && made->status == 201u) << (made ? made->body : made.error().chain());
    const std::string chat = Json::parse(made->body)["id"];
    auto sent = call("POST", "/v1/chats/" + chat + "/messages", R"({"text":"Hi"})");
    ASSERT_TRUE(sent && sent->status < 300u) << (sent ? sent->body : sent.error().chain());
  }
  Process& engine() { return *engine_; }

 private:
  std::expected<rt::http::Response, errs::Error> call(std::string_view method, const std::string& target,
                                                      std::string body = {}) {
    const auto socket = ws_.is_absolute() ? ws_ : t_.path() / ws_;
    return rt::http::request_unix(socket / "engine.sock", method, target, std::move(body),
                                  {{"Content-Type", "application/json"}});
  }
  TempDir& t_;
  std::filesystem::path ws_;
  std::optional<Process> engine_;
};

// The engine stopped while Claude Code answers leaves no child behind: an
// agent that outlived it would go on working, and spending, where nobody
// reads it. The stand-in answers nothing and runs until it is signalled.
TEST(ServeStartup, SigtermWhileClaudeCodeAnswersLeavesNoChildBehind) {
  TempDir t;
  const auto pid_file = t.path() / "claude.pid";
  ClaudeServed served(t, t.path() / "ws", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  ASSERT_NO_FATAL_FAILURE(served.start());
  ASSERT_NO_FATAL_FAILURE(served.send_hi());
  auto& engine = served.engine();
  ASSERT_TRUE(test::eventually([&] { return !test::read_file(pid_file).empty(); })) << engine.err();
  const pid_t child = std::stoi(test::read_file(pid_file));
  engine.signal(SIGTERM);
  ASSERT_EQ(engine.wait(), 0) << engine.err();
  // Gone, or a zombie that whoever adopted it has yet to reap.
  auto gone = [&] {
    if (::kill(child, 0) != 0) return true;
    const std::string stat = test::read_file(fmt::format("/proc/{}/stat", child));
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  };
  const bool ended = test::eventually(gone, std::chrono::seconds(5));
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended);
}

// Claude Code runs in a folder of its own and starts the engine's MCP server
// from there: a workspace served by a relative path must reach it as the
// same folder.
TEST(ServeStartup, AWorkspaceGivenRelativeIsTheSameFolderToTheAgentsMcpServer) {
  TempDir t;
  const auto seen = t.path() / "claude.seen";
  // The turn writes its folder and the --mcp-config text, then answers.
  ClaudeServed served(
      t, "ws",
      "pwd > '" + seen.string() + ".pwd'\n" +
          "while [ $# -gt 0 ]; do if [ \"$1\" = --mcp-config ]; then printf %s \"$2\" > '" + seen.string() +
          ".tmp'; mv '" + seen.string() + ".tmp' '" + seen.string() +
          "'; fi; shift; done\n"
          "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\"}'\n");
  ASSERT_NO_FATAL_FAILURE(served.start(t.path()));
  ASSERT_NO_FATAL_FAILURE(served.send_hi());
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(seen); })) << served.engine().err();
  auto config = nlohmann::ordered_json::parse(test::read_file(seen));
  ASSERT_EQ(config["mcpServers"].size(), 1u) << config.dump();
  const auto args = config["mcpServers"].begin().value()["args"];
  ASSERT_EQ(args.size(), 5u) << args.dump();
  ASSERT_EQ(args[1], "--workspace");
  std::string pwd = test::read_file(seen.string() + ".pwd");
  while (!pwd.empty() && pwd.back() == '\n') pwd.pop_back();
  // As the agent's MCP server reads it, from the agent's own folder.
  const auto folder = std::filesystem::path(pwd) / args[2].get<std::string>();
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(folder, t.path() / "ws", ec)) << folder << " " << ec.message();
  served.engine().signal(SIGTERM);
  EXPECT_EQ(served.engine().wait(), 0) << served.engine().err();
}

}  // namespace
