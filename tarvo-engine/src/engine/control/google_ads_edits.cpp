#include "engine/control/google_ads_edits.hpp"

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

}  // namespace

std::expected<void, errs::Error> delete_empty_change_sets(sqlite::Connection& conn, std::string_view source_id) {
  return run(conn,
             "DELETE FROM google_ads_change_sets WHERE source_id = ?1 AND NOT EXISTS "
             "(SELECT 1 FROM google_ads_operations WHERE change_set_id = google_ads_change_sets.id)",
             source_id);
}

std::expected<void, errs::Error> drop_field_operations(sqlite::Connection& conn, std::string_view source_id,
                                                       const std::vector<std::pair<std::string, std::string>>& fields) {
  if (fields.empty()) return {};
  auto st = conn.cached(
      "DELETE FROM google_ads_operations WHERE resource_name = ?2 AND path = ?3 AND change_set_id IN "
      "(SELECT id FROM google_ads_change_sets WHERE source_id = ?1)");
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
                   "DELETE FROM google_ads_operations WHERE change_set_id IN\n"
                   "  (SELECT id FROM google_ads_change_sets WHERE source_id = ?1)\n"
                   "  AND resource_name NOT LIKE 'local:%'\n"
                   "  AND resource_name NOT IN (SELECT resource_name FROM google_ads_objects WHERE source_id = ?1)",
                   source_id);
      !r)
    return r;
  return delete_empty_change_sets(conn, source_id);
}

}  // namespace tarvo_engine::control::google_ads_edits
