#include "engine/metrics/alerts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/metrics/compiler.hpp"
#include "engine/metrics/spec.hpp"
#include "engine/state/engine_state.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics::alerts {

namespace {

namespace ca = control::alerts;
namespace cm = control::metrics;
using Unexpected = std::unexpected<MetricError>;
using std::chrono::days;
using std::chrono::sys_days;

constexpr const char* kTarget = "tarvo_engine::metrics";
constexpr std::uint64_t kChecksPerPass = 50;

MetricError invalid(std::string sentence) { return errs::failure(MetricErrorKind::Invalid, std::move(sentence)); }
MetricError from_store(control::metrics::MetricStoreError e) {
  return errs::failure(
      e.kind == cm::MetricStoreErrorKind::Invalid ? MetricErrorKind::Invalid : MetricErrorKind::Storage,
      std::move(e.error));
}

dates::Date add_days(dates::Date d, int n) { return dates::Date(sys_days(d) + days(n)); }

dates::Date first_of_month(dates::Date d) { return d.year() / d.month() / std::chrono::day(1); }

// "2026-03-02T09:00:00Z", "…+00:00", with or without a fraction; none when
// the text is not such a time.
std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  std::string t(text);
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return std::nullopt;
  std::string_view rest = std::string_view(t).substr(static_cast<std::size_t>(used));
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  int offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (rest[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  dates::Date day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                  std::chrono::day(static_cast<unsigned>(d))};
  if (!day.ok()) return std::nullopt;
  return std::chrono::system_clock::time_point(sys_days(day)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) - std::chrono::minutes(offset);
}

spec::MetricTimeGrain series_grain(Grain g) {
  switch (g) {
    case Grain::Week:
      return spec::MetricTimeGrain::Week;
    case Grain::Month:
      return spec::MetricTimeGrain::Month;
    default:
      return spec::MetricTimeGrain::Day;
  }
}

std::size_t check_grid_length(const Condition& c, Grain g) {
  if (c.threshold) return 2;
  if (!c.last_year) return 3;
  return g == Grain::Day ? 366 : g == Grain::Week ? 54 : 14;
}

std::size_t preview_grid_length(const Condition& c, Grain g) {
  if (c.threshold) return 30;
  if (!c.last_year) return 31;
  return g == Grain::Day ? 394 : g == Grain::Week ? 82 : 42;
}

// Whether a period without rows has the value 0: the series holds only the
// periods that have rows, and an event count or sum over none is 0, which
// is the value a "below" or "falls" rule exists for. An average, an extreme,
// a ratio or a statistic over time has no value without rows.
// A measure that stands for a saved metric as it is (no aggregation or
// statistic of its own) is read as that metric is.
bool zero_without_rows(const decode::Node& definition, const SavedMetricsById* saved, int depth = 0) {
  auto read = spec::parse_metric_spec(definition);
  if (!read) return false;
  const auto* output = std::get_if<spec::MeasureOutput>(&read->metric_output.output);
  if (output == nullptr) return false;
  for (const auto& m : read->measures) {
    if (m.id() != output->measure_id) continue;
    if (const auto* r = std::get_if<spec::MetricMeasure>(&m.measure)) {
      if (r->aggregation || r->calendar_average || r->over_time || depth > 8) return false;
      if (r->metric_copy) return zero_without_rows(*r->metric_copy, saved, depth + 1);
      if (saved == nullptr) return false;
      auto found = saved->find(r->metric_id);
      if (found == saved->end() || !found->second.definition) return false;
      auto tree = decode::read_json(*found->second.definition);
      return tree && zero_without_rows(*tree, saved, depth + 1);
    }
    const auto* e = std::get_if<spec::EventMeasure>(&m.measure);
    if (e == nullptr || e->over_time) return false;
    const auto kind = event_aggregation(e->aggregation);
    return kind != EventAggregation::Statistic && kind != EventAggregation::Unknown;
  }
  return false;
}

std::vector<std::optional<double>> align(const std::vector<dates::Date>& grid,
                                         const std::vector<MetricSeriesPoint>& series, bool zero_when_missing) {
  std::map<std::string, double> by_date;
  for (const auto& p : series) {
    if (!std::isfinite(p.value)) continue;
    auto d = dates::parse_date(std::string_view(p.date).substr(0, 10));
    if (!d) continue;
    by_date[dates::format_date(*d)] = p.value;
  }
  std::vector<std::optional<double>> out;
  out.reserve(grid.size());
  for (const auto& d : grid) {
    auto it = by_date.find(dates::format_date(d));
    if (it != by_date.end()) {
      out.emplace_back(it->second);
    } else {
      out.push_back(zero_when_missing ? std::optional<double>(0.0) : std::nullopt);
    }
  }
  return out;
}

std::string cut_reason(std::string_view reason) {
  std::string text(text::trim_unicode(reason));
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 499) cut = i;
    ++chars;
  }
  if (chars <= 500) return text;
  return text.substr(0, cut) + "\u2026";
}

