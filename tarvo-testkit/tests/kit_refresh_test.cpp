// A provider whose data is refreshed some hours behind (PayPal's search)
// refuses a start after its last refresh, and its envelope tells that time
// and echoes the parameters asked.
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "kit_http.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;

// The kit's now is 2026-03-05T08:30:00Z: three hours behind, the search
// is refreshed to 04:59:59.
constexpr const char* kSheet = R"(
provider: payly
docs: d
hosts: [api.pay.test]
errors: {body: {name: "{{ type }}", message: "{{ message }}"}, unknown_params: refuse}
endpoints:
  search:
    get: /search
    docs: d
    required: [start_date]
    filter: {field: at, format: iso, ops: {start_date: gte, end_date: lte}, max_days: 31}
    refreshed:
      param: start_date
      lag_minutes: 180
      refused: {status: 400, type: INVALID_REQUEST, message: Data for the given start date is not available.}
    envelope: {items: '{{ records }}', start_date: '{{ params.start_date }}', last_refreshed_datetime: '{{ refreshed.iso[:19] }}+0000'}
)";

const kit_http::Fixtures kSearch{{"search", Json::parse(R"([{"id": "s1", "at": "2026-03-05T04:59:59Z"}])")}};

TEST(KitRefresh, AStartAfterTheLastRefreshIsRefused) {
  Kit kit(kSheet, kSearch);
  struct Case {
    const char* start;
    long status;
  } cases[] = {
      {"2026-03-05T00:00:00Z", 200},        {"2026-03-05T04:59:59Z", 200},        {"2026-03-05T05:00:00Z", 400},
      {"2026-03-05T05:30:00%2B01:00", 200}, {"2026-03-05T06:00:00%2B01:00", 400},
  };
  for (const auto& c : cases) {
    auto got = kit.send(std::string("/search?start_date=") + c.start);
    EXPECT_EQ(got.status, c.status) << c.start << ": " << got.body;
    if (c.status == 200) {
      EXPECT_EQ(got.json()["last_refreshed_datetime"], "2026-03-05T04:59:59+0000") << c.start;
      EXPECT_EQ(got.json()["items"].size(), 1u) << c.start;
    } else {
      EXPECT_EQ(got.json(), Json::parse(R"({"name": "INVALID_REQUEST",
                                            "message": "Data for the given start date is not available."})"));
    }
  }
  EXPECT_EQ(kit.send("/search?start_date=2026-03-05T00:00:00Z").json()["start_date"], "2026-03-05T00:00:00Z");
}

TEST(KitRefresh, ARangeLongerThanTheProviderAnswersIsAViolation) {
  Kit kit(kSheet, kSearch);
  EXPECT_EQ(kit.send("/search?start_date=2026-02-01T00:00:00Z&end_date=2026-03-04T00:00:00Z").status, 200);
  auto got = kit.send("/search?start_date=2026-02-01T00:00:00Z&end_date=2026-03-04T00:00:01Z");
  EXPECT_NE(got.status, 200);
  EXPECT_NE(got.body.find("longer than the 31 days one call may ask"), std::string::npos) << got.body;
}

// The sheet with a provider that takes no time within the two minutes
// before the request.
std::string two_minute_sheet() {
  std::string sheet = kSheet;
  const std::string from = "max_days: 31}";
  sheet.replace(sheet.find(from), from.size(), "max_days: 31, min_age_seconds: 120}");
  return sheet;
}

struct Bound {
  const char* query;
  bool served;
};

// Each query served or refused as within the two minutes before the request.
void expect_bounds(const Kit& kit, std::initializer_list<Bound> cases) {
  for (const auto& c : cases) {
    auto got = kit.send(std::string("/search?") + c.query);
    EXPECT_EQ(got.status == 200, c.served) << c.query << ": " << got.body;
    if (!c.served) {
      EXPECT_NE(got.body.find("is not more than 120 seconds before the request"), std::string::npos) << got.body;
    }
  }
}

// A provider that takes no time within the last minutes before the request
// (Amazon's transactions: more than two minutes before it). The kit's now is
// 2026-03-05T08:30:00Z.
TEST(KitRefresh, ABoundWithinTheProvidersMinutesBeforeNowIsAViolation) {
  Kit kit(two_minute_sheet(), kSearch);
  expect_bounds(kit, {
                         {"start_date=2026-03-05T04:00:00Z&end_date=2026-03-05T08:27:59Z", true},
                         {"start_date=2026-03-05T04:00:00Z&end_date=2026-03-05T08:28:00Z", false},
                         {"start_date=2026-03-05T04:00:00Z&end_date=2026-03-05T08:29:00Z", false},
                         {"start_date=2026-03-05T08:28:30Z", false},
                     });
}

// The time a request comes at moves on with the kit's clock, which a run
// whose clock skips its waits has moved on: ten minutes later, a bound two
// minutes before the records' time is served and one within the two
// minutes before the request is not.
TEST(KitRefresh, TheMinutesBeforeARequestCountFromTheKitsClock) {
  auto at = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  Kit kit(two_minute_sheet(), kSearch, "{}", 2,
          [at] { return std::chrono::steady_clock::time_point(std::chrono::seconds(at->load())); });
  expect_bounds(kit, {{"start_date=2026-03-05T04:00:00Z&end_date=2026-03-05T08:29:00Z", false}});
  at->fetch_add(600);
  expect_bounds(kit, {
                         {"start_date=2026-03-05T04:00:00Z&end_date=2026-03-05T08:29:00Z", true},
                         {"start_date=2026-03-05T04:00:00Z&end_date=2026-03-05T08:37:59Z", true},
                         {"start_date=2026-03-05T04:00:00Z&end_date=2026-03-05T08:38:00Z", false},
                     });
}

}  // namespace
