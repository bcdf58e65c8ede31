// identity/store.cpp: the full run's work tables, the graph read once, the
// resolution written back and the output statements.
#include "identity/store.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "canonical/names.hpp"
#include "duck/duck.hpp"
#include "identity/resolve.hpp"

namespace tarvo_identity::store {

namespace {

namespace names = tarvo_canonical::names;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The live records are numbered from 0 without their identifier lists, which
// are the bulk of a record: carrying them through the numbering costs more
// than unnesting them from the records again and finding each one's number
// by its row.
constexpr std::string_view kNumberedBase = R"(CREATE TABLE base AS
SELECT row_number() OVER () - 1 AS idx, rowid AS rid, source_id, model_id, record_key,
  split_part(model_id, ':', 1) AS source_type,
  COALESCE(last_activity_at, source_updated_at, changed_at) AS seen_at,
  full_name, first_name, last_name, source_created_at, last_activity_at, source_updated_at
FROM {records}
WHERE NOT COALESCE(is_deleted, false);
CREATE OR REPLACE TEMP TABLE ids AS
SELECT b.idx, i.id_system AS id_system, i.scope AS id_scope, i.value AS id_value
FROM (SELECT rowid AS rid, unnest(identifiers) AS i FROM {records} WHERE NOT COALESCE(is_deleted, false)) r
JOIN base b ON b.rid = r.rid
WHERE i.value IS NOT NULL AND i.value <> '';
)";

// When every record is live and the rows of the table are 0 to n - 1, a
// record's row is its number (the numbering above follows the rows' order
// too): `base` is a view of the records, and each identifier has its
// record's number without a join.
constexpr std::string_view kRowBase = R"(CREATE VIEW base AS
SELECT rowid AS idx, rowid AS rid, source_id, model_id, record_key,
  split_part(model_id, ':', 1) AS source_type,
  COALESCE(last_activity_at, source_updated_at, changed_at) AS seen_at,
  full_name, first_name, last_name, source_created_at, last_activity_at, source_updated_at
FROM {records};
CREATE OR REPLACE TEMP TABLE ids AS
SELECT rid AS idx, i.id_system AS id_system, i.scope AS id_scope, i.value AS id_value
FROM (SELECT rowid AS rid, unnest(identifiers) AS i FROM {records})
WHERE i.value IS NOT NULL AND i.value <> '';
)";

// Identifiers are numbered in the order of (system, scope, value), each
// system's run of numbers starting after the systems before it, so that the
// systems sort apart rather than in one sort of them all. The record and
// identifier pairs (`ids`) are read by these two statements only: they are
// a temporary table, kept uncompressed in memory or spilled as they are
// rather than compressed into the work database's file, which costs more
// than the two reads, and dropped once numbered. An identifier a record
// lists twice is two rows of `ids` and one pair of `rec_nodes`: the pairs
// are made distinct by their two numbers, which costs much less than making
// them distinct by their texts as they are unnested.
constexpr std::string_view kNodes = R"(CREATE OR REPLACE TABLE nodes AS
WITH distinct_ids AS (SELECT DISTINCT id_system, id_scope, id_value FROM ids),
systems AS (
  SELECT id_system, COALESCE(sum(count(*)) OVER (ORDER BY id_system ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING),
                             0) AS first
  FROM distinct_ids GROUP BY id_system)
SELECT CAST(s.first + row_number() OVER (PARTITION BY d.id_system ORDER BY d.id_scope, d.id_value) - 1 AS BIGINT)
    AS node,
  d.id_system, d.id_scope, d.id_value
FROM distinct_ids d JOIN systems s ON s.id_system IS NOT DISTINCT FROM d.id_system
ORDER BY node;
CREATE OR REPLACE TABLE rec_nodes AS
SELECT DISTINCT i.idx, n.node FROM ids i JOIN nodes n USING (id_system, id_scope, id_value);
DROP TABLE ids;
)";

constexpr std::string_view kNoPrevious =
    "CREATE OR REPLACE TABLE prev (id_system VARCHAR, id_scope VARCHAR, identifier_value VARCHAR, vuid VARCHAR, "
    "vuid_since TIMESTAMP);";

constexpr std::string_view kPrevious =
    "CREATE OR REPLACE TABLE prev AS SELECT id_system, \"scope\" AS id_scope, identifier_value, vuid, vuid_since "
    "FROM {previous};";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Whether the rows of `records` are all live and numbered 0 to n - 1.
std::expected<bool, errs::Error> rows_are_numbers(duck::Connection& work, std::string_view records) {
  auto r =
      work.query(fmt::format("SELECT count(*) = COALESCE(max(rowid) + 1, 0) AND COALESCE(min(rowid), 0) = 0 AND "
                             "count(*) FILTER (WHERE is_deleted) = 0 FROM {}",
                             records));
  if (!r) return std::unexpected(std::move(r.error()));
  auto yes = r->boolean(0, 0);
  if (!yes) return std::unexpected(std::move(yes.error()));
  return yes->value_or(false);
}

