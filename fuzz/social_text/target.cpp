// Fuzz target: a post's text as every channel would get it: its links found
// and tagged, its length on every network, the preview of each network, and
// the text as a web address and as the set-up values a user types.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/social/compose.hpp"
#include "engine/social/networks.hpp"
#include "engine/social/web_url.hpp"

using namespace tarvo_engine;

void fuzz::run_one(std::string_view input) {
  std::size_t last_end = 0;
  for (const auto& l : social::links(input)) {
    // Links come in order, never overlap and lie inside the text.
    if (l.start < last_end || l.end <= l.start || l.end > input.size()) std::abort();
    last_end = l.end;
  }
  social::SocialPost post;
  post.text = std::string(input);
  post.first_comment = std::string(input.substr(0, input.size() / 2));
  social::Utm off{false, {}, {}, {}};
  for (const auto& n : social::networks_table()) {
    social::PostTarget t;
    t.network = std::string(n.id);
    if (social::tag_links(input, off, t) != input) std::abort();
    post.channels.push_back(t);
    volatile auto length = social::network_length(n.id, input);
    (void)length;
  }
  auto [previews, problems] = social::preview(post);
  if (previews.size() != post.channels.size()) std::abort();
  volatile bool link = social::x::has_link(input);
  (void)link;
  if (auto u = social::web_url::parse(input)) {
    // The written form of an address reads back as itself.
    auto once = u->serialize();
    auto again = social::web_url::parse(once);
    if (!again || again->serialize() != once) std::abort();
  }
  (void)social::networks::server(input);
  (void)social::networks::webhook(input);
}
