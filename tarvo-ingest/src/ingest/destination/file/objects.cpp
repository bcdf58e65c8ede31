#include "ingest/destination/file/objects.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"

namespace tarvo_ingest::destination {

// Keys absent when left out take null as left out too, so that the list form
// can pass over them to reach a later value; they are "optional" where the
// list form needs their place and "defaulted" where it may end before them.

const decode::Enum<Mode>& decode_shape(decode::Tag<Mode>) {
  static const auto e = decode::Enum<Mode>(
      "Mode", {{"full_refresh", Mode::FullRefresh}, {"incremental", Mode::Incremental}, {"hash_diff", Mode::HashDiff}});
  return e;
}

const decode::Enum<Resend>& decode_shape(decode::Tag<Resend>) {
  static const auto e = decode::Enum<Resend>("Resend", {{"safe", Resend::Safe}, {"unsafe", Resend::Unsafe}});
  return e;
}

const decode::Struct<SessionSpec>& decode_shape(decode::Tag<SessionSpec>) {
  static const auto s = [] {
    auto t = decode::Struct<SessionSpec>("SessionSpec", decode::Unknown::Refuse);
    t.required("open", &SessionSpec::open);
    t.defaulted("commit", &SessionSpec::commit);
    return t;
  }();
  return s;
}

const decode::Struct<TextSpec>& decode_shape(decode::Tag<TextSpec>) {
  static const auto s =
      decode::Struct<TextSpec>("TextSpec", decode::Unknown::Refuse).required("times", &TextSpec::times);
  return s;
}

const decode::Struct<PropertiesSpec>& decode_shape(decode::Tag<PropertiesSpec>) {
  static const auto s = [] {
    auto t = decode::Struct<PropertiesSpec>("PropertiesSpec", decode::Unknown::Refuse);
    t.required("label", &PropertiesSpec::label).defaulted("description", &PropertiesSpec::description);
    t.defaulted("text", &PropertiesSpec::text);
    return t;
  }();
  return s;
}

const decode::Struct<BatchSpec>& decode_shape(decode::Tag<BatchSpec>) {
  static const auto s = decode::Struct<BatchSpec>("BatchSpec", decode::Unknown::Refuse)
                            .required("rows", &BatchSpec::rows)
                            .optional("bytes", &BatchSpec::bytes)
                            .defaulted("parallel", &BatchSpec::parallel);
  return s;
}

const decode::Struct<ObjectSpec>& decode_shape(decode::Tag<ObjectSpec>) {
  static const auto s = [] {
    auto t = decode::Struct<ObjectSpec>("ObjectSpec", decode::Unknown::Refuse);
    t.required("label", &ObjectSpec::label)
        .defaulted("description", &ObjectSpec::description)
        .required("modes", &ObjectSpec::modes)
        .required("resend", &ObjectSpec::resend)
        .required("fields", &ObjectSpec::fields)
        .optional("properties", &ObjectSpec::properties)
        .optional("key", &ObjectSpec::key)
        .defaulted("row_is_key", &ObjectSpec::row_is_key);
    t.defaulted("target", &ObjectSpec::target);
    t.defaulted("remove", &ObjectSpec::remove);
    t.defaulted("require_one_of", &ObjectSpec::require_one_of)
        .required("batch", &ObjectSpec::batch)
        .required("request", &ObjectSpec::request)
        .required("body", &ObjectSpec::body)
        .defaulted("response", &ObjectSpec::response);
    t.defaulted("operation", &ObjectSpec::operation);
    t.defaulted("lookup", &ObjectSpec::lookup);
    t.defaulted("settings", &ObjectSpec::settings).defaulted("fields_from", &ObjectSpec::fields_from);
    t.defaulted("session", &ObjectSpec::session);
    return t;
  }();
  return s;
}

std::optional<ObjectShape> ObjectSpec::shape(std::optional<std::string_view> choice) const {
  if (!operation) {
    if (choice) return std::nullopt;
    return ObjectShape{.request = request, .body = body, .response = response, .lookup = lookup};
  }
  const auto& choices = operation->choices;
  auto it = choice ? std::find_if(choices.begin(), choices.end(), [&](const auto& c) { return c.first == *choice; })
                   : choices.begin();
  if (it == choices.end()) return std::nullopt;
  const ChoiceSpec& c = it->second;
  return ObjectShape{.request = c.request.value_or(request),
                     .body = c.body.value_or(body),
                     .response = c.response.value_or(response),
                     .lookup = c.lookup ? c.lookup : lookup,
                     .finish = c.finish,
                     .remove_missing = c.remove_missing};
}

const decode::Struct<ObjectsPart>& decode_shape(decode::Tag<ObjectsPart>) {
  static const auto s = decode::Struct<ObjectsPart>("ObjectsPart", decode::Unknown::Refuse)
                            .defaulted("objects", &ObjectsPart::objects)
                            .defaulted("actions", &ObjectsPart::actions);
  return s;
}

}  // namespace tarvo_ingest::destination
