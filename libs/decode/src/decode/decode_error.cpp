#include "decode/decode_error.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "decode/utf8.hpp"
#include "errs/error.hpp"

namespace decode {

std::string Error::path_text() const {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const Segment& s : path) {
    if (s.kind != Segment::Kind::Index && !first) out += '.';
    switch (s.kind) {
      case Segment::Kind::Index:
        out += fmt::format("[{}]", s.index);
        break;
      case Segment::Kind::Key:
      case Segment::Kind::Variant:
        out += excerpt(s.name);
        break;
      case Segment::Kind::Unknown:
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

std::string Error::located_message() const {
  if (!position || position->line == 0) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string Error::detail() const {
  bool named = std::any_of(path.begin(), path.end(), [](const Segment& s) { return s.kind != Segment::Kind::Unknown; });
  if (!named) return located_message();
  return path_text() + ": " + located_message();
}

std::string Error::problem_line() const { return path_text() + ": " + located_message(); }

errs::Error Error::to_errs() const { return errs::Error::with(*this, detail()); }

}  // namespace decode
