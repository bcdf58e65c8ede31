#include "error/ingest_error.hpp"

#include <array>

namespace tarvo_ingest::error {

namespace {
constexpr std::array<std::string_view, kErrorKindCount> kKindTexts = {
    "auth",   "credential", "permission", "config",    "validation", "not_found", "data",     "schema",
    "rate_limit", "server", "timeout",    "transient", "capacity",   "internal",  "canceled", "empty",
};
}  // namespace

std::string_view kind_text(ErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kKindTexts.size() ? kKindTexts[i] : std::string_view("internal");
}

bool retryable(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::RateLimit:
    case ErrorKind::Server:
    case ErrorKind::Timeout:
    case ErrorKind::Transient:
      return true;
    default:
      return false;
  }
}

bool IngestError::retryable() const { return error::retryable(kind); }

}  // namespace tarvo_ingest::error
