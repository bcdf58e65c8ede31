// engine/jobs/usage_store.hpp: the connector layer's usage store over the control
// database, so that provider limits that span runs (per hour, per day) hold
// across runs and restarts.
//
//   job.usage = std::make_shared<jobs::ControlUsage>(state);
//
// Neither operation fails towards the limiter: a state that cannot be read
// is no state (the limiter starts the provider's windows afresh), and a save
// that fails loses that update only. A database failure leaves one error
// line in the engine log.
//
// Threads: both operations are synchronous, take the control database's
// lock for one statement and are called from the connector job's blocking
// work.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ingest/http/limiter.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::jobs {

class ControlUsage final : public tarvo_ingest::limits::UsageStore {
 public:
  explicit ControlUsage(std::shared_ptr<api::EngineState> state) : state_(std::move(state)) {}

  std::optional<nlohmann::ordered_json> load(const std::string& provider) override;
  void save(const std::string& provider, const nlohmann::ordered_json& state) override;

 private:
  std::shared_ptr<api::EngineState> state_;
};

}  // namespace tarvo_engine::jobs
