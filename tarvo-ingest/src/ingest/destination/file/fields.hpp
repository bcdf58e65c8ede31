// ingest/destination/file/fields.hpp: what a row of a destination object carries
// (its fields), the settings a user fills in for the object, and how a batch
// of rows is laid out in a request body.
//
//   fields:
//     email: {label: Email, required: true, transforms: [trim, lower, sha256]}
//     time: {label: Time, kind: time, format: epoch_ms, suggest: [created_at]}
//     insert_id: {label: Insert ID, otherwise: row_hash}
//   settings: [{key: pixel_id, label: Pixel ID, kind: choice, options: [{value: a, label: A}]}]
//   body: {rows_at: data, with: {pixel: "{{ settings.pixel_id }}"}, row: {field: email}}
//
// Reading only builds the records: whether a format suits its kind, or a
// body's keys go together, is checked when the destination file is loaded,
// and casting, transforming and rendering belong to the delivery. Templates
// and row shapes are kept as written. The tables are immutable; read from
// any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/manifest/decode_fwd.hpp"

namespace tarvo_ingest::destination {

template <class V>
using Ordered = std::vector<std::pair<std::string, V>>;

// A value kept as written (numbers keep their kind), shared so a record
// copies cheaply.
using JsonValue = std::shared_ptr<const nlohmann::ordered_json>;

enum class FieldKind : std::uint8_t { String, Number, Integer, Boolean, Time, Json };
enum class TimeFormat : std::uint8_t { EpochMs, EpochS, EpochUs, Iso };
enum class Transform : std::uint8_t {
  Trim,
  Lower,
  Sha256,
  Uuid,
  Domain,
  // Trimmed and lower-cased, and for gmail.com and googlemail.com without
  // the dots and the +tag of the name, as Google matches addresses.
  EmailCanonical,
  PhoneE164,
  Upper,
  Digits,
  Name,
  Letters,
  Gender,
  Year,
  Consent,
  // Trimmed and lower-cased, nothing else; a blank one is none.
  Email,
  // A postal code as Meta matches one: lower-cased without its white space
  // and dashes, a US ZIP+4 (12345-6789) as its first five digits.
  Postal,
};
// A field the sync leaves unmapped is filled with a hash of the row's other
// values (event and insert IDs, idempotency keys).
enum class Otherwise : std::uint8_t { RowHash };

struct ObjectField {
  std::string label;
  std::string description;
  // A sync must map something to the field, unless `otherwise` fills it.
  bool required = false;
  FieldKind kind = FieldKind::String;
  std::optional<TimeFormat> format;   // time fields only
  std::vector<Transform> transforms;  // applied in this order
  std::optional<Otherwise> otherwise;
  std::vector<std::string> suggest;  // input column names, preferred first
};

enum class SettingKind : std::uint8_t { Text, Boolean, Number, Choice };

struct SettingOption {
  std::string value;
  std::string label;
};

struct ObjectSettingSpec {
  std::string key;  // request templates read the value as `settings.<key>`
  std::string label;
  std::string description;
  SettingKind kind = SettingKind::Text;
  bool required = false;
  JsonValue default_value;  // none when left out or null
  std::vector<SettingOption> options;
};

// Rows sent as lists of values under named columns.
struct ColumnsSpec {
  std::string schema_at;       // where the list of column names stands
  Ordered<std::string> names;  // field name to column name, in column order
};

struct BodySpec {
  // Dotted path in the body where the batch's rows stand as a list.
  std::optional<std::string> rows_at;
  // One row per request: the body is that row itself.
  bool single = false;
  // The fixed part of the body around the rows, a mapping in written order;
  // none when left out (an empty mapping).
  JsonValue with;
  JsonValue null_as;  // sent in place of a null field value; none when left out
  // The shape of one row, rendered per row by the delivery; none stands for
  // the null it is when left out.
  JsonValue row;
  std::optional<ColumnsSpec> columns;
};

const decode::Enum<FieldKind>& decode_shape(decode::Tag<FieldKind>);
const decode::Enum<TimeFormat>& decode_shape(decode::Tag<TimeFormat>);
const decode::Enum<Transform>& decode_shape(decode::Tag<Transform>);
const decode::Enum<Otherwise>& decode_shape(decode::Tag<Otherwise>);
const decode::Enum<SettingKind>& decode_shape(decode::Tag<SettingKind>);
const decode::Struct<ObjectField>& decode_shape(decode::Tag<ObjectField>);
const decode::Struct<SettingOption>& decode_shape(decode::Tag<SettingOption>);
const decode::Struct<ObjectSettingSpec>& decode_shape(decode::Tag<ObjectSettingSpec>);
const decode::Struct<ColumnsSpec>& decode_shape(decode::Tag<ColumnsSpec>);
const decode::Struct<BodySpec>& decode_shape(decode::Tag<BodySpec>);

}  // namespace tarvo_ingest::destination
