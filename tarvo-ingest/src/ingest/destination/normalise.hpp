// ingest/destination/normalise.hpp: turning a value a sync sends into the form
// its destination expects: trimmed or case-folded text, a SHA-256 digest, a
// canonical e-mail address, an E.164 phone number, a bare domain, a year, a
// consent flag, and the six steps with parameters a sync may add.
//
//   apply_transform("  Ann@Example.com ", Transform::Trim, "");      // "Ann@Example.com"
//   apply_user_transform("3.9", {normalise::Cast{CastKind::Integer}}, "");  // 3
//   country_id(" gb ");                                              // "GB"
//
// Nothing here fails: a value that cannot be normalised becomes null (or
// passes unchanged where a step says so), and the callers decide what a
// null means. Pure; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/destination/file/fields.hpp"
#include "ingest/destination/user_transform.hpp"

namespace tarvo_ingest::destination::normalise {

// The text the transforms work on: none for null, "true"/"false", a number's
// JSON text, a string's content, an array's or object's compact JSON.
std::optional<std::string> value_text(const nlohmann::ordered_json& value);

nlohmann::ordered_json apply_transform(const nlohmann::ordered_json& value, Transform transform,
                                       std::string_view default_country);
nlohmann::ordered_json apply_user_transform(nlohmann::ordered_json value, const UserTransform& transform,
                                            std::string_view default_country);

// A value a sync's own steps or default gave a field, in the field's kind as
// the row selection writes a mapped value: a number, an integer, a boolean
// or a time in the field's format; null when it does not read as one. A
// text or JSON field's value, a null, and a value already of the kind pass
// unchanged.
nlohmann::ordered_json as_field_kind(const nlohmann::ordered_json& value, FieldKind kind,
                                     std::optional<TimeFormat> format);

std::optional<std::string> email_canonical(std::string_view text);
std::optional<std::string> phone_e164(std::string_view text, std::string_view default_country);

// The region of a two-letter code, trimmed and upper-cased ("us" gives
// "US"); none for a text that names none of the phone library's regions.
std::optional<std::string> country_id(std::string_view text);

// The regions a sync accepts, sorted: 245 codes from AC to ZW.
const std::vector<std::string_view>& regions();

}  // namespace tarvo_ingest::destination::normalise
