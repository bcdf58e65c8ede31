#include "engine/control/stream_state.hpp"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/row_reads.hpp"
#include "text/json_string.hpp"

namespace tarvo_engine::control::sources {
namespace {

using Unexpected = std::unexpected<errs::Error>;

std::expected<StreamState, errs::Error> read_state(sqlite::Statement& st) {
  Columns c(st);
  StreamState s;
  std::optional<std::int64_t> enabled;
  c.text(0, s.stream);
  c.optional_text(1, s.watermark);
  c.optional_int(2, enabled);
  c.optional_text(3, s.mode);
  c.optional_u32(4, s.reread_days);
  c.optional_u32(5, s.reconcile_days);
  c.optional_text(6, s.reconcile_every);
  c.optional_text(7, s.last_reconciled_at);
  c.optional_u32(8, s.every_hours);
  c.optional_text(9, s.last_run_at);
  c.optional_u32(10, s.import_window_days);
  c.optional_text(11, s.watermark_field);
  if (c.failure()) return Unexpected(*c.failure());
  if (enabled) s.enabled = *enabled != 0;
  return s;
}

std::optional<std::int64_t> wide(const std::optional<std::uint32_t>& v) {
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

std::expected<void, errs::Error> run(sqlite::Connection& c, std::string_view sql, auto&&... params) {
  auto st = c.cached(sql);
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

// The figures column holds a JSON object or nothing usable.
std::optional<std::string> metrics_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A finished sync from its status, stats, metrics and error, read from
// column `first` on.
SourceSyncJob read_sync_job(sqlite::Statement& s, int first) {
  auto stats = s.column_text(first + 1);
  return SourceSyncJob{
      .status = s.column_text(first).value_or(""),
      .stats = stats
                   ? json_object_or_empty(*stats).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                   : std::string("{}"),
      .metrics = metrics_object(s.column_text(first + 2)),
      .error = s.column_text(first + 3),
  };
}

// The JSON array of the ids, for json_each.
std::string id_array(const std::vector<std::string_view>& ids) {
  std::string out = "[";
  for (auto id : ids) {
    if (out.size() > 1) out += ',';
    out += '"';
    text::append_json_escaped(out, id);
    out += '"';
  }
  out += ']';
  return out;
}

// The position in `ids` a row's json_each key names.
std::optional<std::size_t> position(const sqlite::Statement& s, int column, std::size_t count) {
  auto key = s.column_int64(column);
  if (!key || *key < 0 || static_cast<std::uint64_t>(*key) >= count) return std::nullopt;
  return static_cast<std::size_t>(*key);
}

}  // namespace

std::expected<std::vector<StreamState>, errs::Error> stream_states(ControlDb& db, std::string_view source_id) {
  return db.with([&](sqlite::Connection& c) { return stream_states(c, source_id); });
}

std::expected<std::vector<StreamState>, errs::Error> stream_states(sqlite::Connection& c, std::string_view source_id) {
  auto st = c.cached(
      "SELECT stream, watermark, enabled, mode, reread_days, reconcile_days, "
      "reconcile_every, last_reconciled_at, every_hours, last_run_at, "
      "import_window_days, watermark_field "
      "FROM stream_state WHERE source_id = ?1 ORDER BY stream");
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id); !b) return Unexpected(std::move(b.error()));
  return collect_rows(**st, read_state);
}

std::expected<void, errs::Error> set_stream_settings(ControlDb& db, std::string_view source_id, const StreamState& s) {
  std::optional<std::int64_t> enabled;
  if (s.enabled) enabled = *s.enabled ? 1 : 0;
  return db.with([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO stream_state (source_id, stream, enabled, mode, reread_days, "
               "reconcile_days, reconcile_every, every_hours, import_window_days, updated_at) "
               "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 "
               "WHERE EXISTS (SELECT 1 FROM sources WHERE id = ?1) "
               "ON CONFLICT (source_id, stream) DO UPDATE SET "
               "enabled = excluded.enabled, mode = excluded.mode, "
               "reread_days = excluded.reread_days, reconcile_days = excluded.reconcile_days, "
               "reconcile_every = excluded.reconcile_every, every_hours = excluded.every_hours, "
               "import_window_days = excluded.import_window_days, "
               "updated_at = excluded.updated_at",
               source_id, s.stream, enabled, s.mode, wide(s.reread_days), wide(s.reconcile_days), s.reconcile_every,
               wide(s.every_hours), wide(s.import_window_days), timestamp(db.now()));
  });
}

std::expected<void, errs::Error> set_watermark(ControlDb& db, std::string_view source_id, std::string_view stream,
                                               std::string_view watermark, std::optional<std::string_view> field) {
  std::optional<std::string> kept_field;
  if (field) kept_field.emplace(*field);
  return db.with([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO stream_state (source_id, stream, watermark, watermark_field, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5) "
               "ON CONFLICT (source_id, stream) "
               "DO UPDATE SET watermark = excluded.watermark, watermark_field = excluded.watermark_field, "
               "updated_at = excluded.updated_at",
               source_id, stream, watermark, kept_field, timestamp(db.now()));
  });
}

