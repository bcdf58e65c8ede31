#include "engine/attribution/sql.hpp"

#include <algorithm>
#include <unordered_set>

#include <date/tz.h>
#include <fmt/format.h>

#include "model/grouping/config.hpp"
#include "model/grouping/sql.hpp"
#include "model/grouping/view.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::attribution::sql {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::year_month_day;

constexpr std::string_view kRuleEvents[] = {"Session Engaged", "High Intent Page Viewed", "Sales Ready",
                                            "Returning Visitor"};
constexpr std::string_view kStartAfterEnd = "The start date must be on or before the end date.";
constexpr std::string_view kSelfReported = "qel does not take self-reported answers yet.";

std::string lit(std::string_view v) { return sqltext::literal(v); }

// Literals joined by ", ", or NULL for none, so that IN () never arises.
template <class Range>
std::string literal_list(const Range& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += lit(v);
  }
  return out.empty() ? "NULL" : out;
}

std::string timestamp(sys_seconds t) { return fmt::format("TIMESTAMP '{}'", date::format("%Y-%m-%d %H:%M:%S", t)); }
std::string day_start(year_month_day d, int shift) {
  return timestamp(std::chrono::time_point_cast<std::chrono::seconds>(sys_days(d) + days(shift)));
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// A number the engine wrote, always with a fraction: 604800.0, and
// 8.64e-08 or 1.0e-08 for one too small for six decimals, which wrote it
// as 0.000000.
std::string decimal(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find('.') == std::string::npos) s.insert(std::min(s.find_first_of("eE"), s.size()), ".0");
  return s;
}

std::string identifier_test() {
  return "NULLIF(event.id_system, '') IS NOT NULL AND NULLIF(event.\"scope\", '') IS NOT NULL AND "
         "NULLIF(event.identifier_value, '') IS NOT NULL";
}

// The user id is read from `user`: the touches read it from the converted
// user id they were matched with, which is the event's own.
std::string attributable_test(std::string_view user = "event.user_id") {
  return fmt::format("(({}) OR NULLIF(TRIM(CAST({} AS VARCHAR)), '') IS NOT NULL)", identifier_test(), user);
}

std::string vuid(bool identity_ready) { return identity_ready ? "lookup.vuid" : "CAST(NULL AS VARCHAR)"; }

std::string identity_join(bool identity_ready) {
  if (!identity_ready) return "";
  return " LEFT JOIN identity.customer_identifiers AS lookup ON lookup.id_system = event.id_system AND "
         "lookup.\"scope\" = event.\"scope\" AND lookup.identifier_value = event.identifier_value";
}

std::string person(bool identity_ready, std::string_view user = "event.user_id") {
  return fmt::format(
      "CASE WHEN {} THEN COALESCE({}, CASE WHEN {} THEN CASE WHEN event.id_system <> 'tarvo_id' THEN 'raw:' || "
      "event.\"scope\" || ':' || event.id_system || ':' || event.identifier_value END ELSE 'source:' || "
      "event.source_id || ':' || {} END) END",
      attributable_test(user), vuid(identity_ready), identifier_test(), user);
}

std::string evidence_type(const definitions::SettingsDefinition& settings) {
  std::vector<std::string> rules;
  for (const auto& t : settings.event_evidence_types) {
    rules.push_back(fmt::format("WHEN event.source_id = {} AND event.event_name = {} THEN {}", lit(t.source_id),
                                lit(t.event_name), lit(t.evidence_type)));
  }
  return fmt::format("CASE WHEN event.event_name IN ({}) THEN 'unclassified' {} ELSE 'unclassified' END",
                     literal_list(kRuleEvents), joined(rules, " "));
}

std::string touch_eligibility(const definitions::SettingsDefinition& settings) {
  std::vector<std::string> excluded;
  for (const auto& e : settings.excluded_touchpoint_events) {
    excluded.push_back(
        fmt::format("(event.source_id = {} AND event.event_name = {})", lit(e.source_id), lit(e.event_name)));
  }
  return excluded.empty() ? "TRUE" : fmt::format("NOT ({})", joined(excluded, " OR "));
}

std::string case_of(const std::vector<std::string>& clauses, std::string_view fallback) {
  if (clauses.empty()) return std::string(fallback);
  return fmt::format("CASE {} ELSE {} END", joined(clauses, " "), fallback);
}

struct ChannelCases {
  std::string role;
  std::string priority;
  std::string treatment;
  bool any_fallback = false;  // some channel is credited only without an included touch
};

ChannelCases channel_cases(const definitions::ModelDefinition& model, const std::vector<ChannelOption>& channels) {
  std::vector<std::string> roles, priorities, treatments;
  bool any_fallback = false;
  const ChannelOption* other = nullptr;
  std::size_t i = 0;
  for (const auto& ch : channels) {
    if (ch.key == definitions::kOtherChannel) {
      other = &ch;
      continue;
    }
    ++i;
    bool direct = ch.role == "direct";
    roles.push_back(fmt::format("WHEN TRIM(channel) = {} THEN '{}'", lit(ch.label), direct ? "direct" : "standard"));
    priorities.push_back(fmt::format("WHEN TRIM(channel) = {} THEN {}", lit(ch.label), i));
    std::optional<std::string> treatment;
    if (model.channel_treatment) {
      auto found = model.channel_treatment->find(ch.key);
      if (found != model.channel_treatment->end()) treatment = found->second;
    }
    if (!treatment && direct && model.direct_policy == "exclude_all") treatment = "exclude";
    if (!treatment && direct && model.direct_policy == "ignore_when_non_direct") treatment = "fallback";
    if (treatment) treatments.push_back(fmt::format("WHEN TRIM(channel) = {} THEN {}", lit(ch.label), lit(*treatment)));
    any_fallback = any_fallback || treatment == "fallback";
  }
  std::string role_fallback = "NULL";
  std::string priority_fallback = "NULL";
  if (other) {
    role_fallback = "'other'";
    priority_fallback = std::to_string(i + 1);
    if (model.channel_treatment) {
      auto found = model.channel_treatment->find(std::string(definitions::kOtherChannel));
      if (found != model.channel_treatment->end()) {
        treatments.insert(treatments.begin(), fmt::format("WHEN channel_role = 'other' AND TRIM(channel) = {} THEN {}",
                                                          lit(other->label), lit(found->second)));
        any_fallback = any_fallback || found->second == "fallback";
      }
    }
  }
  return {case_of(roles, role_fallback), case_of(priorities, priority_fallback), case_of(treatments, "'include'"),
          any_fallback};
}

