// engine/jobs/run.hpp: what a sync job's runner is given, and the steps of
// its start that tests reach on their own. Internal to the jobs folder.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/admission/admission.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/sources.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::jobs {

class Output;

// The inputs of one sync job, moved into its task by start_sync.
struct SyncInputs {
  std::shared_ptr<api::EngineState> state;
  std::string job_id;
  std::string source_id;
  control::sources::Source source;
  std::shared_ptr<const connectors::Connector> connector;
  std::shared_ptr<Output> output;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::vector<std::string>> streams;
  // Set once the runner has given the source's claim back, right before it
  // writes the job's ending; the watcher then leaves the claim alone, which
  // the source's next sync may hold by then.
  std::shared_ptr<std::atomic<bool>> source_given_back = std::make_shared<std::atomic<bool>>(false);
};

// Gives the source's claim back, once: before a job's ending is written, so
// that a client that reads the ending finds the source free for its next
// upload or sync.
void give_back_source(SyncInputs& inputs);

// Memory constants of a sync's reservation.
inline constexpr std::uint64_t kDefaultReservation = 268'435'456;  // 256 MiB, no peak known
inline constexpr std::uint64_t kLeastReservation = 67'108'864;     // 64 MiB
inline constexpr std::uint64_t kMostReservation = 3'221'225'472;   // 3 GiB
inline constexpr std::chrono::milliseconds kAdmissionRetry{250};

// What a sync reserves: 1.5 times the source's last peak within the floor
// and the cap (the default without one), never more than the budget.
std::uint64_t reservation(std::optional<std::uint64_t> last_peak, std::uint64_t budget);

// Waits until the gate admits `amount` for the job, marking it waiting for
// memory and writing the waiting line on the first miss only. Gives nothing
// when the cancel flag is found set between tries.
boost::asio::awaitable<std::optional<admission::Admitted>> admit(api::EngineState& state, const std::string& job_id,
                                                                 std::uint64_t amount,
                                                                 std::shared_ptr<std::atomic<bool>> cancel);

// The wait before retry `retry` (from 1): the first delay doubled each
// time, saturating, at most the largest delay.
std::chrono::milliseconds retry_wait(std::uint32_t retry, std::chrono::milliseconds first,
                                     std::chrono::milliseconds most);

// The version of a sync's dataset event: event::data_version of `at`, so
// that each later sync is the newer one (stored models' events take theirs
// from the same mark).
std::string dataset_version(std::chrono::system_clock::time_point at);

}  // namespace tarvo_engine::jobs
