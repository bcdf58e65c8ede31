// engine/chat/codex.hpp: the chats' client of the Codex command-line agent's
// app server (`codex app-server`): one child process for every chat of the
// engine, JSON-RPC 2.0 over its standard input and output, one line per
// message.
//
//   auto server = codex::running_server(state);            // starts one when none runs
//   codex::start_turn(state, chat, text, attachments, stops);  // returns once Codex took the turn
//   codex::interrupt_turn(*server, *chat.native_id);            // Stop
//   auto list = codex::models(state);                      // GET /v1/chat/models?engine=codex
//
// A reader thread takes the server's lines: replies go to the request that
// waits for them, everything else to a dispatcher thread, in order, which
// writes the chat's text, tool rows and status. Every request the server
// makes of the engine (approvals above all) is declined. When the process
// ends, waiting requests and the chats whose turns it ran fail with "Codex
// stopped.", and the next turn starts a new process and resumes the chat's
// thread.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contracts/json_value.hpp"
#include "engine/chat/child.hpp"
#include "engine/chat/models.hpp"
#include "engine/control/chats.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::chat::codex {

using tarvo_contracts::JsonValue;

// The name under which the engine hands Codex its own MCP server.
inline constexpr std::string_view kServerName = "qel-desktop";

// The user's own MCP servers to turn off: every key of the table but the
// engine's own name, in table order.
std::vector<std::string> other_mcp_servers(const JsonValue& table);
// The arguments after the program: the app server with its own shell,
// browsers and other tools turned off but its live web search, and each
// given server off.
std::vector<std::string> server_arguments(const std::vector<std::string>& turned_off);
// One entry of "model/list" as a model; none when hidden or without an id.
std::optional<models::ChatModel> model_from_entry(const JsonValue& entry);
// The models of one page's `data`, in order.
std::vector<models::ChatModel> visible_models(const JsonValue& data);
// The default model a "model/list" answer names.
std::optional<std::string> default_model(const JsonValue& result);
// The attachments whose type is exactly "application/pdf", in order.
std::vector<const control::ChatAttachment*> pdf_attachments(const std::vector<control::ChatAttachment>& attachments);
// "{filename} (id={id})" of each.
std::vector<std::string> pdf_attachment_names(const std::vector<const control::ChatAttachment*>& pdfs);
// The turn's input items: its text (with the note naming PDFs that Codex
// cannot read), then each image as a local file.
JsonValue turn_input(std::string_view text, const std::vector<control::ChatAttachment>& attachments);
// {"mcp_servers.qel-desktop": the engine's MCP server for the chat, its
// tools approved}.
JsonValue mcp_config(api::EngineState& state, std::string_view chat_id);

// One line of the server, read: a request of the server's, a reply to one
// of ours, or a notification.
struct ServerRequest {
  JsonValue id;
  std::string method;
};
struct Reply {
  std::uint64_t id = 0;
  std::optional<std::string> error;  // the error's message, or "error"
  JsonValue result;
};
struct Notification {
  std::string method;
  JsonValue params;
};
using Message = std::variant<ServerRequest, Reply, Notification>;
// None for a line that is not a JSON object, or neither of the three.
std::optional<Message> read_message(std::string_view line);
// The answer to a request of the server: {"decision": "decline"} for an
// approval, {"action": "decline"} for anything else.
JsonValue decline(std::string_view method);

// A tool call that an item of a turn stands for.
struct ToolItem {
  std::string id;
  std::string tool;
  std::string detail;
  bool failed = false;       // the item's status is "declined" or "failed"
  std::string error_detail;  // the preview of its error's message
};
// None for an item type that is no tool call.
std::optional<ToolItem> tool_item(const JsonValue& item);

class CodexServer : public std::enable_shared_from_this<CodexServer> {
 public:
  // Takes over a started app server and makes the handshake.
  static std::expected<std::shared_ptr<CodexServer>, errs::Error> open(api::EngineState& state, Child child,
                                                                       std::chrono::milliseconds reply_limit);
  ~CodexServer();

  // The result, "Codex: {}" with the server's error, or "Codex did not
  // answer {} in time." after the reply limit.
  std::expected<JsonValue, errs::Error> request(std::string_view method, const JsonValue& params);
  std::expected<void, errs::Error> send(const JsonValue& message);
  void kill();
  bool running();

