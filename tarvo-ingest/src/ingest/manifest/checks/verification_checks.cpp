#include "ingest/manifest/checks/verification_checks.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/checks/frame.hpp"
#include "ingest/template/templates.hpp"

namespace tarvo_ingest::manifest::checks {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

const sections::StreamSpec* stream_named(const Manifest& m, const std::string& name) {
  auto it = std::find_if(m.streams.begin(), m.streams.end(), [&](const auto& s) { return s.first == name; });
  return it == m.streams.end() ? nullptr : &it->second;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The names after "models." in a local query, each once in the order first
// met; the same reading as a shipped model's own SQL.
std::vector<std::string> models_read(std::string_view sql) {
  constexpr std::string_view prefix = "models.";
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = sql.find(prefix, at)) != std::string_view::npos) {
    at += prefix.size();
    std::size_t end = at;
    while (end < sql.size() && name_char(sql[end])) ++end;
    std::string name(sql.substr(at, end - at));
    if (!name.empty() && !contains(out, name)) out.push_back(std::move(name));
  }
  return out;
}

// The check's request is rendered once per page, a metric's own request
// once per day without paging; headers alone may read the secrets.
const std::set<std::string>& check_request_names() {
  static const std::set<std::string> names{"config", "vars", "source", "now", "window", "page"};
  return names;
}
const std::set<std::string>& metric_request_names() {
  static const std::set<std::string> names{"config", "vars", "source", "now", "window"};
  return names;
}
const std::set<std::string>& local_names() {
  static const std::set<std::string> names{"tables", "models", "window"};
  return names;
}

void request_templates(const template_::Templates& templates, const std::string& r, const RequestSpec& request,
                       const std::set<std::string>& allowed, Problems& out) {
  auto with_secrets = allowed;
  with_secrets.insert("secrets");
  check_names(templates, r + ".url", request.url, allowed, out);
  for (const auto& [name, value] : request.params) {
    const auto path = fmt::format("{}.params.{}", r, name);
    if (const auto* one = std::get_if<std::string>(&value.value)) {
      check_names(templates, path, *one, allowed, out);
    } else {
      for (const auto& item : std::get<std::vector<std::string>>(value.value))
        check_names(templates, path, item, allowed, out);
    }
  }
  for (const auto& [name, value] : request.headers) {
    check_names(templates, fmt::format("{}.headers.{}", r, name), value, with_secrets, out);
  }
  if (!request.json) return;
  auto walk = [&](auto& self, const nlohmann::ordered_json& v, const std::string& path) -> void {
    if (v.is_string()) {
      check_names(templates, path, v.get_ref<const std::string&>(), allowed, out);
    } else if (v.is_object()) {
      for (const auto& [key, item] : v.items()) self(self, item, path + "." + key);
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) self(self, v[i], fmt::format("{}.{}", path, i));
    }
  };
  walk(walk, *request.json, r + ".json");
}

