#include "engine/metrics/query_data/measures.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "decode/json_reader.hpp"
#include "engine/metrics/query_data/request.hpp"
#include "engine/semantic/contract.hpp"
#include "text/case.hpp"
#include "text/percent.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics::query_data {

const std::string& GovernedMeasure::label() const {
  return std::visit([](const auto& m) -> const std::string& { return m.label; }, kind);
}
const std::string& GovernedMeasure::format() const {
  return std::visit([](const auto& m) -> const std::string& { return m.format; }, kind);
}
const std::optional<std::string>& GovernedMeasure::unit() const {
  return std::visit([](const auto& m) -> const std::optional<std::string>& { return m.unit; }, kind);
}

namespace {

namespace cm = control::metrics;
using decode::Node;
using Unexpected = std::unexpected<std::string>;

Node text(std::string_view s) { return Node::string(s); }

decode::Node* mutable_member(Node& object, std::string_view key) {
  if (object.kind != decode::Kind::Mapping) return nullptr;
  Node* found = nullptr;
  for (auto& e : object.entries()) {
    if (e.key == key) found = &e.value;
  }
  return found;
}

// Sets a member, in place when the object has it, else appended.
void set(Node& object, std::string_view key, Node value) {
  if (auto* m = mutable_member(object, key)) {
    *m = std::move(value);
    return;
  }
  put(object, key, std::move(value));
}

const cm::SavedMetric* find_metric(const std::vector<cm::SavedMetric>& all, std::string_view sent) {
  std::string_view v = text::trim_unicode(sent);
  std::string_view s = v.starts_with("metric:") ? v.substr(7) : v;
  for (const auto& m : all) {
    if (v == m.id || s == m.id || s == semantic::contract::registry_identity("metric:" + m.id)) return &m;
  }
  for (const auto& m : all) {
    if (v == m.name || (m.display_name && v == *m.display_name)) return &m;
  }
  const std::string lower = text::ascii_lower(v);
  for (const auto& m : all) {
    if (lower == text::ascii_lower(m.name) || (m.display_name && lower == text::ascii_lower(*m.display_name)))
      return &m;
  }
  return nullptr;
}

std::expected<GovernedMeasure, std::string> saved_metric_measure(const Node& measure,
                                                                 const std::optional<std::string>& own_label,
                                                                 std::string_view sent,
                                                                 const std::vector<cm::SavedMetric>& all,
                                                                 const std::vector<Node>& filters) {
  const auto* metric = find_metric(all, sent);
  if (metric == nullptr)
    return Unexpected(fmt::format(
        "Saved metric \"{}\" was not found. Call find_items with kinds [\"metric\"] or get_workspace to see "
        "available metrics.",
        sent));
  std::optional<Node> stored;
  if (metric->definition) {
    if (auto read = decode::read_json(*metric->definition); read && read->kind == decode::Kind::Mapping)
      stored = std::move(*read);
  }
  if (!stored) return Unexpected(fmt::format("Saved metric \"{}\" has no query definition yet.", metric->name));
  Node spec = std::move(*stored);

  Node* measures = mutable_member(spec, "measures");
  if (auto agg = text_member(measure, "agg");
      agg && measures != nullptr && measures->kind == decode::Kind::Sequence && measures->items().size() == 1) {
    Node& only = measures->items()[0];
    if (only.kind == decode::Kind::Mapping && text_member(only, "kind") == std::optional<std::string_view>("event")) {
      auto canonical = canonical_aggregation(*agg);
      if (!canonical) return Unexpected(std::move(canonical.error()));
      set(only, "aggregation", text(*canonical));
      if (auto property = text_member(measure, "property")) set(only, "property", text(*property));
    }
  }
  if (!filters.empty()) {
    std::string entity = "events";
    if (const auto* entities = member(spec, "entities");
        entities != nullptr && entities->kind == decode::Kind::Sequence && !entities->items().empty()) {
      if (auto id = text_member(entities->items()[0], "id")) entity = *id;
    }
    auto made = query_filters(filters, entity);
    if (!made) return Unexpected(std::move(made.error()));
    // A measure that reads another saved metric compiles that metric's own
    // definition, which the filters added here would never reach.
    if (measures != nullptr && measures->kind == decode::Kind::Sequence) {
      for (const auto& m : measures->items()) {
        if (text_member(m, "kind") == std::optional<std::string_view>("metric"))
          return Unexpected(fmt::format(
              "Saved metric \"{}\" is built from other saved metrics, so the query's `filters` cannot be applied "
              "to it. Ask for those metrics with the filters instead.",
              metric->name));
      }
    }
    Node* top = mutable_member(spec, "filters");
    if (top == nullptr || top->is_null()) {
      set(spec, "filters", Node::sequence());
      top = mutable_member(spec, "filters");
    }
    if (top->kind != decode::Kind::Sequence)
      return Unexpected(fmt::format(
          "Saved metric \"{}\" keeps its filters in a form the query's `filters` cannot be added to.", metric->name));
    for (auto& f : *made) top->push_back(std::move(f));
  }
  if (const auto* over = member(measure, "over_time"); over != nullptr && !over->is_null()) {
    measures = mutable_member(spec, "measures");
    if (measures != nullptr && measures->kind == decode::Kind::Sequence && !measures->items().empty() &&
        measures->items().back().kind == decode::Kind::Mapping)
      set(measures->items().back(), "overTime", *over);
  }
  GovernedMeasure::Definition d;
  d.label = own_label.value_or(metric->name);
  d.format = metric->format;
  if (metric->format == "currency")
    d.unit = "currency";
  else if (metric->format == "percentage")
    d.unit = "percent";
  else
    d.unit = metric->unit;
  d.metric_id = metric->id;
  d.spec = std::move(spec);
  Node entry = Node::mapping();
  put(entry, "kind", text("metric"));
  put(entry, "id", text(metric->id));
  put(entry, "name", text(metric->name));
  put(entry, "format", text(metric->format));
  d.definition = std::move(entry);
  return GovernedMeasure{std::move(d)};
}

// A one-measure definition document over one entity.
Node document(std::string_view entity, std::string_view label, Node measure) {
  Node e = Node::mapping();
  put(e, "id", text(entity));
  put(e, "kind", text(entity));
  put(e, "label", text(label));
  Node out = Node::mapping();
  put(out, "version", Node::integer(2));
  put(out, "reportType", text("segmentation"));
  put(out, "entities", Node::sequence({std::move(e)}));
  put(out, "measures", Node::sequence({std::move(measure)}));
  put(out, "dimensions", Node::sequence());
  put(out, "filters", Node::sequence());
  put(out, "config", Node::mapping());
  Node output = Node::mapping();
  put(output, "kind", text("measure"));
  put(output, "measureId", text("m1"));
  put(out, "metricOutput", std::move(output));
  return out;
}

std::expected<GovernedMeasure, std::string> event_measure(const Node& measure,
                                                          const std::optional<std::string>& own_label,
                                                          std::string_view event, const std::vector<Node>& filters,
                                                          const EventCatalogue& events) {
  auto agg = text_member(measure, "agg");
  if (!agg) return Unexpected("Event measure requires `agg`.");
  auto canonical = canonical_aggregation(*agg);
  if (!canonical) return Unexpected(std::move(canonical.error()));
  std::string name(event);
  if (auto it = events.find(event); it != events.end()) {
    name = it->second;
  } else if (event.starts_with("event:")) {
    // The event's id as the catalog and the MCP tools give it ("event:" and
    // the name percent-encoded), unless an event bears that very name.
    auto is_name = [&](std::string_view n) {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.second == n; });
    };
    std::string decoded = text::percent_decode(event.substr(6));
    if (!is_name(event) && is_name(decoded)) name = std::move(decoded);
  }
  std::vector<Node> own;
  if (const auto* list = member(measure, "filters"); list != nullptr && list->kind == decode::Kind::Sequence)
    own.assign(list->items().begin(), list->items().end());
  auto mine = query_filters(own, "events");
  if (!mine) return Unexpected(std::move(mine.error()));
  auto shared = query_filters(filters, "events");
  if (!shared) return Unexpected(std::move(shared.error()));
  Node fs = Node::sequence();
  for (auto& f : *mine) fs.push_back(std::move(f));
  for (auto& f : *shared) fs.push_back(std::move(f));

  Node m = Node::mapping();
  put(m, "id", text("m1"));
  put(m, "kind", text("event"));
  put(m, "entityId", text("events"));
  put(m, "eventName", text(name));
  put(m, "aggregation", text(*canonical));
  if (auto p = text_member(measure, "property")) put(m, "property", text(*p));
  if (auto s = text_member(measure, "source_id")) put(m, "sourceId", text(*s));
  if (const auto* f = member(measure, "first_time_only"); f != nullptr && f->kind == decode::Kind::Bool)
    put(m, "firstTimeOnly", *f);
  if (const auto* o = member(measure, "over_time"); o != nullptr && !o->is_null()) put(m, "overTime", *o);
  put(m, "filters", std::move(fs));

  GovernedMeasure::Definition d;
  d.label = own_label.value_or(fmt::format("{} ({})", name, *agg));
  d.format = "number";
  d.spec = document("events", "Events", std::move(m));
  Node entry = Node::mapping();
  put(entry, "kind", text("event"));
  put(entry, "name", text(name));
  d.definition = std::move(entry);
  return GovernedMeasure{std::move(d)};
}

