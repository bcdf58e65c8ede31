// engine/chat/settings.hpp: what the chat reads from the workspace before a
// turn: the model picked for an engine, the limits of agent runs on to-dos,
// the system instructions with the saved memories, and the entry that tells
// a command-line agent how to start the engine's MCP server for a chat.
//
//   auto runs = AgentRuns::read(state);          // enabled, "09:00", cap 10, "codex" by default
//   auto text = system_instructions_with_memories(state);
//
// Nothing is cached: a changed setting counts from the next call. No reader
// fails: a missing or unreadable or invalid value gives the default.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/json_value.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::chat {

// `chat_model.<engine>` when set and not empty.
std::optional<std::string> picked_model(api::EngineState& state, std::string_view engine);

struct AgentRuns {
  bool enabled = false;          // `task_agent_runs` exactly "on"
  std::string time = "09:00";    // `task_agent_time` as stored when it reads as %H:%M
  std::int64_t cap = 10;         // `task_agent_cap`, 1 to 100
  std::string engine = "codex";  // `chat_engine` "claude", else "codex"

  static AgentRuns read(api::EngineState& state);
};

// Minutes since midnight of an "%H:%M" text: one or two digits of hour up to
// 23, a colon, one or two digits of minute up to 59, nothing else.
std::optional<int> clock_minutes(std::string_view text);

// The role paragraph, a blank line and the workspace guide.
std::string base_instructions();
// The base text, then up to 50 memories, most recently updated first, one
// list line each ("- [category] key: content"; line breaks become spaces).
std::string system_instructions_with_memories(api::EngineState& state);

// The executable a link such as /proc/self/exe names. Once the file was
// replaced on disk (an update installed while the engine runs) the kernel
// gives the old name with " (deleted)" after it; the file now at that name,
// the installed engine, is the one to start. Empty when the link is unreadable.
std::string executable_at(const std::filesystem::path& link);

// {"command": the engine's executable, "args": ["mcp", "--workspace", folder,
// "--chat", chat id]}, the folder as an absolute path.
tarvo_contracts::JsonValue engine_mcp_server(api::EngineState& state, std::string_view chat_id);

}  // namespace tarvo_engine::chat
