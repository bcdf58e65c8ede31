// What the composer's preview costs on the largest post a network takes: a
// 63,206-character emoji-heavy text with 20 links on eight channels, one per
// network, against one grapheme walk and one link scan per channel done with
// ICU directly (the least any preview must do). Goal: at most 3 x.
//
//   bench_social   preview_ms= preview_ref_ms=
//
// The publishing figures (publish_s, threads_max, rss_mb) need the network
// clients, which this engine does not have yet.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "engine/social/compose.hpp"
#include "engine/social/networks.hpp"

namespace {

namespace social = tarvo_engine::social;
using Clock = std::chrono::steady_clock;

// Words, emoji (a family of seven code points, a heart with a selector) and
// 20 links spread evenly, 63,206 characters in all.
std::string big_text() {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";
  std::string out;
  std::size_t chars = 0;
  int links = 0;
  while (chars < 63'206) {
    std::string piece;
    if (chars >= static_cast<std::size_t>(links) * 3'000 && links < 20) {
      piece = "https://shop.example/p/" + std::to_string(links++) + "?ref=a ";
      chars += piece.size();
    } else if (chars % 7 == 0) {
      piece = family + " ";
      chars += 6;
    } else if (chars % 5 == 0) {
      piece = heart + " ";
      chars += 3;
    } else {
      piece = "sale ";
      chars += 5;
    }
    out += piece;
  }
  return out;
}

std::size_t icu_graphemes(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<std::int64_t>(s.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  ubrk_setUText(it, ut, &status);
  std::size_t n = 0;
  ubrk_first(it);
  while (ubrk_next(it) != UBRK_DONE) ++n;
  ubrk_close(it);
  utext_close(ut);
  return n;
}

std::size_t scan_links(std::string_view s) {
  std::size_t n = 0;
  for (auto at = s.find("https://"); at != std::string_view::npos; at = s.find("https://", at + 1)) ++n;
  return n;
}

template <class Fn>
double best_ms(Fn&& fn) {
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  social::SocialPost post;
  post.text = big_text();
  for (const auto& n : social::networks_table()) {
    social::PostTarget t;
    t.channel_id = std::string(n.id);
    t.network = std::string(n.id);
    t.name = std::string(n.name);
    post.channels.push_back(t);
  }
  volatile std::size_t sink = 0;
  double preview_ms = best_ms([&] { sink = sink + social::preview(post).first.size(); });
  double ref_ms = best_ms([&] {
    for (std::size_t i = 0; i < post.channels.size(); ++i)
      sink = sink + icu_graphemes(post.text) + scan_links(post.text);
  });
  std::printf("preview_ms=%.1f preview_ref_ms=%.1f\n", preview_ms, ref_ms);
  return 0;
}
