#include "engine/api/attribution_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/requests.hpp"
#include "engine/attribution/configuration.hpp"
#include "engine/attribution/inputs.hpp"
#include "engine/attribution/run.hpp"
#include "engine/computed/computed.hpp"
#include "engine/control/attribution.hpp"
#include "engine/control/models.hpp"
#include "engine/state/engine_state.hpp"
#include "query/spec/attribution_bodies.hpp"

namespace tarvo_engine::api::attribution_routes {

struct SessionsChange {
  // Not negative: a negative gap is refused as the number it is before the
  // range check speaks.
  std::uint64_t idle_gap_minutes = 0;
  std::vector<std::string> excluded_events;
};
const decode::Struct<SessionsChange>& decode_shape(decode::Tag<SessionsChange>) {
  static const auto s = decode::Struct<SessionsChange>("SessionsChange", decode::Unknown::Refuse)
                            .required("sessionIdleGapMinutes", &SessionsChange::idle_gap_minutes)
                            .required("sessionExcludedEvents", &SessionsChange::excluded_events);
  return s;
}

struct DefaultChange {
  std::optional<std::string> model_id;
};
const decode::Struct<DefaultChange>& decode_shape(decode::Tag<DefaultChange>) {
  static const auto s = decode::Struct<DefaultChange>("DefaultChange", decode::Unknown::Refuse)
                            .optional("modelId", &DefaultChange::model_id);
  return s;
}

struct SettingsSave {
  decode::Node definition;
  std::optional<std::string> expected_version_id;
};
const decode::Struct<SettingsSave>& decode_shape(decode::Tag<SettingsSave>) {
  static const auto s = decode::Struct<SettingsSave>("SettingsSave", decode::Unknown::Refuse)
                            .optional("expectedVersionId", &SettingsSave::expected_version_id)
                            .required("definition", &SettingsSave::definition);
  return s;
}

namespace {

using Json = nlohmann::ordered_json;
namespace run = attribution::run;

// The operation's refusals are the caller's to mend (400, the sentence and
// its causes); everything else is the engine's own fault.
ApiError failure(const errs::Error& error) {
  if (control::is_attribution_refusal(error)) return ApiError(400, error.chain());
  return ApiError::internal(error);
}

template <class T>
Outcome or_failure(const std::expected<T, errs::Error>& r, const std::function<Outcome(const T&)>& ok) {
  if (!r) return std::unexpected(failure(r.error()));
  return ok(*r);
}

rt::http::Response no_content() {
  rt::http::Response answer;
  answer.status = 204;
  return answer;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json number(std::optional<double> v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

Json model_json(const control::AttributionModel& m) {
  Json out = Json::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["description"] = optional_text(m.description);
  out["isDefault"] = m.is_default;
  out["currentVersionId"] = optional_text(m.current_version_id);
  out["createdAt"] = m.created_at;
  out["updatedAt"] = m.updated_at;
  return out;
}

Json version_json(const control::AttributionModelVersion& v) {
  return Json{{"id", v.id},
              {"modelId", v.model_id},
              {"versionNumber", v.version_number},
              {"channelGroupingId", v.channel_grouping_id},
              {"definition", v.definition},
              {"createdAt", v.created_at}};
}

Json settings_version_json(const control::AttributionSettingsVersion& v) {
  return Json{
      {"id", v.id}, {"versionNumber", v.version_number}, {"definition", v.definition}, {"createdAt", v.created_at}};
}

Json sessions_json(const attribution::SessionSettings& s) {
  return Json{{"version", s.version},
              {"sessionIdleGapMinutes", s.idle_gap_minutes},
              {"sessionExcludedEvents", s.excluded_events}};
}

Json groupings_json(const std::vector<attribution::GroupingChoice>& groupings) {
  Json out = Json::array();
  for (const auto& g : groupings) {
    Json channels = Json::array();
    for (const auto& c : g.channels) channels.push_back(Json{{"key", c.key}, {"label", c.label}, {"role", c.role}});
    out.push_back(Json{{"id", g.id}, {"name", g.name}, {"channels", std::move(channels)}});
  }
  return out;
}

Json comparison_json(const run::Comparison& c) {
  Json models = Json::array();
  for (const auto& m : c.models) {
    models.push_back(Json{{"modelVersionId", m.version.id},
                          {"modelId", m.model.id},
                          {"name", m.model.name},
                          {"versionNumber", m.version.version_number}});
  }
  Json rows = Json::array();
  for (const auto& r : c.rows) {
    Json values = Json::array();
    for (const auto& v : r.values) {
      values.push_back(Json{{"attributedValue", number(v.attributed_value)},
                            {"missingValueConversions", v.missing_value_conversions}});
    }
    rows.push_back(
        Json{{"channel", r.channel}, {"currency", optional_text(r.currency)}, {"values", std::move(values)}});
  }
  return Json{{"models", std::move(models)},
              {"conversionEvent", c.conversion_event},
              {"channelsComparable", c.channels_comparable},
              {"rows", std::move(rows)}};
}

Json journeys_json(const std::vector<run::Journey>& journeys) {
  Json data = Json::array();
  for (const auto& j : journeys) {
    Json touches = Json::array();
    for (const auto& t : j.touches) {
      touches.push_back(Json{{"event", t.event}, {"channel", t.channel}, {"observedAt", optional_text(t.observed_at)}});
    }
    Json credits = Json::array();
    for (const auto& c : j.credits) {
      credits.push_back(Json{{"channel", c.channel}, {"credit", number(c.credit)}, {"value", number(c.value)}});
    }
    data.push_back(Json{{"conversionId", j.conversion_id},
                        {"conversionEvent", j.conversion_event},
                        {"conversionAt", j.conversion_at},
                        {"value", number(j.value)},
                        {"currency", optional_text(j.currency)},
                        {"touches", std::move(touches)},
                        {"credits", std::move(credits)}});
  }
  return Json{{"data", std::move(data)}};
}

void get_sessions(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    return or_failure<attribution::SessionSettings>(attribution::sessions(*c.state),
                                                    [](const auto& s) { return json_value(200, sessions_json(s)); });
  });
}

void put_sessions(Call call) {
  auto body = read_body<SessionsChange>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return or_failure<attribution::SessionSettings>(
        attribution::save_sessions(*c.state,
                                   static_cast<std::int64_t>(std::min<std::uint64_t>(
                                       body.idle_gap_minutes, std::numeric_limits<std::int64_t>::max())),
                                   body.excluded_events),
        [](const auto& s) { return json_value(200, sessions_json(s)); });
  });
}

