// support/last_touch.hpp: the attribution settings and the last-touch
// definition the attribution tests save and ask with.
//
//   call("POST", "/v1/attribution/settings",
//        Json{{"definition", test::attribution_settings({shop, site}, excluded)}}.dump());
//   Json definition = test::last_touch_definition("orders", shop);
#pragma once
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace test {

// Attribution enabled over the sources `sources`, without the touchpoint
// events `excluded`, and with no evidence fields or event evidence types.
inline nlohmann::ordered_json attribution_settings(nlohmann::ordered_json sources, nlohmann::ordered_json excluded) {
  using Json = nlohmann::ordered_json;
  return Json{{"participating_source_ids", std::move(sources)},
              {"enabled", true},
              {"excluded_touchpoint_events", std::move(excluded)},
              {"enabled_evidence_fields", Json::array()},
              {"event_evidence_types", Json::array()}};
}

// A last touch over 30 days, in UTC, of every purchase of the source
// `source`, valued at its "value", as the conversion `definition_id`.
inline nlohmann::ordered_json last_touch_definition(const std::string& definition_id, const std::string& source) {
  using Json = nlohmann::ordered_json;
  return Json{{"conversions",
               {{{"definition_id", definition_id},
                 {"source_id", source},
                 {"event_name", "purchase"},
                 {"value_source", "event_property"},
                 {"value_property", "value"},
                 {"occurrence_scope", "all"}}}},
              {"allocation_method", "last_touch"},
              {"lookback_days", 30},
              {"direct_policy", "include_all"},
              {"eligible_evidence_types", {"visit", "click"}},
              {"reporting_timezone", "UTC"},
              {"time_decay_half_life_days", 7},
              {"reported_credit_share", 0}};
}

}  // namespace test
