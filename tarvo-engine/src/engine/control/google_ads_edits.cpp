#include "engine/control/google_ads_edits.hpp"

#include <nlohmann/json.hpp>

#include "engine/control/list_reads.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control::google_ads_edits {
namespace {

std::expected<void, errs::Error> run(sqlite::Connection& conn, std::string_view sql, std::string_view source_id) {
  auto st = conn.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
  return (*st)->run();
}

std::expected<std::optional<ChangeSetSummary>, errs::Error> preview(sqlite::Connection& conn,
                                                                    std::string_view source_id, bool undone) {
  auto st =
      conn.cached(undone ? std::string_view("SELECT id, label, created_at,\n"
                                            "  (SELECT count(*) FROM google_ads_operations WHERE change_set_id = id)\n"
                                            "  FROM google_ads_change_sets WHERE source_id = ?1 AND undone = ?2\n"
                                            "  ORDER BY id ASC LIMIT 1")
                         : std::string_view("SELECT id, label, created_at,\n"
                                            "  (SELECT count(*) FROM google_ads_operations WHERE change_set_id = id)\n"
                                            "  FROM google_ads_change_sets WHERE source_id = ?1 AND undone = ?2\n"
                                            "  ORDER BY id DESC LIMIT 1"));
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, std::int64_t{undone ? 1 : 0}); !b)
    return std::unexpected(std::move(b.error()));
  return first_row(**st, [](sqlite::Statement& row) {
    return ChangeSetSummary{row.column_int64(0).value_or(0), row.column_text(1), row.column_text(2).value_or(""),
                            static_cast<std::uint64_t>(row.column_int64(3).value_or(0))};
  });
}

}  // namespace

nlohmann::ordered_json to_json(const ChangeSetSummary& summary) {
  using Json = nlohmann::ordered_json;
  return Json{{"id", summary.id},
              {"label", summary.label ? Json(*summary.label) : Json(nullptr)},
              {"createdAt", summary.created_at},
              {"fields", summary.fields}};
}

std::expected<ChangeSetPreviews, errs::Error> change_set_previews(sqlite::Connection& conn,
                                                                  std::string_view source_id) {
  auto undo = preview(conn, source_id, false);
  if (!undo) return std::unexpected(std::move(undo.error()));
  auto redo = preview(conn, source_id, true);
  if (!redo) return std::unexpected(std::move(redo.error()));
  return ChangeSetPreviews{std::move(*undo), std::move(*redo)};
}

std::expected<void, errs::Error> save_object(sqlite::Connection& conn, std::string_view source_id,
                                             const google_ads::MirroredObject& object) {
  auto st = conn.cached(
      "UPDATE google_ads_objects SET google = ?3, local = ?4, state = ?5 WHERE source_id = ?1 AND resource_name = ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, object.resource_name, object.google.get().dump(), object.local.get().dump(),
                        google_ads::state_name(object.state));
      !b)
    return b;
  return (*st)->run();
}

std::expected<void, errs::Error> save_values(sqlite::Connection& conn, std::string_view source_id,
                                             const google_ads::MirroredObject& object) {
  auto st =
      conn.cached("UPDATE google_ads_objects SET google = ?3, local = ?4 WHERE source_id = ?1 AND resource_name = ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, object.resource_name, object.google.get().dump(), object.local.get().dump());
      !b)
    return b;
  return (*st)->run();
}

std::expected<nlohmann::ordered_json, errs::Error> remove_object(sqlite::Connection& conn, std::string_view source_id,
                                                                 std::string_view resource_name) {
  auto stored = google_ads::object(conn, source_id, resource_name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  nlohmann::ordered_json local = *stored ? (*stored)->local.get() : nlohmann::ordered_json::object();
  for (std::string_view sql :
       {std::string_view("DELETE FROM google_ads_objects WHERE source_id = ?1 AND resource_name = ?2"),
        std::string_view("DELETE FROM google_ads_operations WHERE resource_name = ?2 AND EXISTS\n"
                         "  (SELECT 1 FROM google_ads_change_sets WHERE id = google_ads_operations.change_set_id\n"
                         "    AND source_id = ?1)")}) {
    auto st = conn.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, source_id, resource_name); !b) return std::unexpected(std::move(b.error()));
    if (auto r = (*st)->run(); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = delete_empty_change_sets(conn, source_id); !r) return std::unexpected(std::move(r.error()));
  return local;
}

