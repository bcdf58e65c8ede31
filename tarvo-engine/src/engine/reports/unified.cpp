#include "engine/reports/unified.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/reports/cells.hpp"
#include "engine/reports/unified_attribution.hpp"
#include "engine/state/engine_state.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::reports::unified {
namespace {

using Json = nlohmann::ordered_json;
using Unexpected = std::unexpected<errs::Error>;

constexpr std::array<std::string_view, 16> kColumns{
    "v_date",        "v_ad_platform",   "v_account_id",  "v_account_name",      "v_campaign_id", "v_campaign_name",
    "v_ad_group_id", "v_ad_group_name", "v_ad_id",       "v_ad_name",           "v_impressions", "v_clicks",
    "v_spend",       "v_revenue",       "v_conversions", "v_currency_reporting"};

constexpr std::string_view kChannel = "COALESCE(v_ad_platform, 'Unknown')";
constexpr std::string_view kCampaignNameOrId =
    "COALESCE(NULLIF(v_campaign_name, ''), NULLIF(CAST(v_campaign_id AS VARCHAR), ''))";
constexpr std::string_view kAdSetNameOrId =
    "COALESCE(NULLIF(v_ad_group_name, ''), NULLIF(CAST(v_ad_group_id AS VARCHAR), ''))";
constexpr std::string_view kCampaignId = "NULLIF(CAST(v_campaign_id AS VARCHAR), '')";
constexpr std::string_view kAdSetId = "NULLIF(CAST(v_ad_group_id AS VARCHAR), '')";
constexpr std::string_view kAdId = "NULLIF(CAST(v_ad_id AS VARCHAR), '')";
constexpr std::string_view kNull = "CAST(NULL AS VARCHAR)";

// The level's aggregates read the copy's rows grouped once by every column
// they name and by the periods a row lies in (see level_rows); `on_now` marks
// the groups of the report days.
constexpr std::string_view kOfNow = " FILTER (WHERE on_now)";

// The value of the expression on the group's latest day.
std::string latest(std::string_view expr) { return fmt::format("arg_max({}, last_day){}", expr, kOfNow); }
std::string highest(std::string_view expr) { return fmt::format("MAX({}){}", expr, kOfNow); }
// The one value the group holds, else NULL: MIN and MAX agree exactly when
// one distinct value is there, without the cost of counting them.
std::string only_one(std::string_view expr) {
  return fmt::format("CASE WHEN MIN({0}){1} = MAX({0}){1} THEN MAX({0}){1} END", expr, kOfNow);
}

// A level's key is its parts joined by "::"; the rows are grouped by the
// parts, so no key text is built for each ad row, only for each group.
struct LevelSql {
  std::vector<std::string> parts;
  std::string label, id, account, campaign_name, campaign_id, ad_set_name, ad_set_id, ad_id;
};

// The copied columns a level's rows are made of, besides the day and the figures.
std::vector<std::string_view> level_columns(MarketingLevel level) {
  switch (level) {
    case MarketingLevel::Channel:
      return {"v_ad_platform", "v_currency_reporting"};
    case MarketingLevel::Campaign:
      return {"v_ad_platform", "v_account_id", "v_campaign_id", "v_campaign_name", "v_currency_reporting"};
    case MarketingLevel::AdSet:
      return {"v_ad_platform", "v_account_id",    "v_campaign_id",       "v_campaign_name",
              "v_ad_group_id", "v_ad_group_name", "v_currency_reporting"};
    case MarketingLevel::Ad:
      return {"v_ad_platform",   "v_account_id", "v_campaign_id", "v_campaign_name",     "v_ad_group_id",
              "v_ad_group_name", "v_ad_id",      "v_ad_name",     "v_currency_reporting"};
  }
  return {};
}

LevelSql level_sql(MarketingLevel level) {
  const std::string account = only_one("CAST(v_account_id AS VARCHAR)");
  const std::string null(kNull);
  const std::string channel(kChannel);
  switch (level) {
    case MarketingLevel::Channel:
      return {{channel}, highest(kChannel), null, null, null, null, null, null, null};
    case MarketingLevel::Campaign:
      return {{channel, "COALESCE(NULLIF(CAST(v_campaign_id AS VARCHAR), ''), COALESCE(v_campaign_name, 'Unknown'))"},
              latest(fmt::format("COALESCE({}, 'Unknown')", kCampaignNameOrId)),
              highest(kCampaignId),
              account,
              latest(kCampaignNameOrId),
              highest(kCampaignId),
              null,
              null,
              null};
    case MarketingLevel::AdSet:
      return {{channel, "COALESCE(NULLIF(CAST(v_campaign_id AS VARCHAR), ''), '')",
               "COALESCE(NULLIF(CAST(v_ad_group_id AS VARCHAR), ''), COALESCE(v_ad_group_name, 'Unknown'))"},
              latest(fmt::format("COALESCE({}, 'Unknown')", kAdSetNameOrId)),
              highest(kAdSetId),
              account,
              highest(kCampaignNameOrId),
              highest(kCampaignId),
              latest(kAdSetNameOrId),
              highest(kAdSetId),
              null};
    case MarketingLevel::Ad:
      return {{channel, "COALESCE(NULLIF(CAST(v_ad_id AS VARCHAR), ''), COALESCE(v_ad_name, 'Unknown'))"},
              latest(fmt::format("COALESCE(NULLIF(v_ad_name, ''), {}, 'Unknown')", kAdId)),
              highest(kAdId),
              account,
              highest(kCampaignNameOrId),
              highest(kCampaignId),
              highest(kAdSetNameOrId),
              highest(kAdSetId),
              highest(kAdId)};
  }
  return {};
}

// "k0, k1": the key parts' columns.
std::string key_columns(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}k{}", i ? ", " : "", i);
  return out;
}

