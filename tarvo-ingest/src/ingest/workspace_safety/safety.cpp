#include "ingest/workspace_safety/safety.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "ingest/catalog/builtin_names.hpp"
#include "ingest/duckdb/stage.hpp"
#include "ingest/manifest/checks/frame.hpp"
#include "ingest/schema/builtin_schemas.hpp"
#include "ingest/schema/table_schema.hpp"
#include "ingest/template/templates.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"
#include "url/url.hpp"

namespace tarvo_ingest::workspace_safety {
namespace {

using manifest::AuthSpec;
using manifest::Manifest;
using manifest::RequestSpec;

bool is_templated(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos;
}

// The scheme of an absolute URL ("https" of "https://..."), as written, or
// empty for a text that is not absolute.
std::string_view scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(url[0])) return {};
  for (char c : url.substr(0, colon))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  return url.substr(0, colon);
}

// Whether the text reads as an IP address in any form the resolver takes:
// dotted decimal and its shorter, octal and hexadecimal forms, IPv6 with or
// without a zone.
bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0) return true;
  const std::string address = host.substr(0, host.find('%'));
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

// The host of an https URL made of `authority` (user information, host and
// port), lower-cased, or empty when it does not parse or has no host.
std::string parsed_host(std::string_view authority) {
  auto parsed = url::parse(fmt::format("https://{}/", authority));
  return parsed ? std::move(parsed->host) : std::string();
}

void check_request(std::string_view at, const RequestSpec& request, Problems& out) {
  check_url(fmt::format("{}.url", at), request.url, out);
}

void check_optional_request(std::string_view at, const std::optional<RequestSpec>& request, Problems& out) {
  if (request) check_request(at, *request, out);
}

void check_id(const std::string& id, Problems& out) {
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  const bool shaped =
      id.size() >= 2 && id.size() <= 64 && id[0] >= 'a' && id[0] <= 'z' && std::all_of(id.begin(), id.end(), allowed);
  if (!shaped) {
    out.push_back(fmt::format(
        "connector: '{}' must be snake_case (lowercase letters, digits, underscores, starting with a letter, "
        "2-64 chars).",
        id));
  } else if (catalog::is_builtin(id)) {
    out.push_back(fmt::format("connector: '{}' conflicts with a built-in connector ID.", id));
  }
}

void check_hosts(const std::vector<std::string>& hosts, Problems& out) {
  if (hosts.empty()) out.push_back("hosts: workspace connectors must declare at least one host.");
  if (hosts.size() > kMaxHosts)
    out.push_back(
        fmt::format("hosts: workspace connectors may list at most {} hosts (got {}).", kMaxHosts, hosts.size()));
  for (const auto& host : hosts) {
    if (host.find("{{") != std::string::npos) continue;  // known only once the setup is filled in
    if (std::string reason = host_refusal(host); !reason.empty())
      out.push_back(fmt::format("hosts: '{}' is not allowed ({}).", host, reason));
  }
}

void check_stream(const std::string& name, const manifest::StreamSpec& s, Problems& out) {
  const std::string at = fmt::format("streams.{}", name);
  check_request(at + ".request", s.request, out);
  if (s.parent && s.parent->request) check_request(at + ".parent.request", *s.parent->request, out);
  // Every other request a stream can make goes out from the engine just the
  // same, so it is held to the same rule.
  if (s.incremental && s.incremental->seed)
    check_request(at + ".incremental.seed.request", s.incremental->seed->request, out);
  if (s.lookup) check_request(at + ".lookup.request", s.lookup->request, out);
  if (s.inner_pages) check_request(at + ".inner_pages.request", s.inner_pages->request, out);
  if (s.async_job) {
    const auto& job = *s.async_job;
    check_request(at + ".async_job.start", job.start, out);
    check_optional_request(at + ".async_job.poll", job.poll, out);
    check_optional_request(at + ".async_job.cancel", job.cancel, out);
    check_url(at + ".async_job.url", job.url, out);
  }
  if (s.files) out.push_back(fmt::format("{}.files: workspace connectors may not use `files:` downloads in v1.", at));
}

