// The send step: one request and the redirects it leads to, each hop checked
// like a request of its own.
#include <mutex>

#include <boost/asio/execution_context.hpp>
#include <fmt/format.h>

#include "ingest/http/address.hpp"
#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/hosts.hpp"
#include "ingest/manifest/manifest.hpp"
#include "rt/asio.hpp"
#include "text/case.hpp"

namespace tarvo_ingest::http {

using error::ErrorKind;
using error::IngestError;

namespace {

constexpr int kMaxRedirects = 5;

bool is_redirect(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Form-decoding of one query component.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Appends the form encoding of `s`: every request's query goes through
// here, so it writes in place rather than formatting each escape.
void append_form_encoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, 3);
    }
  }
}

}  // namespace

std::string form_encode(std::string_view s) {
  std::string out;
  append_form_encoded(out, s);
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    std::size_t amp = text.find('&', pos);
    std::string_view pair = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(pair), "");
      } else {
        out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::string form_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    append_form_encoded(out, k);
    out += '=';
    append_form_encoded(out, v);
  }
  return out;
}

namespace {

// The connector transports of one runtime, kept on its context: made on first
// use, and let go as the runtime shuts down, once its threads are joined and
// before its context goes. A transport holds its runtime, so none may serve a
// later runtime of the same process.
class ConnectorClients : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ConnectorClients(boost::asio::execution_context& context) : service(context) {}

  std::shared_ptr<Transport> get(rt::Runtime& runtime, bool override_base) {
    std::lock_guard lock(mutex_);
    auto& client = override_base ? override_ : public_;
    if (!client) client = Transport::create(runtime, {.public_only = !override_base});
    return client;
  }

 private:
  void shutdown() override {
    std::shared_ptr<Transport> public_client, override_client;
    {
      std::lock_guard lock(mutex_);
      public_client = std::move(public_);
      override_client = std::move(override_);
    }
  }

  std::mutex mutex_;
  std::shared_ptr<Transport> public_;
  std::shared_ptr<Transport> override_;
};

}  // namespace

std::shared_ptr<Transport> connector_client(rt::Runtime& runtime, bool override_base) {
  return boost::asio::use_service<ConnectorClients>(rt::context(runtime)).get(runtime, override_base);
}

void Client::strip_auth(Built& built, Url& url) const {
  Request& r = built.request;
  r.take_header("Authorization");
  r.take_header("x-tarvo-sign");
  for (const auto& h : built.secret_headers) r.take_header(h);
  std::vector<std::string> drop_params = built.secret_params;
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, manifest::AuthSpec::ApiKey>) {
          if (kind.in == manifest::KeyLocation::Query) {
            drop_params.push_back(kind.name);
          } else {
            r.take_header(kind.name);
          }
        } else if constexpr (std::is_same_v<K, manifest::AuthSpec::Oauth2> ||
                             std::is_same_v<K, manifest::AuthSpec::ClientCredentials> ||
                             std::is_same_v<K, manifest::AuthSpec::RefreshToken> ||
                             std::is_same_v<K, manifest::AuthSpec::TokenLogin> ||
                             std::is_same_v<K, manifest::AuthSpec::OidcSignin>) {
          if (kind.header) r.take_header(*kind.header);
        }
      },
      manifest.auth.kind);
  if (!drop_params.empty() && !url.query.empty()) {
    auto pairs = form_pairs(url.query);
    std::erase_if(pairs, [&](const auto& p) {
      return std::find(drop_params.begin(), drop_params.end(), p.first) != drop_params.end();
    });
    url.query = form_text(pairs);
  }
}

boost::asio::awaitable<Expected<Answer>> Client::dispatch(Built built) const {
  co_return co_await dispatch_borrowed(built);
}

namespace {

// The send step's words for a transfer that failed.
IngestError failed_transfer(const std::string& name, const Request& hop, const TransportFailure& failure) {
  if (failure.kind == TransportFailure::Kind::Canceled) return limits::canceled();
  if (failure.reader) return *failure.reader;
  if (failure.kind == TransportFailure::Kind::Idle) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*hop.idle_timeout).count();
    return IngestError{ErrorKind::Timeout, fmt::format("{} sent no data for {} seconds.", name, seconds)};
  }
  if (failure.kind == TransportFailure::Kind::Timeout) {
    return IngestError{ErrorKind::Timeout, fmt::format("{} did not answer in time.", name)};
  }
  return http::transport(fmt::format("Could not reach {}", name), failure);
}

// Why a hop may not go out without a local test provider: credentials
// never travel in the clear, so every hop is https, and never to an address
// literal of a private or local network.
std::optional<IngestError> refused_hop(const std::optional<Url>& url, const std::string& address) {
  if (!url || url->scheme != "https") return plain_http(address);
  if (auto ok = check_ip_literal(*url); !ok) return std::move(ok.error());
  return std::nullopt;
}

