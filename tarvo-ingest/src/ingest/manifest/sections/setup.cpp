#include "ingest/manifest/sections/setup.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/manifest/sections/reading_rules.hpp"

namespace tarvo_ingest::setup {

const decode::Enum<FieldKind>& decode_shape(decode::Tag<FieldKind>) {
  static const auto e = decode::Enum<FieldKind>("FieldKind", {{"text", FieldKind::Text},
                                                              {"secret", FieldKind::Secret},
                                                              {"choice", FieldKind::Choice},
                                                              {"date", FieldKind::Date},
                                                              {"toggle", FieldKind::Toggle},
                                                              {"timezone", FieldKind::Timezone},
                                                              {"json", FieldKind::Json},
                                                              {"list", FieldKind::List}});
  return e;
}

const decode::Struct<FieldOption>& decode_shape(decode::Tag<FieldOption>) {
  static const auto s = decode::Struct<FieldOption>("FieldOption", decode::Unknown::Refuse)
                            .required("value", &FieldOption::value)
                            .required("label", &FieldOption::label);
  return s;
}

namespace {
// The form's record holds a plain text, so null stands for the empty one; the
// list form may leave it off at the end.
bool section_description(decode::Context& c, const decode::Node& n, Section& out) {
  if (decode::is_null(c, n)) return true;
  return decode::decode_string(c, n, out.description);
}
}  // namespace

const decode::Struct<Section>& decode_shape(decode::Tag<Section>) {
  static const auto s = decode::Struct<Section>("Section", decode::Unknown::Refuse)
                            .required("key", &Section::key)
                            .required("title", &Section::title)
                            .custom("description", decode::Presence::Defaulted, section_description);
  return s;
}

}  // namespace tarvo_ingest::setup

namespace tarvo_ingest::manifest {

const decode::Struct<RuleSpec>& decode_shape(decode::Tag<RuleSpec>) {
  static const auto s = decode::Struct<RuleSpec>("RuleSpec", decode::Unknown::Refuse)
                            .defaulted("digits", &RuleSpec::digits)
                            .optional("length", &RuleSpec::length)
                            .required("message", &RuleSpec::message);
  return s;
}

namespace {
// Any value at all; null is the same as leaving the key out.
bool field_default(decode::Context& c, const decode::Node& n, FieldSpec& out) {
  if (decode::is_null(c, n)) {
    out.default_value.reset();
    return true;
  }
  return decode_any_json(c, n, out.default_value);
}
}  // namespace

const decode::Struct<FieldSpec>& decode_shape(decode::Tag<FieldSpec>) {
  static const auto s = decode::Struct<FieldSpec>("FieldSpec", decode::Unknown::Refuse)
                            .required("key", &FieldSpec::key)
                            .required("label", &FieldSpec::label)
                            .required("kind", &FieldSpec::kind)
                            .defaulted("required", &FieldSpec::required)
                            .defaulted("sensitive", &FieldSpec::sensitive)
                            .required("section", &FieldSpec::section)
                            .optional("placeholder", &FieldSpec::placeholder)
                            .optional("help", &FieldSpec::help)
                            .custom("default", decode::Presence::Optional, field_default)
                            .defaulted("options", &FieldSpec::options)
                            .optional("options_from", &FieldSpec::options_from)
                            .defaulted("allow_custom", &FieldSpec::allow_custom)
                            .optional("rule", &FieldSpec::rule)
                            .defaulted("run_only", &FieldSpec::run_only);
  return s;
}

const decode::Struct<AccountDetailSpec>& decode_shape(decode::Tag<AccountDetailSpec>) {
  static const auto s = decode::Struct<AccountDetailSpec>("AccountDetailSpec", decode::Unknown::Refuse)
                            .required("key", &AccountDetailSpec::key)
                            .required("label", &AccountDetailSpec::label)
                            .required("section", &AccountDetailSpec::section);
  return s;
}

const decode::Struct<OptionsParentSpec>& decode_shape(decode::Tag<OptionsParentSpec>) {
  static const auto s = decode::Struct<OptionsParentSpec>("OptionsParentSpec", decode::Unknown::Refuse)
                            .required("request", &OptionsParentSpec::request)
                            .defaulted("records", &OptionsParentSpec::records)
                            .optional("paginator", &OptionsParentSpec::paginator);
  return s;
}

const decode::Struct<OptionsSpec>& decode_shape(decode::Tag<OptionsSpec>) {
  static const auto s = decode::Struct<OptionsSpec>("OptionsSpec", decode::Unknown::Refuse)
                            .optional("parent", &OptionsSpec::parent)
                            .required("request", &OptionsSpec::request)
                            .defaulted("records", &OptionsSpec::records)
                            .optional("paginator", &OptionsSpec::paginator)
                            .optional("when", &OptionsSpec::when)
                            .optional("rank", &OptionsSpec::rank)
                            .required("value", &OptionsSpec::value)
                            .required("label", &OptionsSpec::label)
                            .defaulted("details", &OptionsSpec::details)
                            .defaulted("values", &OptionsSpec::values);
  return s;
}

const decode::Struct<SetupSpec>& decode_shape(decode::Tag<SetupSpec>) {
  static const auto s = decode::Struct<SetupSpec>("SetupSpec", decode::Unknown::Refuse)
                            .required("sections", &SetupSpec::sections)
                            .required("fields", &SetupSpec::fields)
                            .optional("name_field", &SetupSpec::name_field)
                            .optional("currency", &SetupSpec::currency)
                            .defaulted("options", &SetupSpec::options)
                            .defaulted("account_details", &SetupSpec::account_details);
  return s;
}

}  // namespace tarvo_ingest::manifest
