#include "ingest/quality/threshold_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tarvo_ingest::quality::threshold {

namespace {

std::string bound_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (std::fabs(v) < 1e15 && std::trunc(v) == v) {
    // Adding 0 turns a negative zero into a positive one.
    return fmt::format("{}", static_cast<long long>(v) + 0);
  }
  // Fixed notation with no precision is the shortest text that reads back
  // as the same double; a finite double needs at most about 330 characters.
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

}  // namespace

std::optional<std::string> describe_term(const Term& term) {
  if (!term.bound) return std::nullopt;
  return fmt::format("{} {}", term.op, bound_text(*term.bound));
}

}  // namespace tarvo_ingest::quality::threshold