// The trimmed text, or none when nothing is left.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = text::trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void add_list(Filter& f, std::vector<std::string>& parts, const std::optional<std::vector<std::string>>& list,
              std::string_view column) {
  if (!list) return;
  std::string marks;
  for (const auto& v : *list) {
    auto t = given(v);
    if (!t) continue;
    marks += marks.empty() ? "?" : ", ?";
    f.values.push_back(std::move(*t));
  }
  if (!marks.empty()) parts.push_back(fmt::format("{} IN ({})", column, marks));
}

std::optional<double> ratio(double a, double b) {
  if (b == 0) return std::nullopt;
  return a / b;
}

void fill_rates(MarketingTotals& t) {
  t.ctr =
      t.impressions >= 1 ? std::optional<double>(static_cast<double>(t.clicks) / t.impressions * 100) : std::nullopt;
  t.cpc = t.clicks >= 1 ? std::optional<double>(t.spend / t.clicks) : std::nullopt;
  t.platform_roas = ratio(t.platform_revenue, t.spend);
  t.platform_cpa = t.platform_conversions > 0 ? ratio(t.spend, t.platform_conversions) : std::nullopt;
}

std::optional<double> delta_pct(double now, double before) {
  if (std::fabs(before) < std::numeric_limits<double>::epsilon()) return std::nullopt;
  return (now - before) / before * 100;
}

// What one scan of the copy gives besides the rows: the platforms of every
// copied day, the reporting currencies of the report days and the daily points.
struct CopyLists {
  std::vector<std::string> platforms;
  std::vector<std::string> currencies;
  std::vector<MarketingDay> daily;
};

// The groups of the copy by day, platform, currency and whether the rows
// pass the filter (see grouped_copy); the lists are put together from those
// few groups.
std::expected<CopyLists, errs::Error> copy_lists(duck::Connection& conn, const std::string& table, const Days& days) {
  auto rows = conn.query(
      fmt::format("SELECT strftime(day, '%Y-%m-%d'), v_ad_platform, v_currency_reporting, day BETWEEN DATE {} AND "
                  "DATE {}, kept, CAST(COALESCE(spend, 0) AS DOUBLE), CAST(COALESCE(revenue, 0) AS DOUBLE), "
                  "CAST(COALESCE(clicks, 0) AS BIGINT), CAST(COALESCE(impressions, 0) AS BIGINT) FROM {} WHERE NOT "
                  "of_level ORDER BY 1, 2 NULLS FIRST, 3 NULLS FIRST, 5",
                  sqltext::literal(day_text(days.from)), sqltext::literal(day_text(days.to)), table));
  if (!rows) return Unexpected(std::move(rows.error()));
  Cells cells(*rows);
  std::set<std::string> platforms, currencies, all_currencies;
  std::map<std::pair<std::string, std::string>, MarketingDay> daily;
  for (std::size_t r = 0; r < cells.rows(); ++r) {
    auto platform = cells.text(r, 1);
    auto currency = cells.text(r, 2);
    const bool in_days = cells.boolean(r, 3).value_or(false);
    if (platform) platforms.insert(*platform);
    if (currency) {
      all_currencies.insert(*currency);
      if (in_days) currencies.insert(*currency);
    }
    if (!in_days || !cells.boolean(r, 4).value_or(false)) continue;
    auto day = cells.text(r, 0).value_or("");
    std::string channel = platform.value_or("Unknown");
    auto& point = daily[{day, channel}];
    point.day = std::move(day);
    point.channel = std::move(channel);
    point.spend += cells.number(r, 5);
    point.platform_revenue += cells.number(r, 6);
    point.clicks += cells.count(r, 7);
    point.impressions += cells.count(r, 8);
  }
  if (cells.failure()) return Unexpected(*cells.failure());
  CopyLists out;
  out.platforms.assign(platforms.begin(), platforms.end());
  const auto& listed = currencies.empty() ? all_currencies : currencies;
  out.currencies.assign(listed.begin(), listed.end());
  out.daily.reserve(daily.size());
  for (auto& [key, point] : daily) out.daily.push_back(std::move(point));
  return out;
}

