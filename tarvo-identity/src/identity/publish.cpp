// identity/publish.cpp: the work database, table copies, the input
// fingerprint, the resolution step with the Customer List, and publishing.
#include "identity/publish.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "canonical/names.hpp"
#include "identity/store.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_identity::publish {

namespace {

namespace names = tarvo_canonical::names;

constexpr std::string_view kSchema = "identity";

struct Pair {
  const char* work;
  const char* published;
};

// Work tables and their published names, in the order every operation walks them.
constexpr Pair kPairs[] = {{"out_identifiers", "customer_identifiers"},
                           {"out_evidence", "customer_identity_evidence"},
                           {"out_profiles", "customer_profiles"},
                           {"out_customer_list", "customer_list"},
                           {"out_shared_values", "_identity_shared_values"},
                           {"out_record_hashes", "_identity_record_hashes"},
                           {"out_changes", "new_changes"}};

void remove_path(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
}

// A person's value is the latest non-blank one among their current records:
// latest by provider time, else import time, then the later import, then
// the smaller record key (and the smaller value, should two records still
// tie). Each value is the least of its cells by that order, picked by an
// aggregate a share of the persons at a time, since the states of the picks
// and of the lists hold their values in memory. A share is a range of the
// persons' numbers in a table written in their order, so that it reads its
// own rows only. The core values come from the profiles' records
// (`profile_records`), which carry the columns they need. A record's
// properties are split into cells by unnesting its object as a map, which
// streams record by record: a lateral json_each is planned as a join on the
// whole object text, holding every distinct object in memory. JSON nulls
// become SQL nulls in the map and drop out with the objects and arrays. A
// record whose deletion flag is null is live here as it is to the
// resolution, or its person would have a row without the values of that
// record. The keys of `properties` are written in ascending order, so that
// two runs over the same records publish the same text. The records are
// found by their rows, or read as they are when `base` is their view (a join
// of the view back to its own table by the rows costs a join of every
// record). The tables of a person each (`list_core`,
// `list_properties`) go once the list is built.

// One share of the persons' core values, "{latest:column}" standing for the
// latest non-blank value of the column.
constexpr std::string_view kListCore = R"(SELECT cluster, max(changed_at) AS updated_at,
  {latest:first_name} AS first_name, {latest:last_name} AS last_name, {latest:country} AS country,
  {latest:region} AS region, {latest:city} AS city, {latest:postal_code} AS postal_code
FROM profile_records
WHERE cluster >= {lo} AND cluster < {hi}
GROUP BY cluster)";

// The order of a person's cells, least first: the latest by provider time,
// else import time, then the later import, then the smaller record key,
// then the smaller value.
constexpr std::string_view kLatestOrder =
    R"(struct_pack(n := value_at IS NULL, t := -COALESCE(epoch_us(value_at), 0),
    m := changed_at IS NULL, c := -COALESCE(epoch_us(changed_at), 0), kn := record_key IS NULL, k := record_key,
    v := CAST({0} AS VARCHAR)))";

constexpr std::string_view kLatest =
    R"(min_by(CAST({0} AS VARCHAR), {1}) FILTER (WHERE {0} IS NOT NULL AND trim(CAST({0} AS VARCHAR)) <> ''))";

constexpr std::string_view kListProperty = R"(CREATE OR REPLACE TABLE list_property_cells AS
SELECT cluster, record_key, changed_at, value_at, cell."key" AS "key", cell."value" AS "value" FROM (
  SELECT ro.cluster, r.record_key, r.changed_at, COALESCE(r.source_updated_at, r.changed_at) AS value_at,
    unnest(map_entries(CAST(CAST(r.properties AS JSON) AS MAP(VARCHAR, JSON)))) AS cell
  FROM {record_rows} r
  JOIN record_out ro ON ro.idx = r.idx
  WHERE json_type(r.properties) = 'OBJECT')
