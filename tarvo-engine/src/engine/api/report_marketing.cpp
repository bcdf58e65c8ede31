// The marketing report routes: the overview, its credit by channel, the ad
// insights and the unified report.
#include <functional>

#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/api/handler.hpp"
#include "engine/api/report_routes.hpp"
#include "engine/api/report_steps.hpp"
#include "engine/api/requests.hpp"
#include "engine/attribution/report.hpp"
#include "engine/control/models.hpp"
#include "engine/reports/ad_insights.hpp"
#include "engine/reports/data.hpp"
#include "engine/reports/overview.hpp"
#include "engine/reports/unified.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::reports::unified {

const decode::Enum<MarketingLevel>& decode_shape(decode::Tag<MarketingLevel>) {
  static const decode::Enum<MarketingLevel> shape("MarketingLevel", {{"channel", MarketingLevel::Channel},
                                                                     {"campaign", MarketingLevel::Campaign},
                                                                     {"ad_set", MarketingLevel::AdSet},
                                                                     {"ad", MarketingLevel::Ad}});
  return shape;
}

const decode::Struct<UnifiedMarketingQuery>& decode_shape(decode::Tag<UnifiedMarketingQuery>) {
  using Q = UnifiedMarketingQuery;
  static const auto shape = decode::Struct<Q>("UnifiedMarketingQuery")
                                .required("from", &Q::from)
                                .required("to", &Q::to)
                                .optional("compareFrom", &Q::compare_from)
                                .optional("compareTo", &Q::compare_to)
                                // No level, left out or null: the channels.
                                .custom("level", decode::Presence::Optional,
                                        [](decode::Context& c, const decode::Node& n, Q& out) {
                                          if (decode::is_null(c, n)) return true;
                                          return decode::decode_value(c, n, out.level);
                                        })
                                .optional("parentChannel", &Q::parent_channel)
                                .optional("parentCampaignId", &Q::parent_campaign_id)
                                .optional("parentCampaignName", &Q::parent_campaign_name)
                                .optional("parentAdSetId", &Q::parent_ad_set_id)
                                .optional("parentAdSetName", &Q::parent_ad_set_name)
                                .optional("platforms", &Q::platforms)
                                .optional("accountIds", &Q::account_ids)
                                .optional("search", &Q::search)
                                .optional("attributionModelId", &Q::attribution_model_id);
  return shape;
}

}  // namespace tarvo_engine::reports::unified