std::expected<std::vector<std::string>, errs::Error> object_descendants(sqlite::Connection& conn,
                                                                        std::string_view source_id,
                                                                        std::string_view resource_name) {
  auto st = conn.cached(
      "WITH RECURSIVE tree(name) AS (\n"
      "  SELECT resource_name FROM google_ads_objects WHERE source_id = ?1 AND parent = ?2\n"
      "  UNION\n"
      "  SELECT child.resource_name FROM google_ads_objects child\n"
      "  JOIN tree ON child.parent = tree.name WHERE child.source_id = ?1\n"
      ")\n"
      "SELECT name FROM tree ORDER BY name");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, resource_name); !b) return std::unexpected(std::move(b.error()));
  return collect_rows(**st, [](sqlite::Statement& row) { return row.column_text(0).value_or(""); });
}

std::expected<void, errs::Error> delete_empty_change_sets(sqlite::Connection& conn, std::string_view source_id) {
  return run(conn,
             "DELETE FROM google_ads_change_sets WHERE source_id = ?1 AND NOT EXISTS "
             "(SELECT 1 FROM google_ads_operations WHERE change_set_id = google_ads_change_sets.id)",
             source_id);
}

std::expected<void, errs::Error> drop_field_operations(sqlite::Connection& conn, std::string_view source_id,
                                                       const std::vector<std::pair<std::string, std::string>>& fields) {
  if (fields.empty()) return {};
  // Each operation's change set is looked up by its key; a list of the
  // source's change sets would be built again for every field.
  auto st = conn.cached(
      "DELETE FROM google_ads_operations WHERE resource_name = ?2 AND path = ?3 AND EXISTS "
      "(SELECT 1 FROM google_ads_change_sets WHERE id = google_ads_operations.change_set_id AND source_id = ?1)");
  if (!st) return std::unexpected(std::move(st.error()));
  for (const auto& [name, path] : fields) {
    (*st)->reset();
    if (auto b = bind_all(**st, source_id, name, path); !b) return std::unexpected(std::move(b.error()));
    if (auto r = (*st)->run(); !r) return r;
  }
  return delete_empty_change_sets(conn, source_id);
}

std::expected<void, errs::Error> purge_removed_objects(sqlite::Connection& conn, std::string_view source_id) {
  auto st = conn.cached(
      "DELETE FROM google_ads_objects AS object WHERE source_id = ?1 AND removed_in_google = 1\n"
      "  AND state IN ('pulled', 'removed') AND local = '{}'\n"
      "  AND NOT EXISTS (SELECT 1 FROM google_ads_objects AS child\n"
      "    WHERE child.source_id = ?1 AND child.parent = object.resource_name)\n"
      "  AND NOT EXISTS (SELECT 1 FROM google_ads_operations AS operation\n"
      "    JOIN google_ads_change_sets AS change_set ON change_set.id = operation.change_set_id\n"
      "    WHERE change_set.source_id = ?1 AND operation.path = ?2\n"
      "      AND (json_extract(CASE WHEN json_valid(operation.after) THEN operation.after END, '$.parent')\n"
      "             = object.resource_name\n"
      "        OR json_extract(CASE WHEN json_valid(operation.before) THEN operation.before END, '$.parent')\n"
      "             = object.resource_name))");
  if (!st) return std::unexpected(std::move(st.error()));
  // Removing a child can free its parent for the next pass.
  for (;;) {
    (*st)->reset();
    if (auto b = bind_all(**st, source_id, std::string_view("@state")); !b)
      return std::unexpected(std::move(b.error()));
    if (auto r = (*st)->run(); !r) return r;
    if (conn.changes() == 0) break;
  }
  if (auto r = run(conn,
                   // One key lookup per operation rather than a set of every name.
                   "DELETE FROM google_ads_operations AS operation WHERE change_set_id IN\n"
                   "  (SELECT id FROM google_ads_change_sets WHERE source_id = ?1)\n"
                   "  AND resource_name NOT LIKE 'local:%'\n"
                   "  AND NOT EXISTS (SELECT 1 FROM google_ads_objects AS object\n"
                   "    WHERE object.source_id = ?1 AND object.resource_name = operation.resource_name)",
                   source_id);
      !r)
    return r;
  return delete_empty_change_sets(conn, source_id);
}

}  // namespace tarvo_engine::control::google_ads_edits
