// engine/semantic/joins.hpp: the join contracts of the semantic registry: which
// two relations may be joined, on which key pairs, at which grains, and what
// a join does when it would multiply rows.
//
//   std::vector<SemanticJoinContract> all{events_to_ads_join_contract("v_ad_name"),
//                                         identity_graph_join_contract()};
//   auto joins = dedupe_contracts(std::move(all));   // first of each id, ids in byte order
//   Json out = to_json(joins.front());               // the 11 keys, always all of them
//
// Plain values; every function is pure and safe from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::semantic::joins {

enum class SemanticJoinGrain : std::uint8_t { Event, Identity, User, Group, Aggregate };
enum class SemanticJoinCardinality : std::uint8_t { OneToOne, OneToMany, ManyToOne, ManyToMany };
enum class SemanticFanoutPolicy : std::uint8_t { Preserve, DeduplicateRight, Reject };

// The lowercase member names the JSON carries ("one_to_many", ...).
std::string_view name(SemanticJoinGrain grain);
std::string_view name(SemanticJoinCardinality cardinality);
std::string_view name(SemanticFanoutPolicy policy);

struct SemanticKeyPair {
  std::string from_field;
  std::string to_field;
  std::string to_column;
  std::string from_key_shape = "scalar";
  std::string normalization;

  bool operator==(const SemanticKeyPair&) const = default;
};

struct SemanticJoinProvenance {
  std::string kind;  // "system" or "semantic_mapping"
  std::optional<std::string> mapping_id;

  bool operator==(const SemanticJoinProvenance&) const = default;
};

struct SemanticJoinContract {
  std::string id;
  std::string from_relation;
  std::string to_relation;
  std::vector<SemanticKeyPair> semantic_key_pairs;
  SemanticJoinGrain from_grain = SemanticJoinGrain::Event;
  SemanticJoinGrain to_grain = SemanticJoinGrain::Event;
  SemanticJoinCardinality cardinality = SemanticJoinCardinality::OneToOne;
  SemanticFanoutPolicy fanout_policy = SemanticFanoutPolicy::Preserve;
  std::optional<std::string> temporal_condition;
  std::string status = "active";
  SemanticJoinProvenance provenance;

  bool operator==(const SemanticJoinContract&) const = default;
};

// A User Feature's relation joined one to one on the customer's Tarvo ID.
SemanticJoinContract user_feature_join_contract(std::string_view mapping_id, std::string_view relation,
                                                std::string_view key_column);
// Events to ads by reporting day and the UTM keys of one ads dimension
// ("v_ad_platform", "v_campaign_name", "v_ad_group_name", "v_ad_name"; any
// other text joins on utm_source alone).
SemanticJoinContract events_to_ads_join_contract(std::string_view dimension);
SemanticJoinContract identity_graph_join_contract();
SemanticJoinContract identity_profile_join_contract();
SemanticJoinContract ads_to_attribution_join_contract();
SemanticJoinContract events_to_customers_vuid_join_contract();

// The first contract of each id, ordered by id in byte order.
std::vector<SemanticJoinContract> dedupe_contracts(std::vector<SemanticJoinContract> contracts);

nlohmann::ordered_json to_json(const SemanticKeyPair& pair);
nlohmann::ordered_json to_json(const SemanticJoinProvenance& provenance);
nlohmann::ordered_json to_json(const SemanticJoinContract& contract);

}  // namespace tarvo_engine::semantic::joins
