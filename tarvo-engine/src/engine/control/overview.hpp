// engine/control/overview.hpp: the workspace overview, the sync activity of a
// period: totals, job counts, the median job duration, and one line per
// source and destination with its own figures and its latest job.
//
//   auto o = overview(db, "7d", "2026-01-01T00:00:00Z");   // jobs created at or after the bound
//   auto body = to_json(*o);
//
// Computed in one hold of the lock, so all figures come from one state of
// the tables. Draft runs count nowhere. A job that has a destination
// belongs to the destination only; a job with neither owner counts in the
// totals but in no line.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

struct OverviewItem {
  std::string kind;  // "source" or "destination"
  std::string id;
  std::string name;
  std::optional<std::string> last_job_status;  // of its latest job of any age
  std::optional<std::string> last_job_at;      // that job's finish, else start, else creation time
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  std::int64_t syncs = 0;
  std::int64_t failed = 0;
  std::int64_t warnings = 0;
  std::optional<double> median_seconds;

  bool operator==(const OverviewItem&) const = default;
};

struct Overview {
  std::string range;                // the caller's label, unchanged
  std::optional<std::string> from;  // the caller's lower bound, unchanged
  std::int64_t rows_synced = 0;
  std::int64_t bytes_synced = 0;
  std::int64_t syncs = 0;
  std::int64_t failed = 0;
  std::int64_t warnings = 0;
  std::optional<double> median_seconds;
  std::vector<OverviewItem> items;  // sources by name (case ignored), then destinations

  bool operator==(const Overview&) const = default;
};

// `from` is compared as text with the jobs' `created_at`, so it must be in
// the same timestamp form.
std::expected<Overview, errs::Error> overview(ControlDb& db, std::string_view range,
                                              std::optional<std::string_view> from);

// The middle value, or the mean of the two middle ones; none when empty.
std::optional<double> median(std::vector<std::int64_t> values);

nlohmann::ordered_json to_json(const Overview& overview);

}  // namespace tarvo_engine::control