void get_page(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    // The first listing of computed properties makes the Default Channel
    // Grouping, which the page offers to a workspace's first model.
    if (auto listed = computed::list(*c.state); !listed) return std::unexpected(ApiError::internal(listed.error()));
    return or_failure<attribution::AttributionPage>(attribution::page(*c.state), [](const auto& page) {
      Json models = Json::array();
      for (const auto& m : page.models) {
        Json entry = model_json(m.model);
        entry["currentVersion"] = version_json(m.current_version);
        models.push_back(std::move(entry));
      }
      return json_value(200, Json{{"models", std::move(models)},
                                  {"groupings", groupings_json(page.groupings)},
                                  {"reportingTimezone", page.reporting_timezone}});
    });
  });
}

void save_model(Call call) {
  auto body = read_body<tarvo_query::spec::SaveModel>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto opt = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    return or_failure<control::AttributionModelVersion>(
        attribution::save_model(*c.state, {.name = body.name,
                                           .channel_grouping_id = body.channel_grouping_id,
                                           .definition = body.definition,
                                           .model_id = opt(body.model_id),
                                           .description = opt(body.description),
                                           .expected_current_version_id = opt(body.expected_current_version_id)}),
        [](const auto& v) { return json_value(200, version_json(v)); });
  });
}

void get_model(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto detail = attribution::model(*c.state, c.param("id"));
    if (!detail) return std::unexpected(failure(detail.error()));
    if (!*detail) return std::unexpected(ApiError(404, std::string(control::kNoAttributionModel)));
    Json out = model_json((*detail)->model);
    Json versions = Json::array();
    for (const auto& v : (*detail)->versions) versions.push_back(version_json(v));
    out["versions"] = std::move(versions);
    return json_value(200, out);
  });
}

void put_default(Call call) {
  auto body = read_body<DefaultChange>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto id = body.model_id ? std::optional<std::string_view>(*body.model_id) : std::nullopt;
    if (auto set = control::set_default_attribution_model(c.state->control(), id); !set) {
      return std::unexpected(failure(set.error()));
    }
    return no_content();
  });
}