std::expected<std::optional<std::string>, errs::Error> watermark(ControlDb& db, std::string_view source_id,
                                                                 std::string_view stream) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<std::string>, errs::Error> {
    auto st = c.cached("SELECT watermark FROM stream_state WHERE source_id = ?1 AND stream = ?2");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, source_id, stream); !b) return Unexpected(std::move(b.error()));
    auto row = first_row(**st, [](sqlite::Statement& s) { return s.column_text(0); });
    if (!row) return Unexpected(std::move(row.error()));
    return row->value_or(std::nullopt);
  });
}

std::expected<void, errs::Error> set_reconciled(ControlDb& db, std::string_view source_id, std::string_view stream,
                                                std::string_view at) {
  return db.with([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO stream_state (source_id, stream, last_reconciled_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?3) "
               "ON CONFLICT (source_id, stream) "
               "DO UPDATE SET last_reconciled_at = excluded.last_reconciled_at, updated_at = excluded.updated_at",
               source_id, stream, at);
  });
}

std::expected<void, errs::Error> set_streams_run(ControlDb& db, std::string_view source_id,
                                                 const std::vector<std::string>& streams, std::string_view at) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    for (const auto& stream : streams) {
      auto r = run(c,
                   "INSERT INTO stream_state (source_id, stream, last_run_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?3) "
                   "ON CONFLICT (source_id, stream) "
                   "DO UPDATE SET last_run_at = excluded.last_run_at, updated_at = excluded.updated_at",
                   source_id, stream, at);
      if (!r) return r;
    }
    return {};
  });
}

std::expected<std::optional<std::string>, errs::Error> stream_succeeded_at(ControlDb& db, std::string_view source_id,
                                                                           std::string_view stream) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<std::string>, errs::Error> {
    auto st = c.cached("SELECT last_succeeded_at FROM stream_state WHERE source_id = ?1 AND stream = ?2");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, source_id, stream); !b) return Unexpected(std::move(b.error()));
    auto row = first_row(**st, [](sqlite::Statement& s) { return s.column_text(0); });
    if (!row) return Unexpected(std::move(row.error()));
    return row->value_or(std::nullopt);
  });
}

std::expected<void, errs::Error> set_streams_succeeded(ControlDb& db, std::string_view source_id,
                                                       const std::vector<std::string>& streams, std::string_view at) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    for (const auto& stream : streams) {
      auto r = run(c,
                   "INSERT INTO stream_state (source_id, stream, last_succeeded_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?3) "
                   "ON CONFLICT (source_id, stream) "
                   "DO UPDATE SET last_succeeded_at = excluded.last_succeeded_at, updated_at = excluded.updated_at",
                   source_id, stream, at);
      if (!r) return r;
    }
    return {};
  });
}

std::expected<std::vector<SourceSyncJob>, errs::Error> recent_source_sync_jobs(ControlDb& db,
                                                                               std::string_view source_id,
                                                                               std::int64_t limit) {
  return db.with([&](sqlite::Connection& c) { return recent_source_sync_jobs(c, source_id, limit); });
}

std::expected<std::vector<SourceSyncJob>, errs::Error> recent_source_sync_jobs(sqlite::Connection& c,
                                                                               std::string_view source_id,
                                                                               std::int64_t limit) {
  // Newest is made last, whatever the clock read then: one put back makes
  // the syncs after it older by their times than those before. The rowids
  // are sorted from the index alone; only the syncs kept are read whole.
  auto st = c.cached(
      "SELECT status, stats, metrics, error "
      "FROM jobs "
      "WHERE rowid IN (SELECT rowid FROM jobs "
      "WHERE source_id = ?1 "
      "AND kind = 'source_sync' "
      "AND status IN ('completed', 'warning', 'failed') "
      "ORDER BY rowid DESC "
      "LIMIT ?2) "
      "ORDER BY rowid DESC");
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, limit); !b) return Unexpected(std::move(b.error()));
  return collect_rows(**st, [](sqlite::Statement& s) { return read_sync_job(s, 0); });
}

std::expected<NoDataSnapshot, errs::Error> source_no_data_snapshot(ControlDb& db, std::string_view source_id,
                                                                   std::string_view since) {
  return db.with([&](sqlite::Connection& c) { return source_no_data_snapshot(c, source_id, since); });
}