WHERE json_type(cell."value") NOT IN ('OBJECT', 'ARRAY')
ORDER BY cluster;
CREATE OR REPLACE TABLE list_properties (cluster BIGINT, properties JSON);
)";

// The live records' numbers with the columns the cells take, "{records}"
// standing for the records' table.
constexpr std::string_view kRecordsByView =
    "(SELECT rowid AS idx, record_key, changed_at, source_updated_at, properties FROM {records})";
constexpr std::string_view kRecordsByBase =
    "(SELECT b.idx, r.record_key, r.changed_at, r.source_updated_at, r.properties FROM base b JOIN {records} r ON "
    "r.rowid = b.rid)";

// One share of the persons' property objects, each key's latest cell picked
// as the core values are: list and pick states stay in memory, so the
// objects are gathered a share of the persons at a time.
constexpr std::string_view kListProperties = R"(INSERT INTO list_properties
SELECT cluster,
  CAST('{' || array_to_string(list_transform(list_sort(list(struct_pack(k := "key", v := "value"))),
                                             e -> CAST(to_json(e.k) AS VARCHAR) || ':' || CAST(e.v AS VARCHAR)), ',')
       || '}' AS JSON) AS properties
FROM (
  SELECT cluster, "key", min_by("value", {latest_order}) AS "value"
  FROM list_property_cells
  WHERE cluster >= {lo} AND cluster < {hi}
  GROUP BY cluster, "key")
GROUP BY cluster)";

// One share of the list's rows. Joined over every person at once, the
// tables' hash tables, the property objects' among them, outgrow the work
// database's memory at millions of persons without spilling, so the rows are
// put together a share of the persons at a time, each reading its own rows
// of the tables in the persons' order. The profile's columns come from the
// parts `out_profiles` is made of, by person number, and as it makes them:
// `out_profiles` itself is in no order of the persons, and every share read
// the whole of it. "{run_at}" stands for the run instant.
constexpr std::string_view kOutCustomerList = R"(SELECT cv.vuid, pr.primary_email, pr.primary_phone, nm.full_name,
  c.first_name, c.last_name, c.country, c.region, c.city, c.postal_code,
  COALESCE(pv.emails, []::VARCHAR[]) AS emails,
  COALESCE(pv.phones, []::VARCHAR[]) AS phones,
  COALESCE(pv.device_ids, []::VARCHAR[]) AS device_ids,
  CASE WHEN ci.customer_ids IS NULL THEN [] ELSE ci.customer_ids END AS customer_ids,
  nm.sources, len(nm.sources) AS source_count, COALESCE(pv.identifier_count, 0) AS identifier_count,
  nm.first_seen_at, nm.last_seen_at, COALESCE(lp.properties, CAST('{}' AS JSON)) AS properties, c.updated_at,
  {run_at} AS resolved_at
FROM profile_names nm
JOIN cluster_vuid cv ON cv.cluster = nm.cluster AND cv.cluster >= {lo} AND cv.cluster < {hi}
LEFT JOIN profile_pivoted pv ON pv.cluster = nm.cluster AND pv.cluster >= {lo} AND pv.cluster < {hi}
LEFT JOIN profile_primaries pr ON pr.cluster = nm.cluster AND pr.cluster >= {lo} AND pr.cluster < {hi}
LEFT JOIN profile_customer_ids ci ON ci.cluster = nm.cluster AND ci.cluster >= {lo} AND ci.cluster < {hi}
LEFT JOIN list_core c ON c.cluster = nm.cluster AND c.cluster >= {lo} AND c.cluster < {hi}
LEFT JOIN list_properties lp ON lp.cluster = nm.cluster AND lp.cluster >= {lo} AND lp.cluster < {hi}
WHERE nm.cluster >= {lo} AND nm.cluster < {hi})";

