#include "text/html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "text/case.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace text {

namespace {

constexpr std::array<std::string_view, 4> kSkipped = {"script", "style", "noscript", "svg"};
constexpr std::array<std::string_view, 11> kBreaking = {"<br", "</p", "</div", "</li", "</tr", "</h",
                                                        "<h1", "<h2", "<h3",   "<h4",  "<li"};

// The byte length of the Unicode white-space character at `pos`, 0 when the
// character there is none.
std::size_t space_at(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c = b(0);
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
  if (c == 0xC2 && pos + 1 < s.size()) return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
  if (pos + 2 >= s.size()) return 0;
  char32_t cp = 0;
  if (c == 0xE1 || c == 0xE2 || c == 0xE3) cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
  return space && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 ? 3 : 0;
}

std::string without_tags(std::string_view html) {
  std::string lowered = ascii_lower(html);
  std::string out;
  out.reserve(std::min<std::size_t>(html.size(), 65536));
  bool in_tag = false;
  // Where each skipped element's next closing tag is (npos: none from there
  // on), so a page of unclosed tags is searched once, not once per tag.
  std::array<std::size_t, kSkipped.size()> closing;
  closing.fill(0);
  for (std::size_t i = 0; i < html.size();) {
    char c = html[i];
    if (in_tag) {
      in_tag = c != '>';
      ++i;
      continue;
    }
    if (c != '<') {
      out += c;
      ++i;
      continue;
    }
    std::string_view rest = std::string_view(lowered).substr(i);
    bool skipped = false;
    for (std::size_t k = 0; k < kSkipped.size(); ++k) {
      auto name = kSkipped[k];
      if (!rest.substr(1).starts_with(name)) continue;
      if (closing[k] != std::string::npos && closing[k] <= i)
        closing[k] = lowered.find("</" + std::string(name) + ">", i);
      if (closing[k] != std::string::npos) {
        i = closing[k] + name.size() + 3;
        skipped = true;
      }
      break;
    }
    if (skipped) continue;
    for (auto start : kBreaking) {
      if (rest.starts_with(start)) {
        out += '\n';
        break;
      }
    }
    in_tag = true;
    ++i;
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

// The named references of ASCII punctuation (an HTML encoder may write any
// of them for the character), of the no-break space, and the upper-case
// forms HTML keeps from its first versions.
constexpr std::array<std::pair<std::string_view, std::string_view>, 45> kNamed = {{
    {"AMP", "&"},          {"GT", ">"},     {"Hat", "^"},         {"LT", "<"},     {"QUOT", "\""},  {"UnderBar", "_"},
    {"amp", "&"},          {"apos", "'"},   {"ast", "*"},         {"bsol", "\\"},  {"colon", ":"},  {"comma", ","},
    {"commat", "@"},       {"dollar", "$"}, {"equals", "="},      {"excl", "!"},   {"grave", "`"},  {"gt", ">"},
    {"lbrace", "{"},       {"lbrack", "["}, {"lcub", "{"},        {"lowbar", "_"}, {"lpar", "("},   {"lsqb", "["},
    {"lt", "<"},           {"midast", "*"}, {"nbsp", "\xC2\xA0"}, {"num", "#"},    {"percnt", "%"}, {"period", "."},
    {"plus", "+"},         {"quest", "?"},  {"quot", "\""},       {"rbrace", "}"}, {"rbrack", "]"}, {"rcub", "}"},
    {"rpar", ")"},         {"rsqb", "]"},   {"semi", ";"},        {"sol", "/"},    {"vert", "|"},   {"verbar", "|"},
    {"VerticalLine", "|"}, {"Tab", "\t"},   {"NewLine", "\n"},
}};

// The character a numeric reference's digits (after "&#") name, and their
// length up to and with the ";"; none when they are no reference.
std::optional<std::pair<std::uint32_t, std::size_t>> numeric_reference(std::string_view s) {
  const bool hex = !s.empty() && (s[0] == 'x' || s[0] == 'X');
  std::size_t i = hex ? 1 : 0;
  const std::size_t first = i;
  std::uint32_t cp = 0;
  for (; i < s.size() && i - first < 16; ++i) {
    char c = s[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    // Held just past the last code point, so that a long run stays out of range.
    cp = std::min<std::uint32_t>(cp * (hex ? 16 : 10) + digit, 0x110000);
  }
  if (i == first || i >= s.size() || s[i] != ';') return std::nullopt;
  if (cp == 0 || cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  return std::pair{cp, i + 1};
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text = without_tags(html);
  for (auto [from, to] : {std::pair{"&nbsp;", " "}, std::pair{"&amp;", "&"}, std::pair{"&lt;", "<"},
                          std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"}}) {
    replace_all(text, from, to);
  }
  std::string out;
  out.reserve(text.size());
  bool last_blank = true;  // blank lines before the first words are dropped
  bool first = true;
  std::string_view rest = text;
  while (true) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    std::string folded;
    for (std::size_t i = 0; i < line.size();) {
      if (std::size_t n = space_at(line, i)) {
        i += n;
        continue;
      }
      std::size_t start = i;
      while (i < line.size() && space_at(line, i) == 0) ++i;
      if (!folded.empty()) folded += ' ';
      folded.append(line.substr(start, i - start));
    }
    if (!folded.empty() || !last_blank) {
      if (!first) out += '\n';
      out += folded;
      first = false;
    }
    last_blank = folded.empty();
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(trim_unicode(out));
}

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t amp = text.find('&', i);
    out.append(text.substr(i, amp - i));
    if (amp == std::string_view::npos) break;
    i = amp + 1;
    std::string_view rest = text.substr(i);
    if (rest.starts_with('#')) {
      if (auto ref = numeric_reference(rest.substr(1))) {
        append_utf8(out, ref->first);
        i += 1 + ref->second;
        continue;
      }
    } else if (std::size_t semi = rest.find(';'); semi != std::string_view::npos && semi <= 12) {
      auto it =
          std::find_if(kNamed.begin(), kNamed.end(), [&](const auto& n) { return n.first == rest.substr(0, semi); });
      if (it != kNamed.end()) {
        out.append(it->second);
        i += semi + 1;
        continue;
      }
    }
    out += '&';
  }
  return out;
}

std::string xml_to_text(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  std::size_t i = 0;
  while (i < doc.size()) {
    if (doc[i] != '<') {
      out += doc[i++];
      continue;
    }
    if (doc.substr(i).starts_with("<![CDATA[")) {
      const std::size_t end = doc.find("]]>", i + 9);
      out += doc.substr(i + 9, end == std::string_view::npos ? std::string_view::npos : end - i - 9);
      out += ' ';
      i = end == std::string_view::npos ? doc.size() : end + 3;
      continue;
    }
    const std::size_t end = doc.find('>', i);
    out += ' ';
    i = end == std::string_view::npos ? doc.size() : end + 1;
  }
  return out;
}

}  // namespace text