namespace tarvo_engine::api::report_routes {

struct ChannelsQuery {
  std::string from;
  std::string to;
  std::optional<std::string> model;
};

const decode::Struct<ChannelsQuery>& decode_shape(decode::Tag<ChannelsQuery>) {
  static const auto shape = decode::Struct<ChannelsQuery>("ChannelsQuery")
                                .required("from", &ChannelsQuery::from)
                                .required("to", &ChannelsQuery::to)
                                .optional("model", &ChannelsQuery::model);
  return shape;
}

namespace {

using Json = nlohmann::ordered_json;
using Build = std::function<std::expected<Json, errs::Error>(EngineState&)>;
// The answer's JSON text as it is sent.
using BuildText = std::function<std::expected<std::string, errs::Error>(EngineState&)>;

// The days of a query string, or none once the refusal has been answered.
std::optional<reports::Days> read_days(Call& call) {
  auto query = read_query<ReportDays>(call);
  if (!query) return std::nullopt;
  auto days = query->parse();
  if (!days) {
    call.answer(std::unexpected(days.error()));
    return std::nullopt;
  }
  return *days;
}

// Counts the view first, so a view counts even when the build then fails.
void answer_report_text(Call call, std::string_view report, BuildText build) {
  const bool counted = counts_view(call.request);
  blocking(std::move(call), [report, counted, build = std::move(build)](Call& c) -> Outcome {
    if (counted) usage::report_viewed(c.state->usage(), c.state->control(), report);
    auto text = build(*c.state);
    if (!text) return std::unexpected(ApiError::internal(text.error()));
    return json_answer(200, std::move(*text));
  });
}

void answer_report(Call call, std::string_view report, Build build) {
  answer_report_text(std::move(call), report,
                     [build = std::move(build)](EngineState& s) -> std::expected<std::string, errs::Error> {
                       auto json = build(s);
                       if (!json) return std::unexpected(std::move(json.error()));
                       return json->dump(-1, ' ', false, Json::error_handler_t::replace);
                     });
}

void marketing_overview(Call call) {
  auto days = read_days(call);
  if (!days) return;
  answer_report(std::move(call), "marketing_overview",
                [days = *days](EngineState& s) -> std::expected<Json, errs::Error> {
                  auto built = reports::marketing_overview(s, days);
                  if (!built) return std::unexpected(std::move(built.error()));
                  return reports::to_json(*built);
                });
}

void ad_insights(Call call) {
  auto days = read_days(call);
  if (!days) return;
  answer_report(std::move(call), "ad_insights", [days = *days](EngineState& s) -> std::expected<Json, errs::Error> {
    auto built = reports::ad_insights::ad_insights(s, days);
    if (!built) return std::unexpected(std::move(built.error()));
    return reports::ad_insights::to_json(*built);
  });
}

// The comparison days: none when both are missing, the 400 when only one is given.
std::expected<std::optional<reports::Days>, ApiError> comparison(const reports::unified::UnifiedMarketingQuery& q) {
  if (!q.compare_from && !q.compare_to) return std::nullopt;
  if (!q.compare_from || !q.compare_to) {
    return std::unexpected(ApiError(400, "Both compareFrom and compareTo must be provided together."));
  }
  auto days = ReportDays{*q.compare_from, *q.compare_to}.parse();
  if (!days) return std::unexpected(days.error());
  return *days;
}

void unified_report(Call call) {
  auto body = read_body<reports::unified::UnifiedMarketingQuery>(call);
  if (!body) return;
  auto days = ReportDays{body->from, body->to}.parse();
  if (!days) return call.answer(std::unexpected(days.error()));
  auto compare = comparison(*body);
  if (!compare) return call.answer(std::unexpected(compare.error()));
  answer_report_text(std::move(call), "unified_marketing",
                     [query = std::move(*body), days = *days,
                      compare = *compare](EngineState& s) -> std::expected<std::string, errs::Error> {
                       auto built = reports::unified::unified_marketing_report(s, query, days, compare);
                       if (!built) return std::unexpected(std::move(built.error()));
                       return reports::unified::to_json_text(*built);
                     });
}

// The notices of the ad spend of the days that has no rate into the
// reporting currency; none without an ads model.
std::expected<std::vector<std::string>, errs::Error> unconverted_notices(EngineState& state,
                                                                         const reports::Days& days) {
  auto ads = control::tarvo_model(state.control(), "ads");
  if (!ads) return std::unexpected(std::move(ads.error()));
  if (!*ads) return std::vector<std::string>{};
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  return reports::unconverted_spend(state, *reader, **ads, days);
}

// Credit by channel of the model the query names (a current version id),
// else of the default one.
void channels(Call call) {
  auto query = read_query<ChannelsQuery>(call);
  if (!query) return;
  auto days = ReportDays{query->from, query->to}.parse();
  if (!days) return call.answer(std::unexpected(days.error()));
  blocking(std::move(call), [days = *days, model = query->model](Call& c) -> Outcome {
    auto report = attribution::report::channel_performance(*c.state, days.from, days.to, model);
    if (!report) return std::unexpected(ApiError::internal(report.error()));
    // Spend left without a rate into the reporting currency is in no
    // channel's spend; said first, as the overview beside it says it. An
    // answer of no rows (no model, no settings) keeps its one sentence.
    if (!report->rows.empty()) {
      auto left_out = unconverted_notices(*c.state, days);
      if (!left_out) return std::unexpected(ApiError::internal(left_out.error()));
      report->notices.insert(report->notices.begin(), left_out->begin(), left_out->end());
    }
    return json_value(200, attribution::report::to_json(*report));
  });
}

}  // namespace

std::vector<Binding> marketing_bindings() {
  return {
      {"GET", "/v1/reports/marketing-overview", marketing_overview},
      {"GET", "/v1/reports/marketing-overview/channels", channels},
      {"GET", "/v1/reports/ad-insights", ad_insights},
      {"POST", "/v1/reports/marketing/query", unified_report},
  };
}

}  // namespace tarvo_engine::api::report_routes
