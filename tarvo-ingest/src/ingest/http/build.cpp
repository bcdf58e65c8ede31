// Building a connector request from its manifest entry.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/address.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/credentials.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/hosts.hpp"
#include "ingest/http/value_template.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/template/templates.hpp"
#include "ingest/template/url_path.hpp"
#include "jinja/value.hpp"

namespace tarvo_ingest::http {

using error::ErrorKind;
using error::IngestError;

IngestError plain_http(std::string_view address) {
  return IngestError{
      ErrorKind::Config,
      fmt::format("The connector tried to call {} over plain http, which is not allowed.", redact_url(address))};
}

std::expected<void, IngestError> credentialed_address_ok(const Url& address, const std::optional<Url>& origin) {
  if (address.scheme == "https") return {};
  if (address.scheme == "http" && origin && origin->scheme == "http" && origin->host == address.host &&
      origin->port == address.port) {
    return {};
  }
  return std::unexpected(plain_http(address.text()));
}

namespace {

std::string base64(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Sets `value` at a dotted path, making (or replacing by) objects on the way.
void set_at(Json& root, std::string_view path, Json value) {
  Json* cur = &root;
  for (;;) {
    std::size_t dot = path.find('.');
    std::string seg(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*cur)[seg] = std::move(value);
      return;
    }
    Json& next = (*cur)[seg];
    if (!next.is_object()) next = Json::object();
    cur = &next;
    path.remove_prefix(dot + 1);
  }
}

bool names_secrets(std::string_view text) { return text.find("secrets") != std::string_view::npos; }

// Every header name HTTP allows: a token. Each header of every request is
// checked, so the characters are looked up in a table.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// Why a request may not go to a host outside the run's hosts: the sentence
// of a refused setup host, or that the host is unknown.
IngestError outside_hosts(const Client& client, const Url& url, std::string_view address, std::string_view verb) {
  for (const auto& [host, sentence] : client.refused_hosts) {
    if (host == url.host) return IngestError{ErrorKind::Config, sentence};
  }
  // A rendered host is admitted over https only; say so rather than that it is unknown.
  if (std::find(client.hosts.begin(), client.hosts.end(), url.host) != client.hosts.end()) return plain_http(address);
  return IngestError{ErrorKind::Config,
                     fmt::format("The connector tried to {} {}, which is not in its hosts.", verb, url.host)};
}

bool header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// One request as it is being built: what the steps below read and what
// they fill in, in the order the steps run.
struct Building {
  const Client& client;
  const manifest::RequestSpec& spec;
  const Json& context;
  const Json& header_context;
  const paginate::Page& page;
  const manifest::PaginatorSpec* paginator;
  // The paginator's cursor entries, when it is a cursor paginator and the
  // page holds a cursor.
  const manifest::PaginatorSpec::Cursor* cursor = nullptr;

  std::string address;
  Url url;
  Pairs query;
  Pairs form;
  Built out;

  // The contexts are converted for the template engine only when a text
  // needs it: most of a request's texts render plainly.
  std::optional<jinja::Value> ctx_storage;
  std::optional<jinja::Value> hctx_storage;

