// api/api_error.hpp: the error of every API handler.
//
// Answered as its status with a JSON object holding `error` (the message).
#pragma once
#include <string>

#include "error.hpp"

namespace tarvo_engine::api {

struct ApiError {
  unsigned status = 500;
  std::string message;

  // An unexpected error: status 500 with the error's whole text; logged at
  // error level.
  static ApiError internal(const errs::Error& error);
  static ApiError not_found(std::string message) { return {404, std::move(message)}; }

  // The JSON body.
  std::string body() const;
};

}  // namespace tarvo_engine::api
