#include "engine/chat/settings.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/memories.hpp"
#include "engine/control/settings.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::chat {

namespace {

std::optional<std::string> read(api::EngineState& state, std::string_view key) {
  auto value = control::setting(state.control(), key);
  if (!value) return std::nullopt;
  return *value;
}

constexpr std::size_t kMostMemories = 50;
// The memories' room in the instructions. Claude Code is given them as one
// command-line argument, which Linux refuses past 128 KiB: a long memory
// would stop every chat from starting.
constexpr std::size_t kMemoryRoom = 64 * 1024;

constexpr std::string_view kRole =
    "You are the AI in Chat, a pane of the qel app on this Mac. Answer the user's questions about their qel "
    "workspace, using only the qel-desktop tools; you have no shell, files or web here. Answer plainly and briefly. "
    "Name the sources, models and tables you used, and give the SQL you ran when a number comes from "
    "query_warehouse. When an action needs approval, the user sees a card with Approve and Reject in this chat: say "
    "what you asked for and stop. qel tells you when the user decides. When the user asks you to work on one of "
    "their tasks, take it first (update_task with status in_progress and assignee me), then report what you did on "
    "the task with update_task's report before you answer, and complete it only when it is done.";

constexpr std::string_view kGuide =
    "qel on this Mac (qel-desktop): sources import ad, commerce, payment and analytics data into a DuckDB warehouse "
    "on this Mac, and Studio models are live SQL views over it.\n"
    "\n"
    "1. Call `get_workspace` first: it tells which saved metrics (`metrics`), semantic registry status "
    "(`registryPublication`), join rules (`join_rules`), sources and destinations exist, how fresh the data is and "
    "what you may do.\n"
    "2. Use `find_items` to turn the user's words into exact metrics (kind \"metric\"), sources, events, tables and "
    "models, and `get_item` for their definitions, columns, status and errors.\n"
    "3. Answer with `query_data` (governed queries over saved metrics, events, users and A–J / DAYS formulas, with "
    "time-range presets such as last_week, breakdowns, filters and prior-period, month-over-month and "
    "year-over-year comparisons; it returns a validated `query_ref` for one-call dashboard creation) or "
    "`query_warehouse` (one read-only DuckDB SELECT over `raw.<table>` and `models.<view>`; `models.ads` holds every "
    "ad source in one shape). When `truncated` is true, check `truncation_notice` and never treat partial rows as "
    "complete totals; state the time range and currency with every number; check `freshness` and `data_through` "
    "from `get_workspace` before calling a trend real.\n"
    "4. Charts and saved reports: `present_dashboard` shows chart cards or dashboards inside the current chat and "
    "`edit_dashboard_presentation` refines one in place by `presentationId` (both without approval, both accept "
    "`query_ref`, with a one-click Save to Reports for the user); `list_reports` and `get_report` inspect saved "
    "reports; `save_report` creates one (from a card's `query_ref`, any chart type, a `custom_module` TSX block or a "
    "DuckDB `querySpec`); `update_report` (with `add_card`, `update_card`, `remove_card_id` or `reorder_card_ids`) "
    "and `duplicate_report` need no approval; `delete_report` needs approval.\n"
    "5. Workspace memory (`list_memories`, `save_memory`, `delete_memory`) keeps durable business facts, KPI "
    "definitions, target thresholds and preferences across chats without approval; save important preferences "
    "when the user states them.\n"
    "6. Connected Apps (`list_apps`, `list_app_operations`, `execute_app_operation`, `save_source`, "
    "`save_destination`): each App has an Agent Access policy (off, read or read_write) set in Data ▸ Apps; "
    "`execute_app_operation` runs read-only or dry-run operations at once and asks approval for changes; "
    "`save_source` and `save_destination` reuse an App's Keychain credentials and need approval.\n"
    "7. Pipeline work: `sync_source`, `pause_source`, `resume_source` (and `sync_integration`, `pause_integration`, "
    "`resume_integration` for destinations) and `cancel_run`; `save_model`, `update_model`, `delete_model`; "
    "`map_model_semantics` maps a model's rows as customers. Each waits for the user's approval in the qel app: "
    "tell the user, then call again with `decision_id`; confirm with the user before pausing, cancelling or "
    "deleting.\n"
    "7. To-dos are kind task (`save_task`, `update_task`, `delete_task`): saving or updating needs no approval, "
    "moving one to the Trash (`delete_task`) does. To work on one: take it (`update_task` with status in_progress "
    "and assignee me), do it, report what was done with `update_task`'s report, and complete it when done.\n"
    "8. Social posts are kind post and their accounts kind channel (off unless the user turned Social on): "
    "`save_post` and `update_post` keep drafts without approval; `schedule_post`, `publish_post` and `delete_post` "
    "wait for approval of one revision (ask again after any change); load the skill social-posts for writing "
    "posts; never say a post is out until `get_item` says published.\n"
    "9. Workspace connectors (kind connector): `validate_connector` checks YAML, schemas and safety rules; "
    "`save_connector` keeps a draft without approval; `test_connector` runs the draft against its saved fixtures "
    "locally on 127.0.0.1; `infer_connector_schema` samples one live page per stream and merges observed fields "
    "into the draft schemas (approval); `run_connector_draft` runs the draft once against the real provider into a "
    "scratch warehouse (approval, stating the request cap and cost); `publish_connector` promotes a valid draft to "
    "the immutable version N+1 (approval).\n"
    "10. qel serves Tarvo's agent skills `analyze`, `report`, `measure`, `data-apps`, `bigquery-hygiene`, "
    "`google-ads-review` (started by `search-ads`), `social-posts` and `workspace-connectors`: when a request "
    "matches one, load the skill and follow it, through the AI tool's skills from qel-desktop or, when the tool "
    "does not list them, with `find_items` and `get_item` of kind skill.";

// A memory is one list line: its own line breaks (any of Unicode's: vertical
// tab, form feed, NEL, the line and paragraph separators) would start lines
// the AI reads as further entries, and a NUL would end Claude Code's
// instructions, which it is given as one argument, with every memory after.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0') {
      out += ' ';
    } else if (text.substr(i, 2) == "\xC2\x85") {
      out += ' ';
      i += 1;
    } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      out += ' ';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool digits(std::string_view s, int& out) {
  if (s.empty() || s.size() > 2) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

}  // namespace

