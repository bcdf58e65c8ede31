// engine/control/jobs.hpp: job records in the control database: the `jobs` rows
// and their numbered event lines in `job_events`.
//
//   create_job(db, id, source_id, "source_sync", "manual");
//   start_job(db, id);
//   add_job_event(db, id, "info", "stream orders started");
//   finish_job(db, id, "completed", stats, std::nullopt);   // rows_written = sum of the stats
//   auto page = job_page(db, {.statuses = {"failed"}}, JobSort::Created, true, 50, 0);
//
// Every operation holds the control database's lock from its first
// statement to its last, so a page and its count see the same rows and two
// event lines never take the same number. Times are written as control
// timestamps of the database's clock. An unknown id is not an error: a read
// gives nothing, a write changes nothing.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "decode/decoder.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

// A data-quality result that a job observed and that raised an alert.
struct QualityAlert {
  std::string check;  // the check's name
  std::string alert;  // "failed" or "recovered"
  std::optional<std::string> message;

  bool operator==(const QualityAlert&) const = default;
};

// The alerts of a job from the JSON array text its row computes: each
// {"check", "alert", "message"} (or the three as an array); a repeated key,
// a missing one, a wrong kind or anything but white space after the array
// fails the whole list with the reader's sentence.
std::expected<std::vector<QualityAlert>, std::string> read_quality_alerts(std::string_view text);
const decode::Struct<QualityAlert>& decode_shape(decode::Tag<QualityAlert>);

// One `jobs` row, every column. JSON columns are kept as text so that this
// header stays light; parse them where they are used.
struct JobRow {
  std::string id;
  std::optional<std::string> source_id;
  std::string kind;     // "source_sync", "export", "sql_model", "draft_run", ...
  std::string status;   // "queued", "pending", "running", "completed", "warning", "failed", "canceled"
  std::string trigger;  // "manual", "scheduled", ... as the creator names it
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::int64_t> rows_written;
  std::optional<std::string> error;
  // The compact text of a JSON object (key order kept): nothing when the
  // column is NULL, "{}" when it holds no JSON object.
  std::optional<std::string> stats;
  std::optional<std::string> destination_id;
  // The stored figures document as written, when it is a JSON object;
  // nothing when NULL or unreadable.
  std::optional<std::string> metrics;
  std::vector<QualityAlert> quality_alerts;  // empty when none or unreadable
  std::optional<std::string> model_id;
  std::optional<std::string> health_alert;  // "unhealthy" or "recovered"

  bool operator==(const JobRow&) const = default;
};

struct JobEvent {
  std::int64_t seq = 0;
  std::string at;
  std::string level;
  std::string message;

  bool operator==(const JobEvent&) const = default;
};

struct JobFilter {
  std::vector<std::string> statuses{};  // empty: any status
  std::optional<std::string> owner{};   // matched against the source, destination and model
  std::optional<std::string> kind{};
  std::optional<std::string> trigger{};
};

// The sort keys of a job page, in their declared order. NULL values sort
// last in both directions; ties go to the newest job.
enum class JobSort {
  Created,  // creation time
  Id,
  Source,    // the destination's name for pushes, else the source's, without case
  Type,      // "Destination", "Draft run" or "Source"
  Status,    // running, queued, pending, failed, completed, canceled, then the rest
  Started,   // start time, else creation time
  Duration,  // finish minus start
  Rows,      // rows written
  Data,      // HTTP bytes of the figures
  Memory,    // memory peak of the figures
};

struct JobPage {
  std::vector<JobRow> items;
  std::uint64_t total = 0;  // jobs matching the filter, ignoring limit and offset
};

// Writers.

// A new `queued` job of a source, created now.
std::expected<void, errs::Error> create_job(ControlDb& db, std::string_view id, std::string_view source_id,
                                            std::string_view kind, std::string_view trigger);