// `base`, `ids`, `nodes` and `rec_nodes` from the records; `base` is a table
// or a view by the records' rows, so the one a run before left goes first.
// Whether it is the view.
std::expected<bool, errs::Error> load_records(duck::Connection& work, std::string_view records) {
  auto by_rows = rows_are_numbers(work, records);
  if (!by_rows) return std::unexpected(std::move(by_rows.error()));
  auto viewed = work.query(
      "SELECT count(*) > 0 FROM duckdb_views() WHERE database_name = current_database() AND schema_name = 'main' "
      "AND view_name = 'base'");
  if (!viewed) return std::unexpected(std::move(viewed.error()));
  auto is_view = viewed->boolean(0, 0);
  if (!is_view) return std::unexpected(std::move(is_view.error()));
  std::string load(is_view->value_or(false) ? "DROP VIEW base;\n" : "DROP TABLE IF EXISTS base;\n");
  load += *by_rows ? kRowBase : kNumberedBase;
  load += kNodes;
  replace_all(load, "{records}", records);
  if (auto r = work.query(load); !r) return std::unexpected(std::move(r.error()));
  return *by_rows;
}

// The live records by their numbers, with the columns of `base` and the
// record's import time and place. When `base` is the records' view they are
// the records themselves: joining the view back to its own table by the rows
// cost a join of every record.
std::string base_records(bool by_rows) {
  if (by_rows) {
    return "(SELECT rowid AS idx, source_id, record_key, split_part(model_id, ':', 1) AS source_type, "
           "COALESCE(last_activity_at, source_updated_at, changed_at) AS seen_at, full_name, first_name, last_name, "
           "source_created_at, last_activity_at, source_updated_at, changed_at, geo FROM {records})";
  }
  return "(SELECT b.idx, b.source_id, b.record_key, b.source_type, b.seen_at, b.full_name, b.first_name, "
         "b.last_name, b.source_created_at, b.last_activity_at, b.source_updated_at, r.changed_at, r.geo FROM base b "
         "JOIN (SELECT rowid AS rid, changed_at, geo FROM {records}) r ON r.rid = b.rid)";
}

// The four outputs, built from the work tables and the three result tables.
// Lists are gathered unordered and sorted afterwards, and primary values are
// picked with min_by. DuckDB keeps the states of list aggregates in memory
// (they do not spill), so every statement that gathers lists per identifier,
// record or person first sorts its rows by that number into a table of its
// own (sorts spill) and then aggregates one slice of numbers at a time: a
// slice's rows sit together, so each slice reads only its own part.
//
// The decision, `prev` and the profiles' parts stay in the work database's
// file like the outputs: as temporary tables of each node, record or person
// they would spill whole, which brings a run over millions of records to
// the spill folder's cap. The profiles' parts stay after the run: the
// Customer List takes its profile columns from them, share by share, and
// drops them (publish.cpp). The profiles' parts name their person by its
// cluster number, not by its id: an id text costs far more to write into a
// table than a number, and the ids join once, as the profiles are put
// together.
struct OutputStep {
  std::string_view table;  // the output the step builds, named by failures
  std::string_view sql;    // "{lo}" and "{hi}" bound a slice where the step is sliced
  enum Slicing { Whole, ByNode, ByRecord } slicing = Whole;
  std::string_view target = {};  // the table a sliced step fills
  std::string_view rows = {};    // the sorted table whose rows the slices share out
  std::string_view key = {};     // its column of node or record numbers
};