bool redirects(const Answer& answer) {
  if (!is_redirect(answer.status)) return false;
  const std::string* location = answer.header("Location");
  return location && visible_ascii(*location);
}

}  // namespace

boost::asio::awaitable<Expected<Answer>> Client::dispatch_borrowed(const Built& first) const {
  if (first.request.build_error) co_return std::unexpected(build_failure(first.request));
  if (!override_base) {
    if (auto refused = refused_hop(parse_url(first.request.url), first.request.url)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  // The first hop goes out as the caller's request; only a redirect reads
  // its address again and makes the hops after it.
  auto client = transport ? transport : connector_client(runtime, override_base.has_value());
  auto answer = co_await client->perform_borrowed(first.request);
  if (!answer) co_return std::unexpected(failed_transfer(manifest.display_name, first.request, answer.error()));
  if (!redirects(*answer)) co_return std::move(*answer);
  co_return co_await follow_redirects(first, std::move(*answer), std::move(client));
}

boost::asio::awaitable<Expected<Answer>> Client::follow_redirects(const Built& first, Answer redirect,
                                                                  std::shared_ptr<Transport> client) const {
  // The request of the hop under way: the caller's until a redirect asks
  // for another one, then a copy of it that the redirects change.
  const Request* hop = &first.request;
  std::optional<Built> redirected;
  auto current = parse_url(hop->url);
  auto logical = [](const std::string& given, const std::string& fallback) {
    if (!given.empty() && visible_ascii(given)) return text::ascii_lower(given);
    return fallback;
  };
  std::string logical_host = logical(first.logical_host, current ? current->host : "");
  std::string logical_scheme = logical(first.logical_scheme, current ? current->scheme : "");
  const std::string& name = manifest.display_name;
  std::optional<Answer> answer(std::move(redirect));
  int hops = 0;
  for (;;) {
    const std::string* location = answer->header("Location");
    if (hops >= kMaxRedirects) {
      co_return std::unexpected(IngestError{
          ErrorKind::Config, fmt::format("{} redirected too many times (more than {} hops).", name, kMaxRedirects)});
    }
    ++hops;
    std::optional<Url> target;
    if (current) {
      Url meant = *current;
      if (!logical_scheme.empty()) meant.scheme = logical_scheme;
      meant.host = logical_host;
      if (override_base) meant.port = current->port == override_base->port ? "" : current->port;
      target = resolve_url(meant, *location);
    }
    if (!target) {
      co_return std::unexpected(IngestError{
          ErrorKind::Config, fmt::format("{} redirected to an invalid URL: {}.", name, redact_url(*location))});
    }
    std::string target_host = text::ascii_lower(target->host);
    bool at_override = override_base && target_host == override_base->host && target->port == override_base->port;
    bool https_needed = !override_base || (logical_scheme == "https" && !at_override);
    if (https_needed && target->scheme != "https") {
      co_return std::unexpected(
          IngestError{ErrorKind::Config, fmt::format("{} redirected to non-HTTPS URL ({}://{}), which is not allowed.",
                                                     name, target->scheme, target_host)});
    }
    if (!at_override && !files::may_call(*target, manifest.hosts, hosts)) {
      co_return std::unexpected(IngestError{
          ErrorKind::Config, fmt::format("{} redirected to {}, which is not in its hosts.", name, target_host)});
    }
    if (!override_base) {
      if (auto ok = check_ip_literal(*target); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    if (!redirected) redirected = first;
    Built& built = *redirected;
    Request& request = built.request;
    Url next = *target;
    if (!at_override && target_host != logical_host) strip_auth(built, next);
    std::string next_logical_host = target_host;
    std::string next_logical_scheme = target->scheme;
    if (override_base) {
      next.scheme = override_base->scheme;
      next.host = override_base->host;
      next.port = override_base->port;
    }
    std::uint16_t s = answer->status;
    if (s == 303 || ((s == 301 || s == 302) && request.method != "GET" && request.method != "HEAD")) {
      request.method = "GET";
      request.body.reset();
      request.take_header("Content-Type");
      request.take_header("Content-Length");
    }
    request.url = next.text();
    hop = &request;
    current = next;
    logical_host = next_logical_host;
    logical_scheme = next_logical_scheme;
    if (!override_base) {
      if (auto refused = refused_hop(current, hop->url)) co_return std::unexpected(std::move(*refused));
    }
    auto got = co_await client->perform_borrowed(*hop);
    if (!got) co_return std::unexpected(failed_transfer(name, *hop, got.error()));
    if (!redirects(*got)) co_return std::move(*got);
    answer = std::move(*got);
  }
}

}  // namespace tarvo_ingest::http
