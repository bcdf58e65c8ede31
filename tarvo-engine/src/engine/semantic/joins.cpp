/*
 * Builds the join contracts as plain values and turns them into JSON. The system contracts get
 * their common parts from one helper, while the user feature contract fills in its own, because
 * its provenance names a mapping. dedupe_contracts then reduces a gathered list to one contract
 * per id. The JSON overloads nest: the one for a contract calls those for key pairs and provenance
 * and takes its enum texts from the name functions. Text passed in as views is copied into the
 * contract, so the caller's buffers need not outlive the call.
 */
#include "engine/semantic/joins.hpp"

#include <map>

#include <nlohmann/json.hpp>

namespace tarvo_engine::semantic::joins {
namespace {

using Json = nlohmann::ordered_json;
using G = SemanticJoinGrain;
using C = SemanticJoinCardinality;
using F = SemanticFanoutPolicy;

// Leaves from_key_shape unset, so it keeps its default "scalar". to_field and to_column are
// separate because a field can be stored under another column name, as in the identity graph,
// where field identifier sits in column identifier_value.
SemanticKeyPair pair(std::string_view from, std::string_view to, std::string_view column, std::string_view norm) {
  return {.from_field = std::string(from),
          .to_field = std::string(to),
          .to_column = std::string(column),
          .normalization = std::string(norm)};
}

// temporal_condition, status and the provenance's mapping_id are not set here, so in JSON a system
// contract has a null temporalCondition, the status "active" and a null mappingId.
SemanticJoinContract system(std::string id, std::string_view from, std::string_view to,
                            std::vector<SemanticKeyPair> pairs, G from_grain, G to_grain, C cardinality, F fanout) {
  return {.id = std::move(id),
          .from_relation = std::string(from),
          .to_relation = std::string(to),
          .semantic_key_pairs = std::move(pairs),
          .from_grain = from_grain,
          .to_grain = to_grain,
          .cardinality = cardinality,
          .fanout_policy = fanout,
          .provenance = {.kind = "system"}};
}

// The views point at string literals, so they stay valid after the return. Keys are added as the
// dimension gets finer, and utm_medium joins in only at v_ad_name.
std::vector<std::string_view> utm_keys(std::string_view dimension) {
  if (dimension == "v_ad_platform") return {"utm_source"};
  if (dimension == "v_campaign_name") return {"utm_source", "utm_campaign"};
  if (dimension == "v_ad_group_name") return {"utm_source", "utm_campaign", "utm_content"};
  if (dimension == "v_ad_name") return {"utm_source", "utm_medium", "utm_campaign", "utm_content", "utm_term"};
  return {"utm_source"};
}

}  // namespace

std::string_view name(SemanticJoinGrain grain) {
  switch (grain) {
    case G::Event:
      return "event";
    case G::Identity:
      return "identity";
    case G::User:
      return "user";
    case G::Group:
      return "group";
    case G::Aggregate:
      return "aggregate";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. The switch has no
  // default label, which lets a compiler warn when a new enumerator has no case.
  return "event";
}

std::string_view name(SemanticJoinCardinality cardinality) {
  switch (cardinality) {
    case C::OneToOne:
      return "one_to_one";
    case C::OneToMany:
      return "one_to_many";
    case C::ManyToOne:
      return "many_to_one";
    case C::ManyToMany:
      return "many_to_many";
  }
  return "one_to_one";
}

std::string_view name(SemanticFanoutPolicy policy) {
  switch (policy) {
    case F::Preserve:
      return "preserve";
    case F::DeduplicateRight:
      return "deduplicate_right";
    case F::Reject:
      return "reject";
  }
  return "preserve";
}

// The id depends on mapping_id alone: "m1" gives "semantic_mapping:user-feature:m1". Two contracts
// for one mapping therefore count as duplicates in dedupe_contracts even when their relation or
// key column differs.
SemanticJoinContract user_feature_join_contract(std::string_view mapping_id, std::string_view relation,
                                                std::string_view key_column) {
  return {.id = "semantic_mapping:user-feature:" + std::string(mapping_id),
          .from_relation = "users",
          .to_relation = std::string(relation),
          .semantic_key_pairs = {pair("vuid", "vuid", key_column, "exact")},
          .from_grain = G::User,
          .to_grain = G::User,
          .cardinality = C::OneToOne,
          .fanout_policy = F::Reject,
          .provenance = {.kind = "semantic_mapping", .mapping_id = std::string(mapping_id)}};
}

SemanticJoinContract events_to_ads_join_contract(std::string_view dimension) {
  // The day pair is present for every dimension. For "v_campaign_name" the result is three pairs:
  // reporting_day to v_date, then utm_source and utm_campaign, each matched to the same name.
  std::vector<SemanticKeyPair> pairs{pair("reporting_day", "v_date", "v_date", "date")};
  for (auto key : utm_keys(dimension)) pairs.push_back(pair(key, key, key, "none"));
  // The dimension goes into the id as given, so an unlisted one gets an id of its own although its
  // key pairs equal those of "v_ad_platform".
  return system("system:events-to-ads:" + std::string(dimension), "events", "ads", std::move(pairs), G::Aggregate,
                G::Aggregate, C::OneToOne, F::DeduplicateRight);
}

SemanticJoinContract identity_graph_join_contract() {
  return system("system:events-to-identity-graph", "events", "identity_graph",
                {pair("identifier", "identifier", "identifier_value", "identity")}, G::Event, G::Identity, C::ManyToOne,
                F::DeduplicateRight);
}

SemanticJoinContract identity_profile_join_contract() {
  return system("system:identity-graph-to-profiles", "identity_graph", "identity_profiles",
                {pair("vuid", "vuid", "vuid", "identity")}, G::Identity, G::User, C::ManyToOne, F::DeduplicateRight);
}

SemanticJoinContract ads_to_attribution_join_contract() {
  return system(
      "system:ads-to-attribution", "ads", "attribution",
      {pair("v_date", "reporting_day", "reporting_day", "date"), pair("channel", "channel", "channel", "none")},
      G::Aggregate, G::Aggregate, C::OneToOne, F::DeduplicateRight);
}

SemanticJoinContract events_to_customers_vuid_join_contract() {
  return system("system:events-to-customers-vuid", "events", "users", {pair("vuid", "vuid", "vuid", "identity")},
                G::Event, G::User, C::ManyToOne, F::DeduplicateRight);
}

std::vector<SemanticJoinContract> dedupe_contracts(std::vector<SemanticJoinContract> contracts) {
  std::map<std::string, SemanticJoinContract> kept;
  for (auto& c : contracts) {
    // The key is a copy because the contract must keep its own id, which to_json writes.
    // try_emplace does nothing when the id is already there, which is what makes the first
    // contract win.
    std::string id = c.id;
    kept.try_emplace(std::move(id), std::move(c));
  }
  std::vector<SemanticJoinContract> out;
  out.reserve(kept.size());
  for (auto& [id, c] : kept) out.push_back(std::move(c));
  return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
Json to_json(const SemanticKeyPair& p) {
  Json out = Json::object();
  out["fromField"] = p.from_field;
  out["toField"] = p.to_field;
  out["toColumn"] = p.to_column;
  out["fromKeyShape"] = p.from_key_shape;
  out["normalization"] = p.normalization;
  return out;
}

Json to_json(const SemanticJoinProvenance& p) {
  Json out = Json::object();
  out["kind"] = p.kind;
  // Absence is written as null, so the key is present either way. Both branches are wrapped in
  // Json to give the conditional a single type.
  out["mappingId"] = p.mapping_id ? Json(*p.mapping_id) : Json(nullptr);
  return out;
}

Json to_json(const SemanticJoinContract& c) {
  Json pairs = Json::array();
  for (const auto& p : c.semantic_key_pairs) pairs.push_back(to_json(p));
  Json out = Json::object();
  out["id"] = c.id;
  out["fromRelation"] = c.from_relation;
  out["toRelation"] = c.to_relation;
  out["semanticKeyPairs"] = std::move(pairs);
  out["fromGrain"] = name(c.from_grain);
  out["toGrain"] = name(c.to_grain);
  out["cardinality"] = name(c.cardinality);
  out["fanoutPolicy"] = name(c.fanout_policy);
  out["temporalCondition"] = c.temporal_condition ? Json(*c.temporal_condition) : Json(nullptr);
  out["status"] = c.status;
  out["provenance"] = to_json(c.provenance);
  return out;
}

}  // namespace tarvo_engine::semantic::joins