// The test that leaves out the session settings' excluded events. Their
// names are one whatever their case, as they are saved, so they are matched
// so too.
std::string excluded_test(std::string_view column, const std::vector<std::string>& events) {
  if (events.empty()) return "";
  std::string lowered;
  for (const auto& e : events) lowered += fmt::format("{}lower({})", lowered.empty() ? "" : ", ", lit(e));
  return fmt::format(" AND lower({}) NOT IN ({})", column, lowered);
}

// Whether the conversion's value is read from its event's properties.
bool reads_properties(const definitions::Conversion& c) {
  return c.value_source == "event_property" && c.value_property != "value" && c.value_property != "properties.value";
}

std::string conversion_value(const definitions::Conversion& c) {
  if (c.value_source == "event_property") {
    if (!reads_properties(c)) return "conversion.canonical_value";
    std::string_view property = c.value_property;
    while (property.starts_with("properties.")) property.remove_prefix(std::string_view("properties.").size());
    return fmt::format("TRY_CAST(json_extract_string(conversion.properties, {}) AS DECIMAL(38, 9))",
                       lit(json_path(property)));
  }
  if (c.value_source == "event_count") return "CAST(1 AS DECIMAL(38, 9))";
  return "CAST(NULL AS DECIMAL(38, 9))";
}

std::string conversion_input(const definitions::Conversion& c) {
  std::string value = conversion_value(c);
  // A value read from the event's properties is one the source reported, in
  // the source's currency, whatever currency the event's own value is in.
  std::string_view currency = reads_properties(c) ? "conversion.source_currency" : "conversion.currency";
  return fmt::format(
      "SELECT {} AS conversion_definition_id, conversion.conversion_id, conversion.customer_id, conversion.source_id "
      "AS "
      "conversion_source_id, conversion.event_name AS conversion_event, conversion.occurred_at AS conversion_at, {} AS "
      "conversion_value_reporting, {} AS reporting_currency, CASE WHEN {} IS NULL THEN "
      "'missing_value' ELSE 'same_currency' END AS value_conversion_status FROM prepared_conversions AS conversion "
      "WHERE conversion.source_id = {} AND conversion.event_name = {}",
      lit(c.definition_id), value, currency, value, lit(c.source_id), lit(c.event_name));
}

std::string occurrence_test(const definitions::Conversion& c) {
  std::string_view test = "TRUE";
  if (c.occurrence_scope == "first") test = "customer_id IS NOT NULL AND conversion_at = first_conversion_at";
  if (c.occurrence_scope == "repeat") test = "customer_id IS NOT NULL AND conversion_at <> first_conversion_at";
  return fmt::format("(conversion_definition_id = {} AND ({}))", lit(c.definition_id), test);
}

// The sum of a conversion's U-shaped weights, from the counts its
// positions are split by: each touch without an observation weighs 1.0,
// each first, last and middle one its share of 0.5 or 0.4, 0.4 and 0.2.
// The same total as summing the weights (but for the last bit of a
// double), without a window of its own.
constexpr std::string_view kUShapedTotal =
    "CASE WHEN touchpoint_count = 1 THEN 1.0 ELSE unobserved_count + CASE WHEN middle_position_count = 0 THEN (CASE "
    "WHEN observed_first_count > 0 THEN observed_first_count * (0.5 / first_position_count) ELSE 0.0 END) + (CASE "
    "WHEN observed_last_count > 0 THEN observed_last_count * (0.5 / last_position_count) ELSE 0.0 END) ELSE (CASE "
    "WHEN observed_first_count > 0 THEN observed_first_count * (0.4 / first_position_count) ELSE 0.0 END) + (CASE "
    "WHEN observed_last_count > 0 THEN observed_last_count * (0.4 / last_position_count) ELSE 0.0 END) + (CASE WHEN "
    "observed_middle_count > 0 THEN observed_middle_count * (0.2 / middle_position_count) ELSE 0.0 END) END END";

