// support/attribution_channels.hpp: the source and Channel Grouping the
// attribution statement tests share.
#pragma once
#include <string_view>

namespace test::attribution_channels {

// The shop source the events come from.
inline constexpr const char* kShop = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Three channels by utm_source, Direct among them, and the catch-all "Other".
inline constexpr std::string_view kGrouping = R"({"dimension": "channel", "channels": [
  {"id": "paid", "name": "Paid", "conditionGroups": [{"id": "g1", "conditions": [
    {"id": "c1", "property": "utm_source", "conditionType": "matches exactly", "value": "google"}]}]},
  {"id": "social", "name": "Social", "conditionGroups": [{"id": "g2", "conditions": [
    {"id": "c2", "property": "utm_source", "conditionType": "matches exactly", "value": "facebook"}]}]},
  {"id": "direct", "name": "Direct", "conditionGroups": [{"id": "g3", "conditions": [
    {"id": "c3", "property": "utm_source", "conditionType": "matches exactly", "value": "direct"}]}]}],
  "unmatchedChannel": {"enabled": true, "label": "Other"}})";

}  // namespace test::attribution_channels