void check_one(const Manifest& m, const template_::Templates& templates, std::size_t index, Problems& out) {
  const auto& v = m.verification[index];
  const auto at = verification_path(m, index);

  // 1. Names identify a check's results; two with one name would mix them.
  for (std::size_t e = 0; e < index; ++e) {
    if (m.verification[e].name == v.name) {
      out.push_back(fmt::format("{}.name: {} is another check's name too", at, v.name));
      break;
    }
  }

  // 2. Streams, which must be read in windows to have days to compare.
  if (v.streams.empty()) out.push_back(at + ".streams: needs at least one stream");
  for (const auto& s : v.streams) {
    const auto* stream = stream_named(m, s);
    if (!stream) {
      out.push_back(fmt::format("{}.streams: no stream named {}", at, s));
    } else if (!stream->incremental || !stream->incremental->window) {
      out.push_back(fmt::format("{}.streams: {} has no windows, so there are no days to check", at, s));
    }
  }

  // 3. Metrics.
  if (v.metrics.empty()) out.push_back(at + ".metrics: needs at least one metric");
  for (const auto& [name, metric] : v.metrics) {
    if (metric.from.has_value() == metric.count) {
      out.push_back(fmt::format("{}.metrics.{}: give from, or count: true", at, name));
    }
    for (const auto& s : metric.streams) {
      if (!contains(v.streams, s)) {
        out.push_back(fmt::format("{}.metrics.{}.streams: {} is not one of the check's streams", at, name, s));
      }
    }
  }

  // 4. Who reads the provider's figures: the check, or every metric alone.
  const bool any_own =
      std::any_of(v.metrics.begin(), v.metrics.end(), [](const auto& e) { return e.second.request.has_value(); });
  if (any_own) {
    const bool all_own =
        std::all_of(v.metrics.begin(), v.metrics.end(), [](const auto& e) { return e.second.request.has_value(); });
    if (!all_own) out.push_back(at + ".metrics: every metric has its own request, or none does");
    const std::pair<const char*, bool> check_keys[] = {
        {"request", v.request.has_value()}, {"day", v.day.has_value()},         {"paginator", v.paginator.has_value()},
        {"parts", v.parts.has_value()},     {"day_unix_time", v.day_unix_time},
    };
    for (const auto& [key, given] : check_keys) {
      if (given) out.push_back(fmt::format("{}.{}: not with metrics that have their own request", at, key));
    }
    for (const auto& [name, metric] : v.metrics) {
      if (metric.count) {
        out.push_back(
            fmt::format("{}.metrics.{}: a metric with its own request reads from, not count: true", at, name));
      }
    }
  } else {
    if (!v.request) out.push_back(at + ".request: needed unless every metric has its own");
    if (!v.day) out.push_back(at + ".day: needed with the check's request");
    if (v.latest_settled_day) out.push_back(at + ".latest_settled_day: only with metrics that have their own request");
  }

  // 5. Numbers.
  if (v.last_days && *v.last_days == 0) out.push_back(at + ".last_days: at least 1");
  if (v.settling_days == 0) out.push_back(at + ".settling_days: at least 1, today");
  if (!(v.tolerance >= 0 && v.tolerance < 1)) out.push_back(at + ".tolerance: a fraction from 0 up to 1");

  // 6. The names the requests are rendered with.
  if (v.request) request_templates(templates, at + ".request", *v.request, check_request_names(), out);
  for (const auto& [name, metric] : v.metrics) {
    if (metric.request) {
      request_templates(templates, fmt::format("{}.metrics.{}.request", at, name), *metric.request,
                        metric_request_names(), out);
    }
  }

  // 7. The local query.
  check_names(templates, at + ".local", v.local, local_names(), out);
  for (const auto& key : models_read(v.local)) {
    const bool known = std::any_of(m.models.begin(), m.models.end(),
                                   [&](const ConnectorModelSpec& model) { return model.key == key; });
    if (!known) out.push_back(fmt::format("{}.local: no model with key {}", at, key));
  }

  // 8. Parts.
  if (v.parts) {
    for (std::size_t j = 0; j < v.parts->values.size(); ++j) {
      const auto& part = v.parts->values[j];
      for (const auto& s : part.streams) {
        if (!contains(v.streams, s)) {
          out.push_back(fmt::format("{}.parts.values.{}.streams: {} is not one of the check's streams", at, j, s));
        }
      }
      if (part.streams.empty())
        out.push_back(fmt::format("{}.parts.values.{}.streams: needs the streams that report it", at, j));
    }
  }

  // 9. A paginator named but never defined.
  if (const auto* name = v.paginator ? v.paginator->name() : nullptr) {
    const bool defined =
        std::any_of(m.paginators.begin(), m.paginators.end(), [&](const auto& p) { return p.first == *name; });
    if (!defined) out.push_back(fmt::format("{}.paginator: no paginator named {}", at, *name));
  }
}

}  // namespace

Problems check_verification(const Manifest& manifest, const template_::Templates& templates) {
  Problems out;
  for (std::size_t i = 0; i < manifest.verification.size(); ++i) check_one(manifest, templates, i, out);
  return out;
}

}  // namespace tarvo_ingest::manifest::checks
