// engine/state/job_endings.hpp: a job's ending written to its row, and
// written again later when the control database refused it.
//
//   record_job_ending(state, job_id, "failed", stats, "No space left on device");
//   record_kept_job_endings(state);   // each scheduler pass
//
// A job whose ending is never written stays "running" in the jobs table for
// as long as the engine runs, though nothing runs it any more. So an ending
// the database refuses (a full disk, the file locked past its time-out) is
// kept in the running-job registry with the time it happened, and every
// scheduler pass writes the kept ones again until they land.
//
// Threads: both write to the control database and so run on the blocking
// pool.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::api {

class EngineState;

// Moves the active job to its final `status` now (control::finish_job).
// When that fails, the ending is kept in the running-job registry and the
// failure returned for the caller to log; a job that is already final is
// left as it was.
std::expected<void, errs::Error> record_job_ending(EngineState& state, std::string_view job_id, std::string_view status,
                                                   const nlohmann::ordered_json& stats,
                                                   std::optional<std::string_view> error);

// Writes the kept endings, oldest first, each finished at the time it
// happened; those refused again stay kept. Gives how many were written.
std::size_t record_kept_job_endings(EngineState& state);

}  // namespace tarvo_engine::api