// The rows of a level on the report days and, with a comparison, on the
// comparison days.
struct LevelRows {
  std::vector<MarketingRow> now;
  std::vector<MarketingRow> before;
};

// The figures of one period, as sums over the grouped rows.
std::string period_sums(std::string_view period) {
  return fmt::format(
      "CAST(COALESCE(SUM(spend){1}, 0) AS DOUBLE) AS spend_{0}, CAST(COALESCE(SUM(impressions){1}, 0) AS BIGINT) AS "
      "impressions_{0}, CAST(COALESCE(SUM(clicks){1}, 0) AS BIGINT) AS clicks_{0}, CAST(COALESCE(SUM(conversions){1}, "
      "0) AS DOUBLE) AS conversions_{0}, CAST(COALESCE(SUM(revenue){1}, 0) AS DOUBLE) AS revenue_{0}, "
      "COALESCE(SUM(n){1}, 0) AS n_{0}",
      period, fmt::format(" FILTER (WHERE on_{})", period));
}

// Where level_rows' answer holds each period's figures (spend, impressions,
// clicks, conversions, revenue) and the count of its rows.
constexpr std::size_t kNowFigures = 12, kNowRows = 17, kBeforeFigures = 18, kBeforeRows = 23;

// The level's rows of both periods from the copy's groups by every column
// the level reads and by the periods they lie in (a day may lie in both),
// with their figures and latest day (see grouped_copy): those groups are
// grouped by the level's key. Sums, MIN, MAX and the latest day's value come
// out as they would over the rows themselves.
std::expected<LevelRows, errs::Error> level_rows(duck::Connection& conn, const std::string& table, MarketingLevel level,
                                                 const std::optional<Days>& compare, const ImageTable* images) {
  const LevelSql l = level_sql(level);
  std::string parts, key, groups;
  for (std::size_t i = 0; i < l.parts.size(); ++i) {
    parts += fmt::format("{} AS k{}, ", l.parts[i], i);
    key += fmt::format("{}k{}", i ? " || '::' || " : "", i);
    groups += fmt::format("{}{}", i ? ", " : "", i + 1);
  }
  auto rows = conn.query(
      fmt::format("WITH grouped AS (SELECT * FROM {} WHERE of_level AND in_level AND (on_now OR on_before)) "
                  "SELECT {} AS grp_key, label, id, k0 AS channel, * EXCLUDE ({}, label, id) FROM (SELECT {}{} AS "
                  "label, {} AS id, {} AS platform, {} AS account_id, {} AS campaign_name, {} AS campaign_id, "
                  "{} AS ad_set_name, {} AS ad_set_id, {} AS ad_id, {} AS currency, {}, {} FROM grouped GROUP BY {}) "
                  "ORDER BY spend_now DESC, label ASC, grp_key ASC",
                  table, key, key_columns(l.parts.size()), parts, l.label, l.id, highest("v_ad_platform"), l.account,
                  l.campaign_name, l.campaign_id, l.ad_set_name, l.ad_set_id, l.ad_id, only_one("v_currency_reporting"),
                  period_sums("now"), period_sums("before"), groups));
  if (!rows) return Unexpected(std::move(rows.error()));
  Cells cells(*rows);
  LevelRows out;
  auto figures = [&](std::size_t r, std::size_t from) {
    MarketingTotals f;
    f.spend = cells.number(r, from);
    f.impressions = cells.count(r, from + 1);
    f.clicks = cells.count(r, from + 2);
    f.platform_conversions = cells.number(r, from + 3);
    f.platform_revenue = cells.number(r, from + 4);
    return f;
  };
  for (std::size_t r = 0; r < cells.rows(); ++r) {
    if (compare && cells.count(r, kBeforeRows) > 0) {
      out.before.push_back({.key = cells.text(r, 0).value_or(""), .figures = figures(r, kBeforeFigures)});
    }
    if (cells.count(r, kNowRows) == 0) continue;
    MarketingRow row{.key = cells.text(r, 0).value_or(""),
                     .label = cells.text(r, 1).value_or(""),
                     .id = cells.text(r, 2),
                     .channel = cells.text(r, 3).value_or(""),
                     .platform = cells.text(r, 4),
                     .account_id = cells.text(r, 5),
                     .campaign_name = cells.text(r, 6),
                     .campaign_id = cells.text(r, 7),
                     .ad_set_name = cells.text(r, 8),
                     .ad_set_id = cells.text(r, 9),
                     .ad_id = cells.text(r, 10),
                     .currency = cells.text(r, 11),
                     .figures = figures(r, kNowFigures)};
    fill_rates(row.figures);
    if (images && row.platform && row.ad_id) {
      if (auto it = images->find(image_key(*row.platform, *row.ad_id)); it != images->end()) {
        row.image = MarketingImage{it->second.source, it->second.stream, it->second.name};
      }
    }
    out.now.push_back(std::move(row));
  }
  if (cells.failure()) return Unexpected(*cells.failure());
  // The comparison's rows in the order of their spend, as their totals add them.
  std::stable_sort(out.before.begin(), out.before.end(), [](const MarketingRow& a, const MarketingRow& b) {
    if (a.figures.spend != b.figures.spend) return a.figures.spend > b.figures.spend;
    return a.key < b.key;
  });
  return out;
}

