/*
 * Keeps alert rules and the log of their checks in the control database, and turns both into JSON
 * and readable sentences. A rule comes in through a `decode_shape`, passes `validate_rule`, is
 * written inside `db.with` and is then read back through `rules_where`, so callers get the row as
 * stored. The link to whatever evaluates the rules is `updated_at`: a check hands back the stamp
 * it read, and `update_alert_rule_state` writes only if the row still carries it. Editing the
 * condition, resuming a paused rule or calling `recheck_alert_rules` clears the evaluated state
 * and moves that stamp. Errors come in two kinds: `Storage` for database failures and `Invalid`
 * for a request refused with a sentence.
 */
#include "engine/control/alerts.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "decode/decoder.hpp"
#include "decode/json_writer.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control::alerts {
namespace {

using Unexpected = std::unexpected<MetricStoreError>;

// The order is part of the contract: `rule_from_row` reads these columns by position, 0 for `id`
// up to 21 for `updated_at`. A column added or moved here has to be added or moved there too, or
// values land in the wrong fields.
constexpr std::string_view kRuleColumns =
    "id, metric_id, name, condition_kind, operator, value, change_unit, change_baseline, period, notify_frequency, "
    "notify_recovery, status, state, state_reason, last_checked_at, last_period_start, last_value, last_fired_at, "
    "last_notified_at, triggered_count, created_at, updated_at";
// Read by position in `check_from_row`, 0 for `id` to 9 for `checked_at`, so the two change
// together.
constexpr std::string_view kCheckColumns =
    "id, rule_id, period_start, value, baseline_value, outcome, reason, notified, transition, checked_at";
// Largest difference between an old and a patched threshold that still counts as the same value.
// It is absolute, not relative: from 2 upwards neighbouring doubles lie further apart than this,
// so there any difference at all counts as a change.
constexpr double kEpsilon = 2.220446049250313e-16;

// Marks an error as a database failure. It is also handed to `in_transaction` as a function, so
// its signature has to stay a plain error in, store error out.
MetricStoreError storage(errs::Error e) { return errs::failure(MetricStoreErrorKind::Storage, std::move(e)); }
// Marks a refusal that the request itself caused; the sentence is the whole message.
MetricStoreError invalid(std::string sentence) {
  return errs::failure(MetricStoreErrorKind::Invalid, std::move(sentence));
}

// Keeps a LIMIT within 1 to 200: 0 becomes 1, 50 stays 50 and 1000 becomes 200. The result
// therefore also fits the signed 64-bit integer it is cast to before binding.
std::uint64_t clamp_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, 200); }

// Counts UTF-8 code points, not bytes, by skipping continuation bytes, whose top two bits are 10.
// "é" is two bytes, 0xC3 0xA9; only the first is counted, giving 1. The mask gives the same result
// whether `char` is signed or not.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Absent, NaN and infinite values all become NULL, so a computed figure that is not a real number
// reads back as "no value" and does not reach the JSON as a number.
std::expected<void, errs::Error> bind_real(sqlite::Statement& st, int index, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return st.bind_null(index);
  return st.bind(index, *v);
}

// Builds a rule from a row selected with `kRuleColumns`. A NULL in a field that is not optional
// falls back to an empty string, 0 or false; the optional fields keep NULL as absent, which is how
// a rule with no evaluated state is told from one with a state.
AlertRule rule_from_row(sqlite::Statement& s) {
  AlertRule r;
  r.id = s.column_text(0).value_or("");
  r.metric_id = s.column_text(1).value_or("");
  r.name = s.column_text(2).value_or("");
  r.condition_kind = s.column_text(3).value_or("");
  r.op = s.column_text(4).value_or("");
  r.value = s.column_double(5).value_or(0);
  r.change_unit = s.column_text(6);
  r.change_baseline = s.column_text(7);
  r.period = s.column_text(8).value_or("");
  r.notify_frequency = s.column_text(9).value_or("");
  // SQLite has no boolean type: flags are bound as 0 or 1 and any non-zero value reads as true.
  r.notify_recovery = s.column_int64(10).value_or(0) != 0;
  r.status = s.column_text(11).value_or("");
  r.state = s.column_text(12);
  r.state_reason = s.column_text(13);
  r.last_checked_at = s.column_text(14);
  r.last_period_start = s.column_text(15);
  r.last_value = s.column_double(16);
  r.last_fired_at = s.column_text(17);
  r.last_notified_at = s.column_text(18);
  r.triggered_count = s.column_int64(19).value_or(0);
  r.created_at = s.column_text(20).value_or("");
  r.updated_at = s.column_text(21).value_or("");
  return r;
}

