#include "engine/attribution/configuration.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/attribution/warehouse_reads.hpp"
#include "engine/catalog/catalog.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/identity_status/status.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "model/grouping/config.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"
#include "text/unicode_case.hpp"

namespace tarvo_engine::attribution {
namespace {

using control::attribution_refusal;
using Json = nlohmann::ordered_json;

// Characters, not bytes: a name of 120 accented letters is allowed.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::expected<std::unordered_set<std::string>, errs::Error> source_ids(api::EngineState& state) {
  auto all = control::sources::sources(state.control());
  if (!all) return std::unexpected(std::move(all.error()));
  std::unordered_set<std::string> ids;
  for (const auto& s : *all) ids.insert(s.id);
  return ids;
}

SessionSettings from_version(const std::optional<control::SessionSettingsVersion>& v) {
  if (!v) return {};
  return SessionSettings{
      .version = v->version, .idle_gap_minutes = v->idle_gap_minutes, .excluded_events = v->excluded_events};
}

}  // namespace

// The stored settings as they stand for the sources still connected: a
// removed source leaves them, so they read and save again as shown.
std::expected<definitions::SettingsDefinition, errs::Error> connected_only(api::EngineState& state,
                                                                           definitions::SettingsDefinition d) {
  auto connected = source_ids(state);
  if (!connected) return std::unexpected(std::move(connected.error()));
  auto gone = [&](const std::string& id) { return !connected->contains(id); };
  std::erase_if(d.participating_source_ids, gone);
  std::erase_if(d.excluded_touchpoint_events, [&](const auto& e) { return gone(e.source_id); });
  std::erase_if(d.enabled_evidence_fields, [&](const auto& e) { return gone(e.source_id); });
  std::erase_if(d.event_evidence_types, [&](const auto& e) { return gone(e.source_id); });
  std::erase_if(d.event_model_bindings, [&](const auto& e) { return gone(e.source_id); });
  return d;
}

std::string channel_key(std::string_view channel_id) {
  std::string key = "bucket_";
  for (std::size_t i = 0; i < channel_id.size(); ++i) {
    auto c = static_cast<unsigned char>(channel_id[i]);
    if (std::isalnum(c) && c < 0x80) {
      key.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '_') {
      key.push_back(static_cast<char>(c));
    } else if (c < 0x80 || (c & 0xC0) == 0xC0) {
      // A character of several bytes becomes one "_": its lead byte does.
      key.push_back('_');
    }
  }
  if (key.size() > 64) key.resize(64);
  return key;
}

std::vector<ChannelOption> channels(const tarvo_model::grouping::GroupingConfig& config) {
  const tarvo_model::grouping::Channel* direct = nullptr;
  if (config.direct_channel_id) {
    for (const auto& ch : config.channels) {
      if (ch.id == *config.direct_channel_id) {
        direct = &ch;
        break;
      }
    }
  } else {
    int matches = 0;
    for (const auto& ch : config.channels) {
      if (text::ascii_lower(text::trim_unicode(ch.name)) == "direct") {
        ++matches;
        direct = &ch;
      }
    }
    if (matches != 1) direct = nullptr;
  }
  std::vector<ChannelOption> out;
  for (const auto& ch : config.channels) {
    out.push_back({.key = channel_key(ch.id),
                   .label = std::string(text::trim_unicode(ch.name)),
                   .role = &ch == direct ? "direct" : "standard"});
  }
  if (config.unmatched_channel && config.unmatched_channel->enabled) {
    out.push_back({.key = std::string(definitions::kOtherChannel),
                   .label = std::string(text::trim_unicode(config.unmatched_channel->label)),
                   .role = "standard"});
  }
  return out;
}

std::expected<std::string, errs::Error> reporting_timezone(api::EngineState& state) {
  return control::reporting_time_zone(state.control(), state.machine_zone());
}

std::expected<std::vector<GroupingChoice>, errs::Error> groupings(api::EngineState& state) {
  auto all = control::computed_properties(state.control());
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<GroupingChoice> out;
  for (const auto& p : *all) {
    if (control::computed_kind(p.config) != "classifier" || control::computed_level(p.config) != "events") continue;
    auto config = tarvo_model::grouping::read(p.config.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!config || config->dimension != "channel") continue;
    out.push_back({.id = p.id, .name = p.name, .channels = channels(*config)});
  }
  // By the names in small letters, accented capitals too: "étude" comes
  // before "Événements" as "étude" before "événements".
  std::ranges::stable_sort(out, {}, [](const GroupingChoice& g) { return text::unicode_lower(g.name); });
  return out;
}

