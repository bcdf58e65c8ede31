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

// Works out whether a change in the records can be resolved on a small part of the data, and
// gathers that part. prepare compares current record hashes with the stored ones, widens the
// changed keys to the persons and records they touch, and copies those into the work database,
// giving up with a Fallback when a cap is reached or a shared value is involved. resolve_patch
// then resolves what prepare left in the work database and may still fall back. Key lists reach
// the SQL through Stage, whose staged tables or files last only as long as the Stage itself.
constexpr std::string_view kIdColumns = "id_system VARCHAR, id_scope VARCHAR, identifier_value VARCHAR";
constexpr std::string_view kKeyColumns = "source_id VARCHAR, model_id VARCHAR, record_key VARCHAR";
constexpr std::string_view kVuidColumns = "vuid VARCHAR";

// Shared by the whole process. The atomic step gives concurrent callers different numbers, and the
// process id in the directory name keeps processes apart: process 4711 makes names ending in
// 4711-0, then 4711-1.
std::atomic<std::uint64_t> next_dir{0};

// Asks for cells by one flat index, row after row: at width 3, row 1 and column 2 is index 5. The
// callers undo this with a division and a remainder, so their width must equal the number of
// columns declared.
std::expected<void, errs::Error> append_rows(duck::Appender& a, std::string_view name, std::size_t width,
                                             std::size_t count,
                                             const std::function<std::string_view(std::size_t)>& cell) {
  for (std::size_t row = 0; row < count; ++row) {
    for (std::size_t c = 0; c < width; ++c) a.text(cell(row * width + c));
    if (auto r = a.end_row(); !r) return std::unexpected(std::move(r.error()).context(fmt::format("staging {}", name)));
  }
  // Rows may still sit in the appender's buffer, so a failure can surface as late as this flush;
  // ignoring it would let a short list pass for a full one.
  if (auto r = a.flush(); !r) return std::unexpected(std::move(r.error()).context(fmt::format("staging {}", name)));
  return {};
}

}  // namespace

// A non-empty row_hash is taken as it is; otherwise the fields are joined with bars and hashed.
// The COALESCE calls matter because joining with NULL gives NULL, so one missing name would wipe
// out the whole hash. A missing name and an empty one hash alike. prepare and build_index_tables
// must both use this expression, or unchanged records would look changed.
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

// An empty path means there is nothing to remove. The error_code form reports a failed removal
// without throwing, which matters in a destructor.
TempParquetDir::~TempParquetDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The path is taken before the directory object is moved into the member that keeps it alive.
// Whether parquet_dir_ is set later decides how stage() stores a list: a file if set, a temp table
// if not.
Stage::Stage(duck::Connection* conn, std::optional<TempParquetDir> parquet) : stage_conn_(conn) {
  if (parquet) {
    parquet_dir_ = parquet->path();
    parquet_owner_.emplace(std::move(*parquet));
  }
}

// The connection must outlive the Stage, since the drops run on it. A failed drop is ignored, and
// IF EXISTS lets a name that was staged twice be dropped twice.
Stage::~Stage() {
  for (const auto& t : staged_tables_) (void)stage_conn_->query(fmt::format("DROP TABLE IF EXISTS temp.main.{};", t));
}

