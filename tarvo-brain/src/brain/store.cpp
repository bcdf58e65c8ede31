#include "brain/store.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "brain/schema.hpp"
#include "brain/sql_query.hpp"

namespace tarvo_brain::store {

namespace {

using Step = std::function<std::expected<void, StoreError>(sqlite::Connection&)>;

// A text value written into SQL: single quotes, inner quotes doubled.
std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::expected<std::int64_t, StoreError> user_version(sqlite::Connection& conn) {
  auto q = sql::Query::prepare(conn, "PRAGMA user_version");
  if (!q) return std::unexpected(std::move(q.error()));
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return 0;
  return q->integer(0);
}

std::expected<void, StoreError> set_user_version(sqlite::Connection& conn, int version) {
  return sql::exec(conn, fmt::format("PRAGMA user_version = {};", version));
}

std::expected<bool, StoreError> has_column(sqlite::Connection& conn, std::string_view table, std::string_view column) {
  auto q = sql::Query::prepare(conn, fmt::format("SELECT count(*) > 0 FROM pragma_table_info({}) WHERE name = {}",
                                                 sql_text(table), sql_text(column)));
  if (!q) return std::unexpected(std::move(q.error()));
  auto row = q->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto v = q->integer(0);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

// Runs `alter` when the column is missing; a column that is already there
// (a database made by a newer batch) is left alone.
std::expected<void, StoreError> add_column_if_missing(sqlite::Connection& conn, std::string_view table,
                                                      std::string_view column, std::string_view alter) {
  auto present = has_column(conn, table, column);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  return sql::exec(conn, alter);
}

Step batch(std::string_view sql) {
  return [sql](sqlite::Connection& conn) { return sql::exec(conn, sql); };
}

// The upgrade steps: the step at index v - 1 takes version v to v + 1.
const std::array<Step, 8>& upgrade_steps() {
  static const std::array<Step, 8> steps = {
      // 1 -> 2
      [](sqlite::Connection& conn) -> std::expected<void, StoreError> {
        for (std::string_view table : {"things", "jobs"}) {
          auto r = add_column_if_missing(conn, table, "write_lock_key",
                                         fmt::format("ALTER TABLE {} ADD COLUMN write_lock_key TEXT;", table));
          if (!r) return r;
        }
        return {};
      },
      // 2 -> 3
      [](sqlite::Connection& conn) {
        return add_column_if_missing(conn, "things", "min_memory_budget_bytes",
                                     "ALTER TABLE things ADD COLUMN min_memory_budget_bytes INTEGER;");
      },
      // 3 -> 4
      batch(schema::kWorkflowBatch),
      // 4 -> 5
      [](sqlite::Connection& conn) {
        return add_column_if_missing(conn, "workflow_runs", "reported_at",
                                     "ALTER TABLE workflow_runs ADD COLUMN reported_at TEXT;"
                                     "CREATE INDEX IF NOT EXISTS idx_workflow_runs_reported"
                                     " ON workflow_runs (reported_at, updated_at);");
      },
      // 5 -> 6
      batch(schema::kAlertBatch),
      // 6 -> 7
      [](sqlite::Connection& conn) {
        return add_column_if_missing(conn, "jobs", "spec_override_json",
                                     "ALTER TABLE jobs ADD COLUMN spec_override_json TEXT;");
      },
      // 7 -> 8
      batch(schema::kEventBatch),
      // 8 -> 9
      [](sqlite::Connection& conn) {
        return add_column_if_missing(conn, "commands", "acked_at", "ALTER TABLE commands ADD COLUMN acked_at TEXT;");
      },
  };
  return steps;
}

std::expected<void, StoreError> create_schema(sqlite::Connection& conn) {
  // No transaction: every statement is idempotent, so a start that stops
  // half-way is completed by the next one.
  for (auto sql : {schema::kBaseBatch, schema::kWorkflowBatch, schema::kAlertBatch, schema::kEventBatch}) {
    if (auto r = sql::exec(conn, sql); !r) return r;
  }
  return set_user_version(conn, kSchemaVersion);
}

std::expected<void, StoreError> upgrade(sqlite::Connection& conn, std::int64_t from) {
  const auto& steps = upgrade_steps();
  for (std::int64_t version = from; version < kSchemaVersion; ++version) {
    // Each step commits on its own, so a failure keeps the steps before it
    // and the next start resumes at the failed one.
    if (auto r = sql::exec(conn, "BEGIN IMMEDIATE;"); !r) return r;
    auto done = steps[static_cast<std::size_t>(version - 1)](conn);
    if (done) done = set_user_version(conn, static_cast<int>(version + 1));
    if (!done) {
      (void)conn.exec("ROLLBACK;");  // the step's error is the one to report
      return done;
    }
    if (auto r = sql::exec(conn, "COMMIT;"); !r) {
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK;");
      return r;
    }
  }
  return {};
}

}  // namespace

std::expected<BrainStore, StoreError> BrainStore::init(sqlite::Connection connection) {
  // PRAGMA assignments through exec: the rows some of them answer with are
  // of no interest.
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = FULL;",
                                  "PRAGMA busy_timeout = 5000;", "PRAGMA foreign_keys = ON;"}) {
    if (auto r = sql::exec(connection, pragma); !r) return std::unexpected(std::move(r.error()));
  }
  auto version = user_version(connection);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version < 1) {
    if (auto r = create_schema(connection); !r) return std::unexpected(std::move(r.error()));
  } else if (*version < kSchemaVersion) {
    if (auto r = upgrade(connection, *version); !r) return std::unexpected(std::move(r.error()));
  }
  return BrainStore(std::move(connection));
}

}  // namespace tarvo_brain::store
