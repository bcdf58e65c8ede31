#include "ingest/limits/usage_records.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo_ingest::limits {
namespace {

using Json = nlohmann::ordered_json;

std::string_view per_name(std::chrono::milliseconds length) {
  switch (length.count()) {
    case 1'000:
      return "second";
    case 60'000:
      return "minute";
    case 3'600'000:
      return "hour";
    case 86'400'000:
      return "day";
    default:
      return "window";
  }
}

// Requests are counted by the limiter's clock while the provider counts by
// its own; the margin keeps a caller from retrying a moment too early.
std::chrono::milliseconds margin(std::chrono::milliseconds length) {
  return std::max(std::chrono::milliseconds(1), length / 60);
}

}  // namespace

std::string usage_time(TimePoint t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss clock{ms - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (auto fraction = clock.subseconds().count(); fraction != 0) text += fmt::format(".{:03}", fraction);
  text += "+00:00";
  return text;
}

Json to_json(const BudgetStats& stats) {
  Json out = Json::object();
  out["requests"] = stats.requests;
  out["throttles"] = stats.throttles;
  out["waited_ms"] = stats.waited_ms;
  if (stats.fewest_left) out["fewest_left"] = *stats.fewest_left;
  return out;
}

Json budget_stats_json(std::span<const std::pair<std::string, BudgetStats>> budgets) {
  Json out = Json::object();
  for (const auto& [name, stats] : budgets) out[name] = to_json(stats);
  return out;
}

Json to_json(const WindowUsage& window) {
  Json out = Json::object();
  out["requests"] = window.requests;
  out["per"] = per_name(window.length);
  out["used"] = window.used;
  out["left"] = window.used >= window.requests ? 0u : window.requests - window.used;
  if (window.used > 0 && window.oldest) {
    out["freesAt"] = usage_time(*window.oldest + window.length + margin(window.length));
  }
  return out;
}

Json limiter_usage_json(const LimiterUsage& usage, TimePoint now) {
  Json out = Json::object();
  Json windows = Json::array();
  for (const auto& w : usage.windows) windows.push_back(to_json(w));
  out["windows"] = std::move(windows);
  if (usage.concurrent) {
    out["concurrent"] = *usage.concurrent;
    if (usage.in_use) out["inUse"] = *usage.in_use;
  }
  if (usage.cooldown_until && *usage.cooldown_until > now) out["cooldownUntil"] = usage_time(*usage.cooldown_until);
  return out;
}

Json budget_usage_json(std::string_view name, std::string_view label, const LimiterUsage& usage, TimePoint now) {
  Json out = Json::object();
  out["name"] = name;
  out["label"] = label;
  Json members = limiter_usage_json(usage, now);
  for (auto& [key, value] : members.items()) out[key] = std::move(value);
  return out;
}

}  // namespace tarvo_ingest::limits