  const jinja::Value& ctx() {
    if (!ctx_storage) ctx_storage = jinja::Value::from_json(context);
    return *ctx_storage;
  }
  const jinja::Value& hctx() {
    if (!hctx_storage) hctx_storage = jinja::Value::from_json(header_context);
    return *hctx_storage;
  }
  // Headers and authentication see the secrets; nothing else does.
  Expected<std::string> render(std::string_view text, bool with_secrets) {
    if (auto plain = template_::render_plain(client.templates, text, with_secrets ? header_context : context)) {
      return std::move(*plain);
    }
    return template_::render_text(client.templates, text, with_secrets ? hctx() : ctx());
  }
};

// 1. The address: the page's next address, or the request's `url` (absolute,
// or joined onto `http.base_url`).
// The request's own address: its `url` (absolute, or joined onto
// `http.base_url`).
Expected<std::string> request_address(Building& b) {
  // Values in the path stay inside their segment.
  auto url = template_::render_url(b.client.templates, b.spec.url, b.context);
  if (!url) return std::unexpected(std::move(url.error()));
  if (url->starts_with("http://") || url->starts_with("https://")) return std::move(*url);
  const auto& base_url = b.client.manifest.http.base_url;
  if (!base_url) {
    return std::unexpected(
        IngestError{ErrorKind::Config, fmt::format("The request {} needs http.base_url in the connector file.", *url)});
  }
  auto base = b.render(*base_url, false);
  if (!base) return std::unexpected(std::move(base.error()));
  std::string_view head = *base, tail = *url;
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  // Joined by hand: every request's address is made here.
  std::string address;
  address.reserve(head.size() + 1 + tail.size());
  address.append(head).append(1, '/').append(tail);
  return address;
}

Expected<void> find_address(Building& b) {
  if (!b.page.url) {
    auto address = request_address(b);
    if (!address) return std::unexpected(std::move(address.error()));
    b.address = std::move(*address);
    return {};
  }
  b.address = *b.page.url;
  // A next link written relative to the first page is on the request's own
  // address (a later page's is joined onto that page as the page turns).
  if (!b.address.empty() && !parse_url(b.address)) {
    auto request = request_address(b);
    if (!request) return std::unexpected(std::move(request.error()));
    if (auto base = parse_url(*request)) {
      if (auto joined = resolve_url(*base, b.address)) b.address = joined->text();
    }
  }
  return {};
}

// 2-7. The address parsed, held to the hosts and to public https addresses
// (or turned to the override base), and its logical host and scheme noted.
Expected<void> check_address(Building& b) {
  auto parsed = parse_url(b.address);
  if (!parsed) {
    return std::unexpected(IngestError{ErrorKind::Config, fmt::format("{} is not a URL.", redact_url(b.address))});
  }
  b.url = std::move(*parsed);
  std::string logical_host = b.url.host;
  std::string logical_scheme = b.url.scheme;
  const Client& client = b.client;
  if (!files::may_call(b.url, client.manifest.hosts, client.hosts)) {
    return std::unexpected(outside_hosts(client, b.url, b.address, "call"));
  }
  if (client.override_base) {
    b.url.scheme = client.override_base->scheme;
    b.url.host = client.override_base->host;
    b.url.port = client.override_base->port;
  } else {
    if (b.url.scheme != "https") return std::unexpected(plain_http(b.address));
    if (auto ok = check_ip_literal(b.url); !ok) return std::unexpected(std::move(ok.error()));
  }
  b.out.request.method = std::string(manifest::method_text(b.spec.method));
  b.out.logical_host = std::move(logical_host);
  b.out.logical_scheme = std::move(logical_scheme);
  return {};
}

// 8. The query list: the request's `params`, the page's parameters and the
// cursor's, none of them when the page gives the next address.
Expected<void> list_query(Building& b) {
  if (b.page.url) return {};
  b.query.reserve(b.spec.params.size() + 2);
  for (const auto& [name, value] : b.spec.params) {
    auto add = [&](const std::string& text) -> Expected<void> {
      auto v = b.render(text, false);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!v->empty()) b.query.emplace_back(name, std::move(*v));
      return {};
    };
    if (const auto* one = std::get_if<std::string>(&value.value)) {
      if (auto ok = add(*one); !ok) return ok;
    } else {
      for (const auto& e : std::get<std::vector<std::string>>(value.value)) {
        if (auto ok = add(e); !ok) return ok;
      }
    }
  }
  for (auto& p : paginate::Page::params(b.page, b.paginator)) b.query.push_back(std::move(p));
  if (b.cursor) {
    for (const auto& [name, text] : b.cursor->params) {
      std::erase_if(b.query, [&](const auto& p) { return p.first == name; });
      auto v = b.render(text, false);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!v->empty()) b.query.emplace_back(name, std::move(*v));
    }
  }
  return {};
}

// 9. The form list: the request's `form`, then the cursor's beside it.
Expected<void> list_form(Building& b) {
  auto add_form = [&](const manifest::Ordered<std::string>& entries) -> Expected<void> {
    for (const auto& [name, text] : entries) {
      auto v = b.render(text, false);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!v->empty()) b.form.emplace_back(name, std::move(*v));
    }
    return {};
  };
  if (auto ok = add_form(b.spec.form); !ok) return ok;
  if (b.cursor) return add_form(b.cursor->form);
  return {};
}

