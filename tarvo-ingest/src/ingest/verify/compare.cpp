#include "ingest/verify/compare.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tarvo_ingest::verify {

namespace {

// Halves go away from zero.
double round2(double x) { return std::round(x * 100) / 100; }

// The ratio is scaled by 10000 at once: scaled by 100 twice, 23 of 160
// (14.375 %) came out a little short of the half and rounded to 14.37.
double percentage(double part, double whole) { return std::round(part / whole * 10000) / 100; }

double value_at(const Totals& totals, const std::string& day, std::size_t index) {
  auto it = totals.find(day);
  if (it == totals.end() || index >= it->second.size()) return 0;
  return it->second[index];
}

struct Judgement {
  bool passed = false;
  std::optional<double> match_pct;
};

// Both numbers already rounded to two decimals.
Judgement judge(double source, double local, double tolerance) {
  if (source == 0) return {.passed = local == 0, .match_pct = std::nullopt};
  return {.passed = std::abs((local - source) / source) <= tolerance, .match_pct = percentage(local, source)};
}

CheckStatus status_of(const Judgement& j) { return j.passed ? CheckStatus::Passed : CheckStatus::Failed; }

}  // namespace

Comparison compare(const std::vector<std::string>& metrics, const Totals& source, const Totals& local,
                   std::string_view first_settling_day, double tolerance) {
  // Both maps are sorted by day text, which is date order for "%Y-%m-%d".
  std::set<std::string, std::less<>> day_set;
  for (const auto& [day, _] : source) day_set.insert(day);
  for (const auto& [day, _] : local) day_set.insert(day);
  const std::vector<std::string> days(day_set.begin(), day_set.end());

  bool any_settled = false;
  for (const auto& day : days) any_settled = any_settled || day < first_settling_day;

  Comparison out;
  out.metrics.reserve(metrics.size());
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    MetricCheck& metric = out.metrics.emplace_back();
    metric.name = metrics[i];
    metric.daily.reserve(days.size());
    double source_sum = 0;
    double local_sum = 0;
    for (const auto& day : days) {
      const double s = value_at(source, day, i);
      const double l = value_at(local, day, i);
      const bool settled = day < first_settling_day;
      if (settled) {
        source_sum += s;
        local_sum += l;
      }
      auto j = judge(round2(s), round2(l), tolerance);
      metric.daily.push_back(DayCheck{.day = day,
                                      .source = s,
                                      .local = l,
                                      .match_pct = j.match_pct,
                                      .status = settled ? status_of(j) : CheckStatus::Skipped});
    }
    metric.source = round2(source_sum);
    metric.local = round2(local_sum);
    auto total = judge(metric.source, metric.local, tolerance);
    metric.match_pct = total.match_pct;
    metric.status = any_settled ? status_of(total) : CheckStatus::Skipped;
  }

  if (!any_settled) {
    out.status = CheckStatus::Skipped;
  } else {
    bool all_passed = true;
    for (const auto& m : out.metrics) all_passed = all_passed && m.status == CheckStatus::Passed;
    out.status = all_passed ? CheckStatus::Passed : CheckStatus::Failed;
  }
  return out;
}

std::chrono::year_month_day settling_from(std::chrono::system_clock::time_point now, std::chrono::year_month_day day) {
  const auto today_utc = std::chrono::floor<std::chrono::days>(now);
  const auto given = std::chrono::sys_days(day);
  return std::chrono::year_month_day(std::min(today_utc, given));
}

}  // namespace tarvo_ingest::verify
