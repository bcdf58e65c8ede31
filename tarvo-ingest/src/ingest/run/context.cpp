#include "ingest/run/context.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <jinja/value.hpp>
#include <nlohmann/json.hpp>

#include "ingest/http/address.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/url.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/template/templates.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::run {

std::string rfc3339(template_::Instant instant) {
  auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(instant.seconds)));
  std::chrono::year_month_day ymd(days);
  std::int64_t in_day = instant.seconds - std::chrono::sys_seconds(days).time_since_epoch().count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3600,
                                (in_day / 60) % 60, in_day % 60);
  if (instant.nanos != 0) {
    if (instant.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", instant.nanos / 1'000'000);
    } else if (instant.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", instant.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", instant.nanos);
    }
  }
  return out + "+00:00";
}

std::vector<std::string> secret_fields(const manifest::Manifest& manifest) {
  std::vector<std::string> names;
  for (const auto& f : manifest.setup.fields) {
    if (f.kind == setup::FieldKind::Secret || f.sensitive) names.push_back(f.key);
  }
  return names;
}

Json public_config(const manifest::Manifest& manifest, const Json& config) {
  Json out = Json::object();
  if (!config.is_object()) return out;
  auto secret = secret_fields(manifest);
  for (const auto& [name, value] : config.items()) {
    if (std::find(secret.begin(), secret.end(), name) == secret.end()) out[name] = value;
  }
  return out;
}

Json secret_values(const manifest::Manifest& manifest, const Json& config, const Json& secrets) {
  Json out = secrets.is_object() ? secrets : Json::object();
  if (!config.is_object()) return out;
  for (const auto& name : secret_fields(manifest)) {
    auto it = config.find(name);
    if (it != config.end() && !out.contains(name)) out[name] = *it;
  }
  return out;
}

std::expected<void, error::IngestError> read_choices(const manifest::Manifest& manifest, Json& config) {
  if (!config.is_object()) return {};
  for (const auto& f : manifest.setup.fields) {
    if (f.kind != setup::FieldKind::Choice || f.options.empty() || f.options_from || f.allow_custom) continue;
    auto stored = config.find(f.key);
    if (stored == config.end() || !stored->is_string()) continue;
    const auto& text = stored->get_ref<const std::string&>();
    const setup::FieldOption* same = nullptr;
    for (const auto& option : f.options) {
      if (option.value == text) {
        same = &option;
        break;
      }
      if (!same && text::iequals(option.value, text)) same = &option;
    }
    if (same) {
      *stored = same->value;
      continue;
    }
    std::string values;
    for (const auto& option : f.options) values += (values.empty() ? "" : ", ") + option.value;
    return std::unexpected(error::IngestError{
        error::ErrorKind::Config,
        fmt::format("The setting \"{}\" is \"{}\", which is not one of its choices ({}). Choose it again in the "
                    "source's settings.",
                    f.label, text, values)});
  }
  return {};
}

std::expected<Json, error::IngestError> base_context(const manifest::Manifest& manifest, std::string_view source_id,
                                                     const Json& config, template_::Instant now,
                                                     const template_::Templates& templates) {
  Json context = Json::object();
  context["config"] = public_config(manifest, config);
  if (auto read = read_choices(manifest, context["config"]); !read) return std::unexpected(std::move(read.error()));
  context["source"] = Json::object({{"id", std::string(source_id)}});
  context["now"] = rfc3339(now);
  context["vars"] = Json::object();
  context["cursor"] = nullptr;
  for (const auto& [name, text] : manifest.vars) {
    auto rendered = template_::render_text(templates, text, jinja::Value::from_json(context));
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    context["vars"][name] = std::move(*rendered);
  }
  return context;
}

std::expected<Json, error::IngestError> base_context(const Job& job, template_::Instant now,
                                                     const template_::Templates& templates) {
  return base_context(*job.manifest, job.source, *job.config, now, templates);
}

Json with_secrets(Json context, const Json& secrets) {
  context["secrets"] = secrets.is_object() ? secrets : Json::object();
  return context;
}

