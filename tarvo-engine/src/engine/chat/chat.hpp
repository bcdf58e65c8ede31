// engine/chat/chat.hpp: what start-up needs of the chat.
#pragma once
#include <string>

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::chat {

// The chat is off only when the setting `chat_enabled` holds exactly "off";
// a missing setting or a failed read counts as on.
bool enabled(api::EngineState& state);

namespace setup {
// Asks the user's login shell for its PATH on a thread of its own, so that
// installed command-line agents are found without delay later; returns at
// once.
void warm_path();
// The PATH the login shell gave, once warm_path has finished; empty before.
std::string login_path();
}  // namespace setup

}  // namespace tarvo_engine::chat
