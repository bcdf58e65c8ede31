/*
 * Builds store errors and turns them into text. The factories put their arguments into one
 * alternative of the variant `value`, and message() and debug() each visit that variant with one
 * lambda per alternative: the first gives a sentence for people, the second shows the case name
 * and its fields. to_error() joins the two worlds by packing message() as the text and the error
 * itself as the payload, so a caller can add context and still find the case afterwards.
 */
#include "brain/store_error.hpp"

#include <fmt/format.h>

#include "sqlite/sqlite.hpp"

namespace tarvo_brain::store {

namespace {

// A text as a debug form shows it: quoted, with quotes and backslashes escaped.
std::string q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes in before the character it protects, so a"b comes out as "a\"b". Line
    // breaks and other control characters pass through as they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Inherits the call operator of each lambda, so std::visit picks the handler by the alternative's
// type. None of the lambdas is generic, so an alternative added to the variant without a handler
// here and in debug() stops the build.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};

}  // namespace

StoreError StoreError::sql(const errs::Error& error) {
  // The chain is flattened to text because the errs::Error itself is not kept. An error without an
  // SQLite code gets 0.
  return StoreError{Sql{error.chain(), sqlite::code(error).value_or(0)}};
}

StoreError StoreError::json(std::string message) { return StoreError{Json{std::move(message)}}; }

StoreError StoreError::timestamp(std::string column, std::string value) {
  return StoreError{Timestamp{std::move(column), std::move(value)}};
}

StoreError StoreError::enum_value(std::string column, std::string value) {
  return StoreError{Enum{std::move(column), std::move(value)}};
}

std::string StoreError::message() const {
  return std::visit(
      Overload{
          [](const Sql& e) { return fmt::format("sqlite error: {}", e.message); },
          [](const Json& e) { return fmt::format("json error: {}", e.message); },
          [](const Timestamp& e) { return fmt::format("invalid timestamp in column {}: {}", e.column, e.value); },
          [](const Enum& e) { return fmt::format("invalid enum value in column {}: {}", e.column, e.value); },
          [](const Cycle& e) {
            return fmt::format("cycle detected when saving links for {} in workspace {}", e.thing_id, e.workspace_id);
          },
          [](const TerminalJob& e) {
            return fmt::format("job {} is already terminal ({}) and cannot change", e.job_id, e.status);
          },
          [](const JobNotFound& e) { return fmt::format("job not found: {}", e.job_id); },
          [](const ThingNotFound& e) { return fmt::format("thing not found: {}/{}", e.workspace_id, e.thing_id); },
          [](const Io& e) { return fmt::format("io error: {}", e.message); },
          [](const Integrity& e) { return fmt::format("database integrity check failed: {}", e.detail); },
      },
      value);
}

std::string StoreError::debug() const {
  // Doubled braces in these formats print as single ones. SQLite's code appears here but not in
  // message().
  return std::visit(
      Overload{
          [](const Sql& e) { return fmt::format("Sql {{ code: {}, message: {} }}", e.code, q(e.message)); },
          [](const Json& e) { return fmt::format("Json({})", q(e.message)); },
          [](const Timestamp& e) {
            return fmt::format("Timestamp {{ column: {}, value: {} }}", q(e.column), q(e.value));
          },
          [](const Enum& e) { return fmt::format("Enum {{ column: {}, value: {} }}", q(e.column), q(e.value)); },
          [](const Cycle& e) {
            return fmt::format("Cycle {{ workspace_id: {}, thing_id: {} }}", q(e.workspace_id), q(e.thing_id));
          },
          [](const TerminalJob& e) {
            return fmt::format("TerminalJob {{ job_id: {}, status: {} }}", q(e.job_id), q(e.status));
          },
          [](const JobNotFound& e) { return fmt::format("JobNotFound({})", q(e.job_id)); },
          [](const ThingNotFound& e) {
            return fmt::format("ThingNotFound {{ workspace_id: {}, thing_id: {} }}", q(e.workspace_id), q(e.thing_id));
          },
          [](const Io& e) { return fmt::format("Io({})", q(e.message)); },
          [](const Integrity& e) { return fmt::format("Integrity({})", q(e.detail)); },
      },
      value);
}

// The method is const, so this error stays usable after the call.
errs::Error StoreError::to_error() const { return errs::Error::with(*this, message()); }

}  // namespace tarvo_brain::store