constexpr OutputStep kOutputs[] = {
    // The previous run's identifiers by their node numbers, found by their
    // texts in a statement of their own.
    {"out_identifiers", R"(CREATE OR REPLACE TABLE prev_nodes AS
SELECT n.node, p.vuid, p.vuid_since
FROM prev p JOIN nodes n ON n.id_system = p.id_system AND n.id_scope = p.id_scope AND n.id_value = p.identifier_value)"},
    // An identifier keeps the time it got its person when the previous run
    // gave it the same one. The two runs' pairs of node and person are
    // grouped rather than joined: the join of the previous run's identifiers
    // beside the others of this statement outgrew the work database's memory
    // on a run over millions of records that had a run before, every time,
    // and a grouping spills. An identifier's texts are read from `nodes` by
    // each slice, rather than written into this table again.
    {"out_identifiers", R"(CREATE OR REPLACE TABLE ident_rows AS
SELECT node, vuid, COALESCE(since, {run_at}) AS vuid_since
FROM (
  SELECT node, vuid, max(since) FILTER (WHERE previous) AS since, bool_or(NOT previous) AS current
  FROM (
    SELECT o.node, cv.vuid, CAST(NULL AS TIMESTAMP) AS since, false AS previous
    FROM node_out o JOIN cluster_vuid cv ON cv.cluster = o.cluster
    WHERE o.cluster IS NOT NULL
    UNION ALL
    SELECT node, vuid, vuid_since, true FROM prev_nodes)
  GROUP BY node, vuid)
WHERE current
ORDER BY node)"},
    {"out_identifiers", R"(CREATE OR REPLACE TABLE holder_pairs AS
SELECT rn.node, b.model_id, b.record_key, b.source_id
FROM rec_nodes rn JOIN base b ON b.idx = rn.idx JOIN node_out o ON o.node = rn.node
WHERE o.cluster IS NOT NULL
ORDER BY rn.node)"},
    {"out_identifiers", R"(WITH holders AS (
  SELECT node,
    list_transform(
      list_sort(list(struct_pack(model_id := model_id, record_key := record_key, source_id := source_id)),
                'ASC', 'NULLS LAST'),
      s -> struct_pack(source_id := s.source_id, model_id := s.model_id, record_key := s.record_key)) AS sources
  FROM holder_pairs WHERE node >= {lo} AND node < {hi}
  GROUP BY node)
SELECT n.id_system, n.id_scope AS "scope", n.id_value AS identifier_value, i.vuid, h.sources, i.vuid_since,
  {run_at} AS updated_at
FROM ident_rows i JOIN holders h ON h.node = i.node JOIN nodes n ON n.node = i.node
WHERE i.node >= {lo} AND i.node < {hi} AND n.node >= {lo} AND n.node < {hi})",
     OutputStep::ByNode, "out_identifiers", "holder_pairs", "node"},
    {"out_evidence", R"(CREATE OR REPLACE TABLE evidence_pairs AS
SELECT rn.idx, struct_pack(id_system := n.id_system, "scope" := n.id_scope, "value" := n.id_value,
    linked := NOT (o.device OR o.pointer OR o.shared),
    excluded_reason := CASE WHEN o.shared THEN 'shared_value_cap' WHEN o.device THEN 'device_system'
                            WHEN o.pointer THEN 'tarvo_id_pointer' END) AS identifier
FROM rec_nodes rn JOIN nodes n ON n.node = rn.node JOIN node_out o ON o.node = rn.node
ORDER BY rn.idx)"},
    // The persons of the records that have one; each slice reads its records'
    // keys from `base` by their numbers, which its scan finds by range.
    {"out_evidence", R"(CREATE OR REPLACE TABLE evidence_vuids AS
SELECT ro.idx, cv.vuid
FROM record_out ro JOIN cluster_vuid cv ON cv.cluster = ro.cluster
ORDER BY ro.idx)"},
    {"out_evidence", R"(WITH ev AS (
  SELECT idx, list_sort(list(identifier), 'ASC', 'NULLS LAST') AS identifiers
  FROM evidence_pairs WHERE idx >= {lo} AND idx < {hi}
  GROUP BY idx)
SELECT b.source_id, b.model_id, b.record_key,
  CASE WHEN ev.identifiers IS NULL THEN [] ELSE ev.identifiers END AS identifiers,
  v.vuid, b.source_updated_at, {run_at} AS resolved_at
