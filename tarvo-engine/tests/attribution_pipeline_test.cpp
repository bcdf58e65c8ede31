// The attribution statement and the traffic statement held against their
// pipelines written out step by step, one plain window at a time, over
// generated events of two sources: ties, gaps at the idle gap's edge,
// native and derived sessions, shared click ids, rule and excluded events,
// deleted events, people known by identifiers (resolved or not), the
// reporting zone's whole days, each method and each treatment of the direct
// channel. The statement the engine writes groups its windows for speed;
// its rows must be the pipeline's, column for column.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canonical/shape.hpp"
#include "duck/duck.hpp"
#include "engine/attribution/sql.hpp"
#include "model/grouping/config.hpp"
#include "model/grouping/sql.hpp"
#include "model/grouping/view.hpp"
#include "sqltext/quote.hpp"
#include "support/attribution_channels.hpp"
#include "support/warehouse_fixture.hpp"

namespace {

namespace attribution = tarvo_engine::attribution;
namespace defs = tarvo_engine::attribution::definitions;
namespace sql = tarvo_engine::attribution::sql;
using namespace std::chrono;

using test::attribution_channels::kGrouping;
using test::attribution_channels::kShop;
constexpr const char* kApp = "11111111-2222-4333-8444-555555555555";

constexpr const char* kRuleEvents[] = {"Session Engaged", "High Intent Page Viewed", "Sales Ready",
                                       "Returning Visitor"};

std::string lit(std::string_view v) { return sqltext::literal(v); }
template <class Range>
std::string literals(const Range& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + lit(v);
  return out.empty() ? "NULL" : out;
}
std::string timestamp(sys_seconds t) { return fmt::format("TIMESTAMP '{}'", date::format("%Y-%m-%d %H:%M:%S", t)); }
std::string midnight(year_month_day d, std::int64_t shift) {
  return timestamp(time_point_cast<seconds>(sys_days(d) + days(shift)));
}
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

const std::string kIdentifierTest =
    "NULLIF(event.id_system, '') IS NOT NULL AND NULLIF(event.\"scope\", '') IS NOT NULL AND "
    "NULLIF(event.identifier_value, '') IS NOT NULL";
const std::string kAttributable =
    fmt::format("(({}) OR NULLIF(TRIM(CAST(event.user_id AS VARCHAR)), '') IS NOT NULL)", kIdentifierTest);

class AttributionPipeline : public test::WarehouseFixture {
 protected:
  void SetUp() override {
    WarehouseFixture::SetUp();
    run("CREATE SCHEMA tarvo");
    run(fmt::format("CREATE TABLE tarvo.canonical_events ({})", tarvo_canonical::events::shape::columns("JSON")));
    run("CREATE SCHEMA identity; CREATE TABLE identity.customer_identifiers (id_system VARCHAR, \"scope\" VARCHAR, "
        "identifier_value VARCHAR, vuid VARCHAR); INSERT INTO identity.customer_identifiers VALUES ('email', "
        "'global', 'a0@x', 'p1'), ('email', 'global', 'a1@x', 'p1'), ('email', 'global', 'b@x', 'p2')");
    grouping_ = *tarvo_model::grouping::read(kGrouping);
    channels_ = attribution::channels(grouping_);
    channels_[2].role = "direct";
    settings_.participating_source_ids = {kShop, kApp};
    settings_.excluded_touchpoint_events = {{kShop, "Order Completed"}, {kApp, "Order Completed"}};
    for (const char* source : {kShop, kApp}) {
      for (auto [event, type] : {std::pair{"Page Viewed", "visit"},
                                 {"Ad Clicked", "click"},
                                 {"Email Opened", "non_click"},
                                 {"Order Completed", "visit"},
                                 {"Signup", "visit"}}) {
        settings_.event_evidence_types.push_back({source, event, type});
      }
    }
    model_.conversions = {{.definition_id = "orders",
                           .source_id = kShop,
                           .event_name = "Order Completed",
                           .value_source = "event_property",
                           .value_property = "value",
                           .occurrence_scope = "all"},
                          {.definition_id = "signups",
                           .source_id = kApp,
                           .event_name = "Signup",
                           .value_source = "event_count",
                           .value_property = "",
                           .occurrence_scope = "first"}};
    model_.eligible_evidence_types = {"visit", "click"};
    model_.time_decay_half_life_days = 1;
    sessions_.contract = "sessions:v1:test";
  }

