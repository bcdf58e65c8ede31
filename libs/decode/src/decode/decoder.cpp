#include "decode/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "decode/excerpt.hpp"
#include "decode/number_text.hpp"
#include "text/case.hpp"

namespace decode {
namespace {

Mark past(Mark m, std::uint32_t by = 1) { return Mark{m.line, m.column + by}; }

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second block of control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

std::string element_count(const std::string& expecting, std::size_t n) {
  return fmt::format("{} with {} {}", expecting, n, n == 1 ? "element" : "elements");
}

// The index of the first entry whose key came earlier in the same mapping,
// or npos. One pass, so a body with many keys costs no more than its size.
std::size_t first_repeat(const Node& map) {
  if (map.entries().size() < 2) return std::string::npos;
  if (map.entries().size() <= 8) {
    for (std::size_t i = 1; i < map.entries().size(); ++i) {
      if (map.entries()[i].key_broken) continue;
      for (std::size_t j = 0; j < i; ++j)
        if (!map.entries()[j].key_broken && map.entries()[j].key == map.entries()[i].key) return i;
    }
    return std::string::npos;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(map.entries().size());
  for (std::size_t i = 0; i < map.entries().size(); ++i) {
    if (map.entries()[i].key_broken) continue;
    if (!seen.insert(map.entries()[i].key).second) return i;
  }
  return std::string::npos;
}

bool duplicate(Context& c, const Entry& e) {
  return c.record(Category::Data, fmt::format("duplicate field `{}`", excerpt(e.key)), e.colon);
}

// Rust's integer reading (str::parse), with its words.
template <class Int>
bool parse_rust_integer(Context& c, std::string_view s, Int min, Int max, Int& out) {
  if (s.empty()) return c.fail("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s.size() == 1) return c.fail("invalid digit found in string");
    if (s[0] == '+') {
      digits = s.substr(1);
    } else if (min < 0) {
      negative = true;
      digits = s.substr(1);
    }
  }
  Int v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return c.fail("invalid digit found in string");
    Int d = static_cast<Int>(ch - '0');
    if (!negative) {
      if (v > (max - d) / 10) return c.fail("number too large to fit in target type");
      v = static_cast<Int>(v * 10 + d);
    } else {
      if (v < (min + d) / 10) return c.fail("number too small to fit in target type");
      v = static_cast<Int>(v * 10 - d);
    }
  }
  out = v;
  return true;
}

// Rust's float reading (str::parse::<f64>): a sign, then "inf", "infinity"
// or "nan" in any case, or digits with an optional point and exponent.
bool parse_rust_float(Context& c, std::string_view s, double& out) {
  if (s.empty()) return c.fail("cannot parse float from empty string");
  std::string_view body = s;
  bool minus = false;
  if (body[0] == '+' || body[0] == '-') {
    minus = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string l = text::ascii_lower(body);
  if (l == "inf" || l == "infinity") {
    out = minus ? -INFINITY : INFINITY;
    return true;
  }
  if (l == "nan") {
    out = NAN;
    return true;
  }
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  bool ok = int_digits + frac_digits > 0;
  if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    ok = exp_digits > 0;
  }
  if (!ok || i != body.size()) return c.fail("invalid float literal");
  out = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

template <class J>
bool to_json(Context& c, const Node& n, J& out) {
  switch (n.kind) {
    case Kind::Null:
      out = nullptr;
      return true;
    case Kind::Bool:
      out = n.boolean;
      return true;
    case Kind::Integer:
      if (n.negative)
        out = n.signed_value();
      else
        out = n.unsigned_value();
      return true;
    case Kind::Float:
      out = n.number();
      return true;
    case Kind::String:
      out = n.text();
      return true;
    case Kind::Broken:
      return c.broken(n);
    case Kind::Sequence: {
      out = J::array();
      for (std::size_t i = 0; i < n.items().size(); ++i) {
        if (!enter_item(c, n, i)) return false;
        J v;
        bool ok = to_json(c, n.items()[i], v);
        leave_item(c, n, i, ok);
        if (!ok) return false;
        out.push_back(std::move(v));
      }
      return true;
    }
    case Kind::Mapping: {
      out = J::object();
      std::size_t dup = first_repeat(n);
      for (std::size_t i = 0; i < n.entries().size(); ++i) {
        if (i == dup) return duplicate(c, n.entries()[i]);
        if (!enter_entry(c, n, i)) return false;
        J v;
        bool ok = to_json(c, n.entries()[i].value, v);
        leave_entry(c, n, i, ok);
        if (!ok) return false;
        // Keys are known to be distinct, so append without the ordered map's
        // linear search (which would make a many-keyed body quadratic).
        auto& obj = out.template get_ref<typename J::object_t&>();
        if constexpr (requires { typename J::object_t::Container; })
          static_cast<typename J::object_t::Container&>(obj).emplace_back(n.entries()[i].key, std::move(v));
        else
          obj.emplace(n.entries()[i].key, std::move(v));
      }
      return true;
    }
  }
  return false;
}

}  // namespace

void Context::push_key(std::string_view key) { path_.push_back(Segment{Segment::Kind::Key, 0, std::string(key)}); }
void Context::push_index(std::size_t i) { path_.push_back(Segment{Segment::Kind::Index, i, {}}); }
void Context::push_variant(std::string_view name) {
  path_.push_back(Segment{Segment::Kind::Variant, 0, std::string(name)});
}
void Context::push_unknown() { path_.push_back(Segment{Segment::Kind::Unknown, 0, {}}); }

bool Context::record(Category c, std::string message, std::optional<Mark> at) {
  error_.category = c;
  error_.path = path_;
  error_.message = std::move(message);
  error_.position = dialect_ == Dialect::Json ? at : std::nullopt;
  return false;
}

void Context::place(Mark at) {
  if (dialect_ == Dialect::Json && !error_.position) error_.position = at;
}

Context Context::trial() const {
  Context t(dialect_);
  t.path_ = path_;
  return t;
}

Context Context::buffer() const {
  Context t(dialect_ == Dialect::Json ? Dialect::Buffered : dialect_);
  t.path_ = path_;
  return t;
}

bool Context::invalid_type(const Node& found, std::string_view expected) {
  if (found.kind == Kind::Broken) return broken(found);
  // A reader peeks at a container's first byte and reports it there; a
  // scalar it has read whole.
  bool container = found.kind == Kind::Sequence || found.kind == Kind::Mapping;
  return record(Category::Data, fmt::format("invalid type: {}, expected {}", describe(found, dialect_), expected),
                container ? found.start : found.end);
}

bool Context::invalid_value(const Node& found, std::string_view expected) {
  return record(Category::Data, fmt::format("invalid value: {}, expected {}", describe(found, dialect_), expected),
                found.end);
}

bool Context::fail(std::string message) { return record(Category::Data, std::move(message), std::nullopt); }

bool Context::fail_after(const Node& at, std::string message) {
  return record(Category::Data, std::move(message), at.end);
}

bool Context::broken(const Node& n) {
  error_ = break_error(n, path_);
  if (dialect_ != Dialect::Json) error_.position.reset();
  return false;
}

std::string describe(const Node& n, Dialect d) {
  switch (n.kind) {
    case Kind::Null:
      return d == Dialect::Json || d == Dialect::Buffered ? "null" : "unit value";
    case Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Kind::Integer:
      return n.negative ? fmt::format("integer `{}`", n.signed_value())
                        : fmt::format("integer `{}`", n.unsigned_value());
    case Kind::Float:
      return fmt::format("floating point `{}`", d == Dialect::Json || d == Dialect::Buffered
                                                    ? f64_text(n.number())
                                                    : f64_plain_text(n.number()));
    case Kind::String:
      return "string " + debug_quoted(excerpt(n.text()));
    case Kind::Sequence:
      return "sequence";
    case Kind::Mapping:
      return "map";
    case Kind::Broken:
      return "broken text";
  }
  return "?";
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

bool is_null(const Context& c, const Node& n) { return c.dialect() != Dialect::Query && n.kind == Kind::Null; }

bool decode_bool(Context& c, const Node& n, bool& out) {
  if (c.dialect() == Dialect::Query && n.kind == Kind::String) {
    if (n.text() == "true") {
      out = true;
    } else if (n.text() == "false") {
      out = false;
    } else {
      return c.fail("provided string was not `true` or `false`");
    }
    return true;
  }
  if (n.kind != Kind::Bool) return c.invalid_type(n, "a boolean");
  out = n.boolean;
  return true;
}

bool decode_unsigned(Context& c, const Node& n, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (c.dialect() == Dialect::Query && n.kind == Kind::String)
    return parse_rust_integer<std::uint64_t>(c, n.text(), 0, max, out);
  if (n.kind != Kind::Integer) return c.invalid_type(n, name);
  if (n.negative || n.unsigned_value() > max) return c.invalid_value(n, name);
  out = n.unsigned_value();
  return true;
}

bool decode_signed(Context& c, const Node& n, std::int64_t min, std::int64_t max, std::string_view name,
                   std::int64_t& out) {
  if (c.dialect() == Dialect::Query && n.kind == Kind::String)
    return parse_rust_integer<std::int64_t>(c, n.text(), min, max, out);
  if (n.kind != Kind::Integer) return c.invalid_type(n, name);
  if (n.negative) {
    if (n.signed_value() < min) return c.invalid_value(n, name);
    out = n.signed_value();
  } else {
    if (n.unsigned_value() > static_cast<std::uint64_t>(max)) return c.invalid_value(n, name);
    out = static_cast<std::int64_t>(n.unsigned_value());
  }
  return true;
}

bool decode_f64(Context& c, const Node& n, double& out) {
  if (c.dialect() == Dialect::Query && n.kind == Kind::String) return parse_rust_float(c, n.text(), out);
  switch (n.kind) {
    case Kind::Float:
      out = n.number();
      return true;
    case Kind::Integer:
      out = n.negative ? static_cast<double>(n.signed_value()) : static_cast<double>(n.unsigned_value());
      return true;
    default:
      return c.invalid_type(n, "f64");
  }
}

bool decode_f32(Context& c, const Node& n, float& out) {
  double v = 0;
  if (c.dialect() == Dialect::Query && n.kind == Kind::String) {
    if (!parse_rust_float(c, n.text(), v)) return false;
  } else if (n.kind == Kind::Float) {
    v = n.number();
  } else if (n.kind == Kind::Integer) {
    v = n.negative ? static_cast<double>(n.signed_value()) : static_cast<double>(n.unsigned_value());
  } else {
    return c.invalid_type(n, "f32");
  }
  out = static_cast<float>(v);
  return true;
}

bool decode_string(Context& c, const Node& n, std::string& out) {
  if (n.kind != Kind::String) return c.invalid_type(n, "a string");
  out = n.text();
  return true;
}

bool decode_node(Context& c, const Node& n, Node& out) {
  if (!n.intact()) return c.broken(n);
  out = n;
  return true;
}

bool decode_json(Context& c, const Node& n, nlohmann::json& out) { return to_json(c, n, out); }
bool decode_json(Context& c, const Node& n, nlohmann::ordered_json& out) { return to_json(c, n, out); }

bool expect_sequence(Context& c, const Node& n, std::string_view expected) {
  if (n.kind == Kind::Sequence) return true;
  return c.invalid_type(n, expected);
}

bool expect_mapping(Context& c, const Node& n, std::string_view expected) {
  if (n.kind == Kind::Mapping) return true;
  return c.invalid_type(n, expected);
}

bool enter_item(Context& c, const Node& seq, std::size_t i) {
  const Node& item = seq.items()[i];
  // A break before the item (a missing comma, the end of the text) belongs
  // to the list, not to an item of it.
  if (item.kind == Kind::Broken && item.between) return c.broken(item);
  c.push_index(i);
  return true;
}

void leave_item(Context& c, const Node& seq, std::size_t i, bool ok) {
  c.pop();
  // A streaming reader that failed inside item i has read past the comma
  // and blanks that follow it, or past the closing bracket.
  if (!ok) c.place(i + 1 < seq.items().size() ? seq.items()[i + 1].start : seq.end);
}

bool enter_entry(Context& c, const Node& map, std::size_t i) {
  const Entry& e = map.entries()[i];
  if (e.key_broken) {
    c.push_unknown();
    c.broken(e.value);
    c.pop();
    return false;
  }
  c.push_key(e.key);
  return true;
}

void leave_entry(Context& c, const Node& map, std::size_t i, bool ok) {
  c.pop();
  // The reader stands at the comma after the value, or past the closing brace.
  if (!ok) c.place(i + 1 < map.entries().size() ? map.entries()[i].next : map.end);
}

std::size_t first_repeated_key(const Node& map) { return first_repeat(map); }

bool duplicate_key(Context& c, const Entry& e) { return duplicate(c, e); }

// Structs.

void StructBase::add_key(std::string key, Presence p) {
  keys_.push_back(std::move(key));
  presence_.push_back(p);
}

namespace {

// A value the struct does not read must still be well-formed; its break is
// reported under its key alone, the reader does not track inside it.
bool broken_unread(Context& c, const Entry& e) {
  c.push_key(e.key);
  Error err = break_error(e.value, c.path());
  err.path = c.path();
  c.record(Category::Syntax, err.message, err.position);
  c.pop();
  return false;
}

}  // namespace

bool StructBase::decode_record(Context& c, const Node& n, void* out) const {
  switch (n.kind) {
    case Kind::Mapping:
      return decode_mapping(c, n, out);
    case Kind::Sequence:
      // A struct that collects unknown keys reads only the mapping form.
      if (unknown_ == Unknown::Keep) return c.invalid_type(n, expecting());
      return decode_array_form(c, n, out);
    default:
      return c.invalid_type(n, expecting());
  }
}

bool StructBase::decode_mapping(Context& c, const Node& n, void* out) const {
  std::size_t dup = listed_repeats_only_ ? std::string::npos : first_repeat(n);
  std::vector<bool> seen(keys_.size(), false);
  for (std::size_t i = 0; i < n.entries().size(); ++i) {
    const Entry& e = n.entries()[i];
    if (e.key_broken) return enter_entry(c, n, i);
    auto it = std::find(keys_.begin(), keys_.end(), e.key);
    if (it == keys_.end()) {
      if (unknown_ == Unknown::Refuse) {
        c.push_key(e.key);
        std::string msg;
        if (keys_.empty())
          msg = fmt::format("unknown field `{}`, there are no fields", excerpt(e.key));
        else if (plain_keys_)
          msg = fmt::format("unknown field `{}`, expected one of {}", excerpt(e.key), fmt::join(keys_, ", "));
        else
          msg = fmt::format("unknown field `{}`, expected {}", excerpt(e.key), name_list(keys_));
        c.record(Category::Data, std::move(msg), e.colon);
        c.pop();
        return false;
      }
      if (i == dup) return duplicate(c, e);
      if (unknown_ == Unknown::Skip) {
        if (!e.value.intact()) return broken_unread(c, e);
        continue;
      }
      if (!enter_entry(c, n, i)) return false;
      bool ok = keep_entry(c, e, out);
      leave_entry(c, n, i, ok);
      if (!ok) return false;
      // A value kept without being read (its key alone noted) must be
      // well-formed too: the text broke off in it, and whatever the body
      // held after it was never read.
      if (!e.value.intact()) return broken_unread(c, e);
      continue;
    }
    auto k = static_cast<std::size_t>(it - keys_.begin());
    if (i == dup || (listed_repeats_only_ && seen[k])) return duplicate(c, e);
    seen[k] = true;
    if (!enter_entry(c, n, i)) return false;
    bool ok = decode_field(k, c, e.value, out);
    leave_entry(c, n, i, ok);
    if (!ok) return false;
  }
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    if (!seen[k] && presence_[k] == Presence::Required)
      return c.record(Category::Data, fmt::format("missing field `{}`", keys_[k]), n.end);
  }
  return true;
}

bool StructBase::decode_array_form(Context& c, const Node& n, void* out) const {
  std::size_t count = keys_.size();
  for (std::size_t k = 0; k < count; ++k) {
    if (k >= n.items().size()) {
      if (presence_[k] == Presence::Defaulted || (short_tail_ && presence_[k] == Presence::Optional)) continue;
      return c.record(Category::Data,
                      fmt::format("invalid length {}, expected {}", short_tail_ ? n.items().size() : k,
                                  element_count(expecting(), count)),
                      n.end);
    }
    if (!enter_item(c, n, k)) return false;
    bool ok = decode_field(k, c, n.items()[k], out);
    leave_item(c, n, k, ok);
    if (!ok) return false;
  }
  if (n.items().size() > count) {
    const Node& extra = n.items()[count];
    if (c.dialect() == Dialect::Json) {
      if (extra.kind == Kind::Broken && extra.between) return c.broken(extra);
      return c.record(Category::Syntax, "trailing characters", past(extra.start));
    }
    return c.record(Category::Data,
                    fmt::format("invalid length {}, expected fewer elements in array", n.items().size()), std::nullopt);
  }
  return true;
}

// Enumerations.

bool EnumBase::decode_index(Context& c, const Node& n, std::size_t& index) const {
  auto lookup = [&](std::string_view name, Mark at) {
    auto it = std::find(names_.begin(), names_.end(), name);
    if (it != names_.end()) {
      index = static_cast<std::size_t>(it - names_.begin());
      return true;
    }
    std::string msg = names_.empty()
                          ? fmt::format("unknown variant `{}`, there are no variants", excerpt(name))
                          : fmt::format("unknown variant `{}`, expected {}", excerpt(name), name_list(names_));
    return c.record(Category::Data, std::move(msg), at);
  };
  bool json = c.dialect() == Dialect::Json;
  if (n.kind == Kind::String) return lookup(n.text(), n.end);
  if (n.kind == Kind::Mapping) {
    if (json && n.entries().empty()) return c.record(Category::Syntax, "expected value", n.end);
    if (!json && n.entries().size() != 1)
      return c.record(Category::Data, "invalid value: map, expected map with a single key", std::nullopt);
    const Entry& e = n.entries()[0];
    if (e.key_broken) return c.broken(e.value);
    if (!lookup(e.key, e.key_end)) return false;
    const Node& v = e.value;
    bool unit = v.kind == Kind::Null || (empty_mapping_is_unit_ && v.kind == Kind::Mapping && v.entries().empty());
    if (!unit) {
      c.push_variant(e.key);
      c.invalid_type(v, "unit");
      c.pop();
      return false;
    }
    if (json && n.entries().size() > 1) {
      const Entry& second = n.entries()[1];
      if (second.key_broken && second.value.kind == Kind::Broken && second.value.between &&
          second.value.text().starts_with("EOF"))
        return c.broken(second.value);
      return c.record(Category::Syntax, "expected value", e.next);
    }
    return true;
  }
  if (n.kind == Kind::Broken) return c.broken(n);
  if (json) return c.record(Category::Syntax, "expected value", past(n.start));
  return c.invalid_type(n, "string or map");
}

// Untagged types.

bool UntaggedBase::begin(Context& c, const Node& n) const {
  // The value is read whole before any form is tried, so a break anywhere
  // inside it is reported first.
  if (!n.intact()) return c.broken(n);
  return true;
}

bool UntaggedBase::no_match(Context& c) const {
  return c.fail(fmt::format("data did not match any variant of untagged enum {}", name_));
}

}  // namespace decode
