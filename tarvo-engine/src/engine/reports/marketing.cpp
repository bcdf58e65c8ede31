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

// Writes values as JSON text at the end of a string, byte for byte as
// `dump(-1, ' ', false, replace)` writes them inside a whole answer.
using Serializer = nlohmann::detail::serializer<Json>;

// A record's keys are each written once and in order: appended without the
// object's lookup of an existing key, either to an object or, as text, to
// the end of a string (the keys are plain ASCII names, written as they are).
class Record {
 public:
  explicit Record(Json& out, std::size_t keys) : items_(&out.get_ref<Json::object_t&>()) { items_->reserve(keys); }
  Record(std::string& text, Serializer& values) : text_(&text), values_(&values) { text.push_back('{'); }
  void put(std::string_view key, Json value) {
    if (items_) {
      items_->emplace_back(std::string(key), std::move(value));
      return;
    }
    text_->append(first_ ? "\"" : ",\"").append(key).append("\":");
    first_ = false;
    values_->dump(value, false, false, 0);
  }
  void close() { text_->push_back('}'); }

 private:
  Json::object_t::Container* items_ = nullptr;
  std::string* text_ = nullptr;
  Serializer* values_ = nullptr;
  bool first_ = true;
};

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json number(const std::optional<double>& v) { return v ? number(*v) : Json(nullptr); }
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The figures shared by totals and rows, up to the platform CPA.
void platform_figures(Record& out, const MarketingTotals& t) {
  out.put("spend", number(t.spend));
  out.put("impressions", t.impressions);
  out.put("clicks", t.clicks);
  out.put("ctr", number(t.ctr));
  out.put("cpc", number(t.cpc));
  out.put("platformConversions", number(t.platform_conversions));
  out.put("platformRevenue", number(t.platform_revenue));
  out.put("platformRoas", number(t.platform_roas));
  out.put("platformCpa", number(t.platform_cpa));
}

// The figures after the platform CPA.
void attributed_figures(Record& out, const MarketingTotals& t) {
  out.put("attributedOrders", number(t.attributed_orders));
  out.put("attributedRevenue", number(t.attributed_revenue));
  out.put("attributedRoas", number(t.attributed_roas));
  out.put("attributedCpa", number(t.attributed_cpa));
  out.put("cac", number(t.cac));
  out.put("leads", t.leads);
}

void row_fields(Record& out, const MarketingRow& r) {
  out.put("key", r.key);
  out.put("label", r.label);
  out.put("id", or_null(r.id));
  out.put("channel", r.channel);
  out.put("platform", or_null(r.platform));
  out.put("accountId", or_null(r.account_id));
  out.put("campaignName", or_null(r.campaign_name));
  out.put("campaignId", or_null(r.campaign_id));
  out.put("adSetName", or_null(r.ad_set_name));
  out.put("adSetId", or_null(r.ad_set_id));
  out.put("adId", or_null(r.ad_id));
  out.put("currency", or_null(r.currency));
  platform_figures(out, r.figures);
  out.put("traffic", or_null(r.traffic));
  attributed_figures(out, r.figures);
  out.put("previousSpend", number(r.previous_spend));
  out.put("spendDeltaPct", number(r.spend_delta_pct));
  out.put("previousRevenue", number(r.previous_revenue));
  out.put("revenueDeltaPct", number(r.revenue_delta_pct));
  if (r.image) {
    out.put("image", Json{{"source", r.image->source}, {"stream", r.image->stream}, {"name", r.image->name}});
  } else {
    out.put("image", nullptr);
  }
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
  Json json = Json::object();
  Record out(json, 15);
  platform_figures(out, t);
  attributed_figures(out, t);
  return json;
}

Json to_json(const MarketingDay& d) {
  Json json = Json::object();
  Record out(json, 6);
  out.put("day", d.day);
  out.put("channel", d.channel);
  out.put("spend", number(d.spend));
  out.put("platformRevenue", number(d.platform_revenue));
  out.put("clicks", d.clicks);
  out.put("impressions", d.impressions);
  return json;
}

Json to_json(const MarketingRow& r) {
  Json json = Json::object();
  Record out(json, 33);
  row_fields(out, r);
  return json;
}

void write_rows(std::string& text, const std::vector<MarketingRow>& rows) {
  Serializer values(nlohmann::detail::output_adapter<char, std::string>(text), ' ', Json::error_handler_t::replace);
  text.push_back('[');
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) text.push_back(',');
    Record out(text, values);
    row_fields(out, rows[i]);
    out.close();
  }
  text.push_back(']');
}

}  // namespace tarvo_engine::reports::unified