std::expected<std::string, std::string> raw_weight(std::string_view method, double half_life_days) {
  if (method == "first_touch") return "CASE WHEN observation_id IS NULL OR is_first_position THEN 1.0 ELSE 0.0 END";
  if (method == "last_touch") return "CASE WHEN observation_id IS NULL OR is_last_position THEN 1.0 ELSE 0.0 END";
  if (method == "linear") return "1.0";
  if (method == "time_decay") {
    return fmt::format(
        "CASE WHEN observation_id IS NULL THEN 1.0 ELSE pow(0.5, greatest((epoch_us(conversion_at) - "
        "epoch_us(observed_at)) // 1000000, 0) / {}) END",
        decimal(half_life_days * 86400));
  }
  if (method == "u_shaped") {
    return "CASE WHEN observation_id IS NULL OR touchpoint_count = 1 THEN 1.0 WHEN middle_position_count = 0 THEN "
           "(CASE WHEN is_first_position THEN 0.5 / first_position_count ELSE 0.0 END) + (CASE WHEN is_last_position "
           "THEN 0.5 / last_position_count ELSE 0.0 END) ELSE (CASE WHEN is_first_position THEN 0.4 / "
           "first_position_count ELSE 0.0 END) + (CASE WHEN is_last_position THEN 0.4 / last_position_count ELSE 0.0 "
           "END) + (CASE WHEN NOT is_first_position AND NOT is_last_position THEN 0.2 / middle_position_count ELSE 0.0 "
           "END) END";
  }
  if (method == "participation")
    return "CASE WHEN observation_id IS NULL OR channel_occurrence_rank = 1 THEN 1.0 ELSE 0.0 END";
  return std::unexpected(fmt::format("qel does not calculate {}.", method));
}

// The time-decay weight a touch's credit is its share of: its raw weight
// over that of its conversion's latest touch, the same shares. Touches of a
// short half-life are many half-lives old, and their raw weights all come
// to nothing in a double: their credit was lost.
std::string time_decay_share(double half_life_days) {
  return fmt::format(
      "CASE WHEN observation_id IS NULL THEN 1.0 ELSE pow(0.5, (greatest((epoch_us(conversion_at) - "
      "epoch_us(observed_at)) // 1000000, 0) - greatest((epoch_us(conversion_at) - epoch_us(last_touch_at)) // "
      "1000000, 0)) / {}) END",
      decimal(half_life_days * 86400));
}

struct Grouping {
  std::string channel;
  std::string columns;  // the prepared columns and TRUE AS __gp_ready
};

std::expected<Grouping, std::string> grouping_pieces(const tarvo_model::grouping::GroupingConfig& config) {
  auto channel = tarvo_model::grouping::case_expression(config, tarvo_model::grouping::GroupingMode::PreparedEvents);
  if (!channel) return std::unexpected(channel.error().message());
  auto columns = tarvo_model::grouping::prepared_columns(config);
  columns.emplace_back("TRUE AS __gp_ready");
  return Grouping{std::move(*channel), joined(columns, ", ")};
}

}  // namespace

std::expected<sys_seconds, std::string> local_midnight(year_month_day day, std::string_view zone) {
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(std::string(zone));
  } catch (const std::exception&) {
    return std::unexpected(fmt::format("{} is not a time zone", zone));
  }
  auto local_day = date::local_days(date::year_month_day(date::year(static_cast<int>(day.year())),
                                                         date::month(static_cast<unsigned>(day.month())),
                                                         date::day(static_cast<unsigned>(day.day()))));
  for (auto hour : {std::chrono::hours(0), std::chrono::hours(1)}) {
    date::local_seconds at = local_day + hour;
    auto info = tz->get_info(at);
    if (info.result == date::local_info::nonexistent) continue;
    // Where the hour comes twice, the first (earlier) instant.
    auto utc = at.time_since_epoch() - info.first.offset;
    return sys_seconds(std::chrono::duration_cast<std::chrono::seconds>(utc));
  }
  return std::unexpected(fmt::format("{} has no midnight in {}", date::format("%Y-%m-%d", sys_days(day)), zone));
}

std::string json_path(std::string_view dotted) {
  // DuckDB reads the key * as its wildcard even between quotes, so a path
  // with that key is written as a JSON pointer, in which it is the one key
  // ("~" and "/" escaped as ~0 and ~1).
  if (fmt::format(".{}.", dotted).find(".*.") != std::string::npos) {
    std::string pointer;
    for (std::size_t at = 0;;) {
      auto dot = dotted.find('.', at);
      pointer += '/';
      for (char c : dotted.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at)) {
        pointer += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
      }
      if (dot == std::string_view::npos) break;
      at = dot + 1;
    }
    return pointer;
  }
  std::string path = "$";
  std::size_t at = 0;
  for (;;) {
    auto dot = dotted.find('.', at);
    auto segment = dotted.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // The member path of one key, without its own leading "$".
    path += sqltext::json_member_path(segment).substr(1);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return path;
}

std::string not_taking_part(std::string_view event_name) {
  return fmt::format(
      "{} comes from a source that does not take part in attribution. Add it under Attribution › Settings.",
      event_name);
}