  // Forty people's events from March 3, each run of times stepping by
  // nothing, by the idle gap and a minute either side, by hours and by days.
  void generate(unsigned seed) {
    run("DELETE FROM tarvo.canonical_events");
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* names[] = {"Page Viewed",     "Page Viewed",     "Page Viewed", "Ad Clicked",   "Email Opened",
                           "Order Completed", "Session Engaged", "Signup",      "Unknown Thing"};
    const char* utm_sources[] = {"'google'", "'facebook'", "'direct'", "'newsletter'", "NULL"};
    const int steps[] = {0, 0, 30, 31, 29, 60, 15, 24 * 60, 3 * 24 * 60, 120};
    std::string rows;
    int key = 0;
    for (int person = 0; person < 40; ++person) {
      sys_seconds at = sys_days(2026y / March / 3d) + hours(pick(72)) + minutes(15 * pick(4));
      for (int i = 0, n = 6 + pick(14); i < n; ++i) {
        at += minutes(steps[pick(10)]);
        if (pick(7) == 0) at += seconds(59);
        std::string name = names[pick(9)];
        const char* source = name == "Order Completed" ? kShop : name == "Signup" ? kApp : pick(4) == 0 ? kApp : kShop;
        // Some people are known by an e-mail (resolved to a person or not),
        // some by a tarvo_id, which gives no person of its own.
        std::string user = person % 10 == 9 ? "NULL" : lit(fmt::format("u{}", person % 27));
        std::string identifier = person % 10 == 8   ? fmt::format("'email', 'global', 'a{}@x'", person % 3)
                                 : person % 10 == 9 ? "'email', 'global', 'b@x'"
                                 : person % 10 == 7 ? "'tarvo_id', 'global', 'zz'"
                                                    : "NULL, NULL, NULL";
        std::string session = pick(3) == 0 ? lit(fmt::format("n{}", pick(2))) : "NULL";
        std::string click = pick(5) == 0 ? lit(fmt::format("c{}", pick(3))) : "NULL";
        std::string value = name == "Order Completed" && pick(4) != 0 ? std::to_string(10 + pick(90)) : "NULL";
        std::string properties = pick(3) == 0 ? "'{}'"
                                 : pick(2)    ? fmt::format("'{{\"amount\": \"{}.5\"}}'", pick(50))
                                              : std::string("'{\"amount\": \"x\"}'");
        rows += fmt::format(
            "{}({}, {}, {}, {}, {}, {}, {{'utm_source': {}, 'click_id': {}, 'click_id_type': {}}}, {}, {}, 'usd', {}, "
            "{})",
            rows.empty() ? "" : ", ", lit(fmt::format("k{:03}", key++)), lit(source), lit(name), timestamp(at), user,
            identifier, utm_sources[pick(5)], click, click == "NULL" ? "NULL" : "'gclid'", session, value, properties,
            pick(20) == 0 ? "true" : "false");
      }
    }
    run("INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, id_system, "
        "\"scope\", identifier_value, marketing, session_id, source_value, source_currency, properties, is_deleted) "
        "VALUES " +
        rows);
  }

  std::string person() const {
    return fmt::format(
        "CASE WHEN {} THEN COALESCE({}, CASE WHEN {} THEN CASE WHEN event.id_system <> 'tarvo_id' THEN 'raw:' || "
        "event.\"scope\" || ':' || event.id_system || ':' || event.identifier_value END ELSE 'source:' || "
        "event.source_id || ':' || event.user_id END) END",
        kAttributable, vuid(), kIdentifierTest);
  }
  std::string vuid() const { return identity_ ? "lookup.vuid" : "CAST(NULL AS VARCHAR)"; }
  std::string identity_join() const {
    return identity_ ? " LEFT JOIN identity.customer_identifiers AS lookup ON lookup.id_system = event.id_system AND "
                       "lookup.\"scope\" = event.\"scope\" AND lookup.identifier_value = event.identifier_value"
                     : "";
  }
  std::string channel() const {
    return *tarvo_model::grouping::case_expression(grouping_, tarvo_model::grouping::GroupingMode::PreparedEvents);
  }
  std::string prepared_columns() const {
    auto columns = tarvo_model::grouping::prepared_columns(grouping_);
    columns.emplace_back("TRUE AS __gp_ready");
    return joined(columns, ", ");
  }
  sys_seconds day_start(year_month_day d, const std::string& zone) const { return *sql::local_midnight(d, zone); }
  sys_seconds day_after(year_month_day d, const std::string& zone) const {
    return *sql::local_midnight(year_month_day(sys_days(d) + days(1)), zone);
  }

