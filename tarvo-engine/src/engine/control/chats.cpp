/*
 * Keeps chats, their messages, attachments and dashboard presentations in the control database.
 * Functions taking a ControlDb read the clock if they need it and enter one hold; those taking a
 * Connection work inside a hold the caller already has, so that several writes can be joined. A
 * streamed turn goes through the latter: new message rows first, then text appends, tool statuses
 * and costs, addressed by the row ids that earlier writes returned. A presentation and its chat
 * message are tied together by the presentation's id, kept in the message's detail, and show the
 * same revision.
 */
#include "engine/control/chats.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control {

namespace {

using Unexpected = std::unexpected<errs::Error>;
using Json = nlohmann::ordered_json;

// These lists and the readers below form pairs: each reader takes its columns by position, so a
// change of order or a new column in one must be made in the other. The item column is left out
// here and read by chat_item_rows alone.
constexpr std::string_view kMessageColumns = "id, role, text, tool, detail, status, created_at";
constexpr std::string_view kAttachmentColumns =
    "id, chat_id, message_id, filename, mime_type, size_bytes, storage_path, created_at";
constexpr std::string_view kPresentationColumns =
    "id, chat_id, title, description, config_json, saved_report_id, revision, created_at, updated_at";

// A NULL in a column the record requires reads as an empty text or 0 and does not fail the read,
// while tool, detail and status keep the difference between NULL and empty.
ChatMessage read_message(const sqlite::Statement& st) {
  return ChatMessage{
      .id = st.column_int64(0).value_or(0),
      .role = st.column_text(1).value_or(""),
      .text = st.column_text(2).value_or(""),
      .tool = st.column_text(3),
      .detail = st.column_text(4),
      .status = st.column_text(5),
      .created_at = st.column_text(6).value_or(""),
  };
}

// message_id stays empty until bind_chat_attachments ties the file to a message, so no default is
// put in its place.
ChatAttachment read_attachment(const sqlite::Statement& st) {
  return ChatAttachment{
      .id = st.column_text(0).value_or(""),
      .chat_id = st.column_text(1).value_or(""),
      .message_id = st.column_int64(2),
      .filename = st.column_text(3).value_or(""),
      .mime_type = st.column_text(4).value_or(""),
      .size_bytes = st.column_int64(5).value_or(0),
      .storage_path = st.column_text(6).value_or(""),
      .created_at = st.column_text(7).value_or(""),
  };
}

// A NULL revision counts as 1, the number a new presentation starts with, so the next change makes
// it 2.
ChatPresentation read_presentation(const sqlite::Statement& st) {
  return ChatPresentation{
      .id = st.column_text(0).value_or(""),
      .chat_id = st.column_text(1),
      .title = st.column_text(2).value_or(""),
      .description = st.column_text(3).value_or(""),
      .config = json_object_or_empty(st.column_text(4).value_or("")),
      .saved_report_id = st.column_text(5),
      .revision = st.column_int64(6).value_or(1),
      .created_at = st.column_text(7).value_or(""),
      .updated_at = st.column_text(8).value_or(""),
  };
}

// Runs one statement with its parameters; gives the rows it changed.
template <typename... Params>
std::expected<std::int64_t, errs::Error> run(sqlite::Connection& c, std::string_view sql, const Params&... params) {
  // The statement comes from the connection's cache and its parameters bind in the order given,
  // the first to ?1. The changed-row count is read straight after the run, before another
  // statement can replace it. For an UPDATE it counts the rows matched, even where the new value
  // equals the old.
  auto st = c.cached(sql);
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return Unexpected(std::move(b.error()));
  if (auto r = (*st)->run(); !r) return Unexpected(std::move(r.error()));
  return c.changes();
}

// The same for a single statement that needs no company: the hold covers the run and the reading
// of its count, so the count cannot come from another operation.
template <typename... Params>
std::expected<std::int64_t, errs::Error> run(ControlDb& db, std::string_view sql, const Params&... params) {
  return db.with([&](sqlite::Connection& c) { return run(c, sql, params...); });
}

// Record cannot be deduced from the arguments, so callers name it, as in rows<ChatMessage>(...).
// The reader is called per row and must match the column order of the SQL.
template <typename Record, typename Reader, typename... Params>
std::expected<std::vector<Record>, errs::Error> rows(sqlite::Connection& c, std::string_view sql, Reader read,
                                                     const Params&... params) {
  auto st = c.cached(sql);
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return Unexpected(std::move(b.error()));
  return collect_rows(**st, read);
}

// Collects the whole result before taking its front, so it suits lookups by id that match at most
// one row. No match is an empty optional, not an error.
template <typename Record, typename Reader, typename... Params>
std::expected<std::optional<Record>, errs::Error> first(sqlite::Connection& c, std::string_view sql, Reader read,
                                                        const Params&... params) {
  auto all = rows<Record>(c, sql, read, params...);
  if (!all) return Unexpected(std::move(all.error()));
  if (all->empty()) return std::optional<Record>();
  return std::optional<Record>(std::move(all->front()));
}

// The parts are pasted in as they are, so values belong in numbered parameters within the last
// part. Callers keep the result in a static, which builds the text once.
std::string select(std::string_view columns, std::string_view table, std::string_view rest) {
  return fmt::format("SELECT {} FROM {} {}", columns, table, rest);
}

// Takes the connection, so that update_chat_presentation and mark_chat_presentation_saved can read
// a presentation before and after their writes within one hold.
std::expected<std::optional<ChatPresentation>, errs::Error> presentation_in(sqlite::Connection& c,
                                                                            std::string_view id) {
  static const std::string sql = select(kPresentationColumns, "chat_presentations", "WHERE id = ?1");
  return first<ChatPresentation>(c, sql, read_presentation, id);
}

}  // namespace

