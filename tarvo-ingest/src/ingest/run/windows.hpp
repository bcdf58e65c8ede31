// ingest/run/windows.hpp: the date windows of an incremental stream's run:
// how the stream's settings become the planner's inputs, the note about days
// the source no longer keeps, and what a window puts into the template
// context.
//
//   auto plan = run::plan_windows({.spec = spec, .run = settings, .start_cursor = cursor,
//                                  .context = stream_context, .now = now, .templates = templates});
//   for (const auto& w : plan->windows) {
//     auto ctx = run::window_context(stream_context, plan->zone, w);   // + {"window": {start, end, days, first}}
//   }
//
// Threads: pure functions of their arguments.
#pragma once
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/run/stream_run.hpp"
#include "ingest/window/window.hpp"

namespace date {
class time_zone;
}
namespace tarvo_ingest::template_ {
class Templates;
}
namespace tarvo_ingest::events {
class Events;
}

namespace tarvo_ingest::run {

// A window of a stream run: its bounds, or none for a stream read without
// dates.
using RunWindow = std::optional<window::Window>;

struct WindowInputs {
  const manifest::sections::StreamSpec& spec;
  const StreamRun& run;
  // The stored cursor, unless the run reads from `from` or in full.
  const std::optional<std::string>& start_cursor;
  const nlohmann::ordered_json& context;
  template_::Instant now;
  const template_::Templates& templates;
  // The stream's seed request is used: one window from the start.
  bool seed = false;
  // The stream has a seed this run may read again: it is, when the start
  // cursor lies before the days the source keeps, since what changed before
  // them can no longer be read.
  bool may_reseed = false;
};

struct PlannedWindows {
  std::deque<RunWindow> windows;
  // The zone of day boundaries (null: UTC) and its name ("" for UTC).
  const date::time_zone* zone = nullptr;
  std::string zone_name;
  // The start that lay before the source's retention limit, when the
  // planner moved it.
  std::optional<template_::Instant> asked_start;
  // The seed is read again, in one window from the start: the start cursor
  // lay before the days the source keeps.
  bool reseed = false;
};

// The stream's zone: its `window.zone` rendered, UTC without one. Fails with
// "\"{}\" is not a time zone name." of kind config.
std::expected<std::pair<const date::time_zone*, std::string>, error::IngestError> stream_zone(
    const manifest::sections::StreamSpec& spec, const nlohmann::ordered_json& context,
    const template_::Templates& templates);

// The windows of an incremental stream (one that does not take the single
// unbounded window).
std::expected<PlannedWindows, error::IngestError> plan_windows(const WindowInputs& in);

// The stream context with `window` set for a bounded window: {start, end,
// days (a floating-point count of days), first (the start's date in the
// zone)}; an unbounded window leaves it unchanged.
nlohmann::ordered_json window_context(const nlohmann::ordered_json& context, const date::time_zone* zone,
                                      const RunWindow& window);

// The note about days the source no longer keeps: a warning naming the days
// that can't be read when the cursor lies before the first window, else the
// day this sync reads from; nothing when the cursor is at or after it.
void retention_window_note(events::Events& events, std::string_view stream_name, std::string_view connector_name,
                           std::uint32_t days_kept, const std::optional<std::string>& start_cursor,
                           template_::Instant first_start, const date::time_zone* zone);

// One nanosecond earlier.
template_::Instant just_before(template_::Instant t);
// The calendar date of `t` in `zone` (null: UTC), YYYY-MM-DD; empty when it
// has none.
std::string date_in(const date::time_zone* zone, template_::Instant t);

}  // namespace tarvo_ingest::run
