// The syncs and streams of a source: a sync now, the stream list, a
// stream's re-sync from a day, and the streams' settings.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <ranges>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "contracts/ids.hpp"
#include "decode/query.hpp"
#include "duck/duck.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/source_access.hpp"
#include "engine/api/source_bodies.hpp"
#include "engine/api/source_routes.hpp"
#include "engine/api/source_steps.hpp"
#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/quality.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/control/verifications.hpp"
#include "engine/destinations/bigquery.hpp"
#include "engine/identity/runner.hpp"
#include "engine/in_place/in_place.hpp"
#include "engine/in_place/tables.hpp"
#include "engine/jobs/start.hpp"
#include "engine/jobs/usage_store.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/readers.hpp"
#include "engine/quality/quality.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/scheduler/schedules.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/options.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/bigquery/select_only.hpp"
#include "ingest/catalog/table_streams.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/duckdb/window_cursor.hpp"
#include "ingest/http/csv_source.hpp"
#include "ingest/http/file_keeper.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/limits/usage_records.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/context.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::source_routes {

namespace {

// The calendar fields of a text of ten characters as YYYY-MM-DD, its digits
// already checked.
std::chrono::year_month_day day_of(std::string_view text) {
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  return {std::chrono::year(num(0, 4)), std::chrono::month(static_cast<unsigned>(num(5, 2))),
          std::chrono::day(static_cast<unsigned>(num(8, 2)))};
}

// Exactly YYYY-MM-DD naming a day of the calendar.
bool calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return day_of(text).ok();
}

}  // namespace

std::expected<std::optional<std::vector<streams::StreamSettings>>, errs::Error> load_streams(EngineState& state,
                                                                                             std::string_view id) {
  using Result = std::optional<std::vector<streams::StreamSettings>>;
  auto s = control::sources::source(state.control(), id);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return Result();
  auto c = Connector::resolve(state.control(), (*s)->connector);
  if (!c) return Result(std::vector<streams::StreamSettings>{});
  auto list = scheduler::streams_of(state.control(), **s, *c);
  if (!list) return std::unexpected(std::move(list.error()));
  return Result(std::move(*list));
}

void sync_source(Call call) {
  auto body = read_sync_request(call.request.body);
  if (!body) {
    call.answer(std::unexpected(ApiError(400, fmt::format("The body is not a sync request: {}", body.error()))));
    return;
  }
  blocking(std::move(call), [streams = std::move(body->streams)](Call& c) -> Outcome {
    auto started = jobs::start_sync(*c.state, c.param("id"), "manual", streams);
    if (!started) return std::unexpected(from_start(started.error()));
    Json out;
    out["jobId"] = *started;
    return json_value(202, out);
  });
}

// A source whose connector was retired lists no streams: it says why, as
// its sync and its settings do, rather than having none.
std::optional<ApiError> retired_connector(EngineState& state, std::string_view id,
                                          const std::vector<streams::StreamSettings>& list) {
  if (!list.empty()) return std::nullopt;
  auto s = control::sources::source(state.control(), id);
  if (!s || !*s) return std::nullopt;
  if (auto why = Connector::unpublished(state.control(), (*s)->connector)) return ApiError(409, std::move(*why));
  return std::nullopt;
}

void list_streams(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto list = load_streams(*c.state, c.param("id"));
    if (!list) return std::unexpected(ApiError::internal(list.error()));
    if (!*list) return std::unexpected(no_source());
    if (auto retired = retired_connector(*c.state, c.param("id"), **list)) return std::unexpected(std::move(*retired));
    return data_response(streams_data(**list));
  });
}