std::expected<Chat, errs::Error> create_chat(ControlDb& db, std::string_view engine) {
  // The comparison is exact, so "Codex" with a capital is refused. The check comes before the id
  // is made and before the database is touched.
  if (engine != "codex" && engine != "claude" && engine != "openai" && engine != "anthropic" &&
      engine != "openrouter") {
    return Unexpected(errs::Error(fmt::format("unknown chat engine {}", engine)));
  }
  const std::string id = tarvo_contracts::ids::new_uuid();
  const std::string now = timestamp(db.now());
  auto inserted = run(db,
                      "INSERT INTO chats (id, title, engine, status, created_at, updated_at) "
                      "VALUES (?1, 'New Chat', ?2, 'idle', ?3, ?3)",
                      id, engine, now);
  if (!inserted) return Unexpected(std::move(inserted.error()));
  // Reading the row back returns what the table holds, including columns the INSERT does not list.
  // An empty result here is reported as an error, since the row was inserted just before.
  auto back = chat(db, id);
  if (!back) return Unexpected(std::move(back.error()));
  if (!*back) return Unexpected(errs::Error("the chat just made"));
  return std::move(**back);
}

std::expected<bool, errs::Error> delete_chat(ControlDb& db, std::string_view id) {
  auto gone = run(db, "DELETE FROM chats WHERE id = ?1", id);
  if (!gone) return Unexpected(std::move(gone.error()));
  // False means no chat had this id. SQLite does not count rows removed by a foreign key's
  // cascade, so a chat with many messages still gives 1.
  return *gone == 1;
}

// An unknown id changes no row and is still a success, as in the two setters that follow. None of
// the three moves updated_at.
std::expected<void, errs::Error> set_chat_title(ControlDb& db, std::string_view id, std::string_view title) {
  auto r = run(db, "UPDATE chats SET title = ?2 WHERE id = ?1", id, title);
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

std::expected<void, errs::Error> set_chat_model(ControlDb& db, std::string_view id,
                                                const std::optional<std::string>& model) {
  // Without a model the column is set to NULL, which clears an earlier choice.
  auto r = run(db, "UPDATE chats SET model = ?2 WHERE id = ?1", id, model);
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

std::expected<void, errs::Error> set_chat_native_id(ControlDb& db, std::string_view id, std::string_view native_id) {
  auto r = run(db, "UPDATE chats SET native_id = ?2 WHERE id = ?1", id, native_id);
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

namespace {

constexpr std::string_view kAddCost = "UPDATE chats SET cost_usd = cost_usd + ?2 WHERE id = ?1";

}  // namespace

std::expected<void, errs::Error> add_chat_cost(sqlite::Connection& c, std::string_view id, double cost_usd) {
  auto r = run(c, kAddCost, id, cost_usd);
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

std::expected<void, errs::Error> add_chat_cost(ControlDb& db, std::string_view id, double cost_usd) {
  return db.with([&](sqlite::Connection& c) { return add_chat_cost(c, id, cost_usd); });
}

namespace {

// Error is written on every status change, so passing none wipes the message of an earlier
// failure.
constexpr std::string_view kSetStatus = "UPDATE chats SET status = ?2, error = ?3, updated_at = ?4 WHERE id = ?1";
constexpr std::string_view kFailRunningTools =
    "UPDATE chat_messages SET status = 'failed' WHERE chat_id = ?1 AND role = 'tool' AND status = 'running'";

}  // namespace

// Two statements in a fixed order: first the chat's own row, then, for a status other than
// running, its tool messages. Both need the same hold, and the caller supplies the time so that it
// can match the other writes it makes.
std::expected<void, errs::Error> set_chat_status(sqlite::Connection& c, std::string_view id, std::string_view status,
                                                 const std::optional<std::string>& error, std::string_view now) {
  auto r = run(c, kSetStatus, id, status, error, now);
  if (!r) return Unexpected(std::move(r.error()));
  // While a turn runs its tool calls may rightly be running too, so they are left alone.
  if (status == "running") return {};
  // No tool call of a finished, stopped or failed turn stays running.
  auto tools = run(c, kFailRunningTools, id);
  if (!tools) return Unexpected(std::move(tools.error()));
  return {};
}

std::expected<void, errs::Error> set_chat_status(ControlDb& db, std::string_view id, std::string_view status,
                                                 const std::optional<std::string>& error) {
  const std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) { return set_chat_status(c, id, status, error, now); });
}

// Test and change are one UPDATE, which lets just one of two simultaneous starts win: the first
// matches the idle row and gives 1, the second finds it running and gives 0. False also comes back
// for an unknown id, so a caller that must tell the two apart has to look the chat up. The error
// of the last turn is cleared on the way.
std::expected<bool, errs::Error> start_chat_turn(ControlDb& db, std::string_view id) {
  const std::string now = timestamp(db.now());
  auto r = run(db,
               "UPDATE chats SET status = 'running', error = NULL, updated_at = ?2 WHERE id = ?1 AND "
               "status != 'running'",
               id, now);
  if (!r) return Unexpected(std::move(r.error()));
  return *r == 1;
}

// The query has a row only if the chat exists, so the result of the step is itself the answer. It
// works on a connection, which lets create_chat_presentation check and insert within one hold.
std::expected<bool, errs::Error> chat_exists(sqlite::Connection& c, std::string_view id) {
  auto st = c.cached("SELECT 1 FROM chats WHERE id = ?1");
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, id); !b) return Unexpected(std::move(b.error()));
  auto row = (*st)->step();
  if (!row) return Unexpected(std::move(row.error()));
  return *row;
}

