// run_rules/policy.hpp: how a subscription's workflow may be run.
//
//   auto policy = policy::read_run_policy(R"({"trigger_mode":"per_event","max_concurrency":2})");
//   policy->max_hops;   // 16: every key left out keeps its default
//
// The policy is stored as JSON text (the `policy_json` column of the
// orchestrator store's subscriptions). Pure functions, safe from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "contracts/json_error.hpp"

namespace tarvo_run_rules::policy {

// "coalesce": one run at a time, later events wait for it; "per_event": a
// run per event, up to the policy's max_concurrency at once.
enum class TriggerMode { Coalesce, PerEvent };

struct RunPolicy {
  TriggerMode trigger_mode = TriggerMode::Coalesce;
  std::uint64_t min_interval_secs = 3600;
  std::uint64_t max_concurrency = 1;
  std::uint64_t silent_timeout_secs = 300;
  std::vector<std::uint64_t> backoff_secs{300, 900, 1800, 3600, 7200, 14400};
  std::uint32_t max_revisions = 5;
  std::uint32_t max_hops = 16;
  std::vector<std::uint64_t> approval_reminders_hours{24, 72};
  std::uint64_t wait_timeout_secs = 86400;
  bool auto_stop_on_failure = false;

  bool operator==(const RunPolicy&) const = default;
};

// Reads the JSON text of a policy: an object whose keys are all optional
// (unknown keys skipped, a repeated key refused) or an array of the values in
// declaration order. A trigger mode is the bare name or an object holding the
// name with the value null.
std::expected<RunPolicy, tarvo_contracts::JsonError> read_run_policy(std::string_view text);

}  // namespace tarvo_run_rules::policy