  // The channel's role, priority and treatment, each a CASE over the
  // grouping's channels in their order.
  struct Cases {
    std::string role, priority, treatment;
  };
  Cases channel_cases() const {
    std::vector<std::string> roles, priorities, treatments;
    const attribution::ChannelOption* other = nullptr;
    int i = 0;
    for (const auto& ch : channels_) {
      if (ch.key == "__other__") {
        other = &ch;
        continue;
      }
      ++i;
      roles.push_back(fmt::format("WHEN TRIM(channel) = {} THEN '{}'", lit(ch.label), ch.role));
      priorities.push_back(fmt::format("WHEN TRIM(channel) = {} THEN {}", lit(ch.label), i));
      std::optional<std::string> treatment;
      if (model_.channel_treatment && model_.channel_treatment->contains(ch.key)) {
        treatment = model_.channel_treatment->at(ch.key);
      } else if (ch.role == "direct" && model_.direct_policy == "exclude_all") {
        treatment = "exclude";
      } else if (ch.role == "direct" && model_.direct_policy == "ignore_when_non_direct") {
        treatment = "fallback";
      }
      if (treatment)
        treatments.push_back(fmt::format("WHEN TRIM(channel) = {} THEN {}", lit(ch.label), lit(*treatment)));
    }
    std::string role_fallback = other ? "'other'" : "NULL";
    std::string priority_fallback = other ? std::to_string(i + 1) : "NULL";
    if (other && model_.channel_treatment && model_.channel_treatment->contains("__other__")) {
      treatments.insert(treatments.begin(),
                        fmt::format("WHEN channel_role = 'other' AND TRIM(channel) = {} THEN {}", lit(other->label),
                                    lit(model_.channel_treatment->at("__other__"))));
    }
    auto cased = [](const std::vector<std::string>& clauses, const std::string& fallback) {
      return clauses.empty() ? fallback : fmt::format("CASE {} ELSE {} END", joined(clauses, " "), fallback);
    };
    return {cased(roles, role_fallback), cased(priorities, priority_fallback), cased(treatments, "'include'")};
  }

