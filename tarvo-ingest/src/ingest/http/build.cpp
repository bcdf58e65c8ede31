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

}  // namespace

Expected<Built> Client::build(const manifest::RequestSpec& spec, const Json& context, const Json& header_context,
                              const paginate::Page& page, const manifest::PaginatorSpec* paginator) const {
  // The contexts are converted for the template engine only when a text
  // needs it: most of a request's texts render plainly.
  std::optional<jinja::Value> ctx_storage;
  auto ctx = [&]() -> const jinja::Value& {
    if (!ctx_storage) ctx_storage = jinja::Value::from_json(context);
    return *ctx_storage;
  };
  std::optional<jinja::Value> hctx_storage;
  auto hctx = [&]() -> const jinja::Value& {
    if (!hctx_storage) hctx_storage = jinja::Value::from_json(header_context);
    return *hctx_storage;
  };
  // Headers and authentication see the secrets; nothing else does.
  auto render = [&](std::string_view text, bool with_secrets) -> Expected<std::string> {
    if (auto plain = template_::render_plain(templates, text, with_secrets ? header_context : context)) {
      return std::move(*plain);
    }
    return template_::render_text(templates, text, with_secrets ? hctx() : ctx());
  };

  // 1. The address.
  std::string address;
  if (page.url) {
    address = *page.url;
  } else {
    // Values in the path stay inside their segment.
    auto url = template_::render_url(templates, spec.url, context);
    if (!url) return std::unexpected(std::move(url.error()));
    if (url->starts_with("http://") || url->starts_with("https://")) {
      address = std::move(*url);
    } else {
      if (!manifest.http.base_url) {
        return std::unexpected(IngestError{
            ErrorKind::Config, fmt::format("The request {} needs http.base_url in the connector file.", *url)});
      }
      auto base = render(*manifest.http.base_url, false);
      if (!base) return std::unexpected(std::move(base.error()));
      std::string_view b = *base, u = *url;
      while (!b.empty() && b.back() == '/') b.remove_suffix(1);
      while (!u.empty() && u.front() == '/') u.remove_prefix(1);
      // Joined by hand: every request's address is made here.
      address.reserve(b.size() + 1 + u.size());
      address.append(b).append(1, '/').append(u);
    }
  }
  // 2-5. Parse, hosts, override or address checks.
  auto parsed = parse_url(address);
  if (!parsed)
    return std::unexpected(IngestError{ErrorKind::Config, fmt::format("{} is not a URL.", redact_url(address))});
  Url url = std::move(*parsed);
  std::string logical_host = url.host;
  std::string logical_scheme = url.scheme;
  if (!files::may_call(url, manifest.hosts, hosts)) return std::unexpected(outside_hosts(*this, url, address, "call"));
  if (override_base) {
    url.scheme = override_base->scheme;
    url.host = override_base->host;
    url.port = override_base->port;
  } else {
    if (url.scheme != "https") return std::unexpected(plain_http(address));
    if (auto ok = check_ip_literal(url); !ok) return std::unexpected(std::move(ok.error()));
  }
  Built out;
  Request& r = out.request;
  r.method = std::string(manifest::method_text(spec.method));
  out.logical_host = std::move(logical_host);
  out.logical_scheme = std::move(logical_scheme);

  const auto* cursor = paginator ? std::get_if<manifest::PaginatorSpec::Cursor>(&paginator->kind) : nullptr;
  bool has_cursor = cursor && page.token;

  // 8. Query.
  Pairs query;
  if (!page.url) {
    query.reserve(spec.params.size() + 2);
    for (const auto& [name, value] : spec.params) {
      auto add = [&](const std::string& text) -> Expected<void> {
        auto v = render(text, false);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!v->empty()) query.emplace_back(name, std::move(*v));
        return {};
      };
      if (const auto* one = std::get_if<std::string>(&value.value)) {
        if (auto ok = add(*one); !ok) return std::unexpected(std::move(ok.error()));
      } else {
        for (const auto& e : std::get<std::vector<std::string>>(value.value)) {
          if (auto ok = add(e); !ok) return std::unexpected(std::move(ok.error()));
        }
      }
    }
    for (auto& p : paginate::Page::params(page, paginator)) query.push_back(std::move(p));
    if (has_cursor) {
      for (const auto& [name, text] : cursor->params) {
        std::erase_if(query, [&](const auto& p) { return p.first == name; });
        auto v = render(text, false);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!v->empty()) query.emplace_back(name, std::move(*v));
      }
    }
  }
  // 9. Form.
  Pairs form;
  auto add_form = [&](const manifest::Ordered<std::string>& entries) -> Expected<void> {
    for (const auto& [name, text] : entries) {
      auto v = render(text, false);
      if (!v) return std::unexpected(std::move(v.error()));
      if (!v->empty()) form.emplace_back(name, std::move(*v));
    }
    return {};
  };
  if (auto ok = add_form(spec.form); !ok) return std::unexpected(std::move(ok.error()));
  if (has_cursor) {
    if (auto ok = add_form(cursor->form); !ok) return std::unexpected(std::move(ok.error()));
  }
  // 10-11. Headers, room made once for the usual few rather than grown for
  // each.
  r.headers.reserve(manifest.http.headers.size() + spec.headers.size() + 3);
  if (!manifest.http.gzip) r.headers.emplace_back("Accept-Encoding", "identity");
  auto add_headers = [&](const manifest::Ordered<std::string>& entries) -> Expected<void> {
    for (const auto& [name, text] : entries) {
      auto v = render(text, true);
      if (!v) return std::unexpected(std::move(v.error()));
      if (v->empty()) continue;
      if (names_secrets(text)) out.secret_headers.push_back(name);
      r.headers.emplace_back(name, std::move(*v));
    }
    return {};
  };
  if (auto ok = add_headers(manifest.http.headers); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = add_headers(spec.headers); !ok) return std::unexpected(std::move(ok.error()));
  // 12. Authentication.
  auto token_header = [&](const std::optional<std::string>& header, std::string_view missing,
                          ErrorKind kind) -> Expected<void> {
    if (!credentials) return std::unexpected(IngestError{kind, std::string(missing)});
    // Only requests that go through the token exchange carry the exchanged
    // token; the exchange's own request and every other one the held token.
    std::string token = credentials->held_access_token();
    const auto* oauth2 = std::get_if<manifest::AuthSpec::Oauth2>(&manifest.auth.kind);
    if (oauth2 && oauth2->exchange && &spec != &oauth2->exchange->request) {
      auto applies = trades(context);
      if (!applies) return std::unexpected(std::move(applies.error()));
      if (*applies) token = credentials->access_token();
    }
    if (header) {
      r.headers.emplace_back(*header, std::move(token));
    } else {
      r.headers.emplace_back("Authorization", "Bearer " + token);
    }
    return {};
  };
  Expected<void> authed = std::visit(
      [&](const auto& kind) -> Expected<void> {
        using K = std::decay_t<decltype(kind)>;
        using A = manifest::AuthSpec;
        if constexpr (std::is_same_v<K, A::ApiKey>) {
          auto v = render(kind.value, true);
          if (!v) return std::unexpected(std::move(v.error()));
          if (kind.in == manifest::KeyLocation::Query) {
            query.emplace_back(kind.name, std::move(*v));
          } else {
            r.headers.emplace_back(kind.name, std::move(*v));
          }
        } else if constexpr (std::is_same_v<K, A::Bearer>) {
          auto v = render(kind.token, true);
          if (!v) return std::unexpected(std::move(v.error()));
          r.headers.emplace_back("Authorization", "Bearer " + *v);
        } else if constexpr (std::is_same_v<K, A::Basic>) {
          auto u = render(kind.username, true);
          if (!u) return std::unexpected(std::move(u.error()));
          auto p = render(kind.password, true);
          if (!p) return std::unexpected(std::move(p.error()));
          r.headers.emplace_back("Authorization", "Basic " + base64(*u + ":" + *p));
        } else if constexpr (std::is_same_v<K, A::Oauth2>) {
          if (kind.sign) {
            r.headers.emplace_back("x-tarvo-sign", "1");
            return {};
          }
          return token_header(kind.header, fmt::format("Not signed in to {}. Reconnect it.", manifest.display_name),
                              ErrorKind::Auth);
        } else if constexpr (std::is_same_v<K, A::ClientCredentials> || std::is_same_v<K, A::RefreshToken> ||
                             std::is_same_v<K, A::TokenLogin> || std::is_same_v<K, A::OidcSignin>) {
          return token_header(kind.header, "token-grant auth has no token holder", ErrorKind::Internal);
        } else if constexpr (std::is_same_v<K, A::GcpServiceAccount>) {
          return token_header(std::nullopt, "GCP service account has no token holder", ErrorKind::Internal);
        }
        return {};
      },
      manifest.auth.kind);
  if (!authed) return std::unexpected(std::move(authed.error()));
  // 13. The query joins what the address already has.
  if (!query.empty()) {
    if (url.query.empty()) {
      url.query = form_text(query);
    } else {
      url.query += '&';
      url.query += form_text(query);
    }
  }
  // 14. Form body.
  if (!form.empty()) {
    r.body = form_text(form);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  // 15. JSON body.
  std::vector<std::pair<std::string, std::uint64_t>> page_fields;
  if (!page.url) page_fields = paginate::Page::json_fields(page, paginator);
  std::optional<Json> body;
  auto add_fields = [&](Json& obj) -> Expected<void> {
    for (const auto& [path, n] : page_fields) set_at(obj, path, Json(n));
    if (has_cursor) {
      for (const auto& [path, text] : cursor->json) {
        auto v = render(text, false);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!v->empty()) set_at(obj, path, Json(std::move(*v)));
      }
    }
    return {};
  };
  if (spec.json) {
    auto rendered = render_request_template(*spec.json, templates, ctx());
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    body = *rendered ? std::move(**rendered) : Json(nullptr);
    if (body->is_object()) {
      if (auto ok = add_fields(*body); !ok) return std::unexpected(std::move(ok.error()));
    }
  } else if (!page_fields.empty()) {
    body = Json::object();
    if (auto ok = add_fields(*body); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (body) {
    r.body = body->dump();
    if (!r.header("Content-Type")) r.headers.emplace_back("Content-Type", "application/json");
  }
  r.url = url.text();
  for (const auto& [name, value] : r.headers) {
    if (!header_name(name) || !header_value(value)) {
      r.build_error = fmt::format("invalid HTTP header {}", header_name(name) ? name : "name");
      break;
    }
  }
  if (const auto* key = std::get_if<manifest::AuthSpec::ApiKey>(&manifest.auth.kind)) {
    if (key->in == manifest::KeyLocation::Query) out.secret_params.push_back(key->name);
  }
  return out;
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
