#include "engine/api/google_ads_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/api/mirror_snapshot.hpp"
#include "engine/api/report_routes.hpp"
#include "engine/api/requests.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_edits/actions.hpp"
#include "engine/google_ads_pull/access.hpp"
#include "engine/google_ads_pull/locations.hpp"
#include "engine/google_ads_pull/pull.hpp"
#include "engine/google_ads_pull/type_access.hpp"
#include "engine/google_ads_stats/stats.hpp"
#include "engine/google_ads_views/fit.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::api::google_ads_routes {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kAdsManagerOff = "Ads Manager is off. Turn it on in Settings ▸ Experimental.";

bool ads_manager_on(EngineState& state) { return state.ads_manager_switch().read(state.control()); }

// The source's own `currency_code` when it is text, or the `currency` the
// connector's account choice stores, else what the last pull recorded.
Json currency(const control::sources::Source& source, const std::optional<control::google_ads::PullRecord>& pull) {
  auto config = Json::parse(source.config, nullptr, /*allow_exceptions=*/false);
  if (config.is_object()) {
    for (const char* key : {"currency_code", "currency"}) {
      auto it = config.find(key);
      if (it != config.end() && it->is_string()) return *it;
    }
  }
  if (pull && pull->currency) return *pull->currency;
  return nullptr;
}

struct LocationQuery {
  std::string query;
};

const decode::Struct<LocationQuery>& decode_shape(decode::Tag<LocationQuery>) {
  static const auto shape =
      decode::Struct<LocationQuery>("LocationQuery", decode::Unknown::Refuse).required("query", &LocationQuery::query);
  return shape;
}

// The statistics query: the level and the report days beside it, all three
// needed.
struct StatsQuery {
  std::string level;
  std::string from;
  std::string to;
};

const decode::Struct<StatsQuery>& decode_shape(decode::Tag<StatsQuery>) {
  static const auto shape = decode::Struct<StatsQuery>("StatsQuery", decode::Unknown::Skip)
                                .required("level", &StatsQuery::level)
                                .required("from", &StatsQuery::from)
                                .required("to", &StatsQuery::to);
  return shape;
}

// An edit refusal as its answer: 400, 404 or 409 with its sentence.
ApiError edit_error(const google_ads_edits::EditError& e) {
  using Kind = google_ads_edits::EditError::Kind;
  switch (e.kind) {
    case Kind::Invalid:
      return ApiError(400, e.text);
    case Kind::NotFound:
      return ApiError(404, e.text);
    case Kind::Conflict:
      return ApiError(409, e.text);
    case Kind::Internal:
      break;
  }
  return ApiError::internal(e.cause ? *e.cause : errs::Error(e.text));
}

Outcome drafts_answer(const std::expected<google_ads_edits::DraftsView, google_ads_edits::EditError>& view) {
  if (!view) return std::unexpected(edit_error(view.error()));
  return json_value(200, google_ads_edits::to_json(*view));
}

// One action on the drafts of the source the path names.
void drafts_action(Call call, std::function<std::expected<google_ads_edits::DraftsView, google_ads_edits::EditError>(
                                  EngineState&, const control::sources::Source&)>
                                  act) {
  blocking(std::move(call), [act = std::move(act)](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    return drafts_answer(act(*c.state, *source));
  });
}

void fetch_choice(Call call, bool discard) {
  blocking(std::move(call), [discard](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto outcome = google_ads_pull::choose(*c.state, *source, discard);
    if (!outcome) return std::unexpected(ApiError::internal(outcome.error()));
    switch (*outcome) {
      case google_ads_pull::ApplyOutcome::Applied:
        break;
      case google_ads_pull::ApplyOutcome::NoFetch:
        return std::unexpected(ApiError(404, "There is no new Google data to merge or discard."));
      case google_ads_pull::ApplyOutcome::AccountChanged:
        return std::unexpected(ApiError(409, "The Google Ads account changed since this Pull. Pull again."));
      case google_ads_pull::ApplyOutcome::PublishInFlight:
        return std::unexpected(ApiError(409, "Check the last submission with Google first."));
    }
    // Built after the Google Ads lock is given up.
    auto view = google_ads_edits::drafts(c.state->control(), source->id);
    if (!view) return std::unexpected(ApiError::internal(view.error()));
    return json_value(200, google_ads_edits::to_json(*view));
  });
}

}  // namespace

std::expected<control::sources::Source, ApiError> open_source(EngineState& state, std::string_view id) {
  if (!ads_manager_on(state)) return std::unexpected(ApiError(403, kAdsManagerOff));
  auto source = control::sources::source(state.control(), id);
  if (!source) return std::unexpected(ApiError::internal(source.error()));
  if (!*source || (*source)->connector != "google_ads")
    return std::unexpected(ApiError(404, "Choose a connected Google Ads source."));
  return std::move(**source);
}

