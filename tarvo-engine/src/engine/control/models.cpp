#include "engine/control/models.hpp"

#include <functional>

#include <fmt/format.h>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"

namespace tarvo_engine::control {
namespace {

// Every column of a model row, in the order model_from_row reads them.
constexpr const char* kModelColumns =
    "id, name, slug, description, sql, materialization, status, error,\n"
    "    last_validated_at, created_at, updated_at, source_id, source_model, source_model_sql, tarvo_model,\n"
    "    enabled";

std::string select_models(std::string_view where) {
  return fmt::format("SELECT {} FROM models {}", kModelColumns, where);
}

Model model_from_row(sqlite::Statement& st) {
  Model m;
  m.id = st.column_text(0).value_or("");
  m.name = st.column_text(1).value_or("");
  m.slug = st.column_text(2).value_or("");
  m.description = st.column_text(3);
  m.sql = st.column_text(4).value_or("");
  m.materialization = st.column_text(5).value_or("");
  m.status = st.column_text(6).value_or("");
  m.error = st.column_text(7);
  m.last_validated_at = st.column_text(8);
  m.created_at = st.column_text(9).value_or("");
  m.updated_at = st.column_text(10).value_or("");
  m.source_id = st.column_text(11);
  m.source_model = st.column_text(12);
  m.source_model_sql = st.column_text(13);
  m.tarvo_model = st.column_text(14);
  m.enabled = st.column_int64(15).value_or(0) == 1;
  return m;
}

}  // namespace

std::expected<std::optional<Model>, errs::Error> model(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<Model>, errs::Error> {
    auto st = c.cached(select_models("WHERE id = ?1"));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    auto found = first_row(**st, model_from_row);
    if (!found || !*found) return found;
    auto in = c.cached(
        "SELECT input_schema, input_table FROM model_inputs WHERE model_id = ?1 "
        "ORDER BY input_schema, input_table");
    if (!in) return std::unexpected(std::move(in.error()));
    if (auto b = bind_all(**in, id); !b) return std::unexpected(std::move(b.error()));
    auto inputs = collect_rows(**in, [](sqlite::Statement& s) {
      return studio::TableRef{s.column_text(0).value_or(""), s.column_text(1).value_or("")};
    });
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    (*found)->inputs = std::move(*inputs);
    return found;
  });
}

std::expected<std::optional<std::string>, errs::Error> model_id_by_slug(ControlDb& db, std::string_view slug) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<std::string>, errs::Error> {
    auto st = c.cached("SELECT id FROM models WHERE slug = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, slug); !b) return std::unexpected(std::move(b.error()));
    auto row = first_row(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
    if (!row) return std::unexpected(std::move(row.error()));
    return *row;
  });
}

std::expected<std::vector<Model>, errs::Error> models(ControlDb& db) {
  auto ids = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
    auto st = c.cached("SELECT id FROM models ORDER BY updated_at DESC, name");
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
  });
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<Model> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto m = model(db, id);
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m) out.push_back(std::move(**m));
  }
  return out;
}

std::expected<std::vector<Model>, errs::Error> source_models(ControlDb& db, std::string_view source_id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<Model>, errs::Error> {
    auto st = c.cached(select_models("WHERE source_id = ?1 ORDER BY name"));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, model_from_row);
  });
}

std::expected<std::vector<std::string>, errs::Error> model_readers(ControlDb& db, std::string_view schema,
                                                                   std::string_view table) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
    auto st =
        c.cached("SELECT model_id FROM model_inputs WHERE input_schema = ?1 AND input_table = ?2 ORDER BY model_id");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, schema, table); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
  });
}