std::expected<NoDataSnapshot, errs::Error> source_no_data_snapshot(sqlite::Connection& c, std::string_view source_id,
                                                                   std::string_view since) {
  auto st = c.cached(
      "SELECT COUNT(*), COALESCE(MAX(COALESCE(rows_written, 0)), 0) "
      "FROM jobs "
      "WHERE source_id = ?1 "
      "AND kind = 'source_sync' "
      "AND status IN ('completed', 'warning') "
      "AND finished_at IS NOT NULL "
      "AND finished_at >= ?2");
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, since); !b) return Unexpected(std::move(b.error()));
  auto row = first_row(**st, [](sqlite::Statement& s) {
    return NoDataSnapshot{.synced_jobs = s.column_int64(0).value_or(0),
                          .wrote_rows = s.column_int64(1).value_or(0) > 0};
  });
  if (!row) return Unexpected(std::move(row.error()));
  return row->value_or(NoDataSnapshot{});
}

std::expected<std::vector<std::expected<std::vector<StreamState>, errs::Error>>, errs::Error> stream_states_of(
    sqlite::Connection& c, const std::vector<std::string_view>& ids) {
  using Rows = std::expected<std::vector<StreamState>, errs::Error>;
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) at.emplace(ids[i], i);
  std::vector<Rows> out(ids.size());
  // The whole table, a row per stream of a source: each source's rows come
  // in its own read's order, the source id after the columns its reader reads.
  auto st = c.cached(
      "SELECT stream, watermark, enabled, mode, reread_days, reconcile_days, "
      "reconcile_every, last_reconciled_at, every_hours, last_run_at, "
      "import_window_days, watermark_field, source_id "
      "FROM stream_state ORDER BY source_id, stream");
  if (!st) return Unexpected(std::move(st.error()));
  for (;;) {
    auto row = (*st)->step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) break;
    if ((*st)->column_type(12) != sqlite::ColumnType::Text) continue;
    auto id = (*st)->column_text(12);
    auto it = at.find(*id);
    if (it == at.end() || !out[it->second]) continue;  // not asked for, or already failed
    auto state = read_state(**st);
    if (!state) {
      out[it->second] = Unexpected(std::move(state.error()));
    } else {
      out[it->second]->push_back(std::move(*state));
    }
  }
  return out;
}

std::expected<std::vector<std::vector<SourceSyncJob>>, errs::Error> recent_source_sync_jobs_of(
    sqlite::Connection& c, const std::vector<std::string_view>& ids, std::int64_t limit) {
  std::vector<std::vector<SourceSyncJob>> out(ids.size());
  // Each source's newest syncs as its own read walks them (the last made
  // first), sorted back into that read's order.
  auto st = c.cached(
      "SELECT w.key, j.status, j.stats, j.metrics, j.error "
      "FROM json_each(?1) AS w, jobs AS j "
      "WHERE j.rowid IN (SELECT rowid FROM jobs "
      "WHERE source_id = w.value "
      "AND kind = 'source_sync' "
      "AND status IN ('completed', 'warning', 'failed') "
      "ORDER BY rowid DESC "
      "LIMIT ?2) "
      "ORDER BY w.key, j.rowid DESC");
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, id_array(ids), limit); !b) return Unexpected(std::move(b.error()));
  for (;;) {
    auto row = (*st)->step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) break;
    if (auto i = position(**st, 0, ids.size())) out[*i].push_back(read_sync_job(**st, 1));
  }
  return out;
}

std::expected<std::vector<NoDataSnapshot>, errs::Error> source_no_data_snapshots_of(
    sqlite::Connection& c, const std::vector<std::string_view>& ids, std::string_view since) {
  std::vector<NoDataSnapshot> out(ids.size());
  // A source with no such sync has no row: its figures are none.
  auto st = c.cached(
      "SELECT w.key, COUNT(*), COALESCE(MAX(COALESCE(j.rows_written, 0)), 0) "
      "FROM json_each(?1) AS w, jobs AS j "
      "WHERE j.source_id = w.value "
      "AND j.kind = 'source_sync' "
      "AND j.status IN ('completed', 'warning') "
      "AND j.finished_at IS NOT NULL "
      "AND j.finished_at >= ?2 "
      "GROUP BY w.key");
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, id_array(ids), since); !b) return Unexpected(std::move(b.error()));
  for (;;) {
    auto row = (*st)->step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) break;
    if (auto i = position(**st, 0, ids.size())) {
      out[*i] = NoDataSnapshot{.synced_jobs = (*st)->column_int64(1).value_or(0),
                               .wrote_rows = (*st)->column_int64(2).value_or(0) > 0};
    }
  }
  return out;
}

}  // namespace tarvo_engine::control::sources