std::optional<std::string> picked_model(api::EngineState& state, std::string_view engine) {
  auto value = read(state, fmt::format("chat_model.{}", engine));
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<int> clock_minutes(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int h = 0, m = 0;
  if (!digits(text.substr(0, colon), h) || !digits(text.substr(colon + 1), m)) return std::nullopt;
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

AgentRuns AgentRuns::read(api::EngineState& state) {
  AgentRuns runs;
  runs.enabled = chat::read(state, "task_agent_runs") == "on";
  if (auto time = chat::read(state, "task_agent_time"); time && clock_minutes(*time)) runs.time = *time;
  if (auto cap = chat::read(state, "task_agent_cap")) {
    std::string_view text = *cap;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && n >= 1 && n <= 100) runs.cap = n;
  }
  runs.engine = chat::read(state, "chat_engine") == "claude" ? "claude" : "codex";
  return runs;
}

std::string base_instructions() { return fmt::format("{}\n\n{}", kRole, kGuide); }

std::string system_instructions_with_memories(api::EngineState& state) {
  std::string text = base_instructions();
  auto memories = control::memories(state.control());
  if (!memories || memories->empty()) return text;
  text += "\n\nWorkspace Memory (saved facts & preferences for this workspace):\n";
  std::size_t n = 0, used = 0;
  const std::size_t listed = std::min(memories->size(), kMostMemories);
  for (const auto& m : *memories) {
    if (n == kMostMemories) break;
    std::string line = fmt::format("- [{}] {}: {}\n", one_line(m.category), one_line(m.key), one_line(m.content));
    if (used + line.size() > kMemoryRoom) {
      // Cut between characters, and say where the rest is.
      std::size_t keep = kMemoryRoom > used + 4 ? kMemoryRoom - used - 4 : 0;
      while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
      if (keep > 0) {
        text += line.substr(0, keep) + "…\n";
        ++n;
      }
      text += fmt::format("- ({} more memories are not shown here: read them with list_memories.)\n", listed - n);
      return text;
    }
    text += line;
    used += line.size();
    ++n;
  }
  return text;
}

std::string executable_at(const std::filesystem::path& link) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(link, ec);
  if (ec) return {};
  std::string path = exe.string();
  constexpr std::string_view kReplaced = " (deleted)";
  if (path.ends_with(kReplaced)) path.resize(path.size() - kReplaced.size());
  return path;
}

tarvo_contracts::JsonValue engine_mcp_server(api::EngineState& state, std::string_view chat_id) {
  std::error_code ec;
  std::string command = executable_at("/proc/self/exe");
  if (command.empty()) command = "tarvo-engine";
  // The agent runs in a folder of its own, so a workspace given as a
  // relative path would name another folder there: it gets the folder's
  // absolute path (the engine never changes its working folder).
  std::string folder = state.workspace_info().path;
  if (auto absolute = std::filesystem::absolute(folder, ec); !ec) folder = absolute.string();
  return nlohmann::ordered_json{{"command", command},
                                {"args", {"mcp", "--workspace", folder, "--chat", std::string(chat_id)}}};
}

}  // namespace tarvo_engine::chat