void resync_stream(Call call) {
  auto body = or_refused(call, read_resync(*call.state, call.request));
  if (!body) return;
  auto from = std::string(text::trim_unicode(body->from));
  if (!calendar_date(from)) {
    call.answer(std::unexpected(ApiError(400, "The date must be YYYY-MM-DD.")));
    return;
  }
  blocking(std::move(call), [from](Call& c) -> Outcome {
    EngineState& state = *c.state;
    const auto& id = c.param("id");
    const auto& stream = c.param("stream");
    // Held while the cursor moves, so that no sync starts from the old one.
    SlotHold slot(state, id);
    if (!slot) return std::unexpected(ApiError(409, "This source is syncing. Re-sync when the sync ends."));
    auto list = load_streams(state, id);
    if (!list) return std::unexpected(ApiError::internal(list.error()));
    if (!*list) return std::unexpected(no_source());
    if (auto retired = retired_connector(state, id, **list)) return std::unexpected(std::move(*retired));
    auto it = std::find_if((*list)->begin(), (*list)->end(), [&](const auto& s) { return s.name == stream; });
    if (it == (*list)->end())
      return std::unexpected(ApiError(400, fmt::format("This source has no stream {}.", stream)));
    if (it->mode != tarvo_ingest::manifest::SyncMode::Incremental) {
      return std::unexpected(ApiError(
          400, fmt::format("{} is read in full on every sync, so it has no cursor to move.", it->display_name)));
    }
    // A cursor past today would skip every record made before that day,
    // with no sync ever failing.
    if (std::chrono::sys_days(day_of(from)) > std::chrono::floor<std::chrono::days>(state.control().now())) {
      return std::unexpected(ApiError(400, "The date can't be after today."));
    }
    // The warehouse's note of the last window committed goes first: a sync
    // that had started from this same date would read it as a cursor its
    // store lost, and go on from where that sync ended.
    auto source = control::sources::source(state.control(), id);
    if (!source) return std::unexpected(ApiError::internal(source.error()));
    if (*source) {
      auto prefix = tarvo_ingest::duckdb::raw_table_name((*source)->connector, (*source)->id, "");
      auto conn = state.workspace().warehouse();
      if (auto forgot = tarvo_ingest::duckdb::forget_cursor_rows(*conn, {}, prefix, stream); !forgot)
        return std::unexpected(ApiError::internal(forgot.error()));
    }
    auto cursor = fmt::format("{}T00:00:00+00:00", from);
    if (auto w = control::sources::set_watermark(state.control(), id, stream, cursor); !w) {
      return std::unexpected(ApiError::internal(w.error()));
    }
    slog::info(kTarget, "stream cursor moved for a re-sync",
               {slog::str("source", id), slog::str("stream", stream), slog::str("cursor", cursor)});
    auto again = load_streams(state, id);
    if (!again) return std::unexpected(ApiError::internal(again.error()));
    return data_response(streams_data(again->value_or(std::vector<streams::StreamSettings>{})));
  });
}

void update_streams(Call call) {
  auto body = or_refused(call, read_streams_change(*call.state, call.request));
  if (!body) return;
  blocking(std::move(call), [changes = std::move(body->streams)](Call& c) -> Outcome {
    EngineState& state = *c.state;
    const auto& id = c.param("id");
    auto list = load_streams(state, id);
    if (!list) return std::unexpected(ApiError::internal(list.error()));
    if (!*list) return std::unexpected(no_source());
    if (auto retired = retired_connector(state, id, **list)) return std::unexpected(std::move(*retired));
    auto records = std::move(**list);
    for (const auto& change : changes) {
      auto it = std::find_if(records.begin(), records.end(), [&](const auto& s) { return s.name == change.stream; });
      if (it == records.end()) {
        return std::unexpected(ApiError(400, fmt::format("This source has no stream {}.", change.stream)));
      }
      auto next = streams::apply(*it, change);
      if (!next) return std::unexpected(ApiError(400, next.error().message()));
      *it = std::move(*next);
    }
    if (std::none_of(records.begin(), records.end(), [](const auto& s) { return s.enabled; })) {
      return std::unexpected(ApiError(400, "At least one stream must stay on."));
    }
    auto s = control::sources::source(state.control(), id);
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (*s) {
      if (auto connector = Connector::resolve(state.control(), (*s)->connector)) {
        std::vector<std::string> switched_on;
        for (const auto& change : changes) {
          if (change.enabled.value_or(false)) switched_on.push_back(change.stream);
        }
        if (auto refused = missing_access(*connector, switched_on, (*s)->access)) return std::unexpected(*refused);
      }
    }
    auto rows = control::sources::stream_states(state.control(), id);
    if (!rows) return std::unexpected(ApiError::internal(rows.error()));
    for (const auto& change : changes) {
      const control::sources::StreamState* row = nullptr;
      for (const auto& r : *rows) {
        if (r.stream == change.stream) row = &r;
      }
      auto stored = streams::stored(row, change);
      stored.stream = change.stream;
      if (auto w = control::sources::set_stream_settings(state.control(), id, stored); !w) {
        return std::unexpected(ApiError::internal(w.error()));
      }
      // A later change of the same stream builds on this one.
      bool replaced = false;
      for (auto& r : *rows) {
        if (r.stream == change.stream) {
          auto watermark = r.watermark;
          auto reconciled = r.last_reconciled_at;
          auto run = r.last_run_at;
          r = stored;
          r.watermark = watermark;
          r.last_reconciled_at = reconciled;
          r.last_run_at = run;
          replaced = true;
        }
      }
      if (!replaced) rows->push_back(stored);
    }
    auto again = load_streams(state, id);
    if (!again) return std::unexpected(ApiError::internal(again.error()));
    return data_response(streams_data(again->value_or(std::vector<streams::StreamSettings>{})));
  });
}

}  // namespace tarvo_engine::api::source_routes