std::expected<std::string, std::string> statement(const StatementInput& in) {
  const auto& model = in.definition;
  if (sys_days(in.start) > sys_days(in.end)) return std::unexpected(std::string(kStartAfterEnd));
  const auto& eligible = model.eligible_evidence_types;
  if (model.reported_credit_share != 0 || std::ranges::find(eligible, "self_report") != eligible.end()) {
    return std::unexpected(std::string(kSelfReported));
  }
  const auto& taking_part = in.settings.participating_source_ids;
  std::vector<const definitions::Conversion*> selected;
  for (const auto& c : model.conversions) {
    if (in.conversion_ids.empty() || std::ranges::find(in.conversion_ids, c.definition_id) != in.conversion_ids.end()) {
      selected.push_back(&c);
    }
  }
  if (selected.empty()) return std::unexpected("Select a conversion of this model.");
  // Each conversion asked for must come from a source that takes part; one
  // of a removed source leaves the model's others to be asked for alone.
  for (const auto* c : selected) {
    if (std::ranges::find(taking_part, c->source_id) == taking_part.end()) {
      return std::unexpected(not_taking_part(c->event_name));
    }
  }

  // Windows: the reads and the admissible touches are wider than the
  // period; the reporting window alone decides which conversions count.
  std::int64_t lookback = model.lookback_days < 0 ? 1 : model.lookback_days;
  auto shift = [](std::int64_t d) { return static_cast<int>(d); };
  bool every_occurrence = std::ranges::all_of(selected, [](const auto* c) { return c->occurrence_scope == "all"; });
  std::string conversion_window = every_occurrence ? fmt::format("event.event_time >= {} AND event.event_time < {}",
                                                                 day_start(in.start, -2), day_start(in.end, 3))
                                                   : fmt::format("event.event_time < {}", day_start(in.end, 3));
  std::string touch_start = day_start(in.start, -shift(lookback + 3));
  std::string touch_end = day_start(in.end, 3);
  std::string admissible_start = day_start(in.start, -shift(lookback + 2));
  std::string admissible_end = day_start(in.end, 3);
  auto period_start = local_midnight(in.start, model.reporting_timezone);
  if (!period_start) return std::unexpected(std::move(period_start.error()));
  auto period_end = local_midnight(year_month_day(sys_days(in.end) + days(1)), model.reporting_timezone);
  if (!period_end) return std::unexpected(std::move(period_end.error()));
  std::string reporting_window =
      fmt::format("conversion_at >= {} AND conversion_at < {}", timestamp(*period_start), timestamp(*period_end));

  std::string who = person(in.identity_ready);
  std::string join = identity_join(in.identity_ready);
  auto grouping = grouping_pieces(in.grouping);
  if (!grouping) return std::unexpected(std::move(grouping.error()));
  auto cases = channel_cases(model, in.channels);

  std::vector<std::string> inputs, occurrence, event_names;
  for (const auto* c : selected) {
    inputs.push_back(conversion_input(*c));
    occurrence.push_back(occurrence_test(*c));
    if (std::ranges::find(event_names, c->event_name) == event_names.end()) event_names.push_back(c->event_name);
  }
  auto weight = raw_weight(model.allocation_method, model.time_decay_half_life_days);
  if (!weight) return std::unexpected(std::move(weight.error()));
  const bool participation = model.allocation_method == "participation";
  const std::string by_conversion = "PARTITION BY conversion_definition_id, conversion_id";
  // Participation credits each channel's first touch in full; the others'
  // credits are their weights' shares, summed by their conversion below.
  std::string credit =
      model.allocation_method == "u_shaped" ? fmt::format("{} / NULLIF({}, 0)", *weight, kUShapedTotal) : *weight;
  std::string session_exclusions = excluded_test("event_name", in.sessions.excluded_events);
  std::string contract = lit(in.sessions.contract);
  std::string sources = literal_list(taking_part);

  // A conversion's value is the one in the reporting currency when its
  // event has one, else the one its source reported, each with its own
  // currency; a source's value of no currency takes the event's, which
  // names the reporting currency when the workspace has one.
  std::vector<std::string> ctes;
  ctes.push_back(fmt::format(
      "prepared_conversions AS (SELECT event.source_id || ':' || event.event_key AS conversion_id, {} AS customer_id, "
      "event.source_id, event.event_name, event.event_time AS occurred_at, {}COALESCE(event.value, "
      "event.source_value) AS canonical_value, UPPER(CASE WHEN event.value IS NOT NULL THEN event.currency ELSE "
      "COALESCE(event.source_currency, event.currency) END) AS currency, event.user_id FROM tarvo.canonical_events AS "
      "event{} WHERE "
      "event.source_id IN ({}) AND NOT COALESCE(event.is_deleted, FALSE) AND event.event_name IN ({}) AND {})",
      who,
      std::ranges::any_of(selected, [](const auto* c) { return reads_properties(*c); })
          ? "CAST(event.properties AS VARCHAR) AS properties, UPPER(COALESCE(event.source_currency, event.currency)) "
            "AS source_currency, "
          : "",
      join, sources, literal_list(event_names), conversion_window));
  ctes.push_back(fmt::format("conversion_inputs AS ({})", joined(inputs, " UNION ALL ")));
  if (every_occurrence) {
    // Every occurrence counts: no conversion needs its person's first.
    ctes.push_back(fmt::format("conversions AS (SELECT * FROM conversion_inputs WHERE {})", reporting_window));
  } else {
    ctes.push_back(
        "conversion_history AS (SELECT *, MIN(conversion_at) OVER (PARTITION BY customer_id, "
        "conversion_definition_id) AS first_conversion_at FROM conversion_inputs)");
    ctes.push_back(
        fmt::format("conversions AS (SELECT * EXCLUDE (first_conversion_at) FROM conversion_history WHERE ({}) AND {})",
                    joined(occurrence, " OR "), reporting_window));
  }
  // The person is worked out once per read event and the converted ones
  // kept before any event's properties are read for its channel. An event
  // without identifiers is keyed by its user id, so only the user ids of
  // conversions can make its person one who converted: a cheap first cut,
  // by a join on the user id. The person is then worked out from the
  // matched user id (the same text), so that it is worked out for the
  // matched events alone, never for every event of the window.
  std::string converted_person = person(in.identity_ready, "converted.user_id");
  std::string touch_source = tarvo_model::grouping::prepared_source(
      in.grouping,
      fmt::format(
          "(SELECT * FROM (SELECT event.*, {} AS __person FROM tarvo.canonical_events AS event{} LEFT JOIN "
          "(SELECT DISTINCT user_id FROM prepared_conversions WHERE NULLIF(TRIM(CAST(user_id AS VARCHAR)), '') "
          "IS NOT NULL) AS converted ON converted.user_id = event.user_id WHERE event.source_id IN ({}) AND NOT "
          "COALESCE(event.is_deleted, FALSE) AND event.event_time >= {} AND event.event_time < {} AND (({}) "
          "OR converted.user_id IS NOT NULL)) WHERE __person IN (SELECT customer_id FROM conversions))",
          converted_person, join, sources, touch_start, touch_end, identifier_test()));
  ctes.push_back(fmt::format(
      "touch_reads AS (\n-- Only the touches of people who converted, each classified where it is read, so that "
      "its properties go no further under the warehouse's memory cap.\nSELECT event.source_id, event.event_name, "
      "event.event_time, event.session_id, {} AS is_touch_eligible, event.__person AS customer_id, event.source_id || "
      "':' || event.event_key AS observation_id, {} AS evidence_type, event.marketing.click_id AS click_id, "
      "event.marketing.click_id_type AS click_id_type, COALESCE(CASE WHEN "
      "NULLIF(LOWER(event.marketing.utm_campaign_id), "
      "'') IS NOT NULL THEN 'utm_campaign_id:' || LOWER(event.marketing.utm_campaign_id) END, CASE WHEN "
      "NULLIF(LOWER(event.marketing.utm_campaign), '') IS NOT NULL THEN 'utm_campaign:' || "
      "LOWER(event.marketing.utm_campaign) END, CASE WHEN NULLIF(LOWER(event.marketing.referrer_url), '') IS NOT NULL "
      "THEN 'referrer:' || LOWER(event.marketing.referrer_url) END) AS campaign_signature, {} FROM {} AS event)",
      touch_eligibility(in.settings), evidence_type(in.settings), grouping->columns, touch_source));
  ctes.push_back(fmt::format(
      "touch_rows AS (SELECT source_id, event_name, event_time, session_id, is_touch_eligible, customer_id, "
      "observation_id, evidence_type, click_id, click_id_type, campaign_signature, CASE WHEN is_touch_eligible THEN {} "
      "END AS channel FROM touch_reads)",
      grouping->channel));
  // Sessions are derived, by the idle gap, only for a person's events of a
  // source among which some in-session event has no native session: the
  // others' keys are their native sessions, so those events skip the
  // windows. (Every touch has a person and a source here.)
  ctes.push_back(fmt::format(
      "session_activity AS MATERIALIZED (SELECT *, COALESCE(event_name NOT IN ({}){}, FALSE) AS in_session FROM "
      "touch_rows)",
      literal_list(kRuleEvents), session_exclusions));
  ctes.push_back(
      "derived_session_scopes AS (SELECT DISTINCT customer_id, source_id FROM session_activity WHERE in_session AND "
      "session_id IS NULL)");
  ctes.push_back(
      "derived_activity AS (SELECT activity.*, LAG(activity.event_time) OVER (PARTITION BY activity.customer_id, "
      "activity.source_id, activity.in_session ORDER BY activity.event_time, activity.observation_id) AS "
      "previous_event_at FROM session_activity AS activity SEMI JOIN derived_session_scopes AS scope ON "
      "scope.customer_id = activity.customer_id AND scope.source_id = activity.source_id WHERE activity.in_session)");
  ctes.push_back(fmt::format(
      "session_boundaries AS (SELECT *, CASE WHEN previous_event_at IS NULL OR (epoch_us(event_time) - "
      "epoch_us(previous_event_at)) // 60000000 > {} THEN 1 ELSE 0 END AS is_new_session FROM derived_activity)",
      in.sessions.idle_gap_minutes));
  // A session is known by the text its key is the SHA-256 of, less the
  // person it begins with and the contract it ends with (the same for all
  // of a person's touches, which every window takes apart): the same
  // sessions, and the digest is taken only for the rows the statement gives.
  ctes.push_back(
      "sessioned AS (SELECT * EXCLUDE (previous_event_at, is_new_session), CASE WHEN in_session THEN COALESCE(CASE "
      "WHEN session_id IS NOT NULL THEN source_id || ':native:' || session_id END, source_id || ':derived:' || "
      "last_value(CASE WHEN is_new_session = 1 THEN observation_id END IGNORE "
      "NULLS) OVER (PARTITION BY customer_id, source_id, in_session ORDER BY event_time, observation_id ROWS BETWEEN "
      "UNBOUNDED PRECEDING AND CURRENT ROW)) END AS observation_session_key FROM session_boundaries UNION ALL SELECT "
      "activity.*, CASE WHEN activity.in_session THEN activity.source_id || ':native:' || activity.session_id END AS "
      "observation_session_key FROM session_activity AS activity ANTI JOIN "
      "derived_session_scopes AS scope ON scope.customer_id = activity.customer_id AND scope.source_id = "
      "activity.source_id AND activity.in_session)");
  ctes.push_back(
      "observations AS (SELECT observation_id, customer_id, event_time AS observed_at, source_id, "
      "observation_session_key AS session_key, event_name, evidence_type, CASE WHEN click_id IS NOT NULL THEN "
      "click_id_type || ':' || click_id ELSE 'observation:' || observation_id END AS interaction_id, CASE WHEN "
      "click_id IS NOT NULL THEN 'click_id' ELSE 'observation' END AS interaction_identity_kind, campaign_signature, "
      "channel FROM sessioned WHERE is_touch_eligible)");
  ctes.push_back(fmt::format(
      "admissible_observations AS (SELECT * FROM observations WHERE customer_id IS NOT NULL AND evidence_type IN ({}) "
      "AND observed_at >= {} AND observed_at < {})",
      literal_list(eligible), admissible_start, admissible_end));
  ctes.push_back(fmt::format(
      "treated_observations AS (SELECT *, {} AS channel_role, {} AS channel_priority FROM admissible_observations)",
      cases.role, cases.priority));
  ctes.push_back(
      fmt::format("treated AS (SELECT *, {} AS channel_treatment FROM treated_observations)", cases.treatment));
  // The touches' windows are partitioned by a hash of their keys first, and
  // then by the keys themselves (the same partitions): the keys share long
  // prefixes (the person's and the source's ids), which slow their sorting.
  // Only the touches whose key's hash some other touch shares go through a
  // window: a touch whose hash is its own has a key of its own, and is its
  // own first (the few that share a hash and not a key are ranked alone in
  // the window, as before).
  ctes.push_back("interaction_candidates AS MATERIALIZED (SELECT * FROM treated WHERE channel IS NOT NULL)");
  ctes.push_back(
      "shared_interactions AS (SELECT hash(customer_id, interaction_id) AS key_hash FROM interaction_candidates "
      "GROUP BY ALL HAVING count(*) > 1)");
  const std::string same_interaction = "shared.key_hash = hash(candidate.customer_id, candidate.interaction_id)";
  ctes.push_back(fmt::format(
      "interaction_ranked AS (SELECT candidate.*, ROW_NUMBER() OVER (PARTITION BY hash(candidate.customer_id, "
      "candidate.interaction_id), candidate.customer_id, candidate.interaction_id ORDER BY candidate.channel_priority, "
      "candidate.observed_at, candidate.source_id, candidate.observation_id) AS interaction_rank FROM "
      "interaction_candidates AS candidate SEMI JOIN shared_interactions AS shared ON {})",
      same_interaction));
  ctes.push_back(fmt::format(
      "deduplicated_observations AS (SELECT * EXCLUDE (interaction_rank) FROM interaction_ranked WHERE "
      "interaction_rank = 1 UNION ALL SELECT candidate.* FROM interaction_candidates AS candidate ANTI JOIN "
      "shared_interactions AS shared ON {})",
      same_interaction));
  // 'session:' keeps a session's key apart from any lone interaction's.
  ctes.push_back(
      "session_candidates AS MATERIALIZED (\n-- Excluded touches leave before the session collapse, so that the "
      "session's next touch can stand for it.\nSELECT *, COALESCE('session:' || session_key, 'observation:' || "
      "interaction_id) AS session_representative_key FROM deduplicated_observations WHERE channel_treatment <> "
      "'exclude')");
  ctes.push_back(
      "shared_sessions AS (SELECT hash(customer_id, session_representative_key) AS key_hash FROM "
      "session_candidates GROUP BY ALL HAVING count(*) > 1)");
  const std::string same_session =
      "shared.key_hash = hash(candidate.customer_id, candidate.session_representative_key)";
  // A session's first moment and the campaign in force before each touch
  // are read off one ordering: its touches at the earliest time are those at
  // the first touch's time. A later touch is one more only when it names a
  // campaign (by its UTM fields) other than the one in force: a page seen
  // with no campaign is the same visit going on, whatever its referrer (the
  // site's own page, or in a single-page app still the landing page's), and
  // a second page of the campaign the session switched to is no new switch.
  // (Each such page took a share of the credit as a direct touch, and the
  // last one all of a last touch's.) A session of one touch is that touch.
  ctes.push_back(fmt::format(
      "session_ranked AS (\n-- Touches of one moment are ordered by source and event as in every other window, so "
      "that a run always picks the same first campaign.\nSELECT candidate.*, FIRST_VALUE(candidate.observed_at) OVER "
      "(session_order ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) AS first_observed_at, "
      "LAST_VALUE(CASE WHEN NOT starts_with(candidate.campaign_signature, 'referrer:') THEN "
      "candidate.campaign_signature END IGNORE NULLS) OVER (session_order ROWS BETWEEN UNBOUNDED PRECEDING AND 1 "
      "PRECEDING) AS prior_campaign_signature FROM session_candidates AS candidate SEMI JOIN shared_sessions AS "
      "shared ON {} WINDOW session_order AS (PARTITION BY hash(candidate.customer_id, "
      "candidate.session_representative_key), candidate.customer_id, candidate.session_representative_key ORDER BY "
      "candidate.observed_at, candidate.source_id, candidate.observation_id))",
      same_session));
  ctes.push_back(fmt::format(
      "touchpoints AS (SELECT * EXCLUDE (first_observed_at, prior_campaign_signature) FROM session_ranked WHERE "
      "observed_at = first_observed_at OR interaction_identity_kind IN ('explicit', 'click_id') OR "
      "(NOT starts_with(campaign_signature, 'referrer:') AND campaign_signature IS DISTINCT FROM "
      "prior_campaign_signature) UNION ALL "
      "SELECT candidate.* FROM session_candidates AS candidate ANTI JOIN shared_sessions AS shared ON {})",
      same_session));
  // Each conversion with the touchpoints of its lookback, or alone when it
  // has none. A conversion without an id has none: it could not be told
  // apart from another (a test in the key, so that the join stays a hash
  // join). Only a channel credited as a fallback needs to know
  // whether its conversion has an included touchpoint.
  ctes.push_back(fmt::format(
      "candidate_touchpoints AS (SELECT conversion.*, touchpoint.customer_id IS NOT NULL AS has_touchpoint, "
      "touchpoint.observation_id, touchpoint.observed_at, touchpoint.source_id, touchpoint.session_key, "
      "touchpoint.event_name AS touchpoint_event, touchpoint.evidence_type, touchpoint.interaction_id, "
      "touchpoint.interaction_identity_kind, touchpoint.campaign_signature, touchpoint.channel, "
      "touchpoint.channel_role, touchpoint.channel_treatment{} FROM conversions AS conversion LEFT JOIN touchpoints AS "
      "touchpoint ON touchpoint.customer_id = CASE WHEN conversion.conversion_id IS NOT NULL THEN "
      "conversion.customer_id END AND touchpoint.observed_at <= conversion.conversion_at AND touchpoint.observed_at >= "
      "conversion.conversion_at - "
      "INTERVAL {} DAY)",
      cases.any_fallback
          ? fmt::format(", SUM(CASE WHEN touchpoint.channel_treatment = 'include' THEN 1 ELSE 0 END) OVER ({}) > 0 "
                        "AS has_include",
                        by_conversion)
          : "",
      lookback));
  ctes.push_back(
      fmt::format("joined_edges AS MATERIALIZED (SELECT * FROM candidate_touchpoints WHERE NOT has_touchpoint OR "
                  "channel_treatment = 'include'{})",
                  cases.any_fallback ? " OR (channel_treatment = 'fallback' AND NOT has_include)" : ""));
  // A conversion's bounds (and, for linear weights, their total) are grouped from its edges' few columns and joined
  // back, so that no window carries the edges' many: a conversion without an id is one group, as it is one window
  // partition. The windows that follow are each taken once, in the first step that has what they need.
  const std::string& method = model.allocation_method;
  const bool total_in_bounds = method == "linear";
  ctes.push_back(fmt::format(
      "conversion_bounds AS (SELECT conversion_definition_id, conversion_id, MIN(observed_at) AS first_observed_at, "
      "MAX(observed_at) AS last_observed_at{} FROM joined_edges GROUP BY ALL)",
      total_in_bounds ? fmt::format(", SUM({}) AS weight_total", *weight) : ""));
  ctes.push_back(fmt::format(
      "touchpoint_bounds AS (SELECT edge.*, edge.observed_at = bound.first_observed_at AS is_first_position, "
      "edge.observed_at = bound.last_observed_at AS is_last_position, bound.last_observed_at AS last_touch_at{} "
      "FROM joined_edges AS edge JOIN "
      "conversion_bounds AS bound ON bound.conversion_definition_id IS NOT DISTINCT FROM "
      "edge.conversion_definition_id AND bound.conversion_id IS NOT DISTINCT FROM edge.conversion_id)",
      total_in_bounds ? fmt::format(", {0} AS raw_attribution_weight, {0} / NULLIF(bound.weight_total, 0) AS "
                                    "attribution_credit",
                                    *weight)
                      : ""));
  std::string last = "touchpoint_bounds";
  // A weight that reads positions or the latest touch is summed (or,
  // U-shaped, its counts are taken) by a grouping of the bounded edges joined back, as the bounds are.
  const std::string same_conversion =
      "ON total.conversion_definition_id IS NOT DISTINCT FROM edge.conversion_definition_id AND "
      "total.conversion_id IS NOT DISTINCT FROM edge.conversion_id";
  if (method == "u_shaped") {
    ctes.push_back(
        "position_counts AS (\n-- The counts of the U-shaped split.\nSELECT conversion_definition_id, conversion_id, "
        "COUNT(*) AS touchpoint_count, SUM(CASE WHEN is_first_position THEN 1 ELSE 0 END) AS first_position_count, "
        "SUM(CASE WHEN is_last_position THEN 1 ELSE 0 END) AS last_position_count, SUM(CASE WHEN NOT "
        "is_first_position AND NOT is_last_position THEN 1 ELSE 0 END) AS middle_position_count, SUM(CASE WHEN "
        "observation_id IS NULL THEN 1 ELSE 0 END) AS unobserved_count, SUM(CASE WHEN observation_id IS NOT NULL AND "
        "is_first_position THEN 1 ELSE 0 END) AS observed_first_count, SUM(CASE WHEN observation_id IS NOT NULL AND "
        "is_last_position THEN 1 ELSE 0 END) AS observed_last_count, SUM(CASE WHEN observation_id IS NOT NULL AND NOT "
        "is_first_position AND NOT is_last_position THEN 1 ELSE 0 END) AS observed_middle_count FROM "
        "touchpoint_bounds GROUP BY ALL)");
    ctes.push_back(fmt::format(
        "allocated_edges AS (SELECT edge.*, total.* EXCLUDE (conversion_definition_id, conversion_id), {} AS "
        "raw_attribution_weight, {} AS attribution_credit FROM touchpoint_bounds AS edge JOIN position_counts AS "
        "total {})",
        *weight, credit, same_conversion));
    last = "allocated_edges";
  } else if (!total_in_bounds && !participation) {
    std::string share = method == "time_decay" ? time_decay_share(model.time_decay_half_life_days) : *weight;
    ctes.push_back(
        fmt::format("weight_totals AS (SELECT conversion_definition_id, conversion_id, SUM({}) AS weight_total FROM "
                    "touchpoint_bounds GROUP BY ALL)",
                    share));
    ctes.push_back(fmt::format(
        "allocated_edges AS (SELECT edge.*, {0} AS raw_attribution_weight, {1} / NULLIF(total.weight_total, 0) AS "
        "attribution_credit FROM touchpoint_bounds AS edge JOIN weight_totals AS total {2})",
        *weight, share, same_conversion));
    last = "allocated_edges";
  }
  if (participation) {
    ctes.push_back(
        "touchpoint_positions AS (\n-- Each channel's first touch for participation.\nSELECT *, ROW_NUMBER() OVER "
        "(PARTITION BY conversion_definition_id, conversion_id, channel ORDER BY observed_at, source_id, "
        "interaction_id, observation_id) AS channel_occurrence_rank FROM touchpoint_bounds)");
    last = "touchpoint_positions";
  }
  if (participation) {
    ctes.push_back(
        fmt::format("allocated_edges AS (SELECT *, {} AS raw_attribution_weight, {} AS attribution_credit FROM {})",
                    *weight, credit, last));
    last = "allocated_edges";
  }
  // The named columns are taken over the edges from outside the WITH, so
  // that a query over the statement leaves out what it does not read (the
  // session keys' digests): DuckDB keeps every column of a select that
  // sits under materialised common tables.
  return fmt::format(
      "SELECT {1} AS model_version_id, conversion_id, conversion_definition_id, customer_id, "
      "conversion_source_id, conversion_event, conversion_at, conversion_value_reporting, reporting_currency, "
      "value_conversion_status, observation_id, observed_at, source_id, sha256(customer_id || ':' || session_key || "
      "':' || {2}) AS "
      "session_id, touchpoint_event, evidence_type, interaction_id, interaction_identity_kind, campaign_signature, "
      "COALESCE(channel, 'Unattributed') AS channel, COALESCE(channel_role, 'unattributed') AS channel_role, {3} AS "
      "allocation_method, is_first_position, is_last_position, raw_attribution_weight, observation_id IS NULL AND "
      "attribution_credit > 0 AS is_unattributed, attribution_credit, attribution_credit * conversion_value_reporting "
      "AS attributed_value_reporting FROM (WITH {0}\nSELECT * FROM {4}) AS edges",
      joined(ctes, ",\n"), lit(in.model_version_id), contract, lit(model.allocation_method), last);
}

