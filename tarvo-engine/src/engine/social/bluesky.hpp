// engine/social/bluesky.hpp: Bluesky's XRPC calls: the session, image
// blobs, post records under keys the engine chooses, and their look-up.
//
//   auto session = bluesky::create_session(state, bluesky::server(state), handle, app_password);
//   auto found = bluesky::get_post(state, server, *session, rkey);     // none: not there
//   auto blob = bluesky::upload_image(state, server, *session, bytes, "image/png");
//   auto made = bluesky::create_post(state, server, *session, rkey,
//                                    bluesky::post_record(text, now, images, std::nullopt));
//
// Because the record key is chosen before the first try and looked up
// before every create, a post is never created twice. Blocking: run on a
// blocking thread.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/http_client/http_client.hpp"
#include "engine/social/networks.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::social::bluesky {

inline constexpr std::string_view kService = "https://bsky.social";
inline constexpr std::string_view kWebApp = "https://bsky.app";

struct Session {
  std::string access_jwt;
  std::string did;
  std::string handle;
};

struct Made {
  std::string uri;
  std::string cid;
  std::optional<std::string> text;
};

// The service address: the override for "bluesky", else Bluesky's own.
std::string server(const api::EngineState& state);
// "{server without trailing /}/xrpc/{method}".
std::string method_url(std::string_view server, std::string_view method);

// A session from createSession's answer: an object with the three texts, or
// an array of exactly three texts; the reader's sentence otherwise.
std::expected<Session, std::string> read_session(const nlohmann::ordered_json& answer);
// The answer's JSON (null when empty or not JSON), or its SendError, in
// which the `secrets` (the app password, the session's token) that the
// answer or the failure quotes are "[redacted]".
std::expected<nlohmann::ordered_json, SendError> answer(
    const std::expected<http_client::Response, errs::Error>& outcome, std::span<const std::string> secrets);

nlohmann::ordered_json post_record(std::string_view text, std::chrono::system_clock::time_point created_at,
                                   const std::vector<nlohmann::ordered_json>& images, const std::optional<Made>& reply);
std::optional<Made> made(const nlohmann::ordered_json& answer);
std::string post_url(std::string_view handle, std::string_view rkey);

std::expected<Session, SendError> create_session(const api::EngineState& state, std::string_view server,
                                                 std::string_view identifier, std::string_view password);
std::expected<std::optional<Made>, SendError> get_post(const api::EngineState& state, std::string_view server,
                                                       const Session& session, std::string_view rkey);
std::expected<nlohmann::ordered_json, SendError> upload_image(const api::EngineState& state, std::string_view server,
                                                              const Session& session, std::string bytes,
                                                              std::string_view content_type);
std::expected<Made, SendError> create_post(const api::EngineState& state, std::string_view server,
                                           const Session& session, std::string_view rkey,
                                           const nlohmann::ordered_json& record);

}  // namespace tarvo_engine::social::bluesky
