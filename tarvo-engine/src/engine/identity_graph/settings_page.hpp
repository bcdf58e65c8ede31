// engine/identity_graph/settings_page.hpp: what the identity screen shows:
// the sources in trust order with their tables and column mappings, the ID
// systems and the per-value record cap.
//
//   auto reader = state.workspace().reader();
//   auto page = settings(db, *reader);   // page->sources[0].rank == 1
//
// Blocking: reads the control database and lists the warehouse's raw tables.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/mappings.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::identity_graph {

// One identity column mapping of a source.
struct MappingView {
  std::string id;
  std::string table_schema;
  std::string table_name;
  std::string column_name;
  std::string id_system;

  bool operator==(const MappingView&) const = default;
};

// One source taking part in identity, `rank` its 1-based place in trust order.
struct SourceCard {
  std::string source_id;
  std::string name;
  std::string connector;
  std::uint32_t rank = 0;
  std::vector<MappingView> mappings;  // the source's own, in stored order
  std::vector<SourceTable> tables;

  bool operator==(const SourceCard&) const = default;
};

struct IdentitySettings {
  std::vector<SourceCard> sources;
  std::vector<IdSystemOption> id_systems;
  std::uint32_t max_records_per_value = 0;
};

std::expected<IdentitySettings, errs::Error> settings(control::ControlDb& db, duck::Connection& reader);

}  // namespace tarvo_engine::identity_graph
