// Hours and compared periods on the tables the engine builds itself, on the
// days clocks change: events uploaded as a CSV file and mapped as Events,
// daily ad rows uploaded and mapped as Ads, then both uploaded again with
// rows changed and added. Each answer is held against DuckDB SQL of the same
// question over the same warehouse, in zones whose clocks skip or repeat
// midnight (Havana, Santiago), move by half an hour (Lord Howe Island) or
// change in the night (Berlin), one far from UTC and none at all.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/api/query_routes.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"
#include "support/query_answers.hpp"

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// The days of 2024 whose clocks change in one of the zones asked, each
// with the day before it: Havana skips midnight on March 10 and has two
// midnight hours on November 3; Santiago has two 23:00 hours on April 6 and
// skips midnight on September 8; Lord Howe Island goes back half an hour on
// April 7 and forward on October 6; Berlin forward on March 31 and back on
// October 27.
struct Days {
  const char* from;
  const char* to;
};
constexpr Days kChangeDays[] = {
    {"2024-03-09", "2024-03-10"}, {"2024-11-02", "2024-11-03"}, {"2024-04-06", "2024-04-07"},
    {"2024-09-07", "2024-09-08"}, {"2024-10-05", "2024-10-06"}, {"2024-03-30", "2024-03-31"},
    {"2024-10-26", "2024-10-27"},
};

sys_days day_of(const char* text) {
  int y = 0, m = 0, d = 0;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d", &y, &m, &d), 3) << text;
  return sys_days(std::chrono::year(y) / m / d);
}

std::string text_of(sys_days day) { return date::format("%F", day); }

// The ranges asked: each change's two days, and each of the two alone (a
// range that starts or ends at a skipped or repeated midnight).
struct Range {
  std::string from, to;
};
std::vector<Range> asked_ranges() {
  std::vector<Range> out;
  for (const auto& d : kChangeDays) {
    out.push_back({d.from, d.to});
    out.push_back({d.from, d.from});
    out.push_back({d.to, d.to});
  }
  return out;
}

// Events every 25 minutes from two days (UTC) before each change's days to
// two days after them, so that every local hour of those days in any zone
// holds some, one in three a purchase of a value, the others page views;
// and page views on each UTC half hour and a second before it. `later`
// moves every seventh of the first rows 40 minutes on and makes it a
// purchase, and adds a signup at each hour's seventh minute on the same
// span.
std::string events_csv(bool later) {
  std::string csv = "user_id,anonymous_id,event,happened_at,plan,country,age,value\n";
  std::map<sys_seconds, bool> seen;
  int row = 0;
  for (const auto& d : kChangeDays) {
    const sys_seconds first = sys_seconds(day_of(d.from) - std::chrono::days(2));
    const sys_seconds last = sys_seconds(day_of(d.to) + std::chrono::days(2));
    for (auto at = first; at < last; at += std::chrono::minutes(25)) {
      if (seen.contains(at)) continue;
      seen[at] = true;
      ++row;
      auto when = at;
      std::string event = row % 3 == 0 ? "purchase" : "page_view";
      if (later && row % 7 == 0) {
        when += std::chrono::minutes(40);
        event = "purchase";
      }
      csv += fmt::format("u{},,{},{},,,,{}\n", row % 11, event, date::format("%FT%TZ", when),
                         event == "purchase" ? fmt::format("{}.{:02}", row % 50, row % 100) : "");
    }
    // Rows on each half hour of UTC and a second before it, where every
    // change of these zones falls, over the change's own UTC days.
    for (auto at = sys_seconds(day_of(d.to) - std::chrono::days(1));
         at < sys_seconds(day_of(d.to) + std::chrono::days(1)); at += std::chrono::minutes(30)) {
      for (const auto when : {at - std::chrono::seconds(1), at})
        csv += fmt::format("e{},,page_view,{},,,,\n", row++ % 3, date::format("%FT%TZ", when));
    }
    if (later) {
      for (auto at = first + std::chrono::minutes(7); at < last; at += std::chrono::hours(1))
        csv += fmt::format("s{},,signup,{},,,,\n", row++ % 5, date::format("%FT%TZ", at));
    }
  }
  return csv;
}

