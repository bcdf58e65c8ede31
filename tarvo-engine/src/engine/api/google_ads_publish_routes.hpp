// engine/api/google_ads_publish_routes.hpp: publishing a Google Ads source's
// local edits: validate a selection (a stored "validated" batch), read the
// current batch, publish a validated batch once under a durable claim, and
// reconcile a batch whose outcome is uncertain.
//
//   POST /v1/ads/google/{id}/publish/validate        [Selection, ...] -> Publication
//   GET  /v1/ads/google/{id}/publish                 the current Publication, or null
//   POST /v1/ads/google/{id}/publish/{batch}         -> Publication (the outcome)
//   POST /v1/ads/google/{id}/publish/{batch}/reconcile
//
// Validate, publish and reconcile share the engine's one publish permit,
// taken without waiting: a second one anywhere in the engine is refused,
// never queued. The steps that store, recheck, claim or record a batch run
// under the Google Ads lock; the request to the publish endpoint runs with
// no lock held. Every request goes to "test-changes/{customer}" under the
// Google Ads connector's base address, with the source's access token.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "engine/control/sources.hpp"
#include "engine/google_ads_publish/batch.hpp"

namespace tarvo_engine::api::google_ads_publish_routes {

std::vector<Binding> bindings();

struct SendError {
  std::string message;
  std::optional<unsigned> status;
};

// One POST of the JSON text `body` to "{segment}/{customer}" under the
// endpoint (blocking; never retried).
std::expected<google_ads_publish::Response, SendError> send(EngineState& state, const control::sources::Source& source,
                                                            std::string_view segment, std::string body);

struct Settled {
  google_ads_publish::State state;
  std::optional<std::string> message;
};
Settled outcome_state(google_ads_publish::State answered, std::optional<std::string> message, bool reconcile);

}  // namespace tarvo_engine::api::google_ads_publish_routes