  // The attribution statement's rows as the pipeline gives them.
  std::string pipeline() const {
    const auto& m = model_;
    const std::int64_t lookback = std::max<std::int64_t>(m.lookback_days, 1);
    std::vector<const defs::Conversion*> selected;
    for (const auto& c : m.conversions) {
      if (conversion_ids_.empty() || std::ranges::find(conversion_ids_, c.definition_id) != conversion_ids_.end()) {
        selected.push_back(&c);
      }
    }
    const bool every = std::ranges::all_of(selected, [](const auto* c) { return c->occurrence_scope == "all"; });
    const std::string conversion_window =
        every ? fmt::format("event.event_time >= {} AND event.event_time < {}", midnight(start_, -2), midnight(end_, 3))
              : fmt::format("event.event_time < {}", midnight(end_, 3));
    const std::string reporting_window =
        fmt::format("conversion_at >= {} AND conversion_at < {}", timestamp(day_start(start_, m.reporting_timezone)),
                    timestamp(day_after(end_, m.reporting_timezone)));
    std::string evidence_rules;
    for (const auto& t : settings_.event_evidence_types) {
      evidence_rules += fmt::format(" WHEN event.source_id = {} AND event.event_name = {} THEN {}", lit(t.source_id),
                                    lit(t.event_name), lit(t.evidence_type));
    }
    const std::string evidence =
        fmt::format("CASE WHEN event.event_name IN ({}) THEN 'unclassified'{} ELSE 'unclassified' END",
                    literals(kRuleEvents), evidence_rules);
    std::vector<std::string> excluded;
    for (const auto& e : settings_.excluded_touchpoint_events) {
      excluded.push_back(
          fmt::format("(event.source_id = {} AND event.event_name = {})", lit(e.source_id), lit(e.event_name)));
    }
    const std::string eligibility = excluded.empty() ? "TRUE" : fmt::format("NOT ({})", joined(excluded, " OR "));
    const Cases cases = channel_cases();
    std::vector<std::string> inputs, occurrence, names;
    for (const auto* c : selected) {
      std::string value = c->value_source == "event_count"      ? "CAST(1 AS DECIMAL(38, 9))"
                          : c->value_source != "event_property" ? "CAST(NULL AS DECIMAL(38, 9))"
                          : c->value_property == "value"        ? "conversion.canonical_value"
                                                                : fmt::format(
                                                                      "TRY_CAST(json_extract_string(conversion.properties, "
                                                                             "{}) AS DECIMAL(38, 9))",
                                                                      lit(sql::json_path(c->value_property.substr(11))));
      inputs.push_back(fmt::format(
          "SELECT {0} AS conversion_definition_id, conversion.conversion_id, conversion.customer_id, "
          "conversion.source_id AS conversion_source_id, conversion.event_name AS conversion_event, "
          "conversion.occurred_at AS conversion_at, {1} AS conversion_value_reporting, conversion.currency AS "
          "reporting_currency, CASE WHEN {1} IS NULL THEN 'missing_value' ELSE 'same_currency' END AS "
          "value_conversion_status FROM prepared_conversions AS conversion WHERE conversion.source_id = {2} AND "
          "conversion.event_name = {3}",
          lit(c->definition_id), value, lit(c->source_id), lit(c->event_name)));
      std::string test =
          c->occurrence_scope == "first"    ? "customer_id IS NOT NULL AND conversion_at = first_conversion_at"
          : c->occurrence_scope == "repeat" ? "customer_id IS NOT NULL AND conversion_at <> first_conversion_at"
                                            : "TRUE";
      occurrence.push_back(fmt::format("(conversion_definition_id = {} AND ({}))", lit(c->definition_id), test));
      if (std::ranges::find(names, c->event_name) == names.end()) names.push_back(c->event_name);
    }
    const std::string session_exclusions =
        sessions_.excluded_events.empty()
            ? ""
            : fmt::format(" AND event_name NOT IN ({})", literals(sessions_.excluded_events));
    const std::string& method = m.allocation_method;
    const std::string by_conversion = "PARTITION BY conversion_definition_id, conversion_id";
    std::string weight;
    std::string credit =
        fmt::format("raw_attribution_weight / NULLIF(SUM(raw_attribution_weight) OVER ({}), 0)", by_conversion);
    if (method == "first_touch") weight = "CASE WHEN observation_id IS NULL OR is_first_position THEN 1.0 ELSE 0.0 END";
    if (method == "last_touch") weight = "CASE WHEN observation_id IS NULL OR is_last_position THEN 1.0 ELSE 0.0 END";
    if (method == "linear") weight = "1.0";
    if (method == "time_decay") {
      weight = fmt::format(
          "CASE WHEN observation_id IS NULL THEN 1.0 ELSE pow(0.5, greatest((epoch_us(conversion_at) - "
          "epoch_us(observed_at)) // 1000000, 0) / {:.1f}) END",
          m.time_decay_half_life_days * 86400);
    }
    if (method == "u_shaped") {
      weight =
          "CASE WHEN observation_id IS NULL OR touchpoint_count = 1 THEN 1.0 WHEN middle_position_count = 0 THEN (CASE "
          "WHEN is_first_position THEN 0.5 / first_position_count ELSE 0.0 END) + (CASE WHEN is_last_position THEN 0.5 "
          "/ last_position_count ELSE 0.0 END) ELSE (CASE WHEN is_first_position THEN 0.4 / first_position_count ELSE "
          "0.0 END) + (CASE WHEN is_last_position THEN 0.4 / last_position_count ELSE 0.0 END) + (CASE WHEN NOT "
          "is_first_position AND NOT is_last_position THEN 0.2 / middle_position_count ELSE 0.0 END) END";
    }
    if (method == "participation") {
      weight = "CASE WHEN observation_id IS NULL OR channel_occurrence_rank = 1 THEN 1.0 ELSE 0.0 END";
      credit = "raw_attribution_weight";
    }
    const std::string sources = literals(settings_.participating_source_ids);
    const std::string who = person();
    const std::string join = identity_join();
    const std::string contract = lit(sessions_.contract);
    std::vector<std::string> ctes = {
        fmt::format("prepared_conversions AS (SELECT event.source_id || ':' || event.event_key AS conversion_id, {} AS "
                    "customer_id, event.source_id, event.event_name, event.event_time AS occurred_at, "
                    "CAST(event.properties AS VARCHAR) AS properties, event.source_value AS canonical_value, "
                    "UPPER(event.source_currency) AS currency FROM tarvo.canonical_events AS event{} WHERE "
                    "event.source_id IN ({}) AND NOT COALESCE(event.is_deleted, FALSE) AND event.event_name IN ({}) "
                    "AND {})",
                    who, join, sources, literals(names), conversion_window),
        fmt::format("conversion_inputs AS ({})", joined(inputs, " UNION ALL ")),
        "conversion_history AS (SELECT *, MIN(conversion_at) OVER (PARTITION BY customer_id, "
        "conversion_definition_id) AS first_conversion_at FROM conversion_inputs)",
        fmt::format("conversions AS (SELECT * EXCLUDE (first_conversion_at) FROM conversion_history WHERE ({}) AND {})",
                    joined(occurrence, " OR "), reporting_window),
        fmt::format(
            "touch_reads AS (SELECT event.source_id, event.event_name, event.event_time, event.session_id, {} AS "
            "is_touch_eligible, {} AS customer_id, event.source_id || ':' || event.event_key AS observation_id, {} AS "
            "evidence_type, event.marketing.click_id AS click_id, event.marketing.click_id_type AS click_id_type, "
            "COALESCE(CASE WHEN NULLIF(LOWER(event.marketing.utm_campaign_id), '') IS NOT NULL THEN "
            "'utm_campaign_id:' || LOWER(event.marketing.utm_campaign_id) END, CASE WHEN "
            "NULLIF(LOWER(event.marketing.utm_campaign), '') IS NOT NULL THEN 'utm_campaign:' || "
            "LOWER(event.marketing.utm_campaign) END, CASE WHEN NULLIF(LOWER(event.marketing.referrer_url), '') IS NOT "
            "NULL THEN 'referrer:' || LOWER(event.marketing.referrer_url) END) AS campaign_signature, {} FROM {} AS "
            "event{} WHERE event.source_id IN ({}) AND NOT COALESCE(event.is_deleted, FALSE) AND event.event_time >= "
            "{} AND event.event_time < {} AND {} AND {} IN (SELECT customer_id FROM conversions))",
            eligibility, who, evidence, prepared_columns(),
            tarvo_model::grouping::prepared_source(grouping_, "tarvo.canonical_events"), join, sources,
            midnight(start_, -(lookback + 3)), midnight(end_, 3), kAttributable, who),
        fmt::format("touch_rows AS (SELECT source_id, event_name, event_time, session_id, is_touch_eligible, "
                    "customer_id, observation_id, evidence_type, click_id, click_id_type, campaign_signature, CASE "
                    "WHEN is_touch_eligible THEN {} END AS channel FROM touch_reads)",
                    channel()),
        fmt::format("session_activity AS (SELECT *, LAG(event_time) OVER (PARTITION BY customer_id, source_id, "
                    "in_session ORDER BY event_time, observation_id) AS previous_event_at FROM (SELECT *, "
                    "COALESCE(event_name NOT IN ({}){}, FALSE) AS in_session FROM touch_rows))",
                    literals(kRuleEvents), session_exclusions),
        fmt::format("session_boundaries AS (SELECT *, CASE WHEN previous_event_at IS NULL OR (epoch_us(event_time) - "
                    "epoch_us(previous_event_at)) // 60000000 > {} THEN 1 ELSE 0 END AS is_new_session FROM "
                    "session_activity)",
                    sessions_.idle_gap_minutes),
        fmt::format("sessioned AS (SELECT *, CASE WHEN in_session THEN COALESCE(CASE WHEN session_id IS NOT NULL THEN "
                    "sha256(customer_id || ':' || source_id || ':native:' || session_id || ':' || {0}) END, "
                    "sha256(customer_id || ':' || source_id || ':derived:' || last_value(CASE WHEN is_new_session = 1 "
                    "THEN observation_id END IGNORE NULLS) OVER (PARTITION BY customer_id, source_id, in_session ORDER "
                    "BY event_time, observation_id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) || ':' || {0})) "
                    "END AS observation_session_id FROM session_boundaries)",
                    contract),
        "observations AS (SELECT observation_id, customer_id, event_time AS observed_at, source_id, "
        "observation_session_id AS session_id, event_name, evidence_type, CASE WHEN click_id IS NOT NULL THEN "
        "click_id_type || ':' || click_id ELSE 'observation:' || observation_id END AS interaction_id, CASE WHEN "
        "click_id IS NOT NULL THEN 'click_id' ELSE 'observation' END AS interaction_identity_kind, "
        "campaign_signature, channel FROM sessioned WHERE is_touch_eligible)",
        fmt::format("admissible_observations AS (SELECT * FROM observations WHERE customer_id IS NOT NULL AND "
                    "evidence_type IN ({}) AND observed_at >= {} AND observed_at < {})",
                    literals(m.eligible_evidence_types), midnight(start_, -(lookback + 2)), midnight(end_, 3)),
        fmt::format("treated_observations AS (SELECT *, {} AS channel_role, {} AS channel_priority FROM "
                    "admissible_observations)",
                    cases.role, cases.priority),
        fmt::format("treated AS (SELECT *, {} AS channel_treatment FROM treated_observations)", cases.treatment),
        "interaction_ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY customer_id, interaction_id ORDER BY "
        "channel_priority, observed_at, source_id, observation_id) AS interaction_rank FROM treated WHERE channel IS "
        "NOT NULL)",
        "deduplicated_observations AS (SELECT * EXCLUDE (interaction_rank) FROM interaction_ranked WHERE "
        "interaction_rank = 1)",
        "session_candidates AS (SELECT *, COALESCE(session_id, 'observation:' || interaction_id) AS "
        "session_representative_key FROM deduplicated_observations WHERE channel_treatment <> 'exclude')",
        "session_ranked AS (SELECT *, DENSE_RANK() OVER (PARTITION BY customer_id, session_representative_key ORDER "
        "BY observed_at) AS representative_rank FROM session_candidates)",
        // Without campaigns, a session's later touches stay only for their click ids.
        "touchpoints AS (SELECT * EXCLUDE (representative_rank) FROM session_ranked WHERE representative_rank = 1 OR "
        "interaction_identity_kind IN ('explicit', 'click_id'))",
        fmt::format("candidate_touchpoints AS (SELECT conversion.conversion_definition_id, conversion.conversion_id, "
                    "touchpoint.*, SUM(CASE WHEN touchpoint.channel_treatment = 'include' THEN 1 ELSE 0 END) OVER "
                    "(PARTITION BY conversion.conversion_definition_id, conversion.conversion_id) > 0 AS has_include "
                    "FROM conversions AS conversion JOIN touchpoints AS touchpoint ON touchpoint.customer_id = "
                    "conversion.customer_id AND touchpoint.observed_at <= conversion.conversion_at AND "
                    "touchpoint.observed_at >= conversion.conversion_at - INTERVAL {} DAY)",
                    lookback),
        "selected_touchpoints AS (SELECT * EXCLUDE (has_include) FROM candidate_touchpoints WHERE channel_treatment = "
        "'include' OR (channel_treatment = 'fallback' AND NOT has_include))",
        fmt::format("touchpoint_bounds AS (SELECT *, observed_at = MIN(observed_at) OVER ({0}) AS is_first_position, "
                    "observed_at = MAX(observed_at) OVER ({0}) AS is_last_position FROM selected_touchpoints)",
                    by_conversion),
        fmt::format("touchpoint_positions AS (SELECT *, COUNT(*) OVER ({0}) AS touchpoint_count, SUM(CASE WHEN "
                    "is_first_position THEN 1 ELSE 0 END) OVER ({0}) AS first_position_count, SUM(CASE WHEN "
                    "is_last_position THEN 1 ELSE 0 END) OVER ({0}) AS last_position_count, SUM(CASE WHEN NOT "
                    "is_first_position AND NOT is_last_position THEN 1 ELSE 0 END) OVER ({0}) AS "
                    "middle_position_count, ROW_NUMBER() OVER (PARTITION BY conversion_definition_id, conversion_id, "
                    "channel ORDER BY observed_at, source_id, interaction_id, observation_id) AS "
                    "channel_occurrence_rank FROM touchpoint_bounds)",
                    by_conversion),
        "joined_edges AS (SELECT conversion.*, touchpoint.observation_id, touchpoint.observed_at, "
        "touchpoint.source_id, touchpoint.session_id, touchpoint.event_name AS touchpoint_event, "
        "touchpoint.evidence_type, touchpoint.interaction_id, touchpoint.interaction_identity_kind, "
        "touchpoint.campaign_signature, touchpoint.channel, touchpoint.channel_role, touchpoint.is_first_position, "
        "touchpoint.is_last_position, COALESCE(touchpoint.touchpoint_count, 0) AS touchpoint_count, "
        "touchpoint.first_position_count, touchpoint.last_position_count, touchpoint.middle_position_count, "
        "touchpoint.channel_occurrence_rank FROM conversions AS conversion LEFT JOIN touchpoint_positions AS "
        "touchpoint ON touchpoint.conversion_definition_id = conversion.conversion_definition_id AND "
        "touchpoint.conversion_id = conversion.conversion_id)",
        fmt::format("weighted_edges AS (SELECT *, {} AS raw_attribution_weight FROM joined_edges)", weight),
        fmt::format("allocated_edges AS (SELECT *, {} AS attribution_credit FROM weighted_edges)", credit),
    };
    return fmt::format(
        "WITH {} SELECT {} AS model_version_id, conversion_id, conversion_definition_id, customer_id, "
        "conversion_source_id, conversion_event, conversion_at, conversion_value_reporting, reporting_currency, "
        "value_conversion_status, observation_id, observed_at, source_id, session_id, touchpoint_event, "
        "evidence_type, interaction_id, interaction_identity_kind, campaign_signature, COALESCE(channel, "
        "'Unattributed') AS channel, COALESCE(channel_role, 'unattributed') AS channel_role, {} AS "
        "allocation_method, is_first_position, is_last_position, raw_attribution_weight, observation_id IS NULL AND "
        "attribution_credit > 0 AS is_unattributed, attribution_credit, attribution_credit * "
        "conversion_value_reporting AS attributed_value_reporting FROM allocated_edges",
        joined(ctes, ",\n"), lit("v1"), lit(method));
  }