// Builds a check from a row selected with `kCheckColumns`. `value` and `baseline_value` stay
// absent on NULL, so a check without a figure is not mistaken for one that measured 0.
AlertRuleCheck check_from_row(sqlite::Statement& s) {
  AlertRuleCheck c;
  c.id = s.column_text(0).value_or("");
  c.rule_id = s.column_text(1).value_or("");
  c.period_start = s.column_text(2).value_or("");
  c.value = s.column_double(3);
  c.baseline_value = s.column_double(4);
  c.outcome = s.column_text(5).value_or("");
  c.reason = s.column_text(6);
  c.notified = s.column_int64(7).value_or(0) != 0;
  c.transition = s.column_text(8);
  c.checked_at = s.column_text(9).value_or("");
  return c;
}

// The shared read behind the rule lookups. `where` is pasted into the SQL as it stands, so it has
// to be a clause written in the code, ordering included; anything that comes from a request goes
// through `param`, which is bound to ?1. Leave `param` empty only when the clause has no
// placeholder.
std::expected<std::vector<AlertRule>, MetricStoreError> rules_where(ControlDb& db, std::string_view where,
                                                                    std::optional<std::string_view> param) {
  auto sql = fmt::format("SELECT {} FROM alert_rules {}", kRuleColumns, where);
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<AlertRule>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (param) {
      if (auto b = bind_all(**st, *param); !b) return std::unexpected(std::move(b.error()));
    }
    return collect_rows(**st, rule_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

// Formats a threshold for reading, with at most four decimals and no trailing zeros: 12.5 is
// printed as "12.5000" and trimmed to "12.5", while 1/3 gives "0.3333".
std::string value_text(double v) {
  // Whole numbers, including those a rounding error away such as 4.9999999999, skip the trimming
  // below and print without decimals, here "5".
  if (std::abs(v - std::round(v)) < 1e-9) return fmt::format("{:.0f}", std::round(v));
  auto text = fmt::format("{:.4f}", v);
  while (!text.empty() && text.back() == '0') text.pop_back();
  // The loop above stops at the point, so zeros of the whole part survive. The point itself is
  // left over when all four decimals round to zero: 10.00001 prints as "10.0000", is cut to "10."
  // and ends as "10".
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

// The JSON accepted for a new rule. It settles only which keys must be there; allowed words and
// ranges are left to `validate_rule`. `notifyFrequency` and `status` may be missing because
// `create_alert_rule` fills them in. The shape is built on first use and shared afterwards, as a
// function-local static is initialized once even with several threads.
const decode::Struct<AlertRuleInput>& decode_shape(decode::Tag<AlertRuleInput>) {
  static const auto s = decode::Struct<AlertRuleInput>("AlertRuleInput")
                            .optional("id", &AlertRuleInput::id)
                            .required("name", &AlertRuleInput::name)
                            .required("conditionKind", &AlertRuleInput::condition_kind)
                            .required("operator", &AlertRuleInput::op)
                            .required("value", &AlertRuleInput::value)
                            .optional("changeUnit", &AlertRuleInput::change_unit)
                            .optional("changeBaseline", &AlertRuleInput::change_baseline)
                            .required("period", &AlertRuleInput::period)
                            .optional("notifyFrequency", &AlertRuleInput::notify_frequency)
                            .defaulted("notifyRecovery", &AlertRuleInput::notify_recovery)
                            .optional("status", &AlertRuleInput::status);
  return s;
}

// The JSON accepted for a change to a rule. Every key is optional, and an absent one means "keep
// what is stored" when `patched` merges it. There is no `id` key: the rule is named by the caller,
// not by the body.
const decode::Struct<AlertRulePatch>& decode_shape(decode::Tag<AlertRulePatch>) {
  static const auto s = decode::Struct<AlertRulePatch>("AlertRulePatch")
                            .optional("name", &AlertRulePatch::name)
                            .optional("conditionKind", &AlertRulePatch::condition_kind)
                            .optional("operator", &AlertRulePatch::op)
                            .optional("value", &AlertRulePatch::value)
                            .optional("changeUnit", &AlertRulePatch::change_unit)
                            .optional("changeBaseline", &AlertRulePatch::change_baseline)
                            .optional("period", &AlertRulePatch::period)
                            .optional("notifyFrequency", &AlertRulePatch::notify_frequency)
                            .optional("notifyRecovery", &AlertRulePatch::notify_recovery)
                            .optional("status", &AlertRulePatch::status);
  return s;
}

// Only the condition and its period, using the same keys as a stored rule. Name, status and
// notification settings have no part in it.
const decode::Struct<TestAlertCriteriaRequest>& decode_shape(decode::Tag<TestAlertCriteriaRequest>) {
  static const auto s = decode::Struct<TestAlertCriteriaRequest>("TestAlertCriteriaRequest")
                            .required("conditionKind", &TestAlertCriteriaRequest::condition_kind)
                            .required("operator", &TestAlertCriteriaRequest::op)
                            .required("value", &TestAlertCriteriaRequest::value)
                            .optional("changeUnit", &TestAlertCriteriaRequest::change_unit)
                            .optional("changeBaseline", &TestAlertCriteriaRequest::change_baseline)
                            .required("period", &TestAlertCriteriaRequest::period);
  return s;
}

// Checks a complete rule and returns the normalized parts: the trimmed name and the change fields.
// The checks run in order and the first failure supplies the sentence, so a rule with several
// mistakes reports one at a time. Callers store the name and change fields from the result, and
// the remaining fields from their own input, which is accepted unchanged.
std::expected<ValidRule, std::string> validate_rule(const RuleFields& rule) {
  ValidRule out;
  out.name = std::string(text::trim_unicode(rule.name));
  // Counted after trimming, so a name of spaces has length 0 and is refused, and counted in
  // characters, so 200 accented letters fit although they take 400 bytes.
  auto chars = char_count(out.name);
  if (chars < 1 || chars > 200) return std::unexpected("Alert name must be between 1 and 200 characters.");
  // Applies to both kinds of condition. A threshold may still be zero or negative; a change may
  // not, as checked further down.
  if (!std::isfinite(rule.value)) return std::unexpected("Alert threshold value must be a finite number.");
  if (rule.condition_kind == "threshold") {
    if (rule.op != "above" && rule.op != "below")
      return std::unexpected(R"(Threshold alert operator must be "above" or "below".)");
    // Refused rather than dropped, so that a caller who meant a change alert learns of it.
    // `patched` clears both fields itself before it calls this, which lets a change rule be turned
    // into a threshold rule.
    if (rule.change_unit || rule.change_baseline)
      return std::unexpected("Threshold alerts must not specify change_unit or change_baseline.");
  } else if (rule.condition_kind == "change") {
    if (rule.op != "rises" && rule.op != "falls" && rule.op != "changes")
      return std::unexpected(R"(Change alert operator must be "rises", "falls", or "changes".)");
    // The value is the size of the move and the operator gives its direction: a fall of 10 is
    // "falls" with 10, not with -10. Zero is refused as well.
    if (!(rule.value > 0)) return std::unexpected("Change alert value must be greater than 0.");
    if (!rule.change_unit || (*rule.change_unit != "percent" && *rule.change_unit != "absolute"))
      return std::unexpected(R"(Change alert unit must be "percent" or "absolute".)");
    // Both change fields are mandatory for this kind; no default is chosen for a missing unit or
    // baseline.
    if (!rule.change_baseline ||
        (*rule.change_baseline != "previous_period" && *rule.change_baseline != "same_period_last_year"))
      return std::unexpected(R"(Change alert baseline must be "previous_period" or "same_period_last_year".)");
    // Copied in this branch only, so a threshold rule leaves both empty in the result and they are
    // stored as NULL.
    out.change_unit = rule.change_unit;
    out.change_baseline = rule.change_baseline;
  } else {
    // The kind received is quoted in the sentence; comparison is exact, so "Threshold" with a
    // capital is refused too.
    return std::unexpected(
        fmt::format(R"(Condition kind must be "threshold" or "change", got "{}".)", rule.condition_kind));
  }
  if (rule.period != "day" && rule.period != "week" && rule.period != "month")
    return std::unexpected(R"(Alert period must be "day", "week", or "month".)");
  if (rule.notify_frequency != "hour" && rule.notify_frequency != "day" && rule.notify_frequency != "week")
    return std::unexpected(R"(Notification frequency must be "hour", "day", or "week".)");
  if (rule.status != "active" && rule.status != "paused")
    return std::unexpected(R"(Alert status must be "active" or "paused".)");
  return out;
}

// Puts a condition into words, for example "above 100 per day" or "rises by more than 10% vs
// previous period (week)". It does not validate: any kind other than "threshold" is worded as a
// change, and an unknown operator falls to the last wording, "below" or "changes by more than".
// Pass it fields that have been through `validate_rule`.
std::string describe_rule_condition(std::string_view condition_kind, std::string_view op, double value,
                                    const std::optional<std::string>& change_unit,
                                    const std::optional<std::string>& change_baseline, std::string_view period) {
  auto amount = value_text(value);
  if (condition_kind == "threshold") {
    return fmt::format("{} {} per {}", op == "above" ? "above" : "below", amount, period);
  }
  std::string_view phrase = op == "rises"   ? "rises by more than"
                            : op == "falls" ? "falls by more than"
                                            : "changes by more than";
  // An empty optional compares unequal to a literal, so an absent unit is worded like an absolute
  // one, without the percent sign.
  if (change_unit == "percent") amount += "%";
  std::string_view baseline =
      change_baseline == "same_period_last_year" ? "vs same period last year" : "vs previous period";
  return fmt::format("{} {} {} ({})", phrase, amount, baseline, period);
}

// Looks a rule up by id alone, whatever metric it belongs to. A missing rule is an empty optional,
// not an error; callers that need the metric to match compare it themselves, as `patched` does.
std::expected<std::optional<AlertRule>, MetricStoreError> alert_rule(ControlDb& db, std::string_view rule_id) {
  auto rules = rules_where(db, "WHERE id = ?1", rule_id);
  if (!rules) return Unexpected(std::move(rules.error()));
  if (rules->empty()) return std::optional<AlertRule>();
  return std::optional<AlertRule>(std::move(rules->front()));
}

// Oldest first. The id breaks ties between rules created at the same timestamp, so the order stays
// the same from one read to the next.
std::expected<std::vector<AlertRule>, MetricStoreError> alert_rules_for_metric(ControlDb& db,
                                                                               std::string_view metric_id) {
  return rules_where(db, "WHERE metric_id = ?1 ORDER BY created_at ASC, id ASC", metric_id);
}

// Rules of all metrics whose status is "active"; the clause has no placeholder, hence no
// parameter.
std::expected<std::vector<AlertRule>, MetricStoreError> active_alert_rules(ControlDb& db) {
  return rules_where(db, "WHERE status = 'active' ORDER BY created_at ASC, id ASC", std::nullopt);
}

// Validates first, then checks the metric, checks the id and inserts within one `db.with`, and
// finally reads the row back. A missing metric and an id in use are `Invalid`, each with its own
// sentence.
std::expected<AlertRule, MetricStoreError> create_alert_rule(ControlDb& db, std::string_view metric_id,
                                                             const AlertRuleInput& input) {
  // The defaults are filled in before validation, so the values checked are the very ones that get
  // stored.
  std::string frequency = input.notify_frequency.value_or("day");
  std::string status = input.status.value_or("active");
  auto valid = validate_rule({.name = input.name,
                              .condition_kind = input.condition_kind,
                              .op = input.op,
                              .value = input.value,
                              .change_unit = input.change_unit,
                              .change_baseline = input.change_baseline,
                              .period = input.period,
                              .notify_frequency = frequency,
                              .status = status});
  if (!valid) return Unexpected(invalid(std::move(valid.error())));
  // A caller may choose the id. It is trimmed, and one that is blank after trimming counts as not
  // given and is replaced by a new UUID.
  std::string id = input.id ? std::string(text::trim_unicode(*input.id)) : std::string();
  if (id.empty()) id = tarvo_contracts::ids::new_uuid();
  std::string now = full_timestamp(db.now());
  // Carries the third outcome out of the callback: false means the metric does not exist, true
  // with `taken` set means the id is in use, and true without it means the rule was inserted.
  bool taken = false;
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto exists = c.cached("SELECT EXISTS(SELECT 1 FROM saved_metrics WHERE id = ?1)");
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (auto b = bind_all(**exists, metric_id); !b) return std::unexpected(std::move(b.error()));
    auto found = first_row(**exists, [](sqlite::Statement& s) { return s.column_int64(0).value_or(0) != 0; });
    if (!found) return std::unexpected(std::move(found.error()));
    // `found` nests a result in an optional: the first test covers no row at all, the second a row
    // that says the metric does not exist.
    if (!*found || !**found) return false;
    auto in_use = any_row(c, "SELECT 1 FROM alert_rules WHERE id = ?1", id);
    if (!in_use) return std::unexpected(std::move(in_use.error()));
    // The single `=` is an assignment whose value is then tested. Leaving here gives a duplicate
    // id its own sentence instead of a constraint error from the INSERT.
    if ((taken = *in_use)) return true;
    // ?13 is used twice, so a new rule has the same `created_at` and `updated_at`. State, last
    // values and the trigger count are not listed and take the table's defaults.
    auto st = c.cached(
        "INSERT INTO alert_rules (id, metric_id, name, condition_kind, operator, value, change_unit, "
        "change_baseline, period, notify_frequency, notify_recovery, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13)");
    if (!st) return std::unexpected(std::move(st.error()));
    // Name and change fields come from `valid`, in their normalized form. The argument order has
    // to follow ?1 to ?13.
    auto b = bind_all(**st, id, metric_id, valid->name, input.condition_kind, input.op, input.value, valid->change_unit,
                      valid->change_baseline, input.period, frequency, std::int64_t{input.notify_recovery ? 1 : 0},
                      status, now);
    if (!b) return std::unexpected(std::move(b.error()));
    if (auto run = (*st)->run(); !run) return std::unexpected(run.error().context("inserting alert rule"));
    return true;
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  // Tested before `taken`, which is only ever set once the metric has been found.
  if (!*r) return Unexpected(invalid("Saved metric not found."));
  if (taken) return Unexpected(invalid(fmt::format("An alert rule with the id {} already exists.", id)));
  auto back = alert_rule(db, id);
  if (!back) return Unexpected(std::move(back.error()));
  // Gone at once: the metric was deleted meanwhile, and its rules with it.
  if (!*back) return Unexpected(invalid("Saved metric not found."));
  return std::move(**back);
}

// Makes every rule of a metric count as not yet evaluated. What is cleared is the state, its
// reason and the last period; the last value, the firing and notification times and the trigger
// count are kept as history. A metric without rules is a success that changes nothing.
std::expected<void, MetricStoreError> recheck_alert_rules(ControlDb& db, std::string_view metric_id) {
  // The rules' `updated_at` moves too, so that a check that read a rule
  // before does not write its state over this.
  const std::string now = full_timestamp(db.now());
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached(
        "UPDATE alert_rules SET state = NULL, state_reason = NULL, last_period_start = NULL, updated_at = ?2 WHERE "
        "metric_id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, metric_id, now); !b) return std::unexpected(std::move(b.error()));
    return (*st)->run();
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return {};
}

namespace {

// Merges a patch over the stored rule, validates the outcome and writes the row. It reads first
// and writes later, so it has to run inside the transaction that `update_alert_rule` opens.
std::expected<std::optional<AlertRule>, MetricStoreError> patched(ControlDb& db, std::string_view metric_id,
                                                                  std::string_view rule_id,
                                                                  const AlertRulePatch& patch) {
  auto stored = alert_rule(db, rule_id);
  if (!stored) return Unexpected(std::move(stored.error()));
  // A rule of another metric is answered just like one that does not exist, with an empty
  // optional.
  if (!*stored || (*stored)->metric_id != metric_id) return std::optional<AlertRule>();
  // Refers into `stored`, which therefore must not be moved from: the old values are still needed
  // below to decide whether the state is reset.
  const AlertRule& old = **stored;
  AlertRule merged = old;
  if (patch.name) merged.name = *patch.name;
  if (patch.condition_kind) merged.condition_kind = *patch.condition_kind;
  if (patch.op) merged.op = *patch.op;
  if (patch.value) merged.value = *patch.value;
  // An absent field leaves the stored one, so a patch cannot blank the unit or the baseline on its
  // own; they go away only when the rule becomes a threshold rule.
  if (patch.change_unit) merged.change_unit = patch.change_unit;
  if (patch.change_baseline) merged.change_baseline = patch.change_baseline;
  if (patch.period) merged.period = *patch.period;
  if (patch.notify_frequency) merged.notify_frequency = *patch.notify_frequency;
  if (patch.notify_recovery) merged.notify_recovery = *patch.notify_recovery;
  if (patch.status) merged.status = *patch.status;
  // Without this, a change rule patched to "threshold" would keep its old unit and baseline and be
  // refused. The other direction needs both fields in the patch, since a threshold rule has none
  // stored.
  if (merged.condition_kind == "threshold") {
    merged.change_unit.reset();
    merged.change_baseline.reset();
  }
  // The merged rule is checked as a whole, because a patch may fit by itself but not with the
  // rest: the operator "rises" alone is refused on a threshold rule, whose operator must be
  // "above" or "below".
  auto valid = validate_rule({.name = merged.name,
                              .condition_kind = merged.condition_kind,
                              .op = merged.op,
                              .value = merged.value,
                              .change_unit = merged.change_unit,
                              .change_baseline = merged.change_baseline,
                              .period = merged.period,
                              .notify_frequency = merged.notify_frequency,
                              .status = merged.status});
  if (!valid) return Unexpected(invalid(std::move(valid.error())));
  // Only what decides the outcome of a check counts here. Moving a threshold from 100 to 120
  // resets the state; a new name, notification frequency or recovery setting leaves it alone.
  bool changed = merged.condition_kind != old.condition_kind || merged.op != old.op ||
                 valid->change_unit != old.change_unit || valid->change_baseline != old.change_baseline ||
                 merged.period != old.period || std::abs(merged.value - old.value) > kEpsilon;
  // The state from before the pause may be out of date, so resuming clears it even when the
  // condition is the same. Pausing a rule does not.
  bool resumed = old.status == "paused" && merged.status == "active";
  std::string now = full_timestamp(db.now());
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    // Both statements take the same twelve parameters, so one bind call serves either. They differ
    // only in the three columns set to NULL, and both move `updated_at`, which turns away a state
    // write based on the earlier row.
    auto st = c.cached(
        changed || resumed
            ? "UPDATE alert_rules SET name = ?2, condition_kind = ?3, operator = ?4, value = ?5, change_unit = ?6, "
              "change_baseline = ?7, period = ?8, notify_frequency = ?9, notify_recovery = ?10, status = ?11, "
              "updated_at = ?12, state = NULL, state_reason = NULL, last_period_start = NULL WHERE id = ?1"
            : "UPDATE alert_rules SET name = ?2, condition_kind = ?3, operator = ?4, value = ?5, change_unit = ?6, "
              "change_baseline = ?7, period = ?8, notify_frequency = ?9, notify_recovery = ?10, status = ?11, "
              "updated_at = ?12 WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    auto b = bind_all(**st, rule_id, valid->name, merged.condition_kind, merged.op, merged.value, valid->change_unit,
                      valid->change_baseline, merged.period, merged.notify_frequency,
                      std::int64_t{merged.notify_recovery ? 1 : 0}, merged.status, now);
    if (!b) return std::unexpected(std::move(b.error()));
    return (*st)->run();
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  // Reads the row again, so the caller gets the new timestamp and any cleared state rather than
  // the merged copy.
  return alert_rule(db, rule_id);
}

}  // namespace

// Applies a patch to one rule of a metric and returns the rule as it stands afterwards, or an
// empty optional if the metric has no such rule. `patched` does the work.
std::expected<std::optional<AlertRule>, MetricStoreError> update_alert_rule(ControlDb& db, std::string_view metric_id,
                                                                            std::string_view rule_id,
                                                                            const AlertRulePatch& patch) {
  using Result = std::expected<std::optional<AlertRule>, MetricStoreError>;
  // The read, the patch and the write in one transaction: a patch of other
  // fields at the same time is kept, where the whole row read before it was
  // written back over it.
  return in_transaction<std::optional<AlertRule>, MetricStoreError>(
      db, storage, [&](sqlite::Connection&) -> Result { return patched(db, metric_id, rule_id, patch); });
}

// Returns whether a rule was deleted. The metric is part of the condition, so an id that belongs
// to another metric deletes nothing and gives false.
std::expected<bool, MetricStoreError> delete_alert_rule(ControlDb& db, std::string_view metric_id,
                                                        std::string_view rule_id) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached("DELETE FROM alert_rules WHERE id = ?1 AND metric_id = ?2");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, rule_id, metric_id); !b) return std::unexpected(std::move(b.error()));
    if (auto run = (*st)->run(); !run) return std::unexpected(std::move(run.error()));
    // Has to be read within the same callback, right after the DELETE, since it reports on the
    // connection's latest write.
    return c.changes() > 0;
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return *r;
}

// A rule's checks, newest period first and, within a period, the latest check first. `limit` is
// brought into 1 to 200, so asking for 0 still returns one row. An unknown rule gives an empty
// list.
std::expected<std::vector<AlertRuleCheck>, MetricStoreError> alert_rule_checks(ControlDb& db, std::string_view rule_id,
                                                                               std::uint64_t limit) {
  auto sql = fmt::format(
      "SELECT {} FROM alert_rule_checks WHERE rule_id = ?1 ORDER BY period_start DESC, checked_at DESC LIMIT ?2",
      kCheckColumns);
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<AlertRuleCheck>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto b = bind_all(**st, rule_id, static_cast<std::int64_t>(clamp_limit(limit)));
    if (!b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, check_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

// Adds a check to the log and tells whether it went in. OR IGNORE skips a row that conflicts with
// a unique key instead of failing, and the result is then false, so a caller can tell a fresh
// check from one already recorded.
std::expected<bool, MetricStoreError> insert_alert_rule_check(ControlDb& db, const NewAlertRuleCheck& check) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached(
        "INSERT OR IGNORE INTO alert_rule_checks (id, rule_id, period_start, value, baseline_value, outcome, reason, "
        "notified, transition, checked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!st) return std::unexpected(std::move(st.error()));
    // Fills ?1 to ?3; the rest are bound one by one with explicit positions because the two
    // figures need `bind_real`. Each step runs only if the one before succeeded, so `b` ends up
    // holding the first failure and a single test at the end is enough.
    auto b = bind_all(**st, tarvo_contracts::ids::new_uuid(), check.rule_id, check.period_start);
    if (b) b = bind_real(**st, 4, check.value);
    if (b) b = bind_real(**st, 5, check.baseline_value);
    if (b) b = (*st)->bind(6, check.outcome);
    if (b) b = (*st)->bind(7, check.reason);
    if (b) b = (*st)->bind(8, std::int64_t{check.notified ? 1 : 0});
    if (b) b = (*st)->bind(9, check.transition);
    if (b) b = (*st)->bind(10, check.checked_at);
    if (!b) return std::unexpected(std::move(b.error()));
    if (auto run = (*st)->run(); !run) return std::unexpected(std::move(run.error()));
    // Zero when the row was ignored, one when it was inserted.
    return c.changes() > 0;
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return *r;
}

// Writes the outcome of a check onto its rule. If `read_updated_at` is given, the row is changed
// only while it still has that timestamp: a rule read at T1 and edited at T2 matches nothing, and
// the edit stands. Such a skipped write still returns success. Each write moves `updated_at`
// itself, so the next one needs a freshly read stamp.
std::expected<void, MetricStoreError> update_alert_rule_state(ControlDb& db, std::string_view rule_id,
                                                              const AlertRuleStateUpdate& u) {
  std::string now = full_timestamp(db.now());
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached(
        "UPDATE alert_rules SET state = ?2, state_reason = ?3, last_checked_at = ?4, last_period_start = ?5, "
        "last_value = ?6, last_fired_at = ?7, last_notified_at = ?8, triggered_count = ?9, updated_at = ?10 "
        "WHERE id = ?1 AND (?11 IS NULL OR updated_at = ?11)");
    if (!st) return std::unexpected(std::move(st.error()));
    // All fields are overwritten, not merged: an absent optional stores NULL, and
    // `triggered_count` is the new total rather than an increment. The caller must carry over what
    // it wants to keep.
    auto b = bind_all(**st, rule_id, u.state, u.state_reason, u.last_checked_at, u.last_period_start);
    if (b) b = bind_real(**st, 6, u.last_value);
    if (b) b = (*st)->bind(7, u.last_fired_at);
    if (b) b = (*st)->bind(8, u.last_notified_at);
    if (b) b = (*st)->bind(9, u.triggered_count);
    if (b) b = (*st)->bind(10, now);
    if (b) b = (*st)->bind(11, u.read_updated_at);
    if (!b) return std::unexpected(std::move(b.error()));
    return (*st)->run();
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return {};
}

// The checks that led to a notification, oldest first. `since` is inclusive, so passing the last
// `checked_at` seen returns that event again; without it there is no lower bound. When more events
// match than the limit, the earliest are returned. Rule and metric details come from joins, so
// they show the current name and condition, not those at the time of the check.
std::expected<std::vector<AlertNotificationEvent>, MetricStoreError> recent_alert_notification_events(
    ControlDb& db, const std::optional<std::string>& since, std::uint64_t limit) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<AlertNotificationEvent>, errs::Error> {
    auto st = c.cached(
        "SELECT k.id, k.rule_id, r.name, r.metric_id, m.name, m.format, m.unit, r.condition_kind, r.operator, "
        "r.value, r.change_unit, r.change_baseline, r.period, k.period_start, k.value, k.baseline_value, "
        "k.transition, k.checked_at FROM alert_rule_checks k JOIN alert_rules r ON r.id = k.rule_id "
        "JOIN saved_metrics m ON m.id = r.metric_id WHERE k.notified = 1 AND k.transition IN ('fired', "
        "'renotify', 'recovered') AND (?1 IS NULL OR k.checked_at >= ?1) ORDER BY k.checked_at ASC, k.id ASC "
        "LIMIT ?2");
    if (!st) return std::unexpected(std::move(st.error()));
    auto b = bind_all(**st, since, static_cast<std::int64_t>(clamp_limit(limit)));
    if (!b) return std::unexpected(std::move(b.error()));
    // Positions follow the SELECT list above, which mixes columns of three tables: 2 is the rule's
    // name and 4 the metric's.
    return collect_rows(**st, [](sqlite::Statement& s) {
      AlertNotificationEvent e;
      e.check_id = s.column_text(0).value_or("");
      e.rule_id = s.column_text(1).value_or("");
      e.rule_name = s.column_text(2).value_or("");
      e.metric_id = s.column_text(3).value_or("");
      e.metric_name = s.column_text(4).value_or("");
      e.metric_format = s.column_text(5).value_or("");
      e.metric_unit = s.column_text(6);
      // The condition's parts are turned into a sentence here and not kept separately on the
      // event. Column 12, the period, goes into the sentence and is also stored on its own just
      // below.
      e.condition_summary = describe_rule_condition(s.column_text(7).value_or(""), s.column_text(8).value_or(""),
                                                    s.column_double(9).value_or(0), s.column_text(10),
                                                    s.column_text(11), s.column_text(12).value_or(""));
      e.period = s.column_text(12).value_or("");
      e.period_start = s.column_text(13).value_or("");
      e.value = s.column_double(14);
      e.baseline_value = s.column_double(15);
      e.transition = s.column_text(16).value_or("");
      e.checked_at = s.column_text(17).value_or("");
      return e;
    });
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

// Writes a rule under the same camel-case keys that `decode_shape` reads, so `op` appears as
// "operator". Renaming a key here without changing it there would make a rule read and sent back
// lose that field or be refused.
void write_json(decode::JsonWriter& w, const AlertRule& r) {
  w.begin_object();
  w.member("id", r.id).member("metricId", r.metric_id).member("name", r.name);
  w.member("conditionKind", r.condition_kind).member("operator", r.op).member("value", r.value);
  w.member("changeUnit", r.change_unit).member("changeBaseline", r.change_baseline).member("period", r.period);
  w.member("notifyFrequency", r.notify_frequency).member("notifyRecovery", r.notify_recovery);
  w.member("status", r.status).member("state", r.state).member("stateReason", r.state_reason);
  w.member("lastCheckedAt", r.last_checked_at).member("lastPeriodStart", r.last_period_start);
  w.member("lastValue", r.last_value).member("lastFiredAt", r.last_fired_at);
  w.member("lastNotifiedAt", r.last_notified_at).member("triggeredCount", r.triggered_count);
  w.member("createdAt", r.created_at).member("updatedAt", r.updated_at);
  w.end_object();
}

// The check as logged, with the rule given only by its id.
void write_json(decode::JsonWriter& w, const AlertRuleCheck& c) {
  w.begin_object();
  w.member("id", c.id).member("ruleId", c.rule_id).member("periodStart", c.period_start);
  w.member("value", c.value).member("baselineValue", c.baseline_value).member("outcome", c.outcome);
  w.member("reason", c.reason).member("notified", c.notified).member("transition", c.transition);
  w.member("checkedAt", c.checked_at);
  w.end_object();
}

// Carries the names and the worded condition, so a reader can present the event without looking up
// the rule or the metric.
void write_json(decode::JsonWriter& w, const AlertNotificationEvent& e) {
  w.begin_object();
  w.member("checkId", e.check_id).member("ruleId", e.rule_id).member("ruleName", e.rule_name);
  w.member("metricId", e.metric_id).member("metricName", e.metric_name).member("metricFormat", e.metric_format);
  w.member("metricUnit", e.metric_unit).member("conditionSummary", e.condition_summary).member("period", e.period);
  w.member("periodStart", e.period_start).member("value", e.value).member("baselineValue", e.baseline_value);
  w.member("transition", e.transition).member("checkedAt", e.checked_at);
  w.end_object();
}

// The same JSON as `write_json`, as a string of its own.
std::string rule_json(const AlertRule& r) {
  decode::JsonWriter w;
  write_json(w, r);
  return w.take();
}

// Describes the most recent failed data quality check, at or after `since`, that concerns one of
// the given sources or models. An empty optional means none was found.
std::expected<std::optional<std::string>, MetricStoreError> latest_failed_quality_issue(
    ControlDb& db, const std::vector<std::string>& source_ids, const std::vector<std::string>& model_ids,
    std::string_view since) {
  // With neither a source nor a model nothing could match, so the database is not asked.
  if (source_ids.empty() && model_ids.empty()) return std::nullopt;
  // A check without a source or model id has NULL there and matches no list.
  auto listed = [](const std::vector<std::string>& ids, const std::optional<std::string>& id) {
    return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
  };
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::optional<std::string>, errs::Error> {
    // Only active checks whose latest run failed are read, newest first. The id lists are compared
    // in code rather than in SQL, which keeps one fixed statement for lists of any length.
    auto st = c.cached(
        "SELECT integration_id, model_id, subject_id, check_name FROM data_quality_checks WHERE is_active = 1 AND "
        "latest_status = 'failed' AND latest_finished_at IS NOT NULL AND latest_finished_at >= ?1 ORDER BY "
        "latest_finished_at DESC");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, since); !b) return std::unexpected(std::move(b.error()));
    // Because of the newest-first order, the first row that matches is the answer and the loop can
    // stop there. Running out of rows means no failed check concerns these ids.
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::nullopt;
      if (listed(source_ids, (*st)->column_text(0)) || listed(model_ids, (*st)->column_text(1))) {
        // For a check named "row count" on the subject "orders" this gives: Data quality check
        // "row count" failed on orders.
        return fmt::format("Data quality check \"{}\" failed on {}", (*st)->column_text(3).value_or(""),
                           (*st)->column_text(2).value_or(""));
      }
    }
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

}  // namespace tarvo_engine::control::alerts
