// engine/user_mappings/user_mappings.hpp: saving and removing the User
// mapping of a model: how its rows are customer records, which ID system
// their key belongs to, whose customers they are and which further columns
// hold identifiers.
//
//   auto saved = user_mappings::save(state, model_id, {.column_mapping = {{"user_id", "id"}},
//                                                      .key_system = "email"});
//   auto removed = user_mappings::remove(state, model_id);   // false: the model had none
//   auto form = user_mappings::view(state, model_id);        // mapping, role fields, columns, ID systems
//
// Every check runs before the one write (a transaction); the built-in models
// are brought in step after it, and a failure there is reported although the
// mapping stays. Blocking: run on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/control/identity.hpp"
#include "engine/identity_graph/columns.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::user_mappings {

struct Save {
  std::vector<std::pair<std::string, std::string>> column_mapping;  // role field → value, as sent
  std::string key_system;
  std::optional<std::string> source_id;
  std::vector<identity_graph::NewMapping> identity;
};

// One identity column of the stored mapping's owner on the model's view.
struct IdentityColumn {
  std::string id;
  std::string column;
  std::string id_system;

  bool operator==(const IdentityColumn&) const = default;
};

// A field of the user role and its display type.
struct RoleField {
  std::string name;
  std::string data_type;

  bool operator==(const RoleField&) const = default;
};

struct SourceChoice {
  std::string id;
  std::string name;

  bool operator==(const SourceChoice&) const = default;
};

// What the mapping form of a model shows.
struct View {
  std::optional<control::UserMapping> mapping;
  std::vector<IdentityColumn> identity;           // empty without a mapping
  std::vector<RoleField> fields;                  // the role's, but ingested_at
  std::vector<identity_graph::Property> columns;  // of the model's view
  std::vector<identity_graph::IdSystemOption> id_systems;
  std::vector<SourceChoice> sources;  // only for a model without a source
  std::optional<std::string> fixed_source_id;
};

// The model's mapping form; the same refusals as `save` for an unknown or
// built-in model.
std::expected<View, errs::Error> view(api::EngineState& state, std::string_view model_id);

std::expected<void, errs::Error> save(api::EngineState& state, std::string_view model_id, const Save& body);
std::expected<bool, errs::Error> remove(api::EngineState& state, std::string_view model_id);

}  // namespace tarvo_engine::user_mappings