  void add_thread(const std::string& thread_id, const std::string& chat_id);
  bool knows_thread(const std::string& thread_id);
  std::optional<std::string> turn_of(const std::string& thread_id);
  // A thread's turn runs on this server from its start until it completes
  // or is stopped; when the server ends, only those chats are "Codex
  // stopped.". The id is empty until Codex gives one; a turn that already
  // completed keeps no entry for its id.
  void set_turn(const std::string& thread_id, const std::string& turn_id);
  // Names the thread's turn once Codex gave its id; false when a Stop took
  // the turn before the id came (the caller then interrupts it, and the
  // turn is taken as stopped).
  bool name_turn(const std::string& thread_id, const std::string& turn_id);
  void end_turn(const std::string& thread_id);
  // The thread's turn is being handed to Codex ("turn/start" and what comes
  // before it): until its start has its outcome, the start alone reports a
  // failure on the chat, so that the server's end does not report it too,
  // perhaps after a later turn of the chat has begun.
  void begin_start(const std::string& thread_id);
  // The start has its outcome (`handed`: Codex took the turn). A turn not
  // handed is no longer the server's. False when the turn was handed but
  // the server ended while it started: the start then reports the end.
  bool end_start(const std::string& thread_id, bool handed);
  // The turn was stopped: its late end is passed over.
  void stopped_turn(const std::string& turn_id);
  // Stop of the thread's turn: its id when Codex gave one (to interrupt;
  // its late end is then passed over), none when there is no turn or its id
  // is still to come (then name_turn finds the turn taken).
  std::optional<std::string> stop_turn(const std::string& thread_id);
  // Whether a turn's end is that of a turn stopped before: a new turn of
  // the thread may be running, which it must not end. Forgets the id.
  bool was_stopped(const std::string& turn_id);
  // Whether an event of the thread (text, a tool, an error) belongs to its
  // running turn: none once the turn was stopped or has ended, nor one that
  // names a turn that is not the running one.
  bool in_running_turn(const std::string& thread_id, const std::optional<std::string>& turn_id);
  std::optional<std::string> model();
  void set_model(std::optional<std::string> model);
  // Applies to the requests made from now on.
  void set_reply_limit(std::chrono::milliseconds limit) { reply_limit_.store(limit); }

  // Handles one message of the server (on the dispatcher thread).
  void dispatch(api::EngineState& state, const Message& message);

 private:
  struct Slot;
  CodexServer(Child child, std::chrono::milliseconds reply_limit);
  // Writes one message within the reply limit; a server that takes in no
  // more of it by then (`late` is set) or that closed its input is killed.
  bool write(const JsonValue& message, bool& late);
  void read_lines();
  void dispatch_lines(std::weak_ptr<api::EngineState> state);
  void stopped(api::EngineState& state);
  void notify(api::EngineState& state, const Notification& n);

  std::atomic<std::chrono::milliseconds> reply_limit_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex pending_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
  bool ended_ = false;  // under pending_mutex_
  std::mutex threads_mutex_;
  std::map<std::string, std::string> threads_;  // thread id -> chat id
  std::mutex turns_mutex_;
  std::map<std::string, std::string> turns_;  // thread id -> turn id
  std::set<std::string> stopped_turns_;       // turns interrupted whose end has not come
  std::set<std::string> starting_;            // threads whose turn's start has no outcome yet
  bool gone_ = false;                         // the server's end was handled
  std::mutex child_mutex_;
  Child child_;
  bool killed_ = false;  // under child_mutex_
  std::mutex input_mutex_;
  std::mutex model_mutex_;
  std::optional<std::string> model_;
  // Lines for the dispatcher; none marks the end of the output.
  std::mutex queue_mutex_;
  std::condition_variable queued_;
  std::deque<std::optional<Message>> queue_;
};

// Starts `codex app-server` with these servers turned off.
std::expected<Child, errs::Error> spawn_app_server(const std::string& codex,
                                                   const std::vector<std::string>& turned_off);
// The shared running server; a new one when none runs.
std::expected<std::shared_ptr<CodexServer>, errs::Error> running_server(api::EngineState& state);
// `stops` is the chat's count of Stops when its turn was claimed: a Stop
// since ends the start wherever it has come, and no turn is started.
std::expected<void, errs::Error> start_turn(api::EngineState& state, const control::Chat& chat, std::string_view text,
                                            const std::vector<control::ChatAttachment>& attachments,
                                            std::uint64_t stops);
// Stops the thread's turn at once; the interrupt is sent to Codex without
// waiting for its answer, which a stuck Codex may never give.
void interrupt_turn(std::shared_ptr<CodexServer> server, const std::string& thread_id);
// At most 10 pages of "model/list".
std::expected<std::vector<models::ChatModel>, errs::Error> models(api::EngineState& state);
// 409 "Codex is not installed on this Mac.".
errs::Error not_installed();

}  // namespace tarvo_engine::chat::codex
