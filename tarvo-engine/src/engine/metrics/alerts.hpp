// engine/metrics/alerts.hpp: checking the alert rules of saved metrics.
//
//   metrics::alerts::tick(state, now);   // each scheduler pass, unless updates are held
//   auto r = metrics::alerts::check_alert_rule(env, rule, now, /*force=*/true);   // {outcome, rule}
//   auto t = metrics::alerts::test_alert_criteria(env, metric_id, criteria);      // stores nothing
//
// A rule is checked once per complete period of its grain (day, Monday-based
// week, calendar month) in the workspace's time zone: each new period
// records one check and the rule's state; a notice is a check marked
// notified, listed as an alert event. Blocking: run on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/alerts.hpp"
#include "engine/metrics/dates.hpp"
#include "engine/metrics/operations.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::metrics::alerts {

enum class Grain : std::uint8_t { Day, Week, Month };
std::expected<Grain, std::string> parse_grain(std::string_view period);

struct Condition {
  bool threshold = true;
  std::string op;
  bool percent = false;
  bool last_year = false;
  double value = 0;
};
std::expected<Condition, std::string> condition_from_parts(std::string_view kind, std::string_view op,
                                                           const std::optional<std::string>& unit,
                                                           const std::optional<std::string>& baseline, double value);

// Period arithmetic on calendar dates.
dates::Date period_end(dates::Date start, Grain g);
dates::Date prev_period_start(dates::Date start, Grain g);
dates::Date latest_complete_period_start(dates::Date today, Grain g);
// `count` complete period starts, oldest first, and the range covering them.
std::vector<dates::Date> complete_period_grid(dates::Date today, Grain g, std::size_t count,
                                              dates::DateRange* range = nullptr);

struct Evaluation {
  enum Kind : std::uint8_t { Ok, Firing, CantCheck } kind = CantCheck;
  std::optional<double> value;
  std::optional<double> baseline;
  std::string reason;
};
Evaluation evaluate_condition(const Condition& c, Grain g, const std::vector<std::optional<double>>& values,
                              std::size_t index);

bool is_due(const control::alerts::AlertRule& rule, dates::Date today, std::chrono::system_clock::time_point now);

struct CheckResponse {
  std::string outcome;  // not_due, baseline, ok, fired, renotified, recovered, still_firing, cant_check, out_of_sync
  control::alerts::AlertRule rule;
};
std::expected<CheckResponse, MetricError> check_alert_rule(MetricsEnv& env, const control::alerts::AlertRule& rule,
                                                           std::chrono::system_clock::time_point now, bool force);

// The alert rules of every saved metric built on `id` (its measures name it,
// directly or through other saved metrics) check again at once: called when
// `id` changed its definition or went.
std::expected<void, MetricError> recheck_readers(MetricsEnv& env, std::string_view id);

// Why the metric's inputs cannot be trusted now, first found in this order:
// a data-quality check failed in the last 7 days ("Data issue: ..."), a
// stored model it reads is unhealthy, an active source it reads needs
// signing in again or failed its last sync. None when all is well, or when
// the metric has no definition.
std::expected<std::optional<std::string>, MetricError> check_input_issue(MetricsEnv& env,
                                                                         const control::metrics::SavedMetric& metric,
                                                                         const SavedMetricsById& metrics,
                                                                         std::chrono::system_clock::time_point now);

struct CriteriaPoint {
  std::string period_start;
  std::optional<double> value;
  std::optional<double> baseline_value;
  std::string outcome;
  std::optional<std::string> reason;
};
struct CriteriaResult {
  bool computable = false;
  std::optional<std::string> error;
  std::string period;
  std::vector<CriteriaPoint> points;
};
std::expected<CriteriaResult, MetricError> test_alert_criteria(MetricsEnv& env, std::string_view metric_id,
                                                               const control::alerts::TestAlertCriteriaRequest& r);

std::string check_response_json(const CheckResponse& r);
std::string criteria_json(const CriteriaResult& r);

// The number of checks with an outcome other than not_due (at most 50 a
// pass). Logs its own failures ("metric alerts could not list active rules: {}").
std::uint64_t tick(api::EngineState& state, std::chrono::system_clock::time_point now);
std::uint64_t tick(MetricsEnv& env, std::chrono::system_clock::time_point now);

}  // namespace tarvo_engine::metrics::alerts
