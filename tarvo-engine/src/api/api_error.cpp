/*
 * Builds the answer for an unexpected error, logging the same chain text it returns, and renders a
 * message as JSON.
 */
#include "api/api_error.hpp"

#include <nlohmann/json.hpp>

#include "slog.hpp"

namespace tarvo_engine::api {

ApiError ApiError::internal(const errs::Error& error) {
  auto text = error.chain();
  // Must come before the return, which moves the text away.
  slog::error("tarvo_engine::api", "internal error", {slog::disp("error", text)});
  return {500, std::move(text)};
}

std::string ApiError::body() const {
  nlohmann::ordered_json j;
  j["error"] = message;
  return j.dump();
}

}  // namespace tarvo_engine::api
