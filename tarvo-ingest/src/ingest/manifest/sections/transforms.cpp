/*
 * Lays out for the decoder how a manifest's `transform` and its column programs become plain
 * structs. Each decode_shape overload builds one function-local static table that pairs document
 * keys with struct members and returns a reference to it; the unnamed Tag argument only selects
 * the overload. Column programs nest, so the ColumnSpec table hands some keys to custom field
 * functions, which decode the inner node into a fresh object and attach it by pointer. Those
 * functions also decide what null means for their key. Each key is read on its own, and no rule
 * about which keys fit together is applied.
 */
#include "ingest/manifest/sections/transforms.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "ingest/manifest/sections/reading_rules.hpp"

namespace tarvo_ingest::columns {

using manifest::decode_any_json;

const decode::Untagged<Paths>& decode_shape(decode::Tag<Paths>) {
  // The forms follow the order of the variant's alternatives. `from: id` lands as a string, and
  // list() then gives one text; `from: [id, legacy_id]` lands as a vector. A list of one item
  // stays a vector, so the two forms can still be told apart afterwards.
  static const auto u = decode::Untagged<Paths>("Paths").form<std::string>().form<std::vector<std::string>>();
  return u;
}

const decode::Enum<RunValue>& decode_shape(decode::Tag<RunValue>) {
  // The quoted text is what a manifest writes and the enumerator is what the code sees, so
  // changing a text changes which manifests can be read, while renaming an enumerator does not.
  static const decode::Enum<RunValue> e("RunValue", {{"source_id", RunValue::SourceId},
                                                     {"job_id", RunValue::JobId},
                                                     {"partition", RunValue::Partition},
                                                     {"window_first", RunValue::WindowFirst}});
  return e;
}

const decode::Enum<ReadAs>& decode_shape(decode::Tag<ReadAs>) {
  static const decode::Enum<ReadAs> e("ReadAs", {{"unix_time", ReadAs::UnixTime},
                                                 {"unix_ms", ReadAs::UnixMs},
                                                 {"date_text", ReadAs::DateText},
                                                 {"wall_clock", ReadAs::WallClock}});
  return e;
}

const decode::Enum<TimeFormat>& decode_shape(decode::Tag<TimeFormat>) {
  static const decode::Enum<TimeFormat> e("TimeFormat",
                                          {{"python_iso", TimeFormat::PythonIso}, {"rfc3339", TimeFormat::Rfc3339}});
  return e;
}

const decode::Enum<Convert>& decode_shape(decode::Tag<Convert>) {
  static const decode::Enum<Convert> e(
      "Convert", {{"integer", Convert::Integer}, {"float", Convert::Float}, {"truncate", Convert::Truncate}});
  return e;
}

const decode::Struct<PickSpec>& decode_shape(decode::Tag<PickSpec>) {
  // All four keys are required because the members are plain strings: a key left out could not be
  // told from an empty text later.
  static const auto s = decode::Struct<PickSpec>("PickSpec", decode::Unknown::Refuse)
                            .required("from", &PickSpec::from)
                            .required("where", &PickSpec::where)
                            .required("is", &PickSpec::is)
                            .required("value", &PickSpec::value);
  return s;
}

const decode::Struct<Md5Text>& decode_shape(decode::Tag<Md5Text>) {
  // `prefix` is optional rather than defaulted, so that no prefix stays distinct from a prefix
  // written as an empty text.
  static const auto s = decode::Struct<Md5Text>("Md5Text", decode::Unknown::Refuse)
                            .optional("prefix", &Md5Text::prefix)
                            .defaulted("separator", &Md5Text::separator)
                            .defaulted("skip_empty", &Md5Text::skip_empty);
  return s;
}

const decode::Struct<KeysSpec>& decode_shape(decode::Tag<KeysSpec>) {
  static const auto s = decode::Struct<KeysSpec>("KeysSpec", decode::Unknown::Refuse)
                            .optional("strip_prefix", &KeysSpec::strip_prefix)
                            .defaulted("drop", &KeysSpec::drop);
  return s;
}

const decode::Struct<FieldListSpec>& decode_shape(decode::Tag<FieldListSpec>) {
  static const auto s = decode::Struct<FieldListSpec>("FieldListSpec", decode::Unknown::Refuse)
                            .required("from", &FieldListSpec::from)
                            .required("name", &FieldListSpec::name)
                            .required("value", &FieldListSpec::value)
                            .defaulted("mapped", &FieldListSpec::mapped);
  return s;
}

const decode::Struct<FieldsSpec>& decode_shape(decode::Tag<FieldsSpec>) {
  // Every key is required, so a gathering that renames nothing still has to write `map`.
  static const auto s = decode::Struct<FieldsSpec>("FieldsSpec", decode::Unknown::Refuse)
                            .required("lists", &FieldsSpec::lists)
                            .required("map", &FieldsSpec::map)
                            .required("other", &FieldsSpec::other)
                            .required("into", &FieldsSpec::into);
  return s;
}

namespace {

using Member = std::shared_ptr<const nlohmann::ordered_json> ColumnSpec::*;

// A key holding any JSON value where null counts as left out.
decode::Struct<ColumnSpec>::FieldFn any_value(Member m) {
  // The member pointer is captured by value, so the returned function stays valid after any_value
  // has returned and can be kept in the static table.
  return [m](decode::Context& c, const decode::Node& n, ColumnSpec& out) {
    // Null is caught before decode_any_json so that the pointer ends empty: `value: null` reads
    // like no `value` at all, while `value: 0` and `value: false` go on to be decoded as
    // constants.
    if (decode::is_null(c, n)) {
      (out.*m).reset();
      return true;
    }
    return decode_any_json(c, n, out.*m);
  };
}

// `map`: a mapping (null counts as left out) whose values may be anything.
bool map_entries(decode::Context& c, const decode::Node& n, ColumnSpec& out) {
  // The null test has to come before the shape check, or `map: null` would be held to being a
  // mapping instead of counting as left out.
  if (decode::is_null(c, n)) {
    out.map.reset();
    return true;
  }
  // Only the outer shape is checked here. A node that fails it returns before `out.map` is
  // touched.
  if (!decode::expect_mapping(c, n)) return false;
  return decode_any_json(c, n, out.map);
}

// `null_unless_is`: a list of any values; null is no empty list.
bool listed_values(decode::Context& c, const decode::Node& n, ColumnSpec& out) {
  if (!decode::expect_sequence(c, n)) return false;
  return decode_any_json(c, n, out.null_unless_is);
}

// `otherwise`: a complete column program of its own, read through the same ColumnSpec table. For
// `{from: a, otherwise: {from: b, otherwise: {value: 0}}}` this function runs twice, once per
// `otherwise`, and leaves three programs linked by pointers.
bool fallback(decode::Context& c, const decode::Node& n, ColumnSpec& out) {
  if (decode::is_null(c, n)) {
    out.otherwise.reset();
    return true;
  }
  // A ColumnSpec cannot hold another by value, hence the heap object. It is filled while still
  // non-const and attached only after decoding succeeds, so a failed read leaves `out.otherwise`
  // as it was.
  auto inner = std::make_shared<ColumnSpec>();
  if (!decode::decode_value(c, n, *inner)) return false;
  out.otherwise = std::move(inner);
  return true;
}

// Builds the field function for a key that holds a whole set of named columns; `columns` and
// `items` differ only in the member pointer passed. Each entry's value is again a ColumnSpec, so
// sets can nest inside sets.
decode::Struct<ColumnSpec>::FieldFn nested(std::shared_ptr<const ColumnSet> ColumnSpec::*m) {
  return [m](decode::Context& c, const decode::Node& n, ColumnSpec& out) {
    if (decode::is_null(c, n)) {
      (out.*m).reset();
      return true;
    }
    auto set = std::make_shared<ColumnSet>();
    if (!decode::decode_value(c, n, *set)) return false;
    // The move turns the pointer into one to const, and no writable pointer to the set remains.
    // Copies of the spec can therefore share it without one changing it for another.
    out.*m = std::move(set);
    return true;
  };
}

}  // namespace

const decode::Struct<ColumnSpec>& decode_shape(decode::Tag<ColumnSpec>) {
  using P = decode::Presence;
  // Optional keys go with std::optional or pointer members, defaulted ones with plain members. The
  // custom entries are the keys that may hold any JSON or further programs. Their functions are
  // only stored while this static is being built; one that asked for the ColumnSpec table during
  // that time would re-enter its initialisation, which the language leaves undefined. No key is
  // marked required, so the table itself does not demand a source.
  static const auto s = decode::Struct<ColumnSpec>("ColumnSpec", decode::Unknown::Refuse)
                            .optional("from", &ColumnSpec::from)
                            .custom("value", P::Optional, any_value(&ColumnSpec::value))
                            .optional("config", &ColumnSpec::config)
                            .optional("run", &ColumnSpec::run)
                            .optional("parent", &ColumnSpec::parent)
                            .defaulted("record", &ColumnSpec::record)
                            .optional("pick", &ColumnSpec::pick)
                            .optional("now", &ColumnSpec::now)
                            .optional("md5", &ColumnSpec::md5)
                            .optional("md5_text", &ColumnSpec::md5_text)
                            .custom("otherwise", P::Optional, fallback)
                            .optional("as", &ColumnSpec::as)
                            .optional("wall_clock_zone", &ColumnSpec::wall_clock_zone)
                            .optional("format", &ColumnSpec::format)
                            .optional("date_in_zone", &ColumnSpec::date_in_zone)
                            .optional("keys", &ColumnSpec::keys)
                            .defaulted("empty_as_null", &ColumnSpec::empty_as_null)
                            .custom("map", P::Optional, map_entries)
                            .optional("after_last", &ColumnSpec::after_last)
                            .optional("divide", &ColumnSpec::divide)
                            .optional("multiply", &ColumnSpec::multiply)
                            .custom("columns", P::Optional, nested(&ColumnSpec::columns))
                            .custom("items", P::Optional, nested(&ColumnSpec::items))
                            .defaulted("falsy_as_null", &ColumnSpec::falsy_as_null)
                            .optional("to", &ColumnSpec::to)
                            .defaulted("lower", &ColumnSpec::lower)
                            .optional("join", &ColumnSpec::join)
                            .defaulted("pluck", &ColumnSpec::pluck)
                            .defaulted("trim", &ColumnSpec::trim)
                            .optional("null_unless", &ColumnSpec::null_unless)
                            .custom("null_unless_is", P::Defaulted, listed_values);
  return s;
}

}  // namespace tarvo_ingest::columns

namespace tarvo_ingest::manifest {

// Argument-dependent lookup on Tag<TransformSpec> searches the namespace of TransformSpec, so this
// overload sits beside its type in manifest and not with the column tables. Only `columns` is
// required; `exclude` is read whether or not `record` is true.
const decode::Struct<TransformSpec>& decode_shape(decode::Tag<TransformSpec>) {
  static const auto s = decode::Struct<TransformSpec>("TransformSpec", decode::Unknown::Refuse)
                            .required("columns", &TransformSpec::columns)
                            .optional("fields", &TransformSpec::fields)
                            .defaulted("record", &TransformSpec::record)
                            .defaulted("exclude", &TransformSpec::exclude);
  return s;
}

}  // namespace tarvo_ingest::manifest
