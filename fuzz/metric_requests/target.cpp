// Fuzz target: the request bodies of the metric and query routes (range
// keys, preview, alert rules and criteria, the structured query request,
// the governed query) and the checks behind them: a rule the store accepts
// has a condition the check can evaluate, a `now` that reads and that the
// system clock holds writes back as the same instant, a governed period that
// resolves never ends before it starts, and the statements built from a
// governed request hold no NUL.
#include "fuzz/target.hpp"

#include <chrono>
#include <cstdlib>

#include "decode/decoder.hpp"
#include "decode/query.hpp"
#include "engine/api/metric_routes.hpp"
#include "engine/api/query_routes.hpp"
#include "engine/control/alerts.hpp"
#include "engine/control/control_db.hpp"
#include "engine/metrics/alerts.hpp"
#include "engine/metrics/query_data/measures.hpp"
#include "engine/metrics/query_data/request.hpp"
#include "engine/metrics/query_data/statements.hpp"
#include "sqltext/quote.hpp"

namespace {

void governed(const tarvo_engine::metrics::query_data::GovernedQueryRequest& g) {
  namespace qd = tarvo_engine::metrics::query_data;
  namespace m = tarvo_engine::metrics;
  if (qd::check_request(g)) return;
  auto period = qd::resolve_time_range(g.time_range, m::dates::Date(std::chrono::year(2025) / 3 / 16));
  if (!period) return;
  if (period->from > period->to) std::abort();
  (void)qd::comparison_mode(g.compare, *period);
  static const std::vector<tarvo_engine::control::metrics::SavedMetric> saved;
  m::MetricCatalog catalog;
  catalog.tables["models.events"] = {"event_name", "user_id", "vuid", "event_time", "source_id", "properties"};
  catalog.tables["models.ads"] = {"v_date", "v_spend", "v_clicks", "v_impressions", "v_ad_platform"};
  catalog.tables["models.customers"] = {"vuid", "primary_email", "properties"};
  std::vector<qd::GovernedMeasure> measures;
  for (std::size_t i = 0; i < g.measures.size(); ++i) {
    auto r = qd::resolve_measure(g.measures[i], i, saved, g.filters, catalog.event_keys);
    if (!r) return;
    measures.push_back(std::move(*r));
  }
  if (g.breakdowns.empty()) {
    auto sql = qd::series_sql(measures, period->from, period->to, std::nullopt, catalog, {});
    if (sql && sqltext::has_nul(*sql)) std::abort();
  } else {
    auto b = qd::breakdown_sql(measures, g.breakdowns, period->from, period->to, std::nullopt, catalog);
    if (b && sqltext::has_nul(b->sql)) std::abort();
  }
}

}  // namespace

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
  if (auto g = decode::from_json<tarvo_engine::metrics::query_data::GovernedQueryRequest>(input)) governed(*g);
  if (auto at = qr::parse_rfc3339(input)) {
    // A `now` is read to any year of four digits, and the control database
    // writes a time of the system clock, which holds about 292 years either
    // side of 1970: only a time it holds is written back.
    using std::chrono::system_clock;
    const auto earliest = std::chrono::ceil<std::chrono::seconds>(system_clock::time_point::min());
    const auto latest = std::chrono::floor<std::chrono::seconds>(system_clock::time_point::max());
    if (*at >= earliest && *at <= latest) {
      auto again = qr::parse_rfc3339(tarvo_engine::control::timestamp(*at));
      if (!again || *again != *at) std::abort();
    }
  }
}