FROM base b
LEFT JOIN (SELECT idx, vuid FROM evidence_vuids WHERE idx >= {lo} AND idx < {hi}) v ON v.idx = b.idx
LEFT JOIN ev ON ev.idx = b.idx
WHERE b.idx >= {lo} AND b.idx < {hi})",
     OutputStep::ByRecord, "out_evidence", "evidence_pairs", "idx"},
    // A person's records, by person; the Customer List takes its core
    // values from them too, so they carry the record's key, import time and
    // place. Every cluster of `record_out` and `node_out` has its person id
    // in `cluster_vuid`, so the parts by cluster need no join with it.
    {"out_profiles", R"(CREATE OR REPLACE TABLE profile_records AS
SELECT ro.cluster, b.idx, b.source_id, b.source_type, b.seen_at, b.full_name, b.first_name, b.last_name,
  b.source_created_at, b.last_activity_at, b.source_updated_at, {trust} AS trust,
  b.record_key, b.changed_at, COALESCE(b.source_updated_at, b.changed_at) AS value_at, b.geo.country AS country,
  b.geo.region AS region, b.geo.city AS city, b.geo.postal_code AS postal_code
FROM {base_records} b JOIN record_out ro ON ro.idx = b.idx
ORDER BY ro.cluster)"},
    // The identifiers' systems are kept as the sets they belong to.
    {"out_profiles", R"(CREATE OR REPLACE TABLE profile_idents AS
SELECT o.cluster, list_contains({emails}, n.id_system) AS is_email, list_contains({phones}, n.id_system) AS is_phone,
  list_contains({devices}, n.id_system) AS is_device, n.id_value AS "value"
FROM node_out o JOIN nodes n ON n.node = o.node
WHERE o.cluster IS NOT NULL
ORDER BY o.cluster)"},
    {"out_profiles", R"(CREATE OR REPLACE TABLE profile_linked AS
SELECT r.cluster, r.trust, r.seen_at, r.source_type, r.source_id, list_contains({emails}, n.id_system) AS is_email,
  list_contains({phones}, n.id_system) AS is_phone, n.id_value AS "value"
FROM rec_nodes rn JOIN nodes n ON n.node = rn.node JOIN node_out o ON o.node = rn.node
JOIN profile_records r ON r.idx = rn.idx
WHERE NOT (o.device OR o.pointer OR o.shared)
ORDER BY r.cluster)"},
    // One aggregate a statement, since each holds its states in memory.
    {"out_profiles", R"(SELECT cluster,
  min_by("value", struct_pack(t := -trust, n := seen_at IS NULL, s := -COALESCE(epoch_us(seen_at), 0), v := "value"))
    FILTER (WHERE is_email) AS primary_email,
  min_by("value", struct_pack(t := -trust, n := seen_at IS NULL, s := -COALESCE(epoch_us(seen_at), 0), v := "value"))
    FILTER (WHERE is_phone) AS primary_phone
FROM profile_linked
WHERE cluster >= {lo} AND cluster < {hi} AND (is_email OR is_phone)
GROUP BY cluster)",
     OutputStep::ByNode, "profile_primaries", "profile_linked", "cluster"},
    {"out_profiles", R"(WITH named AS (
  SELECT cluster, trust, source_updated_at, source_type, source_created_at, last_activity_at,
    CASE WHEN trim(COALESCE(full_name, '')) <> '' THEN trim(full_name)
         WHEN trim(COALESCE(first_name, '') || ' ' || COALESCE(last_name, '')) <> ''
           THEN trim(COALESCE(first_name, '') || ' ' || COALESCE(last_name, '')) END AS display_name
  FROM profile_records WHERE cluster >= {lo} AND cluster < {hi})
SELECT cluster,
  min_by(display_name, struct_pack(t := -trust, n := source_updated_at IS NULL,
                                   s := -COALESCE(epoch_us(source_updated_at), 0), v := display_name))
    FILTER (WHERE display_name IS NOT NULL) AS full_name,
  list_sort(list_distinct(list(source_type))) AS sources,
  min(source_created_at) AS first_seen_at,
  max(last_activity_at) AS last_seen_at
FROM named GROUP BY cluster)",
     OutputStep::ByNode, "profile_names", "profile_records", "cluster"},
    {"out_profiles", R"(SELECT cluster,
  list_sort(list_distinct(list("value") FILTER (WHERE is_email))) AS emails,
  list_sort(list_distinct(list("value") FILTER (WHERE is_phone))) AS phones,
  list_sort(list_distinct(list("value") FILTER (WHERE is_device))) AS device_ids,
  count(*) AS identifier_count
FROM profile_idents WHERE cluster >= {lo} AND cluster < {hi}
GROUP BY cluster)",
     OutputStep::ByNode, "profile_pivoted", "profile_idents", "cluster"},
    {"out_profiles", R"(SELECT cluster,
  list_sort(list(struct_pack("source" := source_type, source_id := source_id, id := "value")), 'ASC', 'NULLS LAST')
    AS customer_ids
FROM (SELECT DISTINCT cluster, source_type, source_id, "value" FROM profile_linked
      WHERE cluster >= {lo} AND cluster < {hi}
        AND NOT is_email AND NOT is_phone)
GROUP BY cluster)",
     OutputStep::ByNode, "profile_customer_ids", "profile_linked", "cluster"},
    // The parts, each in the persons' order, are joined a slice of persons at
    // a time, each slice's joins reading their own rows: in less than half
    // the time of one join over every person.
    {"out_profiles", R"(SELECT cv.vuid, p.primary_email, p.primary_phone, nm.full_name,
  COALESCE(pv.emails, []::VARCHAR[]) AS emails,
  COALESCE(pv.phones, []::VARCHAR[]) AS phones,
  COALESCE(pv.device_ids, []::VARCHAR[]) AS device_ids,
  CASE WHEN c.customer_ids IS NULL THEN [] ELSE c.customer_ids END AS customer_ids,
  nm.sources, len(nm.sources) AS source_count, COALESCE(pv.identifier_count, 0) AS identifier_count,
  nm.first_seen_at, nm.last_seen_at, {run_at} AS resolved_at
FROM profile_names nm
JOIN cluster_vuid cv ON cv.cluster = nm.cluster AND cv.cluster >= {lo} AND cv.cluster < {hi}
LEFT JOIN profile_pivoted pv ON pv.cluster = nm.cluster AND pv.cluster >= {lo} AND pv.cluster < {hi}
LEFT JOIN profile_primaries p ON p.cluster = nm.cluster AND p.cluster >= {lo} AND p.cluster < {hi}
LEFT JOIN profile_customer_ids c ON c.cluster = nm.cluster AND c.cluster >= {lo} AND c.cluster < {hi}
WHERE nm.cluster >= {lo} AND nm.cluster < {hi})",
     OutputStep::ByNode, "out_profiles", "profile_names", "cluster"},
    {"out_changes", R"(CREATE OR REPLACE TABLE out_changes AS
WITH old_ids AS (SELECT DISTINCT vuid FROM prev WHERE vuid IS NOT NULL),
new_ids AS (SELECT DISTINCT vuid FROM out_identifiers),
moved AS (
  SELECT p.vuid AS old_vuid, o.vuid AS new_vuid, count(*) AS moved_identifiers
  FROM prev p JOIN out_identifiers o
    ON o.id_system = p.id_system AND o."scope" = p.id_scope AND o.identifier_value = p.identifier_value
  WHERE p.vuid IS NOT NULL AND o.vuid <> p.vuid
  GROUP BY ALL)
SELECT 'created' AS kind, vuid, CAST(NULL AS VARCHAR) AS related_vuid, CAST(NULL AS BIGINT) AS identifiers,
  {run_at} AS run_at
FROM new_ids WHERE vuid NOT IN (SELECT vuid FROM old_ids)
UNION ALL
SELECT 'retired', vuid, NULL, NULL, {run_at} FROM old_ids WHERE vuid NOT IN (SELECT vuid FROM new_ids)
UNION ALL
SELECT CASE WHEN old_vuid IN (SELECT vuid FROM new_ids) THEN 'split' ELSE 'merged' END, old_vuid, new_vuid,
  moved_identifiers, {run_at}
FROM moved)"},
};

