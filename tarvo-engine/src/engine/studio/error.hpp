// engine/studio/error.hpp: the error of Studio and of the model operations.
//
//   return std::unexpected(StudioError::invalid("Name is required."));
//   return std::unexpected(StudioError::from_duck(run.error()));   // interrupted, else the warehouse's text
//   if (err == StudioError::Interrupted) ...
//
// The display text is what the user reads; the API turns the kind into its
// status (400, 404, 409, 403, 408, else an internal error). Only an engine
// error keeps the error it wraps.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_engine::studio {

class StudioError {
 public:
  enum class Kind { Invalid, NotFound, Conflict, Blocked, Interrupted, Engine };

  static StudioError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static StudioError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static StudioError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static StudioError blocked(std::string message) { return {Kind::Blocked, std::move(message)}; }
  // "The engine failed: " and the chain; a full disk or a stopped warehouse
  // anywhere in it gives that sentence instead.
  static StudioError engine(const errs::Error& error);
  // A warehouse error: an engine error when memory or the disk ran out or
  // the database stopped, interrupted when DuckDB stopped the statement (its
  // error's type says so), else a refusal that shows the warehouse's own text.
  static StudioError from_duck(const errs::Error& error);

  // "The query took longer than 30 seconds and was stopped."
  static const StudioError Interrupted;

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The wrapped error of an engine error, else nullptr.
  const errs::Error* cause() const { return cause_.get(); }
  // The error as a chain, with this error as its payload.
  errs::Error into_error() const;

  bool operator==(const StudioError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

 private:
  StudioError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::shared_ptr<const errs::Error> cause_;
};

inline const StudioError StudioError::Interrupted{Kind::Interrupted,
                                                  "The query took longer than 30 seconds and was stopped."};

// The display text.
inline const std::string& message(const StudioError& error) { return error.text(); }

}  // namespace tarvo_engine::studio
