// engine/control/chats.hpp: the chat store: chats, their messages, the files
// attached to messages and the dashboards presented in them.
//
//   auto chat = create_chat(db, "openai");                 // "New Chat", idle
//   if (!*start_chat_turn(db, chat->id)) refuse();          // the one guard against two turns
//   add_chat_message(db, chat->id, {.role = "user", .text = "What sources do I have?"});
//   append_chat_text(db, chat->id, "byok:t1:r0", "You have ");   // grows one assistant row
//   set_chat_status(db, chat->id, "idle", std::nullopt);    // running tool rows become "failed"
//
// The chat record itself is `ChatRow` (neighbours.hpp), read by `chat` and
// `chats` there. Every operation takes the database's lock for its own
// statements; none runs in a transaction, so what an earlier statement of a
// failing operation wrote stays. Changing an unknown chat is no error. The
// connection form of add_chat_message runs inside a caller's hold, so a
// message can be stored together with the record it belongs to.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/json_value.hpp"
#include "engine/control/neighbours.hpp"
#include "errs/error.hpp"

namespace sqlite {
class Connection;
}

namespace tarvo_engine::control {

class ControlDb;

using Chat = ChatRow;

struct NewChatMessage {
  std::string role;  // "user", "assistant", "tool", "decision", "note" or "presentation"
  std::string text;
  std::optional<std::string> item;
  std::optional<std::string> tool;
  std::optional<std::string> detail;
  std::optional<std::string> status;
};

struct ChatMessage {
  std::int64_t id = 0;
  std::string role;
  std::string text;
  std::optional<std::string> tool;
  std::optional<std::string> detail;
  std::optional<std::string> status;
  std::string created_at;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatAttachment {
  std::string id;
  std::string chat_id;
  std::optional<std::int64_t> message_id;
  std::string filename;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string storage_path;
  std::string created_at;
  bool operator==(const ChatAttachment&) const = default;
};

struct ChatPresentation {
  std::string id;  // "pres_" and 32 hexadecimal digits
  std::optional<std::string> chat_id;
  std::string title;
  std::string description;
  tarvo_contracts::JsonValue config;  // always an object
  std::optional<std::string> saved_report_id;
  std::int64_t revision = 1;
  std::string created_at;
  std::string updated_at;
};

struct ChatPresentationInput {
  std::string title;
  std::string description;
  std::optional<std::string> chat_id;
  std::optional<tarvo_contracts::JsonValue> config;  // an object; none stores {}
};

struct ChatPresentationPatch {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<tarvo_contracts::JsonValue> config;
};

// Chats.
// "unknown chat engine {}" unless the engine is one of the five, exactly.
std::expected<Chat, errs::Error> create_chat(ControlDb& db, std::string_view engine);
// True when a row went.
std::expected<bool, errs::Error> delete_chat(ControlDb& db, std::string_view id);
std::expected<void, errs::Error> set_chat_title(ControlDb& db, std::string_view id, std::string_view title);
std::expected<void, errs::Error> set_chat_model(ControlDb& db, std::string_view id,
                                                const std::optional<std::string>& model);
std::expected<void, errs::Error> set_chat_native_id(ControlDb& db, std::string_view id, std::string_view native_id);
std::expected<void, errs::Error> add_chat_cost(ControlDb& db, std::string_view id, double cost_usd);
std::expected<void, errs::Error> add_chat_cost(sqlite::Connection& c, std::string_view id, double cost_usd);
// Writes the status, the error and the update time; unless the status is
// "running", the chat's running tool rows then become "failed".
std::expected<void, errs::Error> set_chat_status(ControlDb& db, std::string_view id, std::string_view status,
                                                 const std::optional<std::string>& error);
// The same inside the caller's hold, with `now` as the update time.
std::expected<void, errs::Error> set_chat_status(sqlite::Connection& c, std::string_view id, std::string_view status,
                                                 const std::optional<std::string>& error, std::string_view now);
// Claims the chat for a turn: "running" with no error, only when it is not
// running already. True when this call made the claim.
std::expected<bool, errs::Error> start_chat_turn(ControlDb& db, std::string_view id);

// Messages.
std::expected<bool, errs::Error> chat_exists(sqlite::Connection& c, std::string_view id);
// In id order.
std::expected<std::vector<ChatMessage>, errs::Error> chat_messages(ControlDb& db, std::string_view chat_id);
// Inserts the message with `now` as its time and moves the chat's
// `updated_at` to it; gives the message's row id.
std::expected<std::int64_t, errs::Error> add_chat_message(sqlite::Connection& c, std::string_view chat_id,
                                                          const NewChatMessage& message, std::string_view now);
std::expected<std::int64_t, errs::Error> add_chat_message(ControlDb& db, std::string_view chat_id,
                                                          const NewChatMessage& message);
// Appends the fragment to the assistant row of that item, or adds that row.
std::expected<void, errs::Error> append_chat_text(ControlDb& db, std::string_view chat_id, std::string_view item,
                                                  std::string_view text);
std::expected<void, errs::Error> append_chat_text(sqlite::Connection& c, std::string_view chat_id,
                                                  std::string_view item, std::string_view text, std::string_view now);
// The same on the message of that row id, for a writer that keeps the ids
// of the rows it made (no lookup by item).
std::expected<void, errs::Error> append_chat_text_at(sqlite::Connection& c, std::int64_t message_id,
                                                     std::string_view text);
// The status, and the detail when one is given, of the chat's tool rows of
// that item.
std::expected<void, errs::Error> set_chat_tool_status(ControlDb& db, std::string_view chat_id, std::string_view item,
                                                      std::string_view status,
                                                      const std::optional<std::string>& detail);
std::expected<void, errs::Error> set_chat_tool_status(sqlite::Connection& c, std::string_view chat_id,
                                                      std::string_view item, std::string_view status,
                                                      const std::optional<std::string>& detail);
std::expected<void, errs::Error> set_chat_tool_status_at(sqlite::Connection& c, std::int64_t message_id,
                                                         std::string_view status,
                                                         const std::optional<std::string>& detail);
std::expected<bool, errs::Error> chat_item_exists(ControlDb& db, std::string_view chat_id, std::string_view item);
// A streaming engine's writes, by their net effect: what a run of fragment
// appends, tool rows and their results, and costs leaves, stored in one go.
struct ChatToolStatus {
  std::int64_t message_id = 0;
  std::string status;
  std::optional<std::string> detail;  // none keeps the stored one
};
struct ChatStreamWrites {
  // Added in this order, each as add_chat_message would; the chat's
  // `updated_at` moves to `now` once when there are any.
  std::vector<NewChatMessage> inserts;
  // Text appended to assistant rows, and statuses of tool rows, by row id.
  std::vector<std::pair<std::int64_t, std::string>> appends;
  std::vector<ChatToolStatus> statuses;
  // Added to the chat's cost one after another.
  std::vector<double> costs;
  bool empty() const { return inserts.empty() && appends.empty() && statuses.empty() && costs.empty(); }
};
// Runs inside the caller's hold; gives the row ids of the inserts, in order.
std::expected<std::vector<std::int64_t>, errs::Error> write_chat_stream(sqlite::Connection& c, std::string_view chat_id,
                                                                        const ChatStreamWrites& writes,
                                                                        std::string_view now);
// Makes the statements of write_chat_stream and of the connection form of
// set_chat_status ready in the connection's statement cache, so that a
// writer can have them made before its first batch comes.
std::expected<void, errs::Error> prepare_chat_stream(sqlite::Connection& c);
// A row that a streaming engine finds again by its item.
struct ChatItemRow {
  std::int64_t id = 0;
  std::string role;
  std::string item;
};
// The chat's assistant and tool rows that have an item, in id order.
std::expected<std::vector<ChatItemRow>, errs::Error> chat_item_rows(ControlDb& db, std::string_view chat_id);

// Whether a note of the chat is still pending (read, not taken).
std::expected<bool, errs::Error> chat_has_pending_notes(ControlDb& db, std::string_view chat_id);
// The pending notes, in id order, now marked "told": each note is taken once.
std::expected<std::vector<ChatMessage>, errs::Error> take_chat_notes(ControlDb& db, std::string_view chat_id);
// The notes of `ids` that are still "told", pending again: a turn that
// failed before the AI heard them leaves them for the chat's next turn.
std::expected<void, errs::Error> return_chat_notes(ControlDb& db, std::string_view chat_id,
                                                   const std::vector<std::int64_t>& ids);

// Attachments.
std::expected<ChatAttachment, errs::Error> add_chat_attachment(ControlDb& db, std::string_view id,
                                                               std::string_view chat_id, std::string_view filename,
                                                               std::string_view mime_type, std::int64_t size_bytes,
                                                               std::string_view storage_path);
// Bound or not; only under its own chat.
std::expected<std::optional<ChatAttachment>, errs::Error> chat_attachment(ControlDb& db, std::string_view chat_id,
                                                                          std::string_view id);
// The ones bound to a message, by creation time, then id.
std::expected<std::vector<ChatAttachment>, errs::Error> chat_attachments(ControlDb& db, std::string_view chat_id);
// Binds each, in order; "attachment {} was not found or is already attached"
// for the first that cannot be bound, those before it staying bound.
std::expected<std::vector<ChatAttachment>, errs::Error> bind_chat_attachments(ControlDb& db, std::string_view chat_id,
                                                                              std::int64_t message_id,
                                                                              const std::vector<std::string>& ids);

// Presentations.
// "Presentation title is required." for a blank title, before anything is
// written; none, and nothing written, when the chat it names is not there.
std::expected<std::optional<ChatPresentation>, errs::Error> create_chat_presentation(
    ControlDb& db, const ChatPresentationInput& input);
std::expected<std::optional<ChatPresentation>, errs::Error> chat_presentation(ControlDb& db, std::string_view id);
// Raises the revision by one, also for an empty patch; none for an unknown id.
std::expected<std::optional<ChatPresentation>, errs::Error> update_chat_presentation(
    ControlDb& db, std::string_view id, const ChatPresentationPatch& patch);
std::expected<std::optional<ChatPresentation>, errs::Error> mark_chat_presentation_saved(
    ControlDb& db, std::string_view id, std::string_view saved_report_id);

}  // namespace tarvo_engine::control
