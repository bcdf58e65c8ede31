#include "engine/identity_graph/defaults.hpp"

#include <string>

#include "contracts/ids.hpp"
#include "engine/control/identity.hpp"
#include "engine/identity_graph/id_systems.hpp"

namespace tarvo_engine::identity_graph {
namespace {

using tarvo_ingest::manifest::DefaultSystem;

std::string named_system(DefaultSystem word, const control::sources::Source& source) {
  switch (word) {
    case DefaultSystem::Record:
      return record_system(source.connector, source.id);
    case DefaultSystem::Device:
      return device_system(source.connector, source.id);
    case DefaultSystem::Email:
      return "email";
    case DefaultSystem::Phone:
      return "phone";
  }
  return "email";
}

}  // namespace

std::expected<void, errs::Error> copy_defaults(control::ControlDb& db, const control::sources::Source& source,
                                               const tarvo_ingest::manifest::ConnectorModelSpec& spec,
                                               const control::Model& model) {
  if (!spec.customer) return {};
  auto existing = control::user_mapping(db, model.id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return {};
  std::vector<control::IdentityMapping> rows;
  for (const auto& column : spec.customer->identity) {
    rows.push_back({.id = tarvo_contracts::ids::new_uuid(),
                    .source_id = source.id,
                    .table_schema = "models",
                    .table_name = model.slug,
                    .column_name = column.column,
                    .id_system = named_system(column.system, source)});
  }
  control::UserMapping mapping{.model_id = model.id,
                               .source_id = source.id,
                               .column_mapping = spec.fields,
                               .key_system = named_system(spec.customer->key_system, source)};
  return control::insert_user_mapping(db, mapping, rows);
}

}  // namespace tarvo_engine::identity_graph
