#include "engine/control/semantic_mappings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/row_reads.hpp"

namespace tarvo_engine::control {
namespace {

constexpr std::string_view kColumns =
    "id, input_type, source_id, model_id, table_schema, table_name, name, data_type, aggregate_kind, "
    "column_mapping, key_system, user_system, is_active, drift_error, drift_at, created_at, updated_at";

std::vector<std::pair<std::string, std::string>> column_mapping(const std::string& text) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::pair<std::string, std::string>> out;
  if (!doc.is_object()) return out;
  for (const auto& [field, column] : doc.items()) {
    if (!column.is_string()) return {};
    out.emplace_back(field, column.get<std::string>());
  }
  return out;
}

std::expected<SemanticMapping, errs::Error> mapping_from_row(sqlite::Statement& st) {
  SemanticMapping m;
  std::string mapping;
  std::int64_t active = 1;
  Columns c(st);
  c.text(0, m.id);
  c.text(1, m.input_type);
  c.optional_text(2, m.source_id);
  c.optional_text(3, m.model_id);
  c.text(4, m.table_schema);
  c.text(5, m.table_name);
  c.optional_text(6, m.name);
  c.text(7, m.data_type);
  c.optional_text(8, m.aggregate_kind);
  c.text(9, mapping);
  c.optional_text(10, m.key_system);
  c.optional_text(11, m.user_system);
  c.integer(12, active);
  c.optional_text(13, m.drift_error);
  c.optional_text(14, m.drift_at);
  c.text(15, m.created_at);
  c.text(16, m.updated_at);
  if (c.failure()) return std::unexpected(*c.failure());
  m.column_mapping = column_mapping(mapping);
  m.is_active = active != 0;
  return m;
}

template <typename... Params>
std::expected<std::vector<SemanticMapping>, errs::Error> read_list(ControlDb& db, const std::string& sql,
                                                                   const Params&... params) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<SemanticMapping>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, params...); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, mapping_from_row);
  });
}

std::expected<std::string, errs::Error> mapping_json(const std::vector<std::pair<std::string, std::string>>& mapping) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [field, value] : mapping) doc[field] = value;
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(errs::Error(fmt::format("writing the column mapping: {}", e.what())));
  }
}

std::expected<void, errs::Error> run_with(sqlite::Connection& c, std::string_view sql, const auto&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

}  // namespace

std::expected<std::optional<SemanticMapping>, errs::Error> semantic_mapping(ControlDb& db, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM semantic_mappings WHERE id = ?1", kColumns);
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<SemanticMapping>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    return first_row(**st, mapping_from_row);
  });
}

std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings(ControlDb& db) {
  static const std::string sql =
      fmt::format("SELECT {} FROM semantic_mappings ORDER BY created_at ASC, id ASC", kColumns);
  return read_list(db, sql);
}

std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings_for_model(ControlDb& db,
                                                                                     std::string_view model_id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM semantic_mappings WHERE model_id = ?1 ORDER BY created_at ASC, id ASC", kColumns);
  return read_list(db, sql, model_id);
}

std::expected<void, errs::Error> upsert_semantic_mapping(ControlDb& db, const SemanticMapping& record,
                                                         const std::vector<std::string>& delete_identity,
                                                         const std::vector<IdentityMapping>& insert_identity) {
  std::string now = timestamp(db.now());
  const std::string& created = record.created_at.empty() ? now : record.created_at;
  auto json = mapping_json(record.column_mapping);
  if (!json) return std::unexpected(std::move(json.error()));
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    static const std::string upsert = fmt::format(
        "INSERT INTO semantic_mappings ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
        "?15, ?16, ?17) ON CONFLICT (id) DO UPDATE SET table_schema = excluded.table_schema, table_name = "
        "excluded.table_name, name = excluded.name, data_type = excluded.data_type, aggregate_kind = "
        "excluded.aggregate_kind, column_mapping = excluded.column_mapping, key_system = excluded.key_system, "
        "user_system = excluded.user_system, is_active = excluded.is_active, drift_error = excluded.drift_error, "
        "drift_at = excluded.drift_at, updated_at = excluded.updated_at",
        kColumns);
    auto r = run_with(c, upsert, record.id, record.input_type, record.source_id, record.model_id, record.table_schema,
                      record.table_name, record.name, record.data_type, record.aggregate_kind, *json, record.key_system,
                      record.user_system, std::int64_t{record.is_active ? 1 : 0}, record.drift_error, record.drift_at,
                      created, now);
    if (!r) return r;
    if (auto rows = replace_identity_rows(c, delete_identity, insert_identity, now); !rows) return rows;
    return tx->commit();
  });
}

