#include "engine/identity_graph/records.hpp"

#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/control/identity.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "engine/identity_graph/columns.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/key_part.hpp"
#include "engine/identity_graph/mappings.hpp"
#include "identity/records.hpp"
#include "ingest/manifest/manifest.hpp"

namespace tarvo_engine::identity_graph {
namespace {

using GroupKey = std::tuple<std::string, std::string, std::string>;  // owner id, schema, table

}  // namespace

std::expected<std::optional<std::string>, errs::Error> records_sql(control::ControlDb& db, duck::Connection& reader,
                                                                   bool include_base) {
  auto systems = id_systems(db);
  if (!systems) return std::unexpected(std::move(systems.error()));
  auto sources = control::sources::sources(db);
  if (!sources) return std::unexpected(std::move(sources.error()));
  std::map<std::string, std::string> connector_of;
  std::set<std::string> active;
  for (const auto& s : *sources) {
    connector_of.emplace(s.id, s.connector);
    if (s.state == "active") active.insert(s.id);
  }
  auto mappings = control::identity_mappings(db);
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  auto users = control::user_mappings(db);
  if (!users) return std::unexpected(std::move(users.error()));
  auto semantic = control::semantic_mappings(db);
  if (!semantic) return std::unexpected(std::move(semantic.error()));

  // A User mapping's own plain columns are its model's records already; its
  // record key lets paths on the same view enrich those records.
  std::set<std::string> skipped;
  std::map<GroupKey, std::string> record_keys;
  for (const auto& user : *users) {
    auto model = control::model(db, user.model_id);
    if (!model) return std::unexpected(std::move(model.error()));
    if (!*model) continue;
    for (const auto& m : rows_of(*mappings, **model, user.source_id)) {
      if (m.column_name.find('.') == std::string::npos) skipped.insert(m.id);
    }
    std::string owner = user.source_id.value_or((*model)->id);
    for (const auto& [field, column] : user.column_mapping) {
      if (field == "user_id") record_keys[{owner, "models", (*model)->slug}] = column;
    }
  }
  // So is a source People mapping's: the customer records of its table
  // carry its plain identity columns, and its deleted flag with them. Read
  // here as well, each row would be a second record, never deleted.
  for (const auto& people : *semantic) {
    if (!people.is_active || people.data_type != "user" || people.input_type != "source" || !people.source_id ||
        !active.contains(*people.source_id) || people.key_system == "tarvo_id" ||
        !mapping_for_table(people, *systems, *mappings)) {
      continue;  // the models keep no customer records of it
    }
    for (const auto& m : *mappings) {
      if (m.source_id == people.source_id && !m.model_id && m.table_schema == people.table_schema &&
          m.table_name == people.table_name && m.column_name.find('.') == std::string::npos) {
        skipped.insert(m.id);
      }
    }
    for (const auto& [field, column] : people.column_mapping) {
      if (field == "user_id" &&
          tarvo_ingest::manifest::FieldValue::of(column).form == tarvo_ingest::manifest::FieldValue::Form::Text) {
        record_keys[{*people.source_id, people.table_schema, people.table_name}] = column;
      }
    }
  }

  std::map<GroupKey, std::vector<const control::IdentityMapping*>> groups;
  for (const auto& m : *mappings) {
    if (skipped.contains(m.id) || m.source_id.has_value() == m.model_id.has_value()) continue;
    groups[{m.source_id.value_or(m.model_id.value_or("")), m.table_schema, m.table_name}].push_back(&m);
  }

  tarvo_identity::records::RecordsQuery query;
  if (include_base) query.base = kBaseRecords;
  for (const auto& [key, rows] : groups) {
    const auto& [owner, schema, table] = key;
    tarvo_identity::records::MappedTable mapped{.source_id = owner, .table_schema = schema, .table_name = table};
    if (auto it = connector_of.find(owner); it != connector_of.end()) {
      mapped.owner = it->second;
    } else if (rows.front()->model_id) {
      mapped.owner = "model";
    } else {
      continue;  // its source is gone
    }
    bool dotted = false;
    for (const auto* m : rows) dotted = dotted || m->column_name.find('.') != std::string::npos;
    if (dotted) {
      if (auto types = described_columns(reader, schema, table)) {
        for (auto& [name, type] : *types) mapped.columns.emplace(std::move(name), std::move(type));
      }
    }
    if (auto it = record_keys.find(key); it != record_keys.end()) mapped.key_column = it->second;
    for (const auto* m : rows) {
      auto system = system_for_key(*systems, m->id_system);
      if (!system) continue;
      mapped.mappings.push_back({{system->key, system->kind, system->normalisation}, m->column_name});
    }
    query.tables.push_back(std::move(mapped));
  }
  return tarvo_identity::records::records_sql(query);
}

}  // namespace tarvo_engine::identity_graph
