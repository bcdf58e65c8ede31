#include "engine/google_ads_edits/values.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "text/trim.hpp"

namespace tarvo_engine::google_ads_edits {
namespace {

using Int = __int128;

bool is_nothing(const Value& v) { return !normalized_value(v).has_value(); }

// A JSON integer as it is; a text of an optional sign and decimal digits.
std::optional<Int> as_integer(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<Int>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<Int>(v.get<std::int64_t>());
  if (!v.is_string()) return std::nullopt;
  auto [negative, s] = signed_text(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  constexpr Int limit = static_cast<Int>((~static_cast<unsigned __int128>(0)) >> 1);
  Int out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (out > (limit - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return negative ? -out : out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A JSON number's value; a text in the standard float form.
std::optional<double> as_float(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  auto [negative, s] = signed_text(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  double out = 0;
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity")) {
    out = HUGE_VAL;
  } else if (ascii_iequals(s, "nan")) {
    out = std::nan("");
  } else {
    char first = s[0];
    if (!(first >= '0' && first <= '9') && first != '.') return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      out = std::strtod(std::string(s).c_str(), nullptr);  // ±HUGE_VAL or a denormal-flushed zero
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -out : out;
}

bool same_number(const Value& a, const Value& b) {
  auto x = as_integer(a);
  auto y = as_integer(b);
  if (x && y) return *x == *y;
  auto f = as_float(a);
  auto g = as_float(b);
  return f && g && *f == *g;
}

struct TextAssetField {
  std::string_view resource;
  std::string_view path;
};
constexpr std::array<TextAssetField, 2> text_asset_fields = {
    {{"ad", "responsive_search_ad.headlines"}, {"ad", "responsive_search_ad.descriptions"}}};

}  // namespace

bool json_equal(const Value& a, const Value& b) {
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number() || a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // A whole number is signed only when it is negative, however it was
    // built (a bid just checked is held signed, the same bid read back
    // unsigned), so whole numbers meet by value, without a wrapping cast.
    return as_integer(a) == as_integer(b);
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !json_equal(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

std::pair<bool, std::string_view> signed_text(std::string_view text) {
  std::string_view s = text::trim_unicode(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return {negative, s};
}

std::optional<Value> normalized_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return std::nullopt;
    case Value::value_t::boolean:
      if (!v.get<bool>()) return std::nullopt;
      return v;
    case Value::value_t::string:
      if (v.get_ref<const std::string&>().empty()) return std::nullopt;
      return v;
    case Value::value_t::array: {
      if (v.empty()) return std::nullopt;
      Value out = Value::array();
      for (const auto& e : v) out.push_back(normalized_value(e).value_or(Value()));
      return out;
    }
    case Value::value_t::object: {
      Value out = Value::object();
      for (const auto& [k, e] : v.items())
        if (auto n = normalized_value(e)) out[k] = std::move(*n);
      if (out.empty()) return std::nullopt;
      return out;
    }
    default:
      return v;  // numbers, zero included
  }
}

bool same_value(const Value* first, const Value& second) {
  if (!second.is_null() && is_nothing(second)) return !first || is_nothing(*first);
  if (!first) return false;
  if (json_equal(*first, second)) return true;
  if (first->is_number()) return same_number(*first, second);
  if (first->is_array()) {
    if (second.is_number()) return same_number(*first, second);
    if (!second.is_array() || second.size() != first->size()) return false;
    for (std::size_t i = 0; i < first->size(); ++i)
      if (!same_value(&(*first)[i], second[i])) return false;
    return true;
  }
  return second.is_number() && same_number(*first, second);
}

std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  for (std::size_t i = 0; i < snake.size(); ++i) {
    char c = snake[i];
    if (c == '_' && i + 1 < snake.size()) {
      char next = snake[i + 1];
      if ((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9')) {
        out.push_back(next >= 'a' && next <= 'z' ? static_cast<char>(next - 'a' + 'A') : next);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

Value camel_keys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(camel_keys(e));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, e] : v.items()) out[camel_case(k)] = camel_keys(e);
    return out;
  }
  return v;
}

std::pair<std::string, std::string> field_location(const google_ads_types::TypeList* types, std::string_view resource,
                                                   std::string_view path) {
  std::pair<std::string, std::string> unchanged{std::string(resource), std::string(path)};
  if (!types) return unchanged;
  auto it = types->resources.find(std::string(resource));
  if (it == types->resources.end()) return unchanged;
  for (const auto& e : it->second.embedded) {
    if (path.size() > e.prefix.size() + 1 && path.starts_with(e.prefix) && path[e.prefix.size()] == '.')
      return {e.resource, std::string(path.substr(e.prefix.size() + 1))};
  }
  return unchanged;
}

Value comparable_value(std::string_view resource, std::string_view path, const Value& v) {
  Value out = camel_keys(v);
  bool text_assets = false;
  for (const auto& f : text_asset_fields) text_assets = text_assets || (f.resource == resource && f.path == path);
  if (!text_assets || !out.is_array()) return out;
  Value reduced = Value::array();
  for (const auto& e : out) {
    Value item = Value::object();
    if (e.is_object()) {
      for (const char* member : {"text", "pinnedField"}) {
        auto m = e.find(member);
        if (m != e.end() && !m->is_null() && *m != "UNSPECIFIED") item[member] = *m;
      }
    }
    reduced.push_back(std::move(item));
  }
  return reduced;
}

bool same_field_value(const google_ads_types::TypeList* types, std::string_view resource, std::string_view path,
                      const Value* google, const Value& local) {
  if (local.is_null()) return !google || is_nothing(*google);
  auto [type, inner] = field_location(types, resource, path);
  Value theirs = google ? comparable_value(type, inner, *google) : Value();
  return same_value(google ? &theirs : nullptr, comparable_value(type, inner, local));
}

}  // namespace tarvo_engine::google_ads_edits
