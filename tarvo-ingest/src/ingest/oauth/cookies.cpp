#include "ingest/oauth/cookies.hpp"

#include <algorithm>

#include <arpa/inet.h>

#include "ingest/http/form.hpp"
#include "ingest/http/url.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::oauth {

namespace {

bool numeric_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4{};
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

// RFC 6265, 5.1.3: the host is the domain or a name under it; an address
// matches only itself.
bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (numeric_host(host)) return false;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265, 5.1.4: the folder of the request's path.
std::string default_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  auto last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path.empty()) request_path = "/";
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string_view trimmed(std::string_view s) { return text::trim_unicode(s); }

}  // namespace

void collect_set_cookies(const http::Headers& headers, const http::Url& from, Cookies& jar) {
  for (const auto& [name, raw] : headers) {
    if (!text::iequals(name, "set-cookie") || !http::visible_ascii(raw)) continue;
    std::string_view value = raw;
    auto semi = value.find(';');
    std::string_view pair = value.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    Cookie c{.name = std::string(trimmed(pair.substr(0, eq))),
             .value = std::string(trimmed(pair.substr(eq + 1))),
             .domain = from.host,
             .host_only = true,
             .path = default_path(from.path),
             .secure = false};
    bool refused = false;
    std::string_view attributes = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    while (!attributes.empty()) {
      auto next = attributes.find(';');
      std::string_view attribute = attributes.substr(0, next);
      attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next + 1);
      auto aeq = attribute.find('=');
      std::string_view key = trimmed(attribute.substr(0, aeq));
      std::string_view val = aeq == std::string_view::npos ? std::string_view() : trimmed(attribute.substr(aeq + 1));
      if (text::iequals(key, "domain")) {
        if (val.starts_with('.')) val.remove_prefix(1);
        if (val.empty()) continue;
        std::string domain = text::ascii_lower(val);
        // Without a list of public suffixes, a Domain must name the host
        // itself or hold a dot, so a cookie cannot claim a whole top-level
        // domain.
        if (!domain_matches(from.host, domain) || (domain != from.host && domain.find('.') == std::string::npos)) {
          refused = true;
          break;
        }
        c.domain = std::move(domain);
        c.host_only = false;
      } else if (text::iequals(key, "path")) {
        c.path = val.starts_with('/') ? std::string(val) : default_path(from.path);
      } else if (text::iequals(key, "secure")) {
        c.secure = true;
      }
    }
    if (refused) continue;
    auto same = std::find_if(jar.begin(), jar.end(), [&](const Cookie& held) {
      return held.name == c.name && held.domain == c.domain && held.host_only == c.host_only && held.path == c.path;
    });
    if (same != jar.end()) {
      same->value = std::move(c.value);
      same->secure = c.secure;
    } else {
      jar.push_back(std::move(c));
    }
  }
}

std::string cookie_header(const Cookies& jar, const http::Url& to) {
  std::string out;
  for (const auto& c : jar) {
    bool host_ok = c.host_only ? to.host == c.domain : domain_matches(to.host, c.domain);
    if (!host_ok || !path_matches(to.path, c.path) || (c.secure && to.scheme != "https")) continue;
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

std::optional<std::string> extract_code_from_url(std::string_view target) {
  auto url = http::parse_url(target);
  // Any absolute URL serves as the base: only the query is read.
  if (!url) url = http::parse_url("https://redirect.invalid/" + std::string(target));
  if (!url) return std::nullopt;
  for (const auto& [k, v] : http::form_pairs(url->query)) {
    if (k == "code") return v.empty() ? std::nullopt : std::optional<std::string>(v);
  }
  return std::nullopt;
}

}  // namespace tarvo_ingest::oauth
