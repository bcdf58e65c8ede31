// engine/chat/chat.hpp: the chat service: it claims a chat's turn, builds the
// text that opens it, runs it on a thread of its own and stops it.
//
//   auto& chats = Chats::of(state);                         // one per engine state
//   chats.send(state, chat_id, "What sources do I have?", std::nullopt, {});  // returns once the turn's thread runs
//   chats.stop(state, chat_id);                             // idle, "Stopped."
//   chats.run_task(state, task_id, "codex", std::nullopt, "manual", Actor::user());
//
// Errors meant for the user are refusals (refusal.hpp): a sentence and the
// HTTP status the API answers with. A turn's own failure never reaches the
// caller of send: the turn's thread writes it into the chat (and its task
// run). The one guard against two turns of a chat is the store's claim
// (`control::start_chat_turn`); the registries below only let Stop reach a
// running turn, each behind its own mutex, never held across a turn or a
// store call.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/chats.hpp"
#include "engine/control/task_runs.hpp"
#include "errs/error.hpp"

namespace date {
class time_zone;
}
namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_engine::control {
struct McpDecision;
}

namespace tarvo_engine::chat {

namespace codex {
class CodexServer;
}

// The chat is off only when the setting `chat_enabled` holds exactly "off";
// a missing setting or a failed read counts as on.
bool enabled(api::EngineState& state);

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The stop of one Claude Code turn. Stop raises it under its mutex, which
// the turn holds while it writes a batch of its output: once Stop has set
// the chat at rest, nothing more of the stopped turn is written.
struct ClaudeStop {
  std::mutex mutex;
  std::atomic<bool> raised{false};
};
using ClaudeStopFlag = std::shared_ptr<ClaudeStop>;

class Chats {
 public:
  // The engine state's one chat service, made on first use and dropped with
  // the state.
  static Chats& of(api::EngineState& state);

  // Starts a turn with the user's message; returns once the turn's thread
  // has started.
  std::expected<void, errs::Error> send(api::EngineState& state, std::string_view chat_id, std::string_view text,
                                        const std::optional<std::string>& model,
                                        const std::vector<std::string>& attachment_ids);
  // Interrupts the chat's running turn, if any, and sets it idle with
  // "Stopped.", also when nothing ran.
  std::expected<void, errs::Error> stop(api::EngineState& state, std::string_view chat_id);
  // Leaves the decision's note in its chat and goes on with the chat when no
  // turn runs; nothing for a decision without a chat or whose chat is gone.
  std::expected<void, errs::Error> after_decision(api::EngineState& state, const control::McpDecision& decision);
  // Claims a turn for the chat's pending notes; nothing when a turn runs
  // (it goes on when that turn ends) or no note waits.
  std::expected<void, errs::Error> resume(api::EngineState& state, std::string_view chat_id);
  // Runs the turn on a detached thread of its own. `stops_before` is the
  // chat's count of Stops read as its turn was claimed: a Stop since then
  // ends the turn before it starts, however long the message took to take in.
  // `notes` are the decision notes the turn text tells: a turn that fails
  // leaves them pending again, so that an approval is not lost with it.
  void run(api::EngineState& state, control::Chat chat, std::string text,
           std::vector<control::ChatAttachment> attachments, std::uint64_t stops_before,
           std::vector<std::int64_t> notes = {});
  // Runs the to-do in a new chat and records the run. Runs are started one
  // at a time, from the check for a working run to the new chat's claim.
  std::expected<control::TaskRun, errs::Error> run_task(api::EngineState& state, std::string_view task_id,
                                                        std::string_view engine,
                                                        const std::optional<std::string>& model,
                                                        std::string_view trigger, const control::Actor& actor);
  // The scheduler's pass: starts the first due to-do of qel Chat when agent
  // runs are on, it is past their local time of day, no run is in hand and
  // today's cap is not reached. Local time is `zone`'s (UTC without one);
  // today's runs are those since the day's first instant there.
  std::optional<control::TaskRun> start_due_run(api::EngineState& state, std::chrono::system_clock::time_point now,
                                                const date::time_zone* zone);

