#include "ingest/manifest/checks/template_names.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/checks/frame.hpp"
#include "ingest/manifest/checks/setup_checks.hpp"
#include "ingest/template/templates.hpp"

namespace tarvo_ingest::manifest::checks {
namespace {

const std::set<std::string>& request_vocabulary() {
  // `secrets` is part of the vocabulary; where it may not be read is its own
  // problem, clearer than calling it unknown.
  static const std::set<std::string> names{"config", "source",   "window",    "cursor",  "parent",
                                           "lookup", "record",   "slice",     "vars",    "page",
                                           "now",    "response", "partition", "headers", "secrets"};
  return names;
}

const std::set<std::string>& error_rule_names() {
  static const std::set<std::string> names{"status", "response", "headers", "error", "path"};
  return names;
}

const std::set<std::string>& answer_rule_names() {
  static const std::set<std::string> names{"status", "response", "headers", "error"};
  return names;
}

// A rule's wait may also count to a reset time the answer names, from the
// run's now.
const std::set<std::string>& wait_names() {
  static const std::set<std::string> names{"status", "response", "headers", "error", "now"};
  return names;
}

bool in_scope(const std::vector<ScopedPlace>& places, std::string_view owner, std::string_view path) {
  return std::any_of(places.begin(), places.end(),
                     [&](const ScopedPlace& p) { return p.owner == owner && path.starts_with(p.prefix); });
}

// The templates of a stream's inner pages are rendered for one record.
bool reads_inner_record(std::string_view owner, std::string_view path) {
  return owner.starts_with("streams.") && path.starts_with(fmt::format("{}.inner_pages.", owner));
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A template or expression waiting to be checked, with its place.
struct Placed {
  std::string path;
  std::string text;
};

// Every template of one request, in the order the run renders them.
void check_request(const TemplateScopes& scopes, std::string_view owner, const std::string& p, const RequestSpec& r,
                   Problems& out) {
  check_template(scopes, owner, p + ".url", r.url, false, out);
  for (const auto& [name, value] : r.params) {
    const auto path = fmt::format("{}.params.{}", p, name);
    if (const auto* one = std::get_if<std::string>(&value.value)) {
      check_template(scopes, owner, path, *one, false, out);
    } else {
      for (const auto& item : std::get<std::vector<std::string>>(value.value))
        check_template(scopes, owner, path, item, false, out);
    }
  }
  for (const auto& [name, value] : r.form)
    check_template(scopes, owner, fmt::format("{}.form.{}", p, name), value, false, out);
  for (const auto& [name, value] : r.headers) {
    check_template(scopes, owner, fmt::format("{}.headers.{}", p, name), value, true, out);
  }
  if (!r.json) return;
  // Only texts are templates; numbers, booleans and nulls are sent as written.
  auto walk = [&](auto& self, const nlohmann::ordered_json& v, const std::string& path) -> void {
    if (v.is_string()) {
      check_template(scopes, owner, path, v.get_ref<const std::string&>(), false, out);
    } else if (v.is_object()) {
      for (const auto& [key, item] : v.items()) self(self, item, path + "." + key);
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) self(self, v[i], fmt::format("{}.{}", path, i));
    }
  };
  walk(walk, *r.json, p + ".json");
}

// Time zones of transform columns, nested programs included.
void check_column_zones(const TemplateScopes& scopes, std::string_view owner, const std::string& base,
                        const columns::ColumnSet& set, Problems& out);

void check_column_zone(const TemplateScopes& scopes, std::string_view owner, const std::string& path,
                       const columns::ColumnSpec& c, Problems& out) {
  if (c.wall_clock_zone) check_template(scopes, owner, path + ".wall_clock_zone", *c.wall_clock_zone, false, out);
  if (c.columns) check_column_zones(scopes, owner, path + ".columns", *c.columns, out);
  if (c.items) check_column_zones(scopes, owner, path + ".items", *c.items, out);
  if (c.otherwise) check_column_zone(scopes, owner, path + ".otherwise", *c.otherwise, out);
}

void check_column_zones(const TemplateScopes& scopes, std::string_view owner, const std::string& base,
                        const columns::ColumnSet& set, Problems& out) {
  for (const auto& [name, column] : set) check_column_zone(scopes, owner, base + "." + name, column, out);
}

// A template with its place and the stream or options list it belongs to.
template <typename T>
struct Owned {
  std::string path;
  const T* spec;
  std::string owner;
};

void check_paginator(const TemplateScopes& scopes, const Owned<PaginatorSpec>& at, Problems& out) {
  const std::string& p = at.path;
  if (const auto* next = std::get_if<PaginatorSpec::NextUrl>(&at.spec->kind)) {
    check_template(scopes, at.owner, p + ".from", next->from, false, out);
  } else if (const auto* cursor = std::get_if<PaginatorSpec::Cursor>(&at.spec->kind)) {
    check_template(scopes, at.owner, p + ".token", cursor->token, false, out);
    for (const auto* map : {&cursor->params, &cursor->json, &cursor->form}) {
      for (const auto& [key, value] : *map) check_template(scopes, at.owner, p + "." + key, value, false, out);
    }
  }
}

const std::optional<std::string>* stop_when(const PaginatorSpec& spec) {
  return std::visit(
      [](const auto& k) -> const std::optional<std::string>* {
        if constexpr (requires { k.stop_when; }) {
          return &k.stop_when;
        } else {
          return nullptr;
        }
      },
      spec.kind);
}

// Expressions of error and answer rules: names outside `allowed`, in byte order.
void check_rule_expressions(const template_::Templates& templates, const std::vector<Placed>& list,
                            const std::set<std::string>& allowed, std::string_view sentence, Problems& out) {
  for (const auto& e : list) {
    auto names = templates.expression_names(e.text);
    if (!names) {
      out.push_back(fmt::format("{}: {}", e.path, names.error().text()));
      continue;
    }
    for (const auto& n : *names) {
      if (!allowed.contains(n)) out.push_back(fmt::format("{}: reads {}; {}", e.path, n, sentence));
    }
  }
}

void auth_templates(const TemplateScopes& s, const AuthSpec& auth, Problems& out) {
  auto t = [&](std::string_view path, const std::string& text, bool secrets) {
    check_template(s, {}, path, text, secrets, out);
  };
  auto map = [&](std::string_view base, const Ordered<std::string>& entries, bool secrets) {
    for (const auto& [name, value] : entries) t(fmt::format("{}.{}", base, name), value, secrets);
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, AuthSpec::ApiKey>) {
          t("auth.value", k.value, true);
        } else if constexpr (std::is_same_v<K, AuthSpec::Bearer>) {
          t("auth.token", k.token, true);
        } else if constexpr (std::is_same_v<K, AuthSpec::Basic>) {
          t("auth.username", k.username, true);
          t("auth.password", k.password, true);
        } else if constexpr (std::is_same_v<K, AuthSpec::Oauth2>) {
          if (k.account) map("auth.account.values", k.account->values, false);
          if (k.exchange) {
            t("auth.exchange.when", k.exchange->when, false);
            t("auth.exchange.request.url", k.exchange->request.url, false);
            for (const auto& [name, value] : k.exchange->request.params) {
              const auto path = fmt::format("auth.exchange.request.params.{}", name);
              if (const auto* one = std::get_if<std::string>(&value.value)) {
                t(path, *one, false);
              } else {
                for (const auto& item : std::get<std::vector<std::string>>(value.value)) t(path, item, false);
              }
            }
          }
        } else if constexpr (std::is_same_v<K, AuthSpec::ClientCredentials>) {
          t("auth.token_url", k.token_url, false);
          t("auth.client_id", k.client_id, false);
          t("auth.client_secret", k.client_secret, true);
        } else if constexpr (std::is_same_v<K, AuthSpec::RefreshToken>) {
          t("auth.token_url", k.token_url, false);
          t("auth.client_id", k.client_id, false);
          if (k.client_secret) t("auth.client_secret", *k.client_secret, true);
          t("auth.refresh_token", k.refresh_token, true);
          if (k.scope) t("auth.scope", *k.scope, false);
        } else if constexpr (std::is_same_v<K, AuthSpec::TokenLogin>) {
          t("auth.login_url", k.login_url, false);
          map("auth.body", k.body, true);
          if (k.refresh_url) t("auth.refresh_url", *k.refresh_url, false);
          map("auth.refresh_body", k.refresh_body, true);
        } else if constexpr (std::is_same_v<K, AuthSpec::OidcSignin>) {
          t("auth.authorize_url", k.authorize_url, false);
          t("auth.signin_url", k.signin_url, false);
          t("auth.token_url", k.token_url, false);
          t("auth.client_id", k.client_id, false);
          if (k.client_secret) t("auth.client_secret", *k.client_secret, true);
          t("auth.redirect_uri", k.redirect_uri, false);
          t("auth.scope", k.scope, false);
          map("auth.signin_form", k.signin_form, true);
        } else if constexpr (std::is_same_v<K, AuthSpec::GcpServiceAccount>) {
          t("auth.key", k.key, true);
          t("auth.scope", k.scope, false);
          t("auth.token_url", k.token_url, false);
        }
      },
      auth.kind);
}

}  // namespace

