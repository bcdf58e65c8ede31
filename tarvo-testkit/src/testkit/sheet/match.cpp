#include <algorithm>
#include <cctype>

#include "testkit/sheet/sheet.hpp"

namespace tarvo_testkit::sheet {

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  s = trim_slashes(s);
  for (;;) {
    auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invalid UTF-8 sequences become U+FFFD, so that a bound value is always text.
std::string valid_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok && len > 1) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      if (len == 2) ok = c >= 0xC2;
      if (len == 3) ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      if (len == 4) ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

std::string percent_decoded(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return valid_utf8(out);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<Bindings> bind(std::string_view path_template, std::string_view path) {
  auto ts = segments(path_template);
  auto ps = segments(path);
  if (ts.size() != ps.size()) return std::nullopt;
  Bindings out;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    std::string_view t = ts[i], p = ps[i];
    auto open = t.find('{');
    auto close = open == std::string_view::npos ? open : t.find('}', open);
    if (close == std::string_view::npos) {
      if (t != p) return std::nullopt;
      continue;
    }
    std::string_view prefix = t.substr(0, open), name = t.substr(open + 1, close - open - 1),
                     suffix = t.substr(close + 1);
    if (p.size() <= prefix.size() + suffix.size() || !p.starts_with(prefix) || !p.ends_with(suffix)) {
      return std::nullopt;
    }
    std::string value = percent_decoded(p.substr(prefix.size(), p.size() - prefix.size() - suffix.size()));
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& b) { return b.first == name; });
    if (same != out.end()) {
      same->second = std::move(value);
    } else {
      out.emplace_back(std::string(name), std::move(value));
    }
  }
  return out;
}

std::optional<EndpointMatch> Sheet::endpoint_for(std::string_view method, std::string_view path) const {
  bool get = iequals(method, "GET"), post = iequals(method, "POST");
  if (!get && !post) return std::nullopt;
  for (const auto& [name, ep] : endpoints) {
    const std::optional<std::string>& tmpl = ep.get ? ep.get : ep.post;
    if (!tmpl || (ep.get ? !get : !post)) continue;
    if (auto b = bind(*tmpl, path)) return EndpointMatch{&name, &ep, std::move(*b)};
  }
  return std::nullopt;
}

}  // namespace tarvo_testkit::sheet
