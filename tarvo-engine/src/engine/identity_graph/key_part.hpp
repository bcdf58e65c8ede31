// engine/identity_graph/key_part.hpp: what identity needs of a People
// mapping: its column mapping, the ID system of its customer key and the
// identifier columns registered on the same relation.
//
//   auto part = mapping_for_table(mapping, *systems, *identity);
//   if (part) build_customer_records(part->key_system, part->identifiers);
//
// Pure: it reads nothing and cannot fail.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/control/identity.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/identity_graph/id_systems.hpp"

namespace tarvo_engine::identity_graph {

// One identifier column of the relation and its ID system.
struct IdentifierColumn {
  std::string column;
  IdSystemChoice system;

  bool operator==(const IdentifierColumn&) const = default;
};

struct PeopleKeyPart {
  std::vector<std::pair<std::string, std::string>> column_mapping;
  IdSystemChoice key_system;
  std::vector<IdentifierColumn> identifiers;  // in the order of the identity mappings
  std::optional<std::string> source_id;

  bool operator==(const PeopleKeyPart&) const = default;
};

// None without a key system, or when the key system is not among `systems`.
// The identifiers are the identity mappings of the same source (both absent
// counts as the same), schema and table whose column is not a JSON path (no
// "."), each with its system found among `systems`; one whose system is gone
// is left out.
std::optional<PeopleKeyPart> mapping_for_table(const control::SemanticMapping& mapping,
                                               const std::vector<IdSystemOption>& systems,
                                               const std::vector<control::IdentityMapping>& identity);

}  // namespace tarvo_engine::identity_graph