const std::set<std::string>& message_names() {
  static const std::set<std::string> names{"error", "status", "response", "display_name"};
  return names;
}

TemplateScopes::TemplateScopes(const Manifest& m, const template_::Templates& t) : templates(t) {
  auto place = [](std::vector<ScopedPlace>& scope, std::string owner, std::string_view rest) {
    std::string prefix = fmt::format("{}.{}", owner, rest);
    scope.push_back({std::move(owner), std::move(prefix)});
  };
  for (const auto& [name, s] : m.streams) {
    // A child stream's paginator renders in its request's context.
    if (s.parent) {
      place(parent, "streams." + name, "request.");
      place(parent, "streams." + name, "paginator.");
    }
  }
  for (const auto& [name, o] : m.setup.options) {
    if (o.parent) place(parent, "setup.options." + name, "request.");
  }
  for (const auto& [name, s] : m.streams) {
    if (s.each) place(partition, "streams." + name, "");
    if (s.incremental && s.incremental->window && s.incremental->window->split &&
        s.incremental->window->split->slices) {
      place(slice, "streams." + name, "request.");
    }
    if (s.lookup) place(lookup, "streams." + name, "lookup.request.");
  }
  for (const auto& f : m.setup.fields) {
    if (f.sensitive) sensitive.insert(f.key);
  }
}

