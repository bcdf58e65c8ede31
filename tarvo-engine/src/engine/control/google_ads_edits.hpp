// engine/control/google_ads_edits.hpp: the statements of the Google Ads edit
// store that clear away what no longer matters: change sets left without
// operations, the operations of fields whose edit Google already holds, and
// objects Google no longer has that nothing holds any more.
//
//   sqlite::Transaction tx = ...;
//   drop_field_operations(conn, source_id, {{"customers/1/campaigns/2", "name"}});
//   purge_removed_objects(conn, source_id);
//   tx.commit();
//
// Each runs inside the caller's transaction and passes SQLite errors up.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"

namespace sqlite {
class Connection;
}

namespace tarvo_engine::control::google_ads_edits {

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
