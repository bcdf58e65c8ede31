// engine/models/kept.hpp: keeping the models a connector ships for a source,
// and the workspace's built-in models, in step with what brings them.
//
//   auto report = models::ensure_connector_models(state, source, changed);
//   for (auto& line : jobs::shipped_models_lines(*report, "Shop")) ...
//   models::ensure_tarvo_models_for(state, models::Scope::source(id));
//   models::remove_connector_models(state, source_id);   // with the source
//
// This engine adds no shipped or built-in model yet: the SQL of the modelled
// layer is still to come. What it keeps true today are the records: a
// source's models whose connector stopped shipping them are detached, and
// a removed source takes its models and their views with it. Blocking: run
// on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/models/builtin.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_engine::connectors {
class Connector;
}
namespace tarvo_engine::control::sources {
struct Source;
}

namespace tarvo_engine::models {

// What keeping a source's connector models did, for the sync's lines.
struct ConnectorModelsReport {
  std::size_t added = 0;
  std::vector<std::string> updated;            // names of models given the connector's newer SQL
  std::vector<std::string> moved;              // names of the copies that now hold a user's edit
  std::vector<std::string> no_longer_shipped;  // names of models the connector stopped shipping
  std::vector<std::string> warnings;           // sentences for the user
};

// Brings the source's connector models in step with what the connector
// ships now. `changed`: the models the sync changed, when known. A
// connector that ships models fails with a sentence: adding them is not
// built yet, and saying nothing would look as if they were kept.
std::expected<ConnectorModelsReport, std::string> ensure_connector_models(
    api::EngineState& state, const control::sources::Source& source, const connectors::Connector& connector,
    const std::optional<std::set<std::string>>& changed);

// Removes every model bound to the source, each with its view; a model that
// cannot be removed is logged and the next one tried. Then brings the
// built-in models in step, whose error is the answer.
std::expected<void, errs::Error> remove_connector_models(api::EngineState& state, const std::string& source_id);

}  // namespace tarvo_engine::models
