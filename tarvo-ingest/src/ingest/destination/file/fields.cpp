#include "ingest/destination/file/fields.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/destination/file/reading.hpp"

namespace tarvo_ingest::destination {

// Keys that may be left out yet whose place the list form still needs are
// declared "optional"; keys that may also be missing at the end of the list
// form are "defaulted".

const decode::Enum<FieldKind>& decode_shape(decode::Tag<FieldKind>) {
  static const auto e = decode::Enum<FieldKind>("FieldKind", {{"string", FieldKind::String},
                                                              {"number", FieldKind::Number},
                                                              {"integer", FieldKind::Integer},
                                                              {"boolean", FieldKind::Boolean},
                                                              {"time", FieldKind::Time},
                                                              {"json", FieldKind::Json}});
  return e;
}

const decode::Enum<TimeFormat>& decode_shape(decode::Tag<TimeFormat>) {
  static const auto e = decode::Enum<TimeFormat>("TimeFormat", {{"epoch_ms", TimeFormat::EpochMs},
                                                                {"epoch_s", TimeFormat::EpochS},
                                                                {"epoch_us", TimeFormat::EpochUs},
                                                                {"iso", TimeFormat::Iso}});
  return e;
}

const decode::Enum<Transform>& decode_shape(decode::Tag<Transform>) {
  static const auto e = decode::Enum<Transform>("Transform", {{"trim", Transform::Trim},
                                                              {"lower", Transform::Lower},
                                                              {"sha256", Transform::Sha256},
                                                              {"uuid", Transform::Uuid},
                                                              {"domain", Transform::Domain},
                                                              {"email_canonical", Transform::EmailCanonical},
                                                              {"phone_e164", Transform::PhoneE164},
                                                              {"upper", Transform::Upper},
                                                              {"digits", Transform::Digits},
                                                              {"name", Transform::Name},
                                                              {"letters", Transform::Letters},
                                                              {"gender", Transform::Gender},
                                                              {"year", Transform::Year},
                                                              {"consent", Transform::Consent},
                                                              {"email", Transform::Email},
                                                              {"postal", Transform::Postal}});
  return e;
}

const decode::Enum<Otherwise>& decode_shape(decode::Tag<Otherwise>) {
  static const auto e = decode::Enum<Otherwise>("Otherwise", {{"row_hash", Otherwise::RowHash}});
  return e;
}

const decode::Enum<SettingKind>& decode_shape(decode::Tag<SettingKind>) {
  static const auto e = decode::Enum<SettingKind>("SettingKind", {{"text", SettingKind::Text},
                                                                  {"boolean", SettingKind::Boolean},
                                                                  {"number", SettingKind::Number},
                                                                  {"choice", SettingKind::Choice}});
  return e;
}

const decode::Struct<ObjectField>& decode_shape(decode::Tag<ObjectField>) {
  static const auto s = decode::Struct<ObjectField>("ObjectField", decode::Unknown::Refuse)
                            .required("label", &ObjectField::label)
                            .defaulted("description", &ObjectField::description)
                            .defaulted("required", &ObjectField::required)
                            .defaulted("kind", &ObjectField::kind)
                            .defaulted("format", &ObjectField::format)
                            .defaulted("transforms", &ObjectField::transforms)
                            .defaulted("otherwise", &ObjectField::otherwise)
                            .defaulted("suggest", &ObjectField::suggest);
  return s;
}

const decode::Struct<SettingOption>& decode_shape(decode::Tag<SettingOption>) {
  static const auto s = decode::Struct<SettingOption>("SettingOption", decode::Unknown::Refuse)
                            .required("value", &SettingOption::value)
                            .required("label", &SettingOption::label);
  return s;
}

const decode::Struct<ObjectSettingSpec>& decode_shape(decode::Tag<ObjectSettingSpec>) {
  static const auto s = decode::Struct<ObjectSettingSpec>("ObjectSettingSpec", decode::Unknown::Refuse)
                            .required("key", &ObjectSettingSpec::key)
                            .required("label", &ObjectSettingSpec::label)
                            .defaulted("description", &ObjectSettingSpec::description)
                            .defaulted("kind", &ObjectSettingSpec::kind)
                            .defaulted("required", &ObjectSettingSpec::required)
                            .custom("default", decode::Presence::Defaulted,
                                    [](decode::Context& c, const decode::Node& n, ObjectSettingSpec& out) {
                                      return reading::value_or_absent(c, n, out.default_value);
                                    })
                            .defaulted("options", &ObjectSettingSpec::options);
  return s;
}

const decode::Struct<ColumnsSpec>& decode_shape(decode::Tag<ColumnsSpec>) {
  static const auto s = decode::Struct<ColumnsSpec>("ColumnsSpec", decode::Unknown::Refuse)
                            .required("schema_at", &ColumnsSpec::schema_at)
                            .required("names", &ColumnsSpec::names);
  return s;
}

const decode::Struct<BodySpec>& decode_shape(decode::Tag<BodySpec>) {
  static const auto s = decode::Struct<BodySpec>("BodySpec", decode::Unknown::Refuse)
                            .optional("rows_at", &BodySpec::rows_at)
                            .defaulted("single", &BodySpec::single)
                            .custom("with", decode::Presence::Defaulted,
                                    [](decode::Context& c, const decode::Node& n, BodySpec& out) {
                                      return reading::mapping_value(c, n, out.with);
                                    })
                            .custom("null_as", decode::Presence::Defaulted,
                                    [](decode::Context& c, const decode::Node& n, BodySpec& out) {
                                      return reading::value_or_absent(c, n, out.null_as);
                                    })
                            .custom("row", decode::Presence::Defaulted,
                                    [](decode::Context& c, const decode::Node& n, BodySpec& out) {
                                      return reading::value_or_absent(c, n, out.row);
                                    })
                            .optional("columns", &BodySpec::columns);
  return s;
}

}  // namespace tarvo_ingest::destination
