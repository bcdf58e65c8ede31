// engine/model_tables/model_tables.hpp: models stored as tables, rebuilt by
// runs of their own (jobs of kind `sql_model`).
//
//   auto ran = model_tables::run_downstream(state, written_tables);   // after a sync
//   auto started = model_tables::tick(state, now);                   // each scheduler pass
//   if (model_tables::interrupt(job_id)) ...                         // a cancel
//
// The runner of stored models is not part of this engine yet: no run is
// ever under way, nothing is due, and a stored model that would follow a
// sync's tables is reported as an error rather than passed over in silence.
// Blocking (the control database): run on the blocking pool.
#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/models/readers.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::model_tables {

// Interrupts the stored-model run of this job; false when the job is not
// one of its runs (always, while there is no runner).
bool interrupt(std::string_view job_id);

// Runs the stored models that read any of the tables and gives the ids of
// those that ran: none when no stored model reads them, an error naming
// them when some do, since they cannot run here.
std::expected<std::vector<std::string>, errs::Error> run_downstream(api::EngineState& state,
                                                                    const std::vector<models::TableRef>& tables);

// Queues and starts the due runs of stored models; the ids of the jobs it
// started.
std::vector<std::string> tick(api::EngineState& state, std::chrono::system_clock::time_point now);

}  // namespace tarvo_engine::model_tables
