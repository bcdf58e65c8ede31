// engine/models/builtin.hpp: the five combined models the workspace keeps by
// itself (Ads, SEO, Social, Events, Customer source records), each gathering
// across all sources the models and mapped tables of one role.
//
//   auto problems = models::ensure_tarvo_models_for(state, ModelScope::source(source_id));
//   for (const auto& p : *problems) ...   // event parts that could not join the Events model
//
// Runs hold the engine's kept-models lock for their whole length, and take
// the warehouse writer's lock inside it, never the other way round. A kind
// that fails is logged and the next one kept; only a failure to read what
// the parts are made of fails the run. Blocking: run on the blocking pool.
#pragma once
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::rates {
struct Env;
}

namespace tarvo_engine::models {

// What may have changed since the last run.
struct ModelScope {
  enum class Kind { Everything, Source, SourceModels, Nothing };
  Kind kind = Kind::Nothing;
  std::string source_id;         // Source, SourceModels
  std::set<std::string> models;  // SourceModels: the models the sync changed

  static ModelScope everything() { return {Kind::Everything, {}, {}}; }
  static ModelScope source(std::string id) { return {Kind::Source, std::move(id), {}}; }
  static ModelScope source_models(std::string id, std::set<std::string> changed) {
    return {Kind::SourceModels, std::move(id), std::move(changed)};
  }
  // Only definitions, mappings, names or the currency may have changed.
  static ModelScope nothing() { return {}; }
};

// An event part that the canonical events could not take, and why.
struct EventPartProblem {
  std::string model_id;
  std::string name;  // the model's, or the mapping's for a mapped source table
  std::string reason;
  std::string model = "Events";  // the built-in model that could not take it
  std::string source_id = {};    // the part's source; empty for a user's own model
};

std::expected<std::vector<EventPartProblem>, errs::Error> ensure_tarvo_models_for(api::EngineState& state,
                                                                                  const ModelScope& scope);

// The exchange-rate refresh of the engine, which brings the built-in models
// in step (tarvo.ads converts into the reporting currency) when the rates or
// the currency changed.
rates::Env rates_env(api::EngineState& state);

}  // namespace tarvo_engine::models
