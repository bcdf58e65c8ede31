/*
 * Gathers the key system and identifier columns for one People mapping by matching it against
 * lists the caller has already read. A missing key system ends the work with no result, while a
 * missing identifier system costs just that column.
 */
#include "engine/identity_graph/key_part.hpp"

namespace tarvo_engine::identity_graph {

std::optional<PeopleKeyPart> mapping_for_table(const control::SemanticMapping& mapping,
                                               const std::vector<IdSystemOption>& systems,
                                               const std::vector<control::IdentityMapping>& identity) {
  if (!mapping.key_system) return std::nullopt;
  auto key = system_for_key(systems, *mapping.key_system);
  if (!key) return std::nullopt;
  PeopleKeyPart part{.column_mapping = mapping.column_mapping,
                     .key_system = std::move(*key),
                     .identifiers = {},
                     .source_id = mapping.source_id};
  for (const auto& m : identity) {
    if (m.source_id != mapping.source_id || m.table_schema != mapping.table_schema ||
        m.table_name != mapping.table_name || m.column_name.find('.') != std::string::npos) {
      continue;
    }
    auto system = system_for_key(systems, m.id_system);
    if (!system) continue;
    part.identifiers.push_back({.column = m.column_name, .system = std::move(*system)});
  }
  // The identifiers may be empty here; a usable key system is enough for a result.
  return part;
}

}  // namespace tarvo_engine::identity_graph
