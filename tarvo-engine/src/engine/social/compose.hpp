// engine/social/compose.hpp: what each channel of a post gets, and how long
// each network counts it.
//
//   auto links = social::links("See https://a.example/x, then");   // the link without the comma
//   auto text = social::final_text(post, post.channels[0]);        // the channel's text, links tagged
//   auto n = social::network_length("x", text);                    // 23 per link, weighted
//   auto [previews, problems] = social::preview(post);             // per channel, and all problems
//
// Links are byte ranges of UTF-8 texts whose scheme is written out; tagging
// appends utm_source, utm_medium and utm_campaign to a link that carries no
// utm_ key yet. Pure functions, safe from any thread, except `enabled` and
// `media_path`, which read the engine state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/social_records.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::social {

using control::social::PostTarget;
using control::social::SocialPost;
using control::social::Utm;

struct Link {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool operator==(const Link&) const = default;
};

struct Preview {
  std::string channel_id;
  std::string text;
  std::string first_comment;
  std::uint64_t length = 0;
  std::uint64_t max_length = 0;
  std::vector<std::string> problems;
  std::vector<std::string> notices;
};
// {"channelId", "text", "firstComment", "length", "maxLength", "problems", "notices"}.
nlohmann::ordered_json to_json(const Preview& p);

std::vector<Link> links(std::string_view text);
std::string tag_links(std::string_view text, const Utm& utm, const PostTarget& target);
std::string final_text(const SocialPost& post, const PostTarget& target);
// Empty for a network that takes no first comment.
std::string final_comment(const SocialPost& post, const PostTarget& target);
std::uint64_t network_length(std::string_view network, std::string_view text);

Preview target_preview(const SocialPost& post, const PostTarget& target);
// The previews in target order, and every problem of the post in order.
std::pair<std::vector<Preview>, std::vector<std::string>> preview(const SocialPost& post);

// Whether social publishing is on: the setting is exactly "on".
bool enabled(api::EngineState& state);
// <workspace>/social/<post id>/<media id>.
std::filesystem::path media_path(api::EngineState& state, std::string_view post_id, std::string_view media_id);

}  // namespace tarvo_engine::social

namespace tarvo_engine::social::x {

std::uint64_t length(std::string_view text);
std::uint64_t weighted_length(std::string_view text);
bool looks_like_domain(std::string_view word);
bool has_link(std::string_view text);

}  // namespace tarvo_engine::social::x