std::string sql_list(const std::vector<std::string>& keys) {
  std::string items;
  for (const auto& k : keys) items += (items.empty() ? "" : ", ") + names::literal(k);
  return fmt::format("[{}]::VARCHAR[]", items);
}

std::string trust_sql(const config::IdentityConfig& config) {
  if (config.source_trust.empty()) return "0";
  std::string whens;
  for (const auto& [key, trust] : config.source_trust)
    whens += fmt::format(" WHEN {} THEN {}", names::literal(key), trust);
  return fmt::format("CASE {}{} ELSE 0 END", config.trust_by_source ? "source_id" : "source_type", whens);
}

// Runs `sql` and hands each chunk of its answer to `rows`, which gives an
// error to stop.
template <class Rows>
std::expected<void, errs::Error> each_chunk(duck::Connection& work, std::string_view sql, Rows rows) {
  auto prepared = work.prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto stream = prepared->stream();
  if (!stream) return std::unexpected(std::move(stream.error()));
  while (true) {
    auto more = stream->next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto r = rows(*stream); !r) return r;
  }
}

std::expected<void, errs::Error> null_text(std::string_view table) {
  return std::unexpected(errs::Error(fmt::format("a null text in the table {}", table)));
}

// The database's answers keep the order of the tables' rows while it
// lives, and go back to any order afterwards.
class RowsInOrder {
 public:
  explicit RowsInOrder(duck::Connection& work) : work_(work) {
    auto was = work_.query("SELECT current_setting('preserve_insertion_order')");
    if (!was) return;
    auto on = was->boolean(0, 0);
    if (!on || !*on || **on) return;
    if (work_.query("SET preserve_insertion_order = true")) set_ = true;
  }
  RowsInOrder(const RowsInOrder&) = delete;
  RowsInOrder& operator=(const RowsInOrder&) = delete;
  ~RowsInOrder() {
    if (set_) (void)work_.query("SET preserve_insertion_order = false");
  }

 private:
  duck::Connection& work_;
  bool set_ = false;
};

// The nodes by number. `nodes` is written in the numbers' order, so a scan
// that keeps its rows' order reads them without sorting them again; should
// a row come out of its place all the same, the nodes are read sorted.
std::expected<void, errs::Error> read_nodes(duck::Connection& work, resolve::NodeList& nodes) {
  bool in_place = true;
  auto add = [&](const duck::Stream& c, std::size_t first) -> std::expected<void, errs::Error> {
    const auto &s = c.column(first), &sc = c.column(first + 1), &v = c.column(first + 2);
    for (std::size_t r = 0; r < c.rows(); ++r) {
      if (first > 0 && (!in_place || static_cast<std::uint64_t>(c.column(0).int64(r)) != nodes.size())) {
        in_place = false;
        return {};
      }
      if (s.is_null(r) || sc.is_null(r) || v.is_null(r)) return null_text("nodes");
      nodes.add(s.bytes(r), sc.bytes(r), v.bytes(r));
    }
    return {};
  };
  {
    RowsInOrder ordered(work);
    auto scanned = each_chunk(work, "SELECT node, id_system, id_scope, id_value FROM nodes",
                              [&](const duck::Stream& c) { return add(c, 1); });
    if (!scanned) return scanned;
  }
  if (in_place) return {};
  nodes = {};
  return each_chunk(work, "SELECT id_system, id_scope, id_value FROM nodes ORDER BY node",
                    [&](const duck::Stream& c) { return add(c, 0); });
}

