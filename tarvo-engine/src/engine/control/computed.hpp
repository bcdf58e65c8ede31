// engine/control/computed.hpp: the rows of computed properties (groupings,
// formulas, event aggregates), each with its definition document.
//
//   auto all = computed_properties(db);               // most recently saved first, then by name
//   save_computed_property(db, property);             // insert, or rewrite the row of its id
//   if (computed_kind(p.config) == "classifier") ...  // a grouping
//
// The view name and the creation time of a row never change once it exists.
// The definition is read leniently: text that is not JSON reads as null.
// Every operation holds the control database's lock for its whole run.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

struct ComputedProperty {
  std::string id;
  std::string name;
  std::string view_name;
  nlohmann::ordered_json config;
  std::string status;  // "live" or "attention"
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;

  bool operator==(const ComputedProperty&) const = default;
};

// The record as the API answers it: id, name, viewName, config (the
// document itself), status, error (null when none), createdAt, updatedAt.
nlohmann::ordered_json to_json(const ComputedProperty& property);

// The document's `kind` when it is a string, else "classifier".
std::string computed_kind(const nlohmann::ordered_json& config);
// The document's `propertySource` when it is a string, else "events".
std::string computed_level(const nlohmann::ordered_json& config);

std::expected<std::optional<ComputedProperty>, errs::Error> computed_property(ControlDb& db, std::string_view id);
// Every row, the most recently saved first, ties by name.
std::expected<std::vector<ComputedProperty>, errs::Error> computed_properties(ControlDb& db);
// Inserts the row, or rewrites name, config, status, error and updated_at
// (now) of the row with its id; another row's view name fails on the
// UNIQUE constraint.
std::expected<void, errs::Error> save_computed_property(ControlDb& db, const ComputedProperty& property);
// Whether a row went.
std::expected<bool, errs::Error> delete_computed_property(ControlDb& db, std::string_view id);

}  // namespace tarvo_engine::control