void check_auth(const AuthSpec& auth, Problems& out) {
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, AuthSpec::Oauth2>) {
          out.push_back(
              "auth: workspace connectors may not use `oauth2` in v1 (new OAuth sign-in providers require a "
              "release).");
          if (kind.account) check_request("auth.account.request", kind.account->request, out);
          if (kind.exchange) check_request("auth.exchange.request", kind.exchange->request, out);
        } else if constexpr (std::is_same_v<K, AuthSpec::ClientCredentials> ||
                             std::is_same_v<K, AuthSpec::RefreshToken> ||
                             std::is_same_v<K, AuthSpec::GcpServiceAccount>) {
          // A service account's token URL can be written too, so it is not
          // taken on trust either.
          check_url("auth.token_url", kind.token_url, out);
        } else if constexpr (std::is_same_v<K, AuthSpec::TokenLogin>) {
          check_url("auth.login_url", kind.login_url, out);
          if (kind.refresh_url) check_url("auth.refresh_url", *kind.refresh_url, out);
        } else if constexpr (std::is_same_v<K, AuthSpec::OidcSignin>) {
          check_url("auth.authorize_url", kind.authorize_url, out);
          check_url("auth.signin_url", kind.signin_url, out);
          check_url("auth.token_url", kind.token_url, out);
        }
      },
      auth.kind);
}

std::string verification_at(const Manifest& m, std::size_t i) {
  return m.verification.size() == 1 ? std::string("verification") : fmt::format("verification[{}]", i);
}

// Problem texts come back one line each: a problem that spans lines is
// several problems to the user.
void add_lines(std::string_view text, Problems& out) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (std::string_view line = text::trim_unicode(text.substr(0, end)); !line.empty()) out.emplace_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

std::string type_text(const schema::ColumnType& type) {
  if (type.kind != schema::ColumnType::Kind::Record) return std::string(schema::type_name(type.kind));
  std::string out = "Record([";
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    const auto& c = type.fields[i];
    if (i > 0) out += ", ";
    out += fmt::format("Column {{ name: \"{}\", kind: {}, repeated: {} }}", c.name, type_text(c.kind), c.repeated);
  }
  return out + "])";
}

bool compatible(const schema::Column& a, const schema::Column& b);

bool same_type(const schema::ColumnType& a, const schema::ColumnType& b) {
  if (a.kind != b.kind) return false;
  if (a.kind != schema::ColumnType::Kind::Record) return true;
  if (a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].name != b.fields[i].name || !compatible(a.fields[i], b.fields[i])) return false;
  return true;
}

bool compatible(const schema::Column& a, const schema::Column& b) {
  return a.repeated == b.repeated && same_type(a.kind, b.kind);
}

}  // namespace

std::string host_refusal(std::string_view written) {
  const std::string lowered = text::ascii_lower(text::trim_unicode(written));
  std::string_view h = lowered;
  // A host written with its https prefix is judged by the name behind it.
  if (h.starts_with("https://")) h.remove_prefix(8);
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  // "localhost." is the same host as "localhost" to the resolver.
  while (h.ends_with('.')) h.remove_suffix(1);
  if (h == "localhost" || h.ends_with(".localhost") || h == "metadata.google.internal" || h == "metadata")
    return "local or metadata hostname";
  if (is_ip_literal(std::string(h))) return "IP address literal";
  // A run admits every host under a "*." entry, so what follows the star
  // must be a domain of its own, never a public suffix alone ("*.com").
  if (h.find('*') != std::string_view::npos) {
    const std::string_view domain = h.starts_with("*.") ? h.substr(2) : std::string_view();
    const bool own = domain.find('*') == std::string_view::npos && domain.find('.') != std::string_view::npos &&
                     !domain.starts_with('.') && domain.find("..") == std::string_view::npos;
    if (!own)
      return "a wildcard stands only for the first label of a domain of two labels or more, as in *.example.com";
  }
  if (lowered.find("://") != std::string::npos && !lowered.starts_with("https://")) return "non-HTTPS scheme";
  return {};
}

void check_url(std::string_view label, std::string_view url, Problems& out) {
  // Authors paste URLs from documents, where no-break and ideographic spaces
  // are as common as ASCII blanks.
  const std::string_view text = text::trim_unicode(url);
  if (text.empty()) return;
  // "//host/path" takes its scheme from the base URL: it names a host all the same.
  if (text.starts_with('/') && !text.starts_with("//")) return;
  const std::string_view scheme = scheme_of(text);
  if (!scheme.empty() && text::ascii_lower(scheme) != "https") {
    out.push_back(fmt::format("{}: workspace connectors must use https:// (got '{}').", label, text));
    return;
  }
  if (scheme.empty() && !text.starts_with("//")) return;  // relative to the base URL

  std::string_view rest = text.substr(scheme.empty() ? 0 : scheme.size() + 1);
  const auto invalid = [&] { out.push_back(fmt::format("{}: '{}' is not a valid URL.", label, text)); };
  if (!rest.starts_with("//")) {
    if (is_templated(rest)) return;
    return invalid();
  }
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A host filled in from the setup is known only when the connector runs;
  // the run holds it against the declared hosts then.
  if (is_templated(authority)) return;
  const std::string host = parsed_host(authority);
  if (host.empty()) return invalid();
  if (std::string reason = host_refusal(host); !reason.empty())
    out.push_back(fmt::format("{}: host '{}' is not allowed ({}).", label, host, reason));
}

