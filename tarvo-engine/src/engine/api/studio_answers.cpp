#include "engine/api/studio_answers.hpp"

#include <nlohmann/json.hpp>

#include "engine/api/requests.hpp"

namespace tarvo_engine::api {

rt::http::Response no_content() {
  rt::http::Response r;
  r.status = 204;
  return r;
}

rt::http::Response data_answer(nlohmann::ordered_json list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["data"] = std::move(list);
  return json_value(200, out);
}

ApiError refused_with_causes(const errs::Error& error) {
  if (auto storage = ApiError::from_storage(error)) return std::move(*storage);
  return ApiError(400, error.chain());
}

}  // namespace tarvo_engine::api
