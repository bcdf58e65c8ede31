#include "engine/state/start_cleanup.hpp"

#include <string>
#include <vector>

#include "engine/control/control_db.hpp"
#include "engine/control/task_runs.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::api {

namespace {
using Unexpected = std::unexpected<errs::Error>;

// The first column of each row of a statement without parameters.
std::expected<std::vector<std::string>, errs::Error> ids_of(control::ControlDb& db, const char* sql) {
  return db.with([sql](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return Unexpected(std::move(st.error()));
    std::vector<std::string> out;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return Unexpected(std::move(row.error()));
      if (!*row) break;
      if (auto id = (*st)->column_text(0)) out.push_back(std::move(*id));
    }
    return out;
  });
}
}  // namespace

std::expected<std::uint64_t, errs::Error> fail_interrupted_chats(control::ControlDb& db) {
  return db.with([](sqlite::Connection& c) -> std::expected<std::uint64_t, errs::Error> {
    // No tool call of a turn cut off by the stop stays running: first the
    // tool rows of the running chats, then the chats.
    auto tools = c.cached(
        "UPDATE chat_messages SET status = 'failed' WHERE role = 'tool' AND status = 'running' AND chat_id IN "
        "(SELECT id FROM chats WHERE status = 'running')");
    if (!tools) return Unexpected(std::move(tools.error()).context("marking interrupted tool calls"));
    if (auto r = (*tools)->run(); !r) return Unexpected(std::move(r.error()).context("marking interrupted tool calls"));
    auto st = c.cached(
        "UPDATE chats SET status = 'error', error = 'qel stopped while the AI was answering.' "
        "WHERE status = 'running'");
    if (!st) return Unexpected(std::move(st.error()).context("marking interrupted chats"));
    if (auto r = (*st)->run(); !r) return Unexpected(std::move(r.error()).context("marking interrupted chats"));
    return static_cast<std::uint64_t>(c.changes());
  });
}

std::expected<std::uint64_t, errs::Error> fail_unbegun_task_runs(control::ControlDb& db) {
  // A run is recorded with its chat before the chat's first turn is claimed;
  // a chat left idle without a single message never took the to-do in.
  auto ids = ids_of(db,
                    "SELECT r.id FROM task_runs AS r JOIN chats AS ch ON ch.id = r.chat_id WHERE r.error IS NULL AND "
                    "ch.status = 'idle' AND NOT EXISTS (SELECT 1 FROM chat_messages AS m WHERE m.chat_id = ch.id) "
                    "ORDER BY r.rowid");
  if (!ids) return Unexpected(std::move(ids.error()).context("listing runs that never began"));
  for (const auto& id : *ids) {
    if (auto failed = control::fail_task_run(db, id, kRunNeverBegan); !failed) {
      return Unexpected(std::move(failed.error().error).context("failing run " + id));
    }
  }
  return static_cast<std::uint64_t>(ids->size());
}

std::expected<std::uint64_t, errs::Error> resume_interrupted_social_posts(control::ControlDb& db) {
  auto ids = ids_of(db, "SELECT id FROM social_posts WHERE status = 'publishing' ORDER BY id");
  if (!ids) return Unexpected(std::move(ids.error()).context("listing interrupted posts"));

  std::uint64_t resumed = 0;
  for (const auto& id : *ids) {
    std::string now = control::timestamp(db.now());
    auto step = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
      auto update = c.cached(
          "UPDATE social_posts SET status = 'scheduled', updated_at = ?2 WHERE id = ?1 AND status = 'publishing'");
      if (!update) return Unexpected(std::move(update.error()));
      if (auto b = (*update)->bind(1, id); !b) return Unexpected(std::move(b.error()));
      if (auto b = (*update)->bind(2, now); !b) return Unexpected(std::move(b.error()));
      if (auto r = (*update)->run(); !r) return Unexpected(std::move(r.error()));
      // A post whose state moved on meanwhile is not ours to resume.
      if (c.changes() == 0) return {};
      auto event = c.cached(
          "INSERT INTO social_post_events (post_id, at, actor, kind, detail) VALUES (?1, ?2, 'qel', 'interrupted', "
          "'{}')");
      if (!event) return Unexpected(std::move(event.error()));
      if (auto b = (*event)->bind(1, id); !b) return Unexpected(std::move(b.error()));
      if (auto b = (*event)->bind(2, now); !b) return Unexpected(std::move(b.error()));
      if (auto r = (*event)->run(); !r) return Unexpected(std::move(r.error()));
      ++resumed;
      return {};
    });
    if (!step) return Unexpected(std::move(step.error()).context("resuming post " + id));
  }
  return resumed;
}

}  // namespace tarvo_engine::api
