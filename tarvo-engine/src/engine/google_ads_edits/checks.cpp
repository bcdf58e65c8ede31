/*
 * Decides whether a field of a Google Ads object may be changed, and in what form its new value is
 * kept. `checked_field` runs the chain for one value: `editable_field` finds the governing type
 * and settles access, `checked_value` converts the value and tests it for emptiness, and `rule_of`
 * adds a content rule for the fields that have one. Display paths 1 and 2 depend on each other, so
 * two further checks judge them together, one over the values of an edit and one over the paths of
 * a publish. Failures come back as text worded for the user.
 */
#include "engine/google_ads_edits/checks.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/trim.hpp"
#include "url/url.hpp"

namespace tarvo_engine::google_ads_edits {
namespace {

using control::google_ads::ObjectState;
using google_ads_types::FieldAccess;
using google_ads_types::FieldKind;
using google_ads_types::FieldType;
using google_ads_types::TypeList;

// The answer of `checked_value` when nothing is left of a value and the field is not clearable.
constexpr std::string_view kEmpty = "Enter a value. Revert puts back Google\u2019s value.";
constexpr std::string_view kPath1 = "ad.responsive_search_ad.path1";
constexpr std::string_view kPath2 = "ad.responsive_search_ad.path2";

// One row of a lookup table: the paths listed for a resource kind. The views must refer to text
// that outlives the table, as literals do.
struct FieldList {
  std::string_view resource;
  std::vector<std::string_view> paths;
};

// The only fields an added object may carry. A resource kind without a row takes none, so a new
// kind of addable object needs a row here before any of its fields can be set.
const std::vector<FieldList>& new_criterion_fields() {
  static const std::vector<FieldList> table = {
      {"campaign_criterion", {"keyword.text", "keyword.match_type", "negative", "location.geo_target_constant"}},
      {"ad_group_criterion",
       {"keyword.text", "keyword.match_type", "negative", "status", "cpc_bid_micros", "final_urls", "final_mobile_urls",
        "tracking_url_template", "final_url_suffix", "url_custom_parameters"}},
  };
  return table;
}

// Fields that may be emptied. "ad.final_urls" is not among them, so emptying it on an ad_group_ad
// is refused, while "final_urls" of an ad_group_criterion can go.
const std::vector<FieldList>& clearable_fields() {
  static const std::vector<FieldList> table = {
      {"ad_group_criterion", {"cpc_bid_micros", "final_urls", "final_mobile_urls"}},
      {"ad_group_ad", {kPath1, kPath2, "ad.final_mobile_urls"}},
  };
  return table;
}

// The pointer is into a static table and stays valid; nullptr means the resource kind has no row,
// which `in` reads as an empty list.
const std::vector<std::string_view>* listed(const std::vector<FieldList>& table, std::string_view resource) {
  for (const auto& row : table)
    if (row.resource == resource) return &row.paths;
  return nullptr;
}

bool in(const std::vector<std::string_view>* paths, std::string_view path) {
  return paths && std::ranges::find(*paths, path) != paths->end();
}

// nullptr means the path is missing; a stored null comes back as a pointer to a null value.
// `effective` relies on this difference, so that a local null counts as the current value and does
// not fall back to Google's.
const Value* member(const tarvo_contracts::JsonValue& values, std::string_view path) {
  const Value& object = values.get();
  if (!object.is_object()) return nullptr;
  auto it = object.find(path);
  return it == object.end() ? nullptr : &*it;
}

// The local value of the path, else Google's.
const Value* effective(const Object& o, std::string_view path) {
  if (const Value* local = member(o.local, path)) return local;
  return member(o.google, path);
}

bool present(const Value* v) { return v && !v->is_null(); }

// Present and either a boolean or a value that is not empty.
bool counts_as_set(const Value* v) { return present(v) && (v->is_boolean() || normalized_value(*v).has_value()); }

// The code points of a UTF-8 text (JSON texts are valid UTF-8).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // The lead byte gives the number of bytes that follow and its own payload bits; each following
    // byte adds six. For "é", bytes C3 A9: extra is 1, cp starts as 3, and 3 * 64 + 0x29 gives
    // 0xE9. The bound in the inner loop keeps a text cut off mid-character from being read past
    // its end.
    auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// Covers Unicode spaces beyond ASCII, such as the no-break space 0xA0, so a pasted one separates
// words and is refused in addresses and display paths.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The ASCII controls, DEL, and the range 0x80 to 0x9F. Tab and newline are both control characters
// and white space.
bool control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool any_of(std::string_view s, bool (*test)(char32_t)) {
  for (char32_t c : code_points(s))
    if (test(c)) return true;
  return false;
}

// Counts code points, not bytes, so an accented letter stored in two bytes uses up one character
// of a limit.
std::size_t length(std::string_view s) { return code_points(s).size(); }

// Counts the starts of runs that are not white space, so "  red  shoes " has 2 words and a blank
// text 0.
std::size_t words(std::string_view s) {
  std::size_t count = 0;
  bool inside = false;
  for (char32_t c : code_points(s)) {
    if (white_space(c)) {
      inside = false;
    } else if (!inside) {
      inside = true;
      ++count;
    }
  }
  return count;
}

// Takes the JSON text that `rule_text` makes of a list. Parsing is told not to throw: bad JSON
// gives a discarded value, which is no array and fails. An empty list passes, since emptiness is
// settled earlier by `checked_value`.
bool address_list(std::string_view text) {
  auto list = Value::parse(text, nullptr, false);
  if (!list.is_array()) return false;
  for (const auto& a : list) {
    if (!a.is_string()) return false;
    const auto& address = a.get_ref<const std::string&>();
    if (any_of(address, white_space)) return false;
    auto u = url::parse(address);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  }
  return true;
}

// The bounds of one kind of text asset list. All three are inclusive; longest is in code points
// per text, and pins holds the accepted pin names.
struct AssetRule {
  std::size_t fewest, most, longest;
  std::vector<std::string_view> pins;
};

bool text_assets(std::string_view text, const AssetRule& rule) {
  auto list = Value::parse(text, nullptr, false);
  if (!list.is_array() || list.size() < rule.fewest || list.size() > rule.most) return false;
  for (const auto& item : list) {
    if (!item.is_object()) return false;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) return false;
    const auto& s = t->get_ref<const std::string&>();
    // Outer white space is refused, not trimmed away: a trimmed copy of another size means there
    // was some. The length limit therefore applies to the text exactly as entered.
    if (s.empty() || text::trim_unicode(s).size() != s.size() || length(s) > rule.longest || any_of(s, control_char))
      return false;
    auto pin = item.find("pinnedField");
    // A missing or null pin means unpinned. "UNSPECIFIED" is not in the pin lists and passes only
    // because `rule_text` drops it first.
    if (pin == item.end() || pin->is_null()) continue;
    if (!pin->is_string() || std::ranges::find(rule.pins, pin->get<std::string>()) == rule.pins.end()) return false;
  }
  return true;
}

// A content check and the message shown when it fails. With assets set, `rule_text` removes
// "UNSPECIFIED" pins before the check sees the text.
struct Rule {
  bool (*passes)(std::string_view text);
  std::string_view message;
  bool assets = false;
};

// Trimming serves the measurement only; `checked_field` hands back the value with its outer
// spaces.
bool campaign_name(std::string_view t) {
  auto s = text::trim_unicode(t);
  return !s.empty() && length(s) <= 128;
}
bool ad_group_name(std::string_view t) {
  auto s = text::trim_unicode(t);
  // The length 3 is spelled out because the literal starts with a zero byte; without it the view
  // would end there and no character would be searched for.
  return !s.empty() && length(s) <= 254 && s.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}
// Both limits must hold: 11 one-letter words fail although they are only 21 characters long.
bool keyword_text(std::string_view t) {
  auto s = text::trim_unicode(t);
  return !s.empty() && length(s) <= 80 && words(s) <= 10 && !any_of(s, control_char);
}
bool headlines(std::string_view t) { return text_assets(t, {3, 15, 30, {"HEADLINE_1", "HEADLINE_2", "HEADLINE_3"}}); }
bool descriptions(std::string_view t) { return text_assets(t, {2, 4, 90, {"DESCRIPTION_1", "DESCRIPTION_2"}}); }
// An empty text passes, as a path has no minimum length here.
bool display_path(std::string_view t) { return length(t) <= 15 && !any_of(t, white_space) && !any_of(t, control_char); }

constexpr std::string_view kAddresses = "Use full http or https addresses without spaces.";

// The rule of a field, the ad paths of an ad_group_ad taken without "ad.".
std::optional<Rule> rule_of(std::string_view resource, std::string_view path) {
  if (resource == "campaign" && path == "name") return Rule{campaign_name, "Use a name of up to 128 characters."};
  if (resource == "ad_group" && path == "name")
    return Rule{ad_group_name, "Use a name of up to 254 characters on one line."};
  if ((resource == "campaign_criterion" || resource == "ad_group_criterion") && path == "keyword.text")
    return Rule{keyword_text, "Use keyword text of up to 80 characters and 10 words."};
  if (resource == "ad_group_criterion" && (path == "final_urls" || path == "final_mobile_urls"))
    return Rule{address_list, kAddresses};
  // Both spellings of an ad field lead to the same rules: "final_urls" on an ad, and
  // "ad.final_urls" on an ad_group_ad with its first three characters cut off. For any other
  // resource ad_path stays unset and the field has no rule beyond its type.
  std::optional<std::string_view> ad_path;
  if (resource == "ad") ad_path = path;
  if (resource == "ad_group_ad" && path.starts_with("ad.")) ad_path = path.substr(3);
  if (!ad_path) return std::nullopt;
  if (*ad_path == "final_urls" || *ad_path == "final_mobile_urls") return Rule{address_list, kAddresses};
  if (*ad_path == "responsive_search_ad.headlines")
    return Rule{headlines, "Use 3 to 15 headlines of up to 30 characters, pinned only to headline 1, 2 or 3.", true};
  if (*ad_path == "responsive_search_ad.descriptions")
    return Rule{descriptions, "Use 2 to 4 descriptions of up to 90 characters, pinned only to description 1 or 2.",
                true};
  if (*ad_path == "responsive_search_ad.path1" || *ad_path == "responsive_search_ad.path2")
    return Rule{display_path, "Use a display path of up to 15 characters without spaces."};
  return std::nullopt;
}

// What a rule judges: a text itself, else the value's compact JSON, text
// assets without their "UNSPECIFIED" pins.
std::string rule_text(const Value& v, bool assets) {
  if (v.is_string()) return v.get<std::string>();
  if (assets && v.is_array()) {
    // Works on a copy, so the pins vanish only from the text being judged, not from the value that
    // is kept.
    Value copy = v;
    for (auto& e : copy) {
      auto pin = e.is_object() ? e.find("pinnedField") : e.end();
      if (e.is_object() && pin != e.end() && *pin == "UNSPECIFIED") e.erase(pin);
    }
    return copy.dump();
  }
  return v.dump();
}

// Reads a JSON integer or a decimal text into 64 bits, or gives nothing for fractions, other
// characters, an empty text or a number out of range.
std::optional<std::int64_t> whole_number(const Value& v) {
  // nlohmann also answers true to is_number_integer for unsigned numbers, so these are kept out
  // here and get their own range test below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!v.is_string()) return std::nullopt;
  auto [negative, s] = signed_text(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  // Read as the negative value so that the smallest integer fits.
  std::int64_t out = 0;
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The lowest value is
    // -9223372036854775808. With out at -922337203685477580, a next digit 8 gives the bound
    // -922337203685477580 and passes, reaching exactly the lowest; a digit 9 gives
    // -922337203685477579 and is refused.
    if (out < (lowest + digit) / 10) return std::nullopt;
    out = out * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused here.
    if (out == lowest) return std::nullopt;
    out = -out;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// Settles in order that the kind exists, that the field exists, that an added object may carry it,
// and that its access allows the change. The returned type is the one the value must then be
// checked against.
std::expected<FieldType, std::string> editable_field(const TypeList& types, const Object& object,
                                                     std::string_view path) {
  const std::string& resource = object.resource;
  auto type = types.resources.find(resource);
  if (type == types.resources.end())
    return std::unexpected(fmt::format("Google Ads API {} has no type {}.", types.api_version, resource));
  std::string no_field = fmt::format("Google Ads {} has no field {}.", resource, path);
  const FieldType* governing = nullptr;
  bool embedded = false;
  for (const auto& e : type->second.embedded) {
    // The dot is required so that a prefix "ad" does not claim a path such as "ad_group", and at
    // least one character must follow it.
    if (path.size() > e.prefix.size() + 1 && path.starts_with(e.prefix) && path[e.prefix.size()] == '.') {
      embedded = true;
      auto held = types.resources.find(e.resource);
      // A path inside an embedded type must be known to the outer type and to the type held there;
      // the inner description then governs. If either lacks it, governing stays null and the field
      // is refused, without falling back to the outer description.
      if (type->second.field(path) && held != types.resources.end())
        governing = held->second.field(path.substr(e.prefix.size() + 1));
      break;
    }
  }
  if (!embedded) governing = type->second.field(path);
  if (!governing) return std::unexpected(no_field);
  // Being listed is not enough for an added object: the access test below still applies.
  if (object.state == ObjectState::New) {
    const auto* allowed = listed(new_criterion_fields(), resource);
    if (!in(allowed, path))
      return std::unexpected(
          fmt::format("A new {} takes only {}.", resource, allowed ? joined(*allowed) : std::string()));
  }
  switch (governing->access) {
    case FieldAccess::Editable:
      return *governing;
    case FieldAccess::CreateOnly:
      // On a pulled object a create-only field passes only where `replacement_path` allows it: the
      // match type of a keyword does, its "negative" does not.
      if (object.state == ObjectState::New || (object.state == ObjectState::Pulled && replacement_path(object, path)))
        return *governing;
      return std::unexpected(
          fmt::format("Google Ads sets {}.{} only when the {} is created.", resource, path, resource));
    case FieldAccess::ReadOnly:
      break;
  }
  return std::unexpected(fmt::format("Google Ads does not let anyone change {}.{}.", resource, path));
}

// Converts one value, or one element of a list, to the form it is kept in. The hint is Google's
// value for the field, or the first element of its list, and only integers use it.
std::expected<Value, std::string> checked_single_value(const FieldType& field, const Value* hint, const Value& value) {
  switch (field.kind) {
    case FieldKind::Integer: {
      if (value.is_number_float()) return std::unexpected("Enter a whole number.");
      auto n = whole_number(value);
      if (!n) return std::unexpected("Enter a whole number.");
      // Follows the form Google's value has: if that is a number, the result is a number; if it is
      // a text such as "1500000", or there is none, an entered 2000000 is kept as "2000000".
      if (hint && hint->is_number()) return Value(*n);
      return Value(std::to_string(*n));
    }
    case FieldKind::Number:
      if (!value.is_number()) return std::unexpected("Enter a number.");
      return value;
    case FieldKind::Boolean:
      if (!value.is_boolean()) return std::unexpected("Choose true or false.");
      return value;
    case FieldKind::Choice: {
      if (!value.is_string()) return std::unexpected("Choose one of the listed values.");
      const auto& s = value.get_ref<const std::string&>();
      // Tested before the choices, so REMOVED is refused even where the type lists it.
      if (s == "REMOVED")
        return std::unexpected("Google Ads removes an object with a removal, not by setting REMOVED.");
      if (std::ranges::find(field.choices, s) != field.choices.end()) return value;
      std::string choices;
      for (const auto& c : field.choices) choices += (choices.empty() ? "" : ", ") + c;
      return std::unexpected(fmt::format("Choose one of {}.", choices));
    }
    case FieldKind::Text:
    case FieldKind::Bytes:
      if (!value.is_string()) return std::unexpected("Enter text.");
      return value;
    case FieldKind::Object:
      if (!value.is_object()) return std::unexpected("Enter an object with the message\u2019s fields.");
      return camel_keys(value);
  }
  return std::unexpected("Enter text.");
}

// Null is a valid result and means the field is to be emptied; callers must tell it from a value.
// It comes back only with empty_allowed, otherwise an empty value is an error.
std::expected<Value, std::string> checked_value(const FieldType& field, const Value* current, const Value& value,
                                                bool empty_allowed) {
  Value result;
  if (!value.is_null()) {
    if (field.repeated) {
      if (!value.is_array()) return std::unexpected("Enter a list.");
      const Value* hint = current && current->is_array() && !current->empty() ? &(*current)[0] : nullptr;
      result = Value::array();
      for (const auto& e : value) {
        // One bad element refuses the whole list; nothing is dropped silently.
        auto one = checked_single_value(field, hint, e);
        if (!one) return std::unexpected(std::move(one.error()));
        result.push_back(std::move(*one));
      }
    } else {
      auto one = checked_single_value(field, current, value);
      if (!one) return std::unexpected(std::move(one.error()));
      // Returned ahead of the emptiness test, so that false can never be taken for an empty value.
      if (one->is_boolean()) return *one;
      result = std::move(*one);
    }
  }
  if (normalized_value(result)) return result;
  if (empty_allowed) return Value();
  return std::unexpected(std::string(kEmpty));
}

// The full check of one field. Errors about the value get the field in front, as in
// "ad_group_criterion.cpc_bid_micros: Enter a whole number."; those of `editable_field` pass
// through unchanged, as they already say what they are about.
std::expected<Value, std::string> checked_field(const TypeList& types, const Object& object, std::string_view path,
                                                const Value& value) {
  auto field = editable_field(types, object, path);
  if (!field) return std::unexpected(std::move(field.error()));
  auto checked = checked_value(*field, member(object.google, path), value, clearable_field(object.resource, path));
  if (!checked) return std::unexpected(fmt::format("{}.{}: {}", object.resource, path, checked.error()));
  // A field being emptied must skip the rule: null would be judged as the text "null", which is no
  // list, so clearing final_urls would fail.
  if (checked->is_null()) return checked;
  auto rule = rule_of(object.resource, path);
  if (!rule || rule->passes(rule_text(*checked, rule->assets))) return checked;
  return std::unexpected(fmt::format("{}.{}: {}", object.resource, path, rule->message));
}

bool clearable_field(std::string_view resource, std::string_view path) {
  return in(listed(clearable_fields(), resource), path);
}

// The fields that together say which location or keyword a criterion stands for, judged by local
// values first. The location field must stay in front, because `replacement_path` tells the two
// cases apart by it.
std::optional<std::vector<std::string>> replacement_fields(const Object& object) {
  if (object.resource == "campaign_criterion" && present(effective(object, "location.geo_target_constant")))
    return std::vector<std::string>{"location.geo_target_constant", "negative"};
  if ((object.resource == "campaign_criterion" || object.resource == "ad_group_criterion") &&
      present(effective(object, "keyword.text")))
    return std::vector<std::string>{"keyword.text", "keyword.match_type", "negative"};
  return std::nullopt;
}

// Narrower than the identity fields: a location can change only its "negative", a keyword only its
// text and match type.
bool replacement_path(const Object& object, std::string_view path) {
  auto fields = replacement_fields(object);
  if (!fields) return false;
  if (fields->front() == "location.geo_target_constant") return path == "negative";
  return path == "keyword.text" || path == "keyword.match_type";
}

// Judges the state after an edit: values in the edit come first, then local ones, then Google's.
// With paths "shoes" and "sale" in place, emptying path 1 alone is a problem; emptying both in one
// edit is not, so the whole edit must be passed at once.
std::optional<std::string> display_path_problem(const Object& object, const std::map<std::string, Value>& values) {
  if (object.resource != "ad_group_ad") return std::nullopt;
  auto p1 = values.find(std::string(kPath1));
  auto p2 = values.find(std::string(kPath2));
  if (p1 == values.end() && p2 == values.end()) return std::nullopt;
  auto value_of = [&](auto it, std::string_view path) -> const Value* {
    // An entry holding null is used as it stands and counts as not set; only a path absent from
    // the edit falls back.
    return it != values.end() ? &it->second : effective(object, path);
  };
  if (!counts_as_set(value_of(p2, kPath2))) return std::nullopt;
  if (counts_as_set(value_of(p1, kPath1))) return std::nullopt;
  return fmt::format("ad_group_ad.{}: Display path 2 needs display path 1. Keep display path 1, or clear both.",
                     kPath1);
}

// Judges what Google would hold after publishing just these paths; a local value left out of them
// does not count. With both paths set locally and none on Google, publishing path 2 alone is a
// problem that `display_path_problem` would not see.
std::optional<std::string> published_display_path_problem(const Object& object, const std::set<std::string>& paths) {
  if (object.resource != "ad_group_ad") return std::nullopt;
  auto published = [&](std::string_view path) -> std::optional<const Value*> {
    if (!paths.contains(std::string(path))) return std::nullopt;
    const Value* local = member(object.local, path);
    if (!local) return std::nullopt;
    return local;
  };
  auto one = published(kPath1);
  auto two = published(kPath2);
  if (!one && !two) return std::nullopt;
  const Value* first = one ? *one : member(object.google, kPath1);
  const Value* second = two ? *two : member(object.google, kPath2);
  if (counts_as_set(second) && !counts_as_set(first))
    return fmt::format("ad_group_ad.{}: Display path 2 needs display path 1. Keep display path 1, or clear both.",
                       kPath1);
  return std::nullopt;
}

// A missing or blank label is a success with no label, not an error. Trimming comes first, so a
// trailing newline is dropped and the 200 characters are counted without outer spaces, while a
// newline inside is refused.
std::expected<std::optional<std::string>, std::string> checked_label(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  std::string_view s = text::trim_unicode(*label);
  if (s.empty()) return std::nullopt;
  if (length(s) > 200 || any_of(s, control_char))
    return std::unexpected("Use a label of up to 200 characters on one line.");
  return std::string(s);
}

}  // namespace tarvo_engine::google_ads_edits
