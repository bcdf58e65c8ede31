#include "engine/customer_properties/catalogue.hpp"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/definitions.hpp"
#include "engine/control/sources.hpp"
#include "engine/customer_properties/columns.hpp"
#include "engine/customer_properties/features.hpp"
#include "engine/customer_properties/properties.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::customer_properties {
namespace {

// A computed property's type as Customers shows its column: an aggregate's
// first or last time is a time, its count or sum a number.
std::string computed_type(const nlohmann::ordered_json& config) {
  if (control::computed_kind(config) != "event_aggregate") return "string";
  const auto aggregate = config.find("eventAggregate");
  if (aggregate != config.end() && aggregate->is_object()) {
    const auto measure = aggregate->find("measure");
    if (measure != aggregate->end() && measure->is_string() && (*measure == "first_time" || *measure == "last_time"))
      return "timestamp";
  }
  return "number";
}

// The latest update of the customer list; none on any error.
std::optional<std::string> freshness(duck::Connection& reader) {
  auto r =
      reader.query(fmt::format("SELECT strftime(max(COALESCE(updated_at, resolved_at)), '%Y-%m-%dT%H:%M:%SZ') "
                               "FROM {}",
                               sqltext::qualified("identity", "customer_list")));
  if (!r || r->row_count() == 0) return std::nullopt;
  auto value = r->text(0, 0);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

std::expected<std::vector<CustomerProperty>, errs::Error> listed_customer_properties(control::ControlDb& db,
                                                                                     duck::Connection& reader) {
  std::vector<CustomerProperty> out;
  auto exists = customer_list_exists(reader);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return out;
  auto sources = control::sources::sources(db);
  if (!sources) return std::unexpected(std::move(sources.error()));
  std::map<std::string, std::string> source_names;
  for (const auto& s : *sources) source_names.emplace(s.id, s.name);
  auto definitions = control::definitions(db);
  if (!definitions) return std::unexpected(std::move(definitions.error().error));
  auto fresh = freshness(reader);

  std::set<std::string> listed;
  // An entry with the user's definition of its subject, unless the name is listed already.
  auto add = [&](CustomerProperty entry) {
    if (!listed.insert(entry.property).second) return;
    entry.subject_id = control::user_prop_subject(entry.property);
    entry.status = "active";
    if (auto it = definitions->find(entry.subject_id); it != definitions->end()) {
      entry.display_name = it->second.display_name;
      entry.description = it->second.description;
      if (it->second.status) entry.status = *it->second.status;
    }
    out.push_back(std::move(entry));
  };

  for (const auto& c : CUSTOMER_COLUMNS) {
    add({.property = std::string(c.name),
         .kind = std::string(c.kind),
         .data_type = std::string(c.display_type),
         .sources = {"Identity"},
         .last_seen_at = fresh});
  }
  auto features = active_user_features(db, reader, false);
  if (!features) return std::unexpected(std::move(features.error()));
  for (const auto& f : *features) {
    for (const auto& c : f.columns) {
      add({.property = c.name,
           .kind = "feature",
           .data_type = c.display_type,
           .sources = {f.label},
           .last_seen_at = fresh,
           .model_id = f.model_id});
    }
  }
  auto computed = control::computed_properties(db);
  if (!computed) return std::unexpected(std::move(computed.error()));
  for (const auto& p : *computed) {
    if (control::computed_level(p.config) != "user_profile" || p.status != "live") continue;
    auto it = p.config.find("dimension");
    if (it == p.config.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    std::string name = it->get<std::string>();
    if (!listed.insert(name).second) continue;
    out.push_back({.subject_id = control::user_prop_subject(name),
                   .property = name,
                   .kind = "feature",
                   .data_type = computed_type(p.config),
                   .sources = {"Computed Property"},
                   .last_seen_at = fresh,
                   .display_name = p.name,
                   .status = "active",
                   .editable = false});
  }
  auto discovered = discover_source_properties(reader);
  if (!discovered) return std::unexpected(std::move(discovered.error()));
  for (const auto& p : *discovered) {
    CustomerProperty entry{.property = p.name,
                           .kind = "passthrough",
                           .data_type = p.display_type,
                           .last_seen_at = p.last_seen ? p.last_seen : fresh};
    for (const auto& id : p.sources) {
      auto it = source_names.find(id);
      entry.sources.push_back(it != source_names.end() ? it->second : id);
    }
    add(std::move(entry));
  }
  return out;
}

}  // namespace tarvo_engine::customer_properties
