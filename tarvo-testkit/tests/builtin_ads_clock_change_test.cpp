// The ad connectors that read their figures by the account's own days, synced
// a few days after the account's clocks changed: the days asked of each
// report, from the start date to the account's today, are each asked once,
// none skipped and none twice, though one of them was 23 or 25 hours long,
// and the rows landed are of those days. X takes a week of the account's
// midnights that is an hour longer than 7 days, where the kit refused it.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_kit_support.hpp"

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using Clock = std::chrono::system_clock;

sys_days day_of(const std::string& text) {
  std::istringstream in(text);
  date::sys_days d;
  in >> date::parse("%F", d);
  return in.fail() ? sys_days{} : sys_days{d.time_since_epoch()};
}

std::string text_of(sys_days d) { return date::format("%F", d); }

// The instant of an RFC 3339 time ("2026-03-28T23:00:00Z", with an offset
// or fractions of a second too).
Clock::time_point instant_of(std::string text) {
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  std::istringstream in(text);
  date::sys_time<std::chrono::milliseconds> at;
  in >> date::parse("%FT%T%Ez", at);
  EXPECT_FALSE(in.fail()) << text;
  return at;
}

// The local days from `start` up to (not including) `end` in the zone.
std::vector<std::string> days_between(Clock::time_point start, Clock::time_point end, const std::string& zone) {
  const auto* z = date::locate_zone(zone);
  const auto first = std::chrono::floor<days>(z->to_local(start));
  const auto last = std::chrono::floor<days>(z->to_local(end - std::chrono::seconds(1)));
  std::vector<std::string> out;
  for (auto d = first; d <= last; d += days(1)) out.push_back(date::format("%F", d));
  return out;
}

std::string param_of(const builtin::Params& params, const std::string& name) {
  return builtin::param(params, name).value_or("");
}

struct ClockChange {
  std::string name;
  std::string connector;
  nlohmann::ordered_json config;  // besides the start date
  std::string zone;               // the account's
  std::string endpoint;           // of its daily figures
  std::string stream;             // whose rows are dated by `date`
  // What tells one report from another: each is asked for every day once.
  std::function<std::string(const tarvo_testkit::calls::Call&)> report;
  // The days a call asks for.
  std::function<std::vector<std::string>(const builtin::Params&, const std::string& zone)> asked;
  // The parameter a later page of one request names; such calls ask again
  // for the days of the first.
  std::string page_param;
};

void PrintTo(const ClockChange& c, std::ostream* os) { *os << c.name; }

// Meta's time_range names its first and last days.
std::vector<std::string> meta_days(const builtin::Params& params, const std::string&) {
  auto range = nlohmann::json::parse(param_of(params, "time_range"), nullptr, false);
  std::vector<std::string> out;
  if (!range.is_object()) return out;
  for (auto d = day_of(range.value("since", "")); d <= day_of(range.value("until", "")); d += days(1))
    out.push_back(text_of(d));
  return out;
}

// Snapchat and X ask from one midnight of the account's to another.
std::vector<std::string> instant_days(const builtin::Params& params, const std::string& zone) {
  return days_between(instant_of(param_of(params, "start_time")), instant_of(param_of(params, "end_time")), zone);
}

// X asks for a batch of promoted posts at once: each post's days.
std::vector<std::string> posts_days(const builtin::Params& params, const std::string& zone) {
  std::vector<std::string> out;
  std::stringstream posts(param_of(params, "entity_ids"));
  for (std::string post; std::getline(posts, post, ',');) {
    for (const auto& d : instant_days(params, zone)) out.push_back(d + " " + post);
  }
  return out;
}

std::string all_but(const tarvo_testkit::calls::Call& call, std::initializer_list<const char*> left_out) {
  std::vector<std::string> kept;
  for (const auto& [k, v] : call.params) {
    bool out = false;
    for (const char* l : left_out) out = out || k == l;
    if (!out) kept.push_back(k + "=" + v);
  }
  std::sort(kept.begin(), kept.end());
  std::string key = call.path;
  for (const auto& k : kept) key += "&" + k;
  return key;
}

