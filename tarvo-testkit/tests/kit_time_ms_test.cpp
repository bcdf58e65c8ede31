// A time filter asked in Unix milliseconds (HubSpot's searches) compares a
// record's time written as milliseconds or as an ISO text, both bounds
// included, from a POST body's nested members.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit_http.hpp"

namespace {

using kit_http::Json;
using kit_http::Kit;

constexpr const char* kSheet = R"(
provider: crmly
docs: d
hosts: [api.crm.test]
errors: {body: {message: "{{ message }}"}, unknown_params: refuse}
endpoints:
  search:
    post: /search
    docs: d
    body_params: true
    params: [filterGroups.filters.propertyName, filterGroups.filters.operator]
    filter: {field: properties.changed, format: unix_ms, ops: {filterGroups.filters.value: gte, filterGroups.filters.highValue: lte}}
    envelope: {results: '{{ records }}'}
)";

// 2026-03-04T10:00:00Z is 1772618400000 ms.
const kit_http::Fixtures kRecords{{"search", Json::parse(R"([
  {"id": "a", "properties": {"changed": "2026-03-04T09:59:59.999Z"}},
  {"id": "b", "properties": {"changed": "2026-03-04T10:00:00.500Z"}},
  {"id": "c", "properties": {"changed": 1772625600000}},
  {"id": "d", "properties": {"changed": "2026-03-05T00:00:00Z"}}])")}};

Json between(const std::string& low, const std::string& high) {
  return Json{{"filterGroups", Json::array({Json{{"filters", Json::array({Json{{"propertyName", "changed"},
                                                                               {"operator", "BETWEEN"},
                                                                               {"value", low},
                                                                               {"highValue", high}}})}}})}};
}

std::vector<std::string> ids(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& r : answer["results"]) out.push_back(r["id"]);
  return out;
}

TEST(KitTimeMs, MillisecondBoundsCompareTextAndNumberTimes) {
  Kit kit(kSheet, kRecords, "{}", 10);
  struct Case {
    const char* low;
    const char* high;
    std::vector<std::string> ids;
  } cases[] = {
      // The day of 2026-03-04, its last millisecond included.
      {"1772582400000", "1772668799999", {"a", "b", "c"}},
      // From 10:00:00 on, to the second: a, at 09:59:59.999, is out.
      {"1772618400000", "1772668799999", {"b", "c"}},
      // 12:00:00 (c) to the next midnight (d), both ends included.
      {"1772625600000", "1772668800000", {"c", "d"}},
  };
  for (const auto& c : cases) {
    auto got = kit.post_json("/search", between(c.low, c.high));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(ids(got.json()), c.ids) << c.low << " " << c.high;
  }
  EXPECT_TRUE(kit.violations().empty()) << kit.violations().dump();
  // Seconds where milliseconds are asked for lie before 2000.
  auto seconds = kit.post_json("/search", between("1772582400", "1772668799"));
  EXPECT_NE(seconds.status, 200) << seconds.body;
}

// Bounds and record times within one second: compared to the millisecond,
// as the provider compares them, not cut to whole seconds on both sides.
TEST(KitTimeMs, BoundsInsideOneSecondCompareMilliseconds) {
  // 1772618400000 ms is 2026-03-04T10:00:00Z.
  const kit_http::Fixtures records{{"search", Json::parse(R"([
    {"id": "early", "properties": {"changed": "2026-03-04T10:00:00.200Z"}},
    {"id": "late", "properties": {"changed": "2026-03-04T10:00:00.800Z"}},
    {"id": "early_n", "properties": {"changed": 1772618400250}},
    {"id": "late_n", "properties": {"changed": 1772618400750}},
    {"id": "ms_text", "properties": {"changed": "1772618400600"}}])")}};
  Kit kit(kSheet, records, "{}", 10);
  struct Case {
    const char* low;
    const char* high;
    std::vector<std::string> ids;
  } cases[] = {
      {"1772618400000", "1772618400999", {"early", "late", "early_n", "late_n", "ms_text"}},
      // From the cursor of a record read at .500 on: only what changed after it.
      {"1772618400500", "1772618400999", {"late", "late_n", "ms_text"}},
      // Up to .499: only what changed before it.
      {"1772618400000", "1772618400499", {"early", "early_n"}},
      // Both ends on a record's own millisecond take it in.
      {"1772618400600", "1772618400600", {"ms_text"}},
      {"1772618400750", "1772618400800", {"late", "late_n"}},
  };
  for (const auto& c : cases) {
    auto got = kit.post_json("/search", between(c.low, c.high));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(ids(got.json()), c.ids) << c.low << " " << c.high;
  }
  EXPECT_TRUE(kit.violations().empty()) << kit.violations().dump();
}

// Bounds far outside the calendar are judged as the times they are, the
// most negative number of milliseconds among them.
TEST(KitTimeMs, BoundsFarOutsideTheCalendarAreRefusedAsSuch) {
  Kit kit(kSheet, kRecords, "{}", 10);
  struct Case {
    const char* low;
    const char* message;
  } cases[] = {
      {"-9223372036854775808", "filterGroups.filters.value=-9223372036854775808 is before 2000"},
      {"-1", "filterGroups.filters.value=-1 is before 2000"},
      {"9223372036854775807", "filterGroups.filters.value=9223372036854775807 is far in the future"},
  };
  for (const auto& c : cases) {
    auto got = kit.post_json("/search", between(c.low, "1772668799999"));
    EXPECT_EQ(got.status, 422) << got.body;
    EXPECT_EQ(got.json()["message"], c.message) << c.low;
  }
}

}  // namespace