std::expected<void, errs::Error> set_model_status(ControlDb& db, std::string_view id, std::string_view status,
                                                  std::optional<std::string_view> error, std::string_view at) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached("UPDATE models SET status = ?2, error = ?3, last_validated_at = ?4 WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    std::optional<std::string> e;
    if (error) e = std::string(*error);
    if (auto b = bind_all(**st, id, status, e, at); !b) return std::unexpected(std::move(b.error()));
    auto done = (*st)->step();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

std::expected<void, errs::Error> delete_model(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached("DELETE FROM models WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    auto done = (*st)->step();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

std::expected<std::optional<Model>, errs::Error> tarvo_model(ControlDb& db, std::string_view key) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<Model>, errs::Error> {
    auto st = c.cached(select_models("WHERE tarvo_model = ?1"));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, key); !b) return std::unexpected(std::move(b.error()));
    return first_row(**st, model_from_row);
  });
}

namespace {

std::expected<void, errs::Error> run(sqlite::Connection& c, const char* sql, auto&&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return std::unexpected(std::move(b.error()));
  auto done = (*st)->step();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, errs::Error> insert_inputs(sqlite::Connection& c, const Model& m) {
  for (const auto& input : m.inputs) {
    if (auto done = run(c, "INSERT INTO model_inputs (model_id, input_schema, input_table) VALUES (?1, ?2, ?3)", m.id,
                        input.schema, input.table);
        !done) {
      return done;
    }
  }
  return {};
}

// Runs the body in one deferred transaction, rolled back on its first error.
std::expected<void, errs::Error> in_transaction(sqlite::Connection& c,
                                                const std::function<std::expected<void, errs::Error>()>& body) {
  if (auto begun = c.exec("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  auto done = body();
  if (done) {
    if (auto committed = c.exec("COMMIT"); !committed) done = std::unexpected(std::move(committed.error()));
  }
  if (!done && c.in_transaction()) (void)c.exec("ROLLBACK");
  return done;
}

}  // namespace

std::expected<void, errs::Error> insert_model(ControlDb& db, const Model& m) {
  return db.with([&](sqlite::Connection& c) {
    return in_transaction(c, [&]() -> std::expected<void, errs::Error> {
      auto st = c.cached(fmt::format(
          "INSERT INTO models ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
          kModelColumns));
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto b = bind_all(**st, m.id, m.name, m.slug, m.description, m.sql, m.materialization, m.status, m.error,
                            m.last_validated_at, m.created_at, m.updated_at, m.source_id, m.source_model,
                            m.source_model_sql, m.tarvo_model, static_cast<std::int64_t>(m.enabled ? 1 : 0));
          !b) {
        return std::unexpected(std::move(b.error()));
      }
      if (auto done = (*st)->step(); !done) return std::unexpected(std::move(done.error()));
      return insert_inputs(c, m);
    });
  });
}

std::expected<void, errs::Error> update_model(ControlDb& db, const Model& m) {
  const auto now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) {
    return in_transaction(c, [&]() -> std::expected<void, errs::Error> {
      if (auto done = run(c, "UPDATE models SET name = ?2, description = ?3, sql = ?4, updated_at = ?5 WHERE id = ?1",
                          m.id, m.name, m.description, m.sql, now);
          !done) {
        return done;
      }
      if (auto done = run(c, "DELETE FROM model_inputs WHERE model_id = ?1", m.id); !done) return done;
      return insert_inputs(c, m);
    });
  });
}

std::expected<void, errs::Error> set_model_enabled(ControlDb& db, std::string_view id, bool enabled) {
  const auto now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) {
    return run(c, "UPDATE models SET enabled = ?2, updated_at = ?3 WHERE id = ?1", id,
               static_cast<std::int64_t>(enabled ? 1 : 0), now);
  });
}

std::expected<void, errs::Error> set_source_model(ControlDb& db, std::string_view id,
                                                  const std::optional<std::string>& key,
                                                  const std::optional<std::string>& sql) {
  return db.with([&](sqlite::Connection& c) {
    return run(c, "UPDATE models SET source_model = ?2, source_model_sql = ?3 WHERE id = ?1", id, key, sql);
  });
}

}  // namespace tarvo_engine::control
