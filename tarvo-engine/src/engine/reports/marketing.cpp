#include "engine/reports/marketing.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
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
    name(key);
    values_->dump(value, false, false, 0);
  }
  // A text of printable ASCII without quotes or backslashes is written as
  // the serializer writes it, between quotes as it is; any other goes
  // through the serializer, which escapes and replaces.
  void put(std::string_view key, const std::string& value) {
    if (items_ || !plain(value)) return put(key, Json(value));
    name(key);
    text_->append(1, '"').append(value).append(1, '"');
  }
  void put(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return put(key, nullptr);
    put(key, *value);
  }
  void put(std::string_view key, std::int64_t value) {
    if (items_) return put(key, Json(value));
    name(key);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_->append(digits, end);
  }
  void put(std::string_view key, std::nullptr_t) {
    if (items_) return put(key, Json(nullptr));
    name(key);
    text_->append("null");
  }
  void close() { text_->push_back('}'); }

 private:
  void name(std::string_view key) {
    text_->append(first_ ? "\"" : ",\"").append(key).append("\":");
    first_ = false;
  }
  static bool plain(std::string_view text) {
    for (unsigned char c : text) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
  }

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
  out.put("id", r.id);
  out.put("channel", r.channel);
  out.put("platform", r.platform);
  out.put("accountId", r.account_id);
  out.put("campaignName", r.campaign_name);
  out.put("campaignId", r.campaign_id);
  out.put("adSetName", r.ad_set_name);
  out.put("adSetId", r.ad_set_id);
  out.put("adId", r.ad_id);
  out.put("currency", r.currency);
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
