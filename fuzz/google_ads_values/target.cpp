// Fuzz target: a JSON text as a Google Ads field value: its normal form is
// its own normal form, it is the same value as itself, and as the entered
// value of every field of a small type list (one of each kind, lists, the
// ruled names, addresses and ad texts) a value that passes passes again
// when entered once more, unchanged but for an object's member names.
#include "fuzz/target.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/google_ads_edits/checks.hpp"
#include "engine/google_ads_edits/values.hpp"

namespace ge = tarvo_engine::google_ads_edits;
namespace gt = tarvo_engine::google_ads_types;

namespace {

const gt::TypeList& list() {
  static const gt::TypeList types = [] {
    using K = gt::FieldKind;
    auto f = [](const char* path, K kind, bool repeated = false) {
      return gt::FieldType{
          path, kind, kind == K::Choice ? std::vector<std::string>{"ENABLED", "PAUSED"} : std::vector<std::string>{},
          repeated, gt::FieldAccess::Editable};
    };
    gt::TypeList t;
    t.format = 1;
    t.api_version = "v23";
    t.resources["ad_group_criterion"] = {
        "ad_group_criterion",
        "adGroupCriteria",
        {f("keyword.text", K::Text), f("cpc_bid_micros", K::Integer), f("final_urls", K::Text, true),
         f("status", K::Choice), f("bid_modifier", K::Number), f("negative", K::Boolean), f("labels", K::Integer, true),
         f("data", K::Bytes), f("info", K::Object)},
        {}};
    t.resources["ad_group_ad"] = {
        "ad_group_ad",
        "adGroupAds",
        {f("ad.responsive_search_ad.headlines", K::Object, true),
         f("ad.responsive_search_ad.descriptions", K::Object, true), f("ad.responsive_search_ad.path1", K::Text),
         f("ad.responsive_search_ad.path2", K::Text)},
        {{"ad", "ad"}}};
    t.resources["ad"] = t.resources["ad_group_ad"];
    t.resources["ad"].name = "ad";
    t.resources["ad"].embedded.clear();
    for (auto& field : t.resources["ad"].fields) field.path = field.path.substr(3);
    t.resources["campaign"] = {"campaign", "campaigns", {f("name", K::Text)}, {}};
    t.resources["ad_group"] = {"ad_group", "adGroups", {f("name", K::Text)}, {}};
    return t;
  }();
  return types;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  auto value = nlohmann::ordered_json::parse(input, nullptr, false);
  if (value.is_discarded()) return;
  if (auto n = ge::normalized_value(value)) {
    auto again = ge::normalized_value(*n);
    if (!again || *again != *n) std::abort();
  }
  if (!ge::same_value(&value, value)) std::abort();
  for (const auto& [name, type] : list().resources) {
    ge::Object object;
    object.resource = name;
    object.resource_name = "customers/1/x/1";
    object.google = nlohmann::ordered_json::object();
    object.local = nlohmann::ordered_json::object();
    for (const auto& field : type.fields) {
      auto stored = ge::checked_field(list(), object, field.path, value);
      if (!stored || stored->is_null()) continue;
      auto again = ge::checked_field(list(), object, field.path, *stored);
      // Member names of an object go through the lower-camel rule each time
      // they are entered, and the rule takes one underscore of a run at a
      // time ("a__1", then "a_1", then "a1"): an object passes again as the
      // rule makes it.
      const auto want = field.kind == gt::FieldKind::Object ? ge::camel_keys(*stored) : *stored;
      if (!again || *again != want) std::abort();
    }
  }
}