  // The sessions per channel as the pipeline counts them.
  std::string traffic_pipeline(const std::string& zone) const {
    const sys_seconds s = day_start(start_, zone), e = day_after(end_, zone);
    std::vector<std::string> outside(std::begin(kRuleEvents), std::end(kRuleEvents));
    outside.insert(outside.end(), sessions_.excluded_events.begin(), sessions_.excluded_events.end());
    const std::string sources = literals(settings_.participating_source_ids);
    const std::string who = fmt::format(
        "COALESCE({}, CASE WHEN {} THEN 'raw:' || event.\"scope\" || ':' || event.id_system || ':' || "
        "event.identifier_value ELSE 'source:' || event.source_id || ':' || event.user_id END)",
        vuid(), kIdentifierTest);
    const std::string entry_source = tarvo_model::grouping::prepared_source(
        grouping_, fmt::format("(SELECT event.* FROM tarvo.canonical_events AS event JOIN entries ON "
                               "entries.source_id = event.source_id AND entries.event_key = event.event_key WHERE "
                               "event.source_id IN ({}) AND event.event_time >= {} AND event.event_time < {})",
                               sources, timestamp(s), timestamp(e)));
    return fmt::format(
        "WITH activity AS (SELECT event.source_id, event.event_key, event.event_time, event.session_id, {} AS "
        "customer_id FROM tarvo.canonical_events AS event{} WHERE event.source_id IN ({}) AND NOT "
        "COALESCE(event.is_deleted, FALSE) AND event.event_time >= {} AND event.event_time < {} AND event.event_name "
        "NOT IN ({}) AND {}), ordered AS (SELECT *, LAG(event_time) OVER (PARTITION BY customer_id, source_id ORDER "
        "BY event_time, event_key) AS previous_at, LAG(session_id) OVER (PARTITION BY customer_id, source_id ORDER BY "
        "event_time, event_key) AS previous_session FROM activity), entries AS (SELECT source_id, event_key FROM "
        "ordered WHERE event_time >= {} AND CASE WHEN session_id IS NOT NULL THEN previous_session IS DISTINCT FROM "
        "session_id ELSE previous_at IS NULL OR previous_session IS NOT NULL OR (epoch_us(event_time) - "
        "epoch_us(previous_at)) // 60000000 > {} END), entry_reads AS (SELECT event_name, session_id, {} FROM {}) "
        "SELECT COALESCE({}, 'Unknown') AS channel, count(*) AS sessions FROM entry_reads GROUP BY ALL",
        who, identity_join(), sources, timestamp(s - seconds(86400)), timestamp(e), literals(outside), kAttributable,
        timestamp(s), sessions_.idle_gap_minutes, prepared_columns(), entry_source, channel());
  }

