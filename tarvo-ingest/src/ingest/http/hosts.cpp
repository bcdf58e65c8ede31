#include "ingest/http/hosts.hpp"

#include <algorithm>

#include "ingest/http/url.hpp"

namespace tarvo_ingest::files {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

bool host_allowed(std::string_view host, const std::vector<std::string>& patterns) {
  std::string h = lower(host);
  for (const auto& p : patterns) {
    std::string pattern = lower(p);
    if (pattern.empty()) {
      if (h.empty()) return true;
      continue;
    }
    if (pattern.starts_with("*.")) {
      std::string_view suffix = std::string_view(pattern).substr(1);  // ".domain"
      if (h.size() > suffix.size() && h.ends_with(suffix)) return true;
      continue;
    }
    if (h == pattern) return true;
  }
  return false;
}

bool may_call(const http::Url& url, const std::vector<std::string>& patterns, const std::vector<std::string>& exact) {
  std::string host = lower(url.host);
  if (host_allowed(host, patterns)) return true;
  return url.scheme == "https" && std::find(exact.begin(), exact.end(), host) != exact.end();
}

}  // namespace tarvo_ingest::files