// Daily spend of one campaign on each day around the changes (from a week
// before) and on the same days a year before; `later` changes the spend of
// the days of the changes themselves and adds a second campaign on them.
std::string ads_csv(bool later) {
  std::string csv = "date,platform,campaign,spend\n";
  std::map<sys_days, int> spend;
  for (const auto& d : kChangeDays) {
    for (auto day = day_of(d.from) - std::chrono::days(6); day <= day_of(d.to) + std::chrono::days(1);
         day += std::chrono::days(1)) {
      const auto ymd = std::chrono::year_month_day(day);
      const auto year_before = sys_days((ymd.year() - std::chrono::years(1)) / ymd.month() / ymd.day());
      spend.try_emplace(day, static_cast<int>(day.time_since_epoch().count() % 97) + 3);
      spend.try_emplace(year_before, static_cast<int>(year_before.time_since_epoch().count() % 89) + 5);
    }
  }
  for (const auto& [day, value] : spend) {
    bool changed = false;
    for (const auto& d : kChangeDays) changed = changed || day == day_of(d.to);
    csv += fmt::format("{},meta_ads,Retarget,{}.{:02}\n", date::format("%F", day),
                       later && changed ? value + 11 : value, value % 100);
    if (later && changed) csv += fmt::format("{},google_ads,Brand,{}.50\n", date::format("%F", day), value % 13);
  }
  return csv;
}

// A value of an answer or of hand SQL as one text: numbers by their value
// (4.0 and 4 alike), an instant with an offset as its UTC time.
std::string plain(const std::string& text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size()) return fmt::format("{}", d);
  if (auto at = tarvo_engine::api::query_routes::parse_rfc3339(text)) return date::format("%F %T", *at);
  return text;
}

std::string cell(const Json& v) {
  if (v.is_null()) return "NULL";
  return plain(v.is_string() ? v.get<std::string>() : v.dump());
}

