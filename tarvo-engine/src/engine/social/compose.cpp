#include "engine/social/compose.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/settings.hpp"
#include "engine/social/networks.hpp"
#include "engine/social/web_url.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "text/graphemes.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::social {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kLinkLength = 23;
constexpr std::size_t kBlueskyBytes = 3000;

// The code point that ends just before `pos`.
std::uint32_t code_point_before(std::string_view s, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  return text::next_code_point(s, at);
}

// The end of the run from `pos` that holds no white space.
std::size_t word_end(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (text::is_white_space(text::next_code_point(s, next))) break;
    pos = next;
  }
  return pos;
}

// The text cut after each white space character, so the pieces make it whole.
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    bool space = text::is_white_space(text::next_code_point(s, pos));
    if (space) {
      out.push_back(s.substr(start, pos - start));
      start = pos;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto piece : pieces(s)) {
    auto w = text::trim_unicode(piece);
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

std::size_t white_spaces(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) n += text::is_white_space(text::next_code_point(s, pos)) ? 1 : 0;
  return n;
}

bool light(std::uint32_t cp) {
  return cp <= 0x10FF || (cp >= 0x2000 && cp <= 0x200D) || (cp >= 0x2010 && cp <= 0x201F) ||
         (cp >= 0x2032 && cp <= 0x2037);
}

std::uint64_t x_grapheme_weight(std::string_view g) {
  std::uint64_t sum = 0;
  for (std::size_t pos = 0; pos < g.size();) {
    auto cp = text::next_code_point(g, pos);
    if (cp >= 0x1F000 || cp == 0x20E3 || cp == 0xFE0F) return 2;
    sum += light(cp) ? 1 : 2;
  }
  return sum;
}

bool alphanumeric(std::uint32_t cp) { return text::is_alphabetic(cp) || text::is_numeric(cp); }

std::string_view source_of(const PostTarget& target) {
  const Network* n = network(target.network);
  return n ? n->utm_source : std::string_view(target.network);
}

}  // namespace

nlohmann::ordered_json to_json(const Preview& p) {
  return {{"channelId", p.channel_id},
          {"text", p.text},
          {"firstComment", p.first_comment},
          {"length", p.length},
          {"maxLength", p.max_length},
          {"problems", p.problems},
          {"notices", p.notices}};
}

namespace {

// The brackets of a link candidate, counted once and kept as its end is
// trimmed: how many of each kind it opened and did not close.
class Brackets {
 public:
  explicit Brackets(std::string_view candidate) {
    for (char c : candidate) {
      if (auto k = kOpen.find(c); k != std::string_view::npos) ++open_[k];
      if (auto k = kClose.find(c); k != std::string_view::npos) --open_[k];
    }
  }
  // Whether `last`, the candidate's last character, is a ")", "]" or "}"
  // that closes one opened inside the candidate.
  bool closes_its_own(char last) const {
    auto k = kClose.find(last);
    return k != std::string_view::npos && open_[k] >= 0;
  }
  // The candidate loses its last character, `last` (never an opening one).
  void drop(char last) {
    if (auto k = kClose.find(last); k != std::string_view::npos) ++open_[k];
  }

 private:
  static constexpr std::string_view kOpen = "([{";
  static constexpr std::string_view kClose = ")]}";
  std::array<std::ptrdiff_t, 3> open_{};
};

}  // namespace

std::vector<Link> links(std::string_view s) {
  std::vector<Link> out;
  std::size_t p = 0;
  // The next of each prefix at or after `p`, looked for again only once `p`
  // has passed it: a text of many links of one scheme is read once, not
  // once per link up to its end.
  std::size_t secure = s.find("https://");
  std::size_t plain = s.find("http://");
  while (p < s.size()) {
    if (secure != std::string_view::npos && secure < p) secure = s.find("https://", p);
    if (plain != std::string_view::npos && plain < p) plain = s.find("http://", p);
    std::size_t start = std::min(secure, plain);
    if (start == std::string_view::npos) break;
    if (start != 0) {
      auto before = code_point_before(s, start);
      if (!text::is_white_space(before) && before != '(' && before != '[') {
        p = start + 4;
        continue;
      }
    }
    std::size_t end = word_end(s, start);
    static constexpr std::string_view kTrailing = ".,!?)]}'\":;";
    Brackets brackets(s.substr(start, end - start));
    while (end > start && kTrailing.find(s[end - 1]) != std::string_view::npos) {
      // A closing bracket that closes one the link opened is the link's own
      // (https://en.wikipedia.org/wiki/Mercury_(planet)): cut, the link
      // and its tags would point elsewhere.
      if (brackets.closes_its_own(s[end - 1])) break;
      brackets.drop(s[end - 1]);
      --end;
    }
    if (web_url::parse(s.substr(start, end - start))) out.push_back({start, end});
    p = std::max(end, start + 1);
  }
  return out;
}