enum class Transition : std::uint8_t { None, Baseline, Fired, Renotify, Recovered };

// `ok_before`: the last period judged before the rule could not be checked
// was ok.
Transition transition_of(const std::optional<std::string>& previous, const Evaluation& e,
                         const std::optional<std::string>& last_notified_at, std::string_view frequency,
                         std::chrono::system_clock::time_point now, bool ok_before) {
  if (e.kind == Evaluation::CantCheck) return Transition::None;
  if (!previous || *previous == "out_of_sync") return Transition::Baseline;
  if (e.kind == Evaluation::Firing) {
    std::chrono::seconds interval = frequency == "hour"   ? std::chrono::seconds(3600)
                                    : frequency == "week" ? std::chrono::seconds(604800)
                                                          : std::chrono::seconds(86400);
    // A notification stamped after now was sent while the clock ran ahead:
    // it tells nothing of how long ago it went, and waiting for the clock to
    // catch up with it would keep a firing rule silent for as long as the
    // clock was ahead. Each period is still told at most once.
    const bool told_lately = [&] {
      if (!last_notified_at) return false;
      auto t = parse_time(*last_notified_at);
      return t && *t <= now && now - *t < interval;
    }();
    // A period that could not be checked between two firing ones is no
    // recovery: the rule tells again only as often as it was asked to. One
    // that came after an ok period stands between a recovery and a new
    // firing, which is told.
    if (*previous == "cant_check" && told_lately && !ok_before) return Transition::None;
    if (*previous != "firing") return Transition::Fired;
    if (told_lately) return Transition::None;
    return Transition::Renotify;
  }
  return *previous == "firing" ? Transition::Recovered : Transition::None;
}

std::optional<std::string> transition_text(Transition t) {
  switch (t) {
    case Transition::Baseline:
      return "baseline";
    case Transition::Fired:
      return "fired";
    case Transition::Renotify:
      return "renotify";
    case Transition::Recovered:
      return "recovered";
    default:
      return std::nullopt;
  }
}

std::expected<CheckResponse, MetricError> read_back(MetricsEnv& env, const ca::AlertRule& rule, std::string outcome) {
  auto back = ca::alert_rule(*env.control, rule.id);
  if (!back) return Unexpected(from_store(std::move(back.error())));
  return CheckResponse{std::move(outcome), *back ? std::move(**back) : rule};
}

// Keeps the notification columns and the triggered count of the rule.
ca::AlertRuleStateUpdate keeping(const ca::AlertRule& rule, std::string now) {
  ca::AlertRuleStateUpdate u;
  u.state = rule.state;
  u.state_reason = rule.state_reason;
  u.last_checked_at = std::move(now);
  u.last_period_start = rule.last_period_start;
  u.last_value = rule.last_value;
  u.last_fired_at = rule.last_fired_at;
  u.last_notified_at = rule.last_notified_at;
  u.triggered_count = rule.triggered_count;
  // Written only over the rule as it was read: an edit meanwhile stands.
  u.read_updated_at = rule.updated_at;
  return u;
}

std::expected<std::optional<cm::SavedMetric>, MetricError> load_metric(MetricsEnv& env, std::string_view id) {
  auto m = cm::saved_metric(*env.control, id);
  if (!m) return Unexpected(from_store(std::move(m.error())));
  return std::move(*m);
}

std::expected<SavedMetricsById, MetricError> all_by_id(MetricsEnv& env) {
  auto all = cm::saved_metrics(*env.control);
  if (!all) return Unexpected(from_store(std::move(all.error())));
  SavedMetricsById out;
  for (auto& m : *all) out.emplace(m.id, std::move(m));
  return out;
}

// The metric's series over the grid, or the reason it cannot be computed.
struct GridSeries {
  bool computable = false;
  std::optional<std::string> error;
  std::vector<std::optional<double>> values;
};

std::expected<GridSeries, MetricError> grid_series(MetricsEnv& env, duck::Connection& reader,
                                                   const cm::SavedMetric& metric, const decode::Node& definition,
                                                   const MetricCatalog& catalog, const SavedMetricsById& saved,
                                                   const std::vector<dates::Date>& grid, const dates::DateRange& range,
                                                   Grain g) {
  // A check reads the series alone.
  auto series = run_metric_series(reader, definition, metric.format, range, series_grain(g), catalog, saved, metric.id,
                                  env.statement_limit, false);
  if (!series) return Unexpected(std::move(series.error()));
  GridSeries out;
  out.computable = series->computable;
  if (!series->computable) {
    out.error = series->reason;
    return out;
  }
  out.values = align(grid, series->series, zero_without_rows(definition, &saved));
  return out;
}

}  // namespace

