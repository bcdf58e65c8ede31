// Fuzz target: a JSON text as the publish endpoint's answer, as the body of
// a validation (the selections) and as a stored batch. An answer is checked
// against a small change list and read back into a batch; selections build
// a change list over a small account; a batch that reads writes the same
// JSON again when it is read back.
#include "fuzz/target.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/google_ads_publish/checks.hpp"

namespace gp = tarvo_engine::google_ads_publish;
namespace gt = tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;

namespace {

gt::FieldType editable(const char* path) { return {path, gt::FieldKind::Text, {}, false, gt::FieldAccess::Editable}; }

const gt::TypeList& types() {
  static const gt::TypeList list = [] {
    gt::TypeList t;
    t.format = 1;
    t.api_version = "v23";
    t.resources["campaign"] = {"campaign", "campaigns", {editable("name"), editable("status")}, {}};
    t.resources["ad_group"] = {"ad_group", "adGroups", {editable("name")}, {}};
    t.resources["ad_group_criterion"] = {
        "ad_group_criterion", "adGroupCriteria", {editable("cpc_bid_micros"), editable("keyword.text")}, {}};
    return t;
  }();
  return list;
}

gp::Object object(const char* resource, const char* name, const char* parent, Json google, Json local,
                  tarvo_engine::control::google_ads::ObjectState state) {
  gp::Object o;
  o.resource = resource;
  o.resource_name = name;
  if (parent) o.parent = parent;
  o.google = std::move(google);
  o.local = std::move(local);
  o.state = state;
  return o;
}

const std::vector<gp::Object>& account() {
  using S = tarvo_engine::control::google_ads::ObjectState;
  static const std::vector<gp::Object> objects = {
      object("campaign", "customers/1/campaigns/1", nullptr,
             Json{{"name", "A"}, {"status", "ENABLED"}, {"advertising_channel_type", "SEARCH"}}, Json{{"name", "B"}},
             S::Pulled),
      object("ad_group", "customers/1/adGroups/2", "customers/1/campaigns/1", Json{{"name", "G"}}, Json::object(),
             S::Pulled),
      object("ad_group_criterion", "customers/1/adGroupCriteria/2~3", "customers/1/adGroups/2",
             Json{{"keyword.text", "k"}, {"keyword.match_type", "EXACT"}, {"cpc_bid_micros", 1}},
             Json{{"cpc_bid_micros", 2}}, S::Pulled),
      object("ad_group_criterion", "local:4", "customers/1/adGroups/2", Json::object(),
             Json{{"keyword.text", "n"}, {"keyword.match_type", "BROAD"}}, S::New),
  };
  return objects;
}

const std::vector<gp::Change>& changes() {
  static const std::vector<gp::Change> list = [] {
    auto built = gp::build_changes(types(), account(),
                                   {{{"customers/1/campaigns/1", "name", {"A", "B"}},
                                     {"customers/1/adGroupCriteria/2~3", "cpc_bid_micros", {1, 2}},
                                     {"local:4", "@state", {nullptr, "new"}}}});
    if (!built) std::abort();
    return *built;
  }();
  return list;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  if (auto answer = gp::read_response(input)) {
    auto verified = gp::verify(types(), "1", changes(), *answer);
    gp::ChangeBatch batch{.customer_id = "1", .api_version = "v23"};
    for (const auto& c : changes()) batch.changes.push_back({c, std::nullopt, std::nullopt, std::nullopt});
    if (verified) batch.changes = verified->changes;
    (void)gp::confirm(types(), *answer, batch, false);
    (void)gp::confirm(types(), *answer, batch, true);
  }
  if (auto picks = gp::read_selections(input)) (void)gp::build_changes(types(), account(), *picks);
  if (auto batch = gp::read_batch(input)) {
    std::string once = gp::to_json(*batch).dump();
    auto again = gp::read_batch(once);
    if (!again || gp::to_json(*again).dump() != once) std::abort();
  }
}