// What the report keeps of the copied rows, in one scan of them: their
// groups by day, platform, currency and whether they pass the filter (`kept`;
// for the lists), and their groups by every column the level reads, by the
// periods they lie in and by whether the level counts them (`in_level`: they
// pass the filter and, at the ad level, name a real ad). `of_level` tells the
// second kind; each group has its figures, latest day and count of rows.
std::string grouped_copy(MarketingLevel level, const Days& days, const std::optional<Days>& compare,
                         const Filter& filter) {
  const std::string real_ads =
      level == MarketingLevel::Ad ? "NOT (v_ad_id IS NULL OR CAST(v_ad_id AS VARCHAR) IN ('', '0'))" : "TRUE";
  std::string columns;
  for (auto c : level_columns(level)) columns += fmt::format("{}, ", c);
  const std::string before_days = compare ? date_range_sql(*compare) : std::string("FALSE");
  return fmt::format(
      "SELECT GROUPING(day) = 1 AS of_level, day, {0}on_now, on_before, in_level, kept, MAX(v_date) AS last_day, "
      "COUNT(*) AS n, SUM(v_spend) AS spend, SUM(v_impressions) AS impressions, SUM(v_clicks) AS clicks, "
      "SUM(v_conversions) AS conversions, SUM(v_revenue) AS revenue FROM (SELECT *, CAST(v_date AS DATE) AS day, {1} "
      "AS on_now, {2} AS on_before, COALESCE(kept AND {3}, FALSE) AS in_level FROM (SELECT *, COALESCE({4}, FALSE) AS "
      "kept FROM copied)) GROUP BY GROUPING SETS ((day, v_ad_platform, v_currency_reporting, kept), ({0}on_now, "
      "on_before, in_level))",
      columns, date_range_sql(days), before_days, real_ads, filter.sql);
}

struct LeadCounts {
  std::unordered_map<std::string, std::int64_t> platform, campaign, ad;
};