std::expected<Grain, std::string> parse_grain(std::string_view period) {
  if (period == "day") return Grain::Day;
  if (period == "week") return Grain::Week;
  if (period == "month") return Grain::Month;
  return std::unexpected(fmt::format(R"(Alert period must be day, week, or month; got "{}".)", period));
}

std::expected<Condition, std::string> condition_from_parts(std::string_view kind, std::string_view op,
                                                           const std::optional<std::string>& unit,
                                                           const std::optional<std::string>& baseline, double value) {
  if (!std::isfinite(value)) return std::unexpected("Alert value must be finite.");
  Condition c;
  c.op = std::string(op);
  c.value = value;
  if (kind == "threshold") {
    if (op != "above" && op != "below") return std::unexpected(fmt::format(R"(Invalid threshold operator "{}".)", op));
    return c;
  }
  if (kind == "change") {
    c.threshold = false;
    if (!(value > 0)) return std::unexpected("Change alert value must be greater than 0.");
    if (op != "rises" && op != "falls" && op != "changes")
      return std::unexpected(fmt::format(R"(Invalid change operator "{}".)", op));
    if (unit != "percent" && unit != "absolute")
      return std::unexpected("Change alert unit must be percent or absolute.");
    if (baseline != "previous_period" && baseline != "same_period_last_year")
      return std::unexpected("Change alert baseline must be previous_period or same_period_last_year.");
    c.percent = unit == "percent";
    c.last_year = baseline == "same_period_last_year";
    return c;
  }
  return std::unexpected(fmt::format(R"(Invalid condition kind "{}".)", kind));
}

dates::Date period_end(dates::Date start, Grain g) {
  switch (g) {
    case Grain::Day:
      return add_days(start, 1);
    case Grain::Week:
      return add_days(start, 7);
    default:
      return first_of_month(start) + std::chrono::months(1);
  }
}

dates::Date prev_period_start(dates::Date start, Grain g) {
  switch (g) {
    case Grain::Day:
      return add_days(start, -1);
    case Grain::Week:
      return add_days(start, -7);
    default:
      return first_of_month(start) - std::chrono::months(1);
  }
}

dates::Date latest_complete_period_start(dates::Date today, Grain g) {
  switch (g) {
    case Grain::Day:
      return add_days(today, -1);
    case Grain::Week: {
      std::chrono::weekday wd{sys_days(today)};
      int since_monday = static_cast<int>((wd.c_encoding() + 6) % 7);
      return add_days(today, -since_monday - 7);
    }
    default:
      return first_of_month(today) - std::chrono::months(1);
  }
}

std::vector<dates::Date> complete_period_grid(dates::Date today, Grain g, std::size_t count, dates::DateRange* range) {
  count = std::max<std::size_t>(count, 1);
  std::vector<dates::Date> grid;
  grid.reserve(count);
  dates::Date d = latest_complete_period_start(today, g);
  for (std::size_t i = 0; i < count; ++i) {
    grid.push_back(d);
    d = prev_period_start(d, g);
  }
  std::reverse(grid.begin(), grid.end());
  if (range != nullptr) {
    range->from = dates::format_date(grid.front());
    range->to = dates::format_date(add_days(period_end(grid.back(), g), -1));
  }
  return grid;
}

// How far a metric's value may lie from a bound and still be on it, relative
// to the values (at least 1): far below a cent, far above a double's error.
constexpr double kSlack = 1e-12;

