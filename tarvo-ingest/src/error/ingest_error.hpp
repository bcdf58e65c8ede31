// error/ingest_error.hpp: the error of a connector run.
//
//   IngestError e{ErrorKind::Capacity, "The data needs 2 MB, more than this job's memory budget of 1 MB."};
//   kind_text(e.kind);  // "capacity", shown as `category` in job events
//   e.retryable();      // false
//
// The message is what the user reads; the kind says what went wrong in a way
// the job runner and the app can act on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo_ingest::error {

// The order is part of the contract: job events and the app list the kinds
// in this order.
enum class ErrorKind : std::uint8_t {
  Auth,
  Credential,
  Permission,
  Config,
  Validation,
  NotFound,
  Data,
  Schema,
  RateLimit,
  Server,
  Timeout,
  Transient,
  Capacity,
  Internal,
  Canceled,
  Empty,
};

inline constexpr std::size_t kErrorKindCount = 16;

// The kind's text: "auth", "not_found", "rate_limit", …
std::string_view kind_text(ErrorKind kind);

// Whether a later attempt may succeed without anyone changing anything:
// rate_limit, server, timeout and transient.
bool retryable(ErrorKind kind);

struct IngestError {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;

  bool retryable() const;
};

}  // namespace tarvo_ingest::error