std::string tag_links(std::string_view s, const Utm& utm, const PostTarget& target) {
  if (!utm.enabled) return std::string(s);
  std::string pairs = fmt::format("utm_source={}&utm_medium={}&utm_campaign={}",
                                  web_url::form_encode(utm.source.value_or(std::string(source_of(target)))),
                                  web_url::form_encode(utm.medium.value_or("social")),
                                  web_url::form_encode(utm.campaign.value_or("qel")));
  std::string out;
  std::size_t copied = 0;
  for (const auto& link : links(s)) {
    out.append(s.substr(copied, link.start - copied));
    std::string_view written = s.substr(link.start, link.end - link.start);
    auto u = web_url::parse(written);
    if (!u || (u->query && web_url::any_key_starts_with(*u->query, "utm_"))) {
      out.append(written);
    } else {
      u->query = u->query && !u->query->empty() ? *u->query + "&" + pairs : pairs;
      out += u->serialize();
    }
    copied = link.end;
  }
  out.append(s.substr(copied));
  return out;
}

std::string final_text(const SocialPost& post, const PostTarget& target) {
  return tag_links(target.text ? *target.text : post.text, post.utm, target);
}

std::string final_comment(const SocialPost& post, const PostTarget& target) {
  const Network* n = network(target.network);
  if (!n || !n->first_comment) return "";
  return tag_links(target.first_comment ? *target.first_comment : post.first_comment, post.utm, target);
}

std::uint64_t network_length(std::string_view net, std::string_view s) {
  if (net == "x") return x::length(s);
  if (net == "threads") {
    std::uint64_t n = 0;
    for (std::size_t pos = 0; pos < s.size();) {
      auto cp = text::next_code_point(s, pos);
      n += cp < 0x2190 ? 1 : cp <= 0xFFFF ? 3 : 4;
    }
    return n;
  }
  if (net == "mastodon") {
    std::uint64_t n = 0;
    std::size_t copied = 0;
    for (const auto& link : links(s)) {
      n += text::grapheme_count(s.substr(copied, link.start - copied)) + kLinkLength;
      copied = link.end;
    }
    return n + text::grapheme_count(s.substr(copied));
  }
  return text::grapheme_count(s);
}

Preview target_preview(const SocialPost& post, const PostTarget& target) {
  Preview p;
  p.channel_id = target.channel_id;
  p.text = final_text(post, target);
  p.first_comment = final_comment(post, target);
  const Network* n = network(target.network);
  bool images = !post.media.empty();
  p.max_length = n ? (images ? n->max_text_with_images : n->max_text) : std::numeric_limits<std::uint64_t>::max();
  p.length = network_length(target.network, p.text);

  const std::string& own_comment = target.first_comment ? *target.first_comment : post.first_comment;
  if (n && !n->first_comment && !text::trim_unicode(own_comment).empty()) {
    p.notices.push_back(fmt::format("{} gets no first comment.", n->name));
  }
  if (target.network == "x") {
    bool link = x::has_link(p.text);
    std::uint64_t thousandths = link ? 200 : 15;
    for (const auto& m : post.media) thousandths += m.alt.empty() ? 0 : 5;
    p.notices.push_back(
        fmt::format("X charges your X account about ${}.{:03}{} for this post (X's price on 1 Dec 2026).",
                    thousandths / 1000, thousandths % 1000, link ? ", as it has a link," : ""));
  }

  if (text::trim_unicode(p.text).empty() && !images) p.problems.emplace_back("Write something or add an image.");
  if (p.length > p.max_length) {
    p.problems.push_back(fmt::format("{} takes {} characters; this is {}.", target.name, p.max_length, p.length));
  }
  if (network_length(target.network, p.first_comment) > p.max_length) {
    p.problems.push_back(fmt::format("The first comment is longer than {} characters.", p.max_length));
  }
  if (target.network == "bluesky") {
    if (p.text.size() > kBlueskyBytes) {
      p.problems.push_back(fmt::format("Bluesky takes {} bytes of text; this is {}. Use fewer emoji or symbols.",
                                       kBlueskyBytes, p.text.size()));
    }
    if (p.first_comment.size() > kBlueskyBytes) {
      p.problems.push_back(fmt::format("Bluesky takes {} bytes of text in the first comment; it is {}.", kBlueskyBytes,
                                       p.first_comment.size()));
    }
  }
  if (n) {
    if (n->max_images == 0 && images) {
      p.problems.push_back(fmt::format("{} can't take images from qel yet.", n->name));
    } else if (post.media.size() > n->max_images) {
      p.problems.push_back(fmt::format("{} takes {} images at most.", n->name, n->max_images));
    }
    for (const auto& m : post.media) {
      if (m.bytes < 0 || static_cast<std::uint64_t>(m.bytes) > n->max_image_bytes) {
        p.problems.push_back(fmt::format("{} is larger than {} takes ({} KB at most).", m.file_name, n->name,
                                         n->max_image_bytes / 1000));
      }
      if (std::ranges::find(n->image_types, std::string_view(m.content_type)) == n->image_types.end()) {
        p.problems.push_back(fmt::format("{} takes JPEG or PNG images.", n->name));
      }
      if (text::grapheme_count(m.alt) > n->max_alt) {
        p.problems.push_back(fmt::format("Alt text takes {} characters at most.", n->max_alt));
      }
    }
  }
  return p;
}