// 10-11. `Accept-Encoding` without gzip, then the manifest's and the
// request's headers, rendered with the secrets.
Expected<void> add_headers(Building& b) {
  auto& headers = b.out.request.headers;
  const auto& http = b.client.manifest.http;
  // Room made once for the usual few rather than grown for each.
  headers.reserve(http.headers.size() + b.spec.headers.size() + 3);
  if (!http.gzip) headers.emplace_back("Accept-Encoding", "identity");
  auto add = [&](const manifest::Ordered<std::string>& entries) -> Expected<void> {
    for (const auto& [name, text] : entries) {
      auto v = b.render(text, true);
      if (!v) return std::unexpected(std::move(v.error()));
      if (v->empty()) continue;
      if (names_secrets(text)) b.out.secret_headers.push_back(name);
      headers.emplace_back(name, std::move(*v));
    }
    return {};
  };
  if (auto ok = add(http.headers); !ok) return ok;
  return add(b.spec.headers);
}

// The token of token-holding kinds, bare in `header` or as a Bearer
// authorisation; `missing` (of `kind`) without credentials.
Expected<void> add_token(Building& b, const std::optional<std::string>& header, std::string_view missing,
                         ErrorKind kind) {
  const Client& client = b.client;
  if (!client.credentials) return std::unexpected(IngestError{kind, std::string(missing)});
  // Only requests that go through the token exchange carry the exchanged
  // token; the exchange's own request and every other one the held token.
  std::string token = client.credentials->held_access_token();
  const auto* oauth2 = std::get_if<manifest::AuthSpec::Oauth2>(&client.manifest.auth.kind);
  if (oauth2 && oauth2->exchange && &b.spec != &oauth2->exchange->request) {
    auto applies = client.trades(b.context);
    if (!applies) return std::unexpected(std::move(applies.error()));
    if (*applies) token = client.credentials->access_token();
  }
  auto& headers = b.out.request.headers;
  if (header) {
    headers.emplace_back(*header, std::move(token));
  } else {
    headers.emplace_back("Authorization", "Bearer " + token);
  }
  return {};
}

// 12. The authentication of the manifest's `auth` kind.
Expected<void> authenticate(Building& b) {
  auto& headers = b.out.request.headers;
  const auto& manifest = b.client.manifest;
  return std::visit(
      [&](const auto& kind) -> Expected<void> {
        using K = std::decay_t<decltype(kind)>;
        using A = manifest::AuthSpec;
        if constexpr (std::is_same_v<K, A::ApiKey>) {
          auto v = b.render(kind.value, true);
          if (!v) return std::unexpected(std::move(v.error()));
          if (kind.in == manifest::KeyLocation::Query) {
            b.query.emplace_back(kind.name, std::move(*v));
            b.out.secret_params.push_back(kind.name);
          } else {
            headers.emplace_back(kind.name, std::move(*v));
          }
        } else if constexpr (std::is_same_v<K, A::Bearer>) {
          auto v = b.render(kind.token, true);
          if (!v) return std::unexpected(std::move(v.error()));
          headers.emplace_back("Authorization", "Bearer " + *v);
        } else if constexpr (std::is_same_v<K, A::Basic>) {
          auto u = b.render(kind.username, true);
          if (!u) return std::unexpected(std::move(u.error()));
          auto p = b.render(kind.password, true);
          if (!p) return std::unexpected(std::move(p.error()));
          headers.emplace_back("Authorization", "Basic " + base64(*u + ":" + *p));
        } else if constexpr (std::is_same_v<K, A::Oauth2>) {
          if (kind.sign) {
            headers.emplace_back("x-tarvo-sign", "1");
            return {};
          }
          return add_token(b, kind.header, fmt::format("Not signed in to {}. Reconnect it.", manifest.display_name),
                           ErrorKind::Auth);
        } else if constexpr (std::is_same_v<K, A::ClientCredentials> || std::is_same_v<K, A::RefreshToken> ||
                             std::is_same_v<K, A::TokenLogin> || std::is_same_v<K, A::OidcSignin>) {
          return add_token(b, kind.header, "token-grant auth has no token holder", ErrorKind::Internal);
        } else if constexpr (std::is_same_v<K, A::GcpServiceAccount>) {
          return add_token(b, std::nullopt, "GCP service account has no token holder", ErrorKind::Internal);
        }
        return {};
      },
      manifest.auth.kind);
}