std::expected<std::vector<ChatMessage>, errs::Error> chat_messages(ControlDb& db, std::string_view chat_id) {
  // Ids grow with each insert, so ordering by them gives the order of writing, even for messages
  // that share a created_at.
  static const std::string sql = select(kMessageColumns, "chat_messages", "WHERE chat_id = ?1 ORDER BY id");
  return db.with([&](sqlite::Connection& c) { return rows<ChatMessage>(c, sql, read_message, chat_id); });
}

namespace {

// The parameter order here is the one insert_message binds: item comes before text, unlike the
// column list for reading, which has no item.
constexpr std::string_view kInsertMessage =
    "INSERT INTO chat_messages (chat_id, role, item, text, tool, detail, status, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// A stream's inserts go in statements of 32 rows, then the rest in at most
// one each of 16, 8, 4 and 2 rows and a last one alone; within one
// statement the rows take ids one after another, as AUTOINCREMENT gives
// them inside the writer's transaction.
constexpr std::array<std::size_t, 5> kInsertSizes{32, 16, 8, 4, 2};

// ?1 and ?2 are the chat and the time, shared by all rows; each row then takes six slots of its
// own. Row 0 has ?3 to ?8 and row 1 has ?9 to ?14, so n rows need 2 + 6n parameters: 14 for two
// rows and 194 for 32. insert_rows computes its slots with the same formula, and the two must
// change together.
std::string insert_rows_text(std::size_t rows) {
  std::string out = "INSERT INTO chat_messages (chat_id, role, item, text, tool, detail, status, created_at) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t at = 3 + 6 * r;
    out += fmt::format("{}(?1, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?2)", r ? ", " : "", at, at + 1, at + 2, at + 3, at + 4,
                       at + 5);
  }
  return out;
}

// The statement of kInsertSizes[k] rows.
const std::string& insert_rows_sql(std::size_t k) {
  // Built on the first call and kept for the life of the program, so the reference handed out
  // stays valid and each call gives the same text for a size. The argument is an index into
  // kInsertSizes, not a number of rows, and must be below 5.
  static const auto texts = [] {
    std::array<std::string, kInsertSizes.size()> out;
    for (std::size_t n = 0; n < kInsertSizes.size(); ++n) out[n] = insert_rows_text(kInsertSizes[n]);
    return out;
  }();
  return texts[k];
}