// Steps 3 and 4: the graph and the previous identifiers, read in the
// numbers' order so that the arrays fill without sorting.
std::expected<void, errs::Error> read_graph(duck::Connection& work, resolve::ResolveInput& in) {
  if (auto r = read_nodes(work, in.nodes); !r) return r;
  auto count = work.query("SELECT count(*) FROM base");
  if (!count) return std::unexpected(std::move(count.error()));
  auto records = count->int64(0, 0);
  if (!records) return std::unexpected(std::move(records.error()));
  const auto r_count = static_cast<std::size_t>(records->value_or(0));
  in.seen.assign(r_count, resolve::kNoTime);
  auto seen = each_chunk(work, "SELECT idx, epoch_us(seen_at) FROM base",
                         [&](const duck::Stream& c) -> std::expected<void, errs::Error> {
                           for (std::size_t r = 0; r < c.rows(); ++r) {
                             const auto i = static_cast<std::size_t>(c.column(0).int64(r));
                             if (i < r_count && !c.column(1).is_null(r)) in.seen[i] = c.column(1).int64(r);
                           }
                           return {};
                         });
  if (!seen) return seen;
  // The pairs are placed by their records in two scans, rather than sorted
  // by the database; pairs of no record of `base` (or scans that disagree)
  // are read sorted instead, as they come.
  bool in_place = true;
  in.record_nodes.start_counts(r_count);
  auto counts =
      each_chunk(work, "SELECT idx FROM rec_nodes", [&](const duck::Stream& c) -> std::expected<void, errs::Error> {
        for (std::size_t r = 0; r < c.rows() && in_place; ++r) {
          in_place = in.record_nodes.count(static_cast<std::size_t>(c.column(0).int64(r)));
        }
        return {};
      });
  if (!counts) return counts;
  if (in_place) {
    in.record_nodes.open();
    auto placing = each_chunk(work, "SELECT idx, node FROM rec_nodes",
                              [&](const duck::Stream& c) -> std::expected<void, errs::Error> {
                                for (std::size_t r = 0; r < c.rows() && in_place; ++r) {
                                  in_place = in.record_nodes.place(static_cast<std::size_t>(c.column(0).int64(r)),
                                                                   static_cast<std::uint32_t>(c.column(1).int64(r)));
                                }
                                return {};
                              });
    if (!placing) return placing;
    in_place = in_place && in.record_nodes.close();
  }
  if (in_place) return {};
  in.record_nodes = {};
  auto pairs = each_chunk(work, "SELECT idx, node FROM rec_nodes ORDER BY idx, node",
                          [&](const duck::Stream& c) -> std::expected<void, errs::Error> {
                            for (std::size_t r = 0; r < c.rows(); ++r) {
                              const auto i = static_cast<std::size_t>(c.column(0).int64(r));
                              while (in.record_nodes.size() <= i) in.record_nodes.add_record({});
                              in.record_nodes.push(static_cast<std::uint32_t>(c.column(1).int64(r)));
                            }
                            return {};
                          });
  if (!pairs) return pairs;
  while (in.record_nodes.size() < r_count) in.record_nodes.add_record({});
  return {};
}

std::expected<void, errs::Error> read_previous(duck::Connection& work, resolve::ResolveInput& in) {
  return each_chunk(work, "SELECT id_system, id_scope, identifier_value, vuid FROM prev WHERE vuid IS NOT NULL",
                    [&](const duck::Stream& c) -> std::expected<void, errs::Error> {
                      for (std::size_t r = 0; r < c.rows(); ++r) {
                        for (std::size_t col = 0; col < 4; ++col)
                          if (c.column(col).is_null(r)) return null_text("prev");
                        in.previous.add(c.column(0).bytes(r), c.column(1).bytes(r), c.column(2).bytes(r),
                                        c.column(3).bytes(r));
                      }
                      return {};
                    });
}

// The work database's cache is let go while the graph resolves on this
// thread, where nothing reads it: the graph and the cache are not held at
// once.
constexpr std::string_view kWhileResolving = "32MiB";

