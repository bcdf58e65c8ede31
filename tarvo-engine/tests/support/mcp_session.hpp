// support/mcp_session.hpp: what the MCP server's tests share: a recording
// stub of the engine API on a workspace's socket, and an MCP session served
// in process over pipes.
//
//   test::StubEngine engine(*runtime, folder / "engine.sock", answers);
//   test::McpSession mcp(*runtime, folder);
//   mcp.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, ...});
//   auto answer = mcp.answer(1);           // the line whose id is 1
//   engine.requests();                     // what the server asked the engine
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/mcp/server.hpp"
#include "rt/asio.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"
#include "support/process.hpp"

namespace test {

using Json = nlohmann::ordered_json;

// Runs `work` on the runtime and waits for its value.
template <class T>
T await(rt::Runtime& runtime, boost::asio::awaitable<T> work) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto run = [](boost::asio::awaitable<T> w, std::promise<T> p) -> boost::asio::awaitable<void> {
    p.set_value(co_await std::move(w));
  };
  rt::co_spawn_detached(runtime, run(std::move(work), std::move(promise)));
  return future.get();
}

struct Recorded {
  std::string method, target, body;
  std::vector<rt::http::Header> headers;
  // Every value of headers of that name, compared without case.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& h : headers) {
      if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        values.push_back(h.value);
      }
    }
    return values;
  }
};

