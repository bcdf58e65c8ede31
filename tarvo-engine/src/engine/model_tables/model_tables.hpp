// engine/model_tables/model_tables.hpp: models stored as tables, rebuilt by
// runs of their own (jobs of kind `sql_model`).
//
//   auto m = model_tables::set_table(state, id, {.write_mode = WriteMode::Merge, .unique_keys = {"id"}});
//   auto job = model_tables::request_run(state, id, "manual");       // runs on the blocking pool
//   auto ran = model_tables::run_due_readers(state, written_tables);  // after a sync
//   auto started = model_tables::tick(state, now);                    // each scheduler pass
//   if (model_tables::interrupt(job_id)) ...                          // a cancel
//
// A run writes the model's table in one warehouse transaction on a reader of
// its own, so a failed or canceled run leaves the previous content. From its
// claim to its end a run is kept under its job id in one process-wide map,
// so that a cancel can stop it: the cancel is noted there and the running
// statement is interrupted, and the run ends "canceled" because it was asked
// to, whatever the warehouse's error says. Blocking (the control database
// and the warehouse): run on the blocking pool.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/models.hpp"
#include "engine/model_tables/policy.hpp"
#include "engine/models/readers.hpp"
#include "engine/studio/error.hpp"
#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::model_tables {

enum class WriteMode { Replace, Merge, PartitionReplace };
// "replace", "merge", "partition_replace".
std::string_view name(WriteMode mode);
std::optional<WriteMode> write_mode(std::string_view name);

// The request to store a model as a table.
struct TableSettings {
  WriteMode write_mode = WriteMode::Replace;
  std::vector<std::string> unique_keys;
  std::optional<std::string> partition_field;
  std::optional<std::string> incremental_column;
};

// The shapes of the body that asks for a table: `writeMode` required,
// `uniqueKeys` a list (empty when left out), the two optional texts null
// when absent.
const decode::Struct<TableSettings>& decode_shape(decode::Tag<TableSettings>);
const decode::Enum<WriteMode>& decode_shape(decode::Tag<WriteMode>);

inline constexpr std::string_view kIncrementalSince = "{INCREMENTAL_SINCE}";
inline constexpr std::string_view kEpoch = "TIMESTAMP '1970-01-01 00:00:00'";
inline constexpr std::string_view kCanceled = "Canceled by user.";
inline constexpr std::string_view kSkipped = "Skipped: the previous run was still running.";

// Settings. They fail with Studio's error, which the API answers 400, 404,
// 409, 403, 408 or as an internal error by its kind.

// Checks the settings against the model's result, stores them (a row that
// exists keeps its policy, health and last run) and queues a manual run;
// gives the model read again. The view stays until that run replaces it.
std::expected<control::Model, studio::StudioError> set_table(api::EngineState& state, const std::string& model_id,
                                                             const TableSettings& settings);
// Checks and stores the run policy; starts or stops no run.
std::expected<control::Model, studio::StudioError> set_policy(api::EngineState& state, const std::string& model_id,
                                                              const RunPolicy& policy);
// The stored policy; nothing when the model is no table or its document does
// not read as a policy.
std::expected<std::optional<RunPolicy>, errs::Error> policy(api::EngineState& state, const std::string& model_id);

// Whether a model is a table, the drop of its output and the queueing of its
// run are models::is_stored_table, drop_output and queue_stored_run: the
// model operations below this folder need them too.

enum class OutputKind { None, View, Table };
// What models.<slug> is in the warehouse.
std::expected<OutputKind, errs::Error> output_kind(duck::Connection& conn, std::string_view slug);
// models.<slug>; the model id stands for the slug when the model cannot be read.
models::TableRef output_ref(api::EngineState& state, const std::string& model_id);
// The raw tables the model reads, directly or through other models, each
// once, sorted.
std::expected<std::vector<std::string>, errs::Error> upstream_sources(api::EngineState& state,
                                                                      const control::Model& model);

// Runs.

// Queues a run with the trigger (models::queue_stored_run: the job id, or
// nothing when the model is no table, is gone or is disabled; no check for
// an active job), and the run starts at once on the blocking pool.
std::expected<std::optional<std::string>, errs::Error> request_run(api::EngineState& state, const std::string& model_id,
                                                                   std::string_view trigger);
// The body of every started job: the run, then the stored models that read
// this one, then the destination pushes of those that completed.
void run_and_follow(api::EngineState& state, const std::string& model_id, const std::string& job_id);
// Runs the enabled stored models of `model_ids` one after another on the
// caller's thread, each after those of them it reads (through any models),
// each with its readers and pushes as run_and_follow runs them.
void run_in_order(api::EngineState& state, const std::vector<std::string>& model_ids, std::string_view trigger);
// Runs one queued job to its end; whether it completed. The model's
// attribution inputs are brought up to date before its SQL runs; a failure
// there fails the run. Only a failure of the control database is an error;
// a job whose end could not be recorded is finished as "failed" by a later
// scheduler pass (finish_unrecorded).
std::expected<bool, errs::Error> run_job(api::EngineState& state, const std::string& model_id,
                                         const std::string& job_id);
// Writes the model's result into `table` (quoted, qualified) by the write
// mode in one transaction; the row count of the result. `stop`, when given
// and set, ends the write before its next statement and rolls it back.
std::expected<std::int64_t, errs::Error> write_output(duck::Connection& conn, const control::Model& model,
                                                      const std::string& table,
                                                      const std::optional<std::string>& incremental_column,
                                                      WriteMode mode, const std::vector<std::string>& unique_keys,
                                                      const std::optional<std::string>& partition_field,
                                                      const std::atomic<bool>* stop = nullptr);

// Asks the run of this job to stop and interrupts its statement; false when
// no run of it is under way in this process.
bool interrupt(std::string_view job_id);

// Whether work of this job is under way in this process: its run, from just
// before its claim until its end is recorded, and for a job started through
// run_and_follow also the reader runs and pushes after it.
bool under_way(std::string_view job_id);
// Whether that run is writing the table at this moment.
bool writing(std::string_view job_id);

// Finishes, as "failed", the runs whose end could not be recorded when they
// ended, so that they do not keep their models "running"; gives how many it
// finished. Those still unrecorded are tried again on the next call.
std::size_t finish_unrecorded(api::EngineState& state);

struct Ran {
  std::string job_id;
  std::string model_id;
  bool completed = false;
};

// Runs, one after another on this thread, the stored models that read the
// changed tables (directly or through other models) and are due by their
// policy, readers after what they read; trigger "upstream".
std::expected<std::vector<Ran>, errs::Error> run_due_readers(api::EngineState& state,
                                                             const std::vector<models::TableRef>& changed);
// The same; the ids of the models whose run completed, none on a failure
// (logged).
std::vector<std::string> run_readers(api::EngineState& state, const std::vector<models::TableRef>& changed);
// After the SQL of a model changed: a live view's stored readers run in the
// background.
void after_definition_change(api::EngineState& state, const std::string& model_id);

// After a sync: the ids of the stored models that ran and completed because
// they read the written tables.
std::expected<std::vector<std::string>, errs::Error> run_downstream(api::EngineState& state,
                                                                    const std::vector<models::TableRef>& tables);

// Queues the scheduled runs that came due at `now` (by the workspace's time
// zone and each schedule's overlap rule) and starts every queued run that
// may start; the ids of the jobs it started. Never fails: read errors are
// logged and end the pass.
std::vector<std::string> tick(api::EngineState& state, std::chrono::system_clock::time_point now);

}  // namespace tarvo_engine::model_tables