// Returns text to put after FROM: a temp table name or a read_parquet call. Staging under a name
// already used replaces the rows, so expressions returned earlier for that name now read the new
// list. The name goes unquoted into the SQL and the file name, so it must be a plain identifier.
std::expected<std::string, errs::Error> Stage::stage(std::string_view name, std::string_view columns, std::size_t width,
                                                     std::size_t count,
                                                     const std::function<std::string_view(std::size_t)>& cell) {
  if (!parquet_dir_) {
    const auto table = fmt::format("_identity_stage_{}", name);
    if (auto r = stage_conn_->query(fmt::format("CREATE OR REPLACE TEMP TABLE {} ({});", table, columns)); !r) {
      return std::unexpected(std::move(r.error()).context(fmt::format("staging {}", name)));
    }
    // Noted before any row is appended, so the destructor also drops a table whose filling failed
    // halfway.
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
    // The file is written by a private in-memory database, so staging creates no table on the
    // Stage's own connection. Its memory is limited, and a large list can spill into the scratch
    // directory. The enclosing block closes this database before the scratch directory is removed.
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

// Index 5 is row 1, remainder 2, hence identifier_value. The order of the remainders must follow
// kIdColumns. The views point into the caller's rows, which stay put for the length of the call.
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

// Serves for any list of single texts, not just persons: prepare stages the device systems with
// it, which is why its query reads them from a column called vuid.
std::expected<std::string, errs::Error> Stage::vuids(std::string_view name, const std::vector<std::string>& rows) {
  return stage(name, kVuidColumns, 1, rows.size(), [&](std::size_t i) -> std::string_view { return rows[i]; });
}

// Needs node_out, nodes and records in the work database. Replacing the tables keeps rows of an
// earlier resolution from mixing in. The hash column is built with the expression that prepare
// compares against.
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

// Only builds the statements and runs none. They read the staged lists, so they have to run while
// the Stage lives and, for temp tables, on its connection. An empty patch stages nothing and gives
// an empty text.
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
  // Compares the three columns as one tuple; testing them one by one could match a mixture of
  // parts from different keys.
  const auto by_key = [&](const std::string& keys) {
    return fmt::format("(source_id, model_id, record_key) IN (SELECT source_id, model_id, record_key FROM {})", keys);
  };
  const auto evidence = fmt::format("{}.customer_identity_evidence", schema);
  // Evidence has both a person and a record key, so either can condemn a row. A record of the
  // patch whose old evidence names a person outside it is still caught by its key.
  if (pv && pk) {
    sql += fmt::format("DELETE FROM {} WHERE vuid IN (SELECT vuid FROM {}) OR {};\n", evidence, *pv, by_key(*pk));
  } else if (pv) {
    sql += fmt::format("DELETE FROM {} WHERE vuid IN (SELECT vuid FROM {});\n", evidence, *pv);
  } else if (pk) {
    sql += fmt::format("DELETE FROM {} WHERE {};\n", evidence, by_key(*pk));
  } else {
    return sql;
  }
  // Record hashes are stored by key alone, so a patch with persons but no keys leaves them
  // untouched.
  if (pk) sql += fmt::format("DELETE FROM {}._identity_record_hashes WHERE {};\n", schema, by_key(*pk));
  return sql;
}

// The full text is used without a digest. The order of the lists counts: the same registry entries
// in another order give another fingerprint, while source_trust is ordered by its map.
std::string config_fingerprint(const config::IdentityConfig& config) { return config::text(config); }

namespace {

std::string on_key(std::string_view a, std::string_view b) {
  return fmt::format(
      "{0}.source_id = {1}.source_id AND {0}.model_id = {1}.model_id AND {0}.record_key = {1}.record_key", a, b);
}

// The two sides are not interchangeable: the left alias must have a column named scope and the
// right one id_scope. Published tables therefore go left, and staged or derived lists go right.
std::string on_id(std::string_view a, std::string_view b) {
  return fmt::format(
      "{0}.id_system = {1}.id_system AND {0}.\"scope\" = {1}.id_scope AND {0}.identifier_value = "
      "{1}.identifier_value",
      a, b);
}

// Reads every row of `sql` as texts (an integer cell as its decimal text).
std::expected<std::vector<std::vector<std::optional<std::string>>>, errs::Error> text_rows(duck::Connection& conn,
                                                                                           const std::string& sql) {
  // Casting in the query lets one reader serve texts and counts alike: a count of 12 arrives as
  // "12", which callers compare as text or parse. NULL cells stay empty optionals.
  auto r = conn.query(fmt::format("SELECT COLUMNS(*)::VARCHAR FROM ({})", sql));
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<std::vector<std::optional<std::string>>> rows(r->row_count());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t c = 0; c < r->column_count(); ++c) {
      auto cell = r->text(row, c);
      if (!cell) return std::unexpected(std::move(cell.error()));
      rows[row].push_back(std::move(*cell));
    }
  }
  return rows;
}

}  // namespace