std::expected<control::AttributionModelVersion, errs::Error> save_model(api::EngineState& state,
                                                                        const SaveModel& body) {
  auto name = text::trim_unicode(body.name);
  if (name.empty() || char_count(name) > 120) {
    return std::unexpected(attribution_refusal("The model needs a name of at most 120 characters."));
  }
  std::optional<std::string_view> description;
  if (body.description) {
    auto trimmed = text::trim_unicode(*body.description);
    if (char_count(trimmed) > 500) {
      return std::unexpected(attribution_refusal("The description can have at most 500 characters."));
    }
    if (!trimmed.empty()) description = trimmed;
  }
  auto definition = definitions::read_model(body.definition);
  if (!definition) {
    return std::unexpected(
        attribution_refusal(fmt::format("The model definition is not valid: {}", definition.error())));
  }
  auto zone = reporting_timezone(state);
  if (!zone) return std::unexpected(std::move(zone.error()));
  definition->reporting_timezone = *zone;
  if (auto ok = definition->check(); !ok) return std::unexpected(attribution_refusal(ok.error()));
  const auto& types = definition->eligible_evidence_types;
  if (definition->reported_credit_share != 0 || std::ranges::find(types, "self_report") != types.end()) {
    return std::unexpected(attribution_refusal("qel does not take self-reported answers yet."));
  }
  auto choices = groupings(state);
  if (!choices) return std::unexpected(std::move(choices.error()));
  auto grouping = std::ranges::find(*choices, body.channel_grouping_id, &GroupingChoice::id);
  if (grouping == choices->end()) {
    return std::unexpected(attribution_refusal("Choose an available Channel Grouping for this model."));
  }
  if (definition->channel_treatment) {
    std::unordered_set<std::string> keys;
    for (const auto& ch : grouping->channels) keys.insert(ch.key);
    for (const auto& [key, treatment] : *definition->channel_treatment) {
      if (!keys.contains(key)) {
        return std::unexpected(attribution_refusal(fmt::format("{} is not a channel of {}.", key, grouping->name)));
      }
    }
  }
  auto sources = source_ids(state);
  if (!sources) return std::unexpected(std::move(sources.error()));
  for (const auto& c : definition->conversions) {
    if (!sources->contains(c.source_id))
      return std::unexpected(attribution_refusal("Select an available source event"));
  }
  Json stored = definitions::write(*definition);
  return control::save_attribution_model(state.control(),
                                         {.name = name,
                                          .channel_grouping_id = grouping->id,
                                          .definition = stored,
                                          .model_id = body.model_id,
                                          .expected_current_version_id = body.expected_current_version_id,
                                          .description = description});
}

std::expected<SessionSettings, errs::Error> save_sessions(api::EngineState& state, std::int64_t idle_gap_minutes,
                                                          const std::vector<std::string>& excluded_events) {
  if (idle_gap_minutes < 1) return std::unexpected(attribution_refusal("Number must be greater than or equal to 1"));
  if (idle_gap_minutes > 1440) return std::unexpected(attribution_refusal("Number must be less than or equal to 1440"));
  std::vector<std::string> events;
  std::unordered_set<std::string> seen;
  for (const auto& e : excluded_events) {
    // Each goes into the attribution statements as a text, which a NUL
    // would cut short: saved, it failed every answer after.
    if (e.find('\0') != std::string::npos) {
      return std::unexpected(attribution_refusal("An excluded session event cannot hold a NUL character"));
    }
    auto trimmed = text::trim_unicode(e);
    if (trimmed.empty()) continue;
    if (seen.insert(text::ascii_lower(trimmed)).second) events.emplace_back(trimmed);
  }
  auto saved = control::save_session_settings(state.control(), idle_gap_minutes, events);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return sessions(state);
}

std::expected<SessionSettings, errs::Error> sessions(api::EngineState& state) {
  auto newest = control::session_settings(state.control());
  if (!newest) return std::unexpected(std::move(newest.error()));
  return from_version(*newest);
}

std::expected<std::map<std::string, std::vector<std::string>>, errs::Error> events_by_source(api::EngineState& state) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto events = state.catalog().events(*reader);
  if (!events) return std::unexpected(std::move(events.error()));
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& e : **events) out[e.source_id].push_back(e.event_name);
  for (auto& [source, names] : out) {
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return out;
}

std::expected<control::AttributionSettingsVersion, errs::Error> save_settings(
    api::EngineState& state, std::optional<std::string_view> expected_version_id, const decode::Node& body) {
  auto definition = definitions::read_settings(body);
  if (!definition) {
    return std::unexpected(
        attribution_refusal(fmt::format("The attribution settings are not valid: {}", definition.error())));
  }
  if (auto ok = definition->check(); !ok) return std::unexpected(attribution_refusal(ok.error()));
  if (!definition->event_model_bindings.empty()) {
    return std::unexpected(attribution_refusal("qel reads each source's Events model; choose no Event model."));
  }
  auto sources = source_ids(state);
  if (!sources) return std::unexpected(std::move(sources.error()));
  for (const auto& id : definition->participating_source_ids) {
    if (!sources->contains(id))
      return std::unexpected(attribution_refusal(fmt::format("Source ID {} is not connected.", id)));
  }
  auto catalogue = events_by_source(state);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  std::set<std::pair<std::string, std::string>> typed;
  for (const auto& t : definition->event_evidence_types) typed.emplace(t.source_id, t.event_name);
  for (const auto& source : definition->participating_source_ids) {
    auto names = catalogue->find(source);
    if (names == catalogue->end()) continue;
    for (const auto& name : names->second) {
      // A name holding a NUL cannot be named in a statement, nor saved
      // again: given a type, it failed every answer and save after.
      if (name.find('\0') != std::string::npos) continue;
      if (typed.emplace(source, name).second) {
        definition->event_evidence_types.push_back(
            {.source_id = source,
             .event_name = name,
             .evidence_type = std::string(definitions::inferred_evidence_type(name))});
      }
    }
  }
  return control::save_attribution_settings(state.control(), expected_version_id, definitions::write(*definition));
}

