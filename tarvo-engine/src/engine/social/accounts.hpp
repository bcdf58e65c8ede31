// engine/social/accounts.hpp: whose account a channel's typed credentials
// belong to, asked of the network itself before the channel is kept.
//
//   auto account = social::accounts::check(state, "mastodon", credentials);
//   // {"12@mastodon.social", "ana@mastodon.social", "ana@mastodon.social"}, or the network's refusal
//
// Every request reads (none creates anything). A Bluesky identifier is
// cleaned of spaces and a leading "@" in the credentials themselves, as it is
// kept. Blocking: run on the blocking pool.
#pragma once
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/social/networks.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::social::accounts {

std::expected<networks::Account, SendError> check(const api::EngineState& state, std::string_view network,
                                                  nlohmann::ordered_json& credentials);

}  // namespace tarvo_engine::social::accounts
