// engine/customer_properties/features.hpp: User Features, models keyed by
// the Tarvo ID whose other columns join the Customers table: which columns
// under which names, the checks that keep them from breaking the view, and
// which are active now, with the drift of those that fell out.
//
//   auto reader = state.workspace().reader();
//   auto feature = validate_user_feature(db, *reader, mapping, mapping.id);
//   auto active = active_user_features(db, *reader, /*record_drift=*/true);  // only the view's rebuild records
//
// Blocking. The caller's reader is used for every warehouse read.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/control/semantic_mappings.hpp"
#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::customer_properties {

struct ResolvedColumn {
  std::string column;  // of the model
  std::string name;    // in Customers
  std::string duckdb_type;
  std::string display_type;

  bool operator==(const ResolvedColumn&) const = default;
};

// What the Customers view joins: the relation quoted, the Tarvo ID column,
// (model column, Customers name) in order.
struct UserFeatureJoin {
  std::string relation;
  std::string tarvo_id_column;
  std::vector<std::pair<std::string, std::string>> columns;

  bool operator==(const UserFeatureJoin&) const = default;
};

struct ResolvedUserFeature {
  std::string mapping_id;
  std::string label;
  std::string table_schema;
  std::string table_name;
  std::string tarvo_id_column;
  std::vector<ResolvedColumn> columns;
  std::optional<std::string> model_id;

  UserFeatureJoin to_join() const;
};

// Whether the mapping declares a User Feature: active, data type "user",
// key system "tarvo_id".
bool is_user_feature(const control::SemanticMapping& mapping);

// The Tarvo ID column and the columns the mapping adds, explicit entries
// first and then, under "properties": "*" or without any, every other
// scalar column whose name is free.
std::expected<std::pair<std::string, std::vector<ResolvedColumn>>, errs::Error> resolve_user_feature_columns(
    duck::Connection& reader, const control::SemanticMapping& mapping);

// The resolved feature when none of its names clashes (built-in, computed,
// another feature but `exclude_id`), every row has one non-empty Tarvo ID,
// and the join prepares.
std::expected<ResolvedUserFeature, errs::Error> validate_user_feature(control::ControlDb& db, duck::Connection& reader,
                                                                      const control::SemanticMapping& mapping,
                                                                      const std::optional<std::string>& exclude_id);

// The features that add columns to Customers now, oldest mapping first; a
// newer feature reusing an accepted name stays out. With `record_drift`
// each candidate's drift is set to why it is out, or cleared.
std::expected<std::vector<ResolvedUserFeature>, errs::Error> active_user_features(control::ControlDb& db,
                                                                                  duck::Connection& reader,
                                                                                  bool record_drift);

// Nothing when no active feature adds a column called `name`.
std::expected<void, errs::Error> check_computed_collision(control::ControlDb& db, duck::Connection& reader,
                                                          std::string_view name);

}  // namespace tarvo_engine::customer_properties
