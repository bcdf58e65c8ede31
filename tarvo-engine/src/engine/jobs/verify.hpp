// engine/jobs/verify.hpp: a finished sync compared with the provider's own
// totals, one verification section of the connector at a time. Internal to
// the jobs folder.
//
//   co_await verify_sync(state, source_id, connector, results, job, output, events);
//
// It never changes the job's status: each outcome is an activity line and a
// stored verification; a failure to prepare is logged and skips them all.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/control/stream_state.hpp"
#include "errs/error.hpp"

namespace date {
class time_zone;
}
namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_engine::connectors {
class Connector;
}
namespace tarvo_ingest::run {
struct Job;
struct StreamResult;
}  // namespace tarvo_ingest::run

namespace tarvo_engine::jobs {

class JobEvents;
class Output;

// The zone the setting names when it is an IANA zone, else the system's when
// it names one, else UTC (null).
const date::time_zone* workspace_zone(const std::optional<std::string>& setting);

// A tolerance (a fraction) in percent as it was written, in plain decimals:
// 0.07 gives "7", 1e-7 gives "0.00001".
std::string tolerance_percent(double fraction);

// What the verifications of a sync read from the control database and the
// warehouse, gathered once on the blocking pool.
struct VerificationTables {
  std::vector<control::StreamStateRow> states;
  std::optional<std::string> time_zone;
  // Stream name to the table expression it is checked against.
  nlohmann::ordered_json tables = nlohmann::ordered_json::object();
  std::vector<std::string> off;  // the source's streams that are off
};

std::expected<VerificationTables, errs::Error> verification_tables(api::EngineState& state,
                                                                   const std::string& source_id,
                                                                   const connectors::Connector& connector);

boost::asio::awaitable<void> verify_sync(api::EngineState& state, std::string source_id,
                                         std::shared_ptr<const connectors::Connector> connector,
                                         std::vector<tarvo_ingest::run::StreamResult> results,
                                         std::shared_ptr<const tarvo_ingest::run::Job> job,
                                         std::shared_ptr<Output> output, JobEvents& events);

}  // namespace tarvo_engine::jobs
