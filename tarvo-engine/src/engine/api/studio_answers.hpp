// engine/api/studio_answers.hpp: the answers the Studio route files share:
// no content, a data envelope and an operation's refusal with its causes.
//
//   return no_content();                          // 204, empty body
//   return data_answer(list);                     // {"data": list}
//   return std::unexpected(refused_with_causes(e));   // 400 "Bad formula: Unexpected text here."
#pragma once
#include <nlohmann/json_fwd.hpp>

#include "engine/api/handler.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {

// 204 with an empty body.
rt::http::Response no_content();
// {"data": list}; `list` is a JSON array.
rt::http::Response data_answer(nlohmann::ordered_json list);
// 400 with the error's sentence and each of its causes after ": "; a stopped
// warehouse or a full disk in the chain is no refusal and answers 503
// (`ApiError::from_storage`).
ApiError refused_with_causes(const errs::Error& error);

}  // namespace tarvo_engine::api
