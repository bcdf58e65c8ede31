// ingest/destination/file/operations.hpp: what a sync of a destination object does
// beyond sending its rows: the user's choice of how rows are written, the
// list the rows go to, the removal of rows, and the lookup of the
// destination's own IDs before a batch.
//
//   operation:
//     label: Sync Action
//     choices:
//       replace: {label: "Replace (full sync)", remove_missing: true}
//       add: {label: Add only}
//   target:
//     label: Audience
//     options: audiences
//     create: {request: {method: POST, url: /lists, json: {name: "{{ target.name }}"}}, id: id}
//   lookup:
//     request: {method: POST, url: /search}
//     body: {rows_at: filters.0.values, row: {field: email}}
//     found: {path: results, field: email, answer: properties.email, id: id}
//     missing: not found in HubSpot
//
// Reading only builds the records; which methods, names and combinations are
// allowed is checked when the destination file is loaded. Templates and
// paths are kept as written. The tables are immutable; read from any thread.
#pragma once
#include <optional>
#include <string>

#include "ingest/destination/file/fields.hpp"
#include "ingest/destination/file/responses.hpp"
#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/request_spec.hpp"

namespace tarvo_ingest::destination {

struct FoundSpec {
  std::string path;    // the list of records found, in the lookup's answer
  std::string field;   // the object's field whose value is sought
  std::string answer;  // in each record; may itself be a template text
  std::string id;      // in each record: the destination's id
};

struct CreateSpec {
  manifest::RequestSpec request;
  BodySpec body;
};

struct LookupSpec {
  manifest::RequestSpec request;
  BodySpec body;
  FoundSpec found;
  // The reason given to a row not found; such a row is skipped.
  std::optional<std::string> missing;
  // Or: a row not found is made through this request.
  std::optional<CreateSpec> create;
};

struct RemoveSpec {
  manifest::RequestSpec request;
  std::optional<BodySpec> body;  // none: the object's body
};

struct CreateTargetSpec {
  manifest::RequestSpec request;  // sees the user's name as `target.name`
  std::string id;                 // answer path of the new target's id
};

// Templates rendered with `response`, `target` and `config`.
struct TargetStatusSpec {
  manifest::RequestSpec request;  // sees the target's id as `target.id`
  std::optional<std::string> match_rate;
  std::optional<std::string> size_min;
  std::optional<std::string> size_max;
};

struct TargetSpec {
  std::string label;
  std::string description;
  std::string options;  // a list of the file's `setup.options`
  std::optional<TargetStatusSpec> status;
  CreateTargetSpec create;
};

// Each key given takes the place of the object's key of the same name while
// the choice is in force; `remove_missing` and `finish` are the choice's own.
struct ChoiceSpec {
  std::string label;
  std::string description;
  bool remove_missing = false;
  std::optional<manifest::RequestSpec> finish;
  std::optional<manifest::RequestSpec> request;
  std::optional<BodySpec> body;
  std::optional<ResponseSpec> response;
  std::optional<LookupSpec> lookup;
};

struct OperationSpec {
  std::string label;
  std::string description;
  // In the file's order; a sync that names no choice uses the first.
  Ordered<ChoiceSpec> choices;
};

const decode::Struct<FoundSpec>& decode_shape(decode::Tag<FoundSpec>);
const decode::Struct<CreateSpec>& decode_shape(decode::Tag<CreateSpec>);
const decode::Struct<LookupSpec>& decode_shape(decode::Tag<LookupSpec>);
const decode::Struct<RemoveSpec>& decode_shape(decode::Tag<RemoveSpec>);
const decode::Struct<CreateTargetSpec>& decode_shape(decode::Tag<CreateTargetSpec>);
const decode::Struct<TargetStatusSpec>& decode_shape(decode::Tag<TargetStatusSpec>);
const decode::Struct<TargetSpec>& decode_shape(decode::Tag<TargetSpec>);
const decode::Struct<ChoiceSpec>& decode_shape(decode::Tag<ChoiceSpec>);
const decode::Struct<OperationSpec>& decode_shape(decode::Tag<OperationSpec>);

}  // namespace tarvo_ingest::destination
