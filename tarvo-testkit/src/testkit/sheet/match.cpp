#include <algorithm>
#include <cctype>

#include "testkit/sheet/sheet.hpp"
#include "text/case.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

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

// A bound value is always text: invalid sequences become U+FFFD.
std::string percent_decoded(std::string_view v) { return text::utf8_lossy(text::percent_decode(v)); }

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
  bool get = text::iequals(method, "GET"), post = text::iequals(method, "POST");
  if (!get && !post) return std::nullopt;
  for (const auto& [name, ep] : endpoints) {
    const std::optional<std::string>& tmpl = ep.get ? ep.get : ep.post;
    if (!tmpl || (ep.get ? !get : !post)) continue;
    if (auto b = bind(*tmpl, path)) return EndpointMatch{&name, &ep, std::move(*b)};
  }
  return std::nullopt;
}

}  // namespace tarvo_testkit::sheet