Json with_secrets(Json context, const Job& job) {
  return with_secrets(std::move(context), secret_values(*job.manifest, *job.config, *job.secrets));
}

namespace {

bool host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The literal text after the last template part of a host entry, when it
// names a domain of at least two labels: ".myshopify.com".
std::optional<std::string> fixed_suffix(std::string_view entry) {
  auto close = entry.rfind("}}");
  if (close == std::string_view::npos) return std::nullopt;
  std::string suffix;
  for (char c : entry.substr(close + 2)) suffix += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  while (!suffix.empty() && (suffix.back() == ' ' || suffix.back() == '\t')) suffix.pop_back();
  if (suffix.size() < 4 || suffix.front() != '.' || suffix.find("{{") != std::string::npos) return std::nullopt;
  if (!std::all_of(suffix.begin(), suffix.end(), host_char)) return std::nullopt;
  // ".com" alone would let configuration pick any host under a public suffix.
  auto labels = std::count(suffix.begin(), suffix.end(), '.');
  if (labels < 2 || suffix.find("..") != std::string::npos || suffix.back() == '.') return std::nullopt;
  return suffix;
}

// Names that never lead to a public host: special-use and private-network
// top-level names.
constexpr std::string_view kPrivateTops[] = {"localhost", "local",   "localdomain", "internal", "intranet",
                                             "arpa",      "home",    "lan",         "corp",     "private",
                                             "onion",     "invalid", "test",        "example"};

bool dns_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(), [](char c) { return c != '.' && host_char(c); });
}

// A name public DNS can answer: two labels at least, and a top-level label
// of letters (or an xn-- one), so that no spelling of a number passes as a
// name.
bool public_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::vector<std::string_view> labels;
  for (std::size_t from = 0;;) {
    auto dot = host.find('.', from);
    labels.push_back(host.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (labels.size() < 2 || !std::all_of(labels.begin(), labels.end(), dns_label)) return false;
  std::string_view top = labels.back();
  bool letters = top.size() >= 2 && std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!letters && !top.starts_with("xn--")) return false;
  return std::find(std::begin(kPrivateTops), std::end(kPrivateTops), top) == std::end(kPrivateTops);
}

// The setup host of a built-in manifest as the requests will name it, and
// the sentence the run shows when it is no public name or public address.
struct SetupHost {
  std::string host;
  std::optional<std::string> refusal;
};

SetupHost setup_host(std::string rendered) {
  auto url = http::parse_url(fmt::format("https://{}/", rendered));
  if (!url || url->host.empty() || !url->user.empty() || !url->password.empty() || !url->port.empty() ||
      url->path != "/") {
    auto refusal = fmt::format("The connector tried to call {}, which is not a host name.", rendered);
    return {std::move(rendered), std::move(refusal)};
  }
  if (auto checked = http::check_ip_literal(*url); !checked) return {url->host, checked.error().message};
  // A public address: the parser writes every numeric spelling as one.
  if (http::ip_literal(url->host)) return {url->host, std::nullopt};
  if (!public_name(url->host)) {
    return {url->host, fmt::format("The connector tried to call {}, which is not a public host name.", url->host)};
  }
  return {url->host, std::nullopt};
}

