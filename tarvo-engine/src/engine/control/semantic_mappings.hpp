// engine/control/semantic_mappings.hpp: the stored semantic mappings of source
// and model tables (table `semantic_mappings`), with the identity rows a
// People mapping registers for its table written in the same transaction.
//
//   auto mine = semantic_mappings_for_source(db, source_id);   // creation order
//   for (const auto& m : *mine) if (m.drift_error) warn(m);
//   upsert_semantic_mapping(db, record, /*delete=*/{}, /*insert=*/{});
//
// A stored column mapping that is not a JSON object of strings reads as an
// empty mapping; any other column of the wrong type fails the read. Every
// operation holds the database's lock from its first statement to its last;
// a failed transactional operation leaves nothing behind. Times are UTC with
// whole seconds ("2026-01-02T03:04:05Z") from the database's clock.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/control/identity.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

// One row, its fields in column order.
struct SemanticMapping {
  std::string id;
  std::string input_type;  // "source" or "model"
  std::optional<std::string> source_id{};
  std::optional<std::string> model_id{};
  std::string table_schema;
  std::string table_name;
  std::optional<std::string> name{};
  std::string data_type;  // "user", "event" or "ad_data"
  std::optional<std::string> aggregate_kind{};
  // Canonical field -> column, in stored order.
  std::vector<std::pair<std::string, std::string>> column_mapping{};
  std::optional<std::string> key_system{};
  std::optional<std::string> user_system{};
  bool is_active = true;
  std::optional<std::string> drift_error{};  // why the mapping no longer fits its table
  std::optional<std::string> drift_at{};     // when that drift was first recorded
  std::string created_at;
  std::string updated_at;

  bool operator==(const SemanticMapping&) const = default;
};

// The mapping with the id, or none.
std::expected<std::optional<SemanticMapping>, errs::Error> semantic_mapping(ControlDb& db, std::string_view id);

// Every mapping, oldest first (ties by id).
std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings(ControlDb& db);

// The mappings that name the model, whatever they map, oldest first.
std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings_for_model(ControlDb& db,
                                                                                     std::string_view model_id);

// The mappings of the source's own tables, oldest first (ties by id); a
// model's mapping that names the source is not among them.
std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings_for_source(ControlDb& db,
                                                                                      std::string_view source_id);

// Creates the mapping or replaces an existing one of the same id, then
// deletes the identity rows `delete_identity` and inserts `insert_identity`
// (in that order), in one transaction. An existing row keeps its input type,
// source, model and creation time; `updated_at` is always now, `created_at`
// is the record's when not empty, else now.
std::expected<void, errs::Error> upsert_semantic_mapping(ControlDb& db, const SemanticMapping& record,
                                                         const std::vector<std::string>& delete_identity,
                                                         const std::vector<IdentityMapping>& insert_identity);

// Writes the record over the stored mapping of its id, then replaces the
// identity rows as the upsert does, in one transaction. The row keeps its
// input type, source, model and creation time, and its pause state unless
// `is_active` is given; `updated_at` is now. False (nothing written) when no
// mapping has the id: one removed since it was read is not made again.
std::expected<bool, errs::Error> update_semantic_mapping(ControlDb& db, const SemanticMapping& record,
                                                         std::optional<bool> is_active,
                                                         const std::vector<std::string>& delete_identity,
                                                         const std::vector<IdentityMapping>& insert_identity);

// Deletes the identity rows, then the mapping, in one transaction; whether a
// mapping row went (the identity rows go even when it had gone already). A
// People mapping's identity rows of its table go with it, as the mapping
// stands at the delete, also those written after the caller listed its ids.
std::expected<bool, errs::Error> delete_semantic_mapping(ControlDb& db, std::string_view id,
                                                         const std::vector<std::string>& delete_identity);

// A name change: absent leaves the name; a given none clears it.
using NameChange = std::optional<std::optional<std::string>>;

// Pauses or resumes the mapping and renames it; the update time is set even
// when neither changes. False (nothing written) when no mapping has the id.
// `was_active`, when given, takes whether the mapping was active as the
// write found it, so a caller tells a change from a write of the same state
// even when another change landed after its own read.
std::expected<bool, errs::Error> set_semantic_mapping_state(ControlDb& db, std::string_view id,
                                                            std::optional<bool> is_active, const NameChange& name,
                                                            bool* was_active = nullptr);

// Records why the mapping no longer fits its relation (none clears it). The
// same text again keeps the time it was first recorded; a mapping without
// drift is not written when cleared; the update time is never touched.
std::expected<void, errs::Error> set_semantic_mapping_drift(ControlDb& db, std::string_view id,
                                                            const std::optional<std::string>& drift);

// The ids of the sources with at least one active mapping of their own
// tables that records a drift: one read for a list of many sources, so the
// others need not read their mappings. Read on a reader connection
// (ControlDb::read), so it does not wait for the lock.
std::expected<std::set<std::string, std::less<>>, errs::Error> sources_with_broken_mappings(ControlDb& db);

}  // namespace tarvo_engine::control