void check_names(const template_::Templates& templates, std::string_view path, std::string_view text,
                 const std::set<std::string>& allowed, Problems& out) {
  check_expression_names(templates, path, text, allowed, false, out);
}

void check_expression_names(const template_::Templates& templates, std::string_view path, std::string_view text,
                            const std::set<std::string>& allowed, bool is_expression, Problems& out) {
  auto names = is_expression ? templates.expression_names(text) : templates.names(text);
  if (!names) {
    out.push_back(fmt::format("{}: {}", path, names.error().text()));
    return;
  }
  for (const auto& n : *names) {
    if (!allowed.contains(n)) out.push_back(fmt::format("{}: unknown name `{}`", path, n));
  }
}

void check_request_names(std::string_view path, const std::set<std::string>& names, bool may_read_secrets,
                         Problems& out) {
  for (const auto& n : names) {
    if (!request_vocabulary().contains(n)) out.push_back(fmt::format("{}: unknown name `{}`", path, n));
    if (n == "secrets" && !may_read_secrets) {
      out.push_back(fmt::format("{}: `secrets` may be read only in auth and headers", path));
    }
  }
}

void check_template(const TemplateScopes& scopes, std::string_view owner, std::string_view path, std::string_view text,
                    bool may_read_secrets, Problems& out) {
  if (auto names = scopes.templates.names(text); !names) {
    out.push_back(fmt::format("{}: {}", path, names.error().text()));
  } else {
    check_request_names(path, *names, may_read_secrets, out);
    if (names->contains("parent") && !in_scope(scopes.parent, owner, path)) {
      out.push_back(fmt::format("{}: `parent` may be read only in the request of a stream with a parent", path));
    }
    if (names->contains("partition") && !in_scope(scopes.partition, owner, path)) {
      out.push_back(fmt::format("{}: `partition` may be read only in a stream with each", path));
    }
    if (names->contains("record") && !path.ends_with(".records.filter") && !reads_inner_record(owner, path)) {
      out.push_back(fmt::format("{}: `record` may be read only in an options list's choices", path));
    }
    if (names->contains("slice") && !in_scope(scopes.slice, owner, path)) {
      out.push_back(
          fmt::format("{}: `slice` may be read only in the request of a stream whose windows read in slices", path));
    }
    if (names->contains("lookup") && !in_scope(scopes.lookup, owner, path)) {
      out.push_back(fmt::format("{}: `lookup` may be read only in a lookup's request", path));
    }
  }
  if (!may_read_secrets) return;
  // Only the fields the user marked sensitive go to the secret store, so any
  // other `secrets.<name>` would render as nothing at sign-in.
  constexpr std::string_view marker = "secrets.";
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size())) {
    auto end = at + marker.size();
    while (end < text.size() && is_name_char(text[end])) ++end;
    const auto name = text.substr(at + marker.size(), end - at - marker.size());
    if (!scopes.sensitive.contains(std::string(name))) {
      out.push_back(fmt::format("{}: secrets.{} is not a sensitive setup field", path, name));
    }
  }
}

