// engine/google_ads_pull/access.hpp: a source's Google Ads access: the job of
// the built-in Google Ads connector opened with the source's stored sign-in,
// which signs every request with a fresh access token, sends it to the
// connector's endpoint (or the test's override of it) and adds the manager
// account header where the source has one.
//
//   auto access = open_client(state, source);              // blocking: the secret store
//   Post post = poster(state, *access, deadline);           // for reads.hpp
//   auto answer = post("v23/customers/1234567890/googleAds:search", body, std::chrono::seconds(120));
//
// Each caller opens its own access; an access is not shared between pulls.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/control/sources.hpp"
#include "engine/google_ads_pull/reads.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_ingest::run {
struct Job;
}

namespace tarvo_engine::google_ads_pull {

struct Access {
  std::shared_ptr<tarvo_ingest::run::Job> job;
  std::optional<std::string> proxy_base;  // the connector's endpoint, without the API version
  std::optional<std::string> endpoint;    // a test's override of its scheme, host and port
  std::optional<std::string> manager;     // the `login-customer-id` header
};

// "Could not open the Source’s Google sign-in. Reconnect the Source and try
// again." when the secret store fails; the connector's own sentence when
// its job cannot be built; a manager id with a control character is
// refused as no customer id (blocking).
std::expected<Access, errs::Error> open_client(api::EngineState& state, const control::sources::Source& source);

// The URL a request of `path` (starting with the API version) goes to:
// "Missing Google Ads proxy", "Invalid Google Ads endpoint".
std::expected<std::string, errs::Error> request_url(const Access& access, std::string_view path);

// Signed POSTs on the access: each takes a fresh token ("Missing Google Ads
// sign-in" without one) and stops at the deadline with "Google took too long
// to respond." (blocking); such a stop, the sign-in's own refusal among them,
// carries `StoppedShort`. With `once`, each POST is sent at most once
// (`http_client::Request::once`): for changes, which Google may have made
// when no answer came.
Post poster(api::EngineState& state, const Access& access, std::chrono::steady_clock::time_point deadline,
            bool once = false);

}  // namespace tarvo_engine::google_ads_pull
