/*
 * Holds the tables by which the `actions` of a destination file are read into records. The decoder
 * finds a table through the decode_shape overload for a type's tag, and the table for an action
 * leads to those for its inputs and enums through the types of its members. Each table is a local
 * static, built on first use and then shared by reference.
 */
#include "ingest/destination/file/actions.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/destination/file/reading.hpp"

namespace tarvo_ingest::destination::actions {

// These words are what a file may write for `safety`. Adding a value to the enum needs a row here
// before a file can name it.
const decode::Enum<ActionSafety>& decode_shape(decode::Tag<ActionSafety>) {
  static const auto e = decode::Enum<ActionSafety>("ActionSafety", {{"read_only", ActionSafety::ReadOnly},
                                                                    {"draft", ActionSafety::Draft},
                                                                    {"mutating", ActionSafety::Mutating},
                                                                    {"destructive", ActionSafety::Destructive}});
  return e;
}

const decode::Enum<ActionInputKind>& decode_shape(decode::Tag<ActionInputKind>) {
  static const auto e = decode::Enum<ActionInputKind>("ActionInputKind", {{"string", ActionInputKind::String},
                                                                          {"number", ActionInputKind::Number},
                                                                          {"integer", ActionInputKind::Integer},
                                                                          {"boolean", ActionInputKind::Boolean},
                                                                          {"json", ActionInputKind::Json},
                                                                          {"choice", ActionInputKind::Choice}});
  return e;
}

// Only `label` must be given: `{label: Name}` reads as an optional string input with no default
// and no options. Unknown keys are refused, so a misspelt `required` is an error and does not
// quietly leave the input optional.
const decode::Struct<ActionInputSpec>& decode_shape(decode::Tag<ActionInputSpec>) {
  static const auto s = decode::Struct<ActionInputSpec>("ActionInputSpec", decode::Unknown::Refuse)
                            .required("label", &ActionInputSpec::label)
                            .defaulted("description", &ActionInputSpec::description)
                            .defaulted("kind", &ActionInputSpec::kind)
                            .defaulted("required", &ActionInputSpec::required)
                            .custom("default", decode::Presence::Defaulted,
                                    [](decode::Context& c, const decode::Node& n, ActionInputSpec& out) {
                                      // A default may be any JSON value, so it is read by hand;
                                      // null and a missing key both end as no default.
                                      return reading::value_or_absent(c, n, out.default_value);
                                    })
                            .defaulted("options", &ActionInputSpec::options);
  return s;
}

// An action with only `label` and `request` is taken as mutating and not idempotent, with no
// inputs or outputs, so requires_approval() is true for it. Refusing unknown keys matters here
// too: a misspelt `safety: destructive` would otherwise fall back to that default.
const decode::Struct<ActionSpec>& decode_shape(decode::Tag<ActionSpec>) {
  static const auto s = decode::Struct<ActionSpec>("ActionSpec", decode::Unknown::Refuse)
                            .required("label", &ActionSpec::label)
                            .defaulted("description", &ActionSpec::description)
                            .defaulted("safety", &ActionSpec::safety)
                            .defaulted("idempotent", &ActionSpec::idempotent)
                            .defaulted("inputs", &ActionSpec::inputs)
                            .required("request", &ActionSpec::request)
                            .defaulted("outputs", &ActionSpec::outputs);
  return s;
}

}  // namespace tarvo_ingest::destination::actions
