// engine/control/google_ads_edits.hpp: the small statements of the Google
// Ads edit store: one object saved or removed with its operations, the
// descendants of an object, what undo and redo would act on, and the
// clearing away of what no longer matters: change sets left without
// operations, the operations of fields whose edit Google already holds, and
// objects Google no longer has that nothing holds any more.
//
//   sqlite::Transaction tx = ...;
//   auto local = remove_object(conn, source_id, "local:3f2c...");  // its local values
//   drop_field_operations(conn, source_id, {{"customers/1/campaigns/2", "name"}});
//   purge_removed_objects(conn, source_id);
//   tx.commit();
//
// Each runs inside the caller's transaction (none begins or ends one) and
// passes SQLite and JSON errors up.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/google_ads.hpp"
#include "errs/error.hpp"

namespace sqlite {
class Connection;
}

namespace tarvo_engine::control::google_ads_edits {

// A change set as undo or redo would take it.
struct ChangeSetSummary {
  std::int64_t id = 0;
  std::optional<std::string> label;
  std::string created_at;
  std::uint64_t fields = 0;  // its operations, state changes included

  bool operator==(const ChangeSetSummary&) const = default;
};

// {"id", "label", "createdAt", "fields"}, a missing label as null.
nlohmann::ordered_json to_json(const ChangeSetSummary& summary);

struct ChangeSetPreviews {
  std::optional<ChangeSetSummary> undo;  // the newest applied set
  std::optional<ChangeSetSummary> redo;  // the oldest undone set
};

std::expected<ChangeSetPreviews, errs::Error> change_set_previews(sqlite::Connection& conn, std::string_view source_id);

// Writes the object's `google`, `local` and state over its row; an object
// without a row stays without one.
std::expected<void, errs::Error> save_object(sqlite::Connection& conn, std::string_view source_id,
                                             const google_ads::MirroredObject& object);
// Writes only the object's `google` and `local` over its row, for a caller
// whose object holds the row's own state: naming the state column makes
// each such write dearer even when its value stays.
std::expected<void, errs::Error> save_values(sqlite::Connection& conn, std::string_view source_id,
                                             const google_ads::MirroredObject& object);

// Deletes the row, the operations recorded under the name and the change
// sets left empty; returns the removed object's local values (an empty
// object when nothing was stored).
std::expected<nlohmann::ordered_json, errs::Error> remove_object(sqlite::Connection& conn, std::string_view source_id,
                                                                 std::string_view resource_name);

// The resource names of every object below the named one, at any depth,
// sorted; the object itself is not among them.
std::expected<std::vector<std::string>, errs::Error> object_descendants(sqlite::Connection& conn,
                                                                        std::string_view source_id,
                                                                        std::string_view resource_name);

std::expected<void, errs::Error> delete_empty_change_sets(sqlite::Connection& conn, std::string_view source_id);

// (resource name, path) pairs; an empty list runs nothing at all.
std::expected<void, errs::Error> drop_field_operations(sqlite::Connection& conn, std::string_view source_id,
                                                       const std::vector<std::pair<std::string, std::string>>& fields);

// Objects removed in Google without local edits, children or a state
// operation naming them as parent go, pass after pass; then the operations
// of objects no longer stored (local names kept, for redo) and the change
// sets left empty.
std::expected<void, errs::Error> purge_removed_objects(sqlite::Connection& conn, std::string_view source_id);

}  // namespace tarvo_engine::control::google_ads_edits
