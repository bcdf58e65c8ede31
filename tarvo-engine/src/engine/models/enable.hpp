// engine/models/enable.hpp: switching a model off and on again.
//
//   auto m = models::set_enabled(state, id, false);   // its view goes; the row stays
//   // "Disable or reconnect what reads this model first: the model “Weekly”."
//
// A model cannot be switched off while enabled models or active destination
// syncs read it (also through the built-in model it is the last input of),
// nor on again while a model it reads is off. The warehouse change and the
// flag are written under the writer's lock; the built-in models (and the
// Customers' user-level properties, for a User Feature model) follow
// afterwards. Blocking: run on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "engine/control/models.hpp"
#include "engine/studio/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::models {

// "ad_data", "seo_data", "social_data", "event" or "user": the role of the
// connector's shipped model this model is, when its source, connector and
// shipped entry are there and the entry has one.
std::expected<std::optional<std::string>, errs::Error> connector_model_role(api::EngineState& state,
                                                                            const control::Model& model);

// Whether another enabled model of any source plays the same role.
std::expected<bool, errs::Error> role_taken_elsewhere(api::EngineState& state, const std::string& model_id,
                                                      const std::string& role);

std::expected<control::Model, studio::StudioError> set_enabled(api::EngineState& state, const std::string& model_id,
                                                               bool enabled);

}  // namespace tarvo_engine::models
