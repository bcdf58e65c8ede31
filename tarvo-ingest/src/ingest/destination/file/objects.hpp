// ingest/destination/file/objects.hpp: the kinds of record a destination receives
// (its objects) and the part of a destination file that holds them with its
// actions.
//
//   objects:
//     users:
//       label: Users
//       modes: [full_refresh, hash_diff]
//       resend: safe
//       fields: {external_id: {label: External ID, required: true}}
//       key: external_id
//       batch: {rows: 75, bytes: 4500000}
//       request: {method: POST, url: /users/track}
//       body: {rows_at: attributes, row: {all_of: {fields: [external_id], properties: true}}}
//
// Reading only builds the records; whether the keys agree with one another
// (a key that names a field, a mode that needs a key, a batch of at least one
// row) is checked when the destination file is loaded. The tables are
// immutable; read from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/destination/file/actions.hpp"
#include "ingest/destination/file/fields.hpp"
#include "ingest/destination/file/operations.hpp"
#include "ingest/destination/file/responses.hpp"
#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/request_spec.hpp"

namespace tarvo_ingest::destination {

enum class Mode : std::uint8_t { FullRefresh, Incremental, HashDiff };
// Whether delivering a row twice does no harm (`safe`) or counts again.
enum class Resend : std::uint8_t { Safe, Unsafe };

// A bulk session opened before the batches and committed after them.
struct SessionSpec {
  CreateTargetSpec open;  // its answer holds the session's id at `id`
  std::optional<manifest::RequestSpec> commit;
};

// Extra property values sent as text, with times written so.
struct TextSpec {
  TimeFormat times{};
};

// Columns a row may carry beyond the fields, sent under their own names.
struct PropertiesSpec {
  std::string label;
  std::string description;
  std::optional<TextSpec> text;
};

struct BatchSpec {
  std::uint64_t rows = 0;
  std::optional<std::uint64_t> bytes;     // none: no byte cap
  std::optional<std::uint64_t> parallel;  // none: the delivery decides
};

// The parts a sync of an object works from once its choice is known.
struct ObjectShape;
// The description of an object the engine serves (destination/descriptions.hpp).
struct ObjectInfo;

struct ObjectSpec {
  std::string label;
  std::string description;
  std::vector<Mode> modes;
  Resend resend{};
  Ordered<ObjectField> fields;  // in the file's order
  std::optional<PropertiesSpec> properties;
  std::optional<std::string> key;  // the field that identifies a row
  bool row_is_key = false;         // the whole row identifies it
  std::optional<TargetSpec> target;
  std::optional<RemoveSpec> remove;
  std::vector<std::string> require_one_of;
  BatchSpec batch;
  manifest::RequestSpec request;
  BodySpec body;
  ResponseSpec response;
  std::optional<OperationSpec> operation;
  std::optional<LookupSpec> lookup;
  std::vector<ObjectSettingSpec> settings;
  std::optional<std::string> fields_from;  // a list of the file's `setup.options`
  std::optional<SessionSpec> session;

  // The effective parts for the named choice, or the first choice when no
  // name is given; none for a choice the object does not offer, for a name
  // given to an object without choices, or for an operation without choices.
  std::optional<ObjectShape> shape(std::optional<std::string_view> choice) const;
  // Texts copied as written; nothing is rendered.
  ObjectInfo info(std::string_view name) const;
};

struct ObjectShape {
  manifest::RequestSpec request;
  BodySpec body;
  ResponseSpec response;
  std::optional<LookupSpec> lookup;
  std::optional<manifest::RequestSpec> finish;  // the choice's own only
  bool remove_missing = false;
};

// The objects and actions of a destination file, each in the file's order.
struct ObjectsPart {
  Ordered<ObjectSpec> objects;
  Ordered<actions::ActionSpec> actions;
};

const decode::Enum<Mode>& decode_shape(decode::Tag<Mode>);
const decode::Enum<Resend>& decode_shape(decode::Tag<Resend>);
const decode::Struct<SessionSpec>& decode_shape(decode::Tag<SessionSpec>);
const decode::Struct<TextSpec>& decode_shape(decode::Tag<TextSpec>);
const decode::Struct<PropertiesSpec>& decode_shape(decode::Tag<PropertiesSpec>);
const decode::Struct<BatchSpec>& decode_shape(decode::Tag<BatchSpec>);
const decode::Struct<ObjectSpec>& decode_shape(decode::Tag<ObjectSpec>);
const decode::Struct<ObjectsPart>& decode_shape(decode::Tag<ObjectsPart>);

}  // namespace tarvo_ingest::destination
