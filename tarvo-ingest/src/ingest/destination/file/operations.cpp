#include "ingest/destination/file/operations.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"

namespace tarvo_ingest::destination {

// The list form needs every place up to the last, bar the descriptions,
// `remove_missing`, `finish` and a target's `status` ("defaulted" here);
// keys absent when left out but whose place is needed are "optional".

const decode::Struct<FoundSpec>& decode_shape(decode::Tag<FoundSpec>) {
  static const auto s = decode::Struct<FoundSpec>("FoundSpec", decode::Unknown::Refuse)
                            .required("path", &FoundSpec::path)
                            .required("field", &FoundSpec::field)
                            .required("answer", &FoundSpec::answer)
                            .required("id", &FoundSpec::id);
  return s;
}

const decode::Struct<CreateSpec>& decode_shape(decode::Tag<CreateSpec>) {
  static const auto s = decode::Struct<CreateSpec>("CreateSpec", decode::Unknown::Refuse)
                            .required("request", &CreateSpec::request)
                            .required("body", &CreateSpec::body);
  return s;
}

const decode::Struct<LookupSpec>& decode_shape(decode::Tag<LookupSpec>) {
  static const auto s = decode::Struct<LookupSpec>("LookupSpec", decode::Unknown::Refuse)
                            .required("request", &LookupSpec::request)
                            .required("body", &LookupSpec::body)
                            .required("found", &LookupSpec::found)
                            .optional("missing", &LookupSpec::missing)
                            .optional("create", &LookupSpec::create);
  return s;
}

const decode::Struct<RemoveSpec>& decode_shape(decode::Tag<RemoveSpec>) {
  static const auto s = decode::Struct<RemoveSpec>("RemoveSpec", decode::Unknown::Refuse)
                            .required("request", &RemoveSpec::request)
                            .optional("body", &RemoveSpec::body);
  return s;
}

const decode::Struct<CreateTargetSpec>& decode_shape(decode::Tag<CreateTargetSpec>) {
  static const auto s = decode::Struct<CreateTargetSpec>("CreateTargetSpec", decode::Unknown::Refuse)
                            .required("request", &CreateTargetSpec::request)
                            .required("id", &CreateTargetSpec::id);
  return s;
}

const decode::Struct<TargetStatusSpec>& decode_shape(decode::Tag<TargetStatusSpec>) {
  static const auto s = decode::Struct<TargetStatusSpec>("TargetStatusSpec", decode::Unknown::Refuse)
                            .required("request", &TargetStatusSpec::request)
                            .optional("match_rate", &TargetStatusSpec::match_rate)
                            .optional("size_min", &TargetStatusSpec::size_min)
                            .optional("size_max", &TargetStatusSpec::size_max);
  return s;
}

const decode::Struct<TargetSpec>& decode_shape(decode::Tag<TargetSpec>) {
  static const auto s = decode::Struct<TargetSpec>("TargetSpec", decode::Unknown::Refuse)
                            .required("label", &TargetSpec::label)
                            .defaulted("description", &TargetSpec::description)
                            .required("options", &TargetSpec::options)
                            .defaulted("status", &TargetSpec::status)
                            .required("create", &TargetSpec::create);
  return s;
}

const decode::Struct<ChoiceSpec>& decode_shape(decode::Tag<ChoiceSpec>) {
  static const auto s = decode::Struct<ChoiceSpec>("ChoiceSpec", decode::Unknown::Refuse)
                            .required("label", &ChoiceSpec::label)
                            .defaulted("description", &ChoiceSpec::description)
                            .defaulted("remove_missing", &ChoiceSpec::remove_missing)
                            .defaulted("finish", &ChoiceSpec::finish)
                            .optional("request", &ChoiceSpec::request)
                            .optional("body", &ChoiceSpec::body)
                            .optional("response", &ChoiceSpec::response)
                            .optional("lookup", &ChoiceSpec::lookup);
  return s;
}

const decode::Struct<OperationSpec>& decode_shape(decode::Tag<OperationSpec>) {
  static const auto s = decode::Struct<OperationSpec>("OperationSpec", decode::Unknown::Refuse)
                            .required("label", &OperationSpec::label)
                            .defaulted("description", &OperationSpec::description)
                            .required("choices", &OperationSpec::choices);
  return s;
}

}  // namespace tarvo_ingest::destination
