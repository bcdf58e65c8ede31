/*
 * Lists the tables and columns of a source that identity may map, and saves, changes and deletes
 * the mappings on them. Tables and columns come from the warehouse reader and the control
 * database; the mappings themselves live in the control database. Saving and changing run their
 * checks before the write, and in_step is called after it, so a refusal leaves the stored mappings
 * as they were but a failing in_step does not undo them. in_step is called without a test for
 * emptiness, and an empty std::function throws when called, so callers must pass a real one.
 */
#include "engine/identity_graph/mappings.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "contracts/ids.hpp"
#include "engine/control/control_db.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/refusal.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace tarvo_engine::identity_graph {
namespace {

const std::string kChanged =
    "The selected table changed or its columns are unavailable. Reload the columns before saving.";
const std::string kNoSource = "No source with this id.";

// The source by id, or the no-source sentence.
std::expected<control::sources::Source, errs::Error> known_source(control::ControlDb& db, std::string_view id) {
  auto source = control::sources::source(db, id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::unexpected(refusal(kNoSource));
  return std::move(**source);
}

// Nothing when the table is one of the source's; else the changed-table sentence.
std::expected<void, errs::Error> among_tables(control::ControlDb& db, duck::Connection& reader,
                                              const control::sources::Source& source, std::string_view schema,
                                              std::string_view table) {
  auto tables = source_tables(db, reader, source);
  if (!tables) return std::unexpected(std::move(tables.error()));
  bool found = std::any_of(tables->begin(), tables->end(),
                           [&](const SourceTable& t) { return t.schema == schema && t.name == table; });
  if (!found) return std::unexpected(refusal(kChanged));
  return {};
}

// The columns of the saved table already mapped on its source.
std::expected<std::set<std::string>, errs::Error> taken_columns(control::ControlDb& db, const SaveMappings& body) {
  auto existing = control::identity_mappings(db);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::set<std::string> taken;
  for (const auto& m : *existing) {
    // A mapping without a source id never equals the body's, so rows owned by a model on the same
    // table do not count as taken.
    if (m.source_id == body.source_id && m.table_schema == body.table_schema && m.table_name == body.table_name) {
      taken.insert(m.column_name);
    }
  }
  return taken;
}

}  // namespace

std::expected<std::vector<SourceTable>, errs::Error> source_tables(control::ControlDb& db, duck::Connection& reader,
                                                                   const control::sources::Source& source) {
  auto raw = warehouse::raw_tables(reader, tarvo_ingest::duckdb::raw_table_name(source.connector, source.id, ""));
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<SourceTable> out;
  for (auto& t : *raw) out.push_back({.schema = "raw", .name = std::move(t.name)});
  auto models = control::source_models(db, source.id);
  if (!models) return std::unexpected(std::move(models.error()));
  for (auto& m : *models) {
    // Disabled models are left out, and through among_tables their columns can then be neither
    // listed nor mapped for the source. An enabled model with the slug "customers" is listed as
    // schema "models", name "customers".
    if (m.enabled) out.push_back({.schema = "models", .name = std::move(m.slug)});
  }
  return out;
}

std::expected<std::vector<Property>, errs::Error> columns(control::ControlDb& db, duck::Connection& reader,
                                                          std::string_view source_id, std::string_view schema,
                                                          std::string_view table) {
  auto source = known_source(db, source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  // The table is confirmed as one of the source's before the warehouse is asked for its columns,
  // so a caller cannot read the columns of an unrelated table through this function.
  if (auto ok = among_tables(db, reader, *source, schema, table); !ok) return std::unexpected(std::move(ok.error()));
  return table_columns(reader, schema, table);
}

std::expected<std::vector<control::IdentityMapping>, errs::Error> save_mappings(control::ControlDb& db,
                                                                                duck::Connection& reader,
                                                                                const SaveMappings& body,
                                                                                const InStep& in_step) {
  auto source = known_source(db, body.source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (body.mappings.empty()) return std::unexpected(refusal("Add a field mapping first."));
  if (auto ok = among_tables(db, reader, *source, body.table_schema, body.table_name); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // This first reading lets a column that is already mapped be refused early, together with the
  // other column checks. It is not the final word, as another save may store the same column
  // before the hold below is taken.
  auto taken = taken_columns(db, body);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (auto ok = check_column_mappings(reader, body.table_schema, body.table_name, body.mappings, *taken, "source");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto systems = id_systems(db);
  if (!systems) return std::unexpected(std::move(systems.error()));
  std::vector<control::IdentityMapping> rows;
  for (const auto& entry : body.mappings) {
    // The rows are only collected in this loop. One entry with an unknown or foreign ID system
    // therefore refuses the whole save, including the entries before it.
    auto choice = check_system_choice(*systems, MappingOwner::source(body.source_id), entry.id_system);
    if (!choice) return std::unexpected(std::move(choice.error()));
    rows.push_back({.id = tarvo_contracts::ids::new_uuid(),
                    .source_id = body.source_id,
                    .table_schema = body.table_schema,
                    .table_name = body.table_name,
                    .column_name = entry.column,
                    .id_system = entry.id_system});
  }
  {
    // The columns taken are read again under the hold of the insert: a save
    // of the same column meanwhile (the warehouse's columns were read
    // without the lock) is then told so, not SQLite's uniqueness failure.
    control::ControlDb::Hold hold(db);
    // If two saves of the column "mail" both passed the first check, the one that gets the hold
    // first inserts it. The other then finds "mail" in this second reading and returns the
    // already-mapped refusal. Reading before taking the hold would reopen that gap.
    auto now_taken = taken_columns(db, body);
    if (!now_taken) return std::unexpected(std::move(now_taken.error()));
    for (const auto& entry : body.mappings) {
      if (now_taken->contains(entry.column)) return std::unexpected(already_mapped(entry.column, "source"));
    }
    if (auto stored = control::insert_identity_mappings(db, rows); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  // The hold ended with the block above, so the models are brought in step without it. When this
  // fails the caller gets the error instead of the rows, although the rows are stored; saving
  // again would then meet the columns as taken.
  if (auto kept = in_step(); !kept) return std::unexpected(std::move(kept.error()));
  return rows;
}

std::expected<bool, errs::Error> change_mapping(control::ControlDb& db, std::string_view id, std::string_view id_system,
                                                const InStep& in_step) {
  auto all = control::identity_mappings(db);
  if (!all) return std::unexpected(std::move(all.error()));
  auto it = std::find_if(all->begin(), all->end(), [&](const control::IdentityMapping& m) { return m.id == id; });
  if (it == all->end()) return false;
  // The two flags are equal when the mapping has both owners or neither. Past this point exactly
  // one is set, which is what makes the dereference in the choice of owner below valid.
  if (it->source_id.has_value() == it->model_id.has_value()) {
    return std::unexpected(refusal("That mapping has no owner."));
  }
  auto owner = it->source_id ? MappingOwner::source(*it->source_id) : MappingOwner::model(*it->model_id);
  // The new system is checked against the mapping's stored owner, not one named by the caller, so
  // a mapping of one source cannot be pointed at a system of another.
  auto systems = id_systems(db);
  if (!systems) return std::unexpected(std::move(systems.error()));
  if (auto choice = check_system_choice(*systems, owner, id_system); !choice) {
    return std::unexpected(std::move(choice.error()));
  }
  auto changed = control::set_identity_mapping_system(db, id, id_system);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto kept = in_step(); !kept) return std::unexpected(std::move(kept.error()));
  return *changed;
}

// Compares rows already read and touches no database. Because the other owner must be absent, a
// row carrying both a source and a model id is left out in either case. For the slug "customers"
// and the source "s1", a row on "models"."customers" owned by "s1" is kept, and one owned by the
// model is kept only when no source is given.
std::vector<control::IdentityMapping> rows_of(const std::vector<control::IdentityMapping>& all,
                                              const control::Model& model,
                                              const std::optional<std::string>& source_id) {
  std::vector<control::IdentityMapping> out;
  for (const auto& m : all) {
    if (m.table_schema != "models" || m.table_name != model.slug) continue;
    bool owned = source_id ? (m.source_id == source_id && !m.model_id) : (m.model_id == model.id && !m.source_id);
    if (owned) out.push_back(m);
  }
  return out;
}

std::expected<bool, errs::Error> delete_mapping(control::ControlDb& db, std::string_view id, const InStep& in_step) {
  auto went = control::delete_identity_mapping(db, id);
  if (!went) return std::unexpected(std::move(went.error()));
  // Without a deleted row there is nothing to bring in step, so in_step is skipped. After a
  // deletion its failure is returned as an error while the mapping stays deleted; a repeated call
  // then gives false.
  if (!*went) return false;
  if (auto kept = in_step(); !kept) return std::unexpected(std::move(kept.error()));
  return true;
}

}  // namespace tarvo_engine::identity_graph
