// engine/control/semantic_mappings.hpp: the stored semantic mappings of source
// and model tables (table `semantic_mappings`), as far as they are read yet.
//
//   auto mine = semantic_mappings_for_source(db, source_id);   // creation order
//   for (const auto& m : *mine) if (m.drift_error) warn(m);
//
// A stored column mapping that is not a JSON object of strings reads as an
// empty mapping; any other column of the wrong type fails the read.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The mappings of the source's own tables, oldest first (ties by id); a
// model's mapping that names the source is not among them.
std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings_for_source(ControlDb& db,
                                                                                      std::string_view source_id);

// Every mapping, oldest first (ties by id).
std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings(ControlDb& db);

// The ids of the sources with at least one active mapping of their own
// tables that records a drift: one read for a list of many sources, so the
// others need not read their mappings.
std::expected<std::set<std::string, std::less<>>, errs::Error> sources_with_broken_mappings(ControlDb& db);

}  // namespace tarvo_engine::control