std::expected<definitions::SettingsDefinition, errs::Error> settings_definition(api::EngineState& state) {
  auto newest = control::attribution_settings(state.control());
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (!*newest) return definitions::SettingsDefinition{};
  auto read = definitions::read_settings((*newest)->definition);
  if (!read) return std::unexpected(errs::Error(read.error()));
  return std::move(*read);
}

std::expected<AttributionSettingsView, errs::Error> settings(api::EngineState& state) {
  AttributionSettingsView view;
  auto newest = control::attribution_settings(state.control());
  if (!newest) return std::unexpected(std::move(newest.error()));
  view.version = *newest;
  if (*newest) {
    auto read = definitions::read_settings((*newest)->definition);
    if (!read) return std::unexpected(errs::Error(read.error()));
    auto shown = connected_only(state, std::move(*read));
    if (!shown) return std::unexpected(std::move(shown.error()));
    view.definition = std::move(*shown);
  }
  auto catalogue = events_by_source(state);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  for (const auto& [source, names] : *catalogue) {
    auto& types = view.inferred_evidence_types[source];
    for (const auto& name : names) types[name] = std::string(definitions::inferred_evidence_type(name));
  }
  auto identity = identity::status(state);
  if (!identity) return std::unexpected(std::move(identity.error()));
  view.identity_ready = identity->stats.has_value();
  return view;
}

std::expected<std::vector<std::string>, errs::Error> suggested_exclusions(api::EngineState& state,
                                                                          std::string_view source_id) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto exists = table_exists(*reader, "tarvo", "canonical_events");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::vector<std::string>{};
  auto st = reader->prepare(
      "WITH events AS (SELECT * FROM tarvo.canonical_events WHERE source_id = $1), "
      "newest AS (SELECT max(event_time) - INTERVAL 30 DAY AS since FROM events) "
      "SELECT e.event_name FROM events AS e, newest WHERE e.event_time >= newest.since AND e.event_name IS NOT NULL "
      "GROUP BY ALL HAVING count(*) FILTER (WHERE COALESCE(CAST(e.marketing.utm_source AS VARCHAR), "
      "CAST(e.marketing.utm_medium AS VARCHAR), CAST(e.marketing.utm_campaign AS VARCHAR), "
      "CAST(e.marketing.click_id AS VARCHAR), CAST(e.marketing.referrer_url AS VARCHAR), "
      "CAST(e.marketing.referring_domain AS VARCHAR), CAST(e.page.url AS VARCHAR)) IS NOT NULL) = 0 ORDER BY 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto rows = st->bind_text(1, source_id).execute();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  for (std::size_t r = 0; r < rows->row_count(); ++r) {
    auto name = rows->text(r, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name) out.push_back(**name);
  }
  return out;
}

std::expected<AttributionPage, errs::Error> page(api::EngineState& state) {
  AttributionPage out;
  auto models = control::attribution_models(state.control());
  if (!models) return std::unexpected(std::move(models.error()));
  for (auto& m : *models) {
    auto version = control::attribution_model_version(state.control(), m.current_version_id.value_or(""));
    if (!version) return std::unexpected(std::move(version.error()));
    if (!*version) continue;
    out.models.push_back({.model = std::move(m), .current_version = std::move(**version)});
  }
  auto choices = groupings(state);
  if (!choices) return std::unexpected(std::move(choices.error()));
  out.groupings = std::move(*choices);
  auto zone = reporting_timezone(state);
  if (!zone) return std::unexpected(std::move(zone.error()));
  out.reporting_timezone = std::move(*zone);
  return out;
}

std::expected<std::optional<ModelDetail>, errs::Error> model(api::EngineState& state, std::string_view model_id) {
  auto found = control::attribution_model(state.control(), model_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<ModelDetail>();
  auto versions = control::attribution_model_versions(state.control(), model_id);
  if (!versions) return std::unexpected(std::move(versions.error()));
  return std::optional<ModelDetail>(ModelDetail{.model = std::move(**found), .versions = std::move(*versions)});
}

}  // namespace tarvo_engine::attribution
