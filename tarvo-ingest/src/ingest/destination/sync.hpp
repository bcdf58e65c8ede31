// ingest/destination/sync.hpp: a destination sync's settings: which object
// receives the rows, how rows are chosen, how each field is filled, and the
// rest of what one sync decides; how they are read from JSON and checked
// against the object and the input's columns.
//
//   auto s = sync::read_settings(stored);   // expected<SyncSettings, std::string>
//   // {"object":"contacts","mode":"hash_diff","mapping":{"email":{"column":"email"}}}
//   if (auto problems = s->check(object, columns)) refuse(*problems);
//   // {"Contacts: the input has no column mail.", "Changed rows needs Email mapped, as each row's key."}
//
// Reading speaks the JSON reader's words ("missing field `object`",
// "invalid value: integer `300`, expected u8") and stops at the first
// fault; the check collects every problem in a fixed order, so a client can
// show them as they come. Pure; any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "decode/decode_error.hpp"
#include "ingest/destination/file/objects.hpp"
#include "ingest/destination/null_policy.hpp"
#include "ingest/destination/user_transform.hpp"
#include "ingest/manifest/decode_fwd.hpp"

namespace tarvo_ingest::destination::sync {

using destination::Mode;

// "Full refresh", "Incremental", "Changed rows".
std::string_view mode_label(Mode mode);

struct NullPolicy {
  NullPolicyKind kind = NullPolicyKind::Skip;
  std::string value;  // the text sent in place of a null, for Default only
};

struct MappedValue {
  std::optional<std::string> column;
  std::optional<std::string> value;
  std::optional<NullPolicy> null_policy;
  std::vector<normalise::UserTransform> transforms;
};

struct SyncTarget {
  std::optional<std::string> id;    // an existing list
  std::optional<std::string> name;  // a new list to make
};

// One input column as the warehouse lists it.
struct Column {
  std::string name;
  std::string type;
};

struct SyncSettings {
  std::string object;
  Mode mode = Mode::FullRefresh;
  Ordered<MappedValue> mapping;  // field name to its value, in written order
  std::vector<std::string> properties;
  std::optional<std::string> cursor;
  std::optional<std::string> key;
  bool send_nulls = false;
  std::optional<std::string> operation;
  std::optional<std::string> phone_country;
  std::optional<SyncTarget> target;
  Ordered<JsonValue> settings;  // the object's own settings, in written order
  std::optional<std::uint8_t> max_removal_percent;

  // Every problem of these settings for `object` over an input with
  // `columns`, each a whole sentence, in a fixed order; none when sound.
  std::optional<std::vector<std::string>> check(const ObjectSpec& object, const std::vector<Column>& columns) const;
  // The problems of `check` that come of the input alone: each mapped column,
  // property or cursor the input does not have. Settings that passed `check`
  // when saved meet these once the input loses a column.
  std::vector<std::string> missing_columns(const ObjectSpec& object, const std::vector<Column>& columns) const;
  // The problems of `check` that come of the object alone: each mapped name
  // that is none of its fields, where it takes no extra properties. Settings
  // that passed `check` when saved meet these once a new version of the
  // destination file drops a field.
  std::vector<std::string> unknown_fields(const ObjectSpec& object) const;
};

// A stored document: the decoding message alone on failure.
std::expected<SyncSettings, std::string> read_settings(const nlohmann::ordered_json& value);
// A request body's text: the error keeps its key path and position.
std::expected<SyncSettings, decode::Error> read_settings_text(std::string_view text);

// The labels of the object's one-of fields: "Email", "Email or Phone",
// "Email, Phone or Mobile ID"; names that are not fields are passed over.
std::string one_of_labels(const ObjectSpec& object);

const manifest::KindShape<NullPolicy>& decode_shape(decode::Tag<NullPolicy>);
const decode::Struct<MappedValue>& decode_shape(decode::Tag<MappedValue>);
const decode::Struct<SyncTarget>& decode_shape(decode::Tag<SyncTarget>);
const decode::Struct<SyncSettings>& decode_shape(decode::Tag<SyncSettings>);

}  // namespace tarvo_ingest::destination::sync
