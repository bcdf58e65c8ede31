// engine/api/semantic_mapping_routes.hpp: the semantic-mapping routes: the
// list of every mapping, creating, replacing, pausing, renaming and removing
// one, and the mapping pages of a model and of a source.
//
// Each handler reads the path and the body, runs the mapping operation on
// the blocking pool and answers its view. An operation's refusal answers 400
// with its sentence and causes; a DELETE of an unknown id 404; a failing list
// goes through ApiError::internal.
#pragma once
#include <vector>

#include "engine/api/router.hpp"

namespace tarvo_engine::api::semantic_mapping_routes {

std::vector<Binding> bindings();

}  // namespace tarvo_engine::api::semantic_mapping_routes