std::pair<std::vector<Preview>, std::vector<std::string>> preview(const SocialPost& post) {
  std::vector<Preview> previews;
  std::vector<std::string> problems;
  if (post.channels.empty()) problems.emplace_back("Choose a channel.");
  for (const auto& target : post.channels) {
    previews.push_back(target_preview(post, target));
    problems.insert(problems.end(), previews.back().problems.begin(), previews.back().problems.end());
  }
  return {std::move(previews), std::move(problems)};
}

bool enabled(api::EngineState& state) {
  auto value = control::setting(state.control(), "social_enabled");
  return value && *value && **value == "on";
}

std::filesystem::path media_path(api::EngineState& state, std::string_view post_id, std::string_view media_id) {
  return state.workspace().paths().root / "social" / std::string(post_id) / std::string(media_id);
}

}  // namespace tarvo_engine::social

namespace tarvo_engine::social::x {

std::uint64_t weighted_length(std::string_view s) {
  std::uint64_t total = 0;
  for (auto piece : pieces(s)) {
    std::uint64_t n = 0;
    text::for_each_grapheme(piece, [&](std::string_view g) { n += x_grapheme_weight(g); });
    if (looks_like_domain(text::trim_unicode(piece))) n = std::max<std::uint64_t>(n, kLinkLength + white_spaces(piece));
    total += n;
  }
  return total;
}

std::uint64_t length(std::string_view s) {
  std::uint64_t n = 0;
  std::size_t copied = 0;
  for (const auto& link : links(s)) {
    n += weighted_length(s.substr(copied, link.start - copied)) + kLinkLength;
    copied = link.end;
  }
  return n + weighted_length(s.substr(copied));
}

bool looks_like_domain(std::string_view word) {
  // Trim what is neither a letter, a digit nor "/" from both ends.
  std::size_t start = 0;
  std::size_t end = word.size();
  while (start < end) {
    std::size_t next = start;
    auto cp = text::next_code_point(word, next);
    if (alphanumeric(cp) || cp == '/') break;
    start = next;
  }
  while (end > start) {
    auto cp = code_point_before(word, end);
    if (alphanumeric(cp) || cp == '/') break;
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(word[back]) & 0xC0) == 0x80) --back;
    end = back;
  }
  std::string_view w = word.substr(start, end - start);
  if (w.empty()) return false;
  std::string_view host = w.substr(0, w.find_first_of("/?:#"));
  auto dot = host.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  if (w.find('@') != std::string_view::npos) return false;
  std::string_view top = host.substr(dot + 1);
  std::size_t letters = 0;
  for (std::size_t pos = 0; pos < top.size(); ++letters) {
    auto cp = text::next_code_point(top, pos);
    bool ascii = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (!ascii && !(cp >= 0xAA && text::is_alphabetic(cp))) return false;
  }
  return letters >= 2;
}

bool has_link(std::string_view s) {
  if (!links(s).empty()) return true;
  return std::ranges::any_of(
      words(s), [](std::string_view w) { return w.find("://") != std::string_view::npos || looks_like_domain(w); });
}

}  // namespace tarvo_engine::social::x