// Answers each request with `answer` and records it. A Reply may be kept
// and called later (a stalled engine).
class StubEngine {
 public:
  using Answer = std::function<void(const rt::http::Request&, rt::http::Reply)>;
  StubEngine(rt::Runtime& runtime, const std::filesystem::path& socket, Answer answer,
             rt::http::ServeOptions options = {})
      : answer_(std::move(answer)) {
    auto listener = rt::http::listen_unix(runtime, socket);
    EXPECT_TRUE(listener.has_value()) << socket;
    if (!listener) return;
    thread_ = std::thread([this, &runtime, l = std::move(*listener), options = std::move(options)]() mutable {
      auto served = rt::http::serve(
          runtime, std::move(l),
          [this](rt::http::Request&& req, rt::http::Reply reply) {
            {
              std::lock_guard lock(mutex_);
              requests_.push_back({req.method, req.target, req.body, req.headers});
            }
            answer_(req, std::move(reply));
          },
          std::move(options), stop_);
      (void)served;
    });
  }
  ~StubEngine() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Recorded> requests_to(std::string_view route) const {
    std::vector<Recorded> out;
    for (auto& r : requests()) {
      if (r.target.substr(0, r.target.find('?')) == route) out.push_back(r);
    }
    return out;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<Recorded> requests_;
  rt::http::StopSource stop_;
  std::thread thread_;
};

// An answer of a fixed status and body for every request.
inline StubEngine::Answer always(unsigned status, std::string body) {
  return [status, body](const rt::http::Request&, rt::http::Reply reply) {
    reply(rt::http::Response::json(status, body));
  };
}

// serve_mcp_stdio on pipes, on a thread of its own.
class McpSession {
 public:
  McpSession(rt::Runtime& runtime, const std::filesystem::path& folder, std::optional<std::string> chat = {},
             tarvo_engine::mcp::EngineClient::Deadline deadline = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    thread_ = std::thread([&runtime, folder, chat, deadline, r = in[0], w = out[1], this] {
      result_ = tarvo_engine::mcp::serve_mcp_stdio(runtime, folder, chat, r, w, deadline);
      ::close(r);
      ::close(w);
    });
  }
  ~McpSession() {
    close_input();
    if (thread_.joinable()) thread_.join();
    if (from_server_ >= 0) ::close(from_server_);
  }
  void send_line(std::string line) {
    line += "\n";
    ASSERT_EQ(::write(to_server_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void send(const Json& message) { send_line(message.dump()); }
  // Bytes as they stand, a line end only where they hold one.
  void send_bytes(std::string_view bytes) {
    ASSERT_EQ(::write(to_server_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next line the server writes, or nothing within the wait.
  std::optional<std::string> line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_server_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The answer whose id is `id`; other answers read meanwhile are kept.
  Json answer(const Json& id, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if ((*it)["id"] == id) {
        Json found = *it;
        kept_.erase(it);
        return found;
      }
    }
    while (auto l = line(wait)) {
      Json message = Json::parse(*l);
      if (message.is_object() && message["id"] == id) return message;
      kept_.push_back(std::move(message));
    }
    ADD_FAILURE() << "no answer for id " << id.dump();
    return Json();
  }
  Json request(const Json& id, const std::string& method, Json params = Json::object()) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return answer(id);
  }
  // A tools/call under the session's next number, and its result.
  Json tool(const std::string& name, Json arguments) {
    return request(++calls_, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}})["result"];
  }
  // The tool's answer read from its text, failing the test when it is an error.
  Json tool_answer(const std::string& name, Json arguments) {
    Json result = tool(name, arguments);
    EXPECT_EQ(result["isError"], false) << name << arguments.dump() << ": " << result.dump();
    return Json::parse(result["content"][0]["text"].get<std::string>());
  }
  // The tool's error text, failing the test when it is none.
  std::string tool_error(const std::string& name, Json arguments) {
    Json result = tool(name, arguments);
    EXPECT_EQ(result["isError"], true) << name << arguments.dump() << ": " << result.dump();
    return result["content"][0]["text"].get<std::string>();
  }
  Json initialize(const std::string& version = "2025-11-25", std::optional<std::string> client = "Claude Code") {
    Json params = {{"protocolVersion", version}, {"capabilities", Json::object()}};
    if (client) params["clientInfo"] = {{"name", *client}, {"version", "1.0"}};
    Json reply = request("init", "initialize", params);
    send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return reply;
  }
  void close_input() {
    if (to_server_ >= 0) ::close(to_server_);
    to_server_ = -1;
  }
  // Closes the input and waits for the session to end.
  std::expected<void, errs::Error> finish() {
    close_input();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  int to_server_ = -1, from_server_ = -1;
  int calls_ = 0;
  std::string buffer_;
  std::vector<Json> kept_;
  std::expected<void, errs::Error> result_;
  std::thread thread_;
};

// The `_meta` of a request in the protocol version of 2026-07-28.
inline Json modern_meta(const std::string& version = "2026-07-28", std::optional<std::string> client = "Codex") {
  Json meta = {{"io.modelcontextprotocol/protocolVersion", version},
               {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
  if (client) meta["io.modelcontextprotocol/clientInfo"] = {{"name", *client}, {"version", "1"}};
  return meta;
}

// query_warehouse's refused arguments, each with the tool's sentence.
struct ArgumentError {
  Json arguments;
  std::string error;
};
inline std::vector<ArgumentError> query_warehouse_argument_errors() {
  return {
      {{{"query", "x"}, {"limit", 1}, {"other", 2}}, "limit isn't an argument here."},
      {{{"nope", 1}}, "nope isn't an argument here."},
      {Json::object(), "query is required."},
      {{{"query", nullptr}}, "query is required."},
      {{{"query", " \u00A0\t"}}, "query is required."},
      {{{"query", 5}}, "query must be a string."},
      {{{"query", "x"}, {"maxRows", 0}}, "maxRows must be between 1 and 1000."},
      {{{"query", "x"}, {"maxRows", 1001}}, "maxRows must be between 1 and 1000."},
      {{{"query", "x"}, {"maxRows", 2.5}}, "maxRows must be a whole number."},
      {{{"query", "x"}, {"maxRows", "10"}}, "maxRows must be a whole number."},
  };
}

// Runs `tarvo-engine mcp` with `input` on its standard input, closed after
// it, and gives its exit status and standard output.
struct McpRun {
  int status = -1;
  std::string out;
};
inline McpRun run_mcp_binary(const TempDir& t, std::vector<std::string> args, const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string bin = engine_binary().string();
  args.insert(args.begin(), "mcp");
  std::vector<char*> argv = {bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = engine_environment(t);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // Nobody reads the input of a child that did not start: the write would
  // end the test by SIGPIPE.
  if (pid > 0) {
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  ::close(in[1]);
  McpRun run;
  char chunk[65536];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) run.out.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  // A child that did not start is not waited for: -1 would wait for any
  // child of the test.
  if (pid > 0) ::waitpid(pid, &st, 0);
  run.status = pid > 0 ? (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)) : -1;
  return run;
}

// The lines an outside AI tool sends `tarvo-engine mcp`: the start, then one
// call of the tool.
inline std::string one_call(const std::string& tool, const Json& arguments) {
  Json init = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "initialize"},
               {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}}}};
  Json call = {
      {"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
  return init.dump() + "\n" + call.dump() + "\n";
}

// The text of the answer to the call, from the process's output.
inline Json call_result(const std::string& out) {
  std::size_t at = 0;
  while (at < out.size()) {
    auto nl = out.find('\n', at);
    Json line = Json::parse(out.substr(at, nl - at), nullptr, false);
    if (line.is_object() && line["id"] == 2) return line["result"];
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return Json();
}

}  // namespace test
