// engine/semantic_mappings/bodies.hpp: how the request bodies of the mapping
// routes read: a create or replace (`SaveMapping`, 13 keys, others refused),
// a pause or rename (`PatchMapping`) and one identifier column (`NewMapping`).
//
//   auto body = decode::from_json<semantic_mappings::SaveMapping>(text);
//   // "missing field `columnMapping`", "unknown field `x`, expected one of …"
#pragma once
#include "decode/decoder.hpp"
#include "engine/identity_graph/columns.hpp"
#include "engine/semantic_mappings/operations.hpp"

namespace tarvo_engine::identity_graph {
const decode::Struct<NewMapping>& decode_shape(decode::Tag<NewMapping>);
}  // namespace tarvo_engine::identity_graph

namespace tarvo_engine::semantic_mappings {
const decode::Struct<SaveMapping>& decode_shape(decode::Tag<SaveMapping>);
const decode::Struct<PatchMapping>& decode_shape(decode::Tag<PatchMapping>);
}  // namespace tarvo_engine::semantic_mappings
