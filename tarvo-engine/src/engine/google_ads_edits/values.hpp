// engine/google_ads_edits/values.hpp: the one way Google Ads field values are
// judged empty and compared: Google's copy against a new pull, a local edit
// against Google's value, a published change against its read-back.
//
//   normalized_value(json(""));                        // none: an empty text is no value
//   same_value(&google, local);                        // "5" meets 5, " 12 " meets 12
//   same_field_value(&types, "ad_group_ad", "ad.responsive_search_ad.headlines", &google, local);
//   camel_case("final_urls");                          // "finalUrls"
//
// Pure functions over values; none fails.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::google_ads_edits {

using Value = nlohmann::ordered_json;

// The value without its empty parts, or none when nothing is left: null,
// false, "", [] and objects of such members are nothing; numbers and true
// stay; array elements that are nothing become null in their places.
std::optional<Value> normalized_value(const Value& v);

// JSON equality: numbers of the same form (unsigned, signed, float) and
// value, objects with the same members in any order.
bool json_equal(const Value& a, const Value& b);

// A text typed as a number: trimmed of Unicode white space, then its sign
// (true: "-") and what follows the sign.
std::pair<bool, std::string_view> signed_text(std::string_view text);

// Whether `first` (null pointer: missing) and `second` mean the same value;
// numbers meet their text form.
bool same_value(const Value* first, const Value& second);

// "final_urls" -> "finalUrls": an underscore before a lowercase letter or a
// digit goes and the character is raised; other underscores stay.
std::string camel_case(std::string_view snake);
// A deep copy with every object member name through camel_case.
Value camel_keys(const Value& v);

// The resource type that describes `path` of `resource` and the path inside
// it, following embedded types; unchanged without a list or a match.
std::pair<std::string, std::string> field_location(const google_ads_types::TypeList* types, std::string_view resource,
                                                   std::string_view path);
// The form in which a value of `path` inside `resource` is compared: member
// names in camel case, text assets reduced to their text and pin.
Value comparable_value(std::string_view resource, std::string_view path, const Value& v);
// Whether the local value asks for nothing beyond Google's (null pointer:
// Google has none); a null local value clears the field.
bool same_field_value(const google_ads_types::TypeList* types, std::string_view resource, std::string_view path,
                      const Value* google, const Value& local);

}  // namespace tarvo_engine::google_ads_edits
