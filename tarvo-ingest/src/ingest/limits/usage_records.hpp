// ingest/limits/usage_records.hpp: the JSON records of rate-limit use: what a run
// counted against each of its budgets (the `limits` of its `job.done`
// event) and what a provider limiter holds right now (the source limits
// answer).
//
//   std::vector<std::pair<std::string, BudgetStats>> used{{"search", {.requests = 12}}};
//   event["limits"] = budget_stats_json(used);       // {"search":{"requests":12,...}}
//   row = limiter_usage_json(limiter.usage(), now);  // {"windows":[...],"concurrent":4,...}
//
// The writers only shape what they are given; the counting belongs to the
// limiter. Times are RFC 3339 in UTC written "+00:00", with a three-digit
// fraction only when the milliseconds are not zero.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::limits {

using TimePoint = std::chrono::system_clock::time_point;

// One run's use of one budget.
struct BudgetStats {
  std::uint64_t requests = 0;
  std::uint64_t throttles = 0;
  std::uint64_t waited_ms = 0;
  // The smallest remaining-requests figure seen with a counted request;
  // none when the provider never gave one.
  std::optional<std::uint32_t> fewest_left{};

  bool operator==(const BudgetStats&) const = default;
};

// One rate window of a budget as the limiter holds it now.
struct WindowUsage {
  std::uint32_t requests = 0;          // requests the window allows
  std::chrono::milliseconds length{};  // the window's length
  std::uint32_t used = 0;              // requests it counts now
  // When the oldest counted request was made; none when it counts none.
  std::optional<TimePoint> oldest{};

  bool operator==(const WindowUsage&) const = default;
};

// One budget of a provider limiter as it stands now.
struct LimiterUsage {
  std::vector<WindowUsage> windows{};
  std::optional<std::uint32_t> concurrent{};  // the limit on requests in flight, if any
  // Requests in flight; none unless the budget has a concurrency limit and
  // the limiter holds a gate for it.
  std::optional<std::uint32_t> in_use{};
  std::optional<TimePoint> cooldown_until{};  // the provider's cool-down, if one was asked for

  bool operator==(const LimiterUsage&) const = default;
};

// {"requests", "throttles", "waited_ms"[, "fewest_left"]}.
nlohmann::ordered_json to_json(const BudgetStats& stats);

// The `limits` object: one member per budget, in the order given (the order
// in which the run first counted against each).
nlohmann::ordered_json budget_stats_json(std::span<const std::pair<std::string, BudgetStats>> budgets);

// {"requests", "per", "used", "left"[, "freesAt"]}: `per` names the length
// ("second", "minute", "hour", "day", else "window"); `freesAt` is when the
// oldest counted request stops counting, with a margin of a sixtieth of the
// length (at least 1 ms).
nlohmann::ordered_json to_json(const WindowUsage& window);

// {"windows"[, "concurrent"][, "inUse"][, "cooldownUntil"]}; the cool-down
// is written only while it lies after `now`.
nlohmann::ordered_json limiter_usage_json(const LimiterUsage& usage, TimePoint now);

// One element of the source limits answer: {"name", "label", then the
// members of limiter_usage_json}.
nlohmann::ordered_json budget_usage_json(std::string_view name, std::string_view label, const LimiterUsage& usage,
                                         TimePoint now);

// "2025-01-31T12:00:00+00:00" or "2025-01-31T12:00:00.250+00:00".
std::string usage_time(TimePoint t);

}  // namespace tarvo_ingest::limits