Problems workspace_safety_problems(const Manifest& m) {
  Problems out;
  check_id(m.connector, out);
  // Lists, logs and the app show the name as text, which ends at a NUL.
  if (m.display_name.find('\0') != std::string::npos)
    out.push_back("display_name: a display name may not hold a NUL character.");
  check_hosts(m.hosts, out);
  if (m.http.base_url) check_url("http.base_url", *m.http.base_url, out);
  if (m.check) check_request("check.request", m.check->request, out);
  for (const auto& [name, stream] : m.streams) check_stream(name, stream, out);
  check_auth(m.auth, out);
  // The remaining requests of the manifest: verification and the lists a
  // setup form fills its choices from.
  for (std::size_t i = 0; i < m.verification.size(); ++i) {
    const auto& v = m.verification[i];
    const std::string at = verification_at(m, i);
    check_optional_request(at + ".request", v.request, out);
    for (const auto& [metric, spec] : v.metrics)
      check_optional_request(fmt::format("{}.metrics.{}.request", at, metric), spec.request, out);
  }
  for (const auto& [name, options] : m.setup.options) {
    check_request(fmt::format("setup.options.{}.request", name), options.request, out);
    if (options.parent)
      check_request(fmt::format("setup.options.{}.parent.request", name), options.parent->request, out);
  }
  if (m.in_place) out.push_back("in_place: workspace connectors may not use `in_place` in v1.");
  if (m.database) out.push_back("database: workspace connectors may not use `database` drivers in v1.");
  for (const auto& model : m.models)
    if (model.role)
      out.push_back(fmt::format(
          "models.{}: canonical `role:` models are not allowed in workspace connectors in v1 (plain models are "
          "allowed).",
          model.key));
  return out;
}

void apply_default_workspace_limits(Manifest& m) {
  if (!m.limits.budgets.empty()) return;
  manifest::BudgetSpec budget;
  budget.label = std::string(kDefaultBudgetLabel);
  budget.key = std::string(kDefaultBudgetKey);
  budget.rules = {manifest::LimitRule{manifest::LimitRule::Rate{5, manifest::Per::Second}},
                  manifest::LimitRule{manifest::LimitRule::Rate{10000, manifest::Per::Day}}};
  m.limits.budgets.emplace_back(std::string(kDefaultBudget), std::move(budget));
  if (!m.http.budget) m.http.budget = std::string(kDefaultBudget);
}

namespace {

// The names of `columns` (a RECORD's fields when `record` is given, by its
// path) that a table cannot hold: none at all, a NUL character, or one
// named twice by case alone. DuckDB refuses such a column or STRUCT, and
// every load into the table failed with its parser's or binder's text.
void names_problems(std::string_view key, std::span<const schema::Column> columns, const std::string& record,
                    Problems& out) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& name = columns[i].name;
    if (name.empty()) {
      out.push_back(
          record.empty()
              ? fmt::format("schema '{}': a column has an empty name; give every column a name.", key)
              : fmt::format("schema '{}': a field of {} has an empty name; give every field a name.", key, record));
    } else if (name.find('\0') != std::string::npos) {
      out.push_back(record.empty()
                        ? fmt::format("schema '{}': a column's name holds a NUL character; name it otherwise.", key)
                        : fmt::format("schema '{}': a field of {} has a name holding a NUL character; name it "
                                      "otherwise.",
                                      key, record));
    }
    for (std::size_t j = 0; j < i && !record.empty(); ++j) {
      if (name.empty() || !::text::iequals(columns[j].name, name)) continue;
      out.push_back(fmt::format(
          "schema '{}': the fields {} and {} of {} would be one field, since field names here don't differ by case "
          "alone.",
          key, columns[j].name, name, record));
      break;
    }
    if (columns[i].kind.kind == schema::ColumnType::Kind::Record && !name.empty()) {
      names_problems(key, columns[i].kind.fields, record.empty() ? name : record + "." + name, out);
    }
  }
}

}  // namespace

