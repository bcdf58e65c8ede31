#include "engine/reports/unified.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/sources.hpp"
#include "engine/reports/cells.hpp"
#include "engine/reports/unified_attribution.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/manifest/manifest.hpp"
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

// How a level row takes a text from its groups of the report days: the
// highest value, the value of the latest day (the highest of that day's
// values when it holds two), or the one value they all hold (none when they
// hold two). NULLs are passed over, as MAX, arg_max and MIN pass them over.
enum class Pick { Highest, Latest, OnlyOne };

// A text of a level row: an expression over a group's columns and how the
// row picks it; an empty expression is none.
struct Field {
  std::string expr;
  Pick pick = Pick::Highest;
};

// A level's key is its parts joined by "::"; the row's texts, in the order
// of MarketingRow: label, id, account, campaign name and id, ad set name and
// id, ad id.
struct LevelSql {
  std::vector<std::string> parts;
  std::array<Field, 8> fields;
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
  auto highest = [](std::string_view expr) { return Field{std::string(expr), Pick::Highest}; };
  auto latest = [](std::string_view expr) { return Field{std::string(expr), Pick::Latest}; };
  const Field account{"CAST(v_account_id AS VARCHAR)", Pick::OnlyOne};
  const Field none{};
  const std::string channel(kChannel);
  switch (level) {
    case MarketingLevel::Channel:
      return {{channel}, {highest(kChannel), none, none, none, none, none, none, none}};
    case MarketingLevel::Campaign:
      return {{channel, "COALESCE(NULLIF(CAST(v_campaign_id AS VARCHAR), ''), COALESCE(v_campaign_name, 'Unknown'))"},
              {latest(fmt::format("COALESCE({}, 'Unknown')", kCampaignNameOrId)), highest(kCampaignId), account,
               latest(kCampaignNameOrId), highest(kCampaignId), none, none, none}};
    case MarketingLevel::AdSet:
      return {{channel, "COALESCE(NULLIF(CAST(v_campaign_id AS VARCHAR), ''), '')",
               "COALESCE(NULLIF(CAST(v_ad_group_id AS VARCHAR), ''), COALESCE(v_ad_group_name, 'Unknown'))"},
              {latest(fmt::format("COALESCE({}, 'Unknown')", kAdSetNameOrId)), highest(kAdSetId), account,
               highest(kCampaignNameOrId), highest(kCampaignId), latest(kAdSetNameOrId), highest(kAdSetId), none}};
    case MarketingLevel::Ad:
      return {{channel, "COALESCE(NULLIF(CAST(v_ad_id AS VARCHAR), ''), COALESCE(v_ad_name, 'Unknown'))"},
              {latest(fmt::format("COALESCE(NULLIF(v_ad_name, ''), {}, 'Unknown')", kAdId)), highest(kAdId), account,
               highest(kCampaignNameOrId), highest(kCampaignId), highest(kAdSetNameOrId), highest(kAdSetId),
               highest(kAdId)}};
  }
  return {};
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

// What the report keeps of the view's rows of the copied days, in one scan
// of them: their groups by day, platform, currency and whether they pass the
// filter (`kept`; for the lists), and their groups by every column the level
// reads, by the periods they lie in and by whether the level counts them
// (`in_level`: they pass the filter and, at the ad level, name a real ad).
// `of_level` tells the second kind; each group has its figures, latest day
// and count of rows. The lists' groups are also apart by the currency code
// of their spend as the rows write it (`code`).
std::string grouped_sql(MarketingLevel level, const Days& days, const std::optional<Days>& compare,
                        const Filter& filter) {
  const std::string real_ads =
      level == MarketingLevel::Ad ? "NOT (v_ad_id IS NULL OR CAST(v_ad_id AS VARCHAR) IN ('', '0'))" : "TRUE";
  std::string columns;
  for (auto c : level_columns(level)) columns += fmt::format("{}, ", c);
  const std::string before_days = compare ? date_range_sql(*compare) : std::string("FALSE");
  return fmt::format(
      "SELECT GROUPING(day) = 1 AS of_level, day, {0}on_now, on_before, in_level, kept, MAX(v_date) AS last_day, "
      "COUNT(*) AS n, SUM(v_spend) AS spend, SUM(v_impressions) AS impressions, SUM(v_clicks) AS clicks, "
      "SUM(v_conversions) AS conversions, SUM(v_revenue) AS revenue, code FROM (SELECT *, CAST(v_date AS DATE) AS day, "
      "COALESCE(v_currency_source, v_currency_reporting) AS code, {1} "
      "AS on_now, {2} AS on_before, COALESCE(kept AND {3}, FALSE) AS in_level FROM (SELECT *, COALESCE({4}, FALSE) AS "
      "kept FROM copied)) GROUP BY GROUPING SETS ((day, v_ad_platform, v_currency_reporting, code, kept), ({0}on_now, "
      "on_before, in_level))",
      columns, date_range_sql(days), before_days, real_ads, filter.sql);
}

// Where the answer of report_sql holds each cell. Both kinds of group give
// the platform, the currency and the figures; a group of the lists its day
// (text), whether the day is a report day and `kept`; a group of the level
// its periods, its latest day (the view's own type), its key, its channel,
// the code of a list group's spend and the level's texts (LevelSql's
// fields) from kFields on.
enum Column : std::size_t {
  kOfLevel,
  kDay,
  kPlatform,
  kCurrency,
  kInDays,
  kKept,
  kSpend,
  kRevenue,
  kClicks,
  kImpressions,
  kConversions,
  kRows,
  kOnNow,
  kOnBefore,
  kLastDay,
  kKey,
  kChannelColumn,
  kCode,
  kFields,
};

// The one statement of the report's figures: the groups of grouped_sql over
// the view's rows of the copied days, each with the expressions the report
// reads of it; the level's groups are those the level counts, on either
// period's days.
std::string report_sql(const LevelSql& l, std::string_view grouped, std::string_view view,
                       std::span<const std::string_view> columns, const Days& copied, const Days& days) {
  std::string read;
  for (auto c : columns) read += fmt::format("{}{}", read.empty() ? "" : ", ", sqltext::identifier(c));
  // The spend's own currency, for the lists' currency codes.
  read += ", v_currency_source";
  std::string key;
  for (std::size_t i = 0; i < l.parts.size(); ++i) key += fmt::format("{}{}", i ? " || '::' || " : "", l.parts[i]);
  std::string fields;
  for (const auto& f : l.fields) fields += fmt::format(", {}", f.expr.empty() ? kNull : std::string_view(f.expr));
  return fmt::format(
      "WITH copied AS (SELECT {} FROM {} WHERE {}), grouped AS ({}) SELECT of_level, strftime(day, '%Y-%m-%d'), "
      "v_ad_platform, v_currency_reporting, day BETWEEN DATE {} AND DATE {}, kept, CAST(spend AS DOUBLE), "
      "CAST(revenue AS DOUBLE), CAST(clicks AS BIGINT), CAST(impressions AS BIGINT), CAST(conversions AS DOUBLE), n, "
      "on_now, on_before, last_day, {}, {}, code{} FROM grouped WHERE NOT of_level OR "
      "(in_level AND (on_now OR on_before))",
      read, view, date_range_sql(copied), grouped, sqltext::literal(day_text(days.from)),
      sqltext::literal(day_text(days.to)), key, l.parts.front(), fields);
}

// One group of the lists, as read.
struct ListGroup {
  std::string day;
  std::optional<std::string> platform, currency;
  std::optional<std::string> code;  // of the currency of its spend, as the rows write it
  bool in_days = false, kept = false;
  double spend = 0, revenue = 0;
  std::int64_t clicks = 0, impressions = 0;
};

// A group's latest day as DuckDB orders the view's day: a DATE by its days,
// the TIMESTAMP kinds by their counts, a VARCHAR by its bytes.
struct Day {
  std::int64_t number = 0;
  std::string_view text;
};

bool is_day_type(duck::Type t) {
  switch (t) {
    case duck::Type::Date:
    case duck::Type::Timestamp:
    case duck::Type::TimestampS:
    case duck::Type::TimestampMs:
    case duck::Type::TimestampNs:
    case duck::Type::TimestampTz:
    case duck::Type::Varchar:
      return true;
    default:
      return false;
  }
}

Day day_of(const duck::Vector& v, std::size_t row) {
  switch (v.type()) {
    case duck::Type::Date:
      return {v.days(row), {}};
    case duck::Type::Varchar:
      return {0, v.bytes(row)};
    default:
      return {v.count(row), {}};
  }
}

// A text a level row picks from its groups (see Pick).
struct Picked {
  std::string value;     // the highest, the latest or the one
  std::string other;     // OnlyOne: the lowest; Latest: the value's day when days are texts
  std::int64_t day = 0;  // Latest: the value's day
  bool some = false;