std::expected<google_ads_types::TypeList, ApiError> current_types(EngineState& state) {
  if (!ads_manager_on(state)) return std::unexpected(ApiError(403, kAdsManagerOff));
  auto list = google_ads_pull::load_types(state);
  if (!list) return std::unexpected(ApiError(502, list.error().message()));
  return std::move(*list);
}

std::string google_ads_types_answer(const google_ads_types::TypeList& list) {
  decode::JsonWriter w;
  w.begin_object().member("apiVersion", list.api_version).key("resources").begin_array();
  for (const auto& [name, type] : list.resources) {
    auto editable = std::count_if(type.fields.begin(), type.fields.end(), [](const google_ads_types::FieldType& f) {
      return f.access == google_ads_types::FieldAccess::Editable;
    });
    w.begin_object()
        .member("name", name)
        .member("mutable", type.mutate.has_value())
        .member("fields", type.fields.size())
        .member("editable", static_cast<std::uint64_t>(editable))
        .end_object();
  }
  w.end_array();
  auto fitted = google_ads_views::for_types(list);
  w.key("folders").begin_array();
  for (const auto& f : fitted.folders) google_ads_views::write(w, f);
  w.end_array().key("statistics").begin_array();
  for (const auto& s : google_ads_views::catalogue().statistics) google_ads_views::write(w, s);
  w.end_array().key("views").begin_array();
  for (const auto& v : fitted.views) google_ads_views::write(w, v);
  w.end_array().end_object();
  return w.take();
}

void google_types(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto list = current_types(*c.state);
    if (!list) return std::unexpected(std::move(list.error()));
    return json_answer(200, google_ads_types_answer(*list));
  });
}

void resource_type(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto list = current_types(*c.state);
    if (!list) return std::unexpected(std::move(list.error()));
    auto it = list->resources.find(c.param("resource"));
    if (it == list->resources.end()) return std::unexpected(ApiError(404, "Google Ads has no such type."));
    return json_answer(200, google_ads_types::to_json(it->second));
  });
}

void objects_summary(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto pull = [&] {
      control::ControlDb::Hold hold(c.state->control());
      return control::google_ads::pull_record(hold.connection(), source->id);
    }();
    if (!pull) return std::unexpected(ApiError::internal(pull.error()));
    Json names = Json::object();
    if (*pull)
      for (const auto& [key, name] : (*pull)->place_names) names[key] = name;
    return json_value(200, Json{{"currency", currency(*source, *pull)}, {"placeNames", std::move(names)}});
  });
}

void objects(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto read = [&] {
      control::ControlDb::Hold hold(c.state->control());
      return control::google_ads::objects(hold.connection(), source->id, c.param("resource"));
    }();
    if (!read) return std::unexpected(ApiError::internal(read.error()));
    Json out = Json::array();
    for (const auto& o : *read) out.push_back(control::google_ads::to_json(o));
    return json_value(200, out);
  });
}

void fetch(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto snapshot = read_mirror_snapshot(c.state->control(), source->id);
    if (!snapshot) return std::unexpected(ApiError::internal(snapshot.error()));
    if (!*snapshot) return json_value(200, Json(nullptr));
    const auto& fetch = (*snapshot)->fetch;
    return json_value(200, Json{{"customerId", fetch.customer_id},
                                {"apiVersion", fetch.api_version},
                                {"fetchedAt", fetch.fetched_at},
                                {"summary", google_ads_edits::to_json((*snapshot)->summary)}});
  });
}

void drafts(Call call) {
  drafts_action(std::move(call),
                [](EngineState& state, const control::sources::Source& source)
                    -> std::expected<google_ads_edits::DraftsView, google_ads_edits::EditError> {
                  auto view = google_ads_edits::drafts(state.control(), source.id);
                  if (!view) return std::unexpected(google_ads_edits::EditError::internal(view.error()));
                  return std::move(*view);
                });
}

void edit_drafts(Call call) {
  auto body = read_body<google_ads_edits::EditRequest>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    // The source is checked first: an id that names no Google Ads source is
    // told so, not sent to Google for the type list.
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto types = current_types(*c.state);
    if (!types) return std::unexpected(std::move(types.error()));
    return drafts_answer(
        google_ads_edits::edit(c.state->control(), c.state->google_ads_lock(), source->id, *types, body));
  });
}

