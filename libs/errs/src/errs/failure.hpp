// errs/failure.hpp: a module's error: what kind of failure, and its chain.
//
//   enum class ReportErrorKind { NameEmpty, Storage };
//   using ReportError = errs::Failure<ReportErrorKind>;
//
//   ReportError e{ReportErrorKind::NameEmpty, errs::Error("Report name cannot be empty.")};
//   message(e);               // "Report name cannot be empty."
//   e.kind;                   // what the caller converts upward (an HTTP status, say)
//   e.error.chain();          // the sentence and its causes, for the log
//
// The kind is what callers branch on; the chain is what people read. A value
// type, cheap to move.
#pragma once
#include <string>
#include <utility>

#include "errs/error.hpp"

namespace errs {

template <typename Kind>
struct Failure {
  Kind kind;
  Error error;  // the sentence first, then its causes

  // The sentence a person reads (the outermost message).
  const std::string& message() const { return error.message(); }
};

template <typename Kind>
const std::string& message(const Failure<Kind>& f) {
  return f.error.message();
}

// A failure of `kind` whose chain is `error` (for "Storage"-like kinds that
// carry another layer's error unchanged).
template <typename Kind>
Failure<Kind> failure(Kind kind, Error error) {
  return Failure<Kind>{kind, std::move(error)};
}

// A failure of `kind` with one sentence and no causes.
template <typename Kind>
Failure<Kind> failure(Kind kind, std::string sentence) {
  return Failure<Kind>{kind, Error(std::move(sentence))};
}

}  // namespace errs
