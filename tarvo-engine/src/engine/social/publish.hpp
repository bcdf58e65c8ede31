// engine/social/publish.hpp: publishing the social posts that came due.
//
//   auto summary = social::publish::tick(state, now);              // each scheduler pass
//   auto summary = social::publish::tick(state, now, publisher);   // with a way to send
//
// A pass sets or clears the warnings of the posts due within the hour, then
// takes the due posts oldest first: one at most 30 minutes late is claimed at
// the revision listed and published on a thread of its own; a later one
// waits for the user. Publishing sends each channel target that is not yet
// published, retrying a slow-down or a problem after 2, 10 and 30 seconds,
// records each outcome and finishes the post. The sender and the wait
// between tries are the engine's own (social/channel_send.hpp and a sleep)
// unless the caller gives others. Blocking: run on the blocking pool.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "engine/control/social_records.hpp"
#include "engine/social/networks.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::social::publish {

struct TickSummary {
  std::vector<std::string> started;  // ids of the posts whose publishing began
  std::vector<std::string> waiting;  // ids of the posts held back for the user
  std::vector<std::string> warned;   // ids of the posts that got a warning
};

struct Sent {
  std::string network_post_id;
  std::string url;
};

struct Publisher {
  // Sends one target of the post; none: the channel's network.
  std::function<std::expected<Sent, SendError>(const control::social::SocialPost&, const control::social::PostTarget&)>
      send;
  // The wait before a retry; none: the engine's social sleep, else the
  // thread sleeps.
  std::function<void(std::chrono::seconds)> sleep;
  // Runs the publishing of one post on a thread of its own; false when no
  // thread could be started. None: a detached "social-publish" thread.
  std::function<bool(std::function<void()>)> start;
};

// The store's error as the log and the progress texts show it: the kind,
// then its sentence in quotes (Internal: the cause's chain).
std::string diagnostic(const control::social::SocialError& e);

// Logs its own failures ("could not list the due posts: {}", ...).
TickSummary tick(api::EngineState& state, std::chrono::system_clock::time_point now, const Publisher& publisher = {});
// Publishes one claimed post to every target not yet published.
void publish(api::EngineState& state, const Publisher& publisher, const std::string& post_id);

}  // namespace tarvo_engine::social::publish