void post_compare(Call call) {
  auto body = read_body<tarvo_query::spec::CompareRequest>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return or_failure<run::Comparison>(
        run::compare(*c.state, {.model_version_ids = body.model_version_ids,
                                .conversion_definition_id = body.conversion_definition_id,
                                .start_date = body.start_date,
                                .end_date = body.end_date}),
        [](const auto& r) { return json_value(200, comparison_json(r)); });
  });
}

void post_journeys(Call call) {
  auto body = read_body<tarvo_query::spec::JourneyRequest>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return or_failure<std::vector<run::Journey>>(
        run::journeys(*c.state, {.channel_grouping_id = body.channel_grouping_id,
                                 .definition = body.definition,
                                 .conversion_definition_id = body.conversion_definition_id,
                                 .start_date = body.start_date,
                                 .end_date = body.end_date}),
        [](const auto& r) { return json_value(200, journeys_json(r)); });
  });
}

void get_settings(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    return or_failure<attribution::AttributionSettingsView>(attribution::settings(*c.state), [](const auto& view) {
      Json inferred = Json::object();
      for (const auto& [source, events] : view.inferred_evidence_types) {
        Json types = Json::object();
        for (const auto& [event, type] : events) types[event] = type;
        inferred[source] = std::move(types);
      }
      return json_value(200, Json{{"version", view.version ? settings_version_json(*view.version) : Json(nullptr)},
                                  {"definition", attribution::definitions::write(view.definition)},
                                  {"inferredEvidenceTypes", std::move(inferred)},
                                  {"identityReady", view.identity_ready}});
    });
  });
}

void post_settings(Call call) {
  auto body = read_body<SettingsSave>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto expected =
        body.expected_version_id ? std::optional<std::string_view>(*body.expected_version_id) : std::nullopt;
    return or_failure<control::AttributionSettingsVersion>(
        attribution::save_settings(*c.state, expected, body.definition),
        [](const auto& v) { return json_value(200, settings_version_json(v)); });
  });
}

void get_suggested_exclusions(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    return or_failure<std::vector<std::string>>(attribution::suggested_exclusions(*c.state, c.param("id")),
                                                [](const auto& events) {
                                                  return json_value(200, Json{{"events", events}});
                                                });
  });
}

void list_inputs(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto model = control::model(c.state->control(), c.param("id"));
    if (!model) return std::unexpected(failure(model.error()));
    if (!*model) return std::unexpected(ApiError(404, "No model with this id."));
    auto declared = control::attribution_inputs(c.state->control(), c.param("id"));
    if (!declared) return std::unexpected(failure(declared.error()));
    Json data = Json::array();
    for (const auto& input : *declared) data.push_back(attribution::inputs::input_view(input));
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void add_input(Call call) {
  // The declaration is read inside the operation, so the body has only to be JSON here.
  auto body = read_body<Json>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return or_failure<control::AttributionInput>(
        attribution::inputs::add(*c.state, c.param("id"), body),
        [](const auto& input) { return json_value(201, attribution::inputs::input_view(input)); });
  });
}

void remove_input(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto removed = attribution::inputs::remove(*c.state, c.param("id"), c.param("input"));
    if (!removed) return std::unexpected(failure(removed.error()));
    if (!*removed) return std::unexpected(ApiError(404, "No attribution input with this id on this model."));
    return no_content();
  });
}

}  // namespace

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/sessions", get_sessions},
      {"PUT", "/v1/sessions", put_sessions},
      {"GET", "/v1/attribution", get_page},
      {"POST", "/v1/attribution/models", save_model},
      {"GET", "/v1/attribution/models/{id}", get_model},
      {"PUT", "/v1/attribution/default-model", put_default},
      {"POST", "/v1/attribution/compare", post_compare},
      {"GET", "/v1/models/{id}/attribution-inputs", list_inputs},
      {"POST", "/v1/models/{id}/attribution-inputs", add_input},
      {"DELETE", "/v1/models/{id}/attribution-inputs/{input}", remove_input},
      {"POST", "/v1/attribution/journeys", post_journeys},
      {"GET", "/v1/attribution/settings", get_settings},
      {"POST", "/v1/attribution/settings", post_settings},
      {"GET", "/v1/attribution/sources/{id}/suggested-exclusions", get_suggested_exclusions},
  };
}

}  // namespace tarvo_engine::api::attribution_routes