// One statement of `count` rows (one of the sizes above); gives the
// last row's id. The texts are read in place, each bound afresh for this
// run and unbound by its reset, all of them the caller's until it returns.
std::expected<std::int64_t, errs::Error> insert_rows(sqlite::Connection& c, sqlite::Statement& insert,
                                                     std::string_view chat_id, const NewChatMessage* rows,
                                                     std::size_t count, std::string_view now) {
  // The first failed bind stops the loop and skips the binds after it, so the error returned is
  // the first one. The order role, item, text, tool, detail, status has to match the column list
  // in insert_rows_text.
  auto bound = insert.bind_static(1, chat_id);
  if (bound) bound = insert.bind_static(2, now);
  for (std::size_t r = 0; bound && r < count; ++r) {
    const auto& m = rows[r];
    const int at = static_cast<int>(3 + 6 * r);
    if (bound) bound = insert.bind_static(at, m.role);
    if (bound) bound = insert.bind_static(at + 1, m.item);
    if (bound) bound = insert.bind_static(at + 2, m.text);
    if (bound) bound = insert.bind_static(at + 3, m.tool);
    if (bound) bound = insert.bind_static(at + 4, m.detail);
    if (bound) bound = insert.bind_static(at + 5, m.status);
  }
  if (!bound) {
    // A statement that is not run must still let go of the caller's texts bound so far, because it
    // goes back to the cache and outlives them.
    insert.reset();
    return Unexpected(std::move(bound.error()));
  }
  // The result is kept aside so that the reset happens on success and on failure alike. The row id
  // is read under the same hold, before another insert on this connection can replace it.
  auto done = insert.run();
  insert.reset();
  if (!done) return Unexpected(std::move(done.error()));
  return c.last_insert_rowid();
}

// One insert through a statement the caller holds; gives the row's id.
std::expected<std::int64_t, errs::Error> insert_message(sqlite::Connection& c, sqlite::Statement& insert,
                                                        std::string_view chat_id, const NewChatMessage& message,
                                                        std::string_view now) {
  if (auto b = bind_all(insert, chat_id, message.role, message.item, message.text, message.tool, message.detail,
                        message.status, now);
      !b) {
    return Unexpected(std::move(b.error()));
  }
  auto done = insert.run();
  // SQLite refuses new parameters on a statement that has been stepped and not reset, so without
  // this the next message in write_chat_stream's loop could not be bound.
  insert.reset();
  if (!done) return Unexpected(std::move(done.error()));
  return c.last_insert_rowid();
}

constexpr std::string_view kTouchChat = "UPDATE chats SET updated_at = ?2 WHERE id = ?1";
// The role is part of the condition, so an id that belongs to a message of another kind matches
// nothing and leaves that message as it was.
constexpr std::string_view kAppendAt =
    "UPDATE chat_messages SET text = text || ?2 WHERE id = ?1 AND role = 'assistant'";
// COALESCE keeps the stored detail when the new one is NULL, so a status can change without
// repeating the detail; an empty text is not NULL and does replace it.
constexpr std::string_view kToolStatusAt =
    "UPDATE chat_messages SET status = ?2, detail = COALESCE(?3, detail) WHERE id = ?1 AND role = 'tool'";

std::expected<void, errs::Error> touch_chat(sqlite::Connection& c, std::string_view chat_id, std::string_view now) {
  auto touch = run(c, kTouchChat, chat_id, now);
  if (!touch) return Unexpected(std::move(touch.error()));
  return {};
}

}  // namespace

// Stores one message and then moves the chat's updated_at to the same time. If the second step
// fails its error is returned in place of the id, so a caller who wants neither write without the
// other must run this within a transaction.
std::expected<std::int64_t, errs::Error> add_chat_message(sqlite::Connection& c, std::string_view chat_id,
                                                          const NewChatMessage& message, std::string_view now) {
  auto insert = c.cached(kInsertMessage);
  if (!insert) return Unexpected(std::move(insert.error()));
  auto id = insert_message(c, **insert, chat_id, message, now);
  if (!id) return id;
  if (auto touched = touch_chat(c, chat_id, now); !touched) return Unexpected(std::move(touched.error()));
  return id;
}

