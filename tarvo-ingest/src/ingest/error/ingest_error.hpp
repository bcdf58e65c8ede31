// ingest/error/ingest_error.hpp: the error of a connector run.
//
//   IngestError e{ErrorKind::Capacity, "The data needs 2 MB, more than this job's memory budget of 1 MB."};
//   kind_text(e.kind);  // "capacity", shown as `category` in job events
//   e.retryable();      // false
//   fmt::format("{}", e);  // the message alone
//
//   auto internal = IngestError::from(errs::Error("disk full").context("writing x"));
//   internal.message;   // "writing x: disk full", category internal
//
// The message is what the user reads; the kind (the error's category) says
// what went wrong in a way the job runner and the app can act on. The other
// fields carry what the provider answered and technical detail, kept apart
// from the sentence so that the sentence stays readable.
//
// An IngestError is a plain value: it is moved between tasks and threads and
// never thrown.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace errs {
class Error;
}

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

// The name job events, manifests' error rules and the app use for the kinds.
using Category = ErrorKind;

inline constexpr std::size_t kErrorKindCount = 16;

// The kind's text: "auth", "not_found", "rate_limit", …
std::string_view kind_text(ErrorKind kind);

// Whether a later attempt may succeed without anyone changing anything:
// rate_limit, server, timeout and transient.
bool retryable(ErrorKind kind);

struct IngestError {
  ErrorKind kind = ErrorKind::Internal;
  // A complete sentence; also the whole display form of the error.
  std::string message;
  // The HTTP status of the provider's answer behind the failure; empty when
  // the failure was not an answer.
  std::optional<std::uint16_t> status{};
  // The provider asked to wait longer than the run will: the run stops and
  // the next sync goes on from where this one stopped.
  bool later = false;
  // The provider's answer, when the code raising the error attached it.
  std::optional<std::string> body{};
  // Technical detail beside the headline: a transport failure's causes, or
  // one line per stream when several streams' failures are combined.
  std::optional<std::string> detail{};

  // An engine error value as an internal failure: its own text followed by
  // each cause, each preceded by ": ".
  static IngestError from(const errs::Error& error);

  ErrorKind category() const;
  bool retryable() const;
};

}  // namespace tarvo_ingest::error

// Formats the message and nothing else.
template <>
struct fmt::formatter<tarvo_ingest::error::IngestError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const tarvo_ingest::error::IngestError& error, fmt::format_context& ctx) const;
};