// 13. The query list joins what the address already has.
Expected<void> join_query(Building& b) {
  if (b.query.empty()) return {};
  if (b.url.query.empty()) {
    b.url.query = form_text(b.query);
  } else {
    b.url.query += '&';
    b.url.query += form_text(b.query);
  }
  return {};
}

// 14. The form list as the body.
Expected<void> set_form_body(Building& b) {
  if (b.form.empty()) return {};
  auto& r = b.out.request;
  r.body = form_text(b.form);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return {};
}

// 15. The JSON body: the request's `json` rendered, with the page's and the
// cursor's fields set in an object.
Expected<void> set_json_body(Building& b) {
  std::vector<std::pair<std::string, std::uint64_t>> page_fields;
  if (!b.page.url) page_fields = paginate::Page::json_fields(b.page, b.paginator);
  auto add_fields = [&](Json& obj) -> Expected<void> {
    for (const auto& [path, n] : page_fields) set_at(obj, path, Json(n));
    if (b.cursor) {
      for (const auto& [path, text] : b.cursor->json) {
        auto v = b.render(text, false);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!v->empty()) set_at(obj, path, Json(std::move(*v)));
      }
    }
    return {};
  };
  std::optional<Json> body;
  if (b.spec.json) {
    auto rendered = render_request_template(*b.spec.json, b.client.templates, b.ctx());
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    body = *rendered ? std::move(**rendered) : Json(nullptr);
    if (body->is_object()) {
      if (auto ok = add_fields(*body); !ok) return ok;
    }
  } else if (!page_fields.empty()) {
    body = Json::object();
    if (auto ok = add_fields(*body); !ok) return ok;
  }
  if (body) {
    auto& r = b.out.request;
    r.body = body->dump();
    if (!r.header("Content-Type")) r.headers.emplace_back("Content-Type", "application/json");
  }
  return {};
}

// 16. The address written out, and a header HTTP does not allow noted for
// the send step to report.
Expected<void> finish(Building& b) {
  auto& r = b.out.request;
  r.url = b.url.text();
  for (const auto& [name, value] : r.headers) {
    if (!header_name(name)) {
      r.build_error = "invalid HTTP header name";
      break;
    }
    if (!header_value(value)) {
      // A key pasted with a line break in it, most likely.
      r.build_error = fmt::format(
          "the {} header would hold a line break or another control character; enter the source's keys and "
          "settings again without one",
          name);
      r.build_error_in_value = true;
      break;
    }
  }
  return {};
}

}  // namespace

Expected<Built> Client::build(const manifest::RequestSpec& spec, const Json& context, const Json& header_context,
                              const paginate::Page& page, const manifest::PaginatorSpec* paginator) const {
  Building b{*this, spec, context, header_context, page, paginator};
  const auto* cursor = paginator ? std::get_if<manifest::PaginatorSpec::Cursor>(&paginator->kind) : nullptr;
  if (cursor && page.token) b.cursor = cursor;
  using Step = Expected<void> (*)(Building&);
  for (Step step : {find_address, check_address, list_query, list_form, add_headers, authenticate, join_query,
                    set_form_body, set_json_body, finish}) {
    if (auto ok = step(b); !ok) return std::unexpected(std::move(ok.error()));
  }
  return std::move(b.out);
}

Expected<Built> Client::file_request(std::string_view address) const {
  auto parsed = parse_url(address);
  if (!parsed)
    return std::unexpected(IngestError{ErrorKind::Config, fmt::format("{} is not a URL.", redact_url(address))});
  Url url = std::move(*parsed);
  std::string logical_host = url.host;
  std::string logical_scheme = url.scheme;
  if (!files::may_call(url, manifest.hosts, hosts)) {
    return std::unexpected(outside_hosts(*this, url, address, "download from"));
  }
  if (override_base) {
    url.scheme = override_base->scheme;
    url.host = override_base->host;
    url.port = override_base->port;
  } else {
    if (url.scheme != "https") return std::unexpected(plain_http(address));
    if (auto ok = check_ip_literal(url); !ok) return std::unexpected(std::move(ok.error()));
  }
  Built out;
  out.request.method = "GET";
  out.request.url = url.text();
  out.logical_host = std::move(logical_host);
  out.logical_scheme = std::move(logical_scheme);
  if (!manifest.http.gzip) out.request.headers.emplace_back("Accept-Encoding", "identity");
  return out;
}

}  // namespace tarvo_ingest::http
