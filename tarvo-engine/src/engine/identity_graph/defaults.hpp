// engine/identity_graph/defaults.hpp: the default customer mapping a
// connector declares for one of its models, given to the model once as its
// User mapping.
//
//   copy_defaults(db, source, spec, model);   // nothing when the model has one
//
// Synchronous; run it off the async workers.
#pragma once
#include <expected>

#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "errs/error.hpp"
#include "ingest/manifest/sections/outputs.hpp"

namespace tarvo_engine::identity_graph {

// When the spec declares a customer mapping and the model has no User
// mapping yet: stores the declared column mapping with its key system and
// identity columns (on "models".<slug>, owned by the source) in one
// transaction. Writes nothing when it fails.
std::expected<void, errs::Error> copy_defaults(control::ControlDb& db, const control::sources::Source& source,
                                               const tarvo_ingest::manifest::ConnectorModelSpec& spec,
                                               const control::Model& model);

}  // namespace tarvo_engine::identity_graph
