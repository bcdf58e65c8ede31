// engine/models/kept.hpp: keeping the models a connector ships for a source
// in step with what the connector ships now.
//
//   auto summary = models::ensure_connector_models(state, source, connector);
//   for (auto& line : jobs::shipped_models_lines(*summary, "Shop")) ...
//   models::remove_connector_models(state, source_id);   // with the source
//
// A shipped model is added once the data it reads has arrived, changed to
// the connector's newer SQL, moved to a copy first when its SQL was edited,
// and detached (left with the source as an ordinary model) when the
// connector stops shipping it. The source's settings reach the SQL only as
// SQL literals. Blocking: run on the blocking pool.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
  std::vector<std::string> added;              // names of the models added
  std::vector<std::string> updated;            // names of models given the connector's newer SQL
  std::vector<std::string> copied;             // "{model} → {copy}" per edit moved to a copy
  std::vector<std::string> no_longer_shipped;  // names of models the connector stopped shipping
  std::vector<std::string> problems;           // sentences for the user
};

// Brings the source's connector models in step. Fails when the source's
// models cannot be read or recorded, the warehouse cannot be read, a
// stream's schema is unknown or a template does not render; a model that
// cannot be added, changed or copied is a problem of the report.
std::expected<ConnectorModelsReport, errs::Error> ensure_connector_models(api::EngineState& state,
                                                                          const control::sources::Source& source,
                                                                          const connectors::Connector& connector);

// The source's settings as the SQL templates see them: every text an SQL
// literal (quotes doubled), numbers as written, true and false, NULL; a
// text holding a NUL byte is refused with a sentence naming its setting.
std::expected<nlohmann::json, errs::Error> config_as_literals(const nlohmann::json& config);

// Removes every model bound to the source, each with its view; a model that
// cannot be removed is logged and the next one tried. Then brings the
// built-in models in step, whose error is the answer.
std::expected<void, errs::Error> remove_connector_models(api::EngineState& state, const std::string& source_id);

}  // namespace tarvo_engine::models
