// engine/social/channel_send.hpp: one attempt to put one post, and its first
// comment, on one channel without ever sending either twice.
//
//   std::optional<bluesky::Session> session;                  // one per target, kept over retries
//   auto sent = publish::send_channel(state, post, target, session);
//
// Each post and channel keeps a progress record (the target's steps): the
// send key, then "sending" and the fingerprint of what is about to go out
// before every call that creates something, then what the network
// answered. A later attempt reads it first: it skips what is out, refuses a
// post edited after it went out, and reports Unsure where an earlier call
// ended without an answer. On Bluesky the record key is chosen first and
// looked up before every create. Blocking: run on the publishing thread.
#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/control/social_records.hpp"
#include "engine/social/bluesky.hpp"
#include "engine/social/networks.hpp"
#include "engine/social/publish.hpp"

namespace tarvo_engine::social::publish {

std::expected<Sent, SendError> send_channel(api::EngineState& state, const control::social::SocialPost& post,
                                            const control::social::PostTarget& target,
                                            std::optional<bluesky::Session>& session);

std::expected<nlohmann::ordered_json, SendError> read_steps(api::EngineState& state, std::string_view post_id,
                                                            std::string_view channel_id);
std::expected<void, SendError> save_steps(api::EngineState& state, std::string_view post_id,
                                          std::string_view channel_id, const nlohmann::ordered_json& record);

// What an attempt would say of a target whose record holds a send that
// never learnt its outcome (or that cannot be read), without asking the
// network: the post or its first comment may be out. None when the record
// shows nothing left open, or on Bluesky, whose record keys are looked up
// before any create.
std::optional<SendError> unanswered_send(const control::social::PostTarget& target);

// {"text": the text sent, "images": [[media id, alt], ...]}.
nlohmann::ordered_json fingerprint(std::string_view text, const control::social::SocialPost& post);

}  // namespace tarvo_engine::social::publish
