// A Claude Code chat turn through the chat service, against a stand-in
// `claude` script that prints 10,000 stream-JSON lines (201 model messages
// streamed as text deltas, 200 tool uses with their results, one result
// line); and GET /v1/chat while
// `codex --version` hangs.
//
//   bench_chat_agents   turn_ms=T ref_ms=R ratio=X setup_first_ms=F setup_cached_ms=C
//
// turn_ms: from Chats::send until the chat rests idle (the service wakes
// the bench as the turn ends), median of 10.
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

#include <fmt/format.h>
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

// The turn's output as Claude Code prints it in print mode with stream-JSON
// output, verbose, with partial messages: the init line; then per model
// message its stream events (message_start, each block's start, its text
// or input deltas and its stop, message_delta, message_stop), the complete
// assistant message under the same message id, and, after a tool use, the
// user line with its result; the result line last. 201 messages, the first
// 200 each ending in a tool use, share the text deltas that fill the rest
// of the lines.
std::string turn_output() {
  const std::string session = "0b6f1f7e-5f5c-4d0e-9a55-2c1f4b7d9e10";
  std::string out;
  int uuid = 0;
  auto line = [&](Json j) {
    j["session_id"] = session;
    j["parent_tool_use_id"] = nullptr;
    j["uuid"] = fmt::format("6a1c2d3e-0000-4000-8000-{:012}", uuid++);
    out += j.dump();
    out += '\n';
  };
  auto event = [&](Json e) { line(Json{{"type", "stream_event"}, {"event", std::move(e)}}); };
  line(Json{{"type", "system"},
            {"subtype", "init"},
            {"cwd", "/tmp/chat"},
            {"tools", Json::array({"mcp__qel-desktop__list_sources", "WebSearch", "WebFetch"})},
            {"mcp_servers", Json::array({Json{{"name", "qel-desktop"}, {"status", "connected"}}})},
            {"model", "claude-sonnet-4-5"},
            {"permissionMode", "default"},
            {"apiKeySource", "ANTHROPIC_API_KEY"}});

  const int messages = kTools + 1;
  // Per message: message_start, the text block's start and stop,
  // message_delta, message_stop and the assistant line; a tool message adds
  // its block's start, one input delta, its stop and the user line.
  const int fixed = 2 + messages * 6 + kTools * 4;
  const int deltas = kLines - fixed;
  int piece = 0;
  for (int m = 0; m < messages; ++m) {
    const std::string id = fmt::format("msg_01B{:022}", m);
    const bool tool = m < kTools;
    const std::string tool_id = fmt::format("toolu_01C{:020}", m);
    const Json usage{{"input_tokens", 12}, {"output_tokens", 1}};
    event(Json{{"type", "message_start"},
               {"message",
                {{"id", id},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", "claude-sonnet-4-5"},
                 {"content", Json::array()},
                 {"stop_reason", nullptr},
                 {"stop_sequence", nullptr},
                 {"usage", usage}}}});
    event(Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    std::string text;
    const int mine = deltas / messages + (m < deltas % messages ? 1 : 0);
    for (int d = 0; d < mine; ++d) {
      const std::string chunk = fmt::format("Part {} of it. ", piece++);
      text += chunk;
      event(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", chunk}}}});
    }
    event(Json{{"type", "content_block_stop"}, {"index", 0}});
    Json content = Json::array({Json{{"type", "text"}, {"text", text}}});
    if (tool) {
      event(Json{{"type", "content_block_start"},
                 {"index", 1},
                 {"content_block",
                  {{"type", "tool_use"},
                   {"id", tool_id},
                   {"name", "mcp__qel-desktop__list_sources"},
                   {"input", Json::object()}}}});
      event(Json{{"type", "content_block_delta"},
                 {"index", 1},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"limit\": 5}"}}}});
      event(Json{{"type", "content_block_stop"}, {"index", 1}});
      content.push_back(Json{{"type", "tool_use"},
                             {"id", tool_id},
                             {"name", "mcp__qel-desktop__list_sources"},
                             {"input", {{"limit", 5}}}});
    }
    event(Json{{"type", "message_delta"},
               {"delta", {{"stop_reason", tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
               {"usage", {{"output_tokens", 40}}}});
    event(Json{{"type", "message_stop"}});
    line(Json{{"type", "assistant"},
              {"message",
               {{"id", id},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-sonnet-4-5"},
                {"content", std::move(content)},
                {"stop_reason", nullptr},
                {"stop_sequence", nullptr},
                {"usage", usage}}}});
    if (tool) {
      line(Json{
          {"type", "user"},
          {"message",
           {{"role", "user"},
            {"content", Json::array({Json{{"tool_use_id", tool_id},
                                          {"type", "tool_result"},
                                          {"content", Json::array({Json{{"type", "text"}, {"text", "ok"}}})}}})}}}});
    }
  }
  line(Json{{"type", "result"},
            {"subtype", "success"},
            {"is_error", false},
            {"duration_ms", 5000},
            {"num_turns", messages},
            {"result", "done"},
            {"total_cost_usd", 0.0123},
            {"usage", {{"input_tokens", 2412}, {"output_tokens", 8040}}}});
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
      // The service wakes its waiters as each turn ends.
      if (auto rested = chats.wait_rested(*state, c->id, 60s); !rested || !*rested) {
        std::fprintf(stderr, "turn %d did not end\n", t);
        return 1;
      }
      turns.push_back(ms_since(start));
      if (auto now = control::chat(db, c->id); !now || !*now || (*now)->status != "idle") {
        std::fprintf(stderr, "turn %d failed: %s\n", t, now && *now ? (*now)->error.value_or("").c_str() : "");
        return 1;
      }
      // What the chat holds: the user's message, one answer row per model
      // message, every tool done, the cost.
      {
        auto rows = control::chat_messages(db, c->id);
        auto now = control::chat(db, c->id);
        if (!rows || !now || !*now) return 1;
        int answers = 0, tools = 0;
        for (const auto& m : *rows) {
          if (m.role == "assistant" && !m.text.empty()) ++answers;
          if (m.role == "tool" && m.status == "done") ++tools;
        }
        if (answers != kTools + 1 || tools != kTools || (*now)->cost_usd < 0.0122 || (*now)->cost_usd > 0.0124) {
          std::fprintf(stderr, "turn %d kept %d answers, %d tools, cost %f\n", t, answers, tools, (*now)->cost_usd);
          return 1;
        }
      }

      // The same script, started and read by the bench itself.
      start = Clock::now();
      auto child = chat::Child::start({.argv = {(bin / "claude").string(), "-p"},
                                       .env = chat::setup::child_environment(path),
                                       .input = true,
                                       .error_pipe = false});
      if (!child) return 1;
      child->close_input();
      chat::LineReader reader(child->output());
      std::size_t read = 0, count = 0;
      for (;;) {
        auto line = reader.next();
        if (!line || !*line) break;
        read += (*line)->size();
        ++count;
      }
      child->wait();
      refs.push_back(ms_since(start));
      if (read == 0 || count != kLines) return 1;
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