  // The registries of running turns. A BYOK turn registers its stop flag,
  // a Claude Code turn its child's process id, which it takes out again
  // before it waits for the child, so Stop never signals a reaped process.
  void register_byok(std::string_view chat_id, StopFlag flag);
  // What a BYOK turn found of its entry as it ended.
  enum class TurnEntry {
    Held,      // still its own: taken out now
    Taken,     // taken out by Stop
    Replaced,  // a later turn of the chat, started after a Stop, holds it
  };
  // Takes the chat's entry out when it is still the turn's own flag; a later
  // turn's entry stays, so that Stop still reaches that turn.
  TurnEntry unregister_byok(std::string_view chat_id, const StopFlag& flag);
  //
  // A Claude Code turn holds its chat's entry from before its child starts
  // until that child is reaped, so that no two children work on one
  // session: a turn that follows a Stop waits for the stopped child, which
  // its own turn kills once `claude_stop_grace` has passed. None when the
  // chat was stopped since the turn was claimed (`stops` is the count
  // then) or the engine stops: the turn then starts no child.
  std::optional<ClaudeStopFlag> claim_process(std::string_view chat_id, std::uint64_t stops);
  // The child's process id into the chat's entry (a new entry when the chat
  // holds none). A child whose turn was stopped while it started, or that
  // starts while the engine stops, is interrupted at once.
  void register_process(std::string_view chat_id, std::uint32_t pid);
  // Takes the child's process id out; whether the turn still owns its
  // chat's end (the child was there, Stop did not reach it and the engine
  // is not stopping). With `pid`, only the entry of that child. An entry a
  // turn claimed stays, without the id, until release_process.
  bool unregister_process(std::string_view chat_id, std::optional<std::uint32_t> pid = std::nullopt);
  // The turn's child is reaped: its entry goes, and a turn waiting for the
  // chat may start its own.
  void release_process(std::string_view chat_id, const ClaudeStopFlag& stop);
  // How long a stopped Claude Code child may take to end before its turn
  // kills it: 5 s unless a test sets less.
  std::chrono::milliseconds claude_stop_grace() const { return claude_stop_grace_.load(); }
  void set_claude_stop_grace(std::chrono::milliseconds grace) { claude_stop_grace_.store(grace); }

  // As the engine stops: no turn starts from here on, every Claude Code
  // child is interrupted as Stop does, and a child that has not ended its
  // output after `grace` is killed. The turns end without writing, so their
  // chats stay "running" until the next start marks them. Own-key turns end
  // with the process; the Codex app server ends at its input's end.
  void close(std::chrono::milliseconds grace);

  // Waits until the chat no longer runs a turn, or the limit passes: true
  // when it rests (or is gone), false at the limit. Each turn's end and
  // each Stop wake the waiters, who read the chat again; they also read it
  // every 50 ms, for an end that wakes no one.
  std::expected<bool, errs::Error> wait_rested(api::EngineState& state, std::string_view chat_id,
                                               std::chrono::milliseconds limit);
  // Wakes the waiters of wait_rested: a turn's end was written.
  void rested();

  // The Codex app server that every Codex chat shares; it is read and
  // replaced while codex_mutex is held, and started, one start at a time,
  // while codex_start_mutex is.
  std::mutex& codex_mutex() { return codex_mutex_; }
  std::mutex& codex_start_mutex() { return codex_start_mutex_; }
  // How many times the chat was stopped since the engine started: a turn
  // that began before a Stop is no longer the chat's, whatever runs now.
  std::uint64_t stops(std::string_view chat_id);
  std::shared_ptr<codex::CodexServer>& codex_server() { return codex_server_; }
  // How long a request to the app server waits for its reply: 60 s unless
  // a test sets less.
  std::chrono::milliseconds codex_reply_limit() const { return codex_reply_limit_.load(); }
  void set_codex_reply_limit(std::chrono::milliseconds limit) { codex_reply_limit_.store(limit); }
  ~Chats();

