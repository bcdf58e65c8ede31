// engine/scheduler/schedules.hpp: when a source's streams are next due.
//
//   auto at = scheduler::stream_next(source, stream);    // nothing: not scheduled
//   auto first = scheduler::next_sync(source, streams);  // the earliest of them
//   auto minutes = scheduler::parse_schedule(json);      // 15..10080, or nothing for "manual"
//
// A stream's interval is its own every-hours setting, else the source's
// schedule in minutes; the next time counts from the stream's last run, else
// the source's latest job, else the source's creation. Pure functions but
// `streams_of`, which reads the control database (blocking).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::scheduler {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// What scheduling reads of a source record.
struct ScheduledSource {
  std::string id;
  std::string connector;
  std::string state;  // "active" or "paused"
  std::string created_at;
  std::string updated_at;
  std::optional<std::int64_t> schedule_minutes{};
  std::optional<std::string> auth_failed_at{};
  std::optional<std::string> last_job_created_at{};  // the latest job's creation
  std::optional<std::string> last_synced_at{};       // the latest completed or warning job's end

  bool operator==(const ScheduledSource&) const = default;
};

// One stream of a source, joined with its stored state.
struct ScheduledStream {
  std::string stream;
  bool enabled = true;
  std::optional<std::uint32_t> every_hours{};  // none: the source's schedule
  std::optional<std::string> last_run_at{};
  std::optional<std::string> next_sync_at{};  // filled by streams_of

  bool operator==(const ScheduledStream&) const = default;
};

std::optional<Time> stream_next(const ScheduledSource& source, const ScheduledStream& stream);
// The earliest stream_next; the earlier stream wins a tie.
std::optional<Time> next_sync(const ScheduledSource& source, const std::vector<ScheduledStream>& streams);

// The sources with their job times, newest created first.
std::expected<std::vector<ScheduledSource>, errs::Error> scheduled_sources(control::ControlDb& db);

// The source's streams in the connector's order with their next sync times;
// "unknown connector {}" when the connector cannot be resolved.
std::expected<std::vector<ScheduledStream>, errs::Error> streams_of(control::ControlDb& db,
                                                                    const ScheduledSource& source);

// Minutes from 15 to 10080, or nothing for "manual"; otherwise the sentence
// for the user.
std::expected<std::optional<std::int64_t>, std::string> parse_schedule(const nlohmann::json& value);

}  // namespace tarvo_engine::scheduler
