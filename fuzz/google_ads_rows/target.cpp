// Fuzz target: a text as one element of a Google Ads search answer's
// "results", turned into a mirrored object for every kind of the pull plan:
// an object keeps only paths its type names, under a non-empty resource
// name, with the parent the plan asks for.
#include "fuzz/target.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/google_ads_pull/store.hpp"

namespace gp = tarvo_engine::google_ads_pull;
namespace gt = tarvo_engine::google_ads_types;

void fuzz::run_one(std::string_view input) {
  auto element = nlohmann::ordered_json::parse(input, nullptr, false);
  if (element.is_discarded()) return;
  for (const auto& entry : gp::pull_plan()) {
    gt::ResourceType type{std::string(entry.resource), std::nullopt, {}, {}};
    for (const char* path : {"resource_name", "campaign", "ad_group", "name", "status", "keyword.text",
                             "network_settings.target_search_network", "ad.responsive_search_ad.headlines"})
      type.fields.push_back({path, gt::FieldKind::Text, {}, false, gt::FieldAccess::Editable});
    auto object = gp::object_from(type, entry, element);
    if (!object) continue;
    if (object->resource_name.empty() || object->resource != entry.resource) std::abort();
    if (entry.parent.has_value() != object->parent.has_value() || (object->parent && object->parent->empty()))
      std::abort();
    for (const auto& [path, value] : object->google.get().items())
      if (!type.field(path)) std::abort();
  }
}
