#include "ingest/http/hosts.hpp"

#include <algorithm>

#include "ingest/http/url.hpp"
#include "text/case.hpp"

namespace tarvo_ingest::files {

bool host_allowed(std::string_view host, const std::vector<std::string>& patterns) {
  // Compared without case in place: every request's host is checked, and
  // lowering copies would cost more than the comparison.
  for (const std::string& p : patterns) {
    std::string_view pattern = p;
    if (pattern.empty()) {
      if (host.empty()) return true;
      continue;
    }
    if (pattern.starts_with("*.")) {
      std::string_view suffix = pattern.substr(1);  // ".domain"
      if (host.size() > suffix.size() && text::iequals(host.substr(host.size() - suffix.size()), suffix)) return true;
      continue;
    }
    if (text::iequals(host, pattern)) return true;
  }
  return false;
}

bool may_call(const http::Url& url, const std::vector<std::string>& patterns, const std::vector<std::string>& exact) {
  if (host_allowed(url.host, patterns)) return true;
  if (url.scheme != "https") return false;
  // An exact host as rendered equals the lowered host.
  return std::any_of(exact.begin(), exact.end(), [&](const std::string& e) {
    return e.size() == url.host.size() &&
           std::equal(e.begin(), e.end(), url.host.begin(), [](char x, char h) { return x == text::ascii_lower(h); });
  });
}

}  // namespace tarvo_ingest::files
