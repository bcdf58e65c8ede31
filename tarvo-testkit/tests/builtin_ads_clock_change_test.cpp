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
  // The kit's scenario before a second sync.
  std::string again_after;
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
     .page_param = "after",
     .again_after = "changed_day"},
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
     .asked = instant_days,
     .again_after = "changed_day"},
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
     .asked = instant_days,
     .again_after = "changed_day"},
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
     .page_param = "cursor",
     .again_after = "restated"},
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
     .page_param = "cursor",
     .again_after = "restated"},
};

// The days each report of a sync asked, sorted, a day once for each post
// X asked it for.
std::map<std::string, std::vector<std::string>> asked_by_report(const ClockChange& c,
                                                                const tarvo_testkit::SyncReport& run) {
  std::map<std::string, std::vector<std::string>> by_report;
  for (const auto& call : run.calls) {
    if (call.endpoint != std::optional<std::string>(c.endpoint)) continue;
    if (!c.page_param.empty() && !param_of(call.params, c.page_param).empty()) continue;
    auto& asked = by_report[c.report(call)];
    for (auto& d : c.asked(call.params, c.zone)) asked.push_back(std::move(d));
  }
  for (auto& [report, asked] : by_report) std::sort(asked.begin(), asked.end());
  return by_report;
}

// The days of a report's asks, each once, up to `last`.
std::vector<std::string> days_up_to(const std::vector<std::string>& asked, const std::string& last) {
  std::vector<std::string> out;
  for (const auto& a : asked) {
    const auto d = a.substr(0, 10);
    if (d <= last && (out.empty() || out.back() != d)) out.push_back(d);
  }
  return out;
}

// The days from `first` to `last`, both included.
std::vector<std::string> every_day(const std::string& first, const std::string& last) {
  std::vector<std::string> out;
  for (auto d = day_of(first); d <= day_of(last); d += days(1)) out.push_back(text_of(d));
  return out;
}

// The account's today at `now`.
std::string today_at(const std::string& zone, Clock::time_point now) {
  return date::format("%F", std::chrono::floor<days>(date::locate_zone(zone)->to_local(now)));
}

// A sync's instant and the start date it is set up with.
struct At {
  const char* now;
  const char* start;
};

// The connector's test from `at.start`, its clock at `at.now` and its waits
// taking no time.
tarvo_testkit::ConnectorTest test_at(const ClockChange& c, const At& at) {
  auto config = c.config;
  config["start_date"] = at.start;
  auto test = builtin::test(c.connector, config);
  const auto now = instant_of(at.now);
  test.now = now;
  test.clock = std::make_shared<support::SkippingClock>(now);
  return test;
}

class BuiltinAdsClockChange : public testing::TestWithParam<ClockChange> {};

TEST_P(BuiltinAdsClockChange, EveryDayIsAskedOnceAcrossTheChange) {
  const auto& c = GetParam();
  // Four days after the spring and the autumn changes of Europe's zones and
  // of the United States', at noon UTC; the start ten days before.
  const At ats[] = {{"2026-04-02T12:00:00Z", "2026-03-23"},
                    {"2026-10-29T12:00:00Z", "2026-10-19"},
                    {"2026-03-12T12:00:00Z", "2026-03-02"},
                    {"2026-11-05T12:00:00Z", "2026-10-26"}};
  for (const auto& at : ats) {
    SCOPED_TRACE(at.now);
    auto test = test_at(c, at);
    const auto now = instant_of(at.now);
    test.kept_tables = {c.stream};
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->runs.size(), 1u);
    ASSERT_TRUE(result->runs[0].ok()) << result->runs[0].error.value_or("");
    std::map<std::string, std::vector<std::string>> by_report = asked_by_report(c, result->runs[0]);
    ASSERT_FALSE(by_report.empty());
    // The start to the account's today. A window may reach past today (days
    // with no figures yet); no day is asked twice.
    const auto every = every_day(at.start, today_at(c.zone, now));
    for (const auto& [report, asked] : by_report) {
      EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end()) << report;
      EXPECT_EQ(days_up_to(asked, every.back()), every) << report;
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

// A sync before the change and the next one a week later, after it: the
// second reads again its settling days across the change, each once, and
// every day since up to the account's today.
TEST_P(BuiltinAdsClockChange, TheNextSyncReadsTheSettlingDaysOnceAcrossTheChange) {
  const auto& c = GetParam();
  const At ats[] = {{"2026-03-26T12:00:00Z", "2026-03-16"},
                    {"2026-10-22T12:00:00Z", "2026-10-12"},
                    {"2026-03-05T12:00:00Z", "2026-02-23"},
                    {"2026-10-29T12:00:00Z", "2026-10-19"}};
  for (const auto& at : ats) {
    SCOPED_TRACE(at.now);
    auto test = test_at(c, at);
    const auto now = instant_of(at.now);
    test.again_after = c.again_after;
    test.again_later = std::chrono::days(7);
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->runs.size(), 2u);
    ASSERT_TRUE(result->runs[1].ok()) << result->runs[1].error.value_or("");
    const auto by_report = asked_by_report(c, result->runs[1]);
    ASSERT_FALSE(by_report.empty());
    const auto today = today_at(c.zone, now + std::chrono::days(7));
    for (const auto& [report, asked] : by_report) {
      EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end()) << report;
      const auto read = days_up_to(asked, today);
      ASSERT_FALSE(read.empty()) << report;
      // Back before the change, and on to today without a gap.
      EXPECT_LT(read.front(), today_at(c.zone, now)) << report;
      EXPECT_EQ(read, every_day(read.front(), today)) << report;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ads, BuiltinAdsClockChange, testing::ValuesIn(kChanges),
                         [](const auto& info) { return info.param.name; });

}  // namespace