std::expected<std::string, std::string> traffic_statement(const TrafficInput& in) {
  if (sys_days(in.end) < sys_days(in.start)) return std::unexpected(std::string(kStartAfterEnd));
  auto s = local_midnight(in.start, in.reporting_timezone);
  if (!s) return std::unexpected(std::move(s.error()));
  auto e = local_midnight(year_month_day(sys_days(in.end) + days(1)), in.reporting_timezone);
  if (!e) return std::unexpected(std::move(e.error()));
  sys_seconds p = *s - std::chrono::seconds(86400);
  auto grouping = grouping_pieces(in.grouping);
  if (!grouping) return std::unexpected(std::move(grouping.error()));
  std::string sources = literal_list(in.settings.participating_source_ids);
  std::string who = fmt::format(
      "COALESCE({}, CASE WHEN {} THEN 'raw:' || event.\"scope\" || ':' || event.id_system || ':' || "
      "event.identifier_value ELSE 'source:' || event.source_id || ':' || event.user_id END)",
      vuid(in.identity_ready), identifier_test());
  std::vector<std::string> outside_sessions(std::begin(kRuleEvents), std::end(kRuleEvents));
  std::string entry_source = tarvo_model::grouping::prepared_source(
      in.grouping,
      fmt::format("(SELECT event.* FROM tarvo.canonical_events AS event JOIN entries ON entries.source_id = "
                  "event.source_id AND entries.event_key = event.event_key WHERE event.source_id IN ({}) "
                  "AND event.event_time >= {} AND event.event_time < {})",
                  sources, timestamp(*s), timestamp(*e)));
  return fmt::format(
      "WITH activity AS (SELECT event.source_id, event.event_key, event.event_time, event.session_id, {} AS "
      "customer_id FROM tarvo.canonical_events AS event{} WHERE event.source_id IN ({}) AND NOT "
      "COALESCE(event.is_deleted, FALSE) AND event.event_time >= {} AND event.event_time < {} AND event.event_name NOT "
      "IN ({}){} AND {}),\nordered AS (SELECT *, LAG(event_time) OVER (PARTITION BY customer_id, source_id ORDER BY "
      "event_time, event_key) AS previous_at, LAG(session_id) OVER (PARTITION BY customer_id, source_id ORDER BY "
      "event_time, event_key) AS previous_session FROM activity),\nentries AS (SELECT source_id, event_key FROM "
      "ordered "
      "WHERE event_time >= {} AND CASE WHEN session_id IS NOT NULL THEN previous_session IS DISTINCT FROM session_id "
      "ELSE previous_at IS NULL OR previous_session IS NOT NULL OR (epoch_us(event_time) - epoch_us(previous_at)) // "
      "60000000 > {} END),\nentry_reads AS (SELECT event_name, session_id, {} FROM {})\nSELECT COALESCE({}, 'Unknown') "
      "AS channel, count(*) AS sessions FROM entry_reads GROUP BY ALL",
      who, identity_join(in.identity_ready), sources, timestamp(p), timestamp(*e), literal_list(outside_sessions),
      excluded_test("event.event_name", in.sessions.excluded_events), attributable_test(), timestamp(*s),
      in.sessions.idle_gap_minutes, grouping->columns, entry_source, grouping->channel);
}

}  // namespace tarvo_engine::attribution::sql