void undo(Call call) {
  drafts_action(std::move(call), [](EngineState& state, const control::sources::Source& source) {
    return google_ads_edits::undo(state.control(), state.google_ads_lock(), source.id);
  });
}

void redo(Call call) {
  drafts_action(std::move(call), [](EngineState& state, const control::sources::Source& source) {
    return google_ads_edits::redo(state.control(), state.google_ads_lock(), source.id);
  });
}

void revert(Call call) {
  auto body = read_body<google_ads_edits::RevertRequest>(call);
  if (!body) return;
  drafts_action(std::move(call), [body = std::move(*body)](EngineState& state, const control::sources::Source& source) {
    return google_ads_edits::revert(state.control(), state.google_ads_lock(), source.id, body);
  });
}

void pull_state(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto view = google_ads_pull::view(*c.state, source->id);
    if (!view) return std::unexpected(ApiError::internal(view.error()));
    return json_value(200, google_ads_pull::to_json(*view));
  });
}

void start_pull(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto view = google_ads_pull::view(*c.state, source->id);
    if (!view) return std::unexpected(ApiError::internal(view.error()));
    google_ads_pull::start(c.state, *source);
    view->state = GoogleAdsPull{GoogleAdsPull::Kind::Running, false, {}};
    return json_value(202, google_ads_pull::to_json(*view));
  });
}

void suggest_locations(Call call) {
  auto body = read_body<LocationQuery>(call);
  if (!body) return;
  auto query = google_ads_pull::place_query(body->query);
  if (!query) return call.answer(std::unexpected(ApiError(400, std::string(google_ads_pull::kEnterPlace))));
  blocking(std::move(call), [query = std::move(*query)](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    // Whatever goes wrong with Google, the answer is one sentence.
    auto failed = [] { return std::unexpected(ApiError(502, std::string(google_ads_pull::kPlacesFailed))); };
    auto version = google_ads_pull::api_version();
    if (!version) return failed();
    auto access = google_ads_pull::open_client(*c.state, *source);
    if (!access) return failed();
    auto post = google_ads_pull::poster(*c.state, *access, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    auto answer =
        post(*version + "/geoTargetConstants:suggest", google_ads_pull::suggest_body(query), std::chrono::seconds(20));
    if (!answer || answer->status < 200 || answer->status > 299) return failed();
    auto found = google_ads_pull::suggestions(answer->body);
    if (!found) return failed();
    return json_value(200, *found);
  });
}

void stats(Call call) {
  auto query = read_query<StatsQuery>(call);
  if (!query) return;
  auto level = google_ads_stats::level_named(query->level);
  if (!level)
    return call.answer(std::unexpected(
        ApiError(400, "Statistics are kept for campaign, ad_group, ad_group_criterion and ad_group_ad.")));
  auto days = report_routes::ReportDays{query->from, query->to}.parse();
  if (!days) return call.answer(std::unexpected(std::move(days.error())));
  blocking(std::move(call), [level = *level, days = *days](Call& c) -> Outcome {
    auto source = open_source(*c.state, c.param("id"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto read = google_ads_stats::stats(*c.state, *source, level, std::chrono::sys_days(days.from),
                                        std::chrono::sys_days(days.to));
    if (!read) return std::unexpected(ApiError::internal(read.error()));
    return json_value(200, google_ads_stats::to_json(*read));
  });
}

void merge(Call call) { fetch_choice(std::move(call), false); }
void discard(Call call) { fetch_choice(std::move(call), true); }

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/ads/google-types", google_types},
      {"GET", "/v1/ads/google-types/{resource}", resource_type},
      {"GET", "/v1/ads/google/{id}/objects", objects_summary},
      {"GET", "/v1/ads/google/{id}/objects/{resource}", objects},
      {"GET", "/v1/ads/google/{id}/fetch", fetch},
      {"GET", "/v1/ads/google/{id}/drafts", drafts},
      {"PATCH", "/v1/ads/google/{id}/drafts", edit_drafts},
      {"POST", "/v1/ads/google/{id}/drafts/undo", undo},
      {"POST", "/v1/ads/google/{id}/drafts/redo", redo},
      {"POST", "/v1/ads/google/{id}/drafts/revert", revert},
      {"GET", "/v1/ads/google/{id}/pull", pull_state},
      {"POST", "/v1/ads/google/{id}/pull", start_pull},
      {"POST", "/v1/ads/google/{id}/locations/suggest", suggest_locations},
      {"GET", "/v1/ads/google/{id}/stats", stats},
      {"POST", "/v1/ads/google/{id}/fetch/merge", merge},
      {"POST", "/v1/ads/google/{id}/fetch/discard", discard},
  };
}

}  // namespace tarvo_engine::api::google_ads_routes
