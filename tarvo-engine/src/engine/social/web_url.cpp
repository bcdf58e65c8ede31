#include "engine/social/web_url.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "text/idna.hpp"
#include "text/percent.hpp"

namespace tarvo_engine::social::web_url {
namespace {

bool c0_or_high(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
  return c0_or_high(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return c0_or_high(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_path_set(unsigned char c) { return in_fragment_set(c) || c == '#' || c == '?' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class Set>
std::string encode(std::string_view s, Set in_set) {
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c <= 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One IPv4 part in decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v, base);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = labels(host);
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::optional<std::string> ipv4(std::string_view host) {
  auto parts = labels(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::optional<std::string> read_host(std::string_view written) {
  if (written.empty() || written.front() == '[') return std::nullopt;
  auto ascii = text::idna_to_ascii(text::percent_decode(written));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return ipv4(*ascii);
  return ascii;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool double_dot(std::string_view s) {
  auto l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string read_path(std::string_view written) {
  std::vector<std::string> segments;
  // Both slashes separate segments in the web schemes.
  std::size_t start = written.empty() ? 0 : 1;
  if (written.empty()) return "/";
  for (;;) {
    auto end = written.find_first_of("/\\", start);
    std::string_view seg = written.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, in_path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<WebUrl> parse(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view rest = cleaned;
  WebUrl u;
  if (rest.starts_with("https:")) {
    u.scheme = "https";
  } else if (rest.starts_with("http:")) {
    u.scheme = "http";
  } else {
    return std::nullopt;
  }
  rest.remove_prefix(u.scheme.size() + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = info.find(':');
    u.userinfo = encode(info.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos && colon + 1 < info.size()) {
      u.userinfo += ":" + encode(info.substr(colon + 1), in_userinfo_set);
    }
  }
  std::string_view host_text = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    if (!port_text.empty()) {
      if (port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      std::uint64_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      bool standard = (u.scheme == "http" && port == 80) || (u.scheme == "https" && port == 443);
      if (!standard) u.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = read_host(host_text);
  if (!host) return std::nullopt;
  u.host = std::move(*host);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    u.query = encode(rest.substr(question + 1), in_query_set);
    rest = rest.substr(0, question);
  }
  u.path = read_path(rest);
  return u;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (kept) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool any_key_starts_with(std::string_view query, std::string_view prefix) {
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    std::string_view pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!pair.empty()) {
      auto key = text::percent_decode(pair.substr(0, pair.find('=')), text::Plus::Blank);
      if (key.starts_with(prefix)) return true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace tarvo_engine::social::web_url
