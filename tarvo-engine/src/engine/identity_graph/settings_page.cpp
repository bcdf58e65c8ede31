#include "engine/identity_graph/settings_page.hpp"

#include <utility>

#include "engine/control/identity.hpp"
#include "engine/identity_graph/trust.hpp"

namespace tarvo_engine::identity_graph {

std::expected<IdentitySettings, errs::Error> settings(control::ControlDb& db, duck::Connection& reader) {
  auto mappings = control::identity_mappings(db);
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  auto sources = ordered_sources(db);
  if (!sources) return std::unexpected(std::move(sources.error()));
  IdentitySettings out;
  std::uint32_t rank = 0;
  for (auto& source : *sources) {
    SourceCard card{.source_id = source.id, .name = source.name, .connector = source.connector, .rank = ++rank};
    for (const auto& m : *mappings) {
      if (m.source_id != source.id) continue;
      card.mappings.push_back({.id = m.id,
                               .table_schema = m.table_schema,
                               .table_name = m.table_name,
                               .column_name = m.column_name,
                               .id_system = m.id_system});
    }
    auto tables = source_tables(db, reader, source);
    if (!tables) return std::unexpected(std::move(tables.error()));
    card.tables = std::move(*tables);
    out.sources.push_back(std::move(card));
  }
  auto systems = id_systems(db);
  if (!systems) return std::unexpected(std::move(systems.error()));
  out.id_systems = std::move(*systems);
  auto most = cap(db);
  if (!most) return std::unexpected(std::move(most.error()));
  out.max_records_per_value = *most;
  return out;
}

}  // namespace tarvo_engine::identity_graph
