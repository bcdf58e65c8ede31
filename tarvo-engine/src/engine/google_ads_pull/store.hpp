// engine/google_ads_pull/store.hpp: what the pull asks Google for and how it
// keeps the answer: the fixed plan of six resource kinds, the GAQL query of
// each from the type list, and an answer row turned into a mirrored object.
//
//   for (const auto& entry : pull_plan()) {
//     auto gaql = query(types, entry);                  // "SELECT campaign.resource_name, ... FROM campaign WHERE ..."
//     ... for each element of the page's "results":
//     auto object = object_from(types.resources.at(entry.resource), entry, element);
//   }
//
// Only fields the type list names reach the mirror, so stored objects stay
// as small as the account allows. Pure functions.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/google_ads.hpp"
#include "engine/google_ads_types/type_list.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::google_ads_pull {

struct PullPlanEntry {
  std::string_view resource;
  std::string_view condition;              // the GAQL WHERE condition
  std::optional<std::string_view> parent;  // the field holding the parent's resource name
};

// Budgets, campaigns, campaign criteria, ad groups, ad group criteria, ads:
// parents before their children.
std::span<const PullPlanEntry> pull_plan();

// The query of one entry over the fields Google says can be selected.
std::expected<std::string, errs::Error> query(const google_ads_types::TypeList& types, const PullPlanEntry& entry);

// One element of a search answer's "results" as a pulled object.
std::expected<control::google_ads::MirroredObject, errs::Error> object_from(const google_ads_types::ResourceType& type,
                                                                            const PullPlanEntry& entry,
                                                                            nlohmann::ordered_json element);

// The text of the object's `currency_code`, the empty text included.
std::optional<std::string> currency(const control::google_ads::MirroredObject& object);

}  // namespace tarvo_engine::google_ads_pull
