// jinja/error.hpp: the one error type of the template engine.
//
//   auto t = env.compile("{{ 1 + }}");
//   t.error().text();   // "syntax error: unexpected end of expression (in <string>:1)"
//
// An error has a kind (its description opens the text), an optional detail,
// and, once it has been tied to a place in a template, the source name and
// line. Custom filters, tests and functions create errors with a kind and a
// detail; the engine adds the position of the call.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace jinja {

enum class ErrorKind {
  InvalidOperation,  // "invalid operation"
  SyntaxError,       // "syntax error"
  UndefinedError,    // "undefined value"
  UnknownFilter,     // "unknown filter"
  UnknownTest,       // "unknown test"
  UnknownFunction,   // "unknown function"
  UnknownMethod,     // "unknown method"
  TooManyArguments,  // "too many arguments"
  MissingArgument,   // "missing argument"
  BadEscape,         // "bad string escape"
  CannotUnpack,      // "cannot unpack"
  BadSerialization,  // "could not serialize to value"
  OutOfFuel,         // "engine ran out of fuel"
  TooLarge,          // "value too large"
};

// The fixed description of a kind, as it opens an error's text.
std::string_view describe(ErrorKind kind);

class Error {
 public:
  explicit Error(ErrorKind kind, std::string detail = {});

  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The template's name ("<string>", "<expression>") and 1-based line, or
  // an empty name and 0 while the error has no position.
  const std::string& source_name() const { return name_; }
  std::size_t line() const { return line_; }
  bool has_position() const { return line_ != 0; }

  // Ties the error to a place unless it already has one (the innermost
  // place wins: it is where the failure happened).
  Error& at(std::string_view name, std::size_t line);

  // "<kind>[: <detail>][ (in <name>:<line>)]".
  std::string text() const;

 private:
  ErrorKind kind_;
  std::string detail_;
  std::string name_;
  std::size_t line_ = 0;
};

}  // namespace jinja
