// engine/social/senders.hpp: how one post reaches one channel on Threads,
// Discord, Facebook, LinkedIn, Mastodon, Telegram and X, how an image is
// uploaded first where the network wants that, and how a first comment is
// made on Facebook and Mastodon.
//
//   auto media = networks::upload(state, "mastodon", account_id, credentials, image);   // the media id
//   auto sent = networks::send(state, {.network = "mastodon", .credentials = credentials,
//                                      .text = text, .media_ids = {*media}, .key = key});
//   auto reply = networks::comment(state, outgoing_with_comment, sent->id);
//
// Each network's calls go to its public API unless the engine was started
// with a base-address override for its key (a test's local stand-in). A
// Mastodon server the user typed is reached only at public addresses, the
// address checked once and pinned for the call. Blocking: run on a
// blocking thread.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/http_client/http_client.hpp"
#include "engine/social/networks.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::social::networks {

inline constexpr std::string_view kXApi = "https://api.x.com";
inline constexpr std::string_view kXWeb = "https://x.com";
inline constexpr std::string_view kGraphApi = "https://graph.facebook.com";
inline constexpr std::string_view kFacebookWeb = "https://www.facebook.com";
inline constexpr std::string_view kThreadsApi = "https://graph.threads.net";
inline constexpr std::string_view kThreadsWeb = "https://www.threads.com";
inline constexpr std::string_view kLinkedInApi = "https://api.linkedin.com";
inline constexpr std::string_view kLinkedInWeb = "https://www.linkedin.com";
inline constexpr std::string_view kDiscordWeb = "https://discord.com";
inline constexpr std::string_view kTelegramApi = "https://api.telegram.org";
inline constexpr std::string_view kTelegramLinks = "https://t.me";

struct Image {
  std::string bytes;
  std::string content_type;
  std::string file_name;
  std::string alt;
};

struct Outgoing {
  std::string network;
  std::string account_id;
  std::string handle;
  nlohmann::ordered_json credentials = nlohmann::ordered_json::object();
  std::string text;
  std::vector<Image> images;
  std::vector<std::string> media_ids;
  std::string key;
};

struct Sent {
  std::string id;
  std::string url;
};

// The override for the network key, else the default.
std::string base(const api::EngineState& state, std::string_view key, std::string_view fallback);
bool overridden(const api::EngineState& state, std::string_view key);
// "{base}/bot{token}/{method}"; Refused for a token that is not a bot token.
std::expected<std::string, SendError> telegram(const api::EngineState& state, std::string_view token,
                                               std::string_view method);
// A request to `url` with the state's time limit on the whole call.
http_client::Request request(const api::EngineState& state, std::string method, std::string url);
// LinkedIn's bearer and version headers.
void linkedin(http_client::Request& request, std::string_view token);

// Whether the image bytes may go to the upload address LinkedIn gave: an
// https address on LinkedIn's own domain (any, under an override).
bool linkedin_upload(const api::EngineState& state, std::string_view address);

// A Mastodon server's base address ("https://host[:port]") with the public
// addresses a request to it is pinned to (none under an override).
struct MastodonServer {
  std::string base;
  std::string host;  // as the account names show it
  std::vector<std::string> pinned;
};
std::expected<MastodonServer, SendError> mastodon(const api::EngineState& state,
                                                  const nlohmann::ordered_json& credentials);

std::expected<std::string, SendError> upload(const api::EngineState& state, std::string_view network,
                                             std::string_view account_id, const nlohmann::ordered_json& credentials,
                                             const Image& image);
std::expected<Sent, SendError> send(const api::EngineState& state, const Outgoing& post);
std::expected<Sent, SendError> comment(const api::EngineState& state, const Outgoing& comment,
                                       std::string_view post_id);

}  // namespace tarvo_engine::social::networks
