#include "engine/scheduler/schedules.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/streams/streams.hpp"
#include "ingest/catalog/catalog.hpp"

namespace tarvo_engine::scheduler {

namespace {

using Unexpected = std::unexpected<errs::Error>;

std::optional<Time> parsed(const std::string& text) {
  auto t = tarvo_contracts::timestamp::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->utc;
}

std::optional<std::uint32_t> column_u32(const sqlite::Statement& st, int column) {
  auto v = st.column_int64(column);
  if (!v || *v < 0 || *v > 0xffffffffLL) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::vector<control::StreamStateRow>, errs::Error> stored_states(control::ControlDb& db,
                                                                               const std::string& source_id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<control::StreamStateRow>, errs::Error> {
    auto st = c.cached(
        "SELECT stream, watermark, enabled, mode, reread_days, reconcile_days, reconcile_every, "
        "last_reconciled_at, every_hours, last_run_at, import_window_days FROM stream_state WHERE source_id = ?1 "
        "ORDER BY stream");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = control::bind_all(**st, source_id); !b) return Unexpected(std::move(b.error()));
    return control::collect_rows(**st, [](const sqlite::Statement& s) {
      control::StreamStateRow row;
      row.stream = s.column_text(0).value_or("");
      row.watermark = s.column_text(1);
      if (auto e = s.column_int64(2)) row.enabled = *e != 0;
      row.mode = s.column_text(3);
      row.reread_days = column_u32(s, 4);
      row.reconcile_days = column_u32(s, 5);
      row.reconcile_every = s.column_text(6);
      row.last_reconciled_at = s.column_text(7);
      row.every_hours = column_u32(s, 8);
      row.last_run_at = s.column_text(9);
      row.import_window_days = column_u32(s, 10);
      return row;
    });
  });
}

}  // namespace

std::optional<Time> stream_next(const ScheduledSource& source, const ScheduledStream& stream) {
  if (source.state != "active" || source.auth_failed_at || !stream.enabled) return std::nullopt;
  std::int64_t minutes = 0;
  if (stream.every_hours) {
    minutes = std::int64_t{*stream.every_hours} * 60;
  } else if (source.schedule_minutes) {
    minutes = *source.schedule_minutes;
  } else {
    return std::nullopt;
  }
  const std::string& base = stream.last_run_at           ? *stream.last_run_at
                            : source.last_job_created_at ? *source.last_job_created_at
                                                         : source.created_at;
  auto at = parsed(base);
  if (!at) return std::nullopt;
  return *at + std::chrono::minutes(minutes);
}

std::optional<Time> next_sync(const ScheduledSource& source, const std::vector<ScheduledStream>& streams) {
  std::optional<Time> first;
  for (const auto& s : streams) {
    auto at = stream_next(source, s);
    if (at && (!first || *at < *first)) first = at;
  }
  return first;
}

std::expected<std::vector<ScheduledSource>, errs::Error> scheduled_sources(control::ControlDb& db) {
  return db.with([](sqlite::Connection& c) -> std::expected<std::vector<ScheduledSource>, errs::Error> {
    auto st = c.cached(
        "SELECT s.id, s.connector, s.state, s.created_at, s.updated_at, s.schedule_minutes, s.auth_failed_at, "
        "(SELECT MAX(created_at) FROM jobs WHERE source_id = s.id AND kind != 'draft_run'), "
        "(SELECT MAX(finished_at) FROM jobs WHERE source_id = s.id AND kind != 'draft_run' "
        "AND status IN ('completed', 'warning')) FROM sources s ORDER BY s.created_at DESC");
    if (!st) return Unexpected(std::move(st.error()));
    return control::collect_rows(**st, [](const sqlite::Statement& s) {
      return ScheduledSource{
          .id = s.column_text(0).value_or(""),
          .connector = s.column_text(1).value_or(""),
          .state = s.column_text(2).value_or(""),
          .created_at = s.column_text(3).value_or(""),
          .updated_at = s.column_text(4).value_or(""),
          .schedule_minutes = s.column_int64(5),
          .auth_failed_at = s.column_text(6),
          .last_job_created_at = s.column_text(7),
          .last_synced_at = s.column_text(8),
      };
    });
  });
}

std::expected<std::vector<ScheduledStream>, errs::Error> streams_of(control::ControlDb& db,
                                                                    const ScheduledSource& source) {
  auto connector = tarvo_ingest::catalog::find(source.connector);
  if (!connector) return Unexpected(errs::Error(fmt::format("unknown connector {}", source.connector)));
  auto states = stored_states(db, source.id);
  if (!states) return Unexpected(std::move(states.error()));
  std::vector<ScheduledStream> out;
  for (const auto& [name, spec] : connector->manifest.streams) {
    const control::StreamStateRow* row = nullptr;
    for (const auto& s : *states) {
      if (s.stream == name) row = &s;
    }
    auto settings = streams::settings(name, spec, row);
    ScheduledStream stream{
        .stream = name,
        .enabled = settings.enabled,
        .every_hours = settings.every_hours,
        .last_run_at = settings.last_run_at,
    };
    if (auto at = stream_next(source, stream)) {
      stream.next_sync_at =
          tarvo_contracts::timestamp::format_whole_seconds(*at, tarvo_contracts::timestamp::Suffix::Z);
    }
    out.push_back(std::move(stream));
  }
  return out;
}

std::expected<std::optional<std::int64_t>, std::string> parse_schedule(const nlohmann::json& value) {
  if (value.is_number()) {
    if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
      auto minutes = value.get<std::int64_t>();
      if (minutes >= 15 && minutes <= 10080) return minutes;
    }
    return std::unexpected(std::string("Frequency must be between 15 minutes and 7 days."));
  }
  if (value.is_string() && value.get_ref<const std::string&>() == "manual") return std::nullopt;
  return std::unexpected(std::string("Schedule must be a number of minutes or \"manual\"."));
}

}  // namespace tarvo_engine::scheduler