// Applies one batch of a stream and returns the ids of its inserts in the order given, ids[i] for
// inserts[i]. Appends and statuses name rows by id, so they concern messages whose ids the caller
// already has. The first error ends the work, and undoing what was written before it is left to
// the transaction the caller runs this in.
std::expected<std::vector<std::int64_t>, errs::Error> write_chat_stream(sqlite::Connection& c, std::string_view chat_id,
                                                                        const ChatStreamWrites& writes,
                                                                        std::string_view now) {
  std::vector<std::int64_t> ids;
  if (!writes.inserts.empty()) {
    const auto& all = writes.inserts;
    ids.reserve(all.size());
    std::size_t done = 0;
    // The sizes go from large to small and done counts the rows already stored. With 47 inserts,
    // 32 go first and 15 remain; 16 is skipped, then 8, 4 and 2 are taken, and the last row goes
    // alone through the single insert below.
    for (std::size_t k = 0; k < kInsertSizes.size(); ++k) {
      const std::size_t size = kInsertSizes[k];
      if (all.size() - done < size) continue;
      auto rows = c.cached(insert_rows_sql(k));
      if (!rows) return Unexpected(std::move(rows.error()));
      for (; all.size() - done >= size; done += size) {
        auto last = insert_rows(c, **rows, chat_id, all.data() + done, size, now);
        if (!last) return Unexpected(std::move(last.error()));
        // SQLite reports only the last id of a statement, so the others are counted back from it.
        // For 8 rows ending at 108, r = 0 gives 108 - 7 = 101 and r = 7 gives 108. This holds only
        // while the rows of a statement get consecutive ids.
        for (std::size_t r = 0; r < size; ++r) ids.push_back(*last - static_cast<std::int64_t>(size - 1 - r));
      }
    }
    if (done < all.size()) {
      auto insert = c.cached(kInsertMessage);
      if (!insert) return Unexpected(std::move(insert.error()));
      for (; done < all.size(); ++done) {
        auto id = insert_message(c, **insert, chat_id, all[done], now);
        if (!id) return Unexpected(std::move(id.error()));
        ids.push_back(*id);
      }
    }
    // Once per batch is enough, as the rows share one time. A batch without inserts leaves
    // updated_at alone, even if it appends text or adds cost.
    if (auto touched = touch_chat(c, chat_id, now); !touched) return Unexpected(std::move(touched.error()));
  }
  // Fragments are applied in list order, which matters when several belong to one message: "Hel"
  // then "lo" must give "Hello".
  for (const auto& [id, text] : writes.appends) {
    if (auto r = append_chat_text_at(c, id, text); !r) return Unexpected(std::move(r.error()));
  }
  for (const auto& s : writes.statuses) {
    if (auto r = set_chat_tool_status_at(c, s.message_id, s.status, s.detail); !r)
      return Unexpected(std::move(r.error()));
  }
  for (const double cost : writes.costs) {
    if (auto r = add_chat_cost(c, chat_id, cost); !r) return Unexpected(std::move(r.error()));
  }
  return ids;
}

// Prepares the texts a stream will ask for, without running any of them, so that the cost of
// compiling them and an error in one show before the first write. A statement added to the
// stream's path should be listed here too.
std::expected<void, errs::Error> prepare_chat_stream(sqlite::Connection& c) {
  for (const std::string_view sql :
       {kInsertMessage, kTouchChat, kAppendAt, kToolStatusAt, kAddCost, kSetStatus, kFailRunningTools}) {
    // Each goes back to the connection's cache as its handle goes.
    if (auto st = c.cached(sql); !st) return Unexpected(std::move(st.error()));
  }
  for (std::size_t k = 0; k < kInsertSizes.size(); ++k) {
    if (auto st = c.cached(insert_rows_sql(k)); !st) return Unexpected(std::move(st.error()));
  }
  return {};
}

// Lists the assistant and tool messages that carry an item, pairing each item with its row id.
// With these ids a caller can use the _at functions, which address a message directly instead of
// searching by chat and item.
std::expected<std::vector<ChatItemRow>, errs::Error> chat_item_rows(ControlDb& db, std::string_view chat_id) {
  return db.with([&](sqlite::Connection& c) {
    return rows<ChatItemRow>(
        c,
        "SELECT id, role, item FROM chat_messages WHERE chat_id = ?1 AND item IS NOT NULL AND role IN "
        "('assistant', 'tool') ORDER BY id",
        [](const sqlite::Statement& st) {
          return ChatItemRow{.id = st.column_int64(0).value_or(0),
                             .role = st.column_text(1).value_or(""),
                             .item = st.column_text(2).value_or("")};
        },
        chat_id);
  });
}

std::expected<std::int64_t, errs::Error> add_chat_message(ControlDb& db, std::string_view chat_id,
                                                          const NewChatMessage& message) {
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) { return add_chat_message(c, chat_id, message, now); });
}

// Adds to the assistant message of this item, or starts it if there is none, so the first fragment
// needs no special call. For an item not seen before, "Hel" inserts a row and a following "lo"
// finds it and extends it.
std::expected<void, errs::Error> append_chat_text(sqlite::Connection& c, std::string_view chat_id,
                                                  std::string_view item, std::string_view text, std::string_view now) {
  // One UPDATE per fragment, appended in SQL, so a long answer is never read
  // back and rewritten.
  auto grown = run(c,
                   "UPDATE chat_messages SET text = text || ?3 WHERE chat_id = ?1 AND item = ?2 AND role = "
                   "'assistant'",
                   chat_id, item, text);
  if (!grown) return Unexpected(std::move(grown.error()));
  // Only the insert below moves the chat's updated_at; a fragment added to an existing message
  // does not.
  if (*grown > 0) return {};
  auto added = add_chat_message(
      c, chat_id, NewChatMessage{.role = "assistant", .text = std::string(text), .item = std::string(item)}, now);
  if (!added) return Unexpected(std::move(added.error()));
  return {};
}

