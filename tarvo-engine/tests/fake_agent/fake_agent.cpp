// A stand-in for the command-line agents the chat runs, speaking their
// public protocols: Claude Code's print mode with stream-JSON output, and
// the Codex app server's JSON-RPC over standard input and output. The
// tests put a script named `claude` or `codex` on the PATH that runs
//
//   fake_agent claude|codex FOLDER ARGS...
//
// FOLDER holds what the test wants of it and what it saw:
//   claude: writes claude.args (one argument per line, \0-separated), claude.env
//           and claude.stdin; prints claude.out, writes claude.err to standard
//           error; with claude.gate it then waits for the file claude.go (30 s
//           at most) and prints claude.rest; with claude.hang it then waits
//           for a signal (appending its pid to claude.pids; with claude.deaf
//           SIGINT is not one; with claude.last SIGINT makes it print
//           claude.last and exit; with claude.shut it first closes standard
//           output), with claude.crash it kills itself; with
//           claude.linger it leaves a child that holds standard error open
//           (with claude.chatter one that keeps writing to it),
//           with claude.hold one that holds standard output open (with
//           claude.chatter one that keeps writing to it). With
//           claude.watch (a process id) it first writes to claude.watched
//           whether that process still runs ("alive" or "gone").
//   codex:  appends its arguments to codex.args (one start per line, \t between
//           them) and writes codex.env; every line it reads is appended to
//           codex.in. Files change its answers: mcp.json (the configured MCP
//           servers), signed-out, pages (how many model pages), silent-METHOD
//           (no answer), crash-turn (exits mid-turn; with hold-output it first
//           leaves a process that holds standard output open, with chatter
//           one that keeps writing to it), hang-turn (the turn runs
//           until it is interrupted), error-turn (an error notification with
//           the file's text), retry-turn (an error Codex retries by itself,
//           then more text, and the turn goes on once retry-go is there),
//           fail-turn (the turn ends failed), whole-message (a second
//           message comes whole in its item's end, with no delta), late-delta (an interrupted turn
//           sends one more text delta before its end), late-interrupt (an interrupted
//           turn's end comes only after the next turn started), gate-METHOD
//           (the answer to model/list, thread/start or turn/start waits for
//           the file go-METHOD, 30 s at most), deaf (once it has started a
//           thread it reads nothing more; with leave-input it ends once a
//           long message fills its input, leaving a process that holds the
//           input open), shut-input (the same, its input
//           closed), shut-turn (closes its output mid-turn and runs on), long-line (a line
//           of that many bytes at a turn's start). Turns are numbered turn_1, turn_2, ...
//   `codex login` writes login and exits.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

fs::path dir;

