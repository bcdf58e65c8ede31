#include "engine/jobs/source_rows.hpp"

#include <fmt/format.h>

#include "engine/control/control_db.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::jobs {

namespace {

template <class T>
std::optional<T> optional_int(sqlite::Statement& st, int column) {
  auto v = st.column_int64(column);
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

std::expected<void, errs::Error> run(sqlite::Connection& c, std::string_view sql,
                                     const std::vector<std::optional<std::string_view>>& params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto bound =
        params[i] ? (*st)->bind(static_cast<int>(i + 1), *params[i]) : (*st)->bind_null(static_cast<int>(i + 1));
    if (!bound) return bound;
  }
  return (*st)->run();
}

}  // namespace

std::expected<std::vector<control::StreamStateRow>, errs::Error> stream_states(control::ControlDb& db,
                                                                               std::string_view source_id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<control::StreamStateRow>, errs::Error> {
    auto st = c.cached(
        "SELECT stream, watermark, mode, reconcile_every, last_reconciled_at, last_run_at, reread_days, "
        "reconcile_days, every_hours, import_window_days, enabled FROM stream_state WHERE source_id = ?1 "
        "ORDER BY stream");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = (*st)->bind(1, source_id); !b) return std::unexpected(std::move(b.error()));
    std::vector<control::StreamStateRow> rows;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto& r = **st;
      control::StreamStateRow s;
      s.stream = r.column_text(0).value_or("");
      s.watermark = r.column_text(1);
      s.mode = r.column_text(2);
      s.reconcile_every = r.column_text(3);
      s.last_reconciled_at = r.column_text(4);
      s.last_run_at = r.column_text(5);
      s.reread_days = optional_int<std::uint32_t>(r, 6);
      s.reconcile_days = optional_int<std::uint32_t>(r, 7);
      s.every_hours = optional_int<std::uint32_t>(r, 8);
      s.import_window_days = optional_int<std::uint32_t>(r, 9);
      if (auto enabled = r.column_int64(10)) s.enabled = *enabled != 0;
      rows.push_back(std::move(s));
    }
    return rows;
  });
}

std::expected<void, errs::Error> set_streams_run(control::ControlDb& db, std::string_view source_id,
                                                 const std::vector<std::string>& streams, std::string_view at) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    for (const auto& stream : streams) {
      auto done = run(c,
                      "INSERT INTO stream_state (source_id, stream, updated_at, last_run_at) VALUES (?1, ?2, ?3, ?3) "
                      "ON CONFLICT (source_id, stream) DO UPDATE SET last_run_at = ?3, updated_at = ?3",
                      {source_id, std::string_view(stream), at});
      if (!done) return done;
    }
    return {};
  });
}

std::expected<void, errs::Error> set_reconciled(control::ControlDb& db, std::string_view source_id,
                                                std::string_view stream, std::string_view at) {
  return db.with([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO stream_state (source_id, stream, updated_at, last_reconciled_at) VALUES (?1, ?2, ?3, ?3) "
               "ON CONFLICT (source_id, stream) DO UPDATE SET last_reconciled_at = ?3, updated_at = ?3",
               {source_id, stream, at});
  });
}

std::expected<void, errs::Error> set_source_auth_failed(control::ControlDb& db, std::string_view source_id,
                                                        std::optional<std::string_view> at) {
  return db.with([&](sqlite::Connection& c) {
    return run(c, "UPDATE sources SET auth_failed_at = ?2 WHERE id = ?1", {source_id, at});
  });
}

std::expected<bool, errs::Error> synced_before(control::ControlDb& db, std::string_view source_id,
                                               std::string_view except_job) {
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached(
        "SELECT COUNT(*) FROM jobs WHERE source_id = ?1 AND id != ?2 AND kind != 'draft_run' AND status IN "
        "('completed', 'warning')");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = (*st)->bind(1, source_id); !b) return std::unexpected(std::move(b.error()));
    if (auto b = (*st)->bind(2, except_job); !b) return std::unexpected(std::move(b.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row && (*st)->column_int64(0).value_or(0) > 0;
  });
}

WatermarkState::WatermarkState(control::ControlDb& db, std::string source_id,
                               const std::vector<control::StreamStateRow>& rows)
    : db_(db), source_id_(std::move(source_id)) {
  for (const auto& r : rows) {
    if (r.watermark) cursors_.emplace(r.stream, *r.watermark);
  }
}

std::expected<std::optional<std::string>, tarvo_ingest::error::IngestError> WatermarkState::cursor(
    std::string_view stream) const {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(stream);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, tarvo_ingest::error::IngestError> WatermarkState::save(std::string_view stream,
                                                                           std::string_view cursor) {
  {
    std::lock_guard lock(mutex_);
    cursors_.insert_or_assign(std::string(stream), std::string(cursor));
  }
  std::string now = control::timestamp(db_.now());
  auto done = db_.with([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO stream_state (source_id, stream, watermark, updated_at) VALUES (?1, ?2, ?3, ?4) "
               "ON CONFLICT (source_id, stream) DO UPDATE SET watermark = ?3, updated_at = ?4",
               {std::string_view(source_id_), stream, cursor, std::string_view(now)});
  });
  if (!done) {
    return std::unexpected(tarvo_ingest::error::IngestError::from(
        errs::Error(fmt::format("saving the cursor of {}", stream)).caused_by(std::move(done.error()))));
  }
  return {};
}

}  // namespace tarvo_engine::jobs
