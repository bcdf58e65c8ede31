#include "engine/jobs/usage_store.hpp"

#include <nlohmann/json.hpp>

#include "engine/control/settings.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::jobs {

namespace {
constexpr std::string_view kTarget = "tarvo_engine::jobs";
}

std::optional<nlohmann::ordered_json> ControlUsage::load(const std::string& provider) {
  // A text that does not read as one JSON document is read as no state.
  auto stored = control::provider_usage(state_->control(), provider);
  if (!stored) {
    slog::error(kTarget, "could not read provider usage " + provider + ": " + stored.error().chain());
    return std::nullopt;
  }
  return std::move(*stored);
}

void ControlUsage::save(const std::string& provider, const nlohmann::ordered_json& state) {
  if (auto r = control::set_provider_usage(state_->control(), provider, state); !r) {
    slog::error(kTarget, "could not save provider usage " + provider + ": " + r.error().chain());
  }
}

}  // namespace tarvo_engine::jobs