// `running`, started now, when the job is still `queued` or `pending`;
// gives whether it was. A job already closed (canceled) is left as it was.
std::expected<bool, errs::Error> start_job(ControlDb& db, std::string_view id);
// Moves an active job to its final `status` once: finished at `at` (none:
// now), `stats` (a JSON object) stored as compact text, `rows_written` the
// sum of its integer values. A job that is already final is left as it was.
std::expected<void, errs::Error> finish_job(ControlDb& db, std::string_view id, std::string_view status,
                                            const nlohmann::ordered_json& stats, std::optional<std::string_view> error,
                                            std::optional<std::chrono::system_clock::time_point> at = std::nullopt);
// Stores the statistics of a job still running (a JSON object, as
// finish_job stores them) as they stand: the rows its committed windows
// wrote so far. A job no longer running is left as it was.
std::expected<void, errs::Error> set_running_stats(ControlDb& db, std::string_view id,
                                                   const nlohmann::ordered_json& stats);
// Stores the job's figures document as compact JSON text; a document that
// cannot be written as JSON is refused and nothing is stored.
std::expected<void, errs::Error> set_job_metrics(ControlDb& db, std::string_view id,
                                                 const nlohmann::ordered_json& metrics);
// Appends a line numbered one past the job's last.
std::expected<void, errs::Error> add_job_event(ControlDb& db, std::string_view job_id, std::string_view level,
                                               std::string_view message);
// The error of a job that an earlier process left active.
inline constexpr const char* kInterruptedJob = "The engine stopped while this job was running.";
// The error of a job that the engine's own stop ended.
inline constexpr const char* kStoppedJob = "The engine stopped before this job ended.";
// Why a job is not started once the engine has begun to stop.
inline constexpr const char* kEngineStopping = "The engine is stopping. Start this again once it has started.";
// The error of a queued job that the engine's own stop ended before it ran.
inline constexpr const char* kStoppedBeforeStartJob = "The engine stopped before this job started.";
// Turns every active job of an earlier process into `failed`; gives how many.
// A job that stored its statistics while it ran gets its rows written from
// them, as finish_job counts them: the rows its committed windows hold.
std::expected<std::uint64_t, errs::Error> fail_interrupted_jobs(ControlDb& db);
// The active runs of stored models, read before they are failed: their
// models record the run's end too.
std::expected<std::vector<JobRow>, errs::Error> active_model_runs(ControlDb& db);
// The runs under way (running, not queued) of the models `model_ids`; one
// under way may come after one of its model still queued, made earlier.
std::expected<std::vector<JobRow>, errs::Error> running_model_runs(ControlDb& db,
                                                                   const std::vector<std::string>& model_ids);
// The sources whose sync is queued, pending or running, each once.
std::expected<std::vector<std::string>, errs::Error> active_sync_sources(ControlDb& db);

// Readers.

std::expected<std::optional<JobRow>, errs::Error> job(ControlDb& db, std::string_view id);
std::expected<std::vector<JobEvent>, errs::Error> job_events(ControlDb& db, std::string_view job_id);
// The newest `limit` jobs, of one owner or of all.
std::expected<std::vector<JobRow>, errs::Error> jobs(ControlDb& db, std::optional<std::string_view> owner,
                                                     std::uint32_t limit);
std::expected<JobPage, errs::Error> job_page(ControlDb& db, const JobFilter& filter, JobSort sort, bool descending,
                                             std::uint32_t limit, std::uint32_t offset);
// The id of the source's newest sync that may have written its tables: one
// that ended completed or with a warning, one that failed or was canceled
// with rows written (or with none counted, as when the engine stopped under
// it), and with `running` one still under way; none before the first.
std::expected<std::optional<std::string>, errs::Error> data_version(ControlDb& db, std::string_view source_id,
                                                                    bool running);
// The memory peak in bytes of the source's latest job (draft runs and
// canceled runs aside: a run cut short tells nothing of what the data needs)
// that recorded one; a negative stored value reads as 0.
std::expected<std::optional<std::uint64_t>, errs::Error> last_peak(ControlDb& db, std::string_view source_id);

}  // namespace tarvo_engine::control