// One share of a statement, each "{lo}" and "{hi}" bounding its persons'
// numbers.
std::string share_of(std::string sql, std::uint64_t lo, std::uint64_t hi) {
  for (const auto& [mark, bound] : {std::pair{std::string_view("{lo}"), lo}, std::pair{std::string_view("{hi}"), hi}}) {
    const auto text = std::to_string(bound);
    for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at + text.size())) {
      sql.replace(at, mark.size(), text);
    }
  }
  return sql;
}

// The persons' core values, a share at a time.
std::string list_core_sql() {
  std::string sql(kListCore);
  for (const char* column : {"first_name", "last_name", "country", "region", "city", "postal_code"}) {
    const auto mark = fmt::format("{{latest:{}}}", column);
    sql.replace(sql.find(mark), mark.size(),
                fmt::format(fmt::runtime(kLatest), column, fmt::format(fmt::runtime(kLatestOrder), column)));
  }
  return sql;
}

// The persons' property objects, each key's latest cell picked as the core
// values are.
std::string list_properties_sql() {
  std::string sql(kListProperties);
  constexpr std::string_view mark = "{latest_order}";
  sql.replace(sql.find(mark), mark.size(), fmt::format(fmt::runtime(kLatestOrder), "\"value\""));
  return sql;
}

std::expected<std::int64_t, errs::Error> count_of(duck::Connection& conn, std::string_view sql) {
  auto r = conn.query(sql);
  if (!r) return std::unexpected(std::move(r.error()));
  auto n = r->int64(0, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->value_or(0);
}

// Whether the run left `base` as the view of the records' rows.
std::expected<bool, errs::Error> base_is_view(duck::Connection& work) {
  auto n = count_of(work,
                    "SELECT count(*) FROM duckdb_views() WHERE database_name = current_database() AND schema_name = "
                    "'main' AND view_name = 'base'");
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

// The line of the batch that records a run in `runs`.
std::string runs_row(const RunSummary& s, std::chrono::steady_clock::time_point started) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {0}.runs (run_at TIMESTAMP, records BIGINT, identifiers BIGINT, profiles BIGINT, "
      "changes BIGINT, seconds DOUBLE);\n"
      "INSERT INTO {0}.runs VALUES (CAST({1} AS TIMESTAMP), {2}, {3}, {4}, {5}, {6});\n",
      kSchema, names::literal(s.run_at), s.records, s.identifiers, s.profiles, s.changes, seconds);
}

std::string changes_rows(std::string_view staged) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {0}.changes AS SELECT * FROM {0}.{1} LIMIT 0;\n"
      "INSERT INTO {0}.changes SELECT * FROM {0}.{1};\n",
      kSchema, staged);
}

}  // namespace

std::expected<WorkDb, errs::Error> WorkDb::open(const std::filesystem::path& folder, std::uint64_t budget_bytes) {
  WorkDb work(folder / "identity.work.duckdb", folder / "identity.work.duckdb.wal", folder / "identity.work.tmp");
  for (const auto* p : {&work.database_, &work.wal_, &work.temp_}) remove_path(*p);
  // The work tables are written once, read by the run's own statements and
  // the staging copies, and go with the database at the run's end: their
  // blocks are kept as they are written ("uncompressed"), since choosing and
  // applying a compression for each segment of every table cost a quarter of
  // a full run, far more than the reads it saved.
  duck::Config config;
  config.set("autoload_known_extensions", "false")
      .set("autoinstall_known_extensions", "false")
      .set("max_memory", fmt::format("{}MiB", budget_bytes / 1048576))
      .set("threads", "2")
      .set("preserve_insertion_order", "false")
      .set("temp_directory", duck::file_name(work.temp_))
      .set("max_temp_directory_size", "4GB")
      .set("force_compression", "uncompressed")
      .set("enable_external_access", "false");
  auto db = duck::Database::open(work.database_, config);
  if (!db) return std::unexpected(std::move(db.error()).context("opening identity's work database"));
  auto conn = duck::Connection::connect(std::move(*db));
  if (!conn) return std::unexpected(std::move(conn.error()).context("opening identity's work database"));
  work.conn_.emplace(std::move(*conn));
  return work;
}

