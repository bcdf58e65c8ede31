// engine/identity_graph/mappings.hpp: the tables of a source that identity
// may map, their columns for a mapping form, and saving, changing and
// deleting the identity column mappings of a source's tables.
//
//   auto reader = state.workspace().reader();
//   auto tables = source_tables(db, *reader, source);           // raw tables, then enabled models
//   auto rows = save_mappings(db, *reader, body, in_step);      // every check before the one write
//   auto went = delete_mapping(db, id, in_step);                // false: no such mapping
//
// `in_step` brings the built-in models in step after a stored change (the
// caller holds the engine state, which this folder does not see); its
// failure is returned although the change stays stored. Blocking: run on the
// blocking pool. The caller gives a warehouse reader of its own and keeps it.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/identity.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/identity_graph/columns.hpp"
#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::identity_graph {

// A table a source's mappings may name: schema "raw" or "models".
struct SourceTable {
  std::string schema;
  std::string name;

  bool operator==(const SourceTable&) const = default;
};

// What a save asks: columns of one table of one source, each to an ID system.
struct SaveMappings {
  std::string source_id;
  std::string table_schema;
  std::string table_name;
  std::vector<NewMapping> mappings;
};

using InStep = std::function<std::expected<void, errs::Error>()>;

// The source's raw tables by name, then its enabled models (by their slug) by name.
std::expected<std::vector<SourceTable>, errs::Error> source_tables(control::ControlDb& db, duck::Connection& reader,
                                                                   const control::sources::Source& source);

// The columns of one of the source's tables, as `table_columns` describes them.
std::expected<std::vector<Property>, errs::Error> columns(control::ControlDb& db, duck::Connection& reader,
                                                          std::string_view source_id, std::string_view schema,
                                                          std::string_view table);

// Checks the source, the table, the columns and the ID systems, then stores
// every row in one transaction and brings the models in step; the rows made.
std::expected<std::vector<control::IdentityMapping>, errs::Error> save_mappings(control::ControlDb& db,
                                                                                duck::Connection& reader,
                                                                                const SaveMappings& body,
                                                                                const InStep& in_step);

// Points the mapping at another ID system its owner may use; false when no
// mapping has the id.
std::expected<bool, errs::Error> change_mapping(control::ControlDb& db, std::string_view id, std::string_view id_system,
                                                const InStep& in_step);

// The identity mappings a model's User mapping manages: those on its view
// ("models".<slug>) owned by `source_id` when given, else by the model itself.
std::vector<control::IdentityMapping> rows_of(const std::vector<control::IdentityMapping>& all,
                                              const control::Model& model, const std::optional<std::string>& source_id);

// Deletes the mapping; false when none has the id, the models then untouched.
std::expected<bool, errs::Error> delete_mapping(control::ControlDb& db, std::string_view id, const InStep& in_step);

}  // namespace tarvo_engine::identity_graph