Node presence_filter(std::string_view id, std::string_view op) {
  Node field = Node::mapping();
  put(field, "kind", text("property"));
  put(field, "entityId", text("users"));
  put(field, "property", text("primary_email"));
  Node f = Node::mapping();
  put(f, "id", text(id));
  put(f, "field", std::move(field));
  put(f, "operator", text(op));
  return f;
}

std::expected<GovernedMeasure, std::string> users_measure(const Node& measure,
                                                          const std::optional<std::string>& own_label,
                                                          const std::vector<Node>& filters) {
  auto agg = text_member(measure, "agg");
  if (!agg) return Unexpected("Users measure requires `agg`.");
  std::string word = text::ascii_lower(text::trim_unicode(*agg));
  std::string aggregation = "count";
  std::optional<Node> extra;
  if (word == "sum") {
    aggregation = "sum";
  } else if (word == "avg" || word == "average") {
    aggregation = "avg";
  } else if (word == "anonymous_users") {
    extra = presence_filter("f_anonymous", "is_not_set");
  } else if (word == "identified_users") {
    extra = presence_filter("f_identified", "is_set");
  }
  auto shared = query_filters(filters, "users");
  if (!shared) return Unexpected(std::move(shared.error()));
  Node fs = Node::sequence();
  for (auto& f : *shared) fs.push_back(std::move(f));
  if (extra) fs.push_back(std::move(*extra));

  Node m = Node::mapping();
  put(m, "id", text("m1"));
  put(m, "kind", text("entity"));
  put(m, "dataType", text("users"));
  put(m, "entityId", text("users"));
  put(m, "aggregation", text(aggregation));
  if (auto p = text_member(measure, "property")) {
    std::string_view property = *p;
    if (property.starts_with("user:")) property = property.substr(property.rfind(':') + 1);
    put(m, "property", text(property));
  }
  put(m, "dateField", text(text_member(measure, "date_field").value_or("none")));
  put(m, "filters", std::move(fs));

  GovernedMeasure::Definition d;
  d.label = own_label.value_or(fmt::format("Users ({})", *agg));
  d.format = "number";
  d.spec = document("users", "Users", std::move(m));
  return GovernedMeasure{std::move(d)};
}

}  // namespace