std::expected<void, errs::Error> append_chat_text_at(sqlite::Connection& c, std::int64_t message_id,
                                                     std::string_view text) {
  auto r = run(c, kAppendAt, message_id, text);
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

std::expected<void, errs::Error> append_chat_text(ControlDb& db, std::string_view chat_id, std::string_view item,
                                                  std::string_view text) {
  const std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) { return append_chat_text(c, chat_id, item, text, now); });
}

// Finds the message by chat and item, where the _at form needs its row id. An unknown item changes
// nothing and is still a success.
std::expected<void, errs::Error> set_chat_tool_status(sqlite::Connection& c, std::string_view chat_id,
                                                      std::string_view item, std::string_view status,
                                                      const std::optional<std::string>& detail) {
  auto r = run(c,
               "UPDATE chat_messages SET status = ?3, detail = COALESCE(?4, detail) WHERE chat_id = ?1 AND item = "
               "?2 AND role = 'tool'",
               chat_id, item, status, detail);
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

std::expected<void, errs::Error> set_chat_tool_status_at(sqlite::Connection& c, std::int64_t message_id,
                                                         std::string_view status,
                                                         const std::optional<std::string>& detail) {
  auto r = run(c, kToolStatusAt, message_id, status, detail);
  if (!r) return Unexpected(std::move(r.error()));
  return {};
}

std::expected<void, errs::Error> set_chat_tool_status(ControlDb& db, std::string_view chat_id, std::string_view item,
                                                      std::string_view status,
                                                      const std::optional<std::string>& detail) {
  return db.with([&](sqlite::Connection& c) { return set_chat_tool_status(c, chat_id, item, status, detail); });
}

std::expected<bool, errs::Error> chat_item_exists(ControlDb& db, std::string_view chat_id, std::string_view item) {
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached("SELECT EXISTS (SELECT 1 FROM chat_messages WHERE chat_id = ?1 AND item = ?2)");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, chat_id, item); !b) return Unexpected(std::move(b.error()));
    auto row = (*st)->step();
    if (!row) return Unexpected(std::move(row.error()));
    // SELECT EXISTS gives one row holding 0 or 1, so having a row says nothing yet; the answer is
    // in its column. This differs from chat_exists, where the row itself is the answer.
    return *row && (*st)->column_int64(0).value_or(0) != 0;
  });
}

// Only looks, and leaves the notes pending; take_chat_notes is what marks them.
std::expected<bool, errs::Error> chat_has_pending_notes(ControlDb& db, std::string_view chat_id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached(
        "SELECT EXISTS (SELECT 1 FROM chat_messages WHERE chat_id = ?1 AND role = 'note' AND status = 'pending')");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, chat_id); !b) return Unexpected(std::move(b.error()));
    auto row = (*st)->step();
    if (!row) return Unexpected(std::move(row.error()));
    return *row && (*st)->column_int64(0).value_or(0) != 0;
  });
}

// Hands out the pending notes, oldest first, and marks them told. The records were read before the
// mark, so their status still says pending.
std::expected<std::vector<ChatMessage>, errs::Error> take_chat_notes(ControlDb& db, std::string_view chat_id) {
  static const std::string sql = select(kMessageColumns, "chat_messages",
                                        "WHERE chat_id = ?1 AND role = 'note' AND status = 'pending' ORDER BY id");
  // The read and the mark share one hold, so a note added meanwhile is
  // neither lost nor told twice.
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<ChatMessage>, errs::Error> {
    auto notes = rows<ChatMessage>(c, sql, read_message, chat_id);
    if (!notes) return notes;
    auto told = run(c,
                    "UPDATE chat_messages SET status = 'told' WHERE chat_id = ?1 AND role = 'note' AND status = "
                    "'pending'",
                    chat_id);
    if (!told) return Unexpected(std::move(told.error()));
    return notes;
  });
}

// The counterpart of take_chat_notes, for notes that were taken and have to be handed out again.
// Only a told note of this chat goes back; other ids are passed over without an error, so
// repeating the call does no harm.
std::expected<void, errs::Error> return_chat_notes(ControlDb& db, std::string_view chat_id,
                                                   const std::vector<std::int64_t>& ids) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    for (std::int64_t id : ids) {
      auto back = run(c,
                      "UPDATE chat_messages SET status = 'pending' WHERE chat_id = ?1 AND id = ?2 AND role = 'note' "
                      "AND status = 'told'",
                      chat_id, id);
      if (!back) return Unexpected(std::move(back.error()));
    }
    return {};
  });
}

