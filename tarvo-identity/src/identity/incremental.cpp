// identity/incremental.cpp: staged key lists, the record hash, the index
// tables, patch deletes and the incremental preparation.
#include "identity/incremental.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "canonical/names.hpp"
#include "duck/duck.hpp"
#include "identity/publish.hpp"

namespace tarvo_identity::incremental {

namespace {

namespace names = tarvo_canonical::names;

constexpr std::string_view kIdColumns = "id_system VARCHAR, id_scope VARCHAR, identifier_value VARCHAR";
constexpr std::string_view kKeyColumns = "source_id VARCHAR, model_id VARCHAR, record_key VARCHAR";
constexpr std::string_view kVuidColumns = "vuid VARCHAR";

std::atomic<std::uint64_t> next_dir{0};

std::expected<void, errs::Error> append_rows(duck::Appender& a, std::string_view name, std::size_t width,
                                             std::size_t count,
                                             const std::function<std::string_view(std::size_t)>& cell) {
  for (std::size_t row = 0; row < count; ++row) {
    for (std::size_t c = 0; c < width; ++c) a.text(cell(row * width + c));
    if (auto r = a.end_row(); !r) return std::unexpected(std::move(r.error()).context(fmt::format("staging {}", name)));
  }
  if (auto r = a.flush(); !r) return std::unexpected(std::move(r.error()).context(fmt::format("staging {}", name)));
  return {};
}

}  // namespace

const std::string_view RECORD_HASH_SQL =
    "COALESCE(NULLIF(row_hash, ''), md5(COALESCE(CAST(to_json(identifiers) AS VARCHAR), '') || '|' || "
    "COALESCE(full_name, '') || '|' || COALESCE(first_name, '') || '|' || COALESCE(last_name, '') || '|' || "
    "COALESCE(CAST(geo AS VARCHAR), '') || '|' || COALESCE(CAST(properties AS VARCHAR), '') || '|' || "
    "COALESCE(CAST(source_updated_at AS VARCHAR), '') || '|' || COALESCE(CAST(last_activity_at AS VARCHAR), '') || "
    "'|' || COALESCE(CAST(is_deleted AS VARCHAR), 'false')))";

std::expected<TempParquetDir, errs::Error> TempParquetDir::create() {
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("tarvo-identity-inc-{}-{}", ::getpid(), next_dir.fetch_add(1));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return std::unexpected(
        errs::Error(ec.message()).context(fmt::format("creating incremental temp dir {}", path.string())));
  }
  return TempParquetDir(path);
}

TempParquetDir::~TempParquetDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Stage::Stage(duck::Connection* conn, std::optional<TempParquetDir> parquet) : stage_conn_(conn) {
  if (parquet) {
    parquet_dir_ = parquet->path();
    parquet_owner_.emplace(std::move(*parquet));
  }
}

Stage::~Stage() {
  for (const auto& t : staged_tables_) (void)stage_conn_->query(fmt::format("DROP TABLE IF EXISTS temp.main.{};", t));
}

