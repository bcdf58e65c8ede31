#include "ingest/manifest/checks/request_checks.hpp"

#include <algorithm>
#include <cstddef>
#include <variant>

#include <fmt/format.h>

#include "text/case.hpp"
#include "url/url.hpp"

namespace tarvo_ingest::manifest::checks {
namespace {

using Problems = std::vector<std::string>;

std::string verification_at(const Manifest& m, std::size_t i) {
  return m.verification.size() == 1 ? std::string("verification") : fmt::format("verification[{}]", i);
}

bool budget_known(const Manifest& m, const std::string& name) {
  return std::any_of(m.limits.budgets.begin(), m.limits.budgets.end(), [&](const auto& b) { return b.first == name; });
}

// A stream "has a request" when its URL says where to go; a left-out
// request reads as GET with an empty URL.
bool has_request(const StreamSpec& s) { return !s.request.url.empty(); }

const FieldSpec* field_named(const Manifest& m, std::string_view key) {
  for (const auto& f : m.setup.fields)
    if (f.key == key) return &f;
  return nullptr;
}

struct RequiredField {
  std::string_view key;
  bool sensitive;
};

// The setup fields the engine reads itself to sign in to a source it reads
// on its own, compared by key and by whether they are kept as secrets.
void check_required_fields(const Manifest& m, std::string_view word, std::string_view kind,
                           std::initializer_list<RequiredField> table, Problems& out) {
  for (const auto& req : table) {
    const FieldSpec* f = field_named(m, req.key);
    if (f == nullptr) {
      out.push_back(fmt::format("setup.fields: {} {} needs a field {}", word, kind, req.key));
    } else if (f->sensitive != req.sensitive) {
      out.push_back(fmt::format("setup.fields.{}: {} {} needs it {}", req.key, word, kind,
                                req.sensitive ? "sensitive" : "not sensitive"));
    }
  }
}

void check_in_place(const Manifest& m, Problems& out) {
  constexpr std::string_view kind = "bigquery";  // the only kind read in place
  if (!m.streams.empty()) out.push_back(fmt::format("streams: a source read in place ({}) has none", kind));
  if (m.check) out.push_back(fmt::format("check: a source read in place ({}) is checked by the engine", kind));
  if (!m.models.empty() || !m.verification.empty())
    out.push_back(fmt::format("models, verification: a source read in place ({}) has no tables of its own", kind));
  if (!std::holds_alternative<AuthSpec::None>(m.auth.kind))
    out.push_back(fmt::format("auth: a source read in place ({}) signs in with its setup fields", kind));
  check_required_fields(m, "in_place", kind,
                        {{"service_account_json", true}, {"project_id", false}, {"dataset_id", false}}, out);
}

void check_database(const Manifest& m, Database db, Problems& out) {
  const std::string_view kind = db == Database::Mongodb ? "mongodb" : "csv";
  if (m.in_place) out.push_back(fmt::format("in_place: a database source ({}) imports its data", kind));
  if (!m.hosts.empty()) out.push_back(fmt::format("hosts: a database source ({}) calls no HTTP host", kind));
  if (m.check) out.push_back(fmt::format("check: a database source ({}) is checked by the engine", kind));
  if (!std::holds_alternative<AuthSpec::None>(m.auth.kind))
    out.push_back(fmt::format("auth: a database source ({}) signs in with its setup fields", kind));
  if (!m.verification.empty()) out.push_back(fmt::format("verification: not for a database source ({})", kind));
  if (db == Database::Mongodb) {
    check_required_fields(m, "database", kind,
                          {{"connection_string", true}, {"database", false}, {"collections", false}}, out);
  } else {
    check_required_fields(m, "database", kind, {{"table_name", false}}, out);
  }
  if (m.streams.size() != 1)
    out.push_back(
        fmt::format("streams: a database source ({}) has one template stream, made into one per collection", kind));

  for (const auto& [name, s] : m.streams) {
    const std::string at = fmt::format("streams.{}", name);
    if (!s.collection) {
      out.push_back(fmt::format("{}.collection: a database stream reads a collection", at));
    } else if (!s.collection->name.empty() || s.collection->cursor_field) {
      out.push_back(fmt::format("{}.collection: the template names no collection; the source's settings do", at));
    }
    if (has_request(s) || s.parent || s.each || s.paginator || s.lookup || s.inner_pages || s.files || s.async_job ||
        s.transform || s.sync) {
      out.push_back(fmt::format(
          "{}: a database stream has no request, paging, transform or sync modes; the engine reads the collection "
          "and makes hosted's row",
          at));
    }
    if (s.incremental && (s.incremental->window || s.incremental->seed || s.incremental->max_lookback_days))
      out.push_back(fmt::format(
          "{}.incremental: a collection is read as one window from its cursor; only start and lookback_days", at));
  }
}

}  // namespace

std::vector<RequestAt> request_list(const Manifest& m) {
  std::vector<RequestAt> list;
  auto add = [&](std::string path, const RequestSpec& r) { list.push_back({std::move(path), &r}); };

  if (m.check) add("check.request", m.check->request);
  if (const auto* oauth = std::get_if<AuthSpec::Oauth2>(&m.auth.kind); oauth && oauth->account)
    add("auth.account.request", oauth->account->request);
  for (const auto& [name, s] : m.streams) {
    add(fmt::format("streams.{}.request", name), s.request);
    if (s.incremental && s.incremental->seed)
      add(fmt::format("streams.{}.incremental.seed.request", name), s.incremental->seed->request);
    if (s.lookup) add(fmt::format("streams.{}.lookup.request", name), s.lookup->request);
    if (s.parent && s.parent->request) add(fmt::format("streams.{}.parent.request", name), *s.parent->request);
    if (s.inner_pages) add(fmt::format("streams.{}.inner_pages.request", name), s.inner_pages->request);
  }
  for (std::size_t i = 0; i < m.verification.size(); ++i) {
    const auto& v = m.verification[i];
    const std::string at = verification_at(m, i);
    if (v.request) add(fmt::format("{}.request", at), *v.request);
    for (const auto& [metric, spec] : v.metrics)
      if (spec.request) add(fmt::format("{}.metrics.{}.request", at, metric), *spec.request);
  }
  for (const auto& [name, o] : m.setup.options) {
    add(fmt::format("setup.options.{}.request", name), o.request);
    if (o.parent) add(fmt::format("setup.options.{}.parent.request", name), o.parent->request);
  }
  return list;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& patterns) {
  // Compared as the run compares a request's host with the patterns, a
  // trailing dot included: a host passed here is one the run calls.
  for (const std::string& written : patterns) {
    const std::string_view p = written;
    if (p.starts_with("*.")) {
      // A wildcard admits subdomains only: "a.shop.test" for "*.shop.test",
      // never "shop.test" itself.
      if (text::iends_with(host, p.substr(1)) && host.size() > p.size() - 1) return true;
    } else if (text::iequals(host, p)) {
      return true;
    }
  }
  return false;
}

namespace {

struct ReadHost {
  std::string host;
  bool parsed = false;  // false: the HTTP client would refuse the URL, so it is no allowed host
};

std::optional<ReadHost> read_host(std::string_view text) {
  // Leading blanks and an upper-case scheme do not make a URL relative to
  // the HTTP client, so they must not take it past the check either.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  if (text.size() < 4 || !text::iequals(text.substr(0, 4), "http")) return std::nullopt;
  std::string_view authority;
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    authority = text.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  }
  if (authority.find("{{") != std::string_view::npos || authority.find("{%") != std::string_view::npos)
    return std::nullopt;
  // The host as written: after any user information, before the port; a
  // backslash ends it, as it does for browsers.
  authority = authority.substr(0, authority.find('\\'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view written = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                        : authority.substr(0, authority.find(':'));
  // It is checked only when it is the host the HTTP client calls: a URL the
  // client refuses, or one whose host it reads another way (decoded from
  // percent-encoding, a number made an IPv4 address), is refused whatever
  // the patterns say.
  auto parsed = url::parse(text, {.encode = true, .allow_spaces = true});
  return ReadHost{std::string(written), parsed && text::iequals(parsed->written_host, written)};
}

}  // namespace

std::optional<std::string> checked_host(std::string_view url) {
  auto read = read_host(url);
  if (!read) return std::nullopt;
  return std::move(read->host);
}

void check_url_host(std::string_view path, std::string_view url, const std::vector<std::string>& hosts,
                    std::vector<std::string>& problems) {
  auto read = read_host(url);
  if (read && (!read->parsed || !host_allowed(read->host, hosts)))
    problems.push_back(fmt::format("{}.url: host {} is not in hosts", path, read->host));
}

std::vector<std::string> check_requests(const Manifest& m) {
  Problems out;
  for (const auto& [path, r] : request_list(m)) {
    if (r->method == Method::Delete)
      out.push_back(fmt::format("{}.method: DELETE is only for what a destination removes", path));
    if (r->json) {
      if (r->method != Method::Post) out.push_back(fmt::format("{}.json: a JSON body needs method: POST", path));
      if (!r->form.empty())
        out.push_back(fmt::format("{}.json: a request has form fields or a JSON body, not both", path));
    }
    if (r->budget && !budget_known(m, *r->budget))
      out.push_back(fmt::format("{}.budget: no budget named {} in limits.budgets", path, *r->budget));
    check_url_host(path, r->url, m.hosts, out);
  }
  return out;
}

std::vector<std::string> check_hosts_and_kinds(const Manifest& m) {
  Problems out;
  if (m.hosts.empty() && !m.database) out.emplace_back("hosts: at least one host");
  for (const auto& pattern : m.hosts) {
    if (pattern.find("{{") != std::string::npos &&
        (pattern.find("config.") == std::string::npos || pattern.find("| host") == std::string::npos))
      out.push_back(
          fmt::format("hosts: {} must name a setup value's host, such as {{{{ config.site_url | host }}}}", pattern));
  }

  Problems kinds;
  if (m.in_place) {
    check_in_place(m, kinds);
  } else {
    if (m.streams.empty()) kinds.emplace_back("streams: at least one stream");
    if (!m.check && !m.database) kinds.emplace_back("check: a request that tests the connection");
  }
  out.insert(out.end(), kinds.begin(), kinds.end());

  if (m.database) {
    check_database(m, *m.database, out);
  } else {
    for (const auto& [name, s] : m.streams) {
      if (s.collection)
        out.push_back(fmt::format("streams.{}.collection: only a database source (database) reads collections", name));
      if (!has_request(s) && !s.bigquery_query)
        out.push_back(fmt::format("streams.{}.request: a stream needs a request", name));
    }
  }
  return out;
}

}  // namespace tarvo_ingest::manifest::checks
