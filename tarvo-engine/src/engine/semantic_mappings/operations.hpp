// engine/semantic_mappings/operations.hpp: creating, replacing, pausing,
// renaming and removing a semantic mapping.
//
//   auto view = save(state, std::nullopt, body);       // a new mapping, checked and proved first
//   auto paused = patch(state, id, {.is_active = false});
//   auto gone = remove(state, id);                    // false: no mapping has the id
//
// A save checks the body against its canonical shape, the relation's real
// columns and the ID systems, and proves the mapped relation still builds,
// before it writes anything; the write is one transaction. After a change
// the built-in models are brought in step; a failure there is the answer
// although the change stays. A model's People mapping keyed by an ordinary
// ID system is its User mapping, addressed as "user:<model id>". Blocking:
// run on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/identity_graph/columns.hpp"
#include "engine/semantic_mappings/views.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::semantic_mappings {

// The body of a create or a replace.
struct SaveMapping {
  std::string input_type;
  std::optional<std::string> source_id;
  std::optional<std::string> model_id;
  std::optional<std::string> table_schema;
  std::optional<std::string> table_name;
  std::optional<std::string> name;
  std::string data_type;
  std::optional<std::string> aggregate_kind;
  std::vector<std::pair<std::string, std::string>> column_mapping;  // in the order sent
  std::optional<std::string> key_system;
  std::optional<std::string> user_system;
  std::vector<identity_graph::NewMapping> identity;
  std::optional<bool> is_active;
};

// The body of a pause, resume or rename; an absent value stays as it is.
struct PatchMapping {
  std::optional<bool> is_active;
  std::optional<std::string> name;
};

std::expected<MappingView, errs::Error> save(api::EngineState& state, const std::optional<std::string>& existing_id,
                                             const SaveMapping& body);
std::expected<MappingView, errs::Error> patch(api::EngineState& state, std::string_view id, const PatchMapping& body);
std::expected<bool, errs::Error> remove(api::EngineState& state, std::string_view id);

}  // namespace tarvo_engine::semantic_mappings