// Lead tables are extras: a listing or a table that fails counts nothing.
LeadCounts lead_counts(duck::Connection& conn, const Days& days) {
  LeadCounts out;
  auto listed = conn.prepare(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND table_name LIKE '%_raw_leads'");
  if (!listed) return out;
  auto tables = listed->bind_text(1, "raw").execute();
  if (!tables) return out;
  Cells names(*tables);
  for (std::size_t t = 0; t < names.rows(); ++t) {
    auto name = names.text(t, 0);
    if (!name) continue;
    auto rows = conn.query(fmt::format(
        "SELECT LOWER(COALESCE(CAST(platform AS VARCHAR), '')), CAST(campaign_id AS VARCHAR), "
        "CAST(ad_id AS VARCHAR), COUNT(*) FROM {} WHERE CAST(created_time AS DATE) BETWEEN DATE {} AND "
        "DATE {} GROUP BY 1, 2, 3",
        sqltext::qualified("raw", *name), sqltext::literal(day_text(days.from)), sqltext::literal(day_text(days.to))));
    if (!rows) continue;
    Cells cells(*rows);
    for (std::size_t r = 0; r < cells.rows(); ++r) {
      const auto n = cells.count(r, 3);
      if (auto p = cells.text(r, 0); p && !p->empty()) out.platform[*p] += n;
      if (auto c = cells.text(r, 1); c && !c->empty()) out.campaign[text::ascii_lower(*c)] += n;
      if (auto a = cells.text(r, 2); a && !a->empty()) out.ad[text::ascii_lower(*a)] += n;
    }
  }
  return out;
}

std::int64_t count_of(const std::unordered_map<std::string, std::int64_t>& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? 0 : it->second;
}

void add_leads(std::vector<MarketingRow>& rows, MarketingLevel level, const LeadCounts& leads) {
  for (auto& row : rows) {
    switch (level) {
      case MarketingLevel::Channel:
        row.figures.leads = row.platform ? count_of(leads.platform, platform_key(*row.platform)) : 0;
        break;
      case MarketingLevel::Campaign:
        row.figures.leads = row.campaign_id ? count_of(leads.campaign, text::ascii_lower(*row.campaign_id)) : 0;
        break;
      case MarketingLevel::Ad:
        row.figures.leads = row.ad_id ? count_of(leads.ad, text::ascii_lower(*row.ad_id)) : 0;
        break;
      case MarketingLevel::AdSet:
        row.figures.leads = 0;
        break;
    }
  }
}

void compare_rows(std::vector<MarketingRow>& rows, const std::vector<MarketingRow>& before) {
  std::unordered_map<std::string, const MarketingTotals*> by_key;
  for (const auto& b : before) by_key[b.key] = &b.figures;
  for (auto& row : rows) {
    auto it = by_key.find(row.key);
    if (it == by_key.end()) continue;
    row.previous_spend = it->second->spend;
    row.previous_revenue = it->second->platform_revenue;
    row.spend_delta_pct = delta_pct(row.figures.spend, it->second->spend);
    row.revenue_delta_pct = delta_pct(row.figures.platform_revenue, it->second->platform_revenue);
  }
}

Days span_of(const Days& days, const std::optional<Days>& compare) {
  if (!compare) return days;
  return {std::min(days.from, compare->from), std::max(days.to, compare->to)};
}

std::string days_text(const std::optional<Days>& d, bool first) { return day_text(first ? d->from : d->to); }

Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// What one report asks of the copy.
struct Ask {
  const UnifiedMarketingQuery& query;
  const Days& days;
  const std::optional<Days>& compare;
  Filter filter;
  const std::vector<AdImageStream>& streams;
};

// The report's queries over the copy, in order; the comparison's rows go to
// `before`.
std::expected<void, errs::Error> read_copy(const AdsCopy& a, const Ask& ask, UnifiedMarketingReport& out,
                                           std::vector<MarketingRow>& before) {
  auto& c = a.conn;
  auto lists = copy_lists(c, a.table, ask.days);
  if (!lists) return Unexpected(std::move(lists.error()));
  out.platforms = std::move(lists->platforms);
  if (out.platforms.empty()) {
    // No copied row names a platform: the view's platforms, as ad_platforms lists them.
    auto platforms = platforms_in(c, a.view);
    if (!platforms) return Unexpected(std::move(platforms.error()));
    out.platforms = std::move(*platforms);
  }
  out.currencies = std::move(lists->currencies);
  out.daily = std::move(lists->daily);
  ImageTable images;
  if (ask.query.level == MarketingLevel::Ad) {
    auto found = ad_images(c, ask.streams);
    if (!found) return Unexpected(std::move(found.error()));
    images = std::move(*found);
  }
  auto rows = level_rows(c, a.table, ask.query.level, ask.compare, &images);
  if (!rows) return Unexpected(std::move(rows.error()));
  out.rows = std::move(rows->now);
  before = std::move(rows->before);
  add_leads(out.rows, ask.query.level, lead_counts(c, ask.days));
  return {};
}

}  // namespace