std::expected<ChatAttachment, errs::Error> add_chat_attachment(ControlDb& db, std::string_view id,
                                                               std::string_view chat_id, std::string_view filename,
                                                               std::string_view mime_type, std::int64_t size_bytes,
                                                               std::string_view storage_path) {
  // A new attachment belongs to a chat but to no message yet, hence the NULL message_id;
  // chat_attachments does not list it until it is bound, though chat_attachment finds it.
  const std::string now = timestamp(db.now());
  auto r = run(db,
               "INSERT INTO chat_attachments (id, chat_id, message_id, filename, mime_type, size_bytes, "
               "storage_path, created_at) VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7)",
               id, chat_id, filename, mime_type, size_bytes, storage_path, now);
  if (!r) return Unexpected(std::move(r.error()));
  auto back = chat_attachment(db, chat_id, id);
  if (!back) return Unexpected(std::move(back.error()));
  if (!*back) return Unexpected(errs::Error("the attachment just made"));
  return std::move(**back);
}

std::expected<std::optional<ChatAttachment>, errs::Error> chat_attachment(ControlDb& db, std::string_view chat_id,
                                                                          std::string_view id) {
  // Both ids must match, so an attachment cannot be read through another chat's id.
  static const std::string sql = select(kAttachmentColumns, "chat_attachments", "WHERE chat_id = ?1 AND id = ?2");
  return db.with([&](sqlite::Connection& c) { return first<ChatAttachment>(c, sql, read_attachment, chat_id, id); });
}

std::expected<std::vector<ChatAttachment>, errs::Error> chat_attachments(ControlDb& db, std::string_view chat_id) {
  static const std::string sql = select(kAttachmentColumns, "chat_attachments",
                                        "WHERE chat_id = ?1 AND message_id IS NOT NULL ORDER BY created_at, id");
  return db.with([&](sqlite::Connection& c) { return rows<ChatAttachment>(c, sql, read_attachment, chat_id); });
}

std::expected<std::vector<ChatAttachment>, errs::Error> bind_chat_attachments(ControlDb& db, std::string_view chat_id,
                                                                              std::int64_t message_id,
                                                                              const std::vector<std::string>& ids) {
  std::vector<ChatAttachment> bound;
  // No ids means nothing to bind, so the database is not entered at all.
  if (ids.empty()) return bound;
  static const std::string by_id = select(kAttachmentColumns, "chat_attachments", "WHERE id = ?1");
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<ChatAttachment>, errs::Error> {
    for (const auto& id : ids) {
      // The condition makes binding a one-time step: the row must be of this chat and still free.
      // An unknown id, one from another chat and one already bound all change 0 rows and end in
      // the error below, and so does an id listed twice, since its first turn has bound it.
      auto r =
          run(c, "UPDATE chat_attachments SET message_id = ?3 WHERE id = ?1 AND chat_id = ?2 AND message_id IS NULL",
              id, chat_id, message_id);
      if (!r) return Unexpected(std::move(r.error()));
      if (*r == 0)
        return Unexpected(errs::Error(fmt::format("attachment {} was not found or is already attached", id)));
      // Read after the UPDATE, so the record returned already carries the message's id. The
      // results follow the order of ids.
      auto row = first<ChatAttachment>(c, by_id, read_attachment, id);
      if (!row) return Unexpected(std::move(row.error()));
      if (*row) bound.push_back(std::move(**row));
    }
    return bound;
  });
}

// Three outcomes: an error for a blank title or a failed statement, none when the named chat does
// not exist, and otherwise the stored presentation. The title is checked first, so a blank one is
// an error even with an unknown chat.
std::expected<std::optional<ChatPresentation>, errs::Error> create_chat_presentation(
    ControlDb& db, const ChatPresentationInput& input) {
  const std::string title(text::trim_unicode(input.title));
  if (title.empty()) return Unexpected(errs::Error("Presentation title is required."));
  const std::string id = "pres_" + tarvo_contracts::ids::new_uuid_hex();
  const std::string now = timestamp(db.now());
  // Anything but a JSON object, such as an array or a missing config, is stored as an empty
  // object.
  const std::string config = input.config && input.config->get().is_object() ? input.config->get().dump() : "{}";
  const std::string description(text::trim_unicode(input.description));
  std::optional<std::string> chat_id;
  if (input.chat_id) {
    // A chat id of spaces alone counts as no chat, so the presentation is stored on its own and no
    // message is added.
    std::string trimmed(text::trim_unicode(*input.chat_id));
    if (!trimmed.empty()) chat_id = std::move(trimmed);
  }
  auto written = db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    if (chat_id) {
      auto known = chat_exists(c, *chat_id);
      // Passes on either the error of the lookup or false; false becomes the empty result after
      // the hold, with nothing inserted.
      if (!known || !*known) return known;
    }
    auto r = run(c,
                 "INSERT INTO chat_presentations (id, chat_id, title, description, config_json, saved_report_id, "
                 "revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, 1, ?6, ?6)",
                 id, chat_id, title, description, config, now);
    if (!r) return Unexpected(std::move(r.error()));
    if (!chat_id) return true;
    // The message shows the presentation in the chat. Its detail holds the presentation's id, by
    // which later updates find it, and its status "rev:1" matches the revision 1 just inserted.
    auto message = add_chat_message(c, *chat_id,
                                    NewChatMessage{.role = "presentation",
                                                   .text = title,
                                                   .item = id,
                                                   .tool = "present_dashboard",
                                                   .detail = id,
                                                   .status = "rev:1"},
                                    now);
    if (!message) return Unexpected(std::move(message.error()));
    return true;
  });
  if (!written) return Unexpected(std::move(written.error()));
  if (!*written) return std::optional<ChatPresentation>();
  auto back = chat_presentation(db, id);
  if (!back) return Unexpected(std::move(back.error()));
  if (!*back) return Unexpected(errs::Error("the presentation just made"));
  return std::move(*back);
}

