// engine/user_mappings/user_mappings.hpp: saving and removing the User
// mapping of a model: how its rows are customer records, which ID system
// their key belongs to, whose customers they are and which further columns
// hold identifiers.
//
//   auto saved = user_mappings::save(state, model_id, {.column_mapping = {{"user_id", "id"}},
//                                                      .key_system = "email"});
//   auto removed = user_mappings::remove(state, model_id);   // false: the model had none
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

#include "engine/identity_graph/columns.hpp"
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

std::expected<void, errs::Error> save(api::EngineState& state, std::string_view model_id, const Save& body);
std::expected<bool, errs::Error> remove(api::EngineState& state, std::string_view model_id);

}  // namespace tarvo_engine::user_mappings
