#include "jinja/error.hpp"

#include <fmt/format.h>

namespace jinja {

std::string_view describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidOperation:
      return "invalid operation";
    case ErrorKind::SyntaxError:
      return "syntax error";
    case ErrorKind::UndefinedError:
      return "undefined value";
    case ErrorKind::UnknownFilter:
      return "unknown filter";
    case ErrorKind::UnknownTest:
      return "unknown test";
    case ErrorKind::UnknownFunction:
      return "unknown function";
    case ErrorKind::UnknownMethod:
      return "unknown method";
    case ErrorKind::TooManyArguments:
      return "too many arguments";
    case ErrorKind::MissingArgument:
      return "missing argument";
    case ErrorKind::BadEscape:
      return "bad string escape";
    case ErrorKind::CannotUnpack:
      return "cannot unpack";
    case ErrorKind::BadSerialization:
      return "could not serialize to value";
    case ErrorKind::OutOfFuel:
      return "engine ran out of fuel";
    case ErrorKind::TooLarge:
      return "value too large";
  }
  return "error";
}

Error::Error(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

Error& Error::at(std::string_view name, std::size_t line) {
  if (line_ == 0 && line != 0) {
    name_ = std::string(name);
    line_ = line;
  }
  return *this;
}

std::string Error::text() const {
  std::string out(describe(kind_));
  if (!detail_.empty()) {
    out += ": ";
    out += detail_;
  }
  if (line_ != 0) out += fmt::format(" (in {}:{})", name_, line_);
  return out;
}

}  // namespace jinja
