#include "engine/control/identity.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/row_reads.hpp"

namespace tarvo_engine::control {
namespace {

std::expected<IdentityMapping, errs::Error> identity_from_row(sqlite::Statement& st) {
  IdentityMapping m;
  Columns c(st);
  c.text(0, m.id);
  c.optional_text(1, m.source_id);
  c.optional_text(2, m.model_id);
  c.text(3, m.table_schema);
  c.text(4, m.table_name);
  c.text(5, m.column_name);
  c.text(6, m.id_system);
  if (c.failure()) return std::unexpected(*c.failure());
  return m;
}

std::expected<IdentityIdSystem, errs::Error> system_from_row(sqlite::Statement& st) {
  IdentityIdSystem s;
  Columns c(st);
  c.text(0, s.key);
  c.text(1, s.name);
  c.text(2, s.kind);
  c.text(3, s.normalisation);
  c.optional_text(4, s.source_id);
  if (c.failure()) return std::unexpected(*c.failure());
  return s;
}

std::expected<UserMapping, errs::Error> user_from_row(sqlite::Statement& st) {
  UserMapping m;
  std::string mapping;
  Columns c(st);
  c.text(0, m.model_id);
  c.optional_text(1, m.source_id);
  c.text(2, mapping);
  c.text(3, m.key_system);
  if (c.failure()) return std::unexpected(*c.failure());
  auto doc = nlohmann::ordered_json::parse(mapping, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return std::unexpected(errs::Error(fmt::format("the User mapping of model {} is not a JSON object", m.model_id)));
  }
  for (const auto& [field, value] : doc.items()) {
    if (!value.is_string()) {
      return std::unexpected(errs::Error(
          fmt::format("the User mapping of model {} maps {} to a value that is not text", m.model_id, field)));
    }
    m.column_mapping.emplace_back(field, value.get<std::string>());
  }
  return m;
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

std::expected<void, errs::Error> run_with(sqlite::Connection& c, std::string_view sql, auto&&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

}  // namespace

std::expected<void, errs::Error> replace_identity_rows(sqlite::Connection& c,
                                                       const std::vector<std::string>& delete_ids,
                                                       const std::vector<IdentityMapping>& rows,
                                                       std::string_view created_at) {
  for (const auto& id : delete_ids) {
    if (auto r = run_with(c, "DELETE FROM identity_mappings WHERE id = ?1", id); !r) return r;
  }
  for (const auto& m : rows) {
    auto r =
        run_with(c,
                 "INSERT INTO identity_mappings (id, source_id, model_id, table_schema, table_name, column_name, "
                 "id_system, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 m.id, m.source_id, m.model_id, m.table_schema, m.table_name, m.column_name, m.id_system, created_at);
    if (!r) return r;
  }
  return {};
}

std::expected<std::vector<IdentityIdSystem>, errs::Error> identity_id_systems(ControlDb& db) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<IdentityIdSystem>, errs::Error> {
    auto st = c.cached("SELECT key, name, kind, normalisation, source_id FROM identity_id_systems ORDER BY name");
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, system_from_row);
  });
}

std::expected<void, errs::Error> insert_identity_id_system(ControlDb& db, const IdentityIdSystem& system) {
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) {
    return run_with(c,
                    "INSERT INTO identity_id_systems (key, name, kind, normalisation, source_id, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    system.key, system.name, system.kind, system.normalisation, system.source_id, now);
  });
}

std::expected<std::vector<IdentityMapping>, errs::Error> identity_mappings(ControlDb& db) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<IdentityMapping>, errs::Error> {
    auto st = c.cached(
        "SELECT id, source_id, model_id, table_schema, table_name, column_name, id_system FROM identity_mappings "
        "ORDER BY created_at, rowid");
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, identity_from_row);
  });
}

std::expected<void, errs::Error> insert_identity_mappings(ControlDb& db, const std::vector<IdentityMapping>& rows) {
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = replace_identity_rows(c, {}, rows, now); !r) return r;
    return tx->commit();
  });
}

std::expected<bool, errs::Error> set_identity_mapping_system(ControlDb& db, std::string_view id,
                                                             std::string_view id_system) {
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    if (auto r = run_with(c, "UPDATE identity_mappings SET id_system = ?2 WHERE id = ?1", id, id_system); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return c.changes() == 1;
  });
}

std::expected<bool, errs::Error> delete_identity_mapping(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    if (auto r = run_with(c, "DELETE FROM identity_mappings WHERE id = ?1", id); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return c.changes() == 1;
  });
}

std::expected<std::int64_t, errs::Error> delete_identity_mappings_on(ControlDb& db, std::string_view schema,
                                                                     std::string_view table) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::int64_t, errs::Error> {
    if (auto r =
            run_with(c, "DELETE FROM identity_mappings WHERE table_schema = ?1 AND table_name = ?2", schema, table);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return c.changes();
  });
}

std::expected<std::vector<UserMapping>, errs::Error> user_mappings(ControlDb& db) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<UserMapping>, errs::Error> {
    auto st = c.cached(
        "SELECT model_id, source_id, column_mapping, key_system FROM user_mappings ORDER BY created_at, model_id");
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, user_from_row);
  });
}

std::expected<std::optional<UserMapping>, errs::Error> user_mapping(ControlDb& db, std::string_view model_id) {
  auto all = user_mappings(db);
  if (!all) return std::unexpected(std::move(all.error()));
  for (auto& m : *all) {
    if (m.model_id == model_id) return std::optional<UserMapping>(std::move(m));
  }
  return std::optional<UserMapping>();
}

std::expected<void, errs::Error> insert_user_mapping(ControlDb& db, const UserMapping& mapping,
                                                     const std::vector<IdentityMapping>& insert_identity) {
  auto json = mapping_json(mapping.column_mapping);
  if (!json) return std::unexpected(std::move(json.error()));
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto r = run_with(c,
                      "INSERT INTO user_mappings (model_id, source_id, column_mapping, key_system, created_at, "
                      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                      mapping.model_id, mapping.source_id, *json, mapping.key_system, now);
    if (!r) return r;
    if (auto rows = replace_identity_rows(c, {}, insert_identity, now); !rows) return rows;
    return tx->commit();
  });
}

std::expected<void, errs::Error> replace_user_mapping(ControlDb& db, const UserMapping& mapping,
                                                      const std::vector<std::string>& delete_identity,
                                                      const std::vector<IdentityMapping>& insert_identity) {
  auto json = mapping_json(mapping.column_mapping);
  if (!json) return std::unexpected(std::move(json.error()));
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto r = run_with(c,
                      "INSERT INTO user_mappings (model_id, source_id, column_mapping, key_system, created_at, "
                      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT (model_id) DO UPDATE SET source_id = "
                      "excluded.source_id, column_mapping = excluded.column_mapping, key_system = excluded.key_system, "
                      "updated_at = excluded.updated_at",
                      mapping.model_id, mapping.source_id, *json, mapping.key_system, now);
    if (!r) return r;
    if (auto rows = replace_identity_rows(c, delete_identity, insert_identity, now); !rows) return rows;
    return tx->commit();
  });
}

std::expected<bool, errs::Error> delete_user_mapping(ControlDb& db, std::string_view model_id,
                                                     const std::vector<std::string>& delete_identity) {
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = run_with(c, "DELETE FROM user_mappings WHERE model_id = ?1", model_id); !r) {
      return std::unexpected(std::move(r.error()));
    }
    bool removed = c.changes() == 1;
    if (auto r = replace_identity_rows(c, delete_identity, {}, ""); !r) return std::unexpected(std::move(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
    return removed;
  });
}

}  // namespace tarvo_engine::control