std::expected<void, errs::Error> write_resolution(duck::Connection& work, const resolve::Resolution& out) {
  auto made = work.query(
      "CREATE OR REPLACE TABLE node_out (node BIGINT, device BOOLEAN, pointer BOOLEAN, shared BOOLEAN, cluster "
      "BIGINT);\n"
      "CREATE OR REPLACE TABLE cluster_vuid (cluster BIGINT, vuid VARCHAR, inherited BOOLEAN);\n"
      "CREATE OR REPLACE TABLE record_out (idx BIGINT, cluster BIGINT);");
  if (!made) return std::unexpected(std::move(made.error()));
  auto cluster_cell = [](duck::Appender& a, std::uint32_t c) -> duck::Appender& {
    return c == resolve::kNone ? a.null() : a.int64(c);
  };
  {
    auto a = work.appender("", "main", "node_out");
    if (!a) return std::unexpected(std::move(a.error()));
    for (std::size_t n = 0; n < out.node_flags.size(); ++n) {
      const auto f = out.node_flags[n];
      a->int64(static_cast<std::int64_t>(n))
          .boolean(f & resolve::kDevice)
          .boolean(f & resolve::kPointer)
          .boolean(f & resolve::kShared);
      cluster_cell(*a, out.node_cluster[n]);
      if (auto r = a->end_row(); !r) return r;
    }
    if (auto r = a->flush(); !r) return r;
  }
  {
    auto a = work.appender("", "main", "cluster_vuid");
    if (!a) return std::unexpected(std::move(a.error()));
    for (const auto& cv : out.cluster_vuids) {
      a->int64(cv.cluster).kept_text(cv.vuid).boolean(cv.inherited);
      if (auto r = a->end_row(); !r) return r;
    }
    if (auto r = a->flush(); !r) return r;
  }
  auto a = work.appender("", "main", "record_out");
  if (!a) return std::unexpected(std::move(a.error()));
  for (std::size_t r = 0; r < out.record_cluster.size(); ++r) {
    if (out.record_cluster[r] == resolve::kNone) continue;
    a->int64(static_cast<std::int64_t>(r)).int64(out.record_cluster[r]);
    if (auto e = a->end_row(); !e) return e;
  }
  return a->flush();
}

struct Sizes {
  std::uint64_t nodes = 0;
  std::uint64_t records = 0;
  std::uint64_t rows_per_slice = 1;
};

}  // namespace

// Numbers do not spread evenly (persons are named by their e-mails' and
// phones' node numbers, which sit together), so the cuts follow a count of
// the rows in a few thousand buckets of numbers.
std::expected<std::vector<std::uint64_t>, errs::Error> slice_bounds(duck::Connection& work, std::string_view rows,
                                                                    std::string_view key, std::uint64_t upper,
                                                                    std::uint64_t per) {
  const std::uint64_t width = std::max<std::uint64_t>(1, upper / 4096);
  std::vector<std::uint64_t> bounds{0};
  std::uint64_t held = 0;
  auto counted =
      each_chunk(work, fmt::format("SELECT {0} // {1} AS b, count(*) FROM {2} GROUP BY 1 ORDER BY 1", key, width, rows),
                 [&](const duck::Stream& c) -> std::expected<void, errs::Error> {
                   for (std::size_t r = 0; r < c.rows(); ++r) {
                     const auto start = static_cast<std::uint64_t>(c.column(0).int64(r)) * width;
                     const auto n = static_cast<std::uint64_t>(c.column(1).int64(r));
                     if (held > 0 && held + n > per && start > bounds.back()) {
                       bounds.push_back(start);
                       held = 0;
                     }
                     held += n;
                   }
                   return {};
                 });
  if (!counted) return std::unexpected(std::move(counted.error()));
  bounds.push_back(std::max(upper, bounds.back()));
  return bounds;
}