std::vector<std::string> plain_lines(std::vector<std::string> lines) {
  for (auto& line : lines) {
    std::string out, part;
    std::stringstream in(line);
    while (std::getline(in, part, '|')) out += (out.empty() ? "" : "|") + plain(part);
    line = out;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The rows of a query answer, the given keys of each joined by "|".
std::vector<std::string> rows_of(const Json& answer, const std::vector<std::string>& names) {
  auto out = test::answer_rows(answer, names, cell);
  std::sort(out.begin(), out.end());
  return out;
}

std::string time_range(const Range& d) {
  return fmt::format(R"("timeRange": {{"start": "{}", "end": "{}"}})", d.from, d.to);
}

// Every quarter hour of a generous UTC span around `d` with its local time in
// `zone`, as the rows of `grid` (s, l) whose local day lies in `d`: every
// local hour of those days starts at one of them, as clocks change only at
// a quarter hour.
std::string grid(const std::string& zone, const Range& d) {
  return fmt::format(
      "grid AS (SELECT s, l FROM (SELECT s, timezone({0}, timezone('UTC', s)) AS l FROM "
      "generate_series(TIMESTAMP '{1}' - INTERVAL 2 DAY, TIMESTAMP '{2}' + INTERVAL 3 DAY, INTERVAL 15 MINUTE) "
      "AS g(s)) WHERE CAST(l AS DATE) BETWEEN DATE '{1}' AND DATE '{2}')",
      sqltext::literal(zone), d.from, d.to);
}

class BuiltHours : public test::BuiltWorkspace, public ::testing::WithParamInterface<std::string> {
 protected:
  void build() {
    std::map<std::string, std::string> settings;
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
    events_ = add_csv_source(events_csv(false));
    ASSERT_FALSE(events_.empty());
    ASSERT_FALSE(map_events(events_).empty());
    ads_ = add_csv_source(ads_csv(false), "Ads", "ads");
    ASSERT_FALSE(ads_.empty());
    Json ads{
        {"inputType", "source"},
        {"sourceId", ads_},
        {"tableName", raw_table(ads_)},
        {"name", "Ads"},
        {"dataType", "ad_data"},
        {"columnMapping",
         {{"v_date", "date"}, {"v_ad_platform", "platform"}, {"v_campaign_name", "campaign"}, {"v_spend", "spend"}}}};
    auto mapped = call("POST", "/v1/semantic-mappings", ads.dump());
    ASSERT_EQ(mapped.status, 201u) << mapped.body;
  }
  void sync_later() {
    sync_csv(events_, events_csv(true));
    sync_csv(ads_, ads_csv(true));
  }

  // Asks `body` of the query route; gives the answer and the zone its days
  // are counted in (the one it names, else the setting), or fails the test.
  std::pair<Json, std::string> ask(const std::string& body) {
    auto r = call("POST", "/v1/query/execute", body);
    EXPECT_EQ(r.status, 200u) << body << "\n" << r.body;
    if (r.status != 200u) return {Json::object(), ""};
    auto answer = Json::parse(r.body);
    std::string zone;
    for (const char* key : {"timezone", "timeZone", "time_zone"})
      if (zone.empty() && answer.contains(key) && answer[key].is_string()) zone = answer[key].get<std::string>();
    if (zone.empty()) zone = GetParam();
    EXPECT_FALSE(zone.empty()) << "the answer names no zone: " << r.body.substr(0, 2000);
    return {answer, zone};
  }

  // The events and purchases per hour over each asked range, each
  // hour labelled by the instant it starts (the event's instant less the
  // time its local hour had run), against the same count by hand over
  // models.events.
  void expect_event_hours() {
    EXPECT_EQ(hand_one("SELECT count(*) FROM models.events"),
              hand_one("SELECT count(*) FROM " + sqltext::qualified("raw", raw_table(events_))));
    for (const auto& d : asked_ranges()) {
      SCOPED_TRACE(fmt::format("{} to {}", d.from, d.to));
      const auto body = fmt::format(
          R"({{"spec": {{"version": 2, "id": "q", {}, "reportType": "segmentation", "config": {{}},
          "entities": [{{"id": "e", "kind": "events", "label": "Events"}}],
          "dimensions": [{{"id": "h", "field": {{"kind": "time", "grain": "hour"}}}}],
          "measures": [{{"kind": "event", "id": "n", "entityId": "e", "eventName": "*", "aggregation": "count"}},
                       {{"kind": "event", "id": "p", "entityId": "e", "eventName": "purchase", "aggregation": "sum",
                         "property": "value"}}]}}}})",
          time_range(d));
      const auto [answer, zone] = ask(body);
      if (zone.empty()) continue;
      const auto theirs = plain_lines(hand(fmt::format(
          "WITH e AS (SELECT \"timestamp\" AS t, event_name, value, timezone({0}, timezone('UTC', \"timestamp\")) "
          "AS l FROM models.events)\n"
          "SELECT strftime(t - (l - date_trunc('hour', l)), '%Y-%m-%d %H:%M:%S'), count(*),\n"
          "  CAST(sum(value) FILTER (WHERE event_name = 'purchase') AS DOUBLE)\n"
          "FROM e WHERE CAST(l AS DATE) BETWEEN DATE '{1}' AND DATE '{2}' GROUP BY 1",
          sqltext::literal(zone), d.from, d.to)));
      EXPECT_FALSE(theirs.empty());
      EXPECT_EQ(rows_of(answer, {"h", "n", "p"}), theirs) << "zone " << zone << "\n" << answer.dump().substr(0, 3000);
    }
  }

  // The spend per hour over `d` without zero-filled hours, alone or beside
  // `compare` (with its exact `window` when given; `back` takes a day of the
  // range to its compared day by hand): the first hour of each day that
  // spent, or whose compared day spent, and null for the one that did not.
  void expect_observed_ad_hours(const Range& d, const std::string& compare, const std::string& window,
                                const std::string& back) {
    const bool compared = !compare.empty();
    const auto body = fmt::format(
        R"({{"spec": {{"version": 2, "id": "q", {}, "reportType": "segmentation", "config": {{}},
        "entities": [{{"id": "ads", "kind": "ads", "label": "Ads"}}],
        "dimensions": [{{"id": "h", "field": {{"kind": "time", "grain": "hour"}}}}],
        "measures": [{{"kind": "entity", "id": "spend", "dataType": "ads", "entityId": "ads",
                       "aggregation": "sum", "property": "v_spend"}}]{}}}}})",
        time_range(d), compared ? fmt::format(R"(, "compare": "{}"{})", compare, window) : "");
    const auto [answer, zone] = ask(body);
    if (zone.empty()) return;
    const auto theirs = plain_lines(hand(fmt::format(
        "WITH {0},\n"
        "spend AS (SELECT CAST(date AS DATE) AS d, sum(TRY_CAST(spend AS DOUBLE)) AS v FROM {1} GROUP BY 1),\n"
        "firsts AS (SELECT CAST(l AS DATE) AS d, min(s) AS h FROM grid GROUP BY 1)\n"
        "SELECT strftime(firsts.h, '%Y-%m-%d %H:%M:%S'), COALESCE(CAST(cur.v AS VARCHAR), 'NULL'){2}\n"
        "FROM firsts LEFT JOIN spend AS cur ON cur.d = firsts.d{3}\n"
        "WHERE cur.v IS NOT NULL{4}",
        grid(zone, d), sqltext::qualified("raw", raw_table(ads_)),
        compared ? ", COALESCE(CAST(prev.v AS VARCHAR), 'NULL')" : "",
        compared ? fmt::format(" LEFT JOIN spend AS prev ON prev.d = firsts.d{}", back) : "",
        compared ? " OR prev.v IS NOT NULL" : "")));
    std::vector<std::string> keys{"dimension_0", "measure_0"};
    if (compared) keys.push_back("measure_0_prev");
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(rows_of(answer, keys), theirs) << "without zero-filled hours, zone " << zone << "\n"
                                             << answer.dump().substr(0, 6000);
  }

  // The spend per hour over each asked range, zero-filled, alone and beside
  // the previous period, the same days a year before and exact windows, in
  // all and by campaign: a day's
  // spend lands on the first instant of its local day (on a day whose
  // midnight the clock skips, the hour it starts at), every other real
  // local hour of the days has 0, and a compared day's spend lands on the
  // first hour of the day it is compared with.
  void expect_ad_hours() {
    // The ads road sums the spend as DOUBLE values, as the hand SQL does.
    struct Mode {
      std::string compare;  // "" for none
      std::string window;   // an exact comparison window, if any
      std::string back;     // the compared day of day hours.d, by hand
    };
    for (const auto& d : asked_ranges()) {
      const auto first = day_of(d.from.c_str());
      const auto days = (day_of(d.to.c_str()) - first).count() + 1;
      auto window = [&](int from, int to) {
        return fmt::format(R"(, "comparisonTimeRange": {{"start": "{}", "end": "{}"}})",
                           text_of(first + std::chrono::days(from)), text_of(first + std::chrono::days(to)));
      };
      auto year_before = [](sys_days day) {
        const auto ymd = std::chrono::year_month_day(day);
        return text_of(sys_days((ymd.year() - std::chrono::years(1)) / ymd.month() / ymd.day()));
      };
      const std::vector<Mode> modes = {
          {"", "", ""},
          {"previous_period", "", fmt::format(" - INTERVAL {} DAY", days)},
          {"previous_year", "", " - INTERVAL 1 YEAR"},
          // An exact window lands its days from the range's first day; one
          // longer than the range is cut to the range's length.
          {"previous_period", window(-4, -4 + days - 1), " - INTERVAL 4 DAY"},
          {"previous_period", window(-5, 0), " - INTERVAL 5 DAY"},
          // One a year before lands by date; one elsewhere from the first day.
          {"previous_year",
           fmt::format(R"(, "comparisonTimeRange": {{"start": "{}", "end": "{}"}})", year_before(first),
                       year_before(first + std::chrono::days(days - 1))),
           " - INTERVAL 1 YEAR"},
          {"previous_year", window(-3, -3 + days - 1), " - INTERVAL 3 DAY"},
      };
      for (const auto& mode : modes) {
        for (const bool by_campaign : {false, true}) {
          SCOPED_TRACE(fmt::format("{} to {}, compared: {}{}{}", d.from, d.to, mode.compare, mode.window,
                                   by_campaign ? ", by campaign" : ""));
          if (!by_campaign) expect_observed_ad_hours(d, mode.compare, mode.window, mode.back);
          const bool compared = !mode.compare.empty();
          const auto body = fmt::format(
              R"({{"spec": {{"version": 2, "id": "q", {}, "reportType": "segmentation",
              "config": {{"missingValuePolicy": "zero"}}, "entities": [{{"id": "ads", "kind": "ads", "label": "Ads"}}],
              "dimensions": [{{"id": "h", "field": {{"kind": "time", "grain": "hour"}}}}{}],
              "measures": [{{"kind": "entity", "id": "spend", "dataType": "ads", "entityId": "ads",
                             "aggregation": "sum", "property": "v_spend"}}]{}}}}})",
              time_range(d),
              by_campaign
                  ? R"(, {"id": "c", "field": {"kind": "property", "entityId": "ads", "property": "v_campaign_name"}})"
                  : "",
              compared ? fmt::format(R"(, "compare": "{}"{})", mode.compare, mode.window) : "");
          const auto [answer, zone] = ask(body);
          if (zone.empty()) continue;
          // By campaign, every hour of each campaign that spent on a day of
          // the range or of its compared days.
          const auto theirs = plain_lines(hand(fmt::format(
              "WITH {0},\n"
              "spend AS (SELECT CAST(date AS DATE) AS d, {1} AS c, sum(TRY_CAST(spend AS DOUBLE)) AS v FROM {2} "
              "GROUP BY 1, 2),\n"
              "hours AS (SELECT DISTINCT s - (l - date_trunc('hour', l)) AS h, CAST(l AS DATE) AS d FROM grid),\n"
              "firsts AS (SELECT CAST(l AS DATE) AS d, min(s) AS h FROM grid GROUP BY 1),\n"
              "camps AS ({3})\n"
              "SELECT strftime(hours.h, '%Y-%m-%d %H:%M:%S'){4},\n"
              "  CASE WHEN firsts.h IS NULL THEN 0 ELSE COALESCE((SELECT v FROM spend AS a WHERE a.d = hours.d "
              "AND a.c = camps.c), 0) END\n"
              "  {5}\n"
              "FROM hours CROSS JOIN camps LEFT JOIN firsts ON firsts.h = hours.h",
              grid(zone, d), by_campaign ? "campaign" : "''", sqltext::qualified("raw", raw_table(ads_)),
              by_campaign ? fmt::format("SELECT DISTINCT c FROM spend WHERE d IN (SELECT d FROM hours){}",
                                        compared ? fmt::format(" OR d IN (SELECT d{} FROM hours)", mode.back) : "")
                          : "SELECT '' AS c",
              by_campaign ? ", camps.c" : "",
              compared ? fmt::format(", CASE WHEN firsts.h IS NULL THEN 0 ELSE COALESCE((SELECT v FROM spend AS a "
                                     "WHERE a.d = hours.d{} AND a.c = camps.c), 0) END",
                                     mode.back)
                       : "")));
          // The native road names its columns by position.
          std::vector<std::string> keys{"dimension_0"};
          if (by_campaign) keys.push_back("dimension_1");
          keys.push_back("measure_0");
          if (compared) keys.push_back("measure_0_prev");
          EXPECT_FALSE(theirs.empty());
          EXPECT_EQ(rows_of(answer, keys), theirs) << "zone " << zone << "\n" << answer.dump().substr(0, 6000);
        }
      }
    }
  }

  // The saved revenue metric and the governed purchases, each over a
  // range beside a compared one, where one of the two holds a clock change:
  // each day's sum, the totals and the compared range's own days, against
  // the same sums by hand over models.events by the local days of the zone
  // the answer names.
  void expect_compared_days() {
    struct Case {
      std::string from, to, compare, compare_from, compare_to;
      // The compared range by hand.
      std::string then_from, then_to;
    };
    std::vector<Case> cases;
    for (const auto& d : kChangeDays) {
      const auto change = day_of(d.to);
      auto day = [&](int n) { return date::format("%F", change + std::chrono::days(n)); };
      cases.push_back({day(1), day(1), "previous_period", "", "", day(0), day(0)});
      cases.push_back({day(0), day(0), "previous_period", "", "", day(-1), day(-1)});
      cases.push_back({day(-1), day(0), "previous_period", "", "", day(-3), day(-2)});
      cases.push_back({day(-2), day(-1), "custom", day(0), day(1), day(0), day(1)});
      cases.push_back({day(7), day(8), "wow", "", "", day(0), day(1)});
      const auto ymd = std::chrono::year_month_day(change);
      if ((ymd + std::chrono::months(1)).ok()) {
        const auto month_on = text_of(sys_days(ymd + std::chrono::months(1)));
        cases.push_back({month_on, month_on, "mom", "", "", day(0), day(0)});
      }
    }
    auto sum_by_day = [&](const std::string& zone, const std::string& from, const std::string& to) {
      return fmt::format(
          "SELECT CAST(CAST(timezone({0}, timezone('UTC', \"timestamp\")) AS DATE) AS VARCHAR), "
          "CAST(round(sum(value), 2) AS DOUBLE) FROM models.events WHERE event_name = 'purchase' AND "
          "CAST(timezone({0}, timezone('UTC', \"timestamp\")) AS DATE) BETWEEN DATE '{1}' AND DATE '{2}' GROUP BY 1",
          sqltext::literal(zone), from, to);
    };
    auto total = [&](const std::string& zone, const std::string& from, const std::string& to, const std::string& what) {
      return plain(hand_one(
          fmt::format("SELECT {3} FROM models.events WHERE event_name = 'purchase' AND "
                      "CAST(timezone({0}, timezone('UTC', \"timestamp\")) AS DATE) BETWEEN DATE '{1}' AND DATE '{2}'",
                      sqltext::literal(zone), from, to, what)));
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} to {} against {} {} {}", c.from, c.to, c.compare, c.compare_from, c.compare_to));
      Json asked{{"from", c.from}, {"to", c.to}, {"grain", "day"}, {"compare", c.compare}};
      if (!c.compare_from.empty()) asked.update(Json{{"compareFrom", c.compare_from}, {"compareTo", c.compare_to}});
      auto r = call("POST", "/v1/metrics/revenue/evaluate", asked.dump());
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto answer = Json::parse(r.body);
      const std::string zone = answer.value("timezone", std::string());
      ASSERT_FALSE(zone.empty()) << r.body;
      auto points = [](const Json& series) {
        std::vector<std::string> out;
        for (const auto& p : series)
          out.push_back(cell(p.value("date", Json())) + "|" + cell(p.value("value", Json())));
        std::sort(out.begin(), out.end());
        return out;
      };
      const auto& then = answer.value("comparison", Json::object());
      const std::string sum = "CAST(round(COALESCE(sum(value), 0), 2) AS DOUBLE)";
      EXPECT_EQ(points(answer.value("series", Json::array())), plain_lines(hand(sum_by_day(zone, c.from, c.to))))
          << r.body;
      EXPECT_EQ(cell(answer.value("total", Json())), total(zone, c.from, c.to, sum)) << r.body;
      EXPECT_EQ(cell(then.value("from", Json())) + " " + cell(then.value("to", Json())), c.then_from + " " + c.then_to);
      EXPECT_EQ(points(then.value("series", Json::array())),
                plain_lines(hand(sum_by_day(zone, c.then_from, c.then_to))))
          << r.body;
      EXPECT_EQ(cell(then.value("total", Json())), total(zone, c.then_from, c.then_to, sum)) << r.body;

      // The governed totals of the two ranges: an exact window is asked as
      // the metric's custom one is.
      if (c.compare == "custom") continue;
      const Json governed{
          {"measures", Json::array({Json{{"event", "purchase"}, {"agg", "count"}},
                                    Json{{"event", "purchase"}, {"agg", "sum"}, {"property", "value"}}})},
          {"compare", c.compare},
          {"time_range", Json{{"from", c.from}, {"to", c.to}}}};
      r = call("POST", "/v1/metrics/query-data", governed.dump());
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto g = Json::parse(r.body);
      const auto& compared = g.value("comparison", Json::object());
      EXPECT_EQ(cell(compared.value("from", Json())) + " " + cell(compared.value("to", Json())),
                c.then_from + " " + c.then_to);
      std::vector<std::string> mine;
      const auto deltas = compared.value("deltas", Json::object());
      for (const auto& [label, delta] : deltas.items())
        mine.push_back(label + "|" + cell(delta.value("current", Json())) + "|" +
                       cell(delta.value("previous", Json())));
      std::sort(mine.begin(), mine.end());
      const std::string count = "count(*)";
      const std::string exact_sum = "CAST(COALESCE(sum(value), 0) AS DOUBLE)";
      std::vector<std::string> theirs = {
          "purchase (count)|" + total(zone, c.from, c.to, count) + "|" + total(zone, c.then_from, c.then_to, count),
          "purchase (sum)|" + total(zone, c.from, c.to, exact_sum) + "|" +
              total(zone, c.then_from, c.then_to, exact_sum)};
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs) << r.body;
    }
  }

  std::string events_;
  std::string ads_;
};

TEST_P(BuiltHours, EventHoursOfTheChangeDaysAreThoseByHand) {
  build();
  expect_event_hours();
  sync_later();
  expect_event_hours();
}

TEST_P(BuiltHours, AdHoursOfTheChangeDaysAndTheirComparisonsAreThoseByHand) {
  build();
  expect_ad_hours();
  sync_later();
  expect_ad_hours();
}

TEST_P(BuiltHours, ComparedDaysAcrossAChangeAreThoseByHand) {
  build();
  auto saved = call("POST", "/v1/metrics", R"({"id":"revenue","name":"Revenue","status":"active","definition":{
    "version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
    "eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})");
  ASSERT_EQ(saved.status, 201u) << saved.body;
  expect_compared_days();
  sync_later();
  expect_compared_days();
}

INSTANTIATE_TEST_SUITE_P(Zones, BuiltHours,
                         ::testing::Values("America/Havana", "America/Santiago", "Australia/Lord_Howe", "Europe/Berlin",
                                           "Pacific/Kiritimati", ""),
                         [](const auto& info) {
                           std::string name =
                               info.param.empty() ? "NoSetting" : info.param.substr(info.param.find('/') + 1);
                           name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                           return name;
                         });

}  // namespace
