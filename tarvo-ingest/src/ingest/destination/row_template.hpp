// ingest/destination/row_template.hpp: the kinds of node a row template (a body's
// `row`) is written with, decided from the value alone.
//
//   row: {id: {field: email}, place: {position: true}, props: {fields: [email], properties: true}}
//   node_kind({"field": "email"})  // NodeKind::Field
//
// The loader checks rows by these kinds and the delivery renders them by the
// same kinds, so a row means one thing in both. Pure; any thread.
#pragma once
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::destination {

enum class NodeKind : std::uint8_t {
  Template,  // a text, rendered with the run's context
  Array,     // each element rendered, empty ones dropped
  Literal,   // null, a boolean or a number, sent as written
  Field,     // {field: name}
  Position,  // {position: true}: the row's place in the request
  Lookup,    // {lookup: true}: the id the lookup found
  Map,       // any other mapping, the empty one included
  Fields,    // {fields: [...], properties: flag}: a group of fields
  AllOf,     // {all_of: {...}}: all members or nothing
};

// The first kind that fits, tested in the order of the enumeration's
// comments: a one-key mapping whose value has the wrong type is a Map.
NodeKind node_kind(const nlohmann::ordered_json& node);

}  // namespace tarvo_ingest::destination