Evaluation evaluate_condition(const Condition& c, Grain g, const std::vector<std::optional<double>>& values,
                              std::size_t index) {
  Evaluation e;
  if (index >= values.size()) {
    e.reason = "No period available to evaluate";
    return e;
  }
  auto v = values[index];
  if (!v || !std::isfinite(*v)) {
    e.reason = "No value for this period";
    return e;
  }
  // The values are decimals held as doubles, summed in binary (0.10 and 0.20
  // are 0.30000000000000004, and less 0.30 they are 5.6e-17): a value or a
  // change that lies within that error of the rule's value, or of 0, is on
  // it, not beyond it.
  if (c.threshold) {
    const double slack = kSlack * std::max({std::abs(*v), std::abs(c.value), 1.0});
    bool firing = c.op == "above" ? *v - c.value > slack : c.value - *v > slack;
    e.kind = firing ? Evaluation::Firing : Evaluation::Ok;
    e.value = v;
    return e;
  }
  std::size_t back = !c.last_year ? 1 : g == Grain::Day ? 364 : g == Grain::Week ? 52 : 12;
  std::optional<double> d;
  if (index >= back) d = values[index - back];
  if (!d || !std::isfinite(*d)) {
    e.reason = c.last_year ? "No value for the same period last year" : "No value for the previous period";
    return e;
  }
  double h = *v - *d;
  if (c.percent) {
    if (std::abs(*d) <= kSlack) {
      e.reason = "The comparison period is 0, so a % change cannot be measured";
      return e;
    }
    // Scaled before the division, so that a change of exactly the rule's
    // percent (100 to 107 against 7) is that number, not a hair above it.
    h = (*v - *d) * 100 / std::abs(*d);
  }
  double compared = c.op == "rises" ? h : c.op == "falls" ? -h : std::abs(h);
  double slack = kSlack * std::max({std::abs(*v), std::abs(*d), 1.0});
  if (c.percent) slack = slack * 100 / std::abs(*d);
  e.kind = compared - c.value > slack ? Evaluation::Firing : Evaluation::Ok;
  e.value = v;
  e.baseline = d;
  return e;
}

namespace {

// Whether the rule was last checked at a time after `now`: the clock was
// put back since, and the period the rule holds may not have ended yet.
bool checked_later(const ca::AlertRule& rule, std::chrono::system_clock::time_point now) {
  if (!rule.last_checked_at) return false;
  auto checked = parse_time(*rule.last_checked_at);
  return checked && now < *checked;
}

}  // namespace

bool is_due(const ca::AlertRule& rule, dates::Date today, std::chrono::system_clock::time_point now) {
  if (rule.status != "active") return false;
  auto g = parse_grain(rule.period);
  if (!g) return false;
  if (!rule.last_period_start) return true;
  auto last = dates::parse_date(*rule.last_period_start);
  if (!last) return true;
  dates::Date next = period_end(*last, *g);
  dates::Date after = period_end(next, *g);
  if (sys_days(today) >= sys_days(after)) return true;
  // A period held that has not ended by today was judged while the clock
  // ran ahead: the rule is due now, not once the clock has caught up.
  if (sys_days(next) > sys_days(today) && checked_later(rule, now)) return true;
  if (*g == Grain::Day) return false;
  // A week or month still running is looked at once a day, which refreshes
  // only the time of the last check.
  std::optional<std::chrono::system_clock::time_point> checked;
  if (rule.last_checked_at) checked = parse_time(*rule.last_checked_at);
  if (checked && now - *checked < std::chrono::seconds(86400)) return false;
  return sys_days(next) < sys_days(today);
}