std::expected<std::optional<ChatPresentation>, errs::Error> chat_presentation(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) { return presentation_in(c, id); });
}

std::expected<std::optional<ChatPresentation>, errs::Error> update_chat_presentation(
    ControlDb& db, std::string_view id, const ChatPresentationPatch& patch) {
  const std::string now = timestamp(db.now());
  // From the read of the revision to the last write under one hold, so two
  // changes at once raise it by two.
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<ChatPresentation>, errs::Error> {
    auto current = presentation_in(c, id);
    // Returns the failed read or the empty result as it is; after this line the presentation
    // exists.
    if (!current || !*current) return current;
    auto& p = **current;
    if (patch.title) {
      std::string t(text::trim_unicode(*patch.title));
      // A title cannot be emptied: a blank one keeps the old title. A blank description, by
      // contrast, clears the stored one.
      if (!t.empty()) p.title = std::move(t);
    }
    if (patch.description) p.description = std::string(text::trim_unicode(*patch.description));
    if (patch.config && patch.config->get().is_object()) p.config = *patch.config;
    // The number goes up with each call that reaches this point, even if the patch changes
    // nothing. From revision 4 the row gets 5 and the message status becomes "rev:5".
    const std::int64_t revision = p.revision + 1;
    const std::string status = fmt::format("rev:{}", revision);
    auto r = run(c,
                 "UPDATE chat_presentations SET title = ?2, description = ?3, config_json = ?4, revision = ?5, "
                 "updated_at = ?6 WHERE id = ?1",
                 id, p.title, p.description, p.config.get().dump(), revision, now);
    if (!r) return Unexpected(std::move(r.error()));
    if (p.chat_id) {
      // Keeps the chat's message in step with the row: its text is the title and its status the
      // new revision. A presentation without a chat has no such message.
      auto m = run(c,
                   "UPDATE chat_messages SET text = ?3, status = ?4 WHERE chat_id = ?1 AND role = 'presentation' AND "
                   "detail = ?2",
                   *p.chat_id, id, p.title, status);
      if (!m) return Unexpected(std::move(m.error()));
      auto touch = run(c, "UPDATE chats SET updated_at = ?2 WHERE id = ?1", *p.chat_id, now);
      if (!touch) return Unexpected(std::move(touch.error()));
    }
    // Reads again, since the copy in hand still has the old revision and updated_at.
    return presentation_in(c, id);
  });
}

// Records the report a presentation was saved as. This counts as a change, so the revision goes up
// by one, from a read within the same hold as the write; an unknown id gives none and writes
// nothing.
std::expected<std::optional<ChatPresentation>, errs::Error> mark_chat_presentation_saved(
    ControlDb& db, std::string_view id, std::string_view saved_report_id) {
  const std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<ChatPresentation>, errs::Error> {
    auto current = presentation_in(c, id);
    if (!current || !*current) return current;
    const auto& p = **current;
    const std::int64_t revision = p.revision + 1;
    auto r = run(c, "UPDATE chat_presentations SET saved_report_id = ?2, revision = ?3, updated_at = ?4 WHERE id = ?1",
                 id, saved_report_id, revision, now);
    if (!r) return Unexpected(std::move(r.error()));
    if (p.chat_id) {
      // Only the status is rewritten, because saving leaves the title, and so the message's text,
      // as it was.
      auto m =
          run(c, "UPDATE chat_messages SET status = ?3 WHERE chat_id = ?1 AND role = 'presentation' AND detail = ?2",
              *p.chat_id, id, fmt::format("rev:{}", revision));
      if (!m) return Unexpected(std::move(m.error()));
    }
    return presentation_in(c, id);
  });
}

}  // namespace tarvo_engine::control
