#include "engine/reports/marketing.hpp"

#include <algorithm>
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

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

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
    field(key, value, true);
  }
  void put(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return put(key, nullptr);
    put(key, *value);
  }
  void put(std::string_view key, std::int64_t value) {
    if (items_) return put(key, Json(value));
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    field(key, std::string_view(digits, end));
  }
  // A number is written as the serializer writes a double (its own
  // shortest digits, null when not finite), without making a JSON value.
  void put_number(std::string_view key, double value) {
    if (items_) return put(key, number(value));
    if (!std::isfinite(value)) return field(key, "null");
    std::array<char, 64> digits;
    auto end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
    field(key, std::string_view(digits.data(), end));
  }
  void put_number(std::string_view key, const std::optional<double>& value) {
    if (!value) return put(key, nullptr);
    put_number(key, *value);
  }
  void put(std::string_view key, std::nullptr_t) {
    if (items_) return put(key, Json(nullptr));
    field(key, "null");
  }
  void close() { text_->push_back('}'); }

 private:
  void name(std::string_view key) {
    text_->append(first_ ? "\"" : ",\"").append(key).append("\":");
    first_ = false;
  }
  // The key and a value's text (between quotes when `quoted`), appended at
  // once when they are short, as name() and the value one after the other.
  void field(std::string_view key, std::string_view value, bool quoted = false) {
    char line[160];
    if (key.size() + value.size() + 6 > sizeof line) {
      name(key);
      if (quoted) text_->push_back('"');
      text_->append(value);
      if (quoted) text_->push_back('"');
      return;
    }
    char* p = line;
    if (!first_) *p++ = ',';
    *p++ = '"';
    p = std::copy(key.begin(), key.end(), p);
    *p++ = '"';
    *p++ = ':';
    if (quoted) *p++ = '"';
    p = std::copy(value.begin(), value.end(), p);
    if (quoted) *p++ = '"';
    text_->append(line, p);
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

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The figures shared by totals and rows, up to the platform CPA.
void platform_figures(Record& out, const MarketingTotals& t) {
  out.put_number("spend", t.spend);
  out.put("impressions", t.impressions);
  out.put("clicks", t.clicks);
  out.put_number("ctr", t.ctr);
  out.put_number("cpc", t.cpc);
  out.put_number("platformConversions", t.platform_conversions);
  out.put_number("platformRevenue", t.platform_revenue);
  out.put_number("platformRoas", t.platform_roas);
  out.put_number("platformCpa", t.platform_cpa);
}

// The figures after the platform CPA.
void attributed_figures(Record& out, const MarketingTotals& t) {
  out.put_number("attributedOrders", t.attributed_orders);
  out.put_number("attributedRevenue", t.attributed_revenue);
  out.put_number("attributedRoas", t.attributed_roas);
  out.put_number("attributedCpa", t.attributed_cpa);
  out.put_number("cac", t.cac);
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
  out.put_number("previousSpend", r.previous_spend);
  out.put_number("spendDeltaPct", r.spend_delta_pct);
  out.put_number("previousRevenue", r.previous_revenue);
  out.put_number("revenueDeltaPct", r.revenue_delta_pct);
  if (r.image) {
    out.put("image", Json{{"source", r.image->source}, {"stream", r.image->stream}, {"name", r.image->name}});
  } else {
    out.put("image", nullptr);
  }
}

void day_fields(Record& out, const MarketingDay& d) {
  out.put("day", d.day);
  out.put("channel", d.channel);
  out.put_number("spend", d.spend);
  out.put_number("platformRevenue", d.platform_revenue);
  out.put("clicks", d.clicks);
  out.put("impressions", d.impressions);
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
  day_fields(out, d);
  return json;
}

Json to_json(const MarketingRow& r) {
  Json json = Json::object();
  Record out(json, 33);
  row_fields(out, r);
  return json;
}

namespace {

template <class Item, class Fields>
void write_array(std::string& text, const std::vector<Item>& items, Fields fields) {
  Serializer values(nlohmann::detail::output_adapter<char, std::string>(text), ' ', Json::error_handler_t::replace);
  text.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text.push_back(',');
    Record out(text, values);
    fields(out, items[i]);
    out.close();
  }
  text.push_back(']');
}

}  // namespace

void write_rows(std::string& text, const std::vector<MarketingRow>& rows) { write_array(text, rows, row_fields); }

void write_days(std::string& text, const std::vector<MarketingDay>& days) { write_array(text, days, day_fields); }

}  // namespace tarvo_engine::reports::unified
