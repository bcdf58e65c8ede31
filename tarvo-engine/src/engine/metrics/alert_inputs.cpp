// The inputs of a metric, as an alert check asks whether it can trust them.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "decode/json_reader.hpp"
#include "engine/control/alerts.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "engine/metrics/alerts.hpp"

namespace tarvo_engine::metrics::alerts {

namespace {

namespace cm = control::metrics;
using Unexpected = std::unexpected<MetricError>;

MetricError database(errs::Error e) { return errs::failure(MetricErrorKind::Storage, std::move(e)); }

// What a definition reads: models by id or slug, and the kinds of data.
struct MetricInputs {
  std::set<std::string> model_ids;
  std::set<std::string> model_slugs;
  bool uses_events = false;
  bool uses_ads = false;
  bool uses_users = false;
};

std::string_view text_member(const decode::Node& n, std::string_view key, std::string_view other = {}) {
  std::string_view found, fallback;
  for (const auto& e : n.entries()) {
    if (e.key.view() == key && e.value.kind == decode::Kind::String) found = e.value.text();
    if (!other.empty() && e.key.view() == other && e.value.kind == decode::Kind::String) fallback = e.value.text();
  }
  return found.empty() ? fallback : found;
}

const decode::Node* member(const decode::Node& n, std::string_view key) {
  for (const auto& e : n.entries()) {
    if (e.key.view() == key) return &e.value;
  }
  return nullptr;
}

void collect(const decode::Node& definition, const SavedMetricsById& metrics, std::set<std::string>& visited,
             MetricInputs& in) {
  const decode::Node* measures = definition.kind == decode::Kind::Mapping ? member(definition, "measures") : nullptr;
  if (!measures || measures->kind != decode::Kind::Sequence) return;
  for (const auto& m : measures->items()) {
    if (m.kind != decode::Kind::Mapping) continue;
    std::string_view kind = member(m, "kind") ? text_member(m, "kind") : text_member(m, "type");
    if (kind == "event" || kind == "events") in.uses_events = true;
    if (kind == "ad" || kind == "ads" || kind == "ad_data") in.uses_ads = true;
    if (kind == "user" || kind == "users" || kind == "profile" || kind == "customer" || kind == "customers") {
      in.uses_users = true;
    }
    if (kind == "entity") {
      auto type = text_member(m, "dataType");
      if (type == "ads" || type == "ad_data") in.uses_ads = true;
      if (type == "users" || type == "customers") in.uses_users = true;
    }
    if (kind == "model" || kind == "sql_model") {
      if (auto id = text_member(m, "modelId", "model_id"); !id.empty()) in.model_ids.emplace(id);
      if (auto slug = text_member(m, "modelSlug", "model_slug"); !slug.empty()) in.model_slugs.emplace(slug);
    }
    if (kind == "metric") {
      std::string id(text_member(m, "metricId", "metric_id"));
      if (!visited.insert(id).second) continue;
      auto other = metrics.find(id);
      if (other == metrics.end() || !other->second.definition) continue;
      if (auto tree = decode::read_json(*other->second.definition)) collect(*tree, metrics, visited, in);
    }
  }
}

// The sources and models the metric reads, through its measures, the
// semantic mappings of the kinds of data it uses and the User mappings.
struct Relevant {
  std::vector<std::string> sources;
  std::vector<std::string> models;
};

void add(std::vector<std::string>& to, const std::optional<std::string>& id) {
  if (id && std::find(to.begin(), to.end(), *id) == to.end()) to.push_back(*id);
}

std::expected<Relevant, MetricError> relevant_inputs(MetricsEnv& env, const MetricInputs& in,
                                                     const std::vector<control::Model>& models) {
  Relevant r;
  for (const auto& id : in.model_ids) add(r.models, id);
  for (const auto& m : models) {
    if (in.model_slugs.contains(m.slug)) add(r.models, m.id);
  }
  auto mappings = control::semantic_mappings(*env.control);
  if (!mappings) return Unexpected(database(std::move(mappings.error())));
  for (const auto& m : *mappings) {
    if (!m.is_active) continue;
    bool read = (m.data_type == "event" && in.uses_events) || (m.data_type == "ad_data" && in.uses_ads) ||
                ((m.data_type == "user" || m.data_type == "user_feature") && in.uses_users);
    if (!read) continue;
    add(r.sources, m.source_id);
    add(r.models, m.model_id);
  }
  if (in.uses_users) {
    auto users = control::user_mappings(*env.control);
    if (!users) return Unexpected(database(std::move(users.error())));
    for (const auto& u : *users) {
      add(r.models, u.model_id);
      add(r.sources, u.source_id);
    }
  }
  return r;
}

std::expected<std::optional<std::string>, MetricError> unhealthy_model(MetricsEnv& env, const Relevant& r,
                                                                       const std::vector<control::Model>& models) {
  auto tables = control::model_tables(*env.control);
  if (!tables) return Unexpected(database(std::move(tables.error())));
  std::sort(tables->begin(), tables->end(), [](const auto& a, const auto& b) { return a.model_id < b.model_id; });
  for (const auto& t : *tables) {
    if (t.health_state != "unhealthy" || std::find(r.models.begin(), r.models.end(), t.model_id) == r.models.end()) {
      continue;
    }
    auto named = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.id == t.model_id; });
    return fmt::format("Data issue: model \"{}\" is unhealthy", named == models.end() ? t.model_id : named->name);
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, MetricError> failing_source(MetricsEnv& env, const Relevant& r) {
  if (r.sources.empty()) return std::nullopt;
  auto sources = control::sources::sources(*env.control);
  if (!sources) return Unexpected(database(std::move(sources.error())));
  for (const auto& s : *sources) {
    if (s.state != "active" || std::find(r.sources.begin(), r.sources.end(), s.id) == r.sources.end()) continue;
    if (s.auth_failed_at) return fmt::format("Data issue: source \"{}\" needs re-authentication", s.name);
    if (s.last_job_status == "failed") return fmt::format("Data issue: source \"{}\" failed its last sync", s.name);
  }
  return std::nullopt;
}

// The saved metrics that a definition's measures name.
std::vector<std::string> named_metrics(const decode::Node& definition) {
  std::vector<std::string> out;
  const decode::Node* measures = definition.kind == decode::Kind::Mapping ? member(definition, "measures") : nullptr;
  if (!measures || measures->kind != decode::Kind::Sequence) return out;
  for (const auto& m : measures->items()) {
    if (m.kind != decode::Kind::Mapping || text_member(m, "kind") != "metric") continue;
    if (auto id = text_member(m, "metricId", "metric_id"); !id.empty()) out.emplace_back(id);
  }
  return out;
}

}  // namespace

std::expected<void, MetricError> recheck_readers(MetricsEnv& env, std::string_view id) {
  auto stored = [](cm::MetricStoreError e) {
    return errs::failure(
        e.kind == cm::MetricStoreErrorKind::Invalid ? MetricErrorKind::Invalid : MetricErrorKind::Storage,
        std::move(e.error));
  };
  auto all = cm::saved_metrics(*env.control);
  if (!all) return Unexpected(stored(std::move(all.error())));
  std::multimap<std::string, std::string, std::less<>> readers;  // a metric, then one that names it
  for (const auto& m : *all) {
    if (!m.definition) continue;
    if (auto tree = decode::read_json(*m.definition))
      for (auto& named : named_metrics(*tree)) readers.emplace(std::move(named), m.id);
  }
  std::set<std::string, std::less<>> seen{std::string(id)};
  std::vector<std::string> next{std::string(id)};
  while (!next.empty()) {
    const std::string at = std::move(next.back());
    next.pop_back();
    auto [from, to] = readers.equal_range(at);
    for (auto it = from; it != to; ++it) {
      if (!seen.insert(it->second).second) continue;
      if (auto reset = control::alerts::recheck_alert_rules(*env.control, it->second); !reset) {
        return Unexpected(stored(std::move(reset.error())));
      }
      next.push_back(it->second);
    }
  }
  return {};
}

std::expected<std::optional<std::string>, MetricError> check_input_issue(MetricsEnv& env, const cm::SavedMetric& metric,
                                                                         const SavedMetricsById& metrics,
                                                                         std::chrono::system_clock::time_point now) {
  if (!metric.definition) return std::nullopt;
  auto definition = decode::read_json(*metric.definition);
  if (!definition) return std::nullopt;
  MetricInputs in;
  std::set<std::string> visited{metric.id};
  collect(*definition, metrics, visited, in);
  auto models = control::models(*env.control);
  if (!models) return Unexpected(database(std::move(models.error())));
  auto relevant = relevant_inputs(env, in, *models);
  if (!relevant) return Unexpected(std::move(relevant.error()));
  auto quality = control::alerts::latest_failed_quality_issue(*env.control, relevant->sources, relevant->models,
                                                              control::timestamp(now - std::chrono::days(7)));
  if (!quality) return Unexpected(MetricError{MetricErrorKind::Storage, std::move(quality.error().error)});
  if (*quality) return fmt::format("Data issue: {}", **quality);
  auto model = unhealthy_model(env, *relevant, *models);
  if (!model || *model) return model;
  return failing_source(env, *relevant);
}

}  // namespace tarvo_engine::metrics::alerts