std::expected<Manifest, Problems> validate_workspace_connector(std::string_view yaml,
                                                               const schema::SchemaTexts& schemas) {
  // A built-in connector must always read its own tables' schemas; one
  // offered under its key is refused before it can shadow it in the load.
  std::vector<std::string> taken;
  for (const auto& [key, text] : schemas)
    if (schema::is_builtin_schema_key(key)) taken.push_back(key);
  if (!taken.empty()) {
    std::sort(taken.begin(), taken.end());
    Problems out;
    for (const auto& key : taken)
      out.push_back(fmt::format(
          "schemas: '{}' is the key of a built-in connector's table; workspace connectors may not register a "
          "schema under it.",
          key));
    return std::unexpected(std::move(out));
  }

  std::expected<Manifest, manifest::Invalid> parsed = [&] {
    schema::ScopedInlineSchemas inline_schemas(schemas);
    auto m = Manifest::parse(yaml);
    if (!m) return m;
    const template_::Templates templates;
    if (auto checked = manifest::checks::check_inferring(*m, templates, {}); !checked)
      return std::expected<Manifest, manifest::Invalid>(std::unexpected(std::move(checked.error())));
    return m;
  }();
  if (!parsed) {
    Problems out;
    add_lines(parsed.error().text(), out);
    // A load failure always names something; keep the list non-empty even
    // if its text were blank.
    if (out.empty()) out.push_back("connector: the manifest did not load.");
    return std::unexpected(std::move(out));
  }
  if (Problems found = workspace_safety_problems(*parsed); !found.empty()) return std::unexpected(std::move(found));
  // Nor may it register one under another workspace connector's key: the
  // engine keeps one schema per key, and that connector's syncs would load
  // with these columns.
  std::vector<std::string> foreign;
  for (const auto& [key, text] : schemas)
    if (!key.starts_with(parsed->connector + "/")) foreign.push_back(key);
  if (!foreign.empty()) {
    std::sort(foreign.begin(), foreign.end());
    Problems out;
    for (const auto& key : foreign)
      out.push_back(
          fmt::format("schemas: '{}' is another connector's key; the schemas of {} are named '{}/' "
                      "followed by the table.",
                      key, parsed->connector, parsed->connector));
    return std::unexpected(std::move(out));
  }
  // Its own tables' schemas come with it: one found only because this
  // process loaded an earlier version validated here and was missing at the
  // next start, where the connector no longer loaded.
  Problems missing;
  for (const auto& [name, stream] : parsed->streams) {
    const auto& key = stream.output.schema;
    if (key.starts_with(parsed->connector + "/") && !schemas.contains(key))
      missing.push_back(fmt::format("streams.{}: its schema '{}' is not among the connector's schemas.", name, key));
  }
  if (!missing.empty()) return std::unexpected(std::move(missing));
  // The warehouse does not tell column names apart by case, so a schema
  // naming one column twice that way would fail every load into its table.
  Problems twice;
  for (const auto& [key, text] : schemas) {
    auto read = schema::read_table_schema(text);
    if (!read) continue;  // the load above words what it can't read
    const auto& columns = read->columns;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // The rows are staged beside columns of the engine's own, and a load
      // into a table with one of their names failed every sync.
      for (const auto kept : duckdb::kStageColumns) {
        if (!::text::iequals(kept, columns[i].name)) continue;
        twice.push_back(
            fmt::format("schema '{}': the column {} has a name the engine keeps for the rows it loads (_seq, "
                        "_unknown and _latest); name it otherwise.",
                        key, columns[i].name));
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (!::text::iequals(columns[j].name, columns[i].name)) continue;
        twice.push_back(fmt::format(
            "schema '{}': the columns {} and {} would be one column, since column names here don't differ by case "
            "alone.",
            key, columns[j].name, columns[i].name));
        break;
      }
    }
    names_problems(key, columns, "", twice);
  }
  if (!twice.empty()) return std::unexpected(std::move(twice));
  apply_default_workspace_limits(*parsed);
  return std::move(*parsed);
}

Problems check_schema_compatibility(const schema::SchemaTexts& previous, const schema::SchemaTexts& next) {
  Problems out;
  if (next.empty()) return out;
  std::vector<std::string> keys;
  for (const auto& [key, text] : previous)
    if (next.contains(key)) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    auto before = schema::read_table_schema(previous.at(key));
    if (!before) continue;  // an unreadable published schema constrains nothing
    auto after = schema::read_table_schema(next.at(key));
    if (!after) {
      out.push_back(fmt::format("schema '{}': invalid JSON ({})", key, after.error().message()));
      continue;
    }
    for (const auto& old_column : before->columns) {
      // Found as the warehouse finds it, whatever its case: a column renamed
      // only in case is the same column of the table, and a type change by
      // way of one failed every sync after the publish.
      const schema::Column* new_column = nullptr;
      for (const auto& c : after->columns) {
        if (::text::iequals(c.name, old_column.name)) new_column = &c;
      }
      if (new_column == nullptr || compatible(old_column, *new_column)) continue;
      out.push_back(fmt::format(
          "schema '{}' column '{}': breaking type change from {} (repeated={}) to {} (repeated={}); published "
          "connectors may only widen tables.",
          key, old_column.name, type_text(old_column.kind), old_column.repeated, type_text(new_column->kind),
          new_column->repeated));
    }
  }
  return out;
}

}  // namespace tarvo_ingest::workspace_safety
