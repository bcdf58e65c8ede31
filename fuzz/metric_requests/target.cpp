// Fuzz target: the request bodies of the metric and query routes (range
// keys, preview, alert rules and criteria, the structured query request)
// and the checks behind them: a rule the store accepts has a condition the
// check can evaluate, and a `now` that reads writes back as the same instant.
#include "fuzz/target.hpp"

#include <cstdlib>

#include "decode/decoder.hpp"
#include "decode/query.hpp"
#include "engine/api/metric_routes.hpp"
#include "engine/api/query_routes.hpp"
#include "engine/control/alerts.hpp"
#include "engine/control/control_db.hpp"
#include "engine/metrics/alerts.hpp"

void fuzz::run_one(std::string_view input) {
  namespace ca = tarvo_engine::control::alerts;
  namespace alerts = tarvo_engine::metrics::alerts;
  namespace qr = tarvo_engine::api::query_routes;
  (void)decode::from_json<tarvo_engine::metrics::EvaluateRequest>(input);
  (void)decode::from_query<tarvo_engine::metrics::EvaluateRequest>(input);
  (void)decode::from_json<tarvo_engine::metrics::PreviewMetricRequest>(input);
  (void)decode::from_json<ca::AlertRulePatch>(input);
  (void)decode::from_json<qr::GovernedQueryRequest>(input);
  auto check = [](const std::string& kind, const std::string& op, double value, const std::optional<std::string>& unit,
                  const std::optional<std::string>& baseline, const std::string& period) {
    auto valid = ca::validate_rule({"rule", kind, op, value, unit, baseline, period, "day", "active"});
    if (!valid) return;
    if (!alerts::condition_from_parts(kind, op, valid->change_unit, valid->change_baseline, value)) std::abort();
    if (!alerts::parse_grain(period)) std::abort();
    (void)ca::describe_rule_condition(kind, op, value, valid->change_unit, valid->change_baseline, period);
  };
  if (auto in = decode::from_json<ca::AlertRuleInput>(input)) {
    (void)ca::validate_rule({in->name, in->condition_kind, in->op, in->value, in->change_unit, in->change_baseline,
                             in->period, in->notify_frequency.value_or("day"), in->status.value_or("active")});
    check(in->condition_kind, in->op, in->value, in->change_unit, in->change_baseline, in->period);
  }
  if (auto t = decode::from_json<ca::TestAlertCriteriaRequest>(input)) {
    check(t->condition_kind, t->op, t->value, t->change_unit, t->change_baseline, t->period);
  }
  if (auto at = qr::parse_rfc3339(input)) {
    auto again = qr::parse_rfc3339(tarvo_engine::control::timestamp(*at));
    if (!again || *again != *at) std::abort();
  }
}