  // The rows either side has and the other lacks, and how many rows there are.
  std::pair<std::vector<std::string>, std::int64_t> differences(const std::string& engine,
                                                                const std::string& pipeline) {
    auto r = conn().query(fmt::format(
        "WITH e AS ({0}), p AS ({1}), d AS (SELECT 'engine only' AS side, * FROM (SELECT * FROM e EXCEPT ALL SELECT * "
        "FROM p) UNION ALL SELECT 'pipeline only', * FROM (SELECT * FROM p EXCEPT ALL SELECT * FROM e)) SELECT "
        "CASE WHEN d.side IS NOT NULL THEN CAST(d AS VARCHAR) END, CAST((SELECT count(*) FROM p) AS VARCHAR) FROM d "
        "RIGHT JOIN (SELECT 1) ON TRUE",
        engine, pipeline));
    EXPECT_TRUE(r) << r.error().chain();
    std::vector<std::string> out;
    std::int64_t rows = 0;
    if (!r) return {{"the comparison failed"}, 0};
    for (std::size_t i = 0; i < r->row_count(); ++i) {
      if (auto row = r->text(i, 0)->value_or(""); !row.empty()) out.push_back(row);
      rows = std::stoll(r->text(i, 1)->value_or("0"));
    }
    return {out, rows};
  }

