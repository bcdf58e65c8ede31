#include "ingest/error/ingest_error.hpp"

#include <array>

#include <fmt/format.h>

#include "errs/error.hpp"

namespace tarvo_ingest::error {

namespace {
constexpr std::array<std::string_view, kErrorKindCount> kKindTexts = {
    "auth",       "credential", "permission", "config",    "validation", "not_found", "data",     "schema",
    "rate_limit", "server",     "timeout",    "transient", "capacity",   "internal",  "canceled", "empty",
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

IngestError IngestError::from(const errs::Error& error) { return IngestError{ErrorKind::Internal, error.chain(": ")}; }

ErrorKind IngestError::category() const { return kind; }

bool IngestError::retryable() const { return error::retryable(kind); }

}  // namespace tarvo_ingest::error

fmt::format_context::iterator fmt::formatter<tarvo_ingest::error::IngestError>::format(
    const tarvo_ingest::error::IngestError& error, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(error.message, ctx);
}