const ClockChange kChanges[] = {
    {.name = "meta_ads",
     .connector = "meta_ads",
     .config = {{"ad_account_id", "1234567890123456"}, {"currency", "EUR"}, {"time_zone", "Europe/Berlin"}},
     .zone = "Europe/Berlin",
     .endpoint = "insights",
     .stream = "insights",
     .report =
         [](const auto& call) {
           return all_but(call, {"time_range", "after"});
         },
     .asked = meta_days,
     .page_param = "after"},
    {.name = "snap_ads",
     .connector = "snap_ads",
     .config = {{"ad_account_id", "5b2e1d4c-0000-4a00-8000-0000000000e1"},
                {"currency", "EUR"},
                {"time_zone", "Europe/Berlin"}},
     .zone = "Europe/Berlin",
     .endpoint = "stats",
     .stream = "ad_stats",
     .report =
         [](const auto& call) {
           return all_but(call, {"start_time", "end_time"});
         },
     .asked = instant_days},
    {.name = "snap_ads_los_angeles",
     .connector = "snap_ads",
     .config = {{"ad_account_id", "5b2e1d4c-0000-4a00-8000-0000000000e2"},
                {"currency", "USD"},
                {"time_zone", "America/Los_Angeles"}},
     .zone = "America/Los_Angeles",
     .endpoint = "stats",
     .stream = "ad_stats",
     .report =
         [](const auto& call) {
           return all_but(call, {"start_time", "end_time"});
         },
     .asked = instant_days},
    {.name = "x_ads",
     .connector = "x_ads",
     .config = {{"account_id", "1a2b3c4d5e6"}, {"time_zone", "Europe/Berlin"}},
     .zone = "Europe/Berlin",
     .endpoint = "stats",
     .stream = "analytics_engagement",
     .report =
         [](const auto& call) {
           return all_but(call, {"start_time", "end_time", "cursor", "entity_ids"});
         },
     .asked = posts_days,
     .page_param = "cursor"},
    {.name = "x_ads_new_york",
     .connector = "x_ads",
     .config = {{"account_id", "18ce54d4x5t"}, {"time_zone", "America/New_York"}},
     .zone = "America/New_York",
     .endpoint = "stats",
     .stream = "analytics_engagement",
     .report =
         [](const auto& call) {
           return all_but(call, {"start_time", "end_time", "cursor", "entity_ids"});
         },
     .asked = posts_days,
     .page_param = "cursor"},
};

class BuiltinAdsClockChange : public testing::TestWithParam<ClockChange> {};

TEST_P(BuiltinAdsClockChange, EveryDayIsAskedOnceAcrossTheChange) {
  const auto& c = GetParam();
  // Four days after the spring and the autumn changes of Europe's zones and
  // of the United States', at noon UTC; the start ten days before.
  struct At {
    const char* now;
    const char* start;
  } ats[] = {{"2026-04-02T12:00:00Z", "2026-03-23"},
             {"2026-10-29T12:00:00Z", "2026-10-19"},
             {"2026-03-12T12:00:00Z", "2026-03-02"},
             {"2026-11-05T12:00:00Z", "2026-10-26"}};
  for (const auto& at : ats) {
    SCOPED_TRACE(at.now);
    auto config = c.config;
    config["start_date"] = at.start;
    auto test = builtin::test(c.connector, config);
    const auto now = instant_of(at.now);
    test.now = now;
    test.clock = std::make_shared<support::SkippingClock>(now);
    test.kept_tables = {c.stream};
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->runs.size(), 1u);
    ASSERT_TRUE(result->runs[0].ok()) << result->runs[0].error.value_or("");
    std::map<std::string, std::vector<std::string>> by_report;
    for (const auto& call : result->runs[0].calls) {
      if (call.endpoint != std::optional<std::string>(c.endpoint)) continue;
      if (!c.page_param.empty() && !param_of(call.params, c.page_param).empty()) continue;
      auto& asked = by_report[c.report(call)];
      for (auto& d : c.asked(call.params, c.zone)) asked.push_back(std::move(d));
    }
    ASSERT_FALSE(by_report.empty());
    // The start to the account's today.
    const auto today = std::chrono::floor<days>(date::locate_zone(c.zone)->to_local(now));
    std::vector<std::string> every;
    for (auto d = day_of(at.start); d <= sys_days{today.time_since_epoch()}; d += days(1)) every.push_back(text_of(d));
    // A window may reach past today (days with no figures yet); no day is
    // asked twice.
    for (auto& [report, asked] : by_report) {
      std::sort(asked.begin(), asked.end());
      EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end()) << report;
      // The days, whichever posts they were asked for.
      std::vector<std::string> days_asked;
      for (const auto& a : asked) {
        const auto d = a.substr(0, 10);
        if (d <= every.back() && (days_asked.empty() || days_asked.back() != d)) days_asked.push_back(d);
      }
      EXPECT_EQ(days_asked, every) << report;
    }
    // The rows landed are of those days.
    const auto& rows = result->runs[0].kept_rows[c.stream];
    EXPECT_FALSE(rows.empty());
    for (const auto& row : rows) {
      const auto day = row.value("date", std::string());
      EXPECT_TRUE(day >= every.front() && day <= every.back()) << row.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ads, BuiltinAdsClockChange, testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });

}  // namespace