Filter filter_sql(const UnifiedMarketingQuery& q) {
  Filter f;
  std::vector<std::string> parts;
  auto one = [&](std::string condition, std::string value) {
    parts.push_back(std::move(condition));
    f.values.push_back(std::move(value));
  };
  add_list(f, parts, q.platforms, "v_ad_platform");
  add_list(f, parts, q.account_ids, "CAST(v_account_id AS VARCHAR)");
  if (auto c = given(q.parent_channel)) one(fmt::format("{} = ?", kChannel), std::move(*c));
  if (auto id = given(q.parent_campaign_id)) {
    one("CAST(v_campaign_id AS VARCHAR) = ?", std::move(*id));
  } else if (auto name = given(q.parent_campaign_name)) {
    one("COALESCE(NULLIF(v_campaign_name, ''), CAST(v_campaign_id AS VARCHAR)) = ?", std::move(*name));
  }
  if (auto id = given(q.parent_ad_set_id)) {
    one("CAST(v_ad_group_id AS VARCHAR) = ?", std::move(*id));
  } else if (auto name = given(q.parent_ad_set_name)) {
    one("COALESCE(NULLIF(v_ad_group_name, ''), CAST(v_ad_group_id AS VARCHAR)) = ?", std::move(*name));
  }
  if (auto s = given(q.search)) {
    // DuckDB lower-cases the text as it lower-cases the columns; one value per
    // searched column.
    constexpr std::string_view kLike = "LIKE '%' || LOWER(?) || '%'";
    parts.push_back(
        fmt::format("(LOWER(COALESCE(v_ad_platform, '')) {0} OR LOWER(COALESCE(v_campaign_name, '')) {0} OR "
                    "LOWER(COALESCE(v_ad_group_name, '')) {0} OR LOWER(COALESCE(v_ad_name, '')) {0})",
                    kLike));
    for (int i = 0; i < 4; ++i) f.values.push_back(*s);
  }
  if (parts.empty()) {
    f.sql = "TRUE";
    return f;
  }
  for (const auto& p : parts) {
    if (!f.sql.empty()) f.sql += " AND ";
    f.sql += p;
  }
  return f;
}

std::string platform_key(std::string_view text) {
  const std::string t = text::ascii_lower(text::trim_unicode(text));
  constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKeys{{{"google", "google"},
                                                                                {"meta", "meta"},
                                                                                {"facebook", "meta"},
                                                                                {"linkedin", "linkedin"},
                                                                                {"tiktok", "tiktok"},
                                                                                {"snap", "snap"},
                                                                                {"amazon", "amazon"}}};
  for (const auto& [part, key] : kKeys) {
    if (t.find(part) != std::string::npos) return std::string(key);
  }
  return t;
}

MarketingTotals totals_of(const std::vector<MarketingRow>& rows) {
  MarketingTotals t;
  bool any_orders = false, any_revenue = false;
  double orders = 0, revenue = 0;
  for (const auto& r : rows) {
    t.spend += r.figures.spend;
    t.impressions += r.figures.impressions;
    t.clicks += r.figures.clicks;
    t.platform_conversions += r.figures.platform_conversions;
    t.platform_revenue += r.figures.platform_revenue;
    t.leads += r.figures.leads;
    if (r.figures.attributed_orders) any_orders = true, orders += *r.figures.attributed_orders;
    if (r.figures.attributed_revenue) any_revenue = true, revenue += *r.figures.attributed_revenue;
  }
  fill_rates(t);
  if (any_orders) t.attributed_orders = orders;
  if (any_revenue) {
    t.attributed_revenue = revenue;
    t.attributed_roas = ratio(revenue, t.spend);
  }
  if (any_orders && orders > 0) t.attributed_cpa = t.spend / orders;
  return t;
}