std::expected<bool, errs::Error> update_semantic_mapping(ControlDb& db, const SemanticMapping& record,
                                                         std::optional<bool> is_active,
                                                         const std::vector<std::string>& delete_identity,
                                                         const std::vector<IdentityMapping>& insert_identity) {
  std::string now = timestamp(db.now());
  auto json = mapping_json(record.column_mapping);
  if (!json) return std::unexpected(std::move(json.error()));
  std::optional<std::int64_t> active;
  if (is_active) active = *is_active ? 1 : 0;
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // The pause state not given is the row's as it is now, read by this
    // write: a pause or resume since the caller's read stays.
    auto r = run_with(c,
                      "UPDATE semantic_mappings SET table_schema = ?2, table_name = ?3, name = ?4, data_type = ?5, "
                      "aggregate_kind = ?6, column_mapping = ?7, key_system = ?8, user_system = ?9, "
                      "is_active = coalesce(?10, is_active), drift_error = ?11, drift_at = ?12, updated_at = ?13 "
                      "WHERE id = ?1",
                      record.id, record.table_schema, record.table_name, record.name, record.data_type,
                      record.aggregate_kind, *json, record.key_system, record.user_system, active, record.drift_error,
                      record.drift_at, now);
    if (!r) return std::unexpected(std::move(r.error()));
    if (c.changes() == 0) return false;  // the transaction's end rolls back
    if (auto rows = replace_identity_rows(c, delete_identity, insert_identity, now); !rows) {
      return std::unexpected(std::move(rows.error()));
    }
    if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
    return true;
  });
}

std::expected<bool, errs::Error> delete_semantic_mapping(ControlDb& db, std::string_view id,
                                                         const std::vector<std::string>& delete_identity) {
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = replace_identity_rows(c, delete_identity, {}, ""); !r) return std::unexpected(std::move(r.error()));
    // A People mapping's identity rows as this delete finds them: a replace
    // stored since the caller's read wrote rows of ids it did not list. A
    // User Feature (keyed by the Tarvo ID) registers none: the rows of its
    // table are its model's User mapping's.
    if (auto r = run_with(c,
                          "DELETE FROM identity_mappings WHERE EXISTS (SELECT 1 FROM semantic_mappings m WHERE m.id = "
                          "?1 AND m.data_type = 'user' AND m.key_system IS NOT 'tarvo_id' AND m.source_id IS "
                          "identity_mappings.source_id AND "
                          "m.table_schema = identity_mappings.table_schema AND m.table_name = "
                          "identity_mappings.table_name)",
                          id);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = run_with(c, "DELETE FROM semantic_mappings WHERE id = ?1", id); !r) {
      return std::unexpected(std::move(r.error()));
    }
    bool removed = c.changes() > 0;
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return removed;
  });
}

std::expected<bool, errs::Error> set_semantic_mapping_state(ControlDb& db, std::string_view id,
                                                            std::optional<bool> is_active, const NameChange& name,
                                                            bool* was_active) {
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto st = c.cached("SELECT is_active FROM semantic_mappings WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;  // the transaction's end rolls back
    if (was_active) *was_active = (*st)->column_int64(0).value_or(0) != 0;
    (*st)->reset();
    if (is_active) {
      auto r = run_with(c, "UPDATE semantic_mappings SET is_active = ?2 WHERE id = ?1", id,
                        std::int64_t{*is_active ? 1 : 0});
      if (!r) return std::unexpected(std::move(r.error()));
    }
    if (name) {
      if (auto r = run_with(c, "UPDATE semantic_mappings SET name = ?2 WHERE id = ?1", id, *name); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r = run_with(c, "UPDATE semantic_mappings SET updated_at = ?2 WHERE id = ?1", id, now); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return true;
  });
}

std::expected<void, errs::Error> set_semantic_mapping_drift(ControlDb& db, std::string_view id,
                                                            const std::optional<std::string>& drift) {
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    if (!drift) {
      return run_with(c,
                      "UPDATE semantic_mappings SET drift_error = NULL, drift_at = NULL WHERE id = ?1 AND "
                      "(drift_error IS NOT NULL OR drift_at IS NOT NULL)",
                      id);
    }
    auto st = c.cached("SELECT drift_error FROM semantic_mappings WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return b;
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    std::optional<std::string> stored = *row ? (*st)->column_text(0) : std::nullopt;
    (*st)->reset();
    if (stored == *drift) return {};
    return run_with(c, "UPDATE semantic_mappings SET drift_error = ?2, drift_at = ?3 WHERE id = ?1", id, *drift, now);
  });
}

std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings_for_source(ControlDb& db,
                                                                                      std::string_view source_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM semantic_mappings WHERE input_type = 'source' AND source_id = ?1 "
      "ORDER BY created_at ASC, id ASC",
      kColumns);
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<SemanticMapping>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, mapping_from_row);
  });
}

std::expected<std::set<std::string, std::less<>>, errs::Error> sources_with_broken_mappings(ControlDb& db) {
  using Result = std::expected<std::set<std::string, std::less<>>, errs::Error>;
  return db.read([&](sqlite::Connection& c) -> Result {
    auto st = c.cached(
        "SELECT DISTINCT source_id FROM semantic_mappings WHERE input_type = 'source' AND source_id IS NOT NULL "
        "AND is_active != 0 AND drift_error IS NOT NULL");
    if (!st) return std::unexpected(std::move(st.error()));
    auto ids = collect_rows(**st, [](sqlite::Statement& row) -> std::expected<std::string, errs::Error> {
      std::string id;
      Columns c(row);
      c.text(0, id);
      if (c.failure()) return std::unexpected(*c.failure());
      return id;
    });
    if (!ids) return std::unexpected(std::move(ids.error()));
    return Result(std::in_place, std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
  });
}

}  // namespace tarvo_engine::control