namespace {

// The warehouse reader, the catalog and the saved metrics one pass shares
// between its checks: opened and read by the first check that needs them,
// since reading them costs more than a day's series.
struct PassCatalog {
  std::optional<duck::Connection> reader;
  std::optional<MetricCatalog> catalog;
  std::optional<SavedMetricsById> metrics;
};

std::expected<const SavedMetricsById*, MetricError> metrics_of(MetricsEnv& env, PassCatalog& pass) {
  if (!pass.metrics) {
    auto read = all_by_id(env);
    if (!read) return Unexpected(std::move(read.error()));
    pass.metrics = std::move(*read);
  }
  return &*pass.metrics;
}

std::expected<const MetricCatalog*, MetricError> catalog_of(MetricsEnv& env, PassCatalog& pass) {
  if (!pass.catalog) {
    if (!pass.reader) {
      auto reader = env.reader();
      if (!reader) return Unexpected(errs::failure(MetricErrorKind::Warehouse, std::move(reader.error())));
      pass.reader.emplace(std::move(*reader));
    }
    auto read = workspace_catalog(env, *pass.reader);
    if (!read) return Unexpected(std::move(read.error()));
    pass.catalog = std::move(*read);
  }
  return &*pass.catalog;
}

// A check that has come as far as its metric's series: what the rest of it
// needs once the series is read.
struct SeriesWait {
  const ca::AlertRule* rule = nullptr;
  Condition condition;
  Grain grain = Grain::Day;
  std::vector<dates::Date> grid;
  std::string period_start;
  // Whether a period the series does not hold counts 0.
  bool zero_when_missing = false;
  // The input issue that answers the check without a series.
  std::optional<std::string> issue;
  // The series to read, or why the metric cannot be computed.
  std::expected<CompiledSeries, std::string> compiled = std::unexpected(std::string());
};

// The first half of a check: every answer that needs no series, or the
// check waiting for its series.
std::expected<std::variant<CheckResponse, SeriesWait>, MetricError> begin_check(
    MetricsEnv& env, const ca::AlertRule& rule, std::chrono::system_clock::time_point now, bool force,
    PassCatalog& pass) {
  const std::string now_text = control::timestamp(now);
  if (!force && rule.status != "active") return CheckResponse{"not_due", rule};
  auto metric = load_metric(env, rule.metric_id);
  if (!metric) return Unexpected(std::move(metric.error()));
  auto out_of_sync = [&](std::string reason) -> std::expected<CheckResponse, MetricError> {
    auto u = keeping(rule, now_text);
    u.state = "out_of_sync";
    u.state_reason = std::move(reason);
    if (auto w = ca::update_alert_rule_state(*env.control, rule.id, u); !w) return Unexpected(from_store(w.error()));
    return read_back(env, rule, "out_of_sync");
  };
  if (!*metric) return out_of_sync("The metric this alert watches was deleted.");
  const cm::SavedMetric& m = **metric;
  std::optional<decode::Node> definition;
  if (m.definition) {
    if (auto tree = decode::read_json(*m.definition)) definition = std::move(*tree);
  }
  if (!definition) {
    constexpr const char* kNoDefinition = "This metric does not have a query definition yet.";
    // A rule already out of sync for this reason has nothing new to say: it
    // is not counted as a check of the pass, so such rules never hold back
    // the rules after them.
    if (!force && rule.state == "out_of_sync" && rule.state_reason == kNoDefinition) {
      if (auto w = ca::update_alert_rule_state(*env.control, rule.id, keeping(rule, now_text)); !w)
        return Unexpected(from_store(w.error()));
      return read_back(env, rule, "not_due");
    }
    return out_of_sync(kNoDefinition);
  }
  auto read = catalog_of(env, pass);
  if (!read) return Unexpected(std::move(read.error()));
  const MetricCatalog* catalog = *read;
  dates::Date today = workspace_today(catalog->time_zone, now);
  if (!force && !is_due(rule, today, now)) return CheckResponse{"not_due", rule};
  auto g = parse_grain(rule.period);
  if (!g) return Unexpected(invalid(std::move(g.error())));
  auto condition =
      condition_from_parts(rule.condition_kind, rule.op, rule.change_unit, rule.change_baseline, rule.value);
  if (!condition) return Unexpected(invalid(std::move(condition.error())));
  dates::DateRange range;
  auto grid = complete_period_grid(today, *g, check_grid_length(*condition, *g), &range);
  std::string period_start = dates::format_date(grid.back());
  // A period checked before, or one before it (a change of the workspace's
  // zone can move the latest complete period back a day), is not judged
  // again: the rule keeps the later period it holds. Unless the clock was
  // put back since the last check: the later period was judged while the
  // clock ran ahead, and the rule goes on from today's.
  const bool earlier = rule.last_period_start && period_start < *rule.last_period_start;
  if (rule.last_period_start && period_start <= *rule.last_period_start && !(earlier && checked_later(rule, now))) {
    if (auto w = ca::update_alert_rule_state(*env.control, rule.id, keeping(rule, now_text)); !w)
      return Unexpected(from_store(w.error()));
    return read_back(env, rule, "not_due");
  }
  auto metrics = metrics_of(env, pass);
  if (!metrics) return Unexpected(std::move(metrics.error()));
  auto issue = check_input_issue(env, m, **metrics, now);
  if (!issue) return Unexpected(std::move(issue.error()));
  SeriesWait wait{.rule = &rule,
                  .condition = std::move(*condition),
                  .grain = *g,
                  .grid = std::move(grid),
                  .period_start = std::move(period_start),
                  .zero_when_missing = zero_without_rows(*definition, *metrics),
                  .issue = std::move(*issue)};
  // A check reads the series alone, without the total.
  if (!wait.issue)
    wait.compiled = compile_metric_series(*definition, m.format, range, series_grain(*g), *catalog, **metrics, m.id);
  return wait;
}

// The evaluation of a waiting check from its series' points, or from why
// they could not be read.
Evaluation evaluation_of(const SeriesWait& wait, const std::expected<MetricSeriesResult, MetricError>* alone,
                         const std::vector<MetricSeriesPoint>* together) {
  Evaluation e;
  if (wait.issue) {
    e.reason = *wait.issue;
    return e;
  }
  if (!wait.compiled) {
    e.reason = wait.compiled.error();
    return e;
  }
  const std::vector<MetricSeriesPoint>* points = together;
  if (alone != nullptr) {
    if (!(*alone)->computable) {
      e.reason = (*alone)->reason.value_or("Metric could not be computed.");
      return e;
    }
    points = &(*alone)->series;
  }
  return evaluate_condition(wait.condition, wait.grain, align(wait.grid, *points, wait.zero_when_missing),
                            wait.grid.size() - 1);
}

// Whether a recorded check found the rule ok. A baseline's row keeps the
// values it was judged on, under the rule as it stands (an edit of the
// condition starts the checks afresh).
bool judged_ok(const ca::AlertRuleCheck& check, const Condition& c, Grain g) {
  if (check.outcome != "baseline") return check.outcome == "ok";
  if (c.threshold) return evaluate_condition(c, g, {check.value}, 0).kind == Evaluation::Ok;
  const std::size_t back = !c.last_year ? 1 : g == Grain::Day ? 364 : g == Grain::Week ? 52 : 12;
  std::vector<std::optional<double>> values(back + 1);
  values.front() = check.baseline_value;
  values.back() = check.value;
  return evaluate_condition(c, g, values, back).kind == Evaluation::Ok;
}

// The second half: the evaluation recorded, as a check row and the rule's
// new state.
std::expected<CheckResponse, MetricError> finish_check(MetricsEnv& env, const SeriesWait& wait, Evaluation e,
                                                       std::chrono::system_clock::time_point now) {
  const ca::AlertRule& rule = *wait.rule;
  const std::string now_text = control::timestamp(now);
  const std::string& period_start = wait.period_start;
  const bool has_issue = wait.issue.has_value();
  if (e.kind == Evaluation::CantCheck) e.reason = cut_reason(e.reason);
  const bool baselining = !rule.last_period_start || !rule.state || *rule.state == "out_of_sync";
  std::optional<std::string> previous = baselining ? std::nullopt : rule.state;
  // A firing after a period that could not be checked: whether the rule
  // was ok before that period, as the checks recorded it.
  bool ok_before = false;
  if (previous == "cant_check" && e.kind == Evaluation::Firing) {
    auto checks = ca::alert_rule_checks(*env.control, rule.id, 200);
    if (!checks) return Unexpected(from_store(std::move(checks.error())));
    auto judged = std::find_if(checks->begin(), checks->end(), [&](const ca::AlertRuleCheck& c) {
      return c.period_start < period_start && c.outcome != "cant_check";
    });
    if (judged != checks->end()) ok_before = judged_ok(*judged, wait.condition, wait.grain);
  }
  Transition t = transition_of(previous, e, rule.last_notified_at, rule.notify_frequency, now, ok_before);
  const char* evaluated = e.kind == Evaluation::Ok ? "ok" : e.kind == Evaluation::Firing ? "firing" : "cant_check";
  ca::NewAlertRuleCheck check;
  check.rule_id = rule.id;
  check.period_start = period_start;
  check.outcome = t == Transition::Baseline ? "baseline" : evaluated;
  if (e.kind != Evaluation::CantCheck) {
    check.value = e.value;
    check.baseline_value = e.baseline;
  } else {
    check.reason = e.reason;
  }
  check.transition = transition_text(t);
  check.notified =
      t == Transition::Fired || t == Transition::Renotify || (t == Transition::Recovered && rule.notify_recovery);
  check.checked_at = now_text;
  auto inserted = ca::insert_alert_rule_check(*env.control, check);
  if (!inserted) {
    // The rule went while the series was read, with its metric: the check
    // has nothing left to record on and answers as one begun after the
    // delete, with the rule as it was handed in.
    auto still = ca::alert_rule(*env.control, rule.id);
    if (still && !*still) return CheckResponse{"out_of_sync", rule};
    return Unexpected(from_store(std::move(inserted.error())));
  }
  ca::AlertRuleStateUpdate u = keeping(rule, now_text);
  u.state = evaluated;
  u.state_reason = e.kind == Evaluation::CantCheck ? std::optional<std::string>(e.reason) : std::nullopt;
  u.last_period_start = period_start;
  u.last_value = e.kind == Evaluation::CantCheck ? std::nullopt : e.value;
  std::string outcome;
  if (*inserted) {
    if (t == Transition::Fired || t == Transition::Renotify) {
      u.last_fired_at = now_text;
      u.last_notified_at = now_text;
      ++u.triggered_count;
    } else if (t == Transition::Recovered && rule.notify_recovery) {
      u.last_notified_at = now_text;
    }
    switch (t) {
      case Transition::Baseline:
        outcome = "baseline";
        break;
      case Transition::Fired:
        outcome = "fired";
        break;
      case Transition::Renotify:
        outcome = "renotified";
        break;
      case Transition::Recovered:
        outcome = "recovered";
        break;
      default:
        outcome = e.kind == Evaluation::Ok ? "ok" : e.kind == Evaluation::Firing ? "still_firing" : "cant_check";
    }
  } else {
    // The period was recorded before: one notice per rule and period. An
    // input issue is answered as such all the same.
    outcome = has_issue ? "cant_check" : baselining ? "baseline" : "not_due";
  }
  if (auto w = ca::update_alert_rule_state(*env.control, rule.id, u); !w) return Unexpected(from_store(w.error()));
  return read_back(env, rule, std::move(outcome));
}

// A whole check, its series read alone.
std::expected<CheckResponse, MetricError> check_rule(MetricsEnv& env, const ca::AlertRule& rule,
                                                     std::chrono::system_clock::time_point now, bool force,
                                                     PassCatalog& pass) {
  auto begun = begin_check(env, rule, now, force, pass);
  if (!begun) return Unexpected(std::move(begun.error()));
  if (auto* answered = std::get_if<CheckResponse>(&*begun)) return std::move(*answered);
  const SeriesWait& wait = std::get<SeriesWait>(*begun);
  std::optional<std::expected<MetricSeriesResult, MetricError>> alone;
  if (!wait.issue && wait.compiled) {
    alone = read_metric_series(*pass.reader, *wait.compiled, env.statement_limit, false);
    if (!*alone) return Unexpected(std::move(alone->error()));
  }
  return finish_check(env, wait, evaluation_of(wait, alone ? &*alone : nullptr, nullptr), now);
}

}  // namespace

