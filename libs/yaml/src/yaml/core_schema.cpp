#include "yaml/core_schema.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace yaml::core_schema {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_null(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> as_bool(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

void set_float(Node& n, double v) {
  n.kind = Kind::Float;
  n.real = v;
}

// Digits in `base` (all already checked); values beyond 64 bits become the
// nearest float rather than being cut or refused, like JSON readers do.
void set_unsigned_digits(Node& n, std::string_view digits, int base, bool negative) {
  std::uint64_t mag = 0;
  bool overflow = false;
  for (char c : digits) {
    std::uint64_t d = static_cast<std::uint64_t>(hex_value(c));
    if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      overflow = true;
      break;
    }
    mag = mag * base + d;
  }
  constexpr std::uint64_t min_i64_magnitude = std::uint64_t{1} << 63;
  if (!overflow && (!negative || mag <= min_i64_magnitude)) {
    n.kind = Kind::Int;
    n.negative = negative && mag != 0;
    n.magnitude = mag;
    return;
  }
  // from_chars rounds correctly for decimal and hexadecimal digits; octal
  // this long is rare enough to sum up.
  double v = 0;
  if (base == 8) {
    for (char c : digits) v = v * 8 + hex_value(c);
  } else {
    auto fmt = base == 16 ? std::chars_format::hex : std::chars_format::general;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, fmt);
    if (ec == std::errc::result_out_of_range) v = std::numeric_limits<double>::infinity();
  }
  set_float(n, negative ? -v : v);
}

bool try_int(std::string_view t, Node& n) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
    std::string_view digits = t.substr(2);
    bool hex = t[1] == 'x';
    for (char c : digits) {
      if (hex ? !is_hex(c) : !is_octal(c)) return false;
    }
    set_unsigned_digits(n, digits, hex ? 16 : 8, false);
    return true;
  }
  bool negative = false;
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!is_digit(c)) return false;
  }
  set_unsigned_digits(n, digits, 10, negative);
  return true;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_decimal_float(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i - from;
  };
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

bool try_float(std::string_view t, Node& n) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    set_float(n, negative ? -inf : inf);
    return true;
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    set_float(n, std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  if (!is_decimal_float(t)) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod gives infinity or zero.
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  }
  set_float(n, negative ? -v : v);
  return true;
}

}  // namespace

void resolve_plain(std::string_view text, Node& node) {
  if (is_null(text)) {
    node.kind = Kind::Null;
  } else if (auto b = as_bool(text)) {
    node.kind = Kind::Bool;
    node.boolean = *b;
  } else if (!try_int(text, node) && !try_float(text, node)) {
    node.kind = Kind::String;
  }
}

bool resolve_as(Kind wanted, std::string_view text, Node& node) {
  switch (wanted) {
    case Kind::Null:
      if (!is_null(text)) return false;
      node.kind = Kind::Null;
      return true;
    case Kind::Bool:
      if (auto b = as_bool(text)) {
        node.kind = Kind::Bool;
        node.boolean = *b;
        return true;
      }
      return false;
    case Kind::Int:
      return try_int(text, node);
    case Kind::Float:
      // An integer written under !!float is that number as a float.
      if (try_int(text, node)) {
        if (node.kind == Kind::Int) {
          double m = static_cast<double>(node.magnitude);
          set_float(node, node.negative ? -m : m);
        }
        return true;
      }
      return try_float(text, node);
    default:
      node.kind = Kind::String;
      return true;
  }
}

}  // namespace yaml::core_schema
