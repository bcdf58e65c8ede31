// ingest/manifest/sections/transforms.hpp: a stream's `transform`, how each record
// it reads becomes one row, and the column programs inside it.
//
//   transform:
//     record: true
//     exclude: [raw]
//     fields: {lists: [{from: field_data, name: name, value: values.0, mapped: true}],
//              map: {email: email}, other: custom, into: lead}
//     columns:
//       id: {from: [id, legacy_id]}
//       day: {from: created, as: unix_ms, date_in_zone: "{{ config.zone }}"}
//       state: {from: status, map: {ACTIVE: active, "*": paused}}
//       key: {md5: [id, day], md5_text: {prefix: leads, separator: ":"}}
//
// Reading only builds the records; every value is kept as written (template
// texts unrendered, constants unconverted). Which keys fit together (one
// source per column, a format only with a time, columns naming each other in
// a cycle) is the column-program check's to say, and running the programs is
// the warehouse loader's. The tables are immutable; read from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/manifest/decode_fwd.hpp"

namespace tarvo_ingest::columns {

template <class V>
using Ordered = std::vector<std::pair<std::string, V>>;

// One record path, or several tried in order. The two forms differ for an
// empty text only: one path gives it, a list passes over it to the next.
struct Paths {
  std::variant<std::string, std::vector<std::string>> value;
  // The texts in order: one for one path.
  std::vector<std::string> list() const {
    if (const auto* one = std::get_if<std::string>(&value)) return {*one};
    return std::get<std::vector<std::string>>(value);
  }
  friend bool operator==(const Paths&, const Paths&) = default;
};

// A fact of the run that makes the row.
enum class RunValue : std::uint8_t { SourceId, JobId, Partition, WindowFirst };
// How a source value is read as a time or a date.
enum class ReadAs : std::uint8_t { UnixTime, UnixMs, DateText, WallClock };
// How a time is written (always in UTC).
enum class TimeFormat : std::uint8_t { PythonIso, Rfc3339 };
// What `to` converts a value to.
enum class Convert : std::uint8_t { Integer, Float, Truncate };

// The one value of those elements of a list whose `where` is `is`.
struct PickSpec {
  std::string from;
  std::string where;
  std::string is;
  std::string value;
};

// How the text an `md5` hashes is joined.
struct Md5Text {
  std::optional<std::string> prefix;
  std::string separator;
  bool skip_empty = false;
};

// Renames and drops the keys of a mapping value.
struct KeysSpec {
  std::optional<std::string> strip_prefix;
  std::vector<std::string> drop;
};

// One list of name and value answers inside a record.
struct FieldListSpec {
  std::string from;
  std::string name;
  std::string value;
  bool mapped = false;  // names are looked up in the gathering's `map`
};

// Gathers answers held as name and value lists into one mapping of the record.
struct FieldsSpec {
  std::vector<FieldListSpec> lists;
  Ordered<std::string> map;  // answer name -> key of the gathered mapping
  std::string other;         // key of the mapping of every other answer
  std::string into;          // record key that receives the gathered mapping
};

struct ColumnSpec;
using ColumnSet = Ordered<ColumnSpec>;

// The program of one column: one source key and the steps that shape its
// value. Values that may hold anything (constants, map entries) are kept as
// the JSON written, shared so a program copies cheaply; nested programs are
// shared the same way.
struct ColumnSpec {
  // The sources.
  std::optional<Paths> from;
  std::shared_ptr<const nlohmann::ordered_json> value;  // none when left out or null
  std::optional<std::string> config;
  std::optional<RunValue> run;
  std::optional<std::string> parent;
  bool record = false;
  std::optional<PickSpec> pick;
  std::optional<TimeFormat> now;
  std::optional<std::vector<std::string>> md5;
  std::optional<Md5Text> md5_text;
  // The fallback program, taken when this one ends as null.
  std::shared_ptr<const ColumnSpec> otherwise;
  // The steps.
  std::optional<ReadAs> as;
  std::optional<std::string> wall_clock_zone;  // template text
  std::optional<TimeFormat> format;
  std::optional<std::string> date_in_zone;  // template text
  std::optional<KeysSpec> keys;
  bool empty_as_null = false;
  // A JSON object, entries in written order ("*" stands for every other value).
  std::shared_ptr<const nlohmann::ordered_json> map;
  std::optional<std::string> after_last;
  std::optional<double> divide;
  std::optional<double> multiply;
  std::shared_ptr<const ColumnSet> columns;
  std::shared_ptr<const ColumnSet> items;
  bool falsy_as_null = false;
  std::optional<Convert> to;
  bool lower = false;
  std::optional<std::string> join;
  std::vector<std::string> pluck;
  bool trim = false;
  std::optional<std::string> null_unless;
  // A JSON list; none when left out, which is the empty list.
  std::shared_ptr<const nlohmann::ordered_json> null_unless_is;
};

const decode::Untagged<Paths>& decode_shape(decode::Tag<Paths>);
const decode::Enum<RunValue>& decode_shape(decode::Tag<RunValue>);
const decode::Enum<ReadAs>& decode_shape(decode::Tag<ReadAs>);
const decode::Enum<TimeFormat>& decode_shape(decode::Tag<TimeFormat>);
const decode::Enum<Convert>& decode_shape(decode::Tag<Convert>);
const decode::Struct<PickSpec>& decode_shape(decode::Tag<PickSpec>);
const decode::Struct<Md5Text>& decode_shape(decode::Tag<Md5Text>);
const decode::Struct<KeysSpec>& decode_shape(decode::Tag<KeysSpec>);
const decode::Struct<FieldListSpec>& decode_shape(decode::Tag<FieldListSpec>);
const decode::Struct<FieldsSpec>& decode_shape(decode::Tag<FieldsSpec>);
const decode::Struct<ColumnSpec>& decode_shape(decode::Tag<ColumnSpec>);

}  // namespace tarvo_ingest::columns

namespace tarvo_ingest::manifest {

// A stream's `transform`: the row's columns in written order, and whether the
// row starts from the record's own keys.
struct TransformSpec {
  columns::ColumnSet columns;
  std::optional<columns::FieldsSpec> fields;
  bool record = false;
  std::vector<std::string> exclude;  // record keys left out when `record` is true
};

const decode::Struct<TransformSpec>& decode_shape(decode::Tag<TransformSpec>);

}  // namespace tarvo_ingest::manifest