  void take(Pick pick, std::string_view text, const Day& on) {
    if (!some) {
      some = true;
      value.assign(text);
      if (pick == Pick::OnlyOne) other.assign(text);
      if (pick == Pick::Latest) day = on.number, other.assign(on.text);
      return;
    }
    switch (pick) {
      case Pick::Highest:
        if (text > value) value.assign(text);
        break;
      case Pick::Latest:
        // Groups come in any order: a day of two names is named alike on every run.
        if (on.number > day || (on.number == day && (on.text > other || (on.text == other && text > value)))) {
          value.assign(text), day = on.number, other.assign(on.text);
        }
        break;
      case Pick::OnlyOne:
        if (text > value) value.assign(text);
        if (text < other) other.assign(text);
        break;
    }
  }
  std::optional<std::string> result(Pick pick) && {
    if (!some || (pick == Pick::OnlyOne && value != other)) return std::nullopt;
    return std::move(value);
  }
};

// The figures of one period of a level row, added up over its groups.
struct Sums {
  double spend = 0, conversions = 0, revenue = 0;
  std::int64_t impressions = 0, clicks = 0, rows = 0;

  MarketingTotals totals() const {
    MarketingTotals t;
    t.spend = spend;
    t.impressions = impressions;
    t.clicks = clicks;
    t.platform_conversions = conversions;
    t.platform_revenue = revenue;
    return t;
  }
};

// The groups of one level row, added up.
struct LevelGroup {
  std::string key, channel;
  std::array<Picked, 10> texts;  // LevelSql's fields, then the platform and the currency
  Sums now, before;
};

constexpr std::size_t kPlatformText = 8, kCurrencyText = 9;

// What the report reads of its groups: the lists' groups and the level's
// rows (a deque: a row stays where it is while more are added).
struct Groups {
  std::vector<ListGroup> lists;
  std::deque<LevelGroup> level;
};

bool is_text(duck::Type t) { return t == duck::Type::Varchar; }

std::optional<std::string> optional_string(std::optional<std::string_view> t) {
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// The report's groups, read as DuckDB makes them: the lists' groups as they
// are, the level's groups added up by key as the SQL aggregates would add
// them (sums, MAX, arg_max by the latest day, MIN = MAX).
std::expected<Groups, errs::Error> read_groups(duck::Connection& conn, std::string_view sql,
                                               std::span<const std::string> values, const LevelSql& l) {
  auto st = conn.prepare(sql);
  if (!st) return Unexpected(std::move(st.error()));
  for (std::size_t i = 0; i < values.size(); ++i) st->bind_text(i + 1, values[i]);
  auto stream = st->stream_after_run();
  if (!stream) return Unexpected(std::move(stream.error()));
  // The casts fix every type but the view's own platform and currency,
  // which must be texts, as the report reads them.
  for (std::size_t c : {std::size_t{kPlatform}, std::size_t{kCurrency}}) {
    if (!is_text(stream->type(c))) {
      return Unexpected(errs::Error(fmt::format("column {} (\"{}\") is {}, not VARCHAR", c, stream->columns()[c],
                                                duck::name_of(stream->type(c)))));
    }
  }
  if (!is_day_type(stream->type(kLastDay))) {
    return Unexpected(errs::Error(fmt::format("the ads view's v_date is {}, not a DATE, TIMESTAMP or VARCHAR",
                                              duck::name_of(stream->type(kLastDay)))));
  }
  Groups out;
  // By the key each group keeps (a deque's element stays where it is).
  std::unordered_map<std::string_view, LevelGroup*> by_key;
  auto text = [](const duck::Vector& v, std::size_t r) -> std::optional<std::string_view> {
    if (v.is_null(r)) return std::nullopt;
    return v.bytes(r);
  };
  auto yes = [](const duck::Vector& v, std::size_t r) { return !v.is_null(r) && v.boolean(r); };
  auto number = [](const duck::Vector& v, std::size_t r) { return v.is_null(r) ? 0.0 : v.float64(r); };
  auto count = [](const duck::Vector& v, std::size_t r) -> std::int64_t { return v.is_null(r) ? 0 : v.int64(r); };
  while (true) {
    auto more = stream->next();
    if (!more) return Unexpected(std::move(more.error()));
    if (!*more) break;
    const auto& s = *stream;
    const duck::Vector &of_level = s.column(kOfLevel), &platforms = s.column(kPlatform),
                       &currencies = s.column(kCurrency), &spend = s.column(kSpend), &revenue = s.column(kRevenue),
                       &clicks = s.column(kClicks), &impressions = s.column(kImpressions),
                       &conversions = s.column(kConversions), &rows = s.column(kRows), &on_now = s.column(kOnNow),
                       &on_before = s.column(kOnBefore), &keys = s.column(kKey);
    auto add = [&](Sums& t, std::size_t r) {
      t.spend += number(spend, r);
      t.impressions += count(impressions, r);
      t.clicks += count(clicks, r);
      t.conversions += number(conversions, r);
      t.revenue += number(revenue, r);
      t.rows += count(rows, r);
    };
    for (std::size_t r = 0; r < s.rows(); ++r) {
      auto platform = text(platforms, r);
      auto currency = text(currencies, r);
      if (!of_level.boolean(r)) {
        out.lists.push_back({.day = std::string(text(s.column(kDay), r).value_or("")),
                             .platform = platform ? std::optional<std::string>(*platform) : std::nullopt,
                             .currency = currency ? std::optional<std::string>(*currency) : std::nullopt,
                             .code = optional_string(text(s.column(kCode), r)),
                             .in_days = yes(s.column(kInDays), r),
                             .kept = yes(s.column(kKept), r),
                             .spend = number(spend, r),
                             .revenue = number(revenue, r),
                             .clicks = count(clicks, r),
                             .impressions = count(impressions, r)});
        continue;
      }
      const std::string_view key = text(keys, r).value_or("");
      auto it = by_key.find(key);
      if (it == by_key.end()) {
        LevelGroup& made = out.level.emplace_back();
        made.key.assign(key);
        made.channel.assign(text(s.column(kChannelColumn), r).value_or(""));
        it = by_key.emplace(std::string_view(made.key), &made).first;
      }
      LevelGroup& g = *it->second;
      if (yes(on_before, r)) add(g.before, r);
      if (!yes(on_now, r)) continue;
      add(g.now, r);
      // A group of the level has rows on the report days, so a latest day.
      const Day latest = day_of(s.column(kLastDay), r);
      for (std::size_t f = 0; f < l.fields.size(); ++f) {
        if (l.fields[f].expr.empty()) continue;
        if (auto t = text(s.column(kFields + f), r)) g.texts[f].take(l.fields[f].pick, *t, latest);
      }
      if (platform) g.texts[kPlatformText].take(Pick::Highest, *platform, latest);
      if (currency) g.texts[kCurrencyText].take(Pick::OnlyOne, *currency, latest);
    }
  }
  return out;
}

// What the report's groups give besides the rows: the platforms of every
// copied day, the reporting currencies of the report days and the daily points.
struct CopyLists {
  std::vector<std::string> platforms;
  std::vector<std::string> currencies;
  std::vector<MarketingDay> daily;
  // The currency codes of the spend the figures add up, sorted.
  std::vector<std::string> codes;
};

// A currency code in upper case without the blanks around it; empty for
// none.
std::string listed_code(const std::optional<std::string>& code) {
  if (!code) return {};
  const auto first = code->find_first_not_of(' ');
  if (first == std::string::npos) return {};
  std::string out = code->substr(first, code->find_last_not_of(' ') - first + 1);
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The lists, put together from their few groups in the order of day,
// platform, currency and currency code (none first) and `kept`, so that the
// points add alike on every run.
CopyLists copy_lists(std::vector<ListGroup>& groups) {
  std::sort(groups.begin(), groups.end(), [](const ListGroup& a, const ListGroup& b) {
    if (a.day != b.day) return a.day < b.day;
    if (a.platform != b.platform) return a.platform < b.platform;  // none first
    if (a.currency != b.currency) return a.currency < b.currency;
    if (a.code != b.code) return a.code < b.code;
    return a.kept < b.kept;
  });
  std::set<std::string> platforms, currencies, all_currencies;
  std::map<std::pair<std::string, std::string>, MarketingDay> daily;
  // The currency codes of the spend the report's figures add up: that of
  // the report days that passes the filter.
  std::set<std::string> codes;
  for (auto& g : groups) {
    if (g.platform) platforms.insert(*g.platform);
    if (g.in_days && g.kept && g.spend != 0) {
      // Named as the days' currencies are listed: upper case, without the
      // blanks around it, the reporting currency's for an empty one.
      auto code = listed_code(g.code);
      if (code.empty()) code = listed_code(g.currency);
      if (!code.empty()) codes.insert(std::move(code));
    }
    if (g.currency) {
      all_currencies.insert(*g.currency);
      if (g.in_days) currencies.insert(*g.currency);
    }
    if (!g.in_days || !g.kept) continue;
    std::string channel = g.platform.value_or("Unknown");
    auto& point = daily[{g.day, channel}];
    point.day = g.day;
    point.channel = std::move(channel);
    point.spend += g.spend;
    point.platform_revenue += g.revenue;
    point.clicks += g.clicks;
    point.impressions += g.impressions;
  }
  CopyLists out;
  out.platforms.assign(platforms.begin(), platforms.end());
  const auto& listed = currencies.empty() ? all_currencies : currencies;
  out.currencies.assign(listed.begin(), listed.end());
  out.codes.assign(codes.begin(), codes.end());
  out.daily.reserve(daily.size());
  for (auto& [key, point] : daily) out.daily.push_back(std::move(point));
  return out;
}

// A row of the comparison days: what the report's rows are compared with;
// its key is kept by its report row or, without one, by its group.
struct Compared {
  const std::string* key;
  MarketingTotals figures;
};

// The rows of a level on the report days, each with its comparison's
// figures, and with a comparison the totals of its days.
struct LevelRows {
  std::vector<MarketingRow> now;
  std::optional<MarketingTotals> compare_totals;
};

MarketingTotals totals_of(const std::vector<Compared>& rows);

// Whether a spend comes first in a descending order, as DuckDB orders a
// DOUBLE: NaN above every number, -0 and 0 alike.
bool spends_more(double a, double b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}

// The level's rows of the report days by spend (descending), label and key,
// each with the figures of its key on the comparison days; the comparison's
// totals add the rows of those days in the order of their spend and key.
LevelRows level_rows(std::deque<LevelGroup>& groups, const LevelSql& l, const std::optional<Days>& compare,
                     const ImageTable* images) {
  // Each group's spend beside it, so that the order reads a group itself
  // only when two spends tie.
  struct Ranked {
    double spend;
    LevelGroup* group;
  };
  std::vector<Ranked> order;
  order.reserve(groups.size());
  for (auto& g : groups) order.push_back({g.now.spend, &g});
  // A row of the comparison alone has no label: those come last.
  std::sort(order.begin(), order.end(), [&](const Ranked& ra, const Ranked& rb) {
    if (spends_more(ra.spend, rb.spend)) return true;
    if (spends_more(rb.spend, ra.spend)) return false;
    const LevelGroup* a = ra.group;
    const LevelGroup* b = rb.group;
    const Picked& la = a->texts[0];
    const Picked& lb = b->texts[0];
    if (la.some != lb.some) return la.some;
    if (la.some && la.value != lb.value) return la.value < lb.value;
    return a->key < b->key;
  });
  LevelRows out;
  // Reserved, so that a row's key stays where its comparison points at it.
  out.now.reserve(order.size());
  std::vector<Compared> before;
  for (const Ranked& ranked : order) {
    LevelGroup* g = ranked.group;
    const bool compared = compare && g->before.rows > 0;
    if (g->now.rows == 0) {
      if (compared) before.push_back({.key = &g->key, .figures = g->before.totals()});
      continue;
    }
    auto pick = [&](std::size_t f) { return std::move(g->texts[f]).result(l.fields[f].pick); };
    MarketingRow row{.key = std::move(g->key),
                     .label = pick(0).value_or(""),
                     .id = pick(1),
                     .channel = std::move(g->channel),
                     .platform = std::move(g->texts[kPlatformText]).result(Pick::Highest),
                     .account_id = pick(2),
                     .campaign_name = pick(3),
                     .campaign_id = pick(4),
                     .ad_set_name = pick(5),
                     .ad_set_id = pick(6),
                     .ad_id = pick(7),
                     .currency = std::move(g->texts[kCurrencyText]).result(Pick::OnlyOne),
                     .figures = g->now.totals()};
    fill_rates(row.figures);
    if (images && !images->empty() && row.platform && row.ad_id) {
      if (auto it = images->find(image_key(*row.platform, *row.ad_id)); it != images->end()) {
        row.image = MarketingImage{it->second.source, it->second.stream, it->second.name};
      }
    }
    if (compared) {
      // The row of the same key on the comparison days.
      const Sums& b = g->before;
      row.previous_spend = b.spend;
      row.previous_revenue = b.revenue;
      row.spend_delta_pct = delta_pct(row.figures.spend, b.spend);
      row.revenue_delta_pct = delta_pct(row.figures.platform_revenue, b.revenue);
    }
    out.now.push_back(std::move(row));
    if (compared) before.push_back({.key = &out.now.back().key, .figures = g->before.totals()});
  }
  if (!compare) return out;
  // The comparison's rows in the order of their spend, as their totals add them.
  std::stable_sort(before.begin(), before.end(), [](const Compared& a, const Compared& b) {
    if (a.figures.spend != b.figures.spend) return a.figures.spend > b.figures.spend;
    return *a.key < *b.key;
  });
  out.compare_totals = totals_of(before);
  return out;
}

struct LeadCounts {
  std::unordered_map<std::string, std::int64_t> platform, campaign, ad;
};

// The schema of the leads tables every ad connector's lead stream writes.
constexpr std::string_view kLeadsSchema = "leads/source/raw_leads";

// The raw tables the sources' lead streams land in. A lead stream's table
// is named after the stream ("google_ads_…_leads"), not "…_raw_leads", so
// the listing by name alone never found the leads an ad source synced.
std::vector<std::string> lead_stream_tables(api::EngineState& state) {
  std::vector<std::string> out;
  auto sources = control::sources::sources(state.control());
  if (!sources) return out;
  for (const auto& source : *sources) {
    auto connector = tarvo_ingest::catalog::find(source.connector);
    if (!connector) continue;
    const std::string name = connector->info().id;
    for (const auto& [stream, spec] : connector->manifest.streams) {
      if (spec.output.schema != kLeadsSchema) continue;
      out.push_back(tarvo_ingest::duckdb::raw_table_name(name, source.id, spec.output.table_suffix.value_or(stream)));
    }
  }
  return out;
}

// The lead tables: those named "…_raw_leads", then those of the sources'
// lead streams that exist, each once.
std::vector<std::string> lead_tables(duck::Connection& conn, const std::vector<std::string>& streams) {
  std::vector<std::string> out;
  auto listed = conn.prepare(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND table_name LIKE '%_raw_leads'");
  if (!listed) return out;
  auto tables = listed->bind_text(1, "raw").execute();
  if (!tables) return out;
  Cells names(*tables);
  std::set<std::string> seen;
  for (std::size_t t = 0; t < names.rows(); ++t) {
    if (auto name = names.text(t, 0); name && seen.insert(*name).second) out.push_back(std::move(*name));
  }
  for (const auto& table : streams) {
    if (seen.contains(table)) continue;
    auto exists =
        conn.prepare("SELECT count(*) > 0 FROM information_schema.tables WHERE table_schema = ? AND table_name = ?");
    if (!exists) continue;
    auto found = exists->bind_text(1, "raw").bind_text(2, table).execute();
    if (!found) continue;
    auto there = found->boolean(0, 0);
    if (there && there->value_or(false) && seen.insert(table).second) out.push_back(table);
  }
  return out;
}

// Lead tables are extras: a listing or a table that fails counts nothing.
LeadCounts lead_counts(duck::Connection& conn, const Days& days, const std::vector<std::string>& streams) {
  LeadCounts out;
  for (const auto& table : lead_tables(conn, streams)) {
    auto rows = conn.query(fmt::format(
        "SELECT LOWER(COALESCE(CAST(platform AS VARCHAR), '')), CAST(campaign_id AS VARCHAR), "
        "CAST(ad_id AS VARCHAR), COUNT(*) FROM {} WHERE CAST(created_time AS DATE) BETWEEN DATE {} AND "
        "DATE {} GROUP BY 1, 2, 3",
        sqltext::qualified("raw", table), sqltext::literal(day_text(days.from)), sqltext::literal(day_text(days.to))));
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
  // A row's key text is made only when there are leads to look it up in.
  for (auto& row : rows) {
    switch (level) {
      case MarketingLevel::Channel:
        row.figures.leads =
            row.platform && !leads.platform.empty() ? count_of(leads.platform, platform_key(*row.platform)) : 0;
        break;
      case MarketingLevel::Campaign:
        row.figures.leads = row.campaign_id && !leads.campaign.empty()
                                ? count_of(leads.campaign, text::ascii_lower(*row.campaign_id))
                                : 0;
        break;
      case MarketingLevel::Ad:
        row.figures.leads = row.ad_id && !leads.ad.empty() ? count_of(leads.ad, text::ascii_lower(*row.ad_id)) : 0;
        break;
      case MarketingLevel::AdSet:
        row.figures.leads = 0;
        break;
    }
  }
}

// A row's platform figures added to the totals: both forms of row add them
// so, in their order.
template <typename Figures>
void add_platform_figures(MarketingTotals& t, const Figures& f) {
  t.spend += f.spend;
  t.impressions += f.impressions;
  t.clicks += f.clicks;
  t.platform_conversions += f.platform_conversions;
  t.platform_revenue += f.platform_revenue;
}

// The totals of the comparison's rows, added in their order as totals_of
// adds rows (they have no leads and no credit).
MarketingTotals totals_of(const std::vector<Compared>& rows) {
  MarketingTotals t;
  for (const auto& r : rows) {
    add_platform_figures(t, r.figures);
  }
  fill_rates(t);
  return t;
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
  // The raw tables of the sources' lead streams.
  const std::vector<std::string>& lead_streams;
};

// The report's queries over the view, in one snapshot.
// `codes` takes the currency codes of the spend its figures add up.
std::expected<void, errs::Error> read_view(const AdsCopy& a, const Ask& ask, UnifiedMarketingReport& out,
                                           std::vector<std::string>& codes) {
  auto& c = a.conn;
  ImageTable images;
  if (ask.query.level == MarketingLevel::Ad) {
    auto found = ad_images(c, ask.streams);
    if (!found) return Unexpected(std::move(found.error()));
    images = std::move(*found);
  }
  const LevelSql l = level_sql(ask.query.level);
  const auto columns = copied_columns(ask.query);
  const std::string sql = report_sql(l, grouped_sql(ask.query.level, ask.days, ask.compare, ask.filter), a.view,
                                     columns, span_of(ask.days, ask.compare), ask.days);
  auto groups = read_groups(c, sql, ask.filter.values, l);
  if (!groups) return Unexpected(std::move(groups.error()));
  auto lists = copy_lists(groups->lists);
  out.platforms = std::move(lists.platforms);
  if (out.platforms.empty()) {
    // No copied row names a platform: the view's platforms, as ad_platforms lists them.
    auto platforms = platforms_in(c, a.view);
    if (!platforms) return Unexpected(std::move(platforms.error()));
    out.platforms = std::move(*platforms);
  }
  out.currencies = std::move(lists.currencies);
  codes = std::move(lists.codes);
  out.daily = std::move(lists.daily);
  auto rows = level_rows(groups->level, l, ask.compare, &images);
  out.rows = std::move(rows.now);
  out.compare_totals = std::move(rows.compare_totals);
  add_leads(out.rows, ask.query.level, lead_counts(c, ask.days, ask.lead_streams));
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
    // searched column. The text is found as it is written: "%" and "_" in a
    // campaign's name are not patterns.
    parts.push_back(
        "(contains(LOWER(COALESCE(v_ad_platform, '')), LOWER(?)) OR "
        "contains(LOWER(COALESCE(v_campaign_name, '')), LOWER(?)) OR "
        "contains(LOWER(COALESCE(v_ad_group_name, '')), LOWER(?)) OR contains(LOWER(COALESCE(v_ad_name, '')), "
        "LOWER(?)))");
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
    add_platform_figures(t, r.figures);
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
  const std::vector<std::string> lead_streams = lead_stream_tables(state);
  const Ask ask{query, days, compare, filter_sql(query), streams, lead_streams};
  std::vector<std::string> codes;
  auto ran = with_ads_view(
      state, days, limit, [&](const AdsCopy& a) { return read_view(a, ask, out, codes); }, out.notices, codes);
  if (!ran) return Unexpected(std::move(ran.error()));
  out.available = *ran;
  add_attribution(state, query, days, out);
  out.totals = totals_of(out.rows);
  return out;
}

namespace {

// Everything of the answer before its daily points, which come next to last.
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
  return out;
}

}  // namespace

Json to_json(const UnifiedMarketingReport& r) {
  Json out = head_json(r);
  Json daily = Json::array();
  for (const auto& d : r.daily) daily.push_back(to_json(d));
  out["daily"] = std::move(daily);
  Json rows = Json::array();
  for (const auto& row : r.rows) rows.push_back(to_json(row));
  out["rows"] = std::move(rows);
  return out;
}

std::string to_json_text(const UnifiedMarketingReport& r) {
  // The head is an object of several keys: its closing brace gives way to
  // the daily points and the rows, written straight as text.
  std::string text = head_json(r).dump(-1, ' ', false, Json::error_handler_t::replace);
  text.pop_back();
  // Room for points and rows of a usual size, so that the text is not copied as it grows.
  text.reserve(text.size() + 128 * r.daily.size() + 1024 * r.rows.size() + 32);
  text += ",\"daily\":";
  write_days(text, r.daily);
  text += ",\"rows\":";
  write_rows(text, r.rows);
  text.push_back('}');
  return text;
}

}  // namespace tarvo_engine::reports::unified
