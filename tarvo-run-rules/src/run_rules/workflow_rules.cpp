#include "run_rules/workflow_rules.hpp"

#include <charconv>

namespace tarvo_run_rules::workflow_rules {

namespace {

std::optional<std::uint64_t> version_number(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_version_newer(std::string_view candidate, std::string_view current) {
  auto a = version_number(candidate);
  auto b = version_number(current);
  if (a && b) return *a > *b;
  return candidate > current;
}

EventTriggerDecision evaluate_event_trigger(const tarvo_contracts::event::EventEnvelope& envelope,
                                            const policy::RunPolicy& policy, const EventTriggerInput& input) {
  if (envelope.hop_count >= policy.max_hops) return HopLimit{envelope.hop_count, policy.max_hops};
  if (input.requires_changes && envelope.changes && envelope.changes->is_empty()) return NoChanges{};
  if (input.event_version && input.last_processed_version &&
      !is_version_newer(*input.event_version, *input.last_processed_version)) {
    return StaleVersion{*input.event_version, *input.last_processed_version};
  }
  if (policy.trigger_mode == policy::TriggerMode::PerEvent) {
    if (input.active_runs < policy.max_concurrency) return Trigger{};
    return ConcurrencyCap{input.active_runs, policy.max_concurrency};
  }
  if (input.active_runs != 0) return Blocked{"run_already_active"};
  if (input.sibling_running) return Blocked{"sibling_upstream_running"};
  return Trigger{};
}

}  // namespace tarvo_run_rules::workflow_rules