std::expected<GovernedMeasure, std::string> resolve_measure(const Node& measure, std::size_t index,
                                                            const std::vector<cm::SavedMetric>& saved_metrics,
                                                            const std::vector<Node>& filters,
                                                            const EventCatalogue& events) {
  if (measure.kind != decode::Kind::Mapping)
    return Unexpected(fmt::format("Measure at index {} must be a JSON object.", index));
  std::optional<std::string> own_label;
  if (auto l = text_member(measure, "label"); l && !text::trim_unicode(*l).empty())
    own_label = std::string(text::trim_unicode(*l));
  if (auto metric = text_member(measure, "metric"))
    return saved_metric_measure(measure, own_label, *metric, saved_metrics, filters);
  if (auto event = text_member(measure, "event")) return event_measure(measure, own_label, *event, filters, events);
  if (text_member(measure, "entity") == std::optional<std::string_view>("users"))
    return users_measure(measure, own_label, filters);
  if (auto group = text_member(measure, "group"))
    return Unexpected(fmt::format(
        "NOT_EXPRESSIBLE: Group \"{}\" is not available because Groups are not set up in this workspace yet.", *group));
  if (auto formula = text_member(measure, "formula")) {
    GovernedMeasure::Formula f;
    f.expression = std::string(text::trim_unicode(*formula));
    if (auto u = text_member(measure, "unit")) f.unit = std::string(*u);
    f.format = f.unit == "percent" ? "percentage" : f.unit == "currency" ? "currency" : "number";
    f.label = own_label.value_or(fmt::format("Formula ({})", *formula));
    return GovernedMeasure{std::move(f)};
  }
  return Unexpected(fmt::format(
      "Measure at index {} must specify one of: metric, event, entity (\"users\"), group, or formula.", index));
}

}  // namespace tarvo_engine::metrics::query_data
