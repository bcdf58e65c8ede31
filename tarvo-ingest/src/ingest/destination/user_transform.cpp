#include "ingest/destination/user_transform.hpp"

#include "decode/buffered.hpp"
#include "decode/decoder.hpp"
#include "ingest/destination/file/reading.hpp"
#include "ingest/destination/sync_names.hpp"

namespace tarvo_ingest::destination::normalise {
namespace {

using decode::Context;
using decode::Node;
using decode::Presence;
using sync::decoding_name;
using sync::SyncRecord;

// The steps without parameters, in the order of the names' list.
constexpr Transform kSimple[] = {Transform::Trim,   Transform::Lower,  Transform::Upper,          Transform::Sha256,
                                 Transform::Uuid,   Transform::Domain, Transform::EmailCanonical, Transform::PhoneE164,
                                 Transform::Digits, Transform::Name,   Transform::Letters,        Transform::Gender,
                                 Transform::Year,   Transform::Consent};
constexpr std::size_t kSimpleCount = std::size(kSimple);

template <class T>
decode::Struct<T> variant_shape(SyncRecord record) {
  return std::move(decode::Struct<T>(std::string(decoding_name(record)), decode::Unknown::Skip)
                       .expecting(std::string(decoding_name(record))));
}

const decode::Struct<Cast>& cast_shape() {
  static const auto s = variant_shape<Cast>(SyncRecord::Cast).required("to", &Cast::to);
  return s;
}
const decode::Struct<DateFormat>& date_format_shape() {
  static const auto s = variant_shape<DateFormat>(SyncRecord::DateFormat).required("format", &DateFormat::format);
  return s;
}
const decode::Struct<Split>& split_shape() {
  static const auto s = variant_shape<Split>(SyncRecord::Split).required("delimiter", &Split::delimiter);
  return s;
}
const decode::Struct<Join>& join_shape() {
  static const auto s = variant_shape<Join>(SyncRecord::Join).required("delimiter", &Join::delimiter);
  return s;
}
const decode::Struct<DefaultIfNull>& default_if_null_shape() {
  static const auto s = variant_shape<DefaultIfNull>(SyncRecord::DefaultIfNull)
                            .custom("value", Presence::Required, [](Context& c, const Node& n, DefaultIfNull& out) {
                              return reading::any_value(c, n, out.value);
                            });
  return s;
}
const decode::Struct<MapValues>& map_values_shape() {
  static const auto s =
      variant_shape<MapValues>(SyncRecord::MapValues)
          .custom("map", Presence::Required,
                  [](Context& c, const Node& n, MapValues& out) { return reading::mapping_value(c, n, out.map); })
          .custom("default", Presence::Optional,
                  [](Context& c, const Node& n, MapValues& out) {
                    return reading::value_or_absent(c, n, out.default_value);
                  })
          .short_array_form();
  return s;
}

template <class T>
bool step(const decode::Struct<T>& shape, Context& c, const Node& rest, UserTransform& out) {
  T t{};
  if (!decode::buffered::decode_struct(shape, c, rest, t)) return false;
  out.kind = std::move(t);
  return true;
}

bool decode_step(std::size_t kind, Context& c, const Node& rest, UserTransform& out) {
  if (kind < kSimpleCount) {
    if (!decode::buffered::decode_unit_kind(c, rest)) return false;
    out.kind = kSimple[kind];
    return true;
  }
  switch (kind - kSimpleCount) {
    case 0:
      return step(cast_shape(), c, rest, out);
    case 1:
      return step(date_format_shape(), c, rest, out);
    case 2:
      return step(split_shape(), c, rest, out);
    case 3:
      return step(join_shape(), c, rest, out);
    case 4:
      return step(default_if_null_shape(), c, rest, out);
    default:
      return step(map_values_shape(), c, rest, out);
  }
}

bool decode_user_transform(Context& c, const Node& n, UserTransform& out) {
  decode::buffered::Tagged tagged;
  decode::buffered::TagRules rules{
      .kind_name = "UserTransform", .names = &user_transform_names(), .tag_key = "op", .refuse_repeated_tag = true};
  if (!decode::buffered::split_tag(c, n, rules, tagged)) return false;
  return decode::buffered::at_own_place(c, [&](Context& b) { return decode_step(tagged.kind, b, tagged.rest, out); });
}

}  // namespace

const std::vector<std::string>& user_transform_names() {
  static const std::vector<std::string> names = {
      "trim",        "lower",           "upper",      "sha256",          "uuid",
      "domain",      "email_canonical", "phone_e164", "digits",          "name",
      "letters",     "gender",          "year",       "consent",         "cast",
      "date_format", "split",           "join",       "default_if_null", "map_values"};
  return names;
}

const decode::Enum<CastKind>& decode_shape(decode::Tag<CastKind>) {
  static const auto e = decode::Enum<CastKind>("CastKind", {{"string", CastKind::String},
                                                            {"number", CastKind::Number},
                                                            {"integer", CastKind::Integer},
                                                            {"boolean", CastKind::Boolean}});
  return e;
}

const decode::Enum<DateFormatKind>& decode_shape(decode::Tag<DateFormatKind>) {
  static const auto e = decode::Enum<DateFormatKind>("DateFormatKind", {{"epoch_s", DateFormatKind::EpochS},
                                                                        {"epoch_ms", DateFormatKind::EpochMs},
                                                                        {"iso8601", DateFormatKind::Iso8601},
                                                                        {"date", DateFormatKind::Date}});
  return e;
}

const manifest::KindShape<UserTransform>& decode_shape(decode::Tag<UserTransform>) {
  static constexpr manifest::KindShape<UserTransform> shape(decode_user_transform);
  return shape;
}

}  // namespace tarvo_ingest::destination::normalise