std::expected<std::string, errs::Error> Stage::stage(std::string_view name, std::string_view columns, std::size_t width,
                                                     std::size_t count,
                                                     const std::function<std::string_view(std::size_t)>& cell) {
  if (!parquet_dir_) {
    const auto table = fmt::format("_identity_stage_{}", name);
    if (auto r = stage_conn_->query(fmt::format("CREATE OR REPLACE TEMP TABLE {} ({});", table, columns)); !r) {
      return std::unexpected(std::move(r.error()).context(fmt::format("staging {}", name)));
    }
    staged_tables_.push_back(table);
    auto a = stage_conn_->appender("temp", "main", table);
    if (!a) return std::unexpected(std::move(a.error()));
    if (auto r = append_rows(*a, name, width, count, cell); !r) return std::unexpected(std::move(r.error()));
    return fmt::format("temp.main.{}", table);
  }
  const auto file = *parquet_dir_ / fmt::format("{}.parquet", name);
  const auto scratch = *parquet_dir_ / fmt::format("{}.tmp", name);
  std::error_code ec;
  std::filesystem::create_directories(scratch, ec);
  const auto literal = names::literal(file.string());
  {
    auto db = duck::Database::open(":memory:", duck::Config()
                                                   .set("max_memory", "512MB")
                                                   .set("threads", "2")
                                                   .set("temp_directory", scratch.string())
                                                   .set("max_temp_directory_size", "2GB"));
    if (!db) return std::unexpected(std::move(db.error()));
    auto conn = duck::Connection::connect(std::move(*db));
    if (!conn) return std::unexpected(std::move(conn.error()));
    if (auto r = conn->query(fmt::format("CREATE TABLE t ({});", columns)); !r)
      return std::unexpected(std::move(r.error()));
    auto a = conn->appender("", "main", "t");
    if (!a) return std::unexpected(std::move(a.error()));
    if (auto r = append_rows(*a, name, width, count, cell); !r) return std::unexpected(std::move(r.error()));
    if (auto r = conn->query(fmt::format("COPY t TO {} (FORMAT PARQUET);", literal)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  std::filesystem::remove_all(scratch, ec);
  return fmt::format("read_parquet({})", literal);
}

std::expected<std::string, errs::Error> Stage::ids(std::string_view name, const std::vector<IdKey>& rows) {
  return stage(name, kIdColumns, 3, rows.size(), [&](std::size_t i) -> std::string_view {
    const auto& k = rows[i / 3];
    return i % 3 == 0 ? k.id_system : i % 3 == 1 ? k.scope : k.identifier_value;
  });
}

std::expected<std::string, errs::Error> Stage::keys(std::string_view name, const std::vector<RecordKey>& rows) {
  return stage(name, kKeyColumns, 3, rows.size(), [&](std::size_t i) -> std::string_view {
    const auto& k = rows[i / 3];
    return i % 3 == 0 ? k.source_id : i % 3 == 1 ? k.model_id : k.record_key;
  });
}

std::expected<std::string, errs::Error> Stage::vuids(std::string_view name, const std::vector<std::string>& rows) {
  return stage(name, kVuidColumns, 1, rows.size(), [&](std::size_t i) -> std::string_view { return rows[i]; });
}

std::expected<void, errs::Error> build_index_tables(duck::Connection& work) {
  auto r = work.query(fmt::format(
      "CREATE OR REPLACE TABLE out_shared_values AS SELECT n.id_system, n.id_scope AS \"scope\", n.id_value AS "
      "identifier_value FROM node_out o JOIN nodes n ON n.node = o.node WHERE o.shared;\n"
      "CREATE OR REPLACE TABLE out_record_hashes AS SELECT source_id, model_id, record_key, {} AS row_hash FROM "
      "records;",
      RECORD_HASH_SQL));
  if (!r) return std::unexpected(std::move(r.error()).context("building incremental index tables"));
  return {};
}

std::expected<std::string, errs::Error> write_patch_delete_sql(std::string_view schema, const Patch& patch,
                                                               Stage& stage) {
  std::optional<std::string> pv, pk;
  if (!patch.person_ids.empty()) {
    auto staged = stage.vuids("patch_vuids", patch.person_ids);
    if (!staged) return std::unexpected(std::move(staged.error()));
    pv = std::move(*staged);
  }
  if (!patch.record_keys.empty()) {
    auto staged = stage.keys("patch_keys", patch.record_keys);
    if (!staged) return std::unexpected(std::move(staged.error()));
    pk = std::move(*staged);
  }
  std::string sql;
  if (pv) {
    for (const char* table : {"customer_identifiers", "customer_profiles", "customer_list"}) {
      sql += fmt::format("DELETE FROM {}.{} WHERE vuid IN (SELECT vuid FROM {});\n", schema, table, *pv);
    }
  }
  const auto by_key = [&](const std::string& keys) {
    return fmt::format("(source_id, model_id, record_key) IN (SELECT source_id, model_id, record_key FROM {})", keys);
  };
  const auto evidence = fmt::format("{}.customer_identity_evidence", schema);
  if (pv && pk) {
    sql += fmt::format("DELETE FROM {} WHERE vuid IN (SELECT vuid FROM {}) OR {};\n", evidence, *pv, by_key(*pk));
  } else if (pv) {
    sql += fmt::format("DELETE FROM {} WHERE vuid IN (SELECT vuid FROM {});\n", evidence, *pv);
  } else if (pk) {
    sql += fmt::format("DELETE FROM {} WHERE {};\n", evidence, by_key(*pk));
  } else {
    return sql;
  }
  if (pk) sql += fmt::format("DELETE FROM {}._identity_record_hashes WHERE {};\n", schema, by_key(*pk));
  return sql;
}

std::string config_fingerprint(const config::IdentityConfig& config) { return config::text(config); }

}  // namespace tarvo_identity::incremental