// Ends in one of three outcomes, or an error: Unchanged when no hash differs, Fallback when the
// small run would not do, or Ready once the records and previous tables stand in the work
// database. reader supplies the published tables and the current records; work receives only the
// copies.
std::expected<Prepared, errs::Error> prepare(duck::Connection& reader, std::string_view schema,
                                             std::string_view records_query, duck::Connection& work,
                                             const config::IdentityConfig& config, bool parquet) {
  const auto shared_table = fmt::format("{}._identity_shared_values", schema);
  const auto hashes_table = fmt::format("{}._identity_record_hashes", schema);
  const auto evidence = fmt::format("{}.customer_identity_evidence", schema);
  const auto identifiers = fmt::format("{}.customer_identifiers", schema);
  for (const auto& t : {shared_table, hashes_table}) {
    // LIMIT 0 reads no rows but still fails if the table is missing. A failure here counts as an
    // index not yet built, not as an error.
    if (!reader.query(fmt::format("SELECT 1 FROM {} LIMIT 0;", t)))
      return Fallback{"incremental index not initialized"};
  }
  // The full outer join keeps records found on one side only, so new and vanished ones show up
  // beside altered ones. Their missing hash is NULL, which IS DISTINCT FROM treats as a difference
  // where a plain inequality would drop the row. One row beyond the cap is enough to prove it
  // exceeded: with a cap of 10, at most 11 keys are fetched.
  auto diff = reader.prepare(
      fmt::format("WITH cur AS (SELECT r.source_id, r.model_id, r.record_key, {0} AS h FROM ({1}) AS r),\n"
                  "prev AS (SELECT source_id, model_id, record_key, row_hash AS h FROM {2})\n"
                  "SELECT COALESCE(c.source_id, p.source_id), COALESCE(c.model_id, p.model_id), COALESCE(c.record_key, "
                  "p.record_key)\n"
                  "FROM cur c FULL OUTER JOIN prev p USING (source_id, model_id, record_key)\n"
                  "WHERE c.h IS DISTINCT FROM p.h\n"
                  "LIMIT {3}",
                  RECORD_HASH_SQL, records_query, hashes_table, INCREMENTAL_CAP + 1));
  if (!diff) return std::unexpected(std::move(diff.error()).context("diffing customer record hashes"));
  auto answer = diff->execute();
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<RecordKey> changed;
  for (std::size_t row = 0; row < answer->row_count(); ++row) {
    RecordKey k;
    for (auto [c, field] : {std::pair{0, &k.source_id}, {1, &k.model_id}, {2, &k.record_key}}) {
      auto cell = answer->text(row, c);
      if (!cell) return std::unexpected(std::move(cell.error()));
      *field = cell->value_or("");
    }
    changed.push_back(std::move(k));
  }
  if (changed.empty()) return Unchanged{};
  if (changed.size() > INCREMENTAL_CAP) return Fallback{"delta exceeds incremental cap"};
  std::sort(changed.begin(), changed.end());

  std::optional<TempParquetDir> dir;
  if (parquet) {
    auto made = TempParquetDir::create();
    if (!made) return std::unexpected(std::move(made.error()));
    dir.emplace(std::move(*made));
  }
  // Lives until prepare returns, so the staged lists vanish on every exit. That is why Ready
  // carries the keys themselves and not the names of staged lists.
  Stage stage(&reader, std::move(dir));
  auto dk = stage.keys("delta_keys", changed);
  if (!dk) return std::unexpected(std::move(dk.error()));
  // The records of the query whose keys are in a staged list, copied into
  // the work database. The caps keep them and the affected persons'
  // identifiers few, so these copies run whole before their rows move.
  auto copy_records = [&](const std::string& keys, std::string_view table,
                          std::string_view context) -> std::expected<void, errs::Error> {
    // A semi join yields a record once however often its key is listed, and adds no columns of the
    // key list to the copy.
    auto r = publish::copy_small_table(
        reader, fmt::format("SELECT r.* FROM ({}) AS r SEMI JOIN {} AS k ON {}", records_query, keys, on_key("r", "k")),
        work, "main", table);
    if (!r) return std::unexpected(std::move(r.error()).context(std::string(context)));
    return {};
  };
  if (auto r = copy_records(*dk, "delta_records", "reading delta customer records"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Counts, for each identifier, the changed records that carry it. DISTINCT comes first, so if
  // record A lists an address twice and record B once, the count is 2. Deleted records and empty
  // values add nothing.
  auto counted =
      text_rows(work,
                "SELECT id_system, id_scope, id_value, count(*) FROM (SELECT DISTINCT source_id, model_id, "
                "record_key, i.id_system AS id_system, i.\"scope\" AS id_scope, i.\"value\" AS id_value "
                "FROM (SELECT source_id, model_id, record_key, unnest(identifiers) AS i FROM delta_records "
                "WHERE NOT COALESCE(is_deleted, false)) WHERE i.\"value\" IS NOT NULL AND i.\"value\" <> '') "
                "GROUP BY 1, 2, 3");
  (void)work.query("DROP TABLE IF EXISTS delta_records;");
  // Looked at only after the temporary copy is dropped, so the copy goes even if the count failed.
  if (!counted) return std::unexpected(std::move(counted.error()));
  std::map<IdKey, std::uint64_t> carried;
  for (const auto& row : *counted) {
    carried[{row[0].value_or(""), row[1].value_or(""), row[2].value_or("")}] = std::stoull(row[3].value_or("0"));
  }
  const std::uint64_t cap = config.max_identifier_degree;
  std::set<std::string> persons;
  std::optional<std::string> di;
  // Nothing is carried when the changed records are all gone, deleted or without identifiers. The
  // identifier lookups are then skipped, but persons are still found through the evidence below.
  if (!carried.empty()) {
    std::vector<IdKey> keys;
    for (const auto& [k, n] : carried) keys.push_back(k);
    auto staged = stage.ids("delta_ids", keys);
    if (!staged) return std::unexpected(std::move(staged.error()));
    di = std::move(*staged);
    auto shared = text_rows(reader, fmt::format("SELECT count(*) FROM {} AS sv SEMI JOIN {} AS di ON {}", shared_table,
                                                *di, on_id("sv", "di")));
    if (!shared) return std::unexpected(std::move(shared.error()));
    // count(*) without grouping returns exactly one row, so the first cell exists. Checking now
    // avoids widening a change that cannot be patched anyway.
    if ((*shared)[0][0] != "0") return Fallback{"delta touches shared-value-cap identifier"};
  }
  // Finds the persons the changed records belonged to when last published. A vanished record has
  // no current identifiers, so this is how its former person gets resolved again.
  auto attributed = text_rows(
      reader, fmt::format("SELECT DISTINCT e.vuid FROM {} AS e SEMI JOIN {} AS dk ON {} WHERE e.vuid IS NOT NULL",
                          evidence, *dk, on_key("e", "dk")));
  if (!attributed) return std::unexpected(std::move(attributed.error()));
  for (const auto& row : *attributed) persons.insert(row[0].value_or(""));
  if (di) {
    auto published = text_rows(reader, fmt::format("SELECT ci.id_system, ci.\"scope\", ci.identifier_value, ci.vuid, "
                                                   "CAST(len(ci.sources) AS BIGINT) FROM {} AS ci JOIN {} AS di ON {}",
                                                   identifiers, *di, on_id("ci", "di")));
    if (!published) return std::unexpected(std::move(published.error()));
    for (const auto& row : *published) {
      auto it = carried.find({row[0].value_or(""), row[1].value_or(""), row[2].value_or("")});
      const std::uint64_t n = it == carried.end() ? 0 : it->second;
      // Adds the changed carriers to the published sources without removing overlap, so the sum
      // can run high and lean towards a full run. With a cap of 100, 3 changed records and 97
      // sources already fall back.
      if (n + std::stoull(row[4].value_or("0")) >= cap) return Fallback{"identifier approaching shared-value cap"};
      // A changed record now shares this identifier with its published person, so that person may
      // gain or lose by the change.
      if (row[3]) persons.insert(*row[3]);
    }
  }
  const auto pointers = config.systems().pointers;
  for (const auto& [k, n] : carried) {
    // In a pointer system the identifier's value is itself a person's id, so it joins the set
    // directly, even if no published row matches it. The search relies on systems() returning
    // sorted keys.
    if (std::binary_search(pointers.begin(), pointers.end(), k.id_system)) persons.insert(k.identifier_value);
  }
  // The test above sees only identifiers that are already published. A new value on 100 changed
  // records under a cap of 100 is caught here. With a cap of 0, any carried identifier falls back.
  for (const auto& [k, n] : carried) {
    if (n >= cap) return Fallback{"delta identifier exceeds shared-value cap"};
  }
  if (persons.size() > SUBGRAPH_CAP) return Fallback{"affected vuid subgraph exceeds cap"};
  // Starts from all changed keys, vanished records included, and only grows from here.
  std::set<RecordKey> affected(changed.begin(), changed.end());
  std::optional<std::string> av;
  // Stages the affected persons and adds every record of theirs; whether a
  // record joined.
  auto add_persons_records = [&]() -> std::expected<bool, errs::Error> {
    // Restages the whole set under the same name each time, so the list always covers the persons
    // found so far, not just the latest ones.
    auto staged = stage.vuids("affected_vuids", std::vector<std::string>(persons.begin(), persons.end()));
    if (!staged) return std::unexpected(std::move(staged.error()));
    av = std::move(*staged);
    auto held = text_rows(reader, fmt::format("SELECT DISTINCT source_id, model_id, record_key FROM {} WHERE vuid IN "
                                              "(SELECT vuid FROM {})",
                                              evidence, *av));
    if (!held) return std::unexpected(std::move(held.error()));
    bool joined = false;
    for (const auto& row : *held) {
      // The insert stands left of the || on purpose: the other way round, it would be skipped for
      // the remaining rows after the first new record.
      joined = affected.insert({row[0].value_or(""), row[1].value_or(""), row[2].value_or("")}).second || joined;
    }
    return joined;
  };
  if (!persons.empty()) {
    if (auto added = add_persons_records(); !added) return std::unexpected(std::move(added.error()));
  }
  if (affected.size() > INCREMENTAL_CAP) return Fallback{"affected records exceed incremental cap"};
  // A device follows the latest linked record among all that hold it, so the
  // run takes every holder of a device that an affected record carries or an
  // affected person holds, with the holder's person and that person's
  // records, until no record joins. Without them a device whose holding
  // record left goes to no one, and one held elsewhere is published twice.
  // Each identifier of each record the query holds, deleted records aside.
  const auto carried_ids = fmt::format(
      "SELECT source_id, model_id, record_key, unnest(identifiers) AS i FROM ({}) WHERE NOT COALESCE(is_deleted, "
      "false)",
      records_query);
  // Each identifier of the records whose keys are in a staged list, and each
  // the published evidence gave them: the records are found first and only
  // their lists are unnested, where unnesting every record's list before the
  // join read all the records' identifiers for a few thousand records.
  const auto carried_ids_of = [&](const std::string& keys) {
    return fmt::format(
        "SELECT r.source_id, r.model_id, r.record_key, unnest(r.identifiers) AS i FROM ({}) AS r SEMI JOIN {} AS k ON "
        "{} WHERE NOT COALESCE(r.is_deleted, false)",
        records_query, keys, on_key("r", "k"));
  };
  const auto evidence_ids_of = [&](const std::string& keys) {
    return fmt::format(
        "SELECT e.source_id, e.model_id, e.record_key, unnest(e.identifiers) AS i FROM {} AS e SEMI JOIN {} AS k ON "
        "{}",
        evidence, keys, on_key("e", "k"));
  };
  const auto devices = config.systems().devices;
  if (!devices.empty()) {
    auto systems = stage.vuids("device_systems", devices);
    if (!systems) return std::unexpected(std::move(systems.error()));
    // Repeats because a newcomer can bring more devices. Say changed record A holds device D,
    // which record B of another person also holds: this round adds B and that person's records,
    // and the next looks up their devices. It ends because both sets only grow, until a round adds
    // nothing or a cap is passed.
    for (;;) {
      const std::vector<RecordKey> so_far(affected.begin(), affected.end());
      auto held_keys = stage.keys("device_keys", so_far);
      if (!held_keys) return std::unexpected(std::move(held_keys.error()));
      // The column names of the first SELECT hold for the whole UNION, and the query below refers
      // to them.
      std::string held_devices = fmt::format(
          "SELECT c.i.id_system AS id_system, c.i.\"scope\" AS id_scope, c.i.\"value\" AS identifier_value FROM ({}) "
          "AS c",
          carried_ids_of(*held_keys));
      // The devices the records held when they were published too: one a
      // record no longer holds (or that is gone) still names it among its
      // holders, under a person the change may not otherwise touch.
      held_devices += fmt::format(" UNION SELECT e.i.id_system, e.i.\"scope\", e.i.\"value\" FROM ({}) AS e",
                                  evidence_ids_of(*held_keys));
      if (av) {
        held_devices += fmt::format(
            " UNION SELECT id_system, \"scope\", identifier_value FROM {} WHERE vuid IN (SELECT vuid FROM {})",
            identifiers, *av);
      }
      // Rows come in two shapes: a record key with a NULL person, or a person with a NULL key.
      // Devices held back as shared are left out of d, so they pull in no holders.
      auto joined = text_rows(
          reader,
          fmt::format(
              "WITH d AS (SELECT DISTINCT * FROM ({0}) AS h WHERE h.id_system IN (SELECT vuid FROM {1}) AND "
              "h.identifier_value IS NOT NULL AND h.identifier_value <> '' AND NOT EXISTS (SELECT 1 FROM {2} AS "
              "sv WHERE {3})),\n"
              "holders AS (SELECT DISTINCT c.source_id, c.model_id, c.record_key FROM ({4}) AS c SEMI JOIN d "
              "ON c.i.id_system = d.id_system AND c.i.\"scope\" = d.id_scope AND c.i.\"value\" = "
              "d.identifier_value)\n"
              "SELECT source_id, model_id, record_key, NULL FROM holders\n"
              "UNION ALL SELECT NULL, NULL, NULL, e.vuid FROM {5} AS e SEMI JOIN holders AS h ON {6} WHERE "
              "e.vuid IS NOT NULL\n"
              "UNION ALL SELECT NULL, NULL, NULL, ci.vuid FROM {7} AS ci SEMI JOIN d ON {8}",
              held_devices, *systems, shared_table, on_id("sv", "h"), carried_ids, evidence, on_key("e", "h"),
              identifiers, on_id("ci", "d")));
      if (!joined) return std::unexpected(std::move(joined.error()));
      bool more_records = false;
      std::set<std::string> more_persons;
      for (const auto& row : *joined) {
        // The fourth column tells the shapes apart. Reading a person row as a key would put an
        // empty key into the affected set.
        if (row[3]) {
          if (!persons.contains(*row[3])) more_persons.insert(*row[3]);
        } else if (affected.insert({row[0].value_or(""), row[1].value_or(""), row[2].value_or("")}).second) {
          more_records = true;
        }
      }
      if (!more_persons.empty()) {
        persons.insert(more_persons.begin(), more_persons.end());
        // Checked before staging, so an oversized set of persons is not written out or looked up.
        if (persons.size() > SUBGRAPH_CAP) return Fallback{"affected vuid subgraph exceeds cap"};
        auto added = add_persons_records();
        if (!added) return std::unexpected(std::move(added.error()));
        more_records = *added || more_records;
      }
      if (affected.size() > INCREMENTAL_CAP) return Fallback{"affected records exceed incremental cap"};
      // Both must be still. A new person may bring no new record and yet hold published devices,
      // which only the next round's lookup through av will see.
      if (!more_records && more_persons.empty()) break;
    }
  }
  // The sets hand over both lists sorted and without repeats.
  const std::vector<std::string> person_ids(persons.begin(), persons.end());
  const std::vector<RecordKey> record_keys(affected.begin(), affected.end());
  auto ak = stage.keys("affected_keys", record_keys);
  if (!ak) return std::unexpected(std::move(ak.error()));
  // A value the last full run held back as shared links no one there; in
  // the few records of this run it would look like any other, link their
  // persons and be published under one. Nor is a value a changed record
  // carried before looked at again here, which could make it shared no
  // longer. Either is left to a full run.
  auto shared = text_rows(
      reader,
      fmt::format(
          "SELECT count(*) FROM (SELECT c.i.id_system AS id_system, c.i.\"scope\" AS id_scope, c.i.\"value\" "
          "AS identifier_value FROM ({}) AS c\n"
          "UNION ALL SELECT e.i.id_system, e.i.\"scope\", e.i.\"value\" FROM ({}) AS e) AS h SEMI JOIN {} AS sv "
          "ON {}",
          carried_ids_of(*ak), evidence_ids_of(*dk), shared_table, on_id("sv", "h")));
  if (!shared) return std::unexpected(std::move(shared.error()));
  // The count covers what affected records carry now and what changed records carried when
  // published. A changed record that has just dropped a shared value is found only through the
  // second half.
  if ((*shared)[0][0] != "0") return Fallback{"delta touches shared-value-cap identifier"};
  // Comes after the last fallback in this method, so the larger copy is made only for a run that
  // goes ahead.
  if (auto r = copy_records(*ak, "records", "reading affected customer records"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Without affected persons there is nothing to copy, but the table is still created empty with
  // the same columns. previous therefore exists either way and holds nothing from an earlier run.
  if (av) {
    if (auto r = publish::copy_small_table(
            reader,
            fmt::format("SELECT id_system, \"scope\", identifier_value, vuid, CAST(vuid_since AS "
                        "TIMESTAMP) AS vuid_since FROM {} WHERE vuid IN (SELECT vuid FROM {})",
                        identifiers, *av),
            work, "main", "previous");
        !r) {
      return std::unexpected(std::move(r.error()).context("reading affected previous identifiers"));
    }
  } else if (auto r =
                 work.query("CREATE OR REPLACE TABLE previous (id_system VARCHAR, \"scope\" VARCHAR, identifier_value "
                            "VARCHAR, vuid VARCHAR, vuid_since TIMESTAMP);");
             !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The keys include vanished records, which have no row in records. Listing them lets
  // write_patch_delete_sql remove their old evidence and hashes.
  return Ready{{person_ids, record_keys}};
}

// Expects the work database as prepare leaves it on Ready. Any failure of the resolution or the
// count is passed on as an error, apart from a Fallback.
std::expected<std::variant<publish::RunSummary, Fallback>, errs::Error> resolve_patch(
    duck::Connection& work, const config::IdentityConfig& config, std::int64_t run_at_ms) {
  auto summary = publish::resolve(work, config, true, run_at_ms);
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto shared = work.query("SELECT count(*) FROM out_shared_values");
  if (!shared) return std::unexpected(std::move(shared.error()));
  auto n = shared->int64(0, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  // A value held back within this subset means the patch alone cannot settle it. The summary is
  // then discarded, although the resolution has already run.
  if (n->value_or(0) > 0) return Fallback{"incremental resolution holds back a shared value"};
  return std::move(*summary);
}

}  // namespace tarvo_identity::incremental