// Whether a host entry is exactly the host of one setup value,
// "{{ config.site_url | host }}": the one templated form a workspace
// connector's validation suggests.
bool setup_host_entry(std::string_view entry) {
  entry = ::text::trim_unicode(entry);
  if (!entry.starts_with("{{") || !entry.ends_with("}}")) return false;
  std::string_view inner = entry.substr(2, entry.size() - 4);
  const auto bar = inner.find('|');
  if (bar == std::string_view::npos || ::text::trim_unicode(inner.substr(bar + 1)) != "host") return false;
  std::string_view value = ::text::trim_unicode(inner.substr(0, bar));
  if (!value.starts_with("config.") || value.size() == 7) return false;
  value.remove_prefix(7);
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

RenderedHosts render_hosts(const std::vector<std::string>& hosts, const template_::Templates& templates,
                           const Json& context, bool builtin) {
  RenderedHosts out;
  auto value = jinja::Value::from_json(context);
  for (const auto& entry : hosts) {
    if (entry.find("{{") == std::string::npos) continue;
    auto suffix = fixed_suffix(entry);
    if (!suffix && !builtin && !setup_host_entry(entry)) continue;
    auto rendered = template_::render_text(templates, entry, value);
    if (!rendered) continue;
    std::string host(::text::trim_unicode(*rendered));
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (host.empty()) continue;
    if (!suffix) {
      auto checked = setup_host(std::move(host));
      // A connector a user wrote may name no address in its hosts, so the
      // host its setup names may not be one either.
      if (!builtin && !checked.refusal && http::ip_literal(checked.host)) {
        checked.refusal = fmt::format(
            "The connector tried to call {}, which is an IP address; a workspace connector calls host names only.",
            checked.host);
      }
      if (checked.refusal) {
        out.refused.emplace_back(std::move(checked.host), std::move(*checked.refusal));
      } else {
        out.hosts.push_back(std::move(checked.host));
      }
      continue;
    }
    if (!std::all_of(host.begin(), host.end(), host_char)) continue;
    // Exactly one label of the configuration's own before the suffix.
    if (host.size() <= suffix->size() || !host.ends_with(*suffix)) continue;
    std::string_view label(host.data(), host.size() - suffix->size());
    if (label.find('.') != std::string_view::npos || label.front() == '-' || label.back() == '-') continue;
    out.hosts.push_back(std::move(host));
  }
  return out;
}

std::vector<std::string> render_all(const std::vector<std::string>& hosts, const template_::Templates& templates,
                                    const Json& context) {
  return render_hosts(hosts, templates, context, false).hosts;
}

http::Client client(const Job& job, const template_::Templates& templates, http::Counters& counters,
                    limits::JobLimits& limits, std::shared_ptr<oauth::Credentials> credentials) {
  Json config_only = Json::object({{"config", public_config(*job.manifest, *job.config)}});
  auto rendered = render_hosts(job.manifest->hosts, templates, config_only, job.builtin);
  http::Client c{.hosts = std::move(rendered.hosts),
                 .manifest = *job.manifest,
                 .templates = templates,
                 .counters = counters,
                 .limits = limits,
                 .runtime = *job.runtime};
  if (job.override_origin) c.override_base = http::parse_url(*job.override_origin);
  c.refused_hosts = std::move(rendered.refused);
  c.redact = [redactor = Redactor(secret_values(*job.manifest, *job.config, *job.secrets), credentials)](
                 std::string_view text) { return redactor.text(text); };
  c.credentials = std::move(credentials);
  c.memory = job.memory;
  c.transport = job.transport;
  return c;
}

std::expected<std::vector<SourceBudget>, error::IngestError> source_budgets(const manifest::Manifest& manifest,
                                                                            std::string_view source_id,
                                                                            const Json& config) {
  template_::Templates templates;
  auto context =
      base_context(manifest, source_id, config, template_::Instant::from(std::chrono::system_clock::now()), templates);
  if (!context) return std::unexpected(std::move(context.error()));
  std::vector<SourceBudget> out;
  for (const auto& [name, spec] : manifest.limits.budgets) {
    auto resolved = http::budget_of(manifest, name, spec, templates, *context);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    SourceBudget b{.name = name,
                   .label = std::move(resolved->label),
                   .key = std::move(resolved->key),
                   .rules = std::move(resolved->rules)};
    out.push_back(std::move(b));
  }
  return out;
}

const Json* at(const Json& value, std::string_view path) {
  // An empty path is one empty segment: the key "" of an object.
  const Json* current = &value;
  std::size_t from = 0;
  for (;;) {
    auto dot = path.find('.', from);
    auto segment = path.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (current->is_array()) {
      auto index = http::index_text(segment);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else if (current->is_object()) {
      auto it = current->find(segment);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return current;
    from = dot + 1;
  }
}

std::optional<std::string> text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarvo_ingest::run