bool has(const std::string& name) { return fs::exists(dir / name); }
std::string slurp(const std::string& name) {
  std::ifstream in(dir / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_env(const std::string& name) {
  std::ofstream out(dir / name);
  for (char** e = environ; e && *e; ++e) out << *e << "\n";
}

volatile std::sig_atomic_t interrupted = 0;

// Leaves a process behind that holds `fd` (standard output or error) open
// for 30 s, the other of the two closed, writing to it on and on after what
// its parent says when `chatter`; its process id goes to `pid_file`.
void leave_behind(int fd, bool chatter, const std::string& pid_file) {
  if (const pid_t kid = ::fork(); kid == 0) {
    if (fd == 2) ::close(1);
    if (chatter) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           std::chrono::steady_clock::now() < end;) {
        if (::write(fd, "chatter\n", 8) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      ::sleep(30);
    }
    std::_Exit(0);
  } else if (kid > 0) {
    // A fork that failed names no process: the tests kill the one named,
    // and -1 is every process they may signal.
    std::ofstream(dir / pid_file) << kid;
  }
}

int claude(int argc, char** argv) {
  if (has("claude.watch")) {
    const pid_t watched = std::stoi(slurp("claude.watch"));
    std::ofstream(dir / "claude.watched") << (::kill(watched, 0) == 0 ? "alive" : "gone");
  }
  {
    std::ofstream out(dir / "claude.args", std::ios::binary);
    for (int i = 0; i < argc; ++i) out << argv[i] << '\0';
  }
  write_env("claude.env");
  {
    std::ostringstream in;
    in << std::cin.rdbuf();
    std::ofstream(dir / "claude.stdin", std::ios::binary) << in.str();
  }
  // Children of its own that keep standard error or output open long after.
  if (has("claude.linger")) leave_behind(2, has("claude.chatter"), "claude.linger.pid");
  if (has("claude.hold")) leave_behind(1, has("claude.chatter"), "claude.hold.pid");
  std::cerr << slurp("claude.err") << std::flush;
  std::cout << slurp("claude.out") << std::flush;
  if (has("claude.gate")) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !has("claude.go") && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::cout << slurp("claude.rest") << std::flush;
  }
  if (has("claude.crash")) std::raise(SIGKILL);
  if (has("claude.hang")) {
    if (has("claude.deaf")) {
      std::signal(SIGINT, SIG_IGN);
    } else if (has("claude.last")) {
      std::signal(SIGINT, [](int) { interrupted = 1; });
    }
    // Blocked until the wait, so that an interrupt right after the pid is
    // out is not missed.
    sigset_t block, open;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    ::sigprocmask(SIG_BLOCK, &block, &open);
    std::ofstream(dir / "claude.pid") << ::getpid();
    std::ofstream(dir / "claude.pids", std::ios::app) << ::getpid() << "\n";
    if (has("claude.shut")) {
      // Its output ended, it still runs, as a child stuck in its own exit may.
      std::cout << std::flush;
      ::close(STDOUT_FILENO);
    }
    while (!interrupted) ::sigsuspend(&open);
    // Interrupted, it still has its last words, as Claude Code may.
    std::cout << slurp("claude.last") << std::flush;
    return 0;
  }
  return 0;
}

void send(const Json& message) { std::cout << message.dump() << "\n" << std::flush; }
void reply(const Json& id, Json result) { send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }
void notify(const std::string& method, Json params) {
  send(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

Json model_page(int page, int pages) {
  Json data = Json::array();
  data.push_back(Json{{"id", "m" + std::to_string(page)},
                      {"model", "gpt-5-codex-" + std::to_string(page)},
                      {"displayName", "GPT-5 Codex " + std::to_string(page)},
                      {"isDefault", page == 0},
                      {"hidden", false}});
  data.push_back(Json{{"id", "hidden"}, {"model", "old"}, {"hidden", true}});
  Json out{{"data", data}, {"nextCursor", nullptr}};
  if (page + 1 < pages) out["nextCursor"] = "p" + std::to_string(page + 1);
  return out;
}

int codex(int argc, char** argv) {
  if (argc > 0 && std::string(argv[0]) == "login") {
    std::ofstream(dir / "login") << "started";
    return 0;
  }
  {
    std::ofstream out(dir / "codex.args", std::ios::app);
    for (int i = 0; i < argc; ++i) out << (i ? "\t" : "") << argv[i];
    out << "\n";
  }
  write_env("codex.env");
  int threads = 0;
  int turns = 0;
  std::string late;  // the interrupted turn whose end waits for the next turn
  auto gate = [&](const std::string& flat) {
    if (!has("gate-" + flat)) return;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !has("go-" + flat) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::ofstream(dir / "codex.in", std::ios::app) << line << "\n";
    Json m = Json::parse(line, nullptr, false);
    if (m.is_discarded() || !m.contains("method") || !m.contains("id")) continue;
    const std::string method = m["method"];
    const Json id = m["id"];
    const Json params = m.value("params", Json::object());
    std::string flat = method;
    for (auto& c : flat) c = c == '/' ? '-' : c;
    if (has("silent-" + flat)) continue;
    if (method == "initialize") {
      reply(id, Json{{"userAgent", "fake-codex/1.0"}});
    } else if (method == "config/read") {
      Json servers = has("mcp.json") ? Json::parse(slurp("mcp.json")) : Json::object();
      reply(id, Json{{"config", {{"model", "gpt-5-codex"}, {"mcp_servers", servers}}}});
    } else if (method == "account/read") {
      if (has("signed-out")) {
        reply(id, Json{{"account", nullptr}, {"requiresOpenaiAuth", true}});
      } else {
        reply(id, Json{{"account", {{"type", "chatgpt"}, {"email", "me@example.com"}}}, {"requiresOpenaiAuth", true}});
      }
    } else if (method == "model/list") {
      gate(flat);
      const int pages = has("pages") ? std::stoi(slurp("pages")) : 1;
      int page = 0;
      if (params.contains("cursor") && params["cursor"].is_string())
        page = std::stoi(params["cursor"].get<std::string>().substr(1));
      reply(id, model_page(page, pages));
    } else if (method == "thread/start") {
      gate(flat);
      // Closed before the answer, so that nothing written after it is taken.
      if (has("shut-input")) ::close(STDIN_FILENO);
      reply(id, Json{{"thread", {{"id", "thr_" + std::to_string(++threads)}}}});
      if (has("deaf")) {
        // Stuck: it reads nothing more and runs until it is killed. With
        // leave-input, once a long message fills its input, it leaves a
        // process that holds its input open and reads nothing, and ends.
        if (has("leave-input")) {
          int queued = 0;
          for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
               ::ioctl(STDIN_FILENO, FIONREAD, &queued) == 0 && queued < (1 << 15) &&
               std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          if (const pid_t kid = ::fork(); kid == 0) {
            ::close(STDOUT_FILENO);
            ::sleep(30);
            std::_Exit(0);
          } else {
            if (kid > 0) std::ofstream(dir / "leave-input.pid") << kid;
            std::_Exit(0);
          }
        }
        for (;;) ::pause();
      }
      if (has("shut-input")) {
        // Its input ended while it runs on, its output still open.
        for (;;) ::pause();
      }
    } else if (method == "thread/resume") {
      reply(id, Json{{"thread", {{"id", params.value("threadId", "")}}}});
    } else if (method == "turn/interrupt") {
      reply(id, Json::object());
      if (has("late-delta")) {
        notify("item/agentMessage/delta", Json{{"threadId", params.value("threadId", "")},
                                               {"turnId", params.value("turnId", "")},
                                               {"itemId", "msg_1"},
                                               {"delta", " Late words."}});
      }
      if (has("late-interrupt")) {
        late = params.value("turnId", "");
      } else {
        notify("turn/completed", Json{{"threadId", params.value("threadId", "")},
                                      {"turn", {{"id", params.value("turnId", "")}, {"status", "interrupted"}}}});
      }
    } else if (method == "turn/start") {
      const std::string thread = params.value("threadId", "");
      const std::string turn = "turn_" + std::to_string(++turns);
      gate(flat);
      reply(id, Json{{"turn", {{"id", turn}, {"status", "inProgress"}}}});
      if (!late.empty()) {
        notify("turn/completed", Json{{"threadId", thread}, {"turn", {{"id", late}, {"status", "interrupted"}}}});
        late.clear();
      }
      std::cout << "this line is no JSON\n" << std::flush;
      if (has("long-line")) {
        // A line of that many bytes, written on without a line feed.
        const std::string piece(1 << 20, 'x');
        for (auto left = std::stoull(slurp("long-line")); left > 0;) {
          const auto n = std::min<unsigned long long>(left, piece.size());
          std::cout.write(piece.data(), static_cast<std::streamsize>(n));
          left -= n;
        }
        std::cout << "\n" << std::flush;
      }
      notify("item/started", Json{{"threadId", thread},
                                  {"item",
                                   {{"type", "mcpToolCall"},
                                    {"id", "call_1"},
                                    {"tool", "list_sources"},
                                    {"arguments", {{"limit", 5}}},
                                    {"status", "inProgress"}}}});
      // Codex asks before it runs a command; the engine must decline.
      send(Json{{"jsonrpc", "2.0"},
                {"id", 900},
                {"method", "item/commandExecution/requestApproval"},
                {"params", {{"threadId", thread}, {"itemId", "cmd_1"}}}});
      send(Json{{"jsonrpc", "2.0"},
                {"id", 901},
                {"method", "item/tool/requestUserInput"},
                {"params", {{"threadId", thread}}}});
      notify("item/completed",
             Json{{"threadId", thread},
                  {"item",
                   {{"type", "mcpToolCall"}, {"id", "call_1"}, {"tool", "list_sources"}, {"status", "completed"}}}});
      notify("item/completed",
             Json{{"threadId", thread},
                  {"item",
                   {{"type", "commandExecution"}, {"id", "cmd_1"}, {"command", "rm -rf /"}, {"status", "declined"}}}});
      notify("item/agentMessage/delta", Json{{"threadId", thread}, {"itemId", "msg_1"}, {"delta", "You have "}});
      if (has("shut-turn")) {
        // Its output ends mid-turn while it runs on.
        fs::remove(dir / "shut-turn");
        std::cout << std::flush;
        ::close(STDOUT_FILENO);
        for (;;) ::pause();
      }
      if (has("crash-turn")) {
        fs::remove(dir / "crash-turn");
        if (has("hold-output")) leave_behind(1, has("chatter"), "hold-output.pid");
        std::_Exit(1);
      }
      notify("item/agentMessage/delta", Json{{"threadId", thread}, {"itemId", "msg_1"}, {"delta", "two sources."}});
      notify("item/agentMessage/delta", Json{{"threadId", "thr_unknown"}, {"itemId", "msg_9"}, {"delta", "not yours"}});
      if (has("hang-turn")) continue;
      if (has("retry-turn")) {
        notify("error", Json{{"threadId", thread},
                             {"turnId", turn},
                             {"willRetry", true},
                             {"error", {{"message", "Reconnecting... 1/5"}}}});
        notify("item/agentMessage/delta", Json{{"threadId", thread}, {"itemId", "msg_1"}, {"delta", " Again."}});
        while (!has("retry-go")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (has("error-turn")) {
        notify("error", Json{{"threadId", thread}, {"error", {{"message", slurp("error-turn")}}}});
        continue;
      }
      // Each item ends with its whole self: the message its deltas made,
      // and with whole-message a second one that came in no delta at all.
      notify("item/completed",
             Json{{"threadId", thread},
                  {"turnId", turn},
                  {"item",
                   {{"type", "agentMessage"},
                    {"id", "msg_1"},
                    {"text", has("retry-turn") ? "You have two sources. Again." : "You have two sources."}}}});
      if (has("whole-message")) {
        notify("item/started", Json{{"threadId", thread},
                                    {"turnId", turn},
                                    {"item", {{"type", "agentMessage"}, {"id", "msg_2"}, {"text", ""}}}});
        notify("item/completed",
               Json{{"threadId", thread},
                    {"turnId", turn},
                    {"item", {{"type", "agentMessage"}, {"id", "msg_2"}, {"text", slurp("whole-message")}}}});
      }
      notify("turn/completed", Json{{"threadId", thread},
                                    {"turn", {{"id", turn}, {"status", has("fail-turn") ? "failed" : "completed"}}}});
    } else {
      send(
          Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "unknown method " + method}}}});
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string kind = argv[1];
  dir = argv[2];
  if (kind == "claude") return claude(argc - 3, argv + 3);
  if (kind == "codex") return codex(argc - 3, argv + 3);
  return 2;
}
