#include "engine/control/memories.hpp"

#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<MemoryError>;

MemoryError storage(errs::Error e) { return MemoryError{MemoryErrorKind::Storage, std::move(e)}; }

WorkspaceMemory memory_from_row(sqlite::Statement& st) {
  return WorkspaceMemory{st.column_text(0).value_or(""), st.column_text(1).value_or(""),
                         st.column_text(2).value_or(""), st.column_text(3).value_or(""),
                         st.column_text(4).value_or(""), st.column_text(5).value_or("")};
}

template <typename... Params>
std::expected<void, errs::Error> run(sqlite::Connection& c, std::string_view sql, const Params&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

}  // namespace

std::expected<WorkspaceMemory, MemoryError> save_memory(ControlDb& db, const MemoryInput& input) {
  std::string key(text::trim_unicode(input.key));
  std::string content(text::trim_unicode(input.content));
  if (key.empty())
    return Unexpected(MemoryError{MemoryErrorKind::KeyEmpty, errs::Error("Memory key cannot be empty.")});
  if (content.empty()) {
    return Unexpected(MemoryError{MemoryErrorKind::ContentEmpty, errs::Error("Memory content cannot be empty.")});
  }
  std::string category(text::trim_unicode(input.category));
  if (category.empty()) category = "general";
  std::string now = full_timestamp(db.now());
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<WorkspaceMemory, errs::Error> {
    auto lookup = c.cached("SELECT id FROM workspace_memories WHERE key = ?1");
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    if (auto b = bind_all(**lookup, key); !b) return std::unexpected(std::move(b.error()));
    auto found = first_row(**lookup, [](sqlite::Statement& st) { return st.column_text(0).value_or(""); });
    if (!found) return std::unexpected(std::move(found.error()));
    std::string id;
    if (*found) {
      id = std::move(**found);
      if (auto w = run(c, "UPDATE workspace_memories SET content = ?2, category = ?3, updated_at = ?4 WHERE id = ?1",
                       id, content, category, now);
          !w) {
        return std::unexpected(std::move(w.error()));
      }
    } else {
      id = "mem_" + tarvo_contracts::ids::new_uuid_hex();
      if (auto w = run(c,
                       "INSERT INTO workspace_memories (id, key, content, category, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       id, key, content, category, now, now);
          !w) {
        return std::unexpected(std::move(w.error()));
      }
    }
    auto back = c.cached(
        "SELECT id, key, content, category, created_at, updated_at FROM workspace_memories "
        "WHERE id = ?1");
    if (!back) return std::unexpected(std::move(back.error()));
    if (auto b = bind_all(**back, id); !b) return std::unexpected(std::move(b.error()));
    auto row = first_row(**back, memory_from_row);
    if (!row) return std::unexpected(std::move(row.error()));
    // The lock has been held since the lookup, so the row is there.
    if (!*row) return std::unexpected(errs::Error("reading the saved memory back"));
    return std::move(**row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<bool, MemoryError> delete_memory(ControlDb& db, std::string_view id_or_key) {
  std::string_view target = text::trim_unicode(id_or_key);
  if (target.empty()) return false;
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    // One memory: the one with that id, else the one with that key, so a
    // key written like another memory's id does not take that one along.
    if (auto w = run(c, "DELETE FROM workspace_memories WHERE id = ?1", target); !w) {
      return std::unexpected(std::move(w.error()));
    }
    if (c.changes() > 0) return true;
    if (auto w = run(c, "DELETE FROM workspace_memories WHERE key = ?1", target); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return c.changes() > 0;
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return *r;
}

std::expected<std::vector<WorkspaceMemory>, MemoryError> memories(ControlDb& db) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<WorkspaceMemory>, errs::Error> {
    auto st = c.cached(
        "SELECT id, key, content, category, created_at, updated_at FROM workspace_memories "
        "ORDER BY updated_at DESC");
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, memory_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

nlohmann::ordered_json to_json(const WorkspaceMemory& m) {
  return nlohmann::ordered_json{{"id", m.id},
                                {"key", m.key},
                                {"content", m.content},
                                {"category", m.category},
                                {"createdAt", m.created_at},
                                {"updatedAt", m.updated_at}};
}

}  // namespace tarvo_engine::control