std::vector<std::string_view> copied_columns(const UnifiedMarketingQuery& q) {
  std::set<std::string_view> read{"v_date",  "v_ad_platform", "v_impressions", "v_clicks",
                                  "v_spend", "v_revenue",     "v_conversions", "v_currency_reporting"};
  for (auto c : level_columns(q.level)) read.insert(c);
  if (q.account_ids) read.insert("v_account_id");
  if (q.parent_campaign_id || q.parent_campaign_name) read.insert({"v_campaign_id", "v_campaign_name"});
  if (q.parent_ad_set_id || q.parent_ad_set_name) read.insert({"v_ad_group_id", "v_ad_group_name"});
  if (q.search) read.insert({"v_campaign_name", "v_ad_group_name", "v_ad_name"});
  std::vector<std::string_view> out;
  for (auto c : kColumns) {
    if (read.contains(c)) out.push_back(c);
  }
  return out;
}

std::expected<UnifiedMarketingReport, errs::Error> unified_marketing_report(api::EngineState& state,
                                                                            const UnifiedMarketingQuery& query,
                                                                            const Days& days,
                                                                            const std::optional<Days>& compare,
                                                                            std::chrono::milliseconds limit) {
  UnifiedMarketingReport out;
  out.from = day_text(days.from);
  out.to = day_text(days.to);
  if (compare) {
    out.compare_from = days_text(compare, true);
    out.compare_to = days_text(compare, false);
  }
  out.level = query.level;
  auto sources = ad_sources(state);
  if (!sources) return Unexpected(std::move(sources.error()));
  out.ad_sources = std::move(*sources);
  std::vector<AdImageStream> streams;
  if (query.level == MarketingLevel::Ad) {
    auto s = ad_image_streams(state);
    if (!s) return Unexpected(std::move(s.error()));
    streams = std::move(*s);
  }
  const Ask ask{query, days, compare, filter_sql(query), streams};
  std::vector<MarketingRow> before;
  const auto columns = copied_columns(query);
  const std::string shape = grouped_copy(query.level, days, compare, ask.filter);
  auto ran = with_ads_copy(
      state,
      {.columns = columns,
       .copy_days = span_of(days, compare),
       .report_days = days,
       .limit = limit,
       .shape = shape,
       .values = ask.filter.values},
      [&](const AdsCopy& a) { return read_copy(a, ask, out, before); }, out.notices);
  if (!ran) return Unexpected(std::move(ran.error()));
  out.available = *ran;
  if (out.available && compare) {
    out.compare_totals = totals_of(before);
    compare_rows(out.rows, before);
  }
  add_attribution(state, query, days, out);
  out.totals = totals_of(out.rows);
  return out;
}

namespace {

// Everything of the answer up to its rows, which come last.
Json head_json(const UnifiedMarketingReport& r) {
  Json out = Json::object();
  out["from"] = r.from;
  out["to"] = r.to;
  out["compareFrom"] = optional_text(r.compare_from);
  out["compareTo"] = optional_text(r.compare_to);
  out["available"] = r.available;
  out["adSources"] = r.ad_sources;
  out["platforms"] = r.platforms;
  out["currencies"] = r.currencies;
  out["level"] = to_json(r.level);
  Json models = Json::array();
  for (const auto& m : r.attribution_models) {
    models.push_back(Json{{"id", m.id}, {"name", m.name}, {"lookbackDays", m.lookback_days}});
  }
  out["attributionModels"] = std::move(models);
  out["selectedAttributionModelId"] = optional_text(r.selected_attribution_model_id);
  out["conversionEvent"] = optional_text(r.conversion_event);
  out["notices"] = r.notices;
  out["totals"] = to_json(r.totals);
  out["compareTotals"] = r.compare_totals ? to_json(*r.compare_totals) : Json(nullptr);
  Json daily = Json::array();
  for (const auto& d : r.daily) daily.push_back(to_json(d));
  out["daily"] = std::move(daily);
  return out;
}

}  // namespace

Json to_json(const UnifiedMarketingReport& r) {
  Json out = head_json(r);
  Json rows = Json::array();
  for (const auto& row : r.rows) rows.push_back(to_json(row));
  out["rows"] = std::move(rows);
  return out;
}

std::string to_json_text(const UnifiedMarketingReport& r) {
  // The head is an object of several keys: its closing brace gives way to
  // the rows, written straight as text.
  std::string text = head_json(r).dump(-1, ' ', false, Json::error_handler_t::replace);
  text.pop_back();
  text += ",\"rows\":";
  write_rows(text, r.rows);
  text.push_back('}');
  return text;
}

}  // namespace tarvo_engine::reports::unified
