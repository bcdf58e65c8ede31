// engine/control/alerts.hpp: alert rules on saved metrics and the record of
// their checks in the control database (tables alert_rules and
// alert_rule_checks).
//
//   auto rule = alerts::create_alert_rule(db, metric_id, {.name = "Low sales", .condition_kind = "threshold",
//                                                         .op = "below", .value = 10, .period = "day"});
//   alerts::insert_alert_rule_check(db, {...});   // false when the period was recorded before
//   alerts::update_alert_rule_state(db, rule->id, {...});
//
// Each operation takes the control database's lock for its own statements;
// create and update validate without it and take it for each step. Unknown
// ids are not errors: reads give nothing, deletes false, state updates
// change nothing. Created and updated times are UTC with the offset +00:00;
// every other time column holds the text the evaluation passes.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/metrics.hpp"
#include "errs/failure.hpp"

namespace decode {
class JsonWriter;
template <class T>
class Struct;
template <class T>
struct Tag;
}  // namespace decode

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::control::alerts {

// Invalid: the rule was refused (the sentence says why), or its metric does
// not exist ("Saved metric not found."); Storage: the database failed.
using metrics::MetricStoreError;
using metrics::MetricStoreErrorKind;

struct AlertRule {
  std::string id;
  std::string metric_id;
  std::string name;
  std::string condition_kind;
  std::string op;  // the column `operator`
  double value = 0;
  std::optional<std::string> change_unit;
  std::optional<std::string> change_baseline;
  std::string period;
  std::string notify_frequency;
  bool notify_recovery = false;
  std::string status;
  std::optional<std::string> state;
  std::optional<std::string> state_reason;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_period_start;
  std::optional<double> last_value;
  std::optional<std::string> last_fired_at;
  std::optional<std::string> last_notified_at;
  std::int64_t triggered_count = 0;
  std::string created_at;
  std::string updated_at;
};

struct AlertRuleCheck {
  std::string id;
  std::string rule_id;
  std::string period_start;
  std::optional<double> value;
  std::optional<double> baseline_value;
  std::string outcome;
  std::optional<std::string> reason;
  bool notified = false;
  std::optional<std::string> transition;
  std::string checked_at;
};

struct NewAlertRuleCheck {
  std::optional<double> value;
  std::optional<double> baseline_value;
  std::string rule_id;
  std::string period_start;
  std::string outcome;
  std::string checked_at;
  std::optional<std::string> reason;
  std::optional<std::string> transition;
  bool notified = false;
};

struct AlertRuleStateUpdate {
  std::optional<double> last_value;
  std::string last_checked_at;
  std::optional<std::string> state;
  std::optional<std::string> state_reason;
  std::optional<std::string> last_period_start;
  std::optional<std::string> last_fired_at;
  std::optional<std::string> last_notified_at;
  std::int64_t triggered_count = 0;
  // The rule's `updated_at` as the check read it, when given: the state is
  // written only while the rule still has it, so that an edit made during
  // the check (which clears the state for the rule to be judged again) is
  // not undone by the state judged under the rule before it.
  std::optional<std::string> read_updated_at;
};

struct AlertNotificationEvent {
  std::string check_id;
  std::string rule_id;
  std::string rule_name;
  std::string metric_id;
  std::string metric_name;
  std::string metric_format;
  std::optional<std::string> metric_unit;
  std::string condition_summary;
  std::string period;
  std::string period_start;
  std::optional<double> value;
  std::optional<double> baseline_value;
  std::string transition;
  std::string checked_at;
};

struct AlertRuleInput {
  std::optional<std::string> id;
  std::string name;
  std::string condition_kind;
  std::string op;
  double value = 0;
  std::optional<std::string> change_unit;
  std::optional<std::string> change_baseline;
  std::string period;
  std::optional<std::string> notify_frequency;
  bool notify_recovery = false;
  std::optional<std::string> status;
};

// Absent and null keys keep the stored value.
struct AlertRulePatch {
  std::optional<std::string> name;
  std::optional<std::string> condition_kind;
  std::optional<std::string> op;
  std::optional<double> value;
  std::optional<std::string> change_unit;
  std::optional<std::string> change_baseline;
  std::optional<std::string> period;
  std::optional<std::string> notify_frequency;
  std::optional<bool> notify_recovery;
  std::optional<std::string> status;
};

struct TestAlertCriteriaRequest {
  std::string condition_kind;
  std::string op;
  double value = 0;
  std::optional<std::string> change_unit;
  std::optional<std::string> change_baseline;
  std::string period;
};

// The request bodies' key tables: read with decode::from_json<AlertRuleInput>(body).
const decode::Struct<AlertRuleInput>& decode_shape(decode::Tag<AlertRuleInput>);
const decode::Struct<AlertRulePatch>& decode_shape(decode::Tag<AlertRulePatch>);
const decode::Struct<TestAlertCriteriaRequest>& decode_shape(decode::Tag<TestAlertCriteriaRequest>);

// What a valid rule stores: the trimmed name, and the unit and baseline of
// a change rule (none for a threshold rule).
struct ValidRule {
  std::string name;
  std::optional<std::string> change_unit;
  std::optional<std::string> change_baseline;
};
struct RuleFields {
  std::string_view name;
  std::string_view condition_kind;
  std::string_view op;
  double value = 0;
  const std::optional<std::string>& change_unit;
  const std::optional<std::string>& change_baseline;
  std::string_view period;
  std::string_view notify_frequency;
  std::string_view status;
};
// The first refusal, in a fixed order, as one sentence.
std::expected<ValidRule, std::string> validate_rule(const RuleFields& rule);

// "below 10 per day", "falls by more than 12.5% vs same period last year (month)".
std::string describe_rule_condition(std::string_view condition_kind, std::string_view op, double value,
                                    const std::optional<std::string>& change_unit,
                                    const std::optional<std::string>& change_baseline, std::string_view period);

std::expected<AlertRule, MetricStoreError> create_alert_rule(ControlDb& db, std::string_view metric_id,
                                                             const AlertRuleInput& input);
std::expected<std::optional<AlertRule>, MetricStoreError> update_alert_rule(ControlDb& db, std::string_view metric_id,
                                                                            std::string_view rule_id,
                                                                            const AlertRulePatch& patch);
// Every rule of the metric checks afresh at its next check, as after a change
// of the rule itself: its state and the period it last checked are cleared.
std::expected<void, MetricStoreError> recheck_alert_rules(ControlDb& db, std::string_view metric_id);
std::expected<bool, MetricStoreError> delete_alert_rule(ControlDb& db, std::string_view metric_id,
                                                        std::string_view rule_id);
std::expected<std::optional<AlertRule>, MetricStoreError> alert_rule(ControlDb& db, std::string_view rule_id);
// Oldest first, then by id.
std::expected<std::vector<AlertRule>, MetricStoreError> alert_rules_for_metric(ControlDb& db,
                                                                               std::string_view metric_id);
std::expected<std::vector<AlertRule>, MetricStoreError> active_alert_rules(ControlDb& db);
// Newest period first, then newest check; `limit` held to 1 to 200.
std::expected<std::vector<AlertRuleCheck>, MetricStoreError> alert_rule_checks(ControlDb& db, std::string_view rule_id,
                                                                               std::uint64_t limit);
// False when the rule already has a check for that period (the earlier one is kept).
std::expected<bool, MetricStoreError> insert_alert_rule_check(ControlDb& db, const NewAlertRuleCheck& check);
std::expected<void, MetricStoreError> update_alert_rule_state(ControlDb& db, std::string_view rule_id,
                                                              const AlertRuleStateUpdate& update);
// Notified checks that fired, renotified or recovered, at or after `since`
// (compared as text), oldest first; `limit` held to 1 to 200.
std::expected<std::vector<AlertNotificationEvent>, MetricStoreError> recent_alert_notification_events(
    ControlDb& db, const std::optional<std::string>& since, std::uint64_t limit);

// The newest failed run, finished at or after `since`, of an active
// data-quality check on one of the sources or models, as the sentence
// "Data quality check "{name}" failed on {subject}"; none when nothing
// matches, and no query at all when both lists are empty.
std::expected<std::optional<std::string>, MetricStoreError> latest_failed_quality_issue(
    ControlDb& db, const std::vector<std::string>& source_ids, const std::vector<std::string>& model_ids,
    std::string_view since);

// The JSON forms: every key in order, absent values as null.
void write_json(decode::JsonWriter& w, const AlertRule& r);
void write_json(decode::JsonWriter& w, const AlertRuleCheck& c);
void write_json(decode::JsonWriter& w, const AlertNotificationEvent& e);
std::string rule_json(const AlertRule& r);

}  // namespace tarvo_engine::control::alerts