std::expected<CheckResponse, MetricError> check_alert_rule(MetricsEnv& env, const ca::AlertRule& rule,
                                                           std::chrono::system_clock::time_point now, bool force) {
  PassCatalog own;
  return check_rule(env, rule, now, force, own);
}

std::expected<CriteriaResult, MetricError> test_alert_criteria(MetricsEnv& env, std::string_view metric_id,
                                                               const ca::TestAlertCriteriaRequest& r) {
  auto g = parse_grain(r.period);
  if (!g) return Unexpected(invalid(std::move(g.error())));
  auto condition = condition_from_parts(r.condition_kind, r.op, r.change_unit, r.change_baseline, r.value);
  if (!condition) return Unexpected(invalid(std::move(condition.error())));
  auto metric = load_metric(env, metric_id);
  if (!metric) return Unexpected(std::move(metric.error()));
  if (!*metric) return Unexpected(invalid("Saved metric not found."));
  CriteriaResult out;
  out.period = r.period;
  std::optional<decode::Node> definition;
  if ((*metric)->definition) {
    if (auto tree = decode::read_json(*(*metric)->definition)) definition = std::move(*tree);
  }
  if (!definition) {
    out.error = "This metric does not have a query definition yet.";
    return out;
  }
  auto reader = env.reader();
  if (!reader) return Unexpected(errs::failure(MetricErrorKind::Warehouse, std::move(reader.error())));
  auto catalog = workspace_catalog(env, *reader);
  if (!catalog) return Unexpected(std::move(catalog.error()));
  dates::Date today = workspace_today(catalog->time_zone, env.now());
  dates::DateRange range;
  auto grid = complete_period_grid(today, *g, preview_grid_length(*condition, *g), &range);
  auto saved = all_by_id(env);
  if (!saved) return Unexpected(std::move(saved.error()));
  auto series = grid_series(env, *reader, **metric, *definition, *catalog, *saved, grid, range, *g);
  if (!series) return Unexpected(std::move(series.error()));
  if (!series->computable) {
    out.error = series->error;
    return out;
  }
  out.computable = true;
  std::size_t shown = std::min<std::size_t>(30, grid.size());
  for (std::size_t i = grid.size() - shown; i < grid.size(); ++i) {
    auto e = evaluate_condition(*condition, *g, series->values, i);
    CriteriaPoint p;
    p.period_start = dates::format_date(grid[i]);
    if (e.kind == Evaluation::CantCheck) {
      p.value = series->values[i];
      p.outcome = "cant_check";
      p.reason = e.reason;
    } else {
      p.value = e.value;
      p.baseline_value = e.baseline;
      p.outcome = e.kind == Evaluation::Ok ? "ok" : "firing";
    }
    out.points.push_back(std::move(p));
  }
  return out;
}

