// engine/google_ads_edits/checks.hpp: whether a field of a mirrored Google
// Ads object may be changed, and the value an edit may store there: by the
// field's kind, then by the rules Google Ads enforces on names, keywords,
// addresses, display paths and ad texts, so that a bad value is refused
// while editing rather than when publishing.
//
//   auto v = checked_field(types, object, "name", json("Spring sale"));
//   if (!v) return refuse(v.error());  // "campaign.name: Use a name of up to 128 characters."
//   store(*v);                         // null: the field is cleared
//
// Every refusal is a whole sentence for the user. Pure functions.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/google_ads.hpp"
#include "engine/google_ads_edits/values.hpp"
#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::google_ads_edits {

using Object = control::google_ads::MirroredObject;

// The field that governs `path` of the object, or why it may not be written.
std::expected<google_ads_types::FieldType, std::string> editable_field(const google_ads_types::TypeList& types,
                                                                       const Object& object, std::string_view path);
// One entered value by the field's kind; `hint` is Google's value of the
// kind (a number keeps a whole number a number).
std::expected<Value, std::string> checked_single_value(const google_ads_types::FieldType& field, const Value* hint,
                                                       const Value& value);
// The value to store (null: cleared, when `empty_allowed`), or the problem.
std::expected<Value, std::string> checked_value(const google_ads_types::FieldType& field, const Value* current,
                                                const Value& value, bool empty_allowed);
// The one check of a field edit, with the full message.
std::expected<Value, std::string> checked_field(const google_ads_types::TypeList& types, const Object& object,
                                                std::string_view path, const Value& value);

bool clearable_field(std::string_view resource, std::string_view path);
// The fields that say what a criterion is; none for other objects.
std::optional<std::vector<std::string>> replacement_fields(const Object& object);
// Whether a pulled criterion may still change `path` (by a replacement).
bool replacement_path(const Object& object, std::string_view path);
// The refusal when the values would leave display path 2 without path 1.
std::optional<std::string> display_path_problem(const Object& object, const std::map<std::string, Value>& values);
// The same rule over the paths being published, with unpublished local
// values left out.
std::optional<std::string> published_display_path_problem(const Object& object, const std::set<std::string>& paths);
// The trimmed label, none for a blank one, or the problem.
std::expected<std::optional<std::string>, std::string> checked_label(const std::optional<std::string>& label);

}  // namespace tarvo_engine::google_ads_edits