Problems check_templates(const Manifest& m, const template_::Templates& templates) {
  Problems out;
  const TemplateScopes scopes(m, templates);
  // A template of the manifest as a whole, and one of a stream or list.
  auto t = [&](const std::string& path, std::string_view text, bool secrets = false) {
    check_template(scopes, {}, path, text, secrets, out);
  };
  auto owned = [&](std::string_view owner, const std::string& path, std::string_view text) {
    check_template(scopes, owner, path, text, false, out);
  };

  // 1. Messages shown to the user when a request fails.
  for (std::size_t i = 0; i < m.errors.rules.size(); ++i) {
    if (const auto& msg = m.errors.rules[i].message) {
      check_names(templates, fmt::format("errors.rules.{}.message", i), *msg, message_names(), out);
    }
  }
  if (m.errors.default_message) {
    check_names(templates, "errors.default_message", *m.errors.default_message, message_names(), out);
  }

  // 2. Variables.
  for (const auto& [name, value] : m.vars) t(fmt::format("vars.{}", name), value);

  // 3. Sign-in values.
  auth_templates(scopes, m.auth, out);

  // 4. Connection-wide values and setup defaults.
  if (m.http.base_url) t("http.base_url", *m.http.base_url);
  for (const auto& [name, value] : m.http.headers) t(fmt::format("http.headers.{}", name), value, true);
  for (const auto& [name, budget] : m.limits.budgets) t(fmt::format("limits.budgets.{}.key", name), budget.key);
  for (const auto& f : m.setup.fields) {
    if (f.default_value && f.default_value->is_string()) {
      t(fmt::format("setup.fields.{}.default", f.key), f.default_value->get_ref<const std::string&>());
    }
  }

  // 5. Requests, gathered first so that the check's own expectation comes
  // before every request's templates.
  std::vector<Owned<RequestSpec>> requests;
  auto add_request = [&](std::string path, const RequestSpec& r, std::string owner = {}) {
    requests.push_back({std::move(path), &r, std::move(owner)});
  };
  if (m.check) {
    add_request("check.request", m.check->request);
    if (m.check->expect) t("check.expect", fmt::format("{{{{ {} }}}}", *m.check->expect));
    if (m.check->message) t("check.message", *m.check->message);
  }
  if (const auto* oauth = std::get_if<AuthSpec::Oauth2>(&m.auth.kind); oauth && oauth->account) {
    add_request("auth.account.request", oauth->account->request);
  }
  for (const auto& [name, s] : m.streams) {
    const auto base = "streams." + name;
    add_request(base + ".request", s.request, base);
    if (s.incremental && s.incremental->seed)
      add_request(base + ".incremental.seed.request", s.incremental->seed->request, base);
    if (s.lookup) add_request(base + ".lookup.request", s.lookup->request, base);
    if (s.parent && s.parent->request) add_request(base + ".parent.request", *s.parent->request, base);
    if (s.inner_pages) add_request(base + ".inner_pages.request", s.inner_pages->request, base);
  }
  for (std::size_t i = 0; i < m.verification.size(); ++i) {
    const auto& v = m.verification[i];
    const auto base = verification_path(m, i);
    if (v.request) add_request(base + ".request", *v.request);
    for (const auto& [name, metric] : v.metrics) {
      if (metric.request) add_request(fmt::format("{}.metrics.{}.request", base, name), *metric.request);
    }
  }
  for (const auto& [name, o] : m.setup.options) {
    const auto base = "setup.options." + name;
    add_request(base + ".request", o.request, base);
    if (o.parent) add_request(base + ".parent.request", o.parent->request, base);
  }
  for (const auto& r : requests) check_request(scopes, r.owner, r.path, *r.spec, out);

  // 6. Paginators, with the per-stream values checked while they are gathered.
  std::vector<Owned<PaginatorSpec>> paginators;
  for (const auto& [name, p] : m.paginators) paginators.push_back({"paginators." + name, &p, {}});
  auto add_inline = [&](std::string path, const std::optional<PaginatorRef>& ref, const std::string& owner) {
    if (ref && ref->inline_spec()) paginators.push_back({std::move(path), ref->inline_spec(), owner});
  };
  for (const auto& [name, s] : m.streams) {
    const auto base = "streams." + name;
    add_inline(base + ".paginator", s.paginator, base);
    if (s.parent) add_inline(base + ".parent.paginator", s.parent->paginator, base);
    if (s.incremental && s.incremental->seed)
      add_inline(base + ".incremental.seed.paginator", s.incremental->seed->paginator, base);
    if (s.incremental) {
      if (!s.incremental->start.empty()) owned(base, base + ".incremental.start", s.incremental->start);
      if (s.incremental->window && s.incremental->window->zone)
        owned(base, base + ".incremental.window.zone", *s.incremental->window->zone);
    }
    for (const auto& [key, text] : s.records.add) owned(base, fmt::format("{}.records.add.{}", base, key), text);
    if (s.transform) check_column_zones(scopes, base, base + ".transform.columns", s.transform->columns, out);
    if (s.inner_pages) {
      owned(base, base + ".inner_pages.token", s.inner_pages->token);
      owned(base, base + ".inner_pages.next", s.inner_pages->next);
    }
  }
  for (const auto& [name, o] : m.setup.options) {
    const auto base = "setup.options." + name;
    add_inline(base + ".paginator", o.paginator, base);
    if (o.parent) add_inline(base + ".parent.paginator", o.parent->paginator, base);
  }
  for (const auto& p : paginators) check_paginator(scopes, p, out);

  // 7. Expressions, gathered into their three lists; the rules' structural
  // problems are found on the way.
  std::vector<Placed> request_exprs, error_exprs, answer_exprs, wait_exprs;
  for (const auto& p : paginators) {
    if (const auto* stop = stop_when(*p.spec); stop && *stop) request_exprs.push_back({p.path + ".stop_when", **stop});
  }
  for (const auto& [name, s] : m.streams) {
    const auto base = "streams." + name;
    if (s.records.when) request_exprs.push_back({base + ".records.when", *s.records.when});
    if (s.records.filter) request_exprs.push_back({base + ".records.filter", *s.records.filter});
    if (s.incremental && s.incremental->seed && s.incremental->seed->records.when) {
      request_exprs.push_back({base + ".incremental.seed.records.when", *s.incremental->seed->records.when});
    }
    if (s.lookup && s.lookup->fail_when) request_exprs.push_back({base + ".lookup.fail_when", *s.lookup->fail_when});
    if (s.incremental && s.incremental->window && s.incremental->window->split && s.incremental->window->split->when) {
      request_exprs.push_back({base + ".incremental.window.split.when", *s.incremental->window->split->when});
    }
  }
  for (const auto& [name, o] : m.setup.options) {
    if (o.records.when) request_exprs.push_back({fmt::format("setup.options.{}.records.when", name), *o.records.when});
    if (o.parent && o.parent->records.when) {
      request_exprs.push_back({fmt::format("setup.options.{}.parent.records.when", name), *o.parent->records.when});
    }
  }
  for (std::size_t i = 0; i < m.errors.rules.size(); ++i) {
    const auto& r = m.errors.rules[i];
    if (r.when) error_exprs.push_back({fmt::format("errors.rules.{}.when", i), *r.when});
    if (r.wait_seconds) wait_exprs.push_back({fmt::format("errors.rules.{}.wait_seconds", i), *r.wait_seconds});
  }
  for (std::size_t i = 0; i < m.limits.slow_down.size(); ++i) {
    answer_exprs.push_back({fmt::format("limits.slow_down.{}.when", i), m.limits.slow_down[i].when});
  }
  auto structural = check_error_rules(m);
  out.insert(out.end(), std::make_move_iterator(structural.begin()), std::make_move_iterator(structural.end()));

  // 8, 9. Error and answer rules read only the failed answer.
  check_rule_expressions(templates, error_exprs, error_rule_names(),
                         "an error rule reads status, response, headers, error and path", out);
  // An answer's rules: the error rules' waits come before the slow-down rules.
  check_rule_expressions(templates, wait_exprs, wait_names(),
                         "a rule's wait reads status, response, headers, error and now", out);
  check_rule_expressions(templates, answer_exprs, answer_rule_names(),
                         "an answer's rule reads status, response, headers and error", out);

  // 10. Request expressions: the request vocabulary, but none of them is
  // evaluated where `parent` or `partition` exist.
  for (const auto& e : request_exprs) {
    auto names = templates.expression_names(e.text);
    if (!names) {
      out.push_back(fmt::format("{}: {}", e.path, names.error().text()));
      continue;
    }
    check_request_names(e.path, *names, false, out);
    if (names->contains("parent")) {
      out.push_back(fmt::format("{}: `parent` may be read only in the request of a stream with a parent", e.path));
    }
    if (names->contains("partition")) {
      out.push_back(fmt::format("{}: `partition` may be read only in a stream's requests", e.path));
    }
    if (names->contains("record") && !std::string_view(e.path).ends_with(".records.filter")) {
      out.push_back(fmt::format("{}: `record` may be read only in an options list's choices", e.path));
    }
  }
  return out;
}

}  // namespace tarvo_ingest::manifest::checks