 private:
  std::mutex rest_mutex_;
  std::condition_variable rest_cv_;
  std::uint64_t rests_ = 0;  // turn ends and Stops so far
  std::mutex claude_mutex_;
  std::condition_variable claude_ended_;
  // A chat's Claude Code turn: its child's process id (0 before the child
  // starts and once the turn has taken it out to reap it), its stop, and
  // whether a turn holds the entry until it releases it.
  struct ClaudeTurn {
    std::uint32_t pid = 0;
    ClaudeStopFlag stop;
    bool held = false;
    bool stopped = false;  // by Stop, which then owns the chat's end
    bool ending = false;   // the turn has taken its child out and owns the chat's end
  };
  std::map<std::string, ClaudeTurn, std::less<>> claude_turns_;
  std::atomic<std::chrono::milliseconds> claude_stop_grace_{std::chrono::seconds(5)};
  std::atomic<bool> closing_{false};
  std::mutex byok_mutex_;
  std::map<std::string, StopFlag, std::less<>> byok_turns_;
  std::mutex stops_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> stops_;
  std::mutex codex_start_mutex_;
  std::mutex codex_mutex_;
  std::shared_ptr<codex::CodexServer> codex_server_;
  std::atomic<std::chrono::milliseconds> codex_reply_limit_{std::chrono::seconds(60)};
  // The to-do whose run is being started, from the check for a working run
  // to the new chat's claim; the mutex guards only the mark, never the start
  // itself (a Keychain read among it).
  std::mutex run_task_mutex_;
  std::optional<std::string> starting_task_;
  // Marks the to-do's start as in hand; the to-do of the start already in
  // hand, with nothing marked, when there is one.
  std::optional<std::string> begin_start(std::string_view task_id);
  void end_start();
  std::expected<control::TaskRun, errs::Error> start_run(api::EngineState& state, std::string_view task_id,
                                                         std::string_view engine,
                                                         const std::optional<std::string>& model,
                                                         std::string_view trigger, const control::Actor& actor);
};

// Writes a failed turn into its chat (status "error" with the refusal's
// sentence or the error's whole text) and into the chat's to-do run.
void record_turn_error(api::EngineState& state, std::string_view chat_id, const errs::Error& error);

// Goes on with the chat when a note waits; failures are only logged.
void continue_after_decision(api::EngineState& state, std::string_view chat_id);

// The lines that tell the AI what the user decided, one per taken note whose
// decision is among the chat's, joined by "\n".
std::string notes_text(const std::vector<control::ChatMessage>& notes,
                       const std::vector<control::McpDecision>& decisions);
std::optional<std::string> note_line(const std::vector<control::McpDecision>& decisions,
                                     const control::ChatMessage& note);
// The turn text with the bound text files inlined (images and PDFs go to
// the engines as files).
std::string with_attachments(std::string text, const std::vector<control::ChatAttachment>& attachments);
// The opening prompt of a to-do's run: "Work on my task \"{title}\" (task id {id}). …".
std::string task_prompt(const control::Task& task);
// "error" when the chat rests in error, else "idle".
std::string resting_status(const control::Chat& chat);
// The chat's folder in the workspace's "chats" folder, made when missing.
std::expected<std::string, errs::Error> chat_dir(api::EngineState& state, std::string_view chat_id);
// A one-line text of a JSON value: a string's own text, null as "", else
// compact JSON; white space runs become one space, the ends go, and more
// than `limit` characters are cut to `limit` and "…".
std::string preview_text(const tarvo_contracts::JsonValue& value, std::size_t limit);
// The same of a value's text as preview_text takes it: a string's own text,
// else its compact JSON as the JSON library writes it.
std::string preview_of_text(std::string_view text, std::size_t limit);
// Sends SIGINT to the process through kill(2).
void interrupt_process(std::uint32_t pid);

}  // namespace tarvo_engine::chat