  // The statement's columns, its numbers rounded past their last bits.
  static std::string comparable(const std::string& statement) {
    return fmt::format(
        "SELECT * EXCLUDE (conversion_value_reporting, raw_attribution_weight, attribution_credit, "
        "attributed_value_reporting), CAST(conversion_value_reporting AS DOUBLE) AS value, "
        "round(CAST(raw_attribution_weight AS DOUBLE), 9) AS weight, round(CAST(attribution_credit AS DOUBLE), 9) AS "
        "credit, round(CAST(attributed_value_reporting AS DOUBLE), 6) AS attributed FROM ({})",
        statement);
  }

  tarvo_model::grouping::GroupingConfig grouping_;
  std::vector<attribution::ChannelOption> channels_;
  defs::SettingsDefinition settings_;
  defs::ModelDefinition model_;
  sql::SessionContract sessions_;
  std::vector<std::string> conversion_ids_;
  bool identity_ = false;
  year_month_day start_ = 2026y / March / 6d;
  year_month_day end_ = 2026y / March / 9d;
};

TEST_F(AttributionPipeline, TheStatementsRowsAreThoseOfThePipeline) {
  const char* methods[] = {"first_touch", "last_touch", "linear", "time_decay", "u_shaped", "participation"};
  const char* policies[] = {"ignore_when_non_direct", "include_all", "exclude_all"};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    generate(seed);
    identity_ = seed % 2 == 0;
    // New York's clocks go forward on March 8, inside the period.
    model_.reporting_timezone = seed % 3 == 0 ? "America/New_York" : seed % 3 == 1 ? "Pacific/Kiritimati" : "UTC";
    model_.lookback_days = 1 + static_cast<int>(seed % 4);
    model_.conversions[0].occurrence_scope = seed % 4 == 3 ? "first" : "all";
    model_.conversions[0].value_property = seed % 2 ? "value" : "properties.amount";
    model_.conversions[1].occurrence_scope = seed % 3 == 2 ? "repeat" : "first";
    sessions_.idle_gap_minutes = seed % 2 ? 30 : 60;
    sessions_.excluded_events = seed % 4 == 1 ? std::vector<std::string>{"Email Opened"} : std::vector<std::string>{};
    conversion_ids_ = seed % 5 == 2 ? std::vector<std::string>{"signups"} : std::vector<std::string>{};
    for (std::size_t m = 0; m < std::size(methods); ++m) {
      model_.allocation_method = methods[m];
      model_.direct_policy = policies[(seed + m) % 3];
      model_.channel_treatment.reset();
      if ((seed + m) % 5 == 0) {
        model_.direct_policy.reset();
        model_.channel_treatment =
            std::map<std::string, std::string>{{"__other__", "fallback"}, {"bucket_social", "exclude"}};
      }
      auto engine = sql::statement({.definition = model_,
                                    .model_version_id = "v1",
                                    .grouping = grouping_,
                                    .channels = channels_,
                                    .settings = settings_,
                                    .sessions = sessions_,
                                    .conversion_ids = conversion_ids_,
                                    .start = start_,
                                    .end = end_,
                                    .identity_ready = identity_});
      ASSERT_TRUE(engine) << engine.error();
      auto [differ, rows] = differences(comparable(*engine), comparable(pipeline()));
      EXPECT_GT(rows, 0) << "seed " << seed << " " << methods[m];
      EXPECT_TRUE(differ.empty()) << "seed " << seed << " " << methods[m] << "\n" << joined(differ, "\n");
    }
  }
}

TEST_F(AttributionPipeline, TrafficIsThatOfThePipeline) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    generate(seed);
    identity_ = seed % 2 == 0;
    const std::string zone = seed % 3 == 0 ? "America/New_York" : seed % 3 == 1 ? "Pacific/Kiritimati" : "UTC";
    sessions_.idle_gap_minutes = seed % 2 ? 30 : 60;
    sessions_.excluded_events = seed % 4 == 1 ? std::vector<std::string>{"Email Opened"} : std::vector<std::string>{};
    auto engine = sql::traffic_statement({.grouping = grouping_,
                                          .settings = settings_,
                                          .sessions = sessions_,
                                          .reporting_timezone = zone,
                                          .start = start_,
                                          .end = end_,
                                          .identity_ready = identity_});
    ASSERT_TRUE(engine) << engine.error();
    auto [differ, rows] = differences(*engine, traffic_pipeline(zone));
    EXPECT_GT(rows, 0) << "seed " << seed;
    EXPECT_TRUE(differ.empty()) << "seed " << seed << "\n" << joined(differ, "\n");
  }
}

}  // namespace