namespace {

// Runs the output steps in order; a sliced step makes its table from the
// first slice and adds the others.
std::expected<void, errs::Error> build_outputs(duck::Connection& work, const Sizes& sizes,
                                               const std::vector<std::pair<std::string_view, std::string>>& fill) {
  const std::uint64_t per = std::max<std::uint64_t>(1, sizes.rows_per_slice);
  for (const auto& step : kOutputs) {
    std::string sql(step.sql);
    for (const auto& [from, to] : fill) replace_all(sql, from, to);
    auto fail = [&](errs::Error e) {
      return std::unexpected(std::move(e).context(fmt::format("building the identity outputs: {}", step.table)));
    };
    if (step.slicing == OutputStep::Whole) {
      if (auto r = work.query(sql); !r) return fail(std::move(r.error()));
      continue;
    }
    const std::uint64_t upper = step.slicing == OutputStep::ByNode ? sizes.nodes : sizes.records;
    auto bounds = slice_bounds(work, step.rows, step.key, upper, per);
    if (!bounds) return fail(std::move(bounds.error()));
    for (std::size_t j = 0; j + 1 < bounds->size(); ++j) {
      std::string slice = sql;
      replace_all(slice, "{lo}", std::to_string((*bounds)[j]));
      replace_all(slice, "{hi}", std::to_string((*bounds)[j + 1]));
      const auto statement = j == 0 ? fmt::format("CREATE OR REPLACE TABLE {} AS\n{}", step.target, slice)
                                    : fmt::format("INSERT INTO {}\n{}", step.target, slice);
      if (auto r = work.query(statement); !r) return fail(std::move(r.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<RunReport, errs::Error> run(duck::Connection& work, const config::IdentityConfig& config,
                                          const RunInputs& inputs, std::int64_t run_at_ms) {
  const auto started = Clock::now();
  auto by_rows = load_records(work, inputs.records_table);
  if (!by_rows) {
    return std::unexpected(
        std::move(by_rows.error()).context("loading the Source Customer Tables").context("loading the records"));
  }
  std::string previous(inputs.previous_table ? kPrevious : kNoPrevious);
  if (inputs.previous_table) replace_all(previous, "{previous}", *inputs.previous_table);
  if (auto r = work.query(previous); !r) return std::unexpected(std::move(r.error()).context("loading the records"));

  resolve::ResolveInput in;
  if (auto r = read_graph(work, in); !r) return std::unexpected(std::move(r.error()).context("reading the graph"));
  if (auto r = read_previous(work, in); !r) {
    return std::unexpected(std::move(r.error()).context("reading the previous identifiers"));
  }
  auto instant = work.prepare("SELECT CAST(epoch_ms(CAST(? AS BIGINT)) AS VARCHAR)");
  if (!instant) return std::unexpected(std::move(instant.error()));
  auto rendered = instant->bind_int64(1, run_at_ms).execute();
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  auto run_at = rendered->text(0, 0);
  if (!run_at) return std::unexpected(std::move(run_at.error()));
  RunReport report;
  report.run_at = run_at->value_or("");
  report.load_seconds = seconds_since(started);

  const auto resolving = Clock::now();
  const auto sets = config.systems();
  in.systems = sets;
  in.run_at = report.run_at;
  in.max_identifier_degree = config.max_identifier_degree;
  in.scoped = config.scoped;
  auto out = [&] {
    CacheReleased released(work, kWhileResolving);
    return resolve::resolve(in);
  }();
  report.resolve_seconds = seconds_since(resolving);
  report.graph_bytes = in.nodes.bytes() + in.record_nodes.bytes() + in.seen.capacity() * sizeof(std::int64_t) +
                       in.previous.bytes() + out.bytes();
  const Sizes sizes{
      .nodes = in.nodes.size(), .records = in.record_nodes.size(), .rows_per_slice = inputs.rows_per_slice};
  in = {};  // only the decision is needed from here on

  const auto writing = Clock::now();
  if (auto r = write_resolution(work, out); !r)
    return std::unexpected(std::move(r.error()).context("writing the resolution"));
  static_cast<resolve::Counts&>(report) = out;
  out = {};

  const std::vector<std::pair<std::string_view, std::string>> fill = {
      {"{run_at}", fmt::format("epoch_ms(CAST({} AS BIGINT))", run_at_ms)},
      {"{emails}", sql_list(sets.emails)},
      {"{phones}", sql_list(sets.phones)},
      {"{devices}", sql_list(sets.devices)},
      {"{trust}", trust_sql(config)},
      {"{base_records}", base_records(*by_rows)},
      {"{records}", inputs.records_table}};
  if (auto r = build_outputs(work, sizes, fill); !r) return std::unexpected(std::move(r.error()));
  report.write_seconds = seconds_since(writing);
  return report;
}

CacheReleased::CacheReleased(duck::Connection& work, std::string_view limit) : work_(work) {
  auto budget = work_.query("SELECT current_setting('memory_limit')");
  if (!budget) return;
  auto text = budget->text(0, 0);
  if (!text || !*text) return;
  budget_ = **text;
  (void)work_.query(fmt::format("SET memory_limit = {}", names::literal(limit)));
}

CacheReleased::CacheReleased(duck::Connection& work, std::string_view limit, std::string budget)
    : work_(work), budget_(std::move(budget)) {
  if (!budget_.empty()) (void)work_.query(fmt::format("SET memory_limit = {}", names::literal(limit)));
}

CacheReleased::~CacheReleased() {
  if (!budget_.empty()) (void)work_.query(fmt::format("SET memory_limit = {}", names::literal(budget_)));
}

std::expected<std::map<std::string, std::int64_t>, errs::Error> output_counts(duck::Connection& work) {
  std::map<std::string, std::int64_t> counts;
  for (const char* table : {"out_identifiers", "out_evidence", "out_profiles", "out_changes"}) {
    auto r = work.query(fmt::format("SELECT count(*) FROM {}", table));
    if (!r) return std::unexpected(std::move(r.error()));
    auto n = r->int64(0, 0);
    if (!n) return std::unexpected(std::move(n.error()));
    counts[table] = n->value_or(0);
  }
  return counts;
}

}  // namespace tarvo_identity::store
