#include "ingest/http/url.hpp"

#include <array>
#include <memory>
#include <utility>

#include <curl/curl.h>

#include "text/case.hpp"
#include "url/url.hpp"

namespace tarvo_ingest::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, UrlDeleter>;

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<Url> from_handle(CURLU* u) {
  Url url;
  url.scheme = part(u, CURLUPART_SCHEME);
  if (url.scheme.empty()) return std::nullopt;
  url.user = part(u, CURLUPART_USER);
  url.password = part(u, CURLUPART_PASSWORD);
  url.host = part(u, CURLUPART_HOST);
  url.port = part(u, CURLUPART_PORT);
  url.path = part(u, CURLUPART_PATH);
  url.query = part(u, CURLUPART_QUERY);
  url.fragment = part(u, CURLUPART_FRAGMENT);
  for (char& c : url.host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return url;
}

constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY;

}  // namespace

std::string Url::text() const {
  // Sized once and appended in place: every request's address is written
  // here.
  std::string s;
  s.reserve(scheme.size() + user.size() + password.size() + host.size() + port.size() + path.size() + query.size() +
            fragment.size() + 8);
  s.append(scheme).append("://");
  if (!user.empty()) {
    s += user;
    if (!password.empty()) s.append(1, ':').append(password);
    s += '@';
  }
  s += host;
  if (!port.empty()) s.append(1, ':').append(port);
  s += path;
  if (!query.empty()) s.append(1, '?').append(query);
  if (!fragment.empty()) s.append(1, '#').append(fragment);
  return s;
}

namespace {

// A web address the engine would call must also pass the one reading that
// every host check uses, so no spelling that parsers disagree on (a
// backslash, a host left with "%", a numeric host that is no IPv4 address)
// is sent where a check read another host.
std::optional<Url> checked(std::optional<Url> u) {
  if (u && (u->scheme == "http" || u->scheme == "https") && !url::parse(u->text(), {.encode = true})) {
    return std::nullopt;
  }
  return u;
}

bool agreed(std::string_view text) {
  auto scheme = text.substr(0, text.find(':'));
  if (!text::iequals(scheme, "http") && !text::iequals(scheme, "https")) return true;
  return url::parse(text, {.encode = true, .allow_spaces = true}).has_value();
}

std::optional<Url> read_url(std::string_view text) {
  if (!agreed(text)) return std::nullopt;
  Handle u(curl_url());
  if (!u) return std::nullopt;
  std::string t(text);
  if (t.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, t.c_str(), kFlags) != CURLUE_OK) return std::nullopt;
  return checked(from_handle(u.get()));
}

// The last few readings of this thread. A request's address is read when it
// is built, when it is sent and again by the next page's request; a reading
// costs two parses and a dozen allocations, and the result depends on the
// text alone.
struct Recent {
  static constexpr std::size_t kKept = 8;
  std::array<std::pair<std::string, std::optional<Url>>, kKept> entries;
  std::size_t filled = 0;
  std::size_t next = 0;
};

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  thread_local Recent recent;
  for (std::size_t i = 0; i < recent.filled; ++i) {
    if (recent.entries[i].first == text) return recent.entries[i].second;
  }
  auto url = read_url(text);
  auto& slot = recent.entries[recent.next];
  slot.first.assign(text);
  slot.second = url;
  recent.next = (recent.next + 1) % Recent::kKept;
  if (recent.filled < Recent::kKept) ++recent.filled;
  return url;
}

std::optional<Url> resolve_url(const Url& base, std::string_view reference) {
  Handle u(curl_url());
  if (!u) return std::nullopt;
  std::string b = base.text();
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kFlags) != CURLUE_OK) return std::nullopt;
  std::string r(reference);
  if (r.find('\0') != std::string::npos) return std::nullopt;
  if (r.find('\\') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), kFlags) != CURLUE_OK) return std::nullopt;
  return checked(from_handle(u.get()));
}

}  // namespace tarvo_ingest::http