std::string check_response_json(const CheckResponse& r) {
  decode::JsonWriter w;
  w.begin_object().member("outcome", r.outcome).key("rule");
  ca::write_json(w, r.rule);
  w.end_object();
  return w.take();
}

std::string criteria_json(const CriteriaResult& r) {
  std::uint64_t fired = 0;
  for (const auto& p : r.points) fired += p.outcome == "firing" ? 1 : 0;
  decode::JsonWriter w;
  w.begin_object().member("computable", r.computable).member("error", r.error).member("period", r.period);
  w.member("checkedCount", static_cast<std::uint64_t>(r.points.size())).member("fired", fired).key("points");
  w.begin_array();
  for (const auto& p : r.points) {
    w.begin_object().member("periodStart", p.period_start).member("value", p.value);
    w.member("baselineValue", p.baseline_value).member("outcome", p.outcome).member("reason", p.reason);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

std::uint64_t tick(MetricsEnv& env, std::chrono::system_clock::time_point now) {
  auto rules = ca::active_alert_rules(*env.control);
  if (!rules) {
    slog::warn(kTarget, "metric alerts could not list active rules: " + rules.error().error.chain());
    return 0;
  }
  auto zone = control::reporting_time_zone(*env.control, env.machine_zone);
  if (!zone) {
    slog::warn(kTarget, "metric alerts could not read the reporting zone: " + zone.error().chain());
    return 0;
  }
  dates::Date today = workspace_today(*zone, now);
  std::uint64_t checked = 0;
  PassCatalog pass;
  auto counted = [&](const ca::AlertRule& rule, std::expected<CheckResponse, MetricError> r) {
    if (!r) {
      slog::warn(kTarget, "metric alert check failed: " + r.error().error.chain(), {slog::disp("rule_id", rule.id)});
      return;
    }
    if (r->outcome == "not_due") return;
    ++checked;
    if (r->outcome == "fired" || r->outcome == "renotified" || r->outcome == "recovered") {
      slog::info(
          kTarget, "metric alert transitioned",
          {slog::disp("rule_id", rule.id), slog::disp("metric_id", rule.metric_id), slog::str("outcome", r->outcome)});
    }
  };
  // Rule by rule, as far as its series; the series of the checks that wait
  // are then read together and those checks finished. Each rule's records
  // are its own, so the rules after a waiting one see what they would have
  // seen had it finished. A waiting check that ends up not counted leaves
  // room for the rules after it, in the next round.
  std::size_t next = 0;
  while (next < rules->size() && checked < kChecksPerPass) {
    std::vector<SeriesWait> waiting;
    while (next < rules->size() && checked + waiting.size() < kChecksPerPass) {
      const ca::AlertRule& rule = (*rules)[next++];
      if (!is_due(rule, today, now)) continue;
      auto begun = begin_check(env, rule, now, false, pass);
      if (!begun) {
        counted(rule, Unexpected(std::move(begun.error())));
      } else if (auto* answered = std::get_if<CheckResponse>(&*begun)) {
        counted(rule, std::move(*answered));
      } else {
        waiting.push_back(std::move(std::get<SeriesWait>(*begun)));
      }
    }
    std::vector<const CompiledSeries*> reads;
    std::vector<std::size_t> read_by;  // the waiting check of each read
    for (std::size_t w = 0; w < waiting.size(); ++w) {
      if (waiting[w].issue || !waiting[w].compiled) continue;
      reads.push_back(&*waiting[w].compiled);
      read_by.push_back(w);
    }
    std::vector<const std::vector<MetricSeriesPoint>*> points(waiting.size(), nullptr);
    std::optional<std::vector<std::vector<MetricSeriesPoint>>> together;
    if (reads.size() > 1) together = read_series_together(*pass.reader, reads, env.statement_limit);
    if (together) {
      for (std::size_t k = 0; k < reads.size(); ++k) points[read_by[k]] = &(*together)[k];
    }
    for (std::size_t w = 0; w < waiting.size(); ++w) {
      const SeriesWait& wait = waiting[w];
      std::optional<std::expected<MetricSeriesResult, MetricError>> alone;
      if (!wait.issue && wait.compiled && points[w] == nullptr) {
        // Alone: one series, or the statement of them all failed.
        alone = read_metric_series(*pass.reader, *wait.compiled, env.statement_limit, false);
        if (!*alone) {
          counted(*wait.rule, Unexpected(std::move(alone->error())));
          continue;
        }
      }
      counted(*wait.rule, finish_check(env, wait, evaluation_of(wait, alone ? &*alone : nullptr, points[w]), now));
    }
  }
  return checked;
}

std::uint64_t tick(api::EngineState& state, std::chrono::system_clock::time_point now) {
  MetricsEnv env = MetricsEnv::of(state);
  return tick(env, now);
}

}  // namespace tarvo_engine::metrics::alerts
