// A Claude Code chat turn through the chat service, against a stand-in
// `claude` script that prints 10,000 stream-JSON lines (text blocks, 200
// tool uses with their results, one result line); and GET /v1/chat while
// `codex --version` hangs.
//
//   bench_chat_agents   turn_ms=T ref_ms=R ratio=X setup_first_ms=F setup_cached_ms=C
//
// turn_ms: from Chats::send until the chat rests idle, median of 10.
// ref_ms, in the same run: the bench starts the same script itself and
// reads its output lines. setup_first_ms: the first GET /v1/chat (the
// engines probed; the PATH given, so already known); setup_cached_ms: the
// next one, answered from the engines' cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>

#include "engine/api/router.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/child.hpp"
#include "engine/chat/setup.hpp"
#include "engine/chat/tools.hpp"
#include "engine/control/chats.hpp"
#include "engine/control/control_db.hpp"
#include "engine/platform/keychain_file.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/http_client.hpp"
#include "rt/runtime.hpp"
#include "support/socket_client.hpp"

namespace {

using namespace tarvo_engine;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTurns = 10;
constexpr int kLines = 10'000;
constexpr int kTools = 200;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void script(const std::filesystem::path& at, const std::string& body) {
  std::ofstream(at) << "#!/bin/sh\n" << body << "\n";
  ::chmod(at.c_str(), 0755);
}

// The turn's output: the init line, text blocks and tool uses with their
// results in between, and the result.
std::string turn_output() {
  std::string out = Json{{"type", "system"}, {"subtype", "init"}, {"apiKeySource", "ANTHROPIC_API_KEY"}}.dump() + "\n";
  const int text_lines = kLines - 2 - 2 * kTools;
  const int every = text_lines / kTools;
  int tools = 0;
  for (int i = 0; i < text_lines; ++i) {
    out +=
        Json{{"type", "assistant"},
             {"message",
              {{"id", "msg_" + std::to_string(i)},
               {"content", Json::array({Json{{"type", "text"}, {"text", "Part " + std::to_string(i) + " of it. "}}})}}}}
            .dump() +
        "\n";
    if ((i + 1) % every == 0 && tools < kTools) {
      const std::string id = "tu_" + std::to_string(tools++);
      out += Json{{"type", "assistant"},
                  {"message",
                   {{"id", "msg_t" + id},
                    {"content", Json::array({Json{{"type", "tool_use"},
                                                  {"id", id},
                                                  {"name", "mcp__qel-desktop__list_sources"},
                                                  {"input", {{"limit", 5}}}}})}}}}
                 .dump() +
             "\n";
      out += Json{{"type", "user"},
                  {"message",
                   {{"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}})}}}}
                 .dump() +
             "\n";
    }
  }
  out += Json{{"type", "result"}, {"is_error", false}, {"total_cost_usd", 0.0123}, {"result", "done"}}.dump() + "\n";
  return out;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/bench_chat_agents_XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(dir / "turn.jsonl") << turn_output();
  const std::string lines = (dir / "turn.jsonl").string();
  script(
      bin / "claude",
      "if [ \"$1\" = --version ]; then echo '2.0.0 (Claude Code)'; exit 0; fi\ncat > /dev/null\ncat '" + lines + "'");
  script(bin / "codex", "if [ \"$1\" = --version ]; then exec sleep 30; fi\necho 'Logged in using ChatGPT'");
  const std::string path = bin.string() + ":/usr/bin:/bin";
  chat::setup::use_login_path(path);

  auto runtime = rt::Runtime::create({.workers = 2, .blocking_threads = 4});
  if (!runtime) return 1;
  auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
  if (!ws) return 1;
  api::StartOptions options;
  options.assertion = std::make_unique<bench_support::NoSleep>();
  options.budget = 256 << 20;
  options.keychain = std::make_shared<platform::FileKeychain>(dir / "keychain");
  auto state = api::EngineState::create(std::move(*ws), std::move(options), false, **runtime);
  const auto socket = state->workspace().paths().socket();
  std::error_code ec;
  std::filesystem::remove(socket, ec);
  {
    bench_support::Served served(**runtime, socket, api::router(state), bench_support::engine_options());
    auto& db = state->control();
    (void)chat::setup::save_anthropic_key(*state->secrets(), state->workspace_info().id, "sk-ant-bench");
    auto& chats = chat::Chats::of(*state);

    std::vector<double> turns, refs;
    for (int t = 0; t < kTurns; ++t) {
      auto c = control::create_chat(db, "claude");
      if (!c) return 1;
      auto start = Clock::now();
      if (auto sent = chats.send(*state, c->id, "What sources do I have?", std::nullopt, {}); !sent) {
        std::fprintf(stderr, "turn %d failed: %s\n", t, sent.error().chain().c_str());
        return 1;
      }
      for (;;) {
        auto now = control::chat(db, c->id);
        if (now && *now && (*now)->status != "running") {
          if ((*now)->status != "idle") {
            std::fprintf(stderr, "turn %d failed: %s\n", t, (*now)->error.value_or("").c_str());
            return 1;
          }
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      turns.push_back(ms_since(start));

      // The same script, started and read by the bench itself.
      start = Clock::now();
      auto child = chat::Child::start({.argv = {(bin / "claude").string(), "-p"},
                                       .env = chat::setup::child_environment(path),
                                       .input = true,
                                       .error_pipe = false});
      if (!child) return 1;
      child->close_input();
      chat::LineReader reader(child->output());
      std::size_t read = 0;
      for (;;) {
        auto line = reader.next();
        if (!line || !*line) break;
        read += (*line)->size();
      }
      child->wait();
      refs.push_back(ms_since(start));
      if (read == 0) return 1;
    }

    auto start = Clock::now();
    auto first = rt::http::request_unix(socket, "GET", "/v1/chat");
    const double setup_first = ms_since(start);
    start = Clock::now();
    auto cached = rt::http::request_unix(socket, "GET", "/v1/chat");
    const double setup_cached = ms_since(start);
    if (!first || first->status != 200 || !cached || cached->status != 200) return 1;

    const double turn = median(turns), ref = median(refs);
    std::printf("turn_ms=%.1f ref_ms=%.1f ratio=%.2f setup_first_ms=%.1f setup_cached_ms=%.1f\n", turn, ref,
                ref > 0 ? turn / ref : 0, setup_first, setup_cached);
  }
  std::weak_ptr<api::EngineState> held = state;
  state.reset();
  for (int i = 0; i < 500 && !held.expired(); ++i) std::this_thread::sleep_for(10ms);
  (*runtime)->shutdown();
  std::filesystem::remove_all(dir, ec);
  return 0;
}