WorkDb::~WorkDb() {
  if (database_.empty()) return;  // moved from
  conn_.reset();
  for (const auto* p : {&database_, &wal_, &temp_}) remove_path(*p);
}

namespace {

// How `copy_rows` reads its answer: streamed, or run to its end first.
enum class Answer { Streamed, Whole };

// The rows of `query` into a table made for them, `temp` saying whether it is
// a temporary one.
std::expected<std::uint64_t, errs::Error> copy_rows(duck::Connection& source, std::string_view query,
                                                    duck::Connection& destination, bool temp, std::string_view schema,
                                                    std::string_view table, Answer answer = Answer::Streamed) {
  auto described = source.query(fmt::format("DESCRIBE ({})", query));
  if (!described) return std::unexpected(std::move(described.error()));
  std::string columns;
  for (std::size_t r = 0; r < described->row_count(); ++r) {
    auto name = described->text(r, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto type = described->text(r, 1);
    if (!type) return std::unexpected(std::move(type.error()));
    columns += fmt::format("{}{} {}", columns.empty() ? "" : ", ", sqltext::identifier(name->value_or("")),
                           type->value_or(""));
  }
  const auto create = temp
                          ? fmt::format("CREATE OR REPLACE TEMP TABLE {} ({});", sqltext::identifier(table), columns)
                          : fmt::format("CREATE OR REPLACE TABLE {} ({});", sqltext::qualified(schema, table), columns);
  if (auto r = destination.query(create); !r) return std::unexpected(std::move(r.error()));
  // The appender hands its rows over every couple of hundred thousand, each
  // time in a transaction of its own unless one is open: the rows are
  // appended in one, committed once, so that the table's row groups are
  // written whole as they fill rather than cut at every hand-over. Should
  // the transaction not begin, the hand-overs commit one by one as before.
  const bool own = destination.query("BEGIN TRANSACTION").has_value();
  auto appended = [&]() -> std::expected<std::uint64_t, errs::Error> {
    auto prepared = source.prepare(query);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    auto rows = answer == Answer::Whole ? prepared->stream_after_run() : prepared->stream();
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto appender = temp ? destination.appender("temp", "main", table) : destination.appender("", schema, table);
    if (!appender) return std::unexpected(std::move(appender.error()));
    std::uint64_t copied = 0;
    while (true) {
      auto more = rows->next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto r = appender->append(*rows); !r) return std::unexpected(std::move(r.error()));
      copied += rows->rows();
    }
    if (auto r = appender->flush(); !r) return std::unexpected(std::move(r.error()));
    return copied;
  }();
  if (!own) return appended;
  // A failed copy still commits the rows it got to, as the hand-overs did
  // (those its appender held when it went among them).
  if (auto r = destination.query("COMMIT"); !r) {
    (void)destination.query("ROLLBACK");
    if (appended) return std::unexpected(std::move(r.error()));
  }
  return appended;
}

// Copies that stage the outputs at once: a copy's time goes mostly to the
// warehouse compressing the rows it appends, on the copying thread. On two
// lanes the identifiers took one while the other five tables followed each
// other on the second, which ended last; on three the identifiers, the
// evidence and the profiles start together and the other four follow the
// first to end.
constexpr std::size_t kStagingLanes = 3;

// Stages every work table under its `next_` name. The copies run
// `kStagingLanes` at a time, each lane on connections of its own to both
// databases, taking the tables in their order; once one fails no lane takes
// another, and the failure told is the first in that order, as one copy
// after another would tell it. The lanes' connections share the one work
// database and its one memory limit, which is held to `lane_bytes` for each
// lane: which copies run side by side is a matter of timing, and the Customer
// List beside the profiles or the identifiers outgrew one lane's share.
std::expected<void, errs::Error> stage_outputs(duck::Connection& warehouse, duck::Connection& work,
                                               std::uint64_t lane_bytes) {
  constexpr std::size_t n = std::size(kPairs);
  std::vector<std::optional<errs::Error>> failures(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto lane = [&](duck::Connection& into, duck::Connection& from) {
    for (std::size_t i = next++; i < n && !failed; i = next++) {
      const auto& p = kPairs[i];
      auto r = copy_rows(from, fmt::format("SELECT * FROM {}", p.work), into, false, kSchema,
                         fmt::format("next_{}", p.published));
      if (!r) {
        failures[i] = std::move(r.error()).context(fmt::format("copying {}", p.published));
        failed = true;
      }
    }
  };
  std::vector<std::pair<duck::Connection, duck::Connection>> clones;
  for (std::size_t l = 1; l < kStagingLanes; ++l) {
    auto into = warehouse.clone();
    auto from = work.clone();
    if (!into || !from) break;  // fewer lanes, the same copies
    clones.emplace_back(std::move(*into), std::move(*from));
  }
  // The work database only reads its outputs from here on, while the
  // warehouse's cache fills with the staged tables: the first gives up its
  // cache, so that the two do not add up.
  store::CacheReleased released(work, fmt::format("{}MiB", (clones.size() + 1) * lane_bytes / 1048576));
  {
    std::vector<std::jthread> lanes;
    for (auto& [into, from] : clones) lanes.emplace_back([&, &into = into, &from = from] { lane(into, from); });
    lane(warehouse, work);
  }
  for (auto& f : failures)
    if (f) return std::unexpected(std::move(*f));
  return {};
}

}  // namespace

std::expected<std::uint64_t, errs::Error> copy_table(duck::Connection& source, std::string_view query,
                                                     duck::Connection& destination, std::string_view schema,
                                                     std::string_view table) {
  return copy_rows(source, query, destination, false, schema, table);
}

std::expected<std::uint64_t, errs::Error> copy_small_table(duck::Connection& source, std::string_view query,
                                                           duck::Connection& destination, std::string_view schema,
                                                           std::string_view table) {
  return copy_rows(source, query, destination, false, schema, table, Answer::Whole);
}

std::expected<std::uint64_t, errs::Error> copy_temp_table(duck::Connection& source, std::string_view query,
                                                          duck::Connection& destination, std::string_view table) {
  return copy_rows(source, query, destination, true, "main", table);
}

std::expected<bool, errs::Error> load_inputs(duck::Connection& warehouse, std::string_view records_query,
                                             duck::Connection& work) {
  if (auto r = copy_temp_table(warehouse, records_query, work, "records"); !r) {
    return std::unexpected(std::move(r.error()).context("reading the customer records"));
  }
  auto check = warehouse.prepare(
      "SELECT count(*) > 0 FROM duckdb_tables() WHERE schema_name = ? AND table_name = 'customer_identifiers' AND NOT "
      "temporary");
  if (!check) return std::unexpected(std::move(check.error()));
  auto found = check->bind_text(1, kSchema).execute();
  if (!found) return std::unexpected(std::move(found.error()));
  auto previous = found->boolean(0, 0);
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (!previous->value_or(false)) return false;
  if (auto r = copy_table(warehouse,
                          "SELECT id_system, \"scope\", identifier_value, vuid, vuid_since FROM "
                          "identity.customer_identifiers",
                          work, "main", "previous");
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

std::expected<std::string, errs::Error> fingerprint(duck::Connection& work, const config::IdentityConfig& config,
                                                    bool previous) {
  auto r = work.query(
      "SELECT count(*)::VARCHAR || ':' || coalesce(bit_xor(hash(r)), 0)::VARCHAR || ':' || "
      "coalesce(sum(hash(r)::HUGEINT), 0)::VARCHAR FROM records AS r");
  if (!r) return std::unexpected(std::move(r.error()));
  auto digest = r->text(0, 0);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return fmt::format("{}|{}|{}", config::text(config), digest->value_or(""), previous);
}

std::expected<RunSummary, errs::Error> resolve(duck::Connection& work, const config::IdentityConfig& config,
                                               bool previous, std::int64_t run_at_ms, store::RunReport* report_out,
                                               std::uint64_t rows_per_slice) {
  store::RunInputs inputs{.records_table = "records", .rows_per_slice = rows_per_slice};
  if (previous) inputs.previous_table = "previous";
  auto report = store::run(work, config, inputs, run_at_ms);
  if (!report) return std::unexpected(std::move(report.error()).context("resolving identity"));
  if (report_out) *report_out = *report;
  auto counts = store::output_counts(work);
  if (!counts) return std::unexpected(std::move(counts.error()));
  auto records = count_of(work, "SELECT count(*) FROM base");
  if (!records) return std::unexpected(std::move(records.error()));
  if (auto r = incremental::build_index_tables(work); !r) return std::unexpected(std::move(r.error()));
  auto listed = [&]() -> std::expected<void, errs::Error> {
    // Each share's statement over the persons of `rows` in slices of about
    // `per` rows.
    auto by_shares = [&](std::string_view rows, std::uint64_t per,
                         auto&& statement) -> std::expected<void, errs::Error> {
      auto upper = count_of(work, fmt::format("SELECT COALESCE(max(cluster) + 1, 0) FROM {}", rows));
      if (!upper) return std::unexpected(std::move(upper.error()));
      auto bounds = store::slice_bounds(work, rows, "cluster", static_cast<std::uint64_t>(*upper), per);
      if (!bounds) return std::unexpected(std::move(bounds.error()));
      for (std::size_t j = 0; j + 1 < bounds->size(); ++j) {
        if (auto r = work.query(statement(j, (*bounds)[j], (*bounds)[j + 1])); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      return {};
    };
    const auto core = list_core_sql();
    auto cored =
        by_shares("profile_records", std::max<std::uint64_t>(1, rows_per_slice / 2),
                  [&](std::size_t j, std::uint64_t lo, std::uint64_t hi) {
                    const auto one = share_of(core, lo, hi);
                    return j == 0 ? "CREATE OR REPLACE TABLE list_core AS\n" + one : "INSERT INTO list_core\n" + one;
                  });
    if (!cored) return cored;
    auto viewed = base_is_view(work);
    if (!viewed) return std::unexpected(std::move(viewed.error()));
    std::string rows(*viewed ? kRecordsByView : kRecordsByBase);
    rows.replace(rows.find("{records}"), 9, "records");
    std::string cells(kListProperty);
    cells.replace(cells.find("{record_rows}"), 13, rows);
    if (auto r = work.query(cells); !r) return std::unexpected(std::move(r.error()));
    const auto properties = list_properties_sql();
    auto gathered =
        by_shares("list_property_cells", std::max<std::uint64_t>(1, rows_per_slice),
                  [&](std::size_t, std::uint64_t lo, std::uint64_t hi) { return share_of(properties, lo, hi); });
    if (!gathered) return gathered;
    std::string list_rows(kOutCustomerList);
    constexpr std::string_view run_at = "{run_at}";
    list_rows.replace(list_rows.find(run_at), run_at.size(), fmt::format("epoch_ms(CAST({} AS BIGINT))", run_at_ms));
    auto joined = by_shares("profile_names", std::max<std::uint64_t>(1, rows_per_slice / 2),
                            [&](std::size_t j, std::uint64_t lo, std::uint64_t hi) {
                              const auto one = share_of(list_rows, lo, hi);
                              return j == 0 ? "CREATE OR REPLACE TABLE out_customer_list AS\n" + one
                                            : "INSERT INTO out_customer_list\n" + one;
                            });
    if (!joined) return joined;
    if (auto r = work.query("DROP TABLE list_core; DROP TABLE list_properties; DROP TABLE profile_primaries; DROP "
                            "TABLE profile_names; DROP TABLE profile_pivoted; DROP TABLE profile_customer_ids;");
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return {};
  }();
  if (!listed) return std::unexpected(std::move(listed.error()).context("building the Customer List"));
  return RunSummary{.run_at = report->run_at,
                    .records = *records,
                    .identifiers = counts->at("out_identifiers"),
                    .profiles = counts->at("out_profiles"),
                    .changes = counts->at("out_changes")};
}

std::expected<void, errs::Error> publish(duck::Connection& warehouse, duck::Connection& work, const RunSummary& summary,
                                         std::chrono::steady_clock::time_point started, std::uint64_t lane_bytes) {
  if (auto r = warehouse.query(fmt::format("CREATE SCHEMA IF NOT EXISTS {};", kSchema)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto staged = stage_outputs(warehouse, work, lane_bytes); !staged) return staged;
  std::string batch = "BEGIN;\n";
  for (const auto& p : kPairs) {
    if (std::string_view(p.published) == "new_changes") continue;
    batch +=
        fmt::format("DROP TABLE IF EXISTS {0}.{1}; ALTER TABLE {0}.next_{1} RENAME TO {1};\n", kSchema, p.published);
  }
  batch += changes_rows("next_new_changes");
  batch += fmt::format("DROP TABLE {}.next_new_changes;\n", kSchema);
  batch += runs_row(summary, started);
  batch += "COMMIT;";
  auto swapped = warehouse.query(batch);
  if (swapped) return {};
  (void)warehouse.query("ROLLBACK;");
  for (const auto& p : kPairs)
    (void)warehouse.query(fmt::format("DROP TABLE IF EXISTS {}.next_{};", kSchema, p.published));
  return std::unexpected(std::move(swapped.error()).context("publishing identity"));
}

std::expected<void, errs::Error> publish_incremental(duck::Connection& warehouse, duck::Connection& work,
                                                     const RunSummary& summary,
                                                     std::chrono::steady_clock::time_point started,
                                                     const incremental::Patch& patch) {
  std::vector<const Pair*> staged;
  for (const auto& p : kPairs) {
    if (std::string_view(p.work) == "out_shared_values") continue;
    staged.push_back(&p);
  }
  for (const auto* p : staged) {
    if (auto r = copy_table(work, fmt::format("SELECT * FROM {}", p->work), warehouse, kSchema,
                            fmt::format("inc_{}", p->published));
        !r) {
      return std::unexpected(std::move(r.error()).context(fmt::format("copying incremental {}", p->published)));
    }
  }
  std::optional<errs::Error> failure;
  {
    incremental::Stage stage(&warehouse);
    auto deletes = incremental::write_patch_delete_sql(kSchema, patch, stage);
    if (!deletes) return std::unexpected(std::move(deletes.error()));
    std::string batch = "BEGIN;\n" + *deletes;
    for (const auto* p : staged) {
      if (std::string_view(p->published) == "new_changes") continue;
      batch += fmt::format("INSERT INTO {0}.{1} SELECT * FROM {0}.inc_{1};\n", kSchema, p->published);
    }
    batch += changes_rows("inc_new_changes");
    batch += runs_row(summary, started);
    batch += "COMMIT;";
    if (auto r = warehouse.query(batch); !r) {
      (void)warehouse.query("ROLLBACK;");
      failure = std::move(r.error());
    }
  }
  for (const auto* p : staged) {
    (void)warehouse.query(fmt::format("DROP TABLE IF EXISTS {}.inc_{};", kSchema, p->published));
  }
  if (failure) return std::unexpected(std::move(*failure).context("publishing incremental identity patch"));
  return {};
}

std::expected<void, errs::Error> clear(duck::Connection& warehouse) {
  auto r =
      warehouse.query(fmt::format("DELETE FROM {0}.customer_identifiers;\n"
                                  "DROP TABLE IF EXISTS {0}.customer_identity_evidence;\n"
                                  "DROP TABLE IF EXISTS {0}.customer_profiles;\n"
                                  "DROP TABLE IF EXISTS {0}.customer_list;",
                                  kSchema));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace tarvo_identity::publish
