#include "ingest/run/windows.hpp"

#include <fmt/format.h>
#include <jinja/value.hpp>
#include <nlohmann/json.hpp>

#include "ingest/manifest/sections/stream.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/events.hpp"
#include "ingest/template/templates.hpp"
#include "ingest/template/time.hpp"

namespace tarvo_ingest::run {

using Json = nlohmann::ordered_json;
using error::ErrorKind;
using error::IngestError;
using template_::Instant;

namespace {

constexpr std::int64_t kDay = 86'400;

std::string date_text(std::chrono::sys_days day) { return template_::format_date(day.time_since_epoch().count()); }

}  // namespace

std::string date_in(const date::time_zone* zone, Instant t) {
  auto day = template_::day_in(zone, t);
  return day ? template_::format_date(*day) : std::string();
}

Instant just_before(Instant t) {
  if (t.nanos > 0) return Instant{t.seconds, t.nanos - 1};
  return Instant{t.seconds - 1, 999'999'999};
}

std::expected<std::pair<const date::time_zone*, std::string>, IngestError> stream_zone(
    const manifest::sections::StreamSpec& spec, const Json& context, const template_::Templates& templates) {
  const auto& inc = spec.incremental;
  if (!inc || !inc->window || !inc->window->zone) return std::pair{template_::utc_zone(), std::string()};
  auto rendered = template_::render_text(templates, *inc->window->zone, jinja::Value::from_json(context));
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  const date::time_zone* zone = template_::find_zone(*rendered);
  if (zone == nullptr) {
    return std::unexpected(IngestError{ErrorKind::Config, fmt::format("\"{}\" is not a time zone name.", *rendered)});
  }
  return std::pair{zone, *rendered};
}

std::expected<PlannedWindows, IngestError> plan_windows(const WindowInputs& in) {
  const auto& inc = *in.spec.incremental;
  PlannedWindows out;

  std::string start;
  if (in.run.from) {
    start = date_text(*in.run.from);
  } else {
    auto rendered = template_::render_text(in.templates, inc.start, jinja::Value::from_json(in.context));
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    start = std::move(*rendered);
  }

  auto zone = stream_zone(in.spec, in.context, in.templates);
  if (!zone) return std::unexpected(std::move(zone.error()));
  out.zone = zone->first;
  out.zone_name = zone->second;

  Instant end = in.now;
  if (in.run.until) {
    auto after = *in.run.until + std::chrono::days(1);
    Instant last = out.zone ? just_before(window::midnight(after, *out.zone))
                            : just_before(Instant{after.time_since_epoch().count() * kDay, 0});
    end = std::min(end, last);
  }

  std::uint32_t retention = inc.max_lookback_days.value_or(0);
  std::optional<std::string_view> retention_zone;
  if (inc.max_lookback_days) retention_zone = out.zone_name;
  // The source keeps its last days counted back from today, not from the
  // end of a range that stops before today: the planner, which counts them
  // from the end it is given, gets as many fewer days as the range ends
  // before today. A range that ends before the first day kept reads nothing.
  bool before_kept = false;
  if (inc.max_lookback_days && end < in.now) {
    auto today = template_::day_in(out.zone, in.now);
    auto last = template_::day_in(out.zone, end);
    if (!today || !last) {
      return std::unexpected(
          IngestError{ErrorKind::Config, "The date windows reach beyond the dates that can be represented."});
    }
    const std::int64_t kept = static_cast<std::int64_t>(std::max<std::uint32_t>(retention, 1)) - (*today - *last);
    if (kept < 1) {
      before_kept = true;
      retention_zone.reset();
    } else {
      retention = static_cast<std::uint32_t>(kept);
    }
  }

  out.reseed = in.may_reseed && inc.seed && in.start_cursor && inc.max_lookback_days;
  if (out.reseed) {
    auto cursor = template_::read_time(*in.start_cursor);
    auto floor = window::retention_floor(end, retention, out.zone_name);
    if (!floor) return std::unexpected(std::move(floor.error()));
    out.reseed = cursor && *cursor < *floor;
  }

  std::expected<window::WindowPlan, IngestError> plan;
  if (in.seed || out.reseed) {
    // The seed is a full copy of another list, which the source keeps whole.
    plan = window::plan_within(std::nullopt, start, end, std::nullopt, 0, 0, std::nullopt);
  } else if (in.run.mode == manifest::SyncMode::FullRefresh) {
    plan = window::plan_within(std::nullopt, start, end, std::nullopt, 0, retention, retention_zone);
  } else {
    std::optional<window::WindowSettings> settings;
    if (inc.window) {
      settings = window::WindowSettings{
          .step_days = inc.window->step_days,
          .backfill_step_days = in.run.import_window_days ? in.run.import_window_days : inc.window->backfill_step_days,
          .reread_step_days = inc.window->reread_step_days,
          .zone = out.zone_name};
    }
    std::uint32_t again = 0;
    if (!in.run.from) {
      again = in.run.reread_days;
      if (in.run.reconcile_days && *in.run.reconcile_days >= again) again = *in.run.reconcile_days;
    }
    std::optional<std::string_view> cursor;
    if (in.start_cursor) cursor = *in.start_cursor;
    plan = window::plan_within(cursor, start, end, settings, again, retention, retention_zone);
  }
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (before_kept) {
    // Planned without the limit, its first window starts where the range asked.
    if (!plan->windows.empty()) out.asked_start = plan->windows.front().start;
    return out;
  }
  for (const auto& w : plan->windows) out.windows.emplace_back(w);
  if (inc.max_lookback_days) out.asked_start = plan->clamped_from;
  return out;
}

Json window_context(const Json& context, const date::time_zone* zone, const RunWindow& window) {
  Json out = context;
  if (!window) return out;
  Json w = Json::object();
  w["start"] = rfc3339(window->start);
  w["end"] = rfc3339(window->end);
  w["days"] = static_cast<double>(window->end.seconds - window->start.seconds -
                                  (window->end.nanos < window->start.nanos ? 1 : 0)) /
              static_cast<double>(kDay);
  w["first"] = date_in(zone, window->start);
  // The window's last day: its end is not in it.
  w["last"] = date_in(zone, window->end > window->start ? just_before(window->end) : window->start);
  out["window"] = std::move(w);
  return out;
}

void retention_window_note(events::Events& events, std::string_view stream_name, std::string_view connector_name,
                           std::uint32_t days_kept, const std::optional<std::string>& start_cursor, Instant first_start,
                           const date::time_zone* zone) {
  if (start_cursor) {
    if (auto cursor = template_::read_time(*start_cursor)) {
      if (*cursor >= first_start) return;
      auto first_day = template_::day_in(zone, first_start);
      std::string before = first_day ? template_::format_date(*first_day - 1) : std::string();
      events.log("warn", fmt::format("{}: {} keeps the last {} days, so {} to {} can't be read.", stream_name,
                                     connector_name, days_kept, date_in(zone, *cursor), before));
      return;
    }
  }
  events.log("info", fmt::format("{}: {} keeps the last {} days, so this sync reads from {}.", stream_name,
                                 connector_name, days_kept, date_in(zone, first_start)));
}

}  // namespace tarvo_ingest::run
