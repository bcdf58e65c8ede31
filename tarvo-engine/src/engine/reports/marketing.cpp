#include "engine/reports/marketing.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo_engine::reports::unified {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::pair<std::string_view, MarketingLevel>, 4> kLevels{{
    {"channel", MarketingLevel::Channel},
    {"campaign", MarketingLevel::Campaign},
    {"ad_set", MarketingLevel::AdSet},
    {"ad", MarketingLevel::Ad},
}};

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json number(const std::optional<double>& v) { return v ? number(*v) : Json(nullptr); }
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The figures shared by totals and rows, up to the platform CPA.
void platform_figures(Json& out, const MarketingTotals& t) {
  out["spend"] = number(t.spend);
  out["impressions"] = t.impressions;
  out["clicks"] = t.clicks;
  out["ctr"] = number(t.ctr);
  out["cpc"] = number(t.cpc);
  out["platformConversions"] = number(t.platform_conversions);
  out["platformRevenue"] = number(t.platform_revenue);
  out["platformRoas"] = number(t.platform_roas);
  out["platformCpa"] = number(t.platform_cpa);
}

// The figures after the platform CPA.
void attributed_figures(Json& out, const MarketingTotals& t) {
  out["attributedOrders"] = number(t.attributed_orders);
  out["attributedRevenue"] = number(t.attributed_revenue);
  out["attributedRoas"] = number(t.attributed_roas);
  out["attributedCpa"] = number(t.attributed_cpa);
  out["cac"] = number(t.cac);
  out["leads"] = t.leads;
}

}  // namespace

std::string_view level_text(MarketingLevel level) {
  for (const auto& [text, l] : kLevels) {
    if (l == level) return text;
  }
  return "channel";
}

std::optional<MarketingLevel> parse_level(std::string_view text) {
  for (const auto& [t, l] : kLevels) {
    if (t == text) return l;
  }
  return std::nullopt;
}

Json to_json(MarketingLevel level) { return Json(std::string(level_text(level))); }

Json to_json(const MarketingTotals& t) {
  Json out = Json::object();
  platform_figures(out, t);
  attributed_figures(out, t);
  return out;
}

Json to_json(const MarketingDay& d) {
  Json out = Json::object();
  out["day"] = d.day;
  out["channel"] = d.channel;
  out["spend"] = number(d.spend);
  out["platformRevenue"] = number(d.platform_revenue);
  out["clicks"] = d.clicks;
  out["impressions"] = d.impressions;
  return out;
}

Json to_json(const MarketingRow& r) {
  Json out = Json::object();
  out["key"] = r.key;
  out["label"] = r.label;
  out["id"] = or_null(r.id);
  out["channel"] = r.channel;
  out["platform"] = or_null(r.platform);
  out["accountId"] = or_null(r.account_id);
  out["campaignName"] = or_null(r.campaign_name);
  out["campaignId"] = or_null(r.campaign_id);
  out["adSetName"] = or_null(r.ad_set_name);
  out["adSetId"] = or_null(r.ad_set_id);
  out["adId"] = or_null(r.ad_id);
  out["currency"] = or_null(r.currency);
  platform_figures(out, r.figures);
  out["traffic"] = or_null(r.traffic);
  attributed_figures(out, r.figures);
  out["previousSpend"] = number(r.previous_spend);
  out["spendDeltaPct"] = number(r.spend_delta_pct);
  out["previousRevenue"] = number(r.previous_revenue);
  out["revenueDeltaPct"] = number(r.revenue_delta_pct);
  if (r.image) {
    out["image"] = Json{{"source", r.image->source}, {"stream", r.image->stream}, {"name", r.image->name}};
  } else {
    out["image"] = nullptr;
  }
  return out;
}

}  // namespace tarvo_engine::reports::unified
