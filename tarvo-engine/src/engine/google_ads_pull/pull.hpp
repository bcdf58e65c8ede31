// engine/google_ads_pull/pull.hpp: what a pull takes from the source and
// says back: the customer ID it reads (the one a later choice accepts), the
// manager account header, the sentence of a failed read, and the checked save
// of a finished read.
//
//   auto id = customer_id(source_config);      // none: "This Source has no Google Ads customer ID. …"
//   auto text = read_failed("Google took too long to respond.");
//   auto waits = save_complete(state, source_id, copy);   // blocking, under the Google Ads lock
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/sources.hpp"
#include "engine/google_ads_pull/mirror.hpp"
#include "engine/state/google_ads_pulls.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::google_ads_pull {

inline constexpr std::string_view kNoCustomerId =
    "This Source has no Google Ads customer ID. Open the Source to reconnect it.";

// The source's `customer_id` when it is 6 to 12 ASCII digits: the pull reads
// only an account whose copy a choice can take in later.
std::optional<std::string> customer_id(const nlohmann::ordered_json& config);

// The `login-customer-id` header's value: a non-empty `login_customer_id`;
// one holding a control character is refused as no customer ID.
std::expected<std::optional<std::string>, errs::Error> manager(const nlohmann::ordered_json& config);

// "Google’s copy could not be read. {} Your previous objects and edits were
// kept. Try pulling again.", the reason without its own "Try pulling again.".
std::string read_failed(std::string_view reason);

// The finished read saved unless Ads Manager was turned off, the source
// removed or its account changed meanwhile (blocking).
std::expected<bool, errs::Error> save_complete(api::EngineState& state, std::string_view source_id,
                                               const FetchedCopy& copy);

// What the pull route shows: the registry's state of the source and when
// its last pull was saved (none: never).
struct PullView {
  api::GoogleAdsPull state;
  std::optional<std::string> pulled_at;
};

// {"state": "idle" | "running" | "succeeded" | "failed", "objects":
// {"state": "fetched" | "saved"} (succeeded only), "message" (failed only),
// "pulledAt"}.
nlohmann::ordered_json to_json(const PullView& view);

std::expected<PullView, errs::Error> view(api::EngineState& state, std::string_view source_id);

// Starts the source's pull unless one is running; returns at once. The
// pull holds the engine state until it ends.
void start(std::shared_ptr<api::EngineState> state, control::sources::Source source);

// Google's copy of the account: the type list (its selectable fields read
// once and stored), then every planned object (blocking).
std::expected<FetchedCopy, errs::Error> read_copy(api::EngineState& state, const control::sources::Source& source,
                                                  std::string_view customer_id,
                                                  std::chrono::steady_clock::time_point deadline);

// The user's merge (discard false) or discard of the staged copy under the
// Google Ads lock, for the account the source is set to now (blocking).
std::expected<ApplyOutcome, errs::Error> choose(api::EngineState& state, const control::sources::Source& source,
                                                bool discard);

}  // namespace tarvo_engine::google_ads_pull
